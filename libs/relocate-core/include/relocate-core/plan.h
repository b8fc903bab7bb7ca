#pragma once

// The relocation preflight plan: resolves both paths, counts the tree, runs
// the reference analysis, reads the free space and checks what the destination
// keeps. Building a plan reads the file system; it writes only the
// destination's probe folder, which it removes again.

#include "relocate-core/destination.h"
#include "relocate-core/error.h"
#include "relocate-core/paths.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace relocate {

// Free space that must remain beyond the plan's bytes.
inline constexpr uint64_t space_margin = 67'108'864;

// A folder as the system identifies it, whatever path leads to it.
struct FolderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderIdentity&) const = default;
};

struct RelocationPlan {
    // The resolved paths as bytes: the relocation works on these, so names
    // that are not valid UTF-8 survive. The report shows display_text of them.
    Path source_path;
    Path target_path;

    uint64_t files = 0;
    uint64_t bytes = 0;
    bool same_volume = false;
    std::optional<uint64_t> target_free;
    uint64_t blocking = 0;
    std::vector<std::string> outside_refs;
    uint64_t warnings = 0;
    std::vector<std::string> problems;

    // What the plan saw at the resolved source and at the target's parent
    // (the destination): the job checks it opens these same folders. Not part
    // of the JSON form.
    std::optional<FolderIdentity> source_id;
    std::optional<FolderIdentity> destination_id;
    // The destination's type, what it keeps and what of the source it
    // cannot hold (the blockers are also among `problems`). Not part of the
    // JSON form.
    std::optional<DestinationCheck> destination;

    // {"blocking", "bytes", "files", "outside_refs", "problems", "same_volume",
    //  "source", "target", "target_free", "warnings"} (keys sorted).
    nlohmann::json to_json() const;
};

// Resolves every existing leading part of the path (links included) and
// keeps a tail that does not exist yet as written.
Result<Path> resolve_path(const Path& path);

// Adds the tree's non-directory entries and their sizes (links excepted) to
// the counters, which keep what was counted when it fails.
Status count_tree(const Path& directory, uint64_t& files, uint64_t& bytes);
// The same, also counting the folders below `directory`.
Status count_tree(const Path& directory, uint64_t& files, uint64_t& bytes, uint64_t& folders);

// Never fails: everything that goes wrong is one of `problems`.
RelocationPlan plan_relocation(const Path& source, const Path& target);

// bytes + margin (saturating) strictly less than the known free space.
bool has_enough_space(const RelocationPlan& plan);
// No problems and enough space.
bool is_ready(const RelocationPlan& plan);

// {"plan": plan, "ready": bool}
nlohmann::json preflight_plan(const Path& source, const Path& target);
nlohmann::json preflight_answer(const RelocationPlan& plan);

} // namespace relocate
