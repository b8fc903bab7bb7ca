#pragma once

// The inventory of a folder: the depth-first walk that counts its regular
// files, keeps the largest and totals the folders. It knows nothing of jobs
// or of the application's state; it learns of cancellation and publishes its
// progress through `ScanProgress`, as the core library's operations do
// through relocate::Progress.

#include "roomwise/records.h"
#include "roomwise/scan.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace roomwise {

class ScanProgress {
public:
    virtual ~ScanProgress() = default;
    // Read before each directory and each entry: once true, the walk ends
    // with "scan cancelled".
    virtual bool cancel_requested() const = 0;
    // Publishes (phase, files, bytes, path). The walk itself keeps to the
    // progress step and interval, so every call is meant to be shown.
    virtual void report(std::string_view phase, uint64_t files, uint64_t bytes, const Path& path) = 0;
};

// Walks `root` (canonical, a directory): the inventory, or the failure text
// (only cancellation fails a walk).
std::expected<ScanResult, std::string> walk_inventory(const Path& root, ScanProgress& progress,
                                                      const ScanOptions& options);

} // namespace roomwise
