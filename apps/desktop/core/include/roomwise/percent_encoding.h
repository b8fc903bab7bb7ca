#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomwise {

// Percent-encoding of a path (the Trash's `Path=` key, the undo record):
// every byte except unreserved ASCII characters and "/" becomes %XX, so a
// newline, "%", a blank and bytes that are not UTF-8 survive the round trip.
std::string percent_encode_path(std::string_view path);
// The inverse; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

} // namespace roomwise
