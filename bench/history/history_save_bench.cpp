// How long the page's snapshot waits while the history is being saved to a
// slow disk. A poller takes a snapshot every 5 ms while jobs begin and end
// (each a history save); the figures are the snapshot latencies seen during
// the saves.
//
//   bench-history-save [FOLDER]
//
// Two slow disks:
//   busy   FOLDER (default: a temporary folder) while a writer thread keeps
//          256 MiB of dirty data in flight on the same file system, so that
//          every flush waits for it (put FOLDER on a small loop-mounted ext4
//          to make this bite; see run.sh);
//   hook   a 200 ms pause inside every flush through the history writer's
//          test hook (only in builds that have it).
// The same source builds against older versions of the application core,
// which have only the first mode; run.sh prints both builds side by side.

#include "roomwise/app_state.h"
#include "roomwise/jobs.h"

#if __has_include("roomwise/data_folder.h")
#define HAVE_FLUSH_HOOK 1
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace roomwise;
using clock_type = std::chrono::steady_clock;

namespace {

std::vector<Job> sample_history()
{
    std::vector<Job> history;
    for (uint64_t i = 0; i < 30; ++i) {
        Job job{1'765'000'000'000 + i, roomwise::JobKind::trash, roomwise::JobStatus::completed, "任务完成", 120, 1 << 30, "/home/me/Downloads/x.iso",
                nullptr};
        nlohmann::json result = nlohmann::json::object();
        result["moved"] = nlohmann::json::array();
        for (int k = 0; k < 50; ++k)
            result["moved"].push_back("/home/me/Downloads/a fairly long file name " + std::to_string(k) + ".zip");
        result["partial"] = false;
        job.result = std::move(result);
        history.push_back(job);
    }
    return history;
}

struct Figures {
    double median_ms = 0, p99_ms = 0, max_ms = 0, save_ms = 0;
    size_t samples = 0;
};

Figures measure(AppContext& ctx, int jobs)
{
    std::atomic<bool> stop{false};
    std::vector<double> latencies;
    std::thread poller([&] {
        while (!stop.load()) {
            auto t0 = clock_type::now();
            std::string snap = snapshot_json(ctx);
            latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto t0 = clock_type::now();
    for (int i = 0; i < jobs; ++i) {
        if (!begin_job(ctx, roomwise::JobKind::scan)) {
            std::fprintf(stderr, "begin_job failed\n");
            std::exit(1);
        }
        finish_job(ctx, nlohmann::json::object());
    }
    const double total = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    stop.store(true);
    poller.join();
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.samples = latencies.size();
    if (!latencies.empty()) {
        f.median_ms = latencies[latencies.size() / 2];
        f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        f.max_ms = latencies.back();
    }
    f.save_ms = total / (2.0 * jobs);
    return f;
}

void print(const char* mode, const Figures& f)
{
    std::printf("%-6s snapshot latency during saves: median %8.3f ms  p99 %8.3f ms  max %8.3f ms  "
                "(%zu snapshots; one save %.1f ms)\n",
                mode, f.median_ms, f.p99_ms, f.max_ms, f.samples, f.save_ms);
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char tmpl[] = "/tmp/roomwise-history-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            return 1;
        folder = tmpl;
    }
    BasicPlatform platform;

    {
        // Keeps the file system's write-back busy: 256 MiB of dirty data,
        // flushed and rewritten, in a file beside the history.
        std::atomic<bool> stop{false};
        const std::string ballast = folder + "/ballast.bin";
        std::thread writer([&] {
            std::string chunk(1 << 20, 'b');
            while (!stop.load()) {
                int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd == -1)
                    return;
                for (int i = 0; i < 256 && !stop.load(); ++i)
                    if (::write(fd, chunk.data(), chunk.size()) < 0)
                        break;
                ::fsync(fd);
                ::close(fd);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        AppContext ctx(folder, sample_history(), platform);
        print("busy", measure(ctx, 10));
        stop.store(true);
        writer.join();
        ::unlink(ballast.c_str());
    }
#ifdef HAVE_FLUSH_HOOK
    {
        AppContext ctx(folder, sample_history(), platform);
        ctx.folder.during_history_flush = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
        print("hook", measure(ctx, 5));
    }
#endif
    return 0;
}
