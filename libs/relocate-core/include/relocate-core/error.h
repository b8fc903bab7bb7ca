#pragma once

#include <expected>
#include <string>
#include <utility>

namespace relocate {

// An error is a text for the user plus, when it came from the operating
// system, the error number (0 otherwise). The text is final: callers embed it
// in their own messages unchanged. A stop the user asked for is an error of
// its own kind, made by `cancelled()`: it carries no error number, so an
// interrupted system call (EINTR) is never taken for it, nor it for one.
struct Error {
    enum class Kind { failed, cancelled };

    std::string text;
    int code = 0;
    Kind kind = Kind::failed;

    bool is_cancelled() const { return kind == Kind::cancelled; }
};

// A value or the error that prevented it. It is std::expected with the same
// interface, only marked [[nodiscard]] (GCC 12's std::expected is not), so
// a call whose error is dropped draws a warning. Where an error really can be
// ignored, the caller says so with a cast to void and a comment why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

// Result of an operation that yields nothing but success or an error.
using Status = Result<void>;

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int err);

inline std::unexpected<Error> os_failure(int err) { return std::unexpected(Error{os_error_text(err), err}); }
inline std::unexpected<Error> failure(std::string text, int code = 0)
{
    return std::unexpected(Error{std::move(text), code});
}

// The error of an operation stopped because the user cancelled, with the
// text the user is shown.
inline std::unexpected<Error> cancelled(std::string text)
{
    return std::unexpected(Error{std::move(text), 0, Error::Kind::cancelled});
}

} // namespace relocate
