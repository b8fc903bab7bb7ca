#pragma once

// Named moments of a relocation at which a caller-supplied callback runs on
// the job's own thread before the job goes on. Tests use them to act at an
// exact moment (swap a path, unmount a disk, kill the process) instead of
// watching the clock or the file system; the product passes none.

#include <functional>
#include <string_view>

namespace relocate {

enum class HookPoint {
    planned,         // the plan is ready, nothing hashed or created yet
    hashing_source,  // the first piece of a source file has been hashed
    target_created,  // the new target folder exists, nothing inside it yet
    mid_file,        // the first piece of a larger file has been written
    between_files,   // a few dozen files copied, more to come
    copied,          // every file copied and flushed
    checking_copy,   // the first piece of a copied file has been hashed
    compared,        // source and copy proved equal, the rewriting about to start
    rewriting,       // the first reference of the copy has been rewritten
    verifying,       // rewriting done, the verification about to start
    claiming,        // everything checked, the outcome about to be reported
};

std::string_view hook_point_name(HookPoint point);

struct RelocationHooks {
    // Called once per point reached, on the thread of the job.
    std::function<void(HookPoint)> at;

    void reach(HookPoint point) const
    {
        if (at)
            at(point);
    }
};

} // namespace relocate
