#pragma once

// The terminal picture of a scan's breakdown: the largest folders as an
// indented tree with sizes, shares of the whole and bars.

#include "roomwise/breakdown.h"

#include <cstddef>
#include <string>

namespace roomwise::cli {

struct FolderTreeOptions {
    size_t depth = 2;       // levels below the scanned folder
    size_t per_folder = 10; // subfolders shown per folder; the rest on one line
    size_t bar_width = 16;
};

// One line per folder, ending in '\n'.
std::string folder_tree_text(const FolderBreakdown& breakdown, const FolderTreeOptions& options);

} // namespace roomwise::cli
