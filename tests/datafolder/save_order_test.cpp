// History saves run outside the state lock: a snapshot is answered while a
// save waits for the disk, and saves that reach the disk out of order never
// put an older history over a newer one.

#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace roomwise;
using testing_support::TempTree;

namespace {

// A one-shot signal between threads.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    void wait() const { future.wait(); }
};

// Generous: only a test that would otherwise hang for ever waits this long.
constexpr auto hang_limit = std::chrono::seconds(30);

Job finished(uint64_t id)
{
    Job job;
    job.id = id;
    job.kind = roomwise::JobKind::scan;
    job.status = roomwise::JobStatus::completed;
    job.message = "任务完成";
    return job;
}

std::vector<uint64_t> ids_on_disk(const std::string& folder)
{
    auto jobs = parse_history(testing_support::read_text(folder + "/history.json"));
    std::vector<uint64_t> ids;
    if (jobs)
        for (const auto& j : *jobs)
            ids.push_back(j.id);
    return ids;
}

TEST(SaveOrder, SnapshotAndProgressDoNotWaitForTheDisk)
{
    TempTree t;
    roomwise_test::TestPlatform platform;
    auto ctx = std::make_shared<AppContext>(t.mkdirp("data"), std::vector<Job>{finished(1)}, platform);
    Gate in_flush, release;
    ctx->folder.during_history_flush = [&] {
        in_flush.open();
        release.wait();
    };
    std::thread starter([&] { EXPECT_TRUE(begin_job(*ctx, roomwise::JobKind::scan)); });
    in_flush.wait();

    // The save is now stuck "on the disk"; the page's calls must not be.
    auto polled = std::async(std::launch::async, [&] {
        update_progress(*ctx, "正在扫描", 5, 50, "/x");
        return snapshot_json(*ctx);
    });
    const bool answered = polled.wait_for(hang_limit) == std::future_status::ready;
    release.open();
    starter.join();
    ASSERT_TRUE(answered) << "snapshot waited for the history flush";
    auto snap = nlohmann::json::parse(polled.get());
    EXPECT_EQ(snap["job"]["status"], "running");
    EXPECT_EQ(snap["job"]["files"], 5);
}

// Save 1 is held in its flush, save 2 before its turn to write, and save 3,
// taken last, writes first once save 1 is done. Save 2 comes last and must
// not write its older list over save 3's.
TEST(SaveOrder, AnOlderSaveNeverOverwritesANewerOne)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    roomwise_test::TestPlatform platform;
    auto ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
    Gate first_in_flush, release_first, second_waiting, release_second;
    int flushes = 0;
    ctx->folder.during_history_flush = [&] {
        if (++flushes == 1) {
            first_in_flush.open();
            release_first.wait();
        }
    };
    ctx->folder.before_history_write = [&](uint64_t number) {
        if (number == 2) {
            second_waiting.open();
            release_second.wait();
        }
    };
    auto add = [&](uint64_t id) {
        std::lock_guard lock(ctx->mutex);
        ctx->state.history.insert(ctx->state.history.begin(), finished(id));
    };
    auto save = [&] { EXPECT_TRUE(save_history(*ctx)); };

    add(100);
    std::thread first(save);
    first_in_flush.wait();
    add(200);
    std::thread second(save);
    second_waiting.wait();
    add(300);
    std::thread third(save);
    release_first.open();
    first.join();
    third.join();
    EXPECT_EQ(ids_on_disk(data), (std::vector<uint64_t>{300, 200, 100}));
    release_second.open();
    second.join();
    EXPECT_EQ(ids_on_disk(data), (std::vector<uint64_t>{300, 200, 100})) << "an older save overwrote a newer one";
    EXPECT_EQ(flushes, 2) << "the older save still wrote";
}

// Many jobs begun and finished from several threads: the file on disk ends
// as the history in memory, whatever order the saves reached it in.
TEST(SaveOrder, TheFileEndsAsTheMemory)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    roomwise_test::TestPlatform platform;
    auto ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                {
                    std::lock_guard lock(ctx->mutex);
                    ctx->state.history.insert(ctx->state.history.begin(), finished(1000 * (i + 1) + k));
                    if (ctx->state.history.size() > history_limit)
                        ctx->state.history.resize(history_limit);
                }
                EXPECT_TRUE(save_history(*ctx));
            }
        });
    for (auto& s : savers)
        s.join();
    std::vector<uint64_t> in_memory;
    for (const auto& j : ctx->state.history)
        in_memory.push_back(j.id);
    EXPECT_EQ(ids_on_disk(data), in_memory);
}

} // namespace
