#pragma once

// The freedesktop.org Trash, done by the program itself: the right Trash
// folder for the file's disk, a `.trashinfo` written and flushed before the
// file moves, and the move as one rename from the re-checked parent folder's
// descriptor. Plain POSIX; no toolkit.

#include "roomwise/percent_encoding.h"
#include "roomwise/platform.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace roomwise {

struct FreedesktopTrashHooks {
    // Runs after the info file is written and flushed, right before the
    // rename (tests pause or kill the process here).
    std::function<void(const TrashPlace&)> before_rename;
};

// Moves `target` into the Trash that serves its disk. Failure texts are
// rendered with render_trash_failure and name the call that failed.
relocate::Result<TrashPlace> freedesktop_move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move,
                                                      const FreedesktopTrashHooks& hooks = {});

// The home Trash folder: $XDG_DATA_HOME/Trash (when absolute), else
// $HOME/.local/share/Trash; nothing when neither is known.
std::optional<Path> home_trash_folder();

// "Unknown { description: \"<description>\" }" with the description's double
// quotes, backslashes and control characters escaped with a backslash.
std::string render_trash_failure(std::string_view description);

// The longest name a Trash item may get so that "<name>.trashinfo" still
// fits in one file name.
inline constexpr size_t max_trash_name = 255 - 10;

// The name of the k-th attempt (k from 1) for an item called `name`: the
// name itself, then "stem.k.ext"; shortened at a character boundary so that
// it never exceeds max_trash_name bytes.
std::string trash_candidate_name(std::string_view name, unsigned k);

} // namespace roomwise
