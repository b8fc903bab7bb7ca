/*
 * End-to-end tests of the move job. A fixture builds a home folder holding a source project and a
 * destination folder, then creates an application context over them. Each test writes a tree,
 * starts the job with start_move and polls the shared state under the context mutex until the job
 * stops running. Hooks fired at named points inside the job either raise the cancel flag or
 * rewrite a source file in place. SourceGuard checks that the source was never written, and the
 * assertions read the final status, message, typed result and target tree. Two further tests pin
 * the exact JSON text of a relocation report.
 */
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "roomwise/platform.h"
#include "roomwise/relocation.h"
#include "temp_tree.h"
#include "test_platform.h"
#include "tree_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace core_copy_tests;
using roomwise::AppContext;
using roomwise::Job;
using testing_support::TempTree;

namespace {

// Every cancelled run must end with this message, whether it stops before the copy, during the
// copy or after the rewriting.
constexpr const char* cancelled = "cancelled; source preserved, partial target retained";

// lstat does not follow links, so a link counts as present even when its target is missing.
bool exists(const std::string& path) { return relocate::sys::lstat(path).has_value(); }

// A home folder with a source project and a destination folder, and the
// application context a relocation runs in.
class Relocation : public ::testing::Test {
public:
    // Home is the temporary root and the volume roots are empty, so the job sees only this tree.
    // The target is derived here but not created: it is the destination plus the source's last
    // component, e.g. <root>/disk/Projects/proj.
    Relocation()
    {
        ctx = std::make_shared<AppContext>(t.mkdirp("appdata"), std::vector<Job>{}, platform);
        ctx->set_home_for_tests(t.root());
        ctx->set_volume_roots_for_tests({});
        src = t.mkdirp("home/proj");
        dest = t.mkdirp("disk/Projects");
        target = dest + "/proj";
    }

    // Waits up to about two seconds (2000 sleeps of 1 ms) for the worker to release its copy of
    // the context. Members are destroyed only after this body, so the temporary tree outlives the
    // worker's use of it.
    ~Relocation() override
    {
        // The detached worker drops its reference right after finishing.
        for (int i = 0; i < 2000 && ctx.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Must run before start_move or begin_job, which read these folders. It is written under the
    // context mutex because a worker thread shares the state.
    void choose_folders()
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = src;
        ctx->state.destination = dest;
    }

    // Polls every 2 ms for up to two minutes. A job still running at the deadline records a
    // failure and is returned as it stands, so the test can go on.
    Job wait_for_end()
    {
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

    // Hooks are moved into the job. A refusal from start_move is reported with its error text, but
    // the wait still runs.
    Job run_job(relocate::RelocationHooks hooks = {})
    {
        choose_folders();
        auto started = roomwise::start_move(ctx, std::move(hooks));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        return wait_for_end();
    }

    // A project whose script names an interpreter inside the project.
    void make_project(int scripts = 1)
    {
        // Each script's interpreter line names the interpreter by the source's absolute path, so
        // the copy must be repointed to the target path; the first test checks this for bin/run0.
        t.write("home/proj/.venv/bin/python3", "\x7f" "ELF not really", 0755);
        // The command names the source's own .venv, so the analysis counts it as inside the tree
        // and it raises no outside reference.
        t.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + src + "/.venv\n");
        for (int i = 0; i < scripts; ++i)
            t.write("home/proj/bin/run" + std::to_string(i), "#!" + src + "/.venv/bin/python3\nprint('hi')\n", 0755);
        t.write("home/proj/src/main.py", "print('main')\n");
        // The read-only mode lets the first test check that permission bits survive the copy.
        t.write("home/proj/README", "readme\n", 0444);
        t.mkdirp("home/proj/empty");
        // The name carries a byte that is not UTF-8, to check that names are copied as raw bytes.
        t.write("home/proj/caf\xe9.txt", "name that is not UTF-8");
        // A relative link. It is one of the seven copied entries counted by the first test.
        t.symlink("home/proj/latest", "src/main.py");
    }

    // Hooks that ask for cancellation when the job reaches `point`.
    relocate::RelocationHooks cancel_at(relocate::HookPoint point)
    {
        // The flag is raised from inside the job's own hook, so the cancel lands at an exact point
        // rather than depending on timing.
        relocate::RelocationHooks hooks;
        hooks.at = [this, point](relocate::HookPoint p) {
            if (p == point)
                ctx->cancel_requested.store(true);
        };
        return hooks;
    }

    // Declared first so it is destroyed last, after the context that keeps its data inside this
    // tree.
    TempTree t;
    roomwise_test::NoVolumesPlatform platform;
    std::shared_ptr<AppContext> ctx;
    std::string src, dest, target;
};

} // namespace

TEST_F(Relocation, PassingRelocationCopiesProvesAndRepoints)
{
    make_project();
    // Even a successful move keeps the source (source_removed is false), and the guard proves at
    // scope end that nothing in it was written.
    SourceGuard guard(src);
    Job job = run_job();

    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_EQ(job.message, "任务完成");
    // The typed result is compared through its JSON form, so these keys are the report's JSON
    // field names.
    const nlohmann::json r = job.result.to_json();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["content_verified"], true);
    EXPECT_EQ(r["source_removed"], false);
    EXPECT_EQ(r["problems"], nlohmann::json::array());
    EXPECT_EQ(r["pre_existing"], nlohmann::json::array());
    // python3, pyvenv.cfg, run0, main.py, README, café.txt and the link.
    EXPECT_EQ(r["copied_files"], 7);
    EXPECT_EQ(r["source"], src);
    EXPECT_EQ(r["target"], target);
    EXPECT_EQ(r["verify"]["status"], "references_checked");
    EXPECT_EQ(r["fixed"]["errors"], nlohmann::json::array());
    std::vector<std::string> rewritten = r["fixed"]["rewritten"];
    EXPECT_NE(std::find(rewritten.begin(), rewritten.end(), "bin/run0"), rewritten.end());

    // The copy names itself; everything else is as in the source.
    EXPECT_EQ(testing_support::read_text(target + "/bin/run0"), "#!" + target + "/.venv/bin/python3\nprint('hi')\n");
    EXPECT_TRUE(exists(target + "/caf\xe9.txt")) << "byte names reach the copy unchanged";
    EXPECT_EQ(testing_support::read_text(target + "/README"), "readme\n");
    // The mask keeps only the permission bits, so 0444 must come through exactly.
    EXPECT_EQ(relocate::sys::lstat(target + "/README")->st_mode & 07777, 0444u);

    // The finished job heads the history.
    std::lock_guard lock(ctx->mutex);
    // The lock is held because the worker may still be updating the state after the job has ended.
    ASSERT_FALSE(ctx->state.history.empty());
    EXPECT_EQ(ctx->state.history.front().id, job.id);
}

// Each case makes the preflight refuse in its own way. An empty expected message means only the
// common prefix is checked, as in the pipe case, whose text is not pinned.
TEST_F(Relocation, GateRefusesAndCreatesNothing)
{
    struct Case {
        const char* what;
        std::function<void(Relocation&)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"target appeared after the preflight",
         [](Relocation& f) { f.t.mkdirp("disk/Projects/proj"); },
         "preflight refused: [\"target already exists; refusing to overwrite\"]; enough space: true"},
        {"named pipe in the source",
         [](Relocation& f) { f.t.fifo("home/proj/pipe"); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten each round, so the source is never empty whatever the previous case removed.
        t.write("home/proj/a.txt", "a");
        c.prepare(*this);
        // The destination is described before the run, to prove afterwards that the refusal
        // created nothing there.
        std::string before = testing_support::describe_tree(dest);
        {
            SourceGuard guard(src);
            // For the first case, the directory created after choose_folders appears only when the
            // job runs, so the job's own gate must refuse it.
            Job job = run_job();
            EXPECT_EQ(job.status, roomwise::JobStatus::failed);
            if (!c.message.empty())
                EXPECT_EQ(job.message, c.message);
            EXPECT_TRUE(job.message.starts_with("preflight refused: [")) << job.message;
            EXPECT_TRUE(job.result.is_null());
            EXPECT_EQ(testing_support::describe_tree(dest), before) << "nothing may be created";
        }
        ::rmdir(target.c_str());
        ::unlink((src + "/pipe").c_str());
    }
}

// The only script names /bin/sh, which lies outside the tree. The copy succeeds, but reference
// verification then fails: the copy stays, the result is null, and the report appears only inside
// the message.
TEST_F(Relocation, ScriptWithOutsideInterpreterFailsVerification)
{
    t.write("home/proj/run.sh", "#!/bin/sh\necho hi\n", 0755);
    SourceGuard guard(src);
    Job job = run_job();
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    const std::string prefix = "搬迁副本验证未通过，源目录保留。报告：";
    ASSERT_TRUE(job.message.starts_with(prefix)) << job.message;
    // The text after the fixed sentence must be valid JSON on its own.
    auto report = nlohmann::json::parse(job.message.substr(prefix.size()));
    EXPECT_EQ(report["pre_existing"], nlohmann::json::array({"run.sh -> /bin/sh"}));
    EXPECT_EQ(report["problems"], nlohmann::json::array({"reference verification failed; source preserved"}));
    EXPECT_EQ(report["verify"]["outside"], nlohmann::json::array({"run.sh -> /bin/sh"}));
    EXPECT_EQ(report["content_verified"], true);
    // Compact, keys in ascending order.
    EXPECT_TRUE(job.message.substr(prefix.size()).starts_with("{\"content_verified\":true,\"copied_bytes\":"));
    EXPECT_TRUE(job.result.is_null());
    EXPECT_TRUE(exists(target + "/run.sh"));
}

TEST_F(Relocation, SourceChangingDuringTheJobIsDetected)
{
    // A 16 MiB file (16 << 20 = 16,777,216 bytes) makes the copy last long enough for the writer
    // to overlap it.
    t.write("home/proj/big.bin", std::string(16 << 20, 'b'));
    std::string moving = t.write("home/proj/counter.txt", "0000000000");
    std::atomic<bool> stop{false};
    // Rewrites the counter in place as fast as it can until stopped.
    std::thread writer([&] {
        int fd = ::open(moving.c_str(), O_WRONLY);
        for (uint64_t i = 0; !stop.load(); ++i) {
            char digits[16];
            // The zero padding keeps every write at ten bytes, the same as the initial
            // "0000000000". The size therefore never changes, and only a content comparison can
            // catch the change.
            int n = snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(i));
            (void)::pwrite(fd, digits, static_cast<size_t>(n), 0);
        }
        ::close(fd);
    });
    Job job = run_job();
    // Stopped only after the job has ended, so writes cover the whole run.
    stop.store(true);
    writer.join();
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_EQ(job.message, "source changed or content mismatch; source and partial target preserved");
    EXPECT_TRUE(exists(target + "/big.bin")) << "the copy as made stays";
}

// The source is hashed beside the copy. Whenever a file changes, before
// the copy takes it, while it is being copied or after, the job either
// completes with a copy equal to the source as it is at the end, or fails as
// a mismatch; a change after the last file was copied always fails it.
TEST_F(Relocation, FileChangedAtAnyMomentOfTheCopyIsNeverVouchedFor)
{
    // Sixty 4 KiB files plus one 4 MiB file. The changed file is the first, the last or the large
    // one, so changes land at different moments relative to its own copy.
    for (int i = 0; i < 60; ++i)
        t.write("home/proj/files/f" + std::to_string(i), std::string(4096, 'a'));
    t.write("home/proj/files/big.bin", std::string(4 << 20, 'b'));
    using relocate::HookPoint;
    // Five moments times three files gives fifteen runs in one fixture, each of which must be
    // reset before the next.
    for (HookPoint moment : {HookPoint::hashing_source, HookPoint::target_created, HookPoint::mid_file,
                             HookPoint::between_files, HookPoint::copied}) {
        for (const char* changed : {"files/f0", "files/f59", "files/big.bin"}) {
            SCOPED_TRACE(std::string(relocate::hook_point_name(moment)) + ", " + changed);
            const std::string path = src + "/" + changed;
            const std::string original = testing_support::read_text(path);
            relocate::RelocationHooks hooks;
            hooks.at = [&](HookPoint p) {
                if (p != moment)
                    return;
                // Same size, other bytes, written in place.
                int fd = ::open(path.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                // Same length but other bytes, so size and file count stay equal and only hashing
                // can tell the difference.
                std::string other(original.size(), 'z');
                ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
                ::close(fd);
            };
            Job job = run_job(hooks);
            // Completion means the hashes matched the copy as made, so the copy must equal the
            // source's current content.
            if (job.status == roomwise::JobStatus::completed) {
                EXPECT_NE(moment, HookPoint::copied) << "a change after the copy must fail the comparison";
                EXPECT_EQ(testing_support::read_text(target + "/" + changed), testing_support::read_text(path));
            } else {
                EXPECT_EQ(job.status, roomwise::JobStatus::failed);
                EXPECT_EQ(job.message, "source changed or content mismatch; source and partial target preserved");
            }
            // Back to the start for the next case.
            t.write(std::string("home/proj/") + changed, original);
            std::error_code ec;
            // The target must be gone, or the next run's preflight would refuse an existing
            // target.
            std::filesystem::remove_all(target, ec);
            ASSERT_FALSE(ec) << ec.message();
            // As in the destructor, waits for the worker to drop the context before the next run
            // starts.
            for (int i = 0; i < 2000 && ctx.use_count() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Runs the relocation on the test thread. begin_job records a move job, and the cancel flag is
// already set when run_relocation starts, so it must stop before creating the target.
TEST_F(Relocation, CancelBeforeTheCopyCreatesNoTarget)
{
    make_project();
    SourceGuard guard(src);
    choose_folders();
    ASSERT_TRUE(roomwise::begin_job(*ctx, roomwise::JobKind::move).has_value());
    ctx->cancel_requested.store(true);
    // Calling run_relocation directly avoids a worker thread, so the state can be read as soon as
    // it returns.
    roomwise::run_relocation(src, target, ctx);
    std::lock_guard lock(ctx->mutex);
    EXPECT_EQ(ctx->state.job.status, roomwise::JobStatus::cancelled);
    EXPECT_EQ(ctx->state.job.message, cancelled);
    EXPECT_FALSE(exists(target));
}

TEST_F(Relocation, CancelDuringTheCopyKeepsThePartialTarget)
{
    // Four hundred 4 KiB files plus a 32 MiB file: a complete copy would leave 401 entries in
    // files.
    for (int i = 0; i < 400; ++i)
        t.write("home/proj/files/f" + std::to_string(i), std::string(4096, 'x'));
    t.write("home/proj/files/big.bin", std::string(32 << 20, 'y'));
    SourceGuard guard(src);
    // The target already exists at target_created, so a cancel there must leave a partial target
    // in place.
    Job job = run_job(cancel_at(relocate::HookPoint::target_created));
    EXPECT_EQ(job.status, roomwise::JobStatus::cancelled);
    EXPECT_EQ(job.message, cancelled);
    ASSERT_TRUE(exists(target));
    auto copied = relocate::sys::list_dir(target + "/files");
    // list_dir fails when files was not yet created, which also shows the copy stopped early.
    EXPECT_TRUE(!copied || copied->size() < 401u) << "stopped before the end";
}

TEST_F(Relocation, CancelDuringRewritingLetsItFinishThenStops)
{
    // Forty scripts, so a cancel after the first one still leaves 39 that the rewriting must
    // finish.
    make_project(40);
    SourceGuard guard(src);
    // Cancelled right after the first script was repointed.
    Job job = run_job(cancel_at(relocate::HookPoint::rewriting));
    EXPECT_EQ(job.status, roomwise::JobStatus::cancelled);
    EXPECT_EQ(job.message, cancelled);
    EXPECT_TRUE(job.result.is_null());
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(testing_support::read_text(target + "/bin/run" + std::to_string(i)),
                  "#!" + target + "/.venv/bin/python3\nprint('hi')\n")
            << "the rewriting ran to its end";
}

// The cancel flag is raised at verifying, yet the job must still complete with the normal message.
TEST_F(Relocation, CancelDuringVerificationHasNoEffect)
{
    make_project();
    SourceGuard guard(src);
    // Cancelled once the verification has begun.
    Job job = run_job(cancel_at(relocate::HookPoint::verifying));
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_EQ(job.message, "任务完成");
}

// Destinations on a small file system: a gate that sees too little room, and
// one whose inodes run out in the middle of the copy.
TEST_F(Relocation, FullDestination)
{
    // Mounting tmpfs needs root, so other users skip the test.
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a small file system needs root";
    // Lazy unmount runs when the test returns, including after a skip or a failed assertion, so
    // the mount never outlives the test.
    struct Unmount {
        std::string path;
        ~Unmount() { testing_support::run_shell("umount -l '" + path + "' 2>/dev/null"); }
    } unmount{dest};
    // 200 MB of room but only 20 inodes: space is ample, and 60 files cannot fit.
    if (testing_support::run_shell("mount -t tmpfs -o size=200m,nr_inodes=20 roomwise-full '" + dest + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";

    // Sixty short files of about ten bytes each, so space is never the problem for the first
    // mount.
    for (int i = 0; i < 60; ++i)
        t.write("home/proj/f" + std::to_string(i), "content " + std::to_string(i));
    {
        // Too few inodes for 60 files: the plan says so before anything is
        // created, instead of the copy failing half-way.
        SourceGuard guard(src);
        Job job = run_job();
        EXPECT_EQ(job.status, roomwise::JobStatus::failed);
        EXPECT_EQ(job.message,
                  "preflight refused: [\"not enough free inodes on the target file system\"]; enough space: true");
        EXPECT_FALSE(exists(target));
    }

    // Too little room for the tree and the margin.
    testing_support::run_shell("umount -l '" + dest + "'");
    // A 60 MB mount with no inode limit. The tree is well under a kilobyte, so the space refusal
    // comes from the margin the plan adds.
    ASSERT_EQ(testing_support::run_shell("mount -t tmpfs -o size=60m roomwise-full '" + dest + "'"), 0);
    {
        SourceGuard guard(src);
        Job job = run_job();
        EXPECT_EQ(job.status, roomwise::JobStatus::failed);
        // The list of reasons is empty here; the space verdict alone refuses the job.
        EXPECT_EQ(job.message, "preflight refused: []; enough space: false");
        EXPECT_FALSE(exists(target));
    }
}

namespace {

// A report with every member filled: names beyond ASCII, a quote, and a byte
// that is no UTF-8 in an error text.
roomwise::RelocationReport known_report()
{
    // Every member is filled, so both report tests pin the position and form of each key.
    roomwise::RelocationReport report;
    report.source = "/s/café";
    report.target = "/d/café";
    report.copied_files = 3;
    report.copied_bytes = 42;
    report.fixed.root = "/d/café";
    report.fixed.rewritten = {"bin/run"};
    // A quote and a byte that is not UTF-8, which the JSON output must escape and replace.
    report.fixed.errors = {"bin/x: \"bad\"\xff"};
    report.pre_existing = {"run.sh -> /bin/sh"};
    report.verify.root = "/d/café";
    report.verify.checked = 2;
    report.verify.outside = {"run.sh -> /bin/sh"};
    report.verify.status = relocate::VerifyStatus::failed;
    report.problems = {"bin/x: \"bad\"\xff", "reference verification failed; source preserved"};
    return report;
}

} // namespace

TEST(RelocationReport, FailureTextIsTheSentenceAndTheCompactSortedReport)
{
    // Pins the compact text: keys are sorted at every level, the quote is escaped, and the invalid
    // byte becomes the three replacement bytes shown. verify.errors is written as an empty list,
    // and source_removed as false, although neither was set.
    EXPECT_EQ(roomwise::relocation_not_passed_text(known_report()),
              "搬迁副本验证未通过，源目录保留。报告："
              R"({"content_verified":true,"copied_bytes":42,"copied_files":3,)"
              R"("fixed":{"errors":["bin/x: \"bad\")"
              "\xef\xbf\xbd"
              R"("],"rewritten":["bin/run"],"root":"/d/café"},)"
              R"("pre_existing":["run.sh -> /bin/sh"],)"
              R"("problems":["bin/x: \"bad\")"
              "\xef\xbf\xbd"
              R"(","reference verification failed; source preserved"],)"
              R"("source":"/s/café","source_removed":false,"target":"/d/café",)"
              R"("verify":{"checked":2,"errors":[],"outside":["run.sh -> /bin/sh"],"root":"/d/café","status":"failed"}})");
}

// A job result may hold the typed report or its JSON. Both must serialize the same way, and
// relocation() is non-null only in the typed case.
TEST(RelocationReport, TypedResultIsWrittenAsItsJson)
{
    roomwise::RelocationReport report = known_report();
    report.fixed.errors.clear();
    report.problems.clear();
    // Job fields are written in declaration order, while the result's keys are sorted.
    Job typed;
    typed.id = 1;
    typed.kind = roomwise::JobKind::move;
    typed.status = roomwise::JobStatus::completed;
    typed.message = "任务完成";
    typed.result = report;
    Job stored = typed;
    // Assigning JSON stores plain JSON, so relocation() returns null for this copy.
    stored.result = report.to_json();
    ASSERT_NE(typed.result.relocation(), nullptr);
    ASSERT_EQ(stored.result.relocation(), nullptr);
    EXPECT_EQ(roomwise::serialize_history({typed}), roomwise::serialize_history({stored}));
    roomwise::JsonWriter w(roomwise::JsonStyle::compact);
    roomwise::write_job(w, typed);
    EXPECT_EQ(w.take(),
              R"({"id":1,"kind":"move","status":"completed","message":"任务完成","files":0,"bytes":0,"path":"",)"
              R"("result":{"content_verified":true,"copied_bytes":42,"copied_files":3,)"
              R"("fixed":{"errors":[],"rewritten":["bin/run"],"root":"/d/café"},)"
              R"("pre_existing":["run.sh -> /bin/sh"],"problems":[],)"
              R"("source":"/s/café","source_removed":false,"target":"/d/café",)"
              R"("verify":{"checked":2,"errors":[],"outside":["run.sh -> /bin/sh"],"root":"/d/café","status":"failed"}}})");
}
