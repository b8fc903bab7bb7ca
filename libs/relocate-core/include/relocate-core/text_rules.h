#pragma once

// Pure text rules of the reference handling: interpreter-line parsing and
// path-prefix replacement. Nothing here touches the file system or needs
// more than the standard strings, so fuzzing harnesses build it alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relocate {

// The interpreter named by a "#!" line at the start of `head`, or nothing.
std::optional<std::string> parse_interpreter(std::string_view head);

// Replaces the occurrences of `old` that stand as whole path prefixes: not
// preceded by a name byte (ASCII letter, digit, "-", ".", "_") or "/", and
// not followed by a name byte. The result is read as lossy UTF-8.
std::string replace_path_prefix(std::string_view text, std::string_view old, std::string_view replacement);

// The same on bytes: every byte outside the replaced occurrences stays as it
// was, also bytes that are not valid UTF-8.
std::string replace_path_bytes(std::string_view text, std::string_view old, std::string_view replacement);

// True when `old` stands in the text as a whole path prefix (the rule of
// replace_path_prefix).
bool names_path(std::string_view text, std::string_view old);

// True when the text has a Unicode white-space character at `pos` (valid
// UTF-8 expected); `len` receives the character's byte length.
bool is_unicode_space_at(std::string_view text, size_t pos, size_t& len);

// Removes Unicode white space at the start of valid UTF-8 text.
std::string_view trim_start_space(std::string_view text);

} // namespace relocate
