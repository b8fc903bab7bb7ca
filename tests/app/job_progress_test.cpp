// The running relocation's phase details beside the job record: what the
// hashing passes add up to, and what the command answers for which job.

#include "relocate-core/manifest.h"
#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "roomwise/jobs.h"
#include "roomwise/job_progress.h"
#include "roomwise/relocation.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using roomwise::AppContext;
using roomwise::Job;
using testing_support::TempTree;

namespace {

// Counts what the hashing says it read, from any number of threads.
class HashedCounter final : public relocate::Progress {
public:
    relocate::Status report(relocate::Phase, uint64_t files, uint64_t bytes, const relocate::Path&) override
    {
        if (files != 0 || bytes != 0)
            nonzero_reports.fetch_add(1);
        return {};
    }
    void hashed(uint64_t bytes) override { total.fetch_add(bytes); }
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> nonzero_reports{0};
};

std::string answer(const std::shared_ptr<AppContext>& ctx)
{
    std::string out;
    roomwise::dispatch(ctx, "job_progress", nlohmann::json::object(), [&](roomwise::CommandReply r) {
        out = r ? *r : "error: " + r.error();
    });
    return out;
}

} // namespace

// Every byte of every regular file is counted once, whatever the number of
// hashing threads and however the content falls into 128 KiB pieces; links,
// empty files and folders add nothing, and the job's counts stay 0.
TEST(HashedBytes, AddUpToTheTreesContentWithOneOrManyThreads)
{
    TempTree t;
    t.write("tree/a", std::string(128 * 1024, 'a'));         // exactly one piece
    t.write("tree/b", std::string(128 * 1024 + 1, 'b'));     // one byte into a second
    t.write("tree/sub/c", std::string(3 * 128 * 1024 - 7, 'c'));
    t.write("tree/sub/empty", "");
    t.write("tree/small", "xyz");
    t.symlink("tree/link", "a");
    const uint64_t expected = 128 * 1024 + 128 * 1024 + 1 + 3 * 128 * 1024 - 7 + 3;
    for (unsigned threads : {1u, 2u, 8u}) {
        for (auto from : {relocate::ReadFrom::cache, relocate::ReadFrom::device}) {
            HashedCounter counter;
            relocate::TreeManifest m;
            auto root = t.path("tree");
            ASSERT_TRUE(relocate::build_manifest(root, root, m, counter, relocate::ManifestOptions{from, threads}));
            EXPECT_EQ(counter.total.load(), expected) << threads << " threads";
            EXPECT_EQ(counter.nonzero_reports.load(), 0u) << "hashing reports its counts as 0";
        }
    }
}

// A finished relocation has published both passes: the source before the
// copy, then source and copy together (twice the plan's bytes), and the
// plan's totals; the command answers null once the job no longer runs.
TEST(JobProgress, RelocationPublishesItsHashingAndTheCommandFollowsTheJob)
{
    TempTree t;
    roomwise_test::NoVolumesPlatform platform;
    auto ctx = std::make_shared<AppContext>(t.mkdirp("appdata"), std::vector<Job>{}, platform);
    ctx->set_home_for_tests(t.root());
    ctx->set_volume_roots_for_tests({});
    auto src = t.mkdirp("home/proj");
    t.write("home/proj/data.bin", std::string(300 * 1024, 'd'));
    t.write("home/proj/notes.txt", "notes\n");
    t.symlink("home/proj/latest", "notes.txt");
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = src;
        ctx->state.destination = t.mkdirp("disk/Projects");
    }
    EXPECT_EQ(answer(ctx), "null") << "no job yet";

    auto started = roomwise::start_move(ctx);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    Job end;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);;) {
        {
            std::lock_guard lock(ctx->mutex);
            end = ctx->state.job;
        }
        if (end.status != roomwise::JobStatus::running || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 2000 && ctx.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(end.status, roomwise::JobStatus::completed) << end.message;

    const uint64_t bytes = 300 * 1024 + 6;
    EXPECT_EQ(ctx->move_figures.job_id.load(), end.id);
    EXPECT_EQ(ctx->move_figures.files_total.load(), 3u);
    EXPECT_EQ(ctx->move_figures.bytes_total.load(), bytes);
    EXPECT_EQ(ctx->move_figures.hash_pass.load(), 2u);
    EXPECT_EQ(ctx->move_figures.hashed_bytes.load(), 2 * bytes);
    EXPECT_EQ(answer(ctx), "null") << "the job has ended";
}

// While a relocation runs the answer carries its figures, bounded by the
// pass's total; figures left by an earlier relocation never show under a new
// one, and a running scan has no relocation details.
TEST(JobProgress, AnswersOnlyForTheRunningRelocationAndItsOwnFigures)
{
    TempTree t;
    roomwise_test::NoVolumesPlatform platform;
    auto ctx = std::make_shared<AppContext>(t.mkdirp("appdata"), std::vector<Job>{}, platform);
    ASSERT_TRUE(roomwise::begin_job(*ctx, roomwise::JobKind::scan));
    EXPECT_EQ(answer(ctx), "null") << "a scan is no relocation";
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.job.status = roomwise::JobStatus::failed;
    }
    ASSERT_TRUE(roomwise::begin_job(*ctx, roomwise::JobKind::move));
    uint64_t id = 0;
    {
        std::lock_guard lock(ctx->mutex);
        id = ctx->state.job.id;
        ctx->state.job.phase = relocate::Phase::checking;
    }
    auto& f = ctx->move_figures;
    // Left over from another job: not shown.
    f.job_id = id + 1;
    f.files_total = 9;
    f.bytes_total = 900;
    f.hash_pass = 2;
    f.hashed_bytes = 700;
    auto stale = nlohmann::json::parse(answer(ctx));
    EXPECT_EQ(stale["phase"], "checking");
    EXPECT_EQ(stale["bytes_total"], 0u);
    EXPECT_EQ(stale["hash_pass"], 0u);
    EXPECT_EQ(stale["hashed_bytes"], 0u);

    struct Case {
        uint64_t pass, hashed, want_total, want_hashed;
    };
    for (Case c : {Case{1, 300, 900, 300}, Case{1, 5000, 900, 900}, Case{2, 1200, 1800, 1200}, Case{0, 50, 0, 0}}) {
        f.job_id = id;
        f.hash_pass = c.pass;
        f.hashed_bytes = c.hashed;
        auto a = nlohmann::json::parse(answer(ctx));
        EXPECT_EQ(a["id"], id);
        EXPECT_EQ(a["files_total"], 9u);
        EXPECT_EQ(a["bytes_total"], 900u);
        EXPECT_EQ(a["hash_pass"], c.pass);
        EXPECT_EQ(a["hash_total"], c.want_total) << "pass " << c.pass;
        EXPECT_EQ(a["hashed_bytes"], c.want_hashed) << "pass " << c.pass << " hashed " << c.hashed;
    }
}
