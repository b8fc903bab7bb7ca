#pragma once

#include <expected>
#include <string>
#include <utility>

namespace relocate {

// An error is a text for the user plus, when it came from the operating
// system, the error number (0 otherwise). The text is final: callers embed it
// in their own messages unchanged.
struct Error {
    std::string text;
    int code = 0;

    bool is_os() const { return code != 0; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but success or an error.
using Status = std::expected<void, Error>;

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int err);

inline std::unexpected<Error> os_failure(int err) { return std::unexpected(Error{os_error_text(err), err}); }
inline std::unexpected<Error> failure(std::string text, int code = 0)
{
    return std::unexpected(Error{std::move(text), code});
}

} // namespace relocate
