// Prints how long the snapshot the page polls every second takes: the copy
// under the state lock, and the serialisation after it, for a 3000-item
// inventory and 30 history entries.

#include "roomwise/app_state.h"
#include "roomwise/platform.h"
#include "roomwise/relocation_report.h"

#include <chrono>
#include <cstdio>

using namespace roomwise;

// Both timings use 200 rounds, and each printed figure is the total divided by that count, in
// microseconds per snapshot.
int main()
{
    BasicPlatform platform;
    std::vector<Job> history;
    // The history holds thirty completed trash jobs, each with a result listing 50 moved paths, so
    // the history is large both to copy and to serialise.
    for (uint64_t i = 0; i < 30; ++i) {
        Job job{1'765'000'000'000 + i, roomwise::JobKind::trash, roomwise::JobStatus::completed, "任务完成", 120, 1 << 30, "/Users/me/Downloads/x.dmg",
                nullptr};
        nlohmann::json result = nlohmann::json::object();
        result["moved"] = nlohmann::json::array();
        for (int k = 0; k < 50; ++k)
            result["moved"].push_back("/Users/me/Downloads/some folder/a fairly long file name " + std::to_string(k) + ".zip");
        result["errors"] = nlohmann::json::array();
        result["logical_bytes"] = 123456789;
        result["partial"] = false;
        job.result = std::move(result);
        history.push_back(job);
    }
    AppContext ctx("/tmp", history, platform);
    ScanResult scan;
    scan.root = "/Users/me/Downloads";
    // There are 3000 items whose byte counts fall from 1'000'000'000 to 999'997'001, one per item.
    for (uint64_t i = 0; i < 3000; ++i) {
        ScanItem item;
        item.id = i;
        item.name = "视频文件 " + std::to_string(i) + ".mp4";
        item.path = "/Users/me/Downloads/projects/some/deeper/folder/" + item.name;
        item.bytes = 1'000'000'000 - i;
        item.category = "视频";
        item.identity = {item.bytes, static_cast<unsigned __int128>(1'765'000'000'123'456'789ull), 16777220, 1000 + i};
        scan.items.push_back(item);
    }
    scan.files = 200000;
    // The scan is held as a shared pointer to const, so copying it under the lock only copies the
    // pointer, while the history vector is copied job by job.
    ctx.state.scan = std::make_shared<const ScanResult>(scan);

    constexpr int rounds = 200;
    using clock = std::chrono::steady_clock;
    double copy_us = 0;
    for (int r = 0; r < rounds; ++r) {
        // The start time is taken before the lock is acquired, so any wait for the mutex counts
        // toward the copy time.
        auto t0 = clock::now();
        std::shared_ptr<const ScanResult> copy;
        std::vector<Job> hist;
        {
            std::lock_guard lock(ctx.mutex);
            copy = ctx.state.scan;
            hist = ctx.state.history;
        }
        // The time of each round is added to the total, and the copies are dropped when the
        // round's scope ends.
        copy_us += std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    }
    size_t size = 0;
    auto t0 = clock::now();
    // The state is not changed between rounds, so `size` holds the same length from every round
    // and the last one is printed.
    for (int r = 0; r < rounds; ++r)
        size = snapshot_json(ctx).size();
    double total_us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    std::printf("snapshot: 3000 items, 30 history entries, %zu bytes of JSON\n", size);
    std::printf("  copy under the lock : %8.1f us per snapshot\n", copy_us / rounds);
    std::printf("  copy + serialise    : %8.1f us per snapshot\n", total_us / rounds);

    // A relocation that passed in this run is held as its typed report (the
    // current job and its history entry) and written as JSON with every
    // snapshot; against the same report held as JSON.
    RelocationReport report;
    report.source = "/Users/me/Projects/site";
    report.target = "/Volumes/Disk/Projects/site";
    report.copied_files = 20'000;
    report.copied_bytes = 1ull << 30;
    report.fixed.root = report.target;
    for (int k = 0; k < 2500; ++k)
        report.fixed.rewritten.push_back("tools/bin/script-" + std::to_string(k) + ".py");
    report.verify.root = report.target;
    report.verify.checked = 2500;
    report.verify.status = relocate::VerifyStatus::references_checked;
    // Each call puts the same completed move job in as the current job and over the 30th history
    // entry, so the history stays at 30 entries. It leaves the lock's scope before timing 200
    // snapshots.
    auto time_with = [&](JobResult result) {
        Job move{1'765'000'100'000, JobKind::move, JobStatus::completed, "任务完成", 20'000, 1ull << 30,
                 report.source, std::move(result)};
        {
            std::lock_guard lock(ctx.mutex);
            ctx.state.job = move;
            ctx.state.history.back() = move;
        }
        auto start = clock::now();
        for (int r = 0; r < rounds; ++r)
            size = snapshot_json(ctx).size();
        return std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds;
    };
    double typed_us = time_with(report);
    // This second run overwrites `size`, so the byte count printed on the next line belongs to the
    // JSON-held run.
    double stored_us = time_with(report.to_json());
    std::printf("with a passed relocation of 2500 rewritten scripts as the job and in the history, %zu bytes:\n", size);
    std::printf("  report held typed   : %8.1f us per snapshot\n", typed_us);
    std::printf("  report held as JSON : %8.1f us per snapshot\n", stored_us);
    return 0;
}
