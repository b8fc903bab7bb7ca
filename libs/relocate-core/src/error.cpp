#include "relocate-core/error.h"

#include <cstring>
#include <string>

namespace relocate {

namespace {
// strerror_r comes in two flavours; these overloads pick whichever the C
// library provides.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* msg, const char*) { return msg; }
} // namespace

std::string os_error_text(int err)
{
    char buf[256] = {};
    const char* msg = pick(strerror_r(err, buf, sizeof buf), buf);
    std::string text = msg != nullptr ? msg : "Unknown error " + std::to_string(err);
    text += " (os error ";
    text += std::to_string(err);
    text += ')';
    return text;
}

} // namespace relocate
