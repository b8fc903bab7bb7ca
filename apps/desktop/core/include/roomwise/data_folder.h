#pragma once

// The data folder's own files, reached through one descriptor of the folder
// opened at start-up. Every file of it is named relative to that descriptor
// and opened without following a link, so neither a link planted in the
// folder nor a later swap of the folder's path redirects a write.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace roomwise {

using relocate::Path;

// Space kept aside so that the history can still be saved on a full disk.
inline constexpr std::string_view history_reserve_name = "space.reserve";
inline constexpr std::string_view history_reserve_new_name = "space.reserve.new";
// Empty files that keep directory entries aside. On a disk out of inodes
// the first save needs one for history.tmp while history.json is still in
// place (and the next one again before the rename frees the old); a Trash
// job's undo record needs one more of its own.
inline constexpr std::string_view history_reserve_entry_name = "space.reserve.entry";
inline constexpr std::array<std::string_view, 2> history_reserve_entry_names{history_reserve_entry_name,
                                                                            "space.reserve.entry2"};
inline constexpr uint64_t history_reserve_min_bytes = uint64_t{1} << 20;
inline constexpr uint64_t history_reserve_max_bytes = uint64_t{32} << 20;

class DataFolder {
public:
    // Opens the folder (following links on the way to it, as the user's
    // home may be one); the error is kept and returned by each later use.
    explicit DataFolder(const Path& path);
    // No folder at all: every use is refused.
    DataFolder();

    // The folder's descriptor, or why it could not be opened.
    relocate::Result<int> fd() const;

    // Test hooks, run on the saving thread outside the state lock. The
    // first runs when a save has taken its copy of the history (numbered
    // from 1 in the order the copies were taken) and is about to wait for
    // its turn to write; the second inside the write, between writing the
    // text and flushing it (a test makes the disk look slow there, or swaps
    // a file).
    std::function<void(uint64_t save_number)> before_history_write;
    std::function<void()> during_history_flush;

    // One history writer at a time; saves_written is the number of the
    // newest save on disk, so an older one that comes later is skipped.
    std::mutex write_mutex;
    uint64_t saves_written = 0; // guarded by write_mutex
    uint64_t saves_begun = 0;   // guarded by AppContext::mutex

private:
    relocate::sys::Fd m_fd;
    std::optional<relocate::Error> m_error;
};

// Creates the reserve, or grows it to `wanted` bytes, when the disk has the
// room; otherwise leaves things as they are. Never fails.
void keep_history_reserve(int dirfd, uint64_t wanted);
// Gives the reserve's space back to the file system; true when there was one.
bool release_history_reserve(int dirfd);

// A write that failed because the disk (or the user's quota) is full.
inline bool is_out_of_space(const relocate::Error& e) { return e.code == ENOSPC || e.code == EDQUOT; }

} // namespace roomwise
