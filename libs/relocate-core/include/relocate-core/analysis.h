#pragma once

// The reference analysis: walks a source tree once, read-only, and finds
// scripts whose interpreter lies outside the tree (blocking) and text that
// records the tree's old location or names home or volume paths (warnings).

#include "relocate-core/paths.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relocate {

// Largest file searched for home or volume paths (this size included).
inline constexpr uint64_t text_search_limit = 2'097'152;

enum class FindingSeverity { Blocking, Warning };

struct ReferenceFinding {
    std::string path; // relative to the analysed root
    FindingSeverity severity = FindingSeverity::Warning;
    std::optional<std::string> interpreter; // blocking findings only

    // "{path} -> {interpreter}"
    std::string display() const;
};

struct ReferenceAnalysis {
    std::vector<ReferenceFinding> findings; // in the order found
    std::vector<std::string> errors;        // walk errors, then "cannot read: " ones

    uint64_t count(FindingSeverity severity) const;
};

// `source` is the resolved source directory. Never fails as a whole.
ReferenceAnalysis analyze_references(const Path& source);

} // namespace relocate
