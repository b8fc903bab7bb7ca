// The relocation writes only inside its own new folder, whatever the disks
// and paths do: a bind mount or a case-folding alias of the source as the
// destination, the destination swapped for a link into the source or
// unmounted at a chosen moment of the job. Moments are reached through the
// job's hooks, never by watching the clock. Every case compares the whole
// source before and after and checks that nothing appeared in it.

#include "relocate-core/hooks.h"
#include "relocate-core/plan.h"
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/jobs.h"
#include "roomwise/platform.h"
#include "roomwise/relocation.h"
#include "temp_tree.h"
#include "test_mount.h"
#include "test_platform.h"
#include "tree_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace core_copy_tests;
using relocate::HookPoint;
using roomwise::AppContext;
using roomwise::Job;
using testing_support::run_shell;
using testing_support::MountKind;
using testing_support::TempTree;
using testing_support::TestMount;

namespace {

constexpr const char* overlap_text = "source and target overlap (including symlink aliases)";
constexpr const char* target_moved_text =
    "the target path no longer leads to the copy; source preserved, copy not confirmed";

bool exists(const std::string& path) { return relocate::sys::lstat(path).has_value(); }

bool is_mount_point(const std::string& dir) { return run_shell("mountpoint -q '" + dir + "'") == 0; }

// A bind mount for one test, unmounted (lazily if busy) after.
struct BindMount {
    std::string dir;
    bool mounted = false;
    ~BindMount()
    {
        if (mounted && is_mount_point(dir))
            run_shell("umount '" + dir + "' 2>/dev/null || umount -l '" + dir + "' 2>/dev/null");
    }
};

// An exFAT image through FUSE: names fold case, modes come from the masks.
TestMount exfat_disk(const TempTree& t, const std::string& dir)
{
    return TestMount(t, MountKind::exfat, dir, "dmask=0022,fmask=0133");
}

// A home with a source project, a destination folder and the context a job
// runs in.
class AnchoredRelocation : public ::testing::Test {
public:
    AnchoredRelocation()
    {
        ctx = std::make_shared<AppContext>(t.mkdirp("appdata"), std::vector<Job>{}, platform);
        ctx->set_home_for_tests(t.root());
        ctx->set_volume_roots_for_tests({});
        src = t.mkdirp("home/proj");
    }

    ~AnchoredRelocation() override
    {
        for (int i = 0; i < 2000 && ctx.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Files whose modes and whole-second times any disk keeps.
    void make_project(int files = 40)
    {
        t.write("home/proj/.venv/bin/python3", "\x7f" "ELF not really", 0644);
        t.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + src + "/.venv\n");
        t.write("home/proj/big.bin", std::string(3 << 20, 'b'));
        for (int i = 0; i < files; ++i)
            t.write("home/proj/files/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
        run_shell("find '" + src + "' -exec touch -h -d @1700000000 {} +");
    }

    Job run_job(const std::string& destination, relocate::RelocationHooks hooks = {})
    {
        {
            std::lock_guard lock(ctx->mutex);
            ctx->state.source = src;
            ctx->state.destination = destination;
        }
        auto started = roomwise::start_move(ctx, std::move(hooks));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(ctx->mutex);
                if (ctx->state.job.status != roomwise::JobStatus::running)
                    return ctx->state.job;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the relocation did not end";
        std::lock_guard lock(ctx->mutex);
        return ctx->state.job;
    }

    TempTree t;
    roomwise_test::NoVolumesPlatform platform;
    std::shared_ptr<AppContext> ctx;
    std::string src;
};

// Runs `act` once, when the job reaches `point`.
relocate::RelocationHooks at(HookPoint point, std::function<void()> act, bool* reached = nullptr)
{
    relocate::RelocationHooks hooks;
    hooks.at = [point, act = std::move(act), reached](HookPoint p) {
        if (p != point)
            return;
        if (reached)
            *reached = true;
        act();
    };
    return hooks;
}

} // namespace

TEST_F(AnchoredRelocation, BindMountOfTheSourceAsDestinationIsAnOverlap)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "bind mounts need root";
    make_project(5);
    t.mkdirp("home/proj/deeper");
    run_shell("touch -h -d @1700000000 '" + src + "/deeper' '" + src + "'");
    const std::string view = t.mkdirp("home/view");
    BindMount m{view};
    m.mounted = run_shell("mount --bind '" + src + "' '" + view + "' 2>/dev/null") == 0;
    if (!m.mounted)
        GTEST_SKIP() << "mount --bind is not allowed here";
    SourceGuard guard(src);

    auto plan = relocate::plan_relocation(src, view + "/proj");
    EXPECT_NE(std::find(plan.problems.begin(), plan.problems.end(), overlap_text), plan.problems.end())
        << nlohmann::json(plan.problems).dump();
    // Deeper below the alias too.
    auto deep = relocate::plan_relocation(src, view + "/deeper/proj");
    EXPECT_NE(std::find(deep.problems.begin(), deep.problems.end(), overlap_text), deep.problems.end());

    Job job = run_job(view);
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_TRUE(job.message.starts_with("preflight refused: ")) << job.message;
    EXPECT_NE(job.message.find(overlap_text), std::string::npos) << job.message;
}

TEST_F(AnchoredRelocation, CaseFoldingAliasOfTheSourceIsAnOverlap)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting an exFAT image needs root";
    TestMount m = exfat_disk(t, t.mkdirp("home/exfat"));
    if (!m.mounted())
        GTEST_SKIP() << "exFAT through FUSE is not available here";
    src = m.dir() + "/Proj";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    t.write("home/exfat/Proj/a.txt", "alpha");
    SourceGuard guard(src);

    // "proj" is the same folder as "Proj" on this disk.
    ASSERT_EQ(::mkdir((m.dir() + "/proj/out").c_str(), 0755), 0) << "the disk does not fold case";
    ASSERT_EQ(::rmdir((m.dir() + "/Proj/out").c_str()), 0);
    for (const std::string& destination : {m.dir() + "/proj", m.dir() + "/PROJ/sub"}) {
        SCOPED_TRACE(destination);
        if (destination.ends_with("sub"))
            ASSERT_EQ(::mkdir((m.dir() + "/Proj/sub").c_str(), 0755), 0);
        auto plan = relocate::plan_relocation(src, destination + "/Proj");
        EXPECT_NE(std::find(plan.problems.begin(), plan.problems.end(), overlap_text), plan.problems.end())
            << nlohmann::json(plan.problems).dump();
        if (destination.ends_with("sub"))
            ASSERT_EQ(::rmdir((m.dir() + "/Proj/sub").c_str()), 0);
    }
    // A sibling that only looks alike is no overlap.
    ASSERT_EQ(::mkdir((m.dir() + "/Other").c_str(), 0755), 0);
    auto plan = relocate::plan_relocation(src, m.dir() + "/other/Proj");
    EXPECT_EQ(std::find(plan.problems.begin(), plan.problems.end(), overlap_text), plan.problems.end());
}

TEST_F(AnchoredRelocation, DestinationSwappedForALinkIntoTheSourceWhileHashing)
{
    make_project();
    const std::string dest = t.mkdirp("disk/Projects");
    const std::string moved = t.path("disk/Projects-held");
    SourceGuard guard(src);
    bool reached = false;
    // While the source is hashed, the chosen destination becomes a link into
    // the source: a job resolving the path again would write there.
    Job job = run_job(dest, at(HookPoint::hashing_source, [&] {
                          ASSERT_EQ(::rename(dest.c_str(), moved.c_str()), 0);
                          ASSERT_EQ(::symlink(src.c_str(), dest.c_str()), 0);
                      }, &reached));
    ASSERT_TRUE(reached);
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_EQ(job.message, target_moved_text);
    EXPECT_TRUE(job.result.is_null());
    // The copy went to the folder the job opened at its start.
    EXPECT_TRUE(exists(moved + "/proj/big.bin"));
    EXPECT_FALSE(exists(src + "/proj"));
    guard.check();
}

TEST_F(AnchoredRelocation, TargetSwappedAfterTheCopyIsNotClaimed)
{
    make_project(3);
    const std::string dest = t.mkdirp("disk/Projects");
    const std::string elsewhere = t.mkdirp("disk/elsewhere");
    SourceGuard guard(src);
    // The finished copy moves away just before the outcome, and an empty
    // folder takes its name.
    Job job = run_job(dest, at(HookPoint::claiming, [&] {
                          ASSERT_EQ(::rename((dest + "/proj").c_str(), (elsewhere + "/proj").c_str()), 0);
                          ASSERT_EQ(::mkdir((dest + "/proj").c_str(), 0755), 0);
                      }));
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_EQ(job.message, target_moved_text);
}

TEST_F(AnchoredRelocation, DestinationUnmountedWhileHashing)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting an exFAT image needs root";
    make_project();
    TestMount m = exfat_disk(t, t.mkdirp("disk"));
    if (!m.mounted())
        GTEST_SKIP() << "exFAT through FUSE is not available here";
    SourceGuard guard(src);
    bool reached = false;
    Job job = run_job(m.dir(), at(HookPoint::hashing_source, [&] {
                          ASSERT_EQ(run_shell("fusermount -u -z '" + m.dir() + "'"), 0);
                          ASSERT_FALSE(is_mount_point(m.dir()));
                      }, &reached));
    ASSERT_TRUE(reached);
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_NE(job.message, "任务完成");
    EXPECT_TRUE(job.result.is_null());
    // Nothing landed on the internal disk under the empty mount point.
    EXPECT_FALSE(exists(m.dir() + "/proj")) << job.message;
    guard.check();
}

TEST_F(AnchoredRelocation, TimesTheDestinationDoesNotKeepAreAnError)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting an exFAT image needs root";
    make_project(2);
    t.set_mtime("home/proj/files/f1", 1700000000, 123456789);
    TestMount m = exfat_disk(t, t.mkdirp("disk"));
    if (!m.mounted())
        GTEST_SKIP() << "exFAT through FUSE is not available here";
    SourceGuard guard(src);
    Job job = run_job(m.dir());
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    // The nanoseconds of f1 cannot be kept (the disk may lose others too).
    EXPECT_TRUE(job.message.starts_with("modification time not kept by the destination: " + m.dir() + "/proj/"))
        << job.message;
    EXPECT_TRUE(job.result.is_null());
}

TEST_F(AnchoredRelocation, NonUtf8BytesInAVenvAreRepointedExactly)
{
    make_project(1);
    const std::string dest = t.mkdirp("disk/Projects");
    const std::string target = dest + "/proj";
    t.write("home/proj/.venv/bin/activate", "VIRTUAL_ENV=\"" + src + "/.venv\"\n# caf\xe9\n", 0644);
    t.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\n# \xff\xfe\ncommand = python3 -m venv " + src + "/.venv\n");
    t.write("home/proj/bin/run", "#!" + src + "/.venv/bin/python3 -X caf\xe9\nprint()\n", 0755);
    t.write("home/proj/.venv/bin/python3", "\x7f" "ELF not really", 0755);
    SourceGuard guard(src);
    Job job = run_job(dest);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_EQ(testing_support::read_text(target + "/.venv/bin/activate"), "VIRTUAL_ENV=\"" + target + "/.venv\"\n# caf\xe9\n");
    EXPECT_EQ(testing_support::read_text(target + "/.venv/pyvenv.cfg"),
              "home = /usr/bin\n# \xff\xfe\ncommand = python3 -m venv " + target + "/.venv\n");
    EXPECT_EQ(testing_support::read_text(target + "/bin/run"), "#!" + target + "/.venv/bin/python3 -X caf\xe9\nprint()\n");
}

TEST_F(AnchoredRelocation, ScriptLeftNamingTheSourceFailsTheVerification)
{
    make_project(1);
    const std::string dest = t.mkdirp("disk/Projects");
    // One line without a line feed: rewriting leaves it alone.
    t.write("home/proj/bin/oneline", "#!" + src + "/.venv/bin/python3", 0755);
    t.write("home/proj/.venv/bin/python3", "\x7f" "ELF not really", 0755);
    SourceGuard guard(src);
    Job job = run_job(dest);
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_NE(job.message.find("bin/oneline: still names the source: " + src + "/.venv/bin/python3"), std::string::npos)
        << job.message;
}

TEST_F(AnchoredRelocation, EveryHookPointIsReachedInOrder)
{
    make_project(40);
    const std::string dest = t.mkdirp("disk/Projects");
    t.write("home/proj/bin/run", "#!" + src + "/.venv/bin/python3\nprint()\n", 0755);
    t.write("home/proj/.venv/bin/python3", "\x7f" "ELF not really", 0755);
    std::vector<std::string> seen;
    relocate::RelocationHooks hooks;
    hooks.at = [&](HookPoint p) { seen.emplace_back(relocate::hook_point_name(p)); };
    SourceGuard guard(src);
    Job job = run_job(dest, hooks);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    // The two moments inside the copy come in the order of the listing.
    auto copy_end = std::find(seen.begin(), seen.end(), "copied");
    ASSERT_NE(copy_end, seen.end());
    auto target_created = std::find(seen.begin(), seen.end(), "target_created");
    ASSERT_LT(target_created, copy_end);
    std::sort(target_created + 1, copy_end);
    EXPECT_EQ(seen, (std::vector<std::string>{"planned", "hashing_source", "target_created", "between_files",
                                              "mid_file", "copied", "checking_copy", "compared", "rewriting", "verifying",
                                              "claiming"}));
}
