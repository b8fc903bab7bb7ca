#pragma once

#include "roomwise/app_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomwise {

inline constexpr std::string_view history_file_name = "history.json";
inline constexpr std::string_view history_tmp_name = "history.tmp";
inline constexpr std::string_view history_bad_name = "history.json.bad";

// Writes the history (running job first) through history.tmp, flushed, then
// renamed over history.json; the folder is flushed after the rename. A
// context whose store is memory writes nothing.
relocate::Status save_history(AppContext& ctx);

struct LoadedHistory {
    std::vector<Job> jobs;
    bool file_was_bad = false; // present but unreadable or malformed
};
// Never fails: a missing or malformed file gives an empty history.
LoadedHistory load_history(const Path& data_folder);

// The text of history.json. Only a regular file of sane size is read: a
// FIFO, a device or a link to one would block or never end.
relocate::Result<std::string> read_history_text(const Path& data_folder);

// The pretty two-space layout of the history file.
std::string serialize_history(const std::vector<Job>& jobs);
// Parses the history text; nothing when it is not a well-formed list of jobs.
std::optional<std::vector<Job>> parse_history(std::string_view text);

} // namespace roomwise
