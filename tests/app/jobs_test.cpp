/*
 * Tests the job lifecycle held in the app context. begin_job opens the one running job and saves
 * it; update_progress and ProgressThrottle publish figures into it; finish_job turns an outcome
 * into a final status, puts the job at the front of the in-memory history and saves again. Each
 * test builds its own context over a temporary data folder through Fixture and reads job state
 * only under the context mutex. spawn_job_worker and wait_for_job_end are checked for when a
 * waiter may see a job's end. The save-failure tests run their checks in an unprivileged child so
 * that permission bits take effect.
 */
#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace roomwise;
using testing_support::TempTree;

namespace {

// A fresh temporary tree, test platform and context over a "data" folder for each test; ctx is
// declared last so it is destroyed before the platform and tree it was built from.
struct Fixture {
    TempTree tree;
    roomwise_test::TestPlatform platform;
    std::shared_ptr<AppContext> ctx;

    Fixture() { ctx = std::make_shared<AppContext>(tree.mkdirp("data"), std::vector<Job>{}, platform); }

    // Copies the job under the context mutex, so a test compares a snapshot even while a worker
    // thread may be writing the record.
    Job job()
    {
        std::lock_guard lock(ctx->mutex);
        return ctx->state.job;
    }
    std::vector<Job> history()
    {
        std::lock_guard lock(ctx->mutex);
        return ctx->state.history;
    }
};

// A second begin_job while one runs is refused with its fixed text and must not touch the running
// job's record.
TEST(Jobs, BeginRefusesSecondJobAndKeepsTheFirst)
{
    Fixture f;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::scan).has_value());
    // Progress is set before the refused begin so that the final equality also proves these
    // figures survive it.
    update_progress(*f.ctx, "正在扫描", 5, 50, "/a/b");
    Job first = f.job();
    EXPECT_EQ(first.status, roomwise::JobStatus::running);
    EXPECT_GT(first.id, 1'600'000'000'000u);
    auto second = begin_job(*f.ctx, roomwise::JobKind::move);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "已有任务正在进行");
    EXPECT_EQ(f.job(), first);
}

// A cancel flag left set from before is cleared by begin_job, so it cannot stop the new job; the
// new record starts with the preparing message, zero counts and a null result.
TEST(Jobs, BeginClearsCancellationAndStartsPreparing)
{
    Fixture f;
    f.ctx->cancel_requested = true;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::trash).has_value());
    EXPECT_FALSE(f.ctx->cancel_requested.load());
    Job job = f.job();
    EXPECT_EQ(job.kind, roomwise::JobKind::trash);
    EXPECT_EQ(job.message, "准备中");
    EXPECT_EQ(job.files, 0u);
    EXPECT_TRUE(job.result.is_null());
}

// Maps each outcome to a final status. Only a success whose "partial" is the boolean true gives
// partial; the string "true", a non-object value or an empty object completes. The cancel flag is
// ignored on success. A failure becomes cancelled when the flag is set or when its text starts
// with the cancel prefix, and otherwise fails with its own text. Successes keep their result and
// failures end with a null one.
TEST(Jobs, FinishOutcomes)
{
    struct Case {
        const char* name;
        JobOutcome outcome;
        bool cancel_flag;
        JobStatus status;
        const char* message;
        bool result_kept;
    };
    const Case cases[] = {
        {"success", nlohmann::json{{"files", 1}}, false, JobStatus::completed, "任务完成", true},
        {"partial true", nlohmann::json{{"partial", true}}, false, JobStatus::partial, "部分完成，请检查逐项结果并重新扫描", true},
        {"partial as string", nlohmann::json{{"partial", "true"}}, false, JobStatus::completed, "任务完成", true},
        {"non-object success", nlohmann::json(5), false, JobStatus::completed, "任务完成", true},
        {"success although cancelled", nlohmann::json::object(), true, JobStatus::completed, "任务完成", true},
        {"failure", std::unexpected(std::string("boom")), false, JobStatus::failed, "boom", false},
        {"failure after cancel", std::unexpected(std::string("scan cancelled")), true, JobStatus::cancelled, "scan cancelled", false},
        {"cancel text prefix", std::unexpected(std::string("操作已取消：x")), false, JobStatus::cancelled, "操作已取消：x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so history and the file on disk hold exactly this case's job.
        Fixture f;
        ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::scan).has_value());
        update_progress(*f.ctx, "正在扫描", 7, 70, "/p");
        // Set after begin_job, because begin_job clears the flag.
        f.ctx->cancel_requested = c.cancel_flag;
        finish_job(*f.ctx, c.outcome);
        Job job = f.job();
        EXPECT_EQ(job.status, c.status);
        EXPECT_EQ(job.message, c.message);
        // The last published files and path outlive finish_job whatever the outcome.
        EXPECT_EQ(job.files, 7u);
        EXPECT_EQ(job.path, "/p");
        EXPECT_EQ(job.result, c.result_kept ? *c.outcome : nlohmann::json(nullptr));
        auto history = f.history();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0], job);
        // The saved file must match the in-memory entry after a round trip through parse_history.
        auto on_disk = parse_history(testing_support::read_text(f.tree.path("data/history.json")));
        ASSERT_TRUE(on_disk.has_value());
        ASSERT_EQ(on_disk->size(), 1u);
        EXPECT_EQ((*on_disk)[0], job);
    }
}

// History is newest first and capped at thirty: after 31 jobs the first id is gone, the last is at
// the front and the second is at the back.
TEST(Jobs, ThirtyOneFinishedJobsKeepTheNewestThirty)
{
    Fixture f;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::scan).has_value());
        ids.push_back(f.job().id);
        finish_job(*f.ctx, nlohmann::json::object());
    }
    auto history = f.history();
    ASSERT_EQ(history.size(), 30u);
    EXPECT_EQ(history.front().id, ids.back());
    EXPECT_EQ(history.back().id, ids[1]);
}

// A throttle publishes nothing during its first 150 ms, yet each call still checks the cancel
// flag. After a 170 ms wait one report publishes phase, files, bytes and path, and message_word
// gives the phase word; a report straight after that falls inside a new quiet window and is
// dropped.
TEST(Throttle, PublishesNothingInFirst150msButChecksCancellationEveryCall)
{
    Fixture f;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::move).has_value());
    ProgressThrottle throttle(f.ctx);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(throttle.report(relocate::Phase::copying, 1, 2, "/x").has_value());
    EXPECT_EQ(f.job().message, "准备中");
    // Set only after the 100 quiet calls, which proves that the check runs on a call that
    // publishes nothing.
    f.ctx->cancel_requested = true;
    auto r = throttle.report(relocate::Phase::copying, 1, 2, "/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "cancelled; source preserved, partial target retained");

    Fixture g;
    ASSERT_TRUE(begin_job(*g.ctx, roomwise::JobKind::move).has_value());
    ProgressThrottle later(g.ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
    ASSERT_TRUE(later.report(relocate::Phase::copying, 3, 4, "/y").has_value());
    Job job = g.job();
    EXPECT_EQ(job.phase, relocate::Phase::copying);
    EXPECT_EQ(message_word(job), "copying");
    EXPECT_EQ(job.files, 3u);
    EXPECT_EQ(job.bytes, 4u);
    EXPECT_EQ(job.path, "/y");
    // The next call right after publishes nothing new.
    ASSERT_TRUE(later.report(relocate::Phase::checking, 9, 9, "/z").has_value());
    EXPECT_EQ(g.job().phase, relocate::Phase::copying);
}

// A cancellation is its own kind of error: an interrupted system call
// (EINTR) is none, whatever its text, and a cancel carries no error number.
TEST(Throttle, CancellationIsAnErrorOfItsOwnKind)
{
    Fixture f;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::move).has_value());
    ProgressThrottle throttle(f.ctx);
    f.ctx->cancel_requested = true;
    auto r = throttle.report(relocate::Phase::checking, 0, 0, "/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_NE(r.error().code, EINTR);

    struct Case {
        const char* name;
        relocate::Error error;
        bool cancelled;
    };
    const Case cases[] = {
        {"interrupted system call", relocate::os_failure(EINTR).error(), false},
        {"EINTR with the cancel text", relocate::failure(std::string(relocate::cancelled_text), EINTR).error(), false},
        {"plain failure", relocate::failure("boom").error(), false},
        {"cancel", relocate::cancelled().error(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.is_cancelled(), c.cancelled);
    }
    // cancelled() uses the same cancelled_text as the EINTR case above, so only the error number
    // tells those two apart.
    EXPECT_EQ(relocate::cancelled().error().text, relocate::cancelled_text);
}

// An exception escaping the worker body still ends the job: it is marked failed, with the
// exception text after a fixed prefix, and the waiter returns true.
TEST(Jobs, WorkerThatThrowsStillEndsItsJob)
{
    Fixture f;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::scan).has_value());
    spawn_job_worker(f.ctx, [] { throw std::runtime_error("defect"); });
    ASSERT_TRUE(wait_for_job_end(f.ctx, std::chrono::minutes(1)));
    EXPECT_EQ(f.job().status, roomwise::JobStatus::failed);
    EXPECT_EQ(f.job().message, "内部错误: defect");
}

// Waiting for a job's end: no wait while nothing runs, a bounded wait while
// the worker works, and a wake-up by the worker's end, after the job's record
// is saved and once the worker has let go of the context.
TEST(Jobs, WaitForJobEndWakesWhenTheWorkerEnds)
{
    Fixture f;
    // Nothing is running, so even a zero timeout returns true at once.
    EXPECT_TRUE(wait_for_job_end(f.ctx, std::chrono::seconds(0)));

    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::scan).has_value());
    std::mutex m;
    std::condition_variable changed;
    bool go = false;
    // The worker holds its own copy of the context and blocks until go is set, so the job is
    // surely still running during the short wait below.
    spawn_job_worker(f.ctx, [ctx = f.ctx, &m, &changed, &go] {
        {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return go; });
        }
        finish_job(*ctx, nlohmann::json{{"files", 1}});
    });
    // A 10 ms timeout with the worker still blocked has to return false.
    EXPECT_FALSE(wait_for_job_end(f.ctx, std::chrono::milliseconds(10))) << "the worker has not ended yet";

    std::atomic<bool> woke{false};
    long holders_at_wake = 0;
    std::vector<Job> saved_at_wake;
    // Captures f.ctx by reference, so use_count counts only real owners; right after waking, it
    // should be the fixture's copy alone, and the history file should already hold the completed
    // job.
    std::thread waiter([&] {
        woke = wait_for_job_end(f.ctx, std::chrono::minutes(2));
        holders_at_wake = f.ctx.use_count();
        saved_at_wake = load_history(f.ctx->data_folder).jobs;
    });
    {
        // go is set under the same mutex as the worker's predicate, so the notify cannot be
        // missed.
        std::lock_guard lock(m);
        go = true;
    }
    changed.notify_all();
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(holders_at_wake, 1) << "a worker still held the context when the waiter woke";
    ASSERT_FALSE(saved_at_wake.empty());
    EXPECT_EQ(saved_at_wake.front().status, roomwise::JobStatus::completed);
    EXPECT_EQ(f.job().status, roomwise::JobStatus::completed);
}

// A job that ends outside a worker also wakes a waiter.
TEST(Jobs, WaitForJobEndWakesOnAFinishOutsideAWorker)
{
    // finish_job runs on the test thread, racing the waiter; either order gives true, since a wait
    // with nothing running returns at once.
    Fixture f;
    ASSERT_TRUE(begin_job(*f.ctx, roomwise::JobKind::trash).has_value());
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = wait_for_job_end(f.ctx, std::chrono::minutes(2)); });
    finish_job(*f.ctx, std::unexpected(std::string("x")));
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(f.job().status, roomwise::JobStatus::failed);
}

// A context without a data folder records its jobs in memory only: each
// begins and ends as with a file store (a save of its own would fail, as
// there is no folder to write to) and the newest thirty are kept.
TEST(Jobs, MemoryStoreRecordsJobsWithoutAFolder)
{
    roomwise_test::TestPlatform platform;
    // Built from the platform alone: no data folder, so history is kept in memory and there is no
    // folder descriptor.
    auto ctx = std::make_shared<AppContext>(platform);
    EXPECT_EQ(ctx->history_store, HistoryStore::memory);
    EXPECT_FALSE(ctx->folder.fd().has_value());
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(begin_job(*ctx, i % 2 ? roomwise::JobKind::scan : roomwise::JobKind::move).has_value()) << i;
        // Only the last of the 31 jobs fails, so the front entry carries "boom" and the entries
        // behind it are successes numbered 29 down to 1, while job 0 is trimmed.
        if (i == 30)
            finish_job(*ctx, std::unexpected(std::string("boom")));
        else
            finish_job(*ctx, nlohmann::json::object({{"n", i}}));
    }
    std::lock_guard lock(ctx->mutex);
    ASSERT_EQ(ctx->state.history.size(), history_limit);
    EXPECT_EQ(ctx->state.history.front().status, roomwise::JobStatus::failed);
    EXPECT_EQ(ctx->state.history.front().message, "boom");
    EXPECT_EQ(ctx->state.history.at(1).message, "任务完成");
    EXPECT_EQ(ctx->state.history.at(1).result, nlohmann::json::object({{"n", 29}}));
    EXPECT_EQ(ctx->state.history.back().result, nlohmann::json::object({{"n", 1}}));
}

// Saving into a folder the process cannot write, as an unprivileged user.
TEST(Jobs, SaveFailureWhenJobBeginsStopsItAndKeepsTheOldFile)
{
    // The child returns a distinct code for each failed check and 0 when all pass. begin_job,
    // which cannot save, must fail with the OS error in its text, leave the job failed with its
    // preparing message and history empty, and not change the old file.
    TempTree tree;
    std::string data = tree.mkdirp("data", 0755);
    tree.write("data/history.json", "[]");
    int rc = testing_support::run_unprivileged([&] {
        // If the child already cannot write the folder, it is left as is; otherwise it is made
        // read-only.
        if (::access(data.c_str(), W_OK) == 0 && ::chmod(data.c_str(), 0555) != 0)
            return 10;
        roomwise_test::TestPlatform platform;
        auto ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
        auto r = begin_job(*ctx, roomwise::JobKind::scan);
        if (r.has_value())
            return 11;
        if (r.error().text != "无法保存任务记录，已停止: Permission denied (os error 13)")
            return 12;
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status != roomwise::JobStatus::failed || ctx->state.job.message != "准备中" || !ctx->state.history.empty())
            return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testing_support::read_text(tree.path("data/history.json")), "[]");
}

// Here the save at begin succeeds and the save at finish fails: the job stays completed, only the
// current record's message gains the save error, and the history entry keeps the plain message.
TEST(Jobs, SaveFailureAfterJobEndsOnlyExtendsTheMessage)
{
    TempTree tree;
    std::string data = tree.mkdirp("data", 0755);
    // As root, the folder is given to owner 65534; the child must be able to save into it at begin
    // and chmod it afterwards.
    if (testing_support::running_as_root())
        ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    int rc = testing_support::run_unprivileged([&] {
        roomwise_test::TestPlatform platform;
        auto ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
        if (!begin_job(*ctx, roomwise::JobKind::scan))
            return 10;
        if (::chmod(data.c_str(), 0555) != 0)
            return 11;
        finish_job(*ctx, nlohmann::json::object());
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status != roomwise::JobStatus::completed)
            return 12;
        if (ctx->state.job.message != "任务完成；记录保存失败: Permission denied (os error 13)")
            return 13;
        if (ctx->state.history.at(0).message != "任务完成")
            return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The file still holds the job as it was when it began.
    auto on_disk = parse_history(testing_support::read_text(tree.path("data/history.json")));
    ASSERT_TRUE(on_disk.has_value());
    ASSERT_EQ(on_disk->size(), 1u);
    EXPECT_EQ((*on_disk)[0].status, roomwise::JobStatus::running);
}

} // namespace
