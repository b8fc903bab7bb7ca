#pragma once

#include "roomwise/app_state.h"
#include "roomwise/naming_rules.h" // is_skipped_name and category_of, the scan's rules

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace roomwise {

// Moments of a scan at which a test can step in. The hook runs on the thread
// concerned and may block, which pauses that thread right there.
enum class ScanPoint {
    directory_walked,  // the walk takes a listed directory (path: the directory)
    file_counted,      // the walk has counted a file (path: the file)
    progress_reported, // the walk has just published progress (path: the path it reported)
    listed_by_helper,  // a helper thread has listed a directory (path: the directory)
    listed_ahead,      // the walk, while a helper held the directory it needs, listed another (path: that one)
};
using ScanHook = std::function<void(ScanPoint, std::string_view path)>;

// How a scan runs; the product uses the defaults, tests set hooks.
struct ScanOptions {
    ScanHook hook;
    // The clock of the progress interval; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Helper threads that list ahead of the walk; the machine's choice when
    // empty, and 0 lists everything on the walk's own thread.
    std::optional<unsigned> helpers;
};

// start_scan: checks the chosen folder again, begins a "scan" job and hands
// the walk to a worker. Error text on refusal.
relocate::Status start_scan(const std::shared_ptr<AppContext>& ctx, ScanOptions options = {});

// The scan worker: walks `folder`, stores the inventory, ends the job.
void scan_folder(const Path& folder, const std::shared_ptr<AppContext>& ctx, const ScanOptions& options = {});

} // namespace roomwise
