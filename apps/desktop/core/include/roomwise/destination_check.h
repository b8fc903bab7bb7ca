#pragma once

#include "roomwise/app_state.h"
#include "roomwise/commands.h"

#include <memory>

namespace roomwise {

// destination_check: checks the chosen folders, then probes the destination
// and compares it with the source tree on a worker, replying with
// {"blockers", "keeps", "losses", "probed", "type"}.
void destination_check(const std::shared_ptr<AppContext>& ctx, ReplyFn reply);

} // namespace roomwise
