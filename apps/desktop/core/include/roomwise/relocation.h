#pragma once

#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "roomwise/relocation_report.h"

#include "relocate-core/hooks.h"

#include <memory>

namespace roomwise {

// preflight: checks the chosen folders, then builds the plan on a worker and
// replies with {"plan": ..., "ready": ...}.
void preflight(const std::shared_ptr<AppContext>& ctx, ReplyFn reply);

// start_move: checks the chosen folders, begins a "move" job and starts the
// relocation worker.
relocate::Status start_move(const std::shared_ptr<AppContext>& ctx);
// The same with callbacks at named moments of the job (tests only).
relocate::Status start_move(const std::shared_ptr<AppContext>& ctx, relocate::RelocationHooks hooks);

// The failure text of a relocation whose copy did not pass: the fixed
// sentence, then the report as compact JSON (keys sorted, no white space,
// other than ASCII characters as they are).
std::string relocation_not_passed_text(const RelocationReport& report);

// The relocation worker.
void run_relocation(const Path& source, const Path& target, const std::shared_ptr<AppContext>& ctx);
void run_relocation(const Path& source, const Path& target, const std::shared_ptr<AppContext>& ctx,
                    const relocate::RelocationHooks& hooks);

} // namespace roomwise
