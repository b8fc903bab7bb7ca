#pragma once

// Small helpers shared by the OS layer's source files: the one EINTR policy
// and the one way a failed call becomes an error value.

#include "relocate-core/sys.h"

#include <cerrno>
#include <string>

namespace relocate::sys::detail {

// Repeats a call interrupted by a signal. Never used for close or for a
// rename, whose second attempt would misreport a first one that succeeded.
template <class F>
auto retry(F f)
{
    decltype(f()) rc;
    do {
        rc = f();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

inline Status ok_or_errno(int rc)
{
    if (rc == -1)
        return os_failure(errno);
    return {};
}

// Every path (and link text) is checked with has_nul (paths.h) before it is
// handed to the system as a C string, and refused with EINVAL.
using relocate::has_nul;

// A name that cannot be one entry of a folder as a C string.
inline bool bad_name(const std::string& name) { return name.empty() || has_nul(name); }

} // namespace relocate::sys::detail
