#pragma once

// A project folder big enough for every phase of a relocation to last a
// while: many small files, one large file, hundreds of scripts whose
// interpreter lives in the tree (so the copy has lines to repoint), links of
// each kind, an extended attribute and odd times.

#include "temp_tree.h"

#include <string>

namespace reliability {

struct ProjectShape {
    int small_files = 300;
    size_t small_size = 16 << 10;
    size_t big_size = 48 << 20;
    int scripts = 800;
};

// Builds the project at `rel` inside `tree`; returns its path.
std::string make_project(const testing_support::TempTree& tree, const std::string& rel, const ProjectShape& shape);

// Checks a partial copy against its source: every entry of `target` exists in
// `source` with the same type; every regular file holds a prefix of the
// source's content, or (for a repointed script) the source's content with
// `source` replaced by `target`. Returns the problems found, one per line.
struct PartialCheck {
    std::string problems;
    int foreign_entries = 0;   // entries that have no source counterpart
    int partial_files = 0;     // files holding only a prefix
    int complete_files = 0;
};
PartialCheck check_partial_copy(const std::string& source, const std::string& target);

} // namespace reliability
