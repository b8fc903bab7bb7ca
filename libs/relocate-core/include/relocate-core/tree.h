#pragma once

// Tree operations shared by the reference analysis, the rewriting and the
// path verification: the walk, the head read, interpreter-line parsing and
// the path tests. None of them writes to the file system.

#include "relocate-core/paths.h"
#include "relocate-core/text_rules.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relocate {

// Bytes read from the start of a file to look for an interpreter line.
inline constexpr size_t head_size = 512;

struct TreeWalk {
    // Full paths of regular files and symbolic links, in walk order.
    std::vector<Path> entries;
    // "{dir}: {error}" and "unsupported file type: {path}", in walk order.
    std::vector<std::string> errors;
};

// Walks `root` depth first in the system's listing order, never following
// links; a subdirectory is walked at once, before the next name of its
// parent. Never fails as a whole.
TreeWalk walk_tree(const Path& root);

// Up to the first head_size bytes of the file (one read), or nothing when
// it cannot be opened or read.
std::optional<std::string> read_head(const Path& path);

// `path` relative to `root` as text ("bin/run" for "/p" and "/p/bin/run");
// a path outside `root` comes back whole.
std::string relative_text(const Path& root, const Path& path);

// A file directly in the root, or below a "bin", ".bin" or "Scripts" folder.
bool is_script_location(std::string_view relative);

// "/usr/bin/env" or "/bin/env".
bool is_env_launcher(std::string_view interpreter);

// A virtual environment's activation script: "activate", "activate.fish",
// "activate.csh" or "activate.ps1" (the file name alone).
bool is_activation_script(std::string_view name);

// The text of `path`, then the text of its canonical form when that differs.
std::vector<std::string> root_aliases(const Path& path);

// True when some alias's components lead the components of `path`.
bool is_under_any(std::string_view path, const std::vector<std::string>& aliases);

} // namespace relocate
