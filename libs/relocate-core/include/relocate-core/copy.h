#pragma once

// Copying a tree into a new folder: content, permission bits, modification
// times and extended attributes, every regular file flushed to stable storage
// before the copy reports success. Nothing in the source is ever written, and
// nothing already written into the target is removed when the copy stops.

#include "relocate-core/destination.h"
#include "relocate-core/error.h"
#include "relocate-core/hooks.h"
#include "relocate-core/paths.h"
#include "relocate-core/progress.h"
#include "relocate-core/sys.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace relocate {

inline constexpr Phase phase_copying = Phase::copying;
inline constexpr std::string_view special_file_text = "special files are not supported";
// Bytes moved per read/copy step: also the distance between two check points.
inline constexpr size_t copy_chunk_size = 131'072;

// Owned by the caller, both starting at 0; they keep what was reached when the
// copy stops early.
struct CopyCounters {
    uint64_t files = 0; // regular files and symbolic links (not directories)
    uint64_t bytes = 0; // bytes of regular-file content written
};

struct CopyOptions {
    // Threads that flush finished files to stable storage while the copy goes
    // on. 0 flushes each file on the copying thread right after its last
    // write, one after another (much slower on real disks). Flushes mostly
    // wait on the device, and the file system commits concurrent ones
    // together, so many threads pay off.
    unsigned flush_threads = 16;
    // Files written but not yet flushed; bounds the open descriptors (also
    // held to a quarter of the process's descriptor limit).
    unsigned max_pending_flushes = 128;
    // Moments a test can act at; none in the product.
    const RelocationHooks* hooks = nullptr;
    // Runs once the new top folder exists (given its descriptor) and before
    // anything is copied into it; a failure ends the copy at once, with the
    // folder still empty.
    std::function<Status(int created)> target_created;
    // Losses the user was shown for this destination and accepted. The copy
    // then takes the destination's own permission bits, compares times at
    // the accepted precision and leaves out attributes the destination
    // refuses; content is never part of it. Default: any loss fails.
    AcceptedLosses accepted;
};

// Creates `target` (its parent must exist, nothing may exist at it; neither
// may be reached through a link) and copies
// the tree of `source` into it. Reports "copying" before each entry and after
// each chunk; the first failure (a system error, a special file, cancellation
// or a failed flush) ends the copy and is returned.
Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress);
Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress,
                 const CopyOptions& options);

// The same, anchored: creates the folder `name` inside the open folder
// `destination` and copies the tree below the open folder `source_root` into
// it, acting only relative to descriptors held from these two (no path is
// resolved again, no link followed). Regular files keep their holes. The
// texts only name files in progress reports and errors. `created` receives
// the new folder's descriptor as soon as it exists, so the caller can check
// later that the target path still leads to it.
Status copy_tree_at(int source_root, int destination, const std::string& name, const Path& source_text,
                    const Path& target_text, CopyCounters& counters, Progress& progress, const CopyOptions& options,
                    sys::Fd& created);

// Gives the copied file or directory `target` the permission bits (all twelve),
// the modification time (to the nanosecond) and the extended attributes of
// `source` (a regular file or a directory, links followed for the bits and the
// time, not for the attributes).
Status copy_metadata(const Path& source, const Path& target);

} // namespace relocate
