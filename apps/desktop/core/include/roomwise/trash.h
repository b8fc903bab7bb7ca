#pragma once

#include "roomwise/app_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace roomwise {

// The note of every Trash job's report.
inline constexpr std::string_view trash_note_text = "请在 Finder 废纸篓检查并按需拖回原目录；磁盘空间尚未保证释放。";

// start_trash: checks the selection against the current inventory, begins a
// "trash" job and hands the selected items to a worker.
relocate::Status start_trash(const std::shared_ptr<AppContext>& ctx, const std::vector<uint64_t>& ids, bool confirmed);

// Moments of the Trash worker where a test can step in.
struct TrashHooks {
    // After an item passed every check and its parent folder is open, right
    // before the platform moves it.
    std::function<void(const ScanItem&)> after_recheck;
};

// The Trash worker: re-checks and moves each item, empties the inventory and
// ends the job with its report.
void trash_selection(std::vector<ScanItem> items, Path approved, const std::shared_ptr<AppContext>& ctx);
void trash_selection(std::vector<ScanItem> items, Path approved, const std::shared_ptr<AppContext>& ctx,
                     const TrashHooks& hooks);

} // namespace roomwise
