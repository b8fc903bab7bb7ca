#pragma once

// The report of a relocation that compared its copy with the source, kept
// typed until it is written (the job's result, the failure text).

#include "relocate-core/rewrite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace roomwise {

struct RelocationReport {
    std::string source; // display text of the resolved source
    std::string target; // display text of the copy
    uint64_t copied_files = 0;
    uint64_t copied_bytes = 0;
    relocate::RewriteReport fixed;
    std::vector<std::string> pre_existing; // the plan's references outside the tree
    relocate::VerifyReport verify;
    bool source_removed = false;  // never removed
    bool content_verified = true; // a report is only made after the comparison held
    std::vector<std::string> problems;

    bool operator==(const RelocationReport&) const = default;

    // {"content_verified", "copied_bytes", "copied_files", "fixed",
    //  "pre_existing", "problems", "source", "source_removed", "target",
    //  "verify"} (keys sorted, as in every written report).
    nlohmann::json to_json() const;
};

} // namespace roomwise
