#pragma once

// What a destination file system keeps, found by trying it in a hidden probe
// folder that is removed again, and what of a source tree it could not hold
// faithfully (blockers) or would lose while keeping contents (losses).

#include "relocate-core/error.h"
#include "relocate-core/paths.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relocate {

struct DestinationKeeps {
    bool symlinks = true;
    bool permissions = true;          // any mode set is read back as set
    mode_t fixed_mode = 0;            // the mode every file gets where permissions are not kept
    bool xattrs = true;
    bool case_sensitive = true;
    uint64_t time_precision_ns = 1;   // modification times are kept to a multiple of this
    uint64_t longest_name = 255;      // bytes
    std::optional<uint64_t> largest_file; // bytes, where the type implies a limit
    std::string refused_characters;   // single bytes the destination refuses in names

    // {"case_sensitive", "extended_attributes", "largest_file", "longest_name",
    //  "permissions", "refused_characters", "symbolic_links", "time_precision_ns"}
    nlohmann::json to_json() const;
};

// What a copy may lose without failing: each kind only when the user was
// shown that loss before the copy began. All off: every loss fails the copy.
struct AcceptedLosses {
    bool permissions = false;       // the destination's own mode is taken as it reads back
    uint64_t time_precision_ns = 0; // 0: times kept exactly; else kept to within this step
    bool xattrs = false;            // attributes the destination refuses are left out

    bool any() const { return permissions || time_precision_ns > 1 || xattrs; }
    bool operator==(const AcceptedLosses&) const = default;
};

struct DestinationCheck {
    std::string type;       // file-system type ("ext4", "tmpfs", "fuse.fusefat"...)
    DestinationKeeps keeps;
    bool probed = false;    // false: `keeps` is what the type is known to keep
    std::vector<std::string> blockers;
    std::vector<std::string> losses;
    // The kinds behind `losses`, as a copy can accept them. Not part of the
    // JSON form.
    AcceptedLosses loss_kinds;

    // {"blockers", "keeps", "losses", "probed", "type"} (keys sorted).
    nlohmann::json to_json() const;
};

// The name of the probe folder starts with this (a hidden folder).
inline constexpr std::string_view probe_folder_prefix = ".roomwise-probe-";

// The destination's type and what it keeps. Creates one hidden probe folder
// in `destination`, tries each capability inside it and removes it again.
// When the folder cannot be written, `probed` is false and the keeps are the
// ones known for the type. Fails when the destination cannot be opened.
Result<DestinationCheck> probe_destination(const Path& destination);

// Walks `source` once and fills the check's blockers and losses.
Status compare_source(const Path& source, DestinationCheck& check);

// Both: the probe of `destination` and the comparison with `source`. Refuses
// (without writing anything) when `destination` is the source or lies inside
// it, whatever path leads there.
Result<DestinationCheck> check_destination(const Path& source, const Path& destination);

} // namespace relocate
