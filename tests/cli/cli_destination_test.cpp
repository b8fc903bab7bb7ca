// roomwise-cli plan onto a FUSE FAT image: the destination's type, what it
// cannot hold (refusing before anything is written) and what it would lose;
// relocate onto an exFAT image: the losses are confirmed (or --yes) and the
// copy then completes with verified content.

#include "cli_process.h"

#include "temp_tree.h"
#include "test_mount.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <unistd.h>

using testing_support::describe_tree;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

TEST(CliDestination, PlanShowsTypeBlockersAndLosses)
{
    // Mounting a disk image needs root, so any other user skips the test rather than failing it at
    // the shell step below.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a FAT image needs root";
    TempTree t;
    // Each run gets its own HOME, data folder and TMPDIR inside the throwaway tree, and the fixed
    // PATH and TZ make the output the same on every machine.
    const std::string home = t.mkdirp("home"), xdg = t.mkdirp("xdg"), tmp = t.mkdirp("tmp");
    // The mount point sits under HOME, which is where the CLI accepts destinations; a refusal by
    // the location policy would end the plan before the destination's type is looked at.
    const std::string usb = t.mkdirp("home/usb");
    const std::string image = t.path("fat.img");
    // The chain stops at the first failing step: sparse image, FAT format, FUSE mount, then a
    // check that the folder really is a mount point. Any failure skips the test, so a missing tool
    // is never reported as a CLI fault.
    if (run_shell("truncate -s 160M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1 && fusefat -o rw+ '" +
                  image + "' '" + usb + "' >/dev/null 2>&1 && mountpoint -q '" + usb + "'") != 0)
        GTEST_SKIP() << "FUSE FAT cannot be mounted here (fusefat, dosfstools or /dev/fuse missing)";
    // The guard is declared after the TempTree, so its destructor runs first on every way out of
    // the test. The image is therefore unmounted before the tree is removed, and a lazy unmount
    // takes over when a normal one fails because the mount is busy.
    struct Unmount {
        std::string dir;
        ~Unmount() { run_shell("umount '" + dir + "' 2>/dev/null || umount -l '" + dir + "' 2>/dev/null"); }
    } unmount{usb};

    const std::string source = t.mkdirp("home/proj");
    // Mode 0755 gives the file an executable bit that FAT cannot store, so the plan has a loss of
    // permission bits to report.
    t.write("home/proj/run.sh", "echo\n", 0755);
    const std::map<std::string, std::string> env{
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};

    // Modes only: ready, the loss shown.
    {
        // With only modes to lose, the plan is ready: status 0, and the losses are listed as
        // information, not as blockers.
        const cli_test::Outcome r = cli_test::run_cli({{"plan", source, usb}, env, std::string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("空间与路径预检通过\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("目标文件系统：fuse.fusefat\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("复制后会丢失（文件内容不受影响）：\n  - 权限位不保留（变为 "), std::string::npos) << r.out;
    }
    // A link: refused, with the blocker among the problems, for the terminal
    // and for scripts alike; the JSON keeps its shape.
    t.symlink("home/proj/latest", "run.sh");
    // Snapshot taken after the link is added, so the comparison at the end shows that the refused
    // relocation left the source as it was.
    const std::string before = describe_tree(source);
    {
        const cli_test::Outcome r = cli_test::run_cli({{"plan", source, usb}, env, std::string()});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("预检未通过\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  - symbolic links the destination cannot hold: 1 (first: latest)\n"), std::string::npos)
            << r.out;
        // The same blocker appears twice: in the English problem list and in the Chinese summary
        // that states that no copy began.
        EXPECT_NE(r.out.find("目标无法如实保存以下 1 类内容，未开始复制：\n  - 目标不能保存符号链接：1 项，例如 latest\n"),
                  std::string::npos)
            << r.out;
        const cli_test::Outcome j = cli_test::run_cli({{"plan", "--json", source, usb}, env, std::string()});
        EXPECT_EQ(j.status, 1);
        const auto answer = nlohmann::json::parse(j.out);
        EXPECT_EQ(answer["ready"], false);
        EXPECT_EQ(answer["plan"]["problems"],
                  nlohmann::json::array({"symbolic links the destination cannot hold: 1 (first: latest)"}));
        // nlohmann::json keeps object keys sorted by default, so this compares the set of plan
        // fields, not the order in which the CLI wrote them.
        std::vector<std::string> keys;
        for (auto it = answer["plan"].begin(); it != answer["plan"].end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"blocking", "bytes", "files", "outside_refs", "problems",
                                                  "same_volume", "source", "target", "target_free", "warnings"}));
        // Even --yes cannot override a blocker: relocate stops at the preflight with status 1.
        const cli_test::Outcome moved = cli_test::run_cli({{"relocate", "--yes", source, usb}, env, std::string()});
        EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
        EXPECT_NE(moved.err.find("预检未通过，未开始复制。"), std::string::npos) << moved.err;
    }
    // No proj folder on the FAT mount proves the refusal came before any write to the destination.
    EXPECT_EQ(::access((usb + "/proj").c_str(), F_OK), -1) << "nothing may be written for a refused plan";
    EXPECT_EQ(describe_tree(source), before);
}

TEST(CliDestination, RelocateOntoExfatTakesTheConfirmedLosses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an exFAT image needs root";
    TempTree t;
    const std::string home = t.mkdirp("home"), xdg = t.mkdirp("xdg"), tmp = t.mkdirp("tmp");
    const std::string usb = t.mkdirp("home/usb");
    // The mount helper picks the exFAT tooling and mount point; mounted() reports whether it
    // worked, so the test can skip instead of failing.
    testing_support::TestMount disk(t, testing_support::MountKind::exfat, usb);
    if (!disk.mounted())
        GTEST_SKIP() << "exFAT cannot be mounted here (exfatprogs, exfat-fuse, loop devices or /dev/fuse missing)";

    // A plain project: no links, modes and times the disk cannot keep.
    const std::string source = t.mkdirp("home/proj");
    t.write("home/proj/run.sh", "echo run\n", 0755);
    t.write("home/proj/src/main.c", "int main(void) { return 0; }\n", 0640);
    const std::string before = describe_tree(source);
    const std::map<std::string, std::string> env{
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};

    // Nobody to confirm: refused before any work.
    {
        // Empty standard input with no terminal means nobody can answer the confirmation, so the
        // CLI refuses with usage status 2 and names --yes as the way out.
        const cli_test::Outcome r = cli_test::run_cli({{"relocate", source, usb}, env, std::string()});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    }
    // On a terminal the prompt names the losses; anything but yes goes back.
    {
        // The input is nullopt because standard input is the pseudo-terminal; "n" is typed only
        // once "[y/N]" has appeared on it.
        const cli_test::TerminalOutcome r =
            cli_test::run_cli_on_terminal({{"relocate", source, usb}, env, std::nullopt}, "[y/N]", "n");
        // Declining ends with status 1, while the losses have already gone to standard output and
        // the question to the terminal.
        EXPECT_EQ(r.status, 1) << r.out << r.terminal;
        EXPECT_NE(r.out.find("复制后会丢失（文件内容不受影响）：\n  - 权限位不保留"), std::string::npos) << r.out;
        EXPECT_NE(r.terminal.find("目标会丢失上列内容"), std::string::npos) << r.terminal;
    }
    EXPECT_EQ(::access((usb + "/proj").c_str(), F_OK), -1) << "nothing may be written before the confirmation";

    // --yes after the printed losses: the copy completes and is equal.
    const cli_test::Outcome moved = cli_test::run_cli({{"relocate", "--yes", source, usb}, env, std::string()});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    // The destination's type is printed as the mount reports it, here the FUSE block type with the
    // exfat subtype.
    EXPECT_NE(moved.out.find("目标文件系统：fuseblk.exfat\n"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("任务完成"), std::string::npos) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("内容比对一致"), std::string::npos) << moved.out;
    EXPECT_EQ(testing_support::read_text(usb + "/proj/run.sh"), "echo run\n");
    EXPECT_EQ(testing_support::read_text(usb + "/proj/src/main.c"), "int main(void) { return 0; }\n");
    // The copy must leave the source tree exactly as it was before the first attempt.
    EXPECT_EQ(describe_tree(source), before) << "the source was written";
}

} // namespace
