#pragma once

#include "roomwise/app_state.h"

#include <optional>
#include <utility>
#include <vector>

namespace roomwise {

struct LocationPolicy {
    std::optional<Path> home; // nothing when HOME is not set
    std::vector<Path> volume_roots;
};

LocationPolicy location_policy(const AppContext& ctx);

// The canonical folder, or the refusal text shown to the user.
relocate::Result<Path> check_location(const Path& path, const LocationPolicy& policy);

// A component that is hidden, a bundle, or "Applications"/"System".
bool is_protected_path(const Path& canonical);

struct RelocationPaths {
    Path source; // canonical
    Path target; // canonical destination joined with the source's name
};
// Checks the chosen source and destination again; takes the state lock.
relocate::Result<RelocationPaths> relocation_paths(AppContext& ctx);

} // namespace roomwise
