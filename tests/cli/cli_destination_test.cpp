// roomwise-cli plan onto a FUSE FAT image: the destination's type, what it
// cannot hold (refusing before anything is written) and what it would lose.

#include "cli_process.h"

#include "temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <unistd.h>

using testing_support::describe_tree;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

TEST(CliDestination, PlanShowsTypeBlockersAndLosses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a FAT image needs root";
    TempTree t;
    const std::string home = t.mkdirp("home"), xdg = t.mkdirp("xdg"), tmp = t.mkdirp("tmp");
    const std::string usb = t.mkdirp("home/usb");
    const std::string image = t.path("fat.img");
    if (run_shell("truncate -s 160M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1 && fusefat -o rw+ '" +
                  image + "' '" + usb + "' >/dev/null 2>&1 && mountpoint -q '" + usb + "'") != 0)
        GTEST_SKIP() << "FUSE FAT cannot be mounted here (fusefat, dosfstools or /dev/fuse missing)";
    struct Unmount {
        std::string dir;
        ~Unmount() { run_shell("umount '" + dir + "' 2>/dev/null || umount -l '" + dir + "' 2>/dev/null"); }
    } unmount{usb};

    const std::string source = t.mkdirp("home/proj");
    t.write("home/proj/run.sh", "echo\n", 0755);
    const std::map<std::string, std::string> env{
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};

    // Modes only: ready, the loss shown.
    {
        const cli_test::Outcome r = cli_test::run_cli({{"plan", source, usb}, env, std::string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("空间与路径预检通过\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("目标文件系统：fuse.fusefat\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("复制后会丢失：\n  - permission bits not kept"), std::string::npos) << r.out;
    }
    // A link: refused, with the blocker among the problems, for the terminal
    // and for scripts alike; the JSON keeps its shape.
    t.symlink("home/proj/latest", "run.sh");
    const std::string before = describe_tree(source);
    {
        const cli_test::Outcome r = cli_test::run_cli({{"plan", source, usb}, env, std::string()});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("预检未通过\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  - symbolic links the destination cannot hold: 1 (first: latest)\n"), std::string::npos)
            << r.out;
        const cli_test::Outcome j = cli_test::run_cli({{"plan", "--json", source, usb}, env, std::string()});
        EXPECT_EQ(j.status, 1);
        const auto answer = nlohmann::json::parse(j.out);
        EXPECT_EQ(answer["ready"], false);
        EXPECT_EQ(answer["plan"]["problems"],
                  nlohmann::json::array({"symbolic links the destination cannot hold: 1 (first: latest)"}));
        std::vector<std::string> keys;
        for (auto it = answer["plan"].begin(); it != answer["plan"].end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"blocking", "bytes", "files", "outside_refs", "problems",
                                                  "same_volume", "source", "target", "target_free", "warnings"}));
        const cli_test::Outcome moved = cli_test::run_cli({{"relocate", "--yes", source, usb}, env, std::string()});
        EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
        EXPECT_NE(moved.err.find("预检未通过，未开始复制。"), std::string::npos) << moved.err;
    }
    EXPECT_EQ(::access((usb + "/proj").c_str(), F_OK), -1) << "nothing may be written for a refused plan";
    EXPECT_EQ(describe_tree(source), before);
}

} // namespace
