#pragma once

// The context of the one-shot subcommands (scan, plan, relocate).

#include "roomwise/app_state.h"

#include <memory>

namespace roomwise::cli {

// They run their jobs through the same engine functions as the window, but
// own no data folder: only the window and `commands` keep the history, so
// these keep their jobs in memory, need no instance lock and can run beside
// the window. Nothing is written for them and nothing is left after a kill.
std::shared_ptr<AppContext> one_shot_context(Platform& platform);

// The real data folder, made (0700) when missing: the one-shot relocation
// keeps the record of the folder it creates there, where the window and
// `discard-partial` look for it.
relocate::Result<Path> real_data_folder();

} // namespace roomwise::cli
