// What a destination keeps, probed on real mounts (FUSE FAT and exFAT
// images, tmpfs, ext4 on a loop device), and what of a source it cannot hold:
// blockers make the plan not ready, losses are only reported. The probe
// leaves nothing on the destination and never writes the source.

#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "roomwise/destination_check.h"

#include "relocate-core/destination.h"
#include "relocate-core/plan.h"

#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <unistd.h>

using testing_support::describe_tree;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

// A fresh file system of the kind mounted at `dir`; `mounted` false (with
// the reason printed) where this machine cannot.
struct Mount {
    std::string kind, dir, loop;
    bool mounted = false;

    Mount(const TempTree& t, std::string kind_, const std::string& dir_) : kind(std::move(kind_)), dir(dir_)
    {
        if (geteuid() != 0)
            return;
        const std::string image = t.path(kind + ".img");
        if (kind == "tmpfs") {
            mounted = run_shell("mount -t tmpfs -o size=160M tmpfs '" + dir + "' >/dev/null 2>&1") == 0;
        } else {
            if (run_shell("truncate -s 160M '" + image + "'") != 0)
                return;
            if (kind == "vfat") {
                mounted = run_shell("mkfs.vfat '" + image + "' >/dev/null 2>&1 && fusefat -o rw+ '" + image + "' '" +
                                    dir + "' >/dev/null 2>&1") == 0;
            } else {
                char buf[64] = {};
                FILE* p = ::popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
                if (p && std::fgets(buf, sizeof buf, p))
                    loop = std::string(buf, strcspn(buf, "\n"));
                if (p)
                    ::pclose(p);
                const std::string make = kind == "exfat" ? "mkfs.exfat '" + loop + "'" : "mkfs.ext4 -q '" + loop + "'";
                const std::string mount = kind == "exfat" ? "mount.exfat-fuse '" + loop + "' '" + dir + "'"
                                                          : "mount -t ext4 '" + loop + "' '" + dir + "'";
                mounted = !loop.empty() && run_shell(make + " >/dev/null 2>&1 && " + mount + " >/dev/null 2>&1") == 0;
            }
        }
        mounted = mounted && run_shell("mountpoint -q '" + dir + "'") == 0;
        if (!mounted)
            std::printf("%s: cannot be mounted here (needs root, FUSE, loop devices and the mkfs tools)\n", kind.c_str());
    }
    ~Mount()
    {
        if (mounted)
            run_shell("umount '" + dir + "' 2>/dev/null || umount -l '" + dir + "' 2>/dev/null");
        if (!loop.empty())
            run_shell("losetup -d '" + loop + "' 2>/dev/null");
    }
};

// The names in a folder, sorted ("lost+found" of ext4 included).
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    FILE* p = ::popen(("ls -A '" + dir + "'").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out.emplace_back(buf, strcspn(buf, "\n"));
    if (p)
        ::pclose(p);
    std::sort(out.begin(), out.end());
    return out;
}

struct Expected {
    std::string kind;
    std::string type;
    bool symlinks, permissions, xattrs, case_sensitive;
    bool refuses_colon;
    std::optional<uint64_t> largest_file;
    uint64_t min_precision_ns; // at least this coarse
};

TEST(DestinationProbe, FindsWhatEachFileSystemKeepsAndLeavesNothing)
{
    const std::vector<Expected> table{
        {"vfat", "fuse.fusefat", false, false, false, false, true, 4'294'967'295ull, 1'000'000'000},
        {"exfat", "fuseblk.exfat", false, false, false, false, true, std::nullopt, 10'000'000},
        {"tmpfs", "tmpfs", true, true, true, true, false, std::nullopt, 1},
        {"ext4", "ext4", true, true, true, true, false, std::nullopt, 1},
    };
    int mounted = 0;
    for (const auto& want : table) {
        SCOPED_TRACE(want.kind);
        TempTree t;
        Mount m(t, want.kind, t.mkdirp("mnt"));
        if (!m.mounted)
            continue;
        ++mounted;
        const auto before = names_in(m.dir);
        auto check = relocate::probe_destination(m.dir);
        ASSERT_TRUE(check) << check.error().text;
        EXPECT_EQ(check->type, want.type);
        EXPECT_TRUE(check->probed);
        const auto& k = check->keeps;
        EXPECT_EQ(k.symlinks, want.symlinks);
        EXPECT_EQ(k.permissions, want.permissions);
        EXPECT_EQ(k.xattrs, want.xattrs);
        EXPECT_EQ(k.case_sensitive, want.case_sensitive);
        EXPECT_EQ(k.refused_characters.find(':') != std::string::npos, want.refuses_colon) << k.refused_characters;
        EXPECT_EQ(k.largest_file, want.largest_file);
        EXPECT_GE(k.time_precision_ns, want.min_precision_ns);
        if (want.min_precision_ns == 1)
            EXPECT_EQ(k.time_precision_ns, 1u);
        EXPECT_EQ(k.longest_name, 255u);
        // The probe folder is gone and nothing else was made.
        EXPECT_EQ(names_in(m.dir), before);
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

struct SourceCase {
    std::string name;
    std::function<void(const TempTree&)> make; // builds below "home/proj"
    // Blocker text expected per kind ("" for none: the plan stays ready).
    std::map<std::string, std::string> blocker;
    std::string loss; // a loss destination_check reports on FAT and exFAT
    bool huge = false; // more bytes than the test disks hold: compared by status, not content
};

TEST(DestinationProbe, BlockersMakeThePlanNotReadyBeforeAnythingIsWritten)
{
    const std::vector<SourceCase> cases{
        {"link",
         [](const TempTree& t) {
             t.write("home/proj/bin/python3", "x", 0755);
             t.symlink("home/proj/bin/python", "python3");
         },
         {{"vfat", "symbolic links the destination cannot hold: 1 (first: bin/python)"},
          {"exfat", "symbolic links the destination cannot hold: 1 (first: bin/python)"},
          {"tmpfs", ""}},
         ""},
        {"case pair",
         [](const TempTree& t) {
             t.write("home/proj/README", "a");
             t.write("home/proj/readme", "b");
         },
         {{"vfat", "names that collide once case is folded: 1 (first: "},
          {"exfat", "names that collide once case is folded: 1 (first: "},
          {"tmpfs", ""}},
         ""},
        {"colon",
         [](const TempTree& t) { t.write("home/proj/notes/a:b.txt", "a"); },
         {{"vfat", "names holding characters the destination refuses: 1 (first: notes/a:b.txt)"},
          {"exfat", "names holding characters the destination refuses: 1 (first: notes/a:b.txt)"},
          {"tmpfs", ""}},
         ""},
        {"4 GiB sparse",
         [](const TempTree& t) { t.sparse("home/proj/big.bin", 4'294'967'296ull); },
         {{"vfat", "files larger than the destination allows (4294967295 bytes): 1 (first: big.bin)"},
          {"exfat", ""},
          {"tmpfs", ""}},
         "",
         true},
        {"modes only",
         [](const TempTree& t) {
             t.write("home/proj/run.sh", "echo\n", 0755);
             t.write("home/proj/data.txt", "d", 0640);
         },
         {{"vfat", ""}, {"exfat", ""}, {"tmpfs", ""}},
         "permission bits not kept"},
    };
    int mounted = 0;
    for (const std::string kind : {"vfat", "exfat", "tmpfs"}) {
        TempTree t;
        Mount m(t, kind, t.mkdirp("mnt"));
        if (!m.mounted)
            continue;
        ++mounted;
        for (const auto& c : cases) {
            SCOPED_TRACE(kind + ": " + c.name);
            const std::string src = t.mkdirp("home/proj");
            c.make(t);
            auto describe = [&] {
                return c.huge ? std::to_string(std::filesystem::last_write_time(src + "/big.bin").time_since_epoch().count()) +
                                    "/" + std::to_string(std::filesystem::file_size(src + "/big.bin"))
                              : describe_tree(src);
            };
            const std::string tree_before = describe();
            const auto dest_before = names_in(m.dir);

            relocate::RelocationPlan plan = relocate::plan_relocation(src, m.dir + "/proj");
            const std::string& want = c.blocker.at(kind);
            ASSERT_TRUE(plan.destination.has_value());
            if (want.empty()) {
                EXPECT_EQ(plan.problems, std::vector<std::string>{});
                if (!c.huge)
                    EXPECT_TRUE(relocate::is_ready(plan)) << plan.to_json().dump();
            } else {
                ASSERT_EQ(plan.problems.size(), 1u) << plan.to_json().dump();
                EXPECT_EQ(plan.problems[0].substr(0, want.size()), want);
                EXPECT_FALSE(relocate::is_ready(plan));
                EXPECT_EQ(plan.destination->blockers, plan.problems);
            }
            if (!c.loss.empty() && kind != "tmpfs") {
                auto check = relocate::check_destination(src, m.dir);
                ASSERT_TRUE(check) << check.error().text;
                ASSERT_FALSE(check->losses.empty());
                EXPECT_EQ(check->losses[0].substr(0, c.loss.size()), c.loss);
                EXPECT_NE(check->losses[0].find(": 2 (first: "), std::string::npos) << check->losses[0];
                EXPECT_TRUE(check->blockers.empty());
            }
            if (kind == "tmpfs") {
                auto check = relocate::check_destination(src, m.dir);
                ASSERT_TRUE(check);
                EXPECT_TRUE(check->losses.empty()) << check->to_json().dump();
            }
            // Neither the source nor the destination was written.
            EXPECT_EQ(describe(), tree_before);
            EXPECT_EQ(names_in(m.dir), dest_before);
            run_shell("rm -rf '" + src + "'");
        }
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

TEST(DestinationProbe, NeverProbesInsideTheSource)
{
    TempTree t;
    const std::string src = t.mkdirp("home/proj");
    const std::string inner = t.mkdirp("home/proj/sub");
    t.symlink("home/alias", "proj/sub");
    const std::string before = describe_tree(src);
    for (const std::string& dest : {src, inner, t.path("home/alias")}) {
        SCOPED_TRACE(dest);
        auto check = relocate::check_destination(src, dest);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().text, "source and target overlap (including symlink aliases)");
        // The plan refuses the overlap and does not probe either.
        relocate::RelocationPlan plan = relocate::plan_relocation(src, dest + "/proj");
        EXPECT_FALSE(plan.destination.has_value());
    }
    EXPECT_EQ(describe_tree(src), before);
}

TEST(DestinationProbe, UnwritableDestinationFallsBackOnWhatItsTypeKeeps)
{
    // /proc takes no new folders: the answer says it was not probed.
    auto check = relocate::probe_destination("/proc");
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_EQ(check->type, "proc");
    EXPECT_FALSE(check->probed);
}

TEST(PlanFreeSpace, ZeroBlockFileSystemHasUnknownFreeSpace)
{
    // proc reports no blocks at all: its "0 B" free says nothing.
    TempTree t;
    const std::string src = t.mkdirp("home/proj");
    t.write("home/proj/a", "a");
    relocate::RelocationPlan plan = relocate::plan_relocation(src, "/proc/roomwise-test-target");
    EXPECT_FALSE(plan.target_free.has_value());
    EXPECT_TRUE(plan.to_json()["target_free"].is_null());
    EXPECT_NE(std::find(plan.problems.begin(), plan.problems.end(), "could not determine target free space"),
              plan.problems.end());
    EXPECT_FALSE(relocate::is_ready(plan));
}

roomwise::CommandReply run_command(const std::shared_ptr<roomwise::AppContext>& ctx)
{
    auto promise = std::make_shared<std::promise<roomwise::CommandReply>>();
    auto future = promise->get_future();
    roomwise::dispatch(ctx, "destination_check", nlohmann::json::object(),
                       [promise](roomwise::CommandReply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(std::string("no reply"));
    return future.get();
}

TEST(DestinationCheckCommand, RefusesMissingFoldersAndAnswersOnAWorker)
{
    TempTree t;
    roomwise_test::CountingPlatform platform;
    t.mkdirp("home");
    auto ctx = std::make_shared<roomwise::AppContext>(t.path("data"), std::vector<roomwise::Job>{}, platform);
    ctx->set_home_for_tests(t.path("home"));
    ctx->set_volume_roots_for_tests({t.path("Volumes")});

    auto none = run_command(ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "请选择源目录");
    EXPECT_EQ(platform.workers.load(), 0);

    const std::string src = t.mkdirp("home/proj");
    t.write("home/proj/README", "a");
    t.write("home/proj/readme", "b");
    t.symlink("home/proj/link", "README");
    const std::string dest = t.mkdirp("Volumes/Disk/Projects");
    Mount m(t, "vfat", dest);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = src;
        ctx->state.destination = dest;
    }
    auto reply = run_command(ctx);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(platform.workers.load(), 1);
    const auto j = nlohmann::json::parse(*reply);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"blockers", "keeps", "losses", "probed", "type"}));
    EXPECT_EQ(reply->substr(0, 13), "{\"blockers\":[");
    if (!m.mounted) {
        // A plain folder keeps all of it.
        EXPECT_EQ(j["blockers"], nlohmann::json::array());
        EXPECT_EQ(j["keeps"]["symbolic_links"], true);
        return;
    }
    EXPECT_EQ(j["type"], "fuse.fusefat");
    EXPECT_EQ(j["keeps"]["largest_file"], 4'294'967'295ull);
    EXPECT_EQ(j["keeps"]["case_sensitive"], false);
    EXPECT_EQ(j["blockers"].size(), 2u) << j.dump();
    EXPECT_EQ(j["blockers"][0], "symbolic links the destination cannot hold: 1 (first: link)");
}

} // namespace
