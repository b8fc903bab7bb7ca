/*
 * A thin POSIX layer that turns each system call into a Result or Status value. Path arguments are
 * checked for embedded NULs before use. Blocking calls go through retry, and a -1 return becomes
 * an os_failure carrying errno. Fd owns one descriptor and closes it on destruction or
 * move-assignment, so functions that open a file hand back an Fd and the caller's scope decides
 * its lifetime. The higher-level helpers are built from the lower ones: read_file opens with
 * open_read and then drains with read_all, flush_dir opens with open_dir_fd and then calls
 * full_flush, and every extended-attribute query goes through sized_query. Flushing, cache
 * control, attributes and range copying each pick a platform branch at compile time.
 */
#include "relocate-core/sys.h"

#include "sys_calls.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace relocate::sys {

using detail::bad_name;
using detail::has_nul;
using detail::ok_or_errno;
using detail::retry;

// Only the file-type bits of st_mode are kept, so permission and set-id bits never affect the
// result; for example, 0100644 maps to regular. Any type not listed maps to unknown.
FileType type_of_mode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::directory;
    case S_IFLNK: return FileType::symlink;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::char_device;
    case S_IFBLK: return FileType::block_device;
    default: return FileType::unknown;
    }
}

// Some file systems leave d_type as DT_UNKNOWN, which falls into the default branch, so a caller
// that needs the real type must stat the entry.
FileType type_of_dirent(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::directory;
    case DT_LNK: return FileType::symlink;
    case DT_FIFO: return FileType::fifo;
    case DT_SOCK: return FileType::socket;
    case DT_CHR: return FileType::char_device;
    case DT_BLK: return FileType::block_device;
    default: return FileType::unknown;
    }
}

// The self-move check keeps the descriptor from being closed and then kept. Any descriptor already
// owned is closed first, and its error is ignored. The source is left at -1, so its destructor
// does nothing.
Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Closes without reporting errors; call close() first when the result matters.
Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Calling this twice is harmless, because the second call finds -1 and reports success. An EINTR
// from close is also counted as success.
Status Fd::close()
{
    if (m_fd < 0)
        return {};
    // The member is cleared before the call, so even a failed close leaves the Fd empty and the
    // destructor never closes a number the system may already have reused.
    int fd = std::exchange(m_fd, -1);
    // close is never retried: the descriptor is gone whatever it returns.
    if (::close(fd) == -1 && errno != EINTR)
        return os_failure(errno);
    return {};
}

// Does not follow a final symbolic link, so a link is described as itself; stat below follows it.
Result<struct stat> lstat(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == -1)
        return os_failure(errno);
    return st;
}

Result<struct stat> stat(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    struct stat st {};
    if (::stat(path.c_str(), &st) == -1)
        return os_failure(errno);
    return st;
}

// The descriptor is passed as is, so there is no path to check.
Result<struct stat> fstat(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == -1)
        return os_failure(errno);
    return st;
}

// follow chooses whether a final link is resolved. A relative name is resolved from dirfd.
Result<struct stat> fstatat(int dirfd, const std::string& name, bool follow)
{
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == -1)
        return os_failure(errno);
    return st;
}

Result<Path> canonicalize(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    // realpath resolves every link and every "." and ".." component, and fails if any component is
    // missing. With a null buffer it allocates the result with malloc, so the text is copied into
    // a Path and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return os_failure(errno);
    Path out(resolved);
    std::free(resolved);
    return out;
}

Result<Path> current_dir()
{
    // A null buffer of size 0 makes getcwd allocate a buffer of the needed length, which is freed
    // after the copy.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        return os_failure(errno);
    Path out(cwd);
    std::free(cwd);
    return out;
}

Result<std::vector<DirEntry>> list_dir(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return os_failure(errno);
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on error, and only a cleared errno tells the
        // two apart.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            // errno is saved before closedir, which could overwrite it.
            int err = errno;
            ::closedir(dir);
            if (err != 0)
                return os_failure(err);
            return out;
        }
        std::string_view name(ent->d_name);
        // The self and parent entries are dropped, so a recursive caller never walks into them.
        // The remaining entries keep readdir's order and are not sorted.
        if (name == "." || name == "..")
            continue;
        out.push_back(DirEntry{std::string(name), type_of_dirent(ent->d_type)});
    }
}

Result<Fd> open_read(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<Fd> create_exclusive(const Path& path, mode_t mode)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    // O_CREAT with O_EXCL fails with EEXIST if anything exists at the path, including a symbolic
    // link. mode is still reduced by the process umask.
    int fd = retry([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<Fd> open_dir_fd(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    // O_DIRECTORY makes the open fail with ENOTDIR when the path is not a directory.
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<size_t> read(int fd, std::span<char> buf)
{
    // A short count is returned as is, and 0 means end of file.
    ssize_t n = retry([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n == -1)
        return os_failure(errno);
    return static_cast<size_t>(n);
}

Result<std::string> read_all(int fd)
{
    std::string out;
    // Data is read in 64 KiB chunks into a stack buffer and appended. An empty file yields an
    // empty string, and an error discards everything read so far.
    char buf[65536];
    for (;;) {
        auto n = read(fd, buf);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return out;
        out.append(buf, *n);
    }
}

Result<std::string> read_file(const Path& path)
{
    auto fd = open_read(path);
    if (!fd)
        return std::unexpected(fd.error());
    // The Fd temporary lives until the end of this statement, so the file is closed only after
    // read_all returns.
    return read_all(fd->get());
}

Status write_all(int fd, std::string_view data)
{
    // write may accept fewer bytes than it is given. For example, 100000 bytes might go out as
    // 65536 and then 34464, with the view trimmed after each call.
    while (!data.empty()) {
        ssize_t n = retry([&] { return ::write(fd, data.data(), data.size()); });
        if (n == -1)
            return os_failure(errno);
        // A write that accepts 0 bytes would otherwise loop forever.
        if (n == 0)
            return failure("failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// F_FULLFSYNC, where it exists, also asks the drive to empty its own cache. Elsewhere fsync is
// used.
Status full_flush(int fd)
{
#ifdef F_FULLFSYNC
    return ok_or_errno(retry([&] { return ::fcntl(fd, F_FULLFSYNC); }));
#else
    return ok_or_errno(retry([&] { return ::fsync(fd); }));
#endif
}

// ftruncate leaves the file offset alone, so the lseek moves it to the new end. Without it, the
// next write would land at the old position, for example 5000 after truncating to 1000, and leave
// a hole.
Status truncate_to(int fd, uint64_t size)
{
    if (auto r = ok_or_errno(retry([&] { return ::ftruncate(fd, static_cast<off_t>(size)); })); !r)
        return r;
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
        return os_failure(errno);
    return {};
}

// Flushing the directory makes its entries durable, such as a newly created or renamed name. This
// is separate from flushing the file's data.
Status flush_dir(const Path& path)
{
    auto fd = open_dir_fd(path);
    if (!fd)
        return std::unexpected(fd.error());
    return full_flush(fd->get());
}

// Starts writeback of the whole file (offset 0, length 0) without waiting and ignores errors. On
// other systems it does nothing.
void start_writeback(int fd)
{
#if defined(__linux__)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

// A hint to drop cached pages of the whole file, with the result ignored. The F_NOCACHE branch
// instead turns off caching for later I/O on this descriptor.
void drop_cache(int fd)
{
#if defined(POSIX_FADV_DONTNEED)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#elif defined(F_NOCACHE)
    ::fcntl(fd, F_NOCACHE, 1);
#else
    (void)fd;
#endif
}

// mode is reduced by the umask. An existing entry gives EEXIST.
Status mkdir(const Path& path, mode_t mode)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(::mkdir(path.c_str(), mode));
}

// The link text is stored exactly as given; its target need not exist.
Status symlink(const std::string& text, const Path& path)
{
    if (has_nul(text) || has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(::symlink(text.c_str(), path.c_str()));
}

// readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be cut
// short. The size doubles (256, 512, 1024, ...) until the count is below it.
Result<std::string> readlink(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n == -1)
            return os_failure(errno);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// chmod follows symbolic links.
Status chmod(const Path& path, mode_t mode)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(retry([&] { return ::chmod(path.c_str(), mode); }));
}

Status fchmod(int fd, mode_t mode)
{
    return ok_or_errno(retry([&] { return ::fchmod(fd, mode); }));
}

// UTIME_OMIT leaves the access time unchanged and makes its tv_sec ignored, so only the
// modification time is set.
Status futimens_mtime(int fd, const struct timespec& mtime)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = mtime;
    return ok_or_errno(::futimens(fd, times));
}

// Replaces an existing target atomically. The two paths must be on the same file system, otherwise
// the call fails with EXDEV.
Status rename(const Path& from, const Path& to)
{
    if (has_nul(from) || has_nul(to))
        return os_failure(EINVAL);
    return ok_or_errno(::rename(from.c_str(), to.c_str()));
}

// The first field is the space available to unprivileged users and the second is the total size.
// Both are block counts times the fragment size; for example, 1000 available blocks of 4096 bytes
// gives 4096000.
Result<SpaceInfo> statvfs(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == -1)
        return os_failure(errno);
    return SpaceInfo{static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize),
                     static_cast<uint64_t>(vfs.f_blocks) * static_cast<uint64_t>(vfs.f_frsize)};
}

namespace {
// Splits a NUL-separated name list and skips empty pieces. For example, "a\0bc\0" gives i=0, j=1,
// then i=2, j=4, then i=5 ends the loop, producing {"a","bc"}.
std::vector<std::string> split_names(const std::string& buf)
{
    std::vector<std::string> names;
    size_t i = 0;
    while (i < buf.size()) {
        size_t j = buf.find('\0', i);
        // A last name without a trailing NUL is still taken.
        if (j == std::string::npos)
            j = buf.size();
        if (j > i)
            names.emplace_back(buf.substr(i, j - i));
        i = j + 1;
    }
    return names;
}

// Calls a size-query-then-fill style xattr function until the buffer fits
// (the value may grow between the two calls).
template <class F>
Result<std::optional<std::string>> sized_query(F call)
{
    for (;;) {
        // A null buffer with size 0 asks only for the length needed.
        ssize_t need = call(nullptr, 0);
        if (need == -1) {
            // A missing attribute becomes an empty optional, which differs from a present
            // attribute whose value is empty.
            if (errno == ENODATA)
                return std::optional<std::string>{};
            return os_failure(errno);
        }
        std::string buf(static_cast<size_t>(need), '\0');
        // A zero-length value skips the second call and comes back as a present empty string.
        if (need == 0)
            return std::optional<std::string>{buf};
        ssize_t got = call(buf.data(), buf.size());
        if (got == -1) {
            // ERANGE means the value grew since the size query, so the loop asks for the size
            // again.
            if (errno == ERANGE)
                continue;
            if (errno == ENODATA)
                return std::optional<std::string>{};
            return os_failure(errno);
        }
        // The value may have shrunk between the calls, so the string is cut to the count actually
        // read.
        buf.resize(static_cast<size_t>(got));
        return std::optional<std::string>{buf};
    }
}

// Turns a list query into names, and a missing list becomes an empty vector.
Result<std::vector<std::string>> names_or_empty(Result<std::optional<std::string>> r)
{
    if (!r) {
        // A file system without attribute support has no attributes to copy.
        if (r.error().code == ENOTSUP)
            return std::vector<std::string>{};
        return std::unexpected(r.error());
    }
    return split_names(r->value_or(std::string{}));
}
} // namespace

#if defined(__APPLE__)
// XATTR_NOFOLLOW works on a link itself, matching the l-prefixed Linux calls below.
Result<std::vector<std::string>> list_xattrs(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return names_or_empty(sized_query([&](char* b, size_t n) { return ::listxattr(path.c_str(), b, n, XATTR_NOFOLLOW); }));
}
Result<std::optional<std::string>> get_xattr(const Path& path, const std::string& name)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return sized_query([&](char* b, size_t n) { return ::getxattr(path.c_str(), name.c_str(), b, n, 0, XATTR_NOFOLLOW); });
}
// Flags 0 create the attribute or replace it.
Status set_xattr(const Path& path, const std::string& name, std::string_view value)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0, XATTR_NOFOLLOW));
}
Result<std::vector<std::string>> list_xattrs_fd(int fd)
{
    return names_or_empty(sized_query([&](char* b, size_t n) { return ::flistxattr(fd, b, n, 0); }));
}
Result<std::optional<std::string>> get_xattr_fd(int fd, const std::string& name)
{
    return sized_query([&](char* b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n, 0, 0); });
}
Status set_xattr_fd(int fd, const std::string& name, std::string_view value)
{
    return ok_or_errno(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0, 0));
}
#else
// The l-prefixed calls act on a symbolic link itself rather than on its target.
Result<std::vector<std::string>> list_xattrs(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return names_or_empty(sized_query([&](char* b, size_t n) { return ::llistxattr(path.c_str(), b, n); }));
}
Result<std::optional<std::string>> get_xattr(const Path& path, const std::string& name)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return sized_query([&](char* b, size_t n) { return ::lgetxattr(path.c_str(), name.c_str(), b, n); });
}
Status set_xattr(const Path& path, const std::string& name, std::string_view value)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0));
}
Result<std::vector<std::string>> list_xattrs_fd(int fd)
{
    return names_or_empty(sized_query([&](char* b, size_t n) { return ::flistxattr(fd, b, n); }));
}
Result<std::optional<std::string>> get_xattr_fd(int fd, const std::string& name)
{
    return sized_query([&](char* b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); });
}
Status set_xattr_fd(int fd, const std::string& name, std::string_view value)
{
    return ok_or_errno(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0));
}
#endif

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
Result<Fd> open_read_nonblocking(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<std::string> read_file_nonblocking(const Path& path)
{
    auto fd = open_read_nonblocking(path);
    if (!fd)
        return std::unexpected(fd.error());
    return read_all(fd->get());
}

Status unlink(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return ok_or_errno(::unlink(path.c_str()));
}

// O_NOFOLLOW fails with ELOOP only when the last component is a link; links earlier in the path
// are still followed.
Result<Fd> open_read_nofollow(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

// With null offsets, both descriptors' own file offsets are used and advanced. The call may copy
// fewer than length bytes and returns 0 at the end of input. Other systems always report ENOTSUP,
// so callers need a fallback.
Result<size_t> copy_range(int in_fd, int out_fd, size_t length)
{
#if defined(__linux__)
    ssize_t n = retry([&] { return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, length, 0); });
    if (n == -1)
        return os_failure(errno);
    return static_cast<size_t>(n);
#else
    (void)in_fd;
    (void)out_fd;
    (void)length;
    return os_failure(ENOTSUP);
#endif
}

// Without O_EXCL, an existing lock file is opened and reused.
Result<Fd> open_lock_file(const Path& path, mode_t mode)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    int fd = retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

// LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. An flock lock
// belongs to the open file and is released when all of its descriptors close.
Status try_lock(int fd, LockMode mode)
{
    int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    return ok_or_errno(retry([&] { return ::flock(fd, op); }));
}

// O_DIRECT skips the page cache but needs suitably aligned buffers and offsets for reads, and a
// file system that refuses it makes the open fail. Where O_DIRECT is missing, F_NOCACHE is set
// after a no-follow open.
Result<Fd> open_read_uncached(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
#if defined(O_DIRECT)
    int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_DIRECT); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
#else
    auto fd = open_read_nofollow(path);
    if (!fd)
        return fd;
#if defined(F_NOCACHE)
    // If this fails, fd is an Fd and is closed on return.
    if (::fcntl(fd->get(), F_NOCACHE, 1) == -1)
        return os_failure(errno);
#endif
    return fd;
#endif
}

// syncfs flushes only the file system that holds fd. Elsewhere sync flushes every file system.
// Errors are ignored on both paths.
void sync_filesystem(int fd)
{
#if defined(__linux__)
    (void)::syncfs(fd);
#else
    (void)fd;
    ::sync();
#endif
}

} // namespace relocate::sys
