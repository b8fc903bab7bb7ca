#pragma once

// Paths are byte strings (std::string holding the raw bytes the system uses).
// They become text only for reports and comparisons, through display_text.

#include <string>
#include <string_view>
#include <vector>

namespace relocate {

using Path = std::string;

// A path holding a NUL byte cannot be passed to the system, which would act
// on the part before the NUL: the OS layer (sys.h) refuses every such path
// with EINVAL, so its callers need no check of their own.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string display_text(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The code point of the UTF-8 sequence at bytes[i], with `i` moved past it.
// Where no valid sequence starts, U+FFFD, with `i` moved past the invalid
// part that display_text replaces by one U+FFFD. `i` must be inside `bytes`.
char32_t next_code_point(std::string_view bytes, size_t& i);

// Path components: "/" for the root of an absolute path, then every non-empty
// name between slashes ("." kept as written). "/a//b/" gives {"/", "a", "b"}.
std::vector<std::string_view> components(std::string_view path);

// True when the components of `folder` are the leading components of `path`
// (equal paths included). Compares whole components, byte for byte.
bool is_inside(std::string_view path, std::string_view folder);

// Joins a directory path and one entry name with exactly one "/".
Path join(std::string_view dir, std::string_view name);
// The same into `out`, which keeps its room: for callers that reuse a path.
void join_into(Path& out, std::string_view dir, std::string_view name);

// The last component's name, empty when the path has none ("/" or "").
std::string_view last_name(std::string_view path);

// The path without its last component; empty when there is no parent.
// "/a" gives "/", "/" gives "", "a" gives "".
Path parent_of(std::string_view path);

} // namespace relocate
