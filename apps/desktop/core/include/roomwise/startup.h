#pragma once

#include "roomwise/app_state.h"

#include <memory>

namespace roomwise {

// The setup step before any command is served: resolve and create the data
// folder, load the history, create the shared context.
relocate::Result<std::shared_ptr<AppContext>> setup_app(Platform& platform);
// The same with a given data folder (tests, and callers that computed it).
relocate::Result<std::shared_ptr<AppContext>> setup_app_in(const Path& data_folder, Platform& platform);

} // namespace roomwise
