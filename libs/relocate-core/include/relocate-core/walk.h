#pragma once

// The one descriptor-based walk of a tree. Every user (the plan's count and
// reference analysis, the manifests, the copy, the rewriting and the
// verification) sees each entry as its name inside an open folder, so it acts
// relative to that folder's descriptor and never resolves a path again: a
// folder swapped for a link while the walk runs cannot lead it elsewhere.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"

#include <functional>
#include <optional>
#include <string>

namespace relocate {

struct WalkEntry {
    int dir_fd = -1;           // the folder holding the entry, open for the callback
    const std::string& name;   // the entry's name in that folder
    const Path& relative;      // its path relative to the walk's root
    sys::FileType type = sys::FileType::unknown; // never unknown
    // A second folder that mirrors this one (the copy's folder of the same
    // relative path), when the walk carries one; -1 otherwise.
    int mirror_fd = -1;
};

enum class WalkStep { go_on, skip_folder };

struct WalkCallbacks {
    // Every entry, folders before their content. For a folder, `skip_folder`
    // keeps the walk out of it. A returned error ends the walk.
    std::function<Result<WalkStep>(const WalkEntry&)> entry;
    // For a folder about to be entered: the descriptor of its mirror (the
    // walk holds it and hands it to every entry inside). Unset: no mirror.
    std::function<Result<sys::Fd>(const WalkEntry&)> mirror;
    // After a folder's content (also the root's, with an empty relative
    // path): `dir_fd` is the folder itself, `mirror` its mirror, which the
    // callback may take over.
    std::function<Status(int dir_fd, const Path& relative, sys::Fd& mirror)> leave;
    // A folder that could not be opened or listed, or an entry whose type
    // could not be read: relative path and error. Returning the error ends
    // the walk; returning success goes on without that folder or entry.
    std::function<Status(const Path& relative, const Error& error)> error;
};

struct WalkOptions {
    // Folders kept open at once along the current path; deeper ones are
    // closed and opened again from their parent when the walk comes back to
    // them, checked to be the same folder (device and inode). 0: a sixteenth
    // of the process's descriptor limit, between 4 and 32.
    unsigned max_open_levels = 0;
};

// Walks the tree below the open folder `root` (the descriptor is borrowed)
// depth first, each folder's listing in the system's order, never following
// a link. `root_mirror` is the mirror of the root (may be invalid). The walk
// never fails on its own: what goes wrong goes to `error`, and only an error
// that a callback returns ends it.
Status walk_at(int root, sys::Fd root_mirror, const WalkCallbacks& callbacks, const WalkOptions& options = {});

// Text of the error when a folder was replaced while the walk was elsewhere.
inline constexpr std::string_view folder_replaced_text = "folder replaced during the walk";

} // namespace relocate
