// Descriptor-relative file calls (see sys.h). Retried on EINTR like the rest
// of the layer.

#include "relocate-core/sys.h"

#include "sys_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relocate::sys {

using detail::bad_name;
using detail::ok_or_errno;
using detail::retry;

Result<Fd> create_exclusive_at(int dirfd, const std::string& name, mode_t mode)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    int fd = retry([&] {
        return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to)
{
    if (bad_name(from) || bad_name(to))
        return os_failure(EINVAL);
#if defined(__APPLE__)
    return ok_or_errno(::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL));
#else
    // renameat2 itself is not retried: a rename that was done before the
    // signal would fail the second time with a misleading error.
    return ok_or_errno(::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE));
#endif
}

Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to)
{
    if (bad_name(from) || bad_name(to))
        return os_failure(EINVAL);
    return ok_or_errno(::renameat(from_dir, from.c_str(), to_dir, to.c_str()));
}

} // namespace relocate::sys
