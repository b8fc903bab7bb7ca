// The single-folder calls of the OS layer (declared in sys.h): entries of a
// folder reached through its open descriptor, never through a path or a link.

#include "relocate-core/sys.h"

#include "sys_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace relocate::sys {

using detail::bad_name;
using detail::ok_or_errno;
using detail::retry;

namespace {
// One entry name: a path with a slash would leave the folder.
bool is_entry_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
} // namespace

Result<Fd> create_new_in(int dirfd, const std::string& name, mode_t mode)
{
    if (!is_entry_name(name))
        return os_failure(EINVAL);
    int fd = retry(
        [&] { return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<Fd> open_read_in(int dirfd, const std::string& name)
{
    if (!is_entry_name(name))
        return os_failure(EINVAL);
    int fd = retry(
        [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Status remove_in(int dirfd, const std::string& name)
{
    if (!is_entry_name(name))
        return os_failure(EINVAL);
    return ok_or_errno(::unlinkat(dirfd, name.c_str(), 0));
}

Status rename_in(int dirfd, const std::string& from, const std::string& to)
{
    if (!is_entry_name(from) || !is_entry_name(to))
        return os_failure(EINVAL);
    return ok_or_errno(::renameat(dirfd, from.c_str(), dirfd, to.c_str()));
}

Status preallocate(int fd, uint64_t bytes)
{
    if (bytes == 0)
        return {};
#if defined(__linux__)
    // posix_fallocate returns the error instead of setting errno. glibc
    // falls back to writing where the file system cannot preallocate.
    int rc;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    } while (rc == EINTR);
    if (rc != 0)
        return os_failure(rc);
    return {};
#else
    // Non-zero bytes: a file system that compresses or deduplicates would
    // not keep the space for a run of zeros.
    std::string block(65536, 'r');
    uint64_t left = bytes;
    while (left > 0) {
        size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        if (auto w = write_all(fd, std::string_view(block.data(), n)); !w)
            return w;
        left -= n;
    }
    return {};
#endif
}

} // namespace relocate::sys
