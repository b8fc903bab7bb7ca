#pragma once

#include "roomwise/app_state.h"

#include <memory>
#include <string_view>

namespace roomwise {

// start_scan: checks the chosen folder again, begins a "scan" job and hands
// the walk to a worker. Error text on refusal.
relocate::Status start_scan(const std::shared_ptr<AppContext>& ctx);

// The scan worker: walks `folder`, stores the inventory, ends the job.
void scan_folder(const Path& folder, const std::shared_ptr<AppContext>& ctx);

// True for names the walk neither enters nor lists.
bool is_skipped_name(std::string_view name);

// One of the five category texts, from the last component's extension.
std::string_view category_of(std::string_view path);

} // namespace roomwise
