// A process killed at any moment of a history save leaves history.json as
// either the old or the new list, never empty, truncated or missing.

#include "relocate-core/sys.h"
#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace roomwise;
using testing_support::TempTree;

namespace {

// Builds n completed scan jobs whose ids count up from a fixed base. Each job carries a
// 2000-character warning that starts with the tag, so 30 jobs serialize to more than 60,000
// characters and the "a" and "b" lists never produce the same text.
std::vector<Job> sample_history(size_t n, const std::string& tag)
{
    std::vector<Job> jobs;
    for (size_t i = 0; i < n; ++i) {
        Job job{1'765'000'000'000 + i, roomwise::JobKind::scan, roomwise::JobStatus::completed, "任务完成", i, i * 1000, "/home/u/" + tag,
                nlohmann::json{{"warnings", nlohmann::json::array({tag + std::string(2000, 'w')})}, {"files", i}}};
        jobs.push_back(job);
    }
    return jobs;
}

// Each of 150 rounds forks a child that saves the history in an endless loop, kills it with
// SIGKILL after a random 0–30 ms, and then requires the file to be byte-for-byte one of the two
// serializations and to still parse.
TEST(HistoryCrash, KilledDuringSavesLeavesOldOrNewFile)
{
    TempTree tree;
    const std::string data = tree.mkdirp("data");
    const std::vector<Job> a = sample_history(30, "a");
    const std::vector<Job> b = sample_history(17, "b");
    const std::string text_a = serialize_history(a);
    const std::string text_b = serialize_history(b);
    tree.write("data/history.json", text_a);

    // A fixed seed gives the same sequence of kill delays on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(12345);
    constexpr int iterations = 150;
    int seen_a = 0, seen_b = 0;
    for (int i = 0; i < iterations; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop; only the parent's SIGKILL ends it, so it never returns
        // into the test framework.
        if (pid == 0) {
            BasicPlatform platform;
            AppContext ctx(data, {}, platform);
            // Alternate between the two lists as fast as the disk allows.
            for (bool flip = false;; flip = !flip) {
                {
                    std::lock_guard lock(ctx.mutex);
                    // flip starts false, so the first save writes list b over the a text written
                    // before the loop.
                    ctx.state.history = flip ? a : b;
                }
                (void)save_history(ctx);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto text = relocate::sys::read_file(tree.path("data/history.json"));
        ASSERT_TRUE(text.has_value()) << "iteration " << i << ": " << text.error().text;
        // Counting which text survived shows whether kills landed both before and after a save.
        ASSERT_TRUE(*text == text_a || *text == text_b) << "iteration " << i << ": " << text->size() << " bytes";
        (*text == text_a ? seen_a : seen_b)++;
        ASSERT_TRUE(parse_history(*text).has_value());
    }
    std::printf("kill points tried: %d (old/new seen: %d/%d)\n", iterations, seen_a, seen_b);
}

} // namespace
