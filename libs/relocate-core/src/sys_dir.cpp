// Directory listing through an open descriptor, for walks that stay relative
// to the directory they are reading.

#include "relocate-core/sys.h"

#include "sys_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace relocate::sys {

using detail::bad_name;
using detail::ok_or_errno;
using detail::retry;

namespace {

#ifdef __linux__
// openat2 refuses a symbolic link anywhere on the path, so a folder swapped
// for a link while a walk runs cannot lead the walk elsewhere. Kernels or
// sandboxes without it get the plain open, which only refuses a final link.
int open_dir_no_links(int dir_fd, const char* path)
{
    // One flag shared by all threads. After openat2 proves unavailable, every later call goes
    // straight to openat. Relaxed ordering is enough, because a race only costs one extra openat2
    // attempt.
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        // O_NOFOLLOW also refuses a link in the final component.
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
        how.resolve = RESOLVE_NO_SYMLINKS;
        for (;;) {
            // The kernel is passed the size of open_how along with the structure.
            long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // EINTR and EAGAIN are retried in place.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // ENOSYS (the call is missing), EPERM (a sandbox blocks it) and E2BIG (the structure
            // is not understood) mean openat2 cannot be used. Any other error, such as ELOOP for a
            // link on the path or ENOENT, is a real answer and is returned as -1 with errno set.
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
                return -1;
            // Leaves the loop and falls through to the plain openat below.
            no_openat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    // This fallback refuses a link only in the final component.
    return retry([&] { return ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
}

// Reads the listing with large getdents64 batches: one system call per
// 32 KiB of entries instead of the C library's smaller buffer and extra
// descriptor for a DIR stream.
void read_entries(int fd, DirListing& out)
{
    // The records are read in place from this buffer, and alignas(8) keeps their 64-bit fields
    // aligned.
    alignas(8) char buf[32768];
    for (;;) {
        // Reading continues from the descriptor's current offset, and 0 means the listing is
        // finished.
        ssize_t n = retry([&] { return ::getdents64(fd, buf, sizeof buf); });
        if (n == -1) {
            // The error goes into the listing rather than being returned, and entries gathered
            // before it are kept.
            out.error = Error{os_error_text(errno), errno};
            return;
        }
        if (n == 0)
            return;
        // Room for the whole batch at once instead of growing step by step.
        size_t batch = 0;
        // The first pass only counts records by d_reclen. For example, records of 24, 32 and 24
        // bytes with n=80 give batch 3.
        for (ssize_t pos = 0; pos < n; ++batch)
            pos += reinterpret_cast<struct dirent64*>(buf + pos)->d_reclen;
        // Capacity at least doubles, so growth stays amortised. For example, size 10, capacity 16
        // and batch 20 reserve max(30, 32) = 32.
        if (out.entries.capacity() < out.entries.size() + batch)
            out.entries.reserve(std::max(out.entries.size() + batch, 2 * out.entries.capacity()));
        for (ssize_t pos = 0; pos < n;) {
            auto* ent = reinterpret_cast<struct dirent64*>(buf + pos);
            pos += ent->d_reclen;
            const char* name = ent->d_name;
            // The raw bytes are compared to skip "." and ".." without building a string.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            // d_type can be DT_UNKNOWN here, which becomes FileType::unknown.
            out.entries.push_back(DirEntry{std::string(name), type_of_dirent(ent->d_type)});
        }
    }
}
#else
// Without openat2, only the final component refuses a link.
int open_dir_no_links(int dir_fd, const char* path)
{
    return retry([&] { return ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
}

void read_entries(int fd, DirListing& out)
{
    // The DIR stream takes its own descriptor so that `fd` stays usable.
    int dup_fd = ::dup(fd);
    // If dup fails, the error is recorded in the listing and no entries are read.
    if (dup_fd == -1) {
        out.error = Error{os_error_text(errno), errno};
        return;
    }
    // The duplicate shares its file offset with fd, so reading here moves fd's position too.
    // list_dir_fd rewinds before reading for this reason. On success closedir later closes dup_fd.
    // On failure it is closed here by hand, after errno is saved.
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dup_fd);
        out.error = Error{os_error_text(err), err};
        return;
    }
    for (;;) {
        // errno is cleared so that a null result can be told apart as the end or an error.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0)
                out.error = Error{os_error_text(errno), errno};
            break;
        }
        std::string_view name(ent->d_name);
        if (name == "." || name == "..")
            continue;
        out.entries.push_back(DirEntry{std::string(name), type_of_dirent(ent->d_type)});
    }
    ::closedir(dir);
}
#endif

} // namespace

// Reports this thread's count of block input operations, and can be read before and after some
// work to get the difference. Returns nullopt where RUSAGE_THREAD is not defined or getrusage
// fails.
std::optional<uint64_t> thread_block_reads()
{
#ifdef RUSAGE_THREAD
    struct rusage ru {};
    if (::getrusage(RUSAGE_THREAD, &ru) == 0)
        return static_cast<uint64_t>(ru.ru_inblock);
#endif
    return std::nullopt;
}

// A path is resolved from the current directory under the same link rules as a walk.
Result<Fd> open_dir_no_symlinks(const Path& path)
{
    if (detail::has_nul(path))
        return os_failure(EINVAL);
    int fd = open_dir_no_links(AT_FDCWD, path.c_str());
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

namespace {
// Moving the new descriptor into out.fd closes whatever descriptor the listing held before.
// Entries and error are reset, so one DirListing can be reused across directories.
void read_listing(int fd, DirListing& out)
{
    out.fd = Fd(fd);
    out.entries.clear();
    out.error.reset();
    read_entries(fd, out);
}
} // namespace

// Returns an error only when the open fails. Errors while reading are left in out.error, so
// callers must check both.
Status list_dir_nofollow(const Path& path, DirListing& out)
{
    if (detail::has_nul(path))
        return os_failure(EINVAL);
    int fd = open_dir_no_links(AT_FDCWD, path.c_str());
    if (fd == -1)
        return os_failure(errno);
    read_listing(fd, out);
    return {};
}

Status list_dir_at_nofollow(int dir_fd, const std::string& name, DirListing& out)
{
    // name must be exactly one entry: empty names, ".", "..", any slash and any NUL give EINVAL.
    // This keeps the open inside dir_fd.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        detail::has_nul(name))
        return os_failure(EINVAL);
    int fd = open_dir_no_links(dir_fd, name.c_str());
    if (fd == -1)
        return os_failure(errno);
    read_listing(fd, out);
    return {};
}

} // namespace relocate::sys

namespace relocate::sys {

Result<Fd> open_dir_nofollow(const Path& path)
{
    if (detail::has_nul(path))
        return os_failure(EINVAL);
    int fd = open_dir_no_links(AT_FDCWD, path.c_str());
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

// A plain openat, so O_NOFOLLOW refuses a link only in the last component.
Result<Fd> open_dir_at(int dirfd, const std::string& name)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    int fd = retry([&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

// Caching::uncached adds O_DIRECT where it exists, or sets F_NOCACHE after the open on systems
// that lack it.
Result<Fd> open_read_at(int dirfd, const std::string& name, Caching caching)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#if defined(O_DIRECT)
    if (caching == Caching::uncached)
        flags |= O_DIRECT;
#endif
    int fd = retry([&] { return ::openat(dirfd, name.c_str(), flags); });
    if (fd == -1)
        return os_failure(errno);
#if !defined(O_DIRECT) && defined(F_NOCACHE)
    // fd is still a raw int here, so it is closed by hand. errno is saved before the close, which
    // could change it.
    if (caching == Caching::uncached && ::fcntl(fd, F_NOCACHE, 1) == -1) {
        int err = errno;
        ::close(fd);
        return os_failure(err);
    }
#endif
    (void)caching;
    return Fd(fd);
}

// Uses the same open flags as create_exclusive_at, so an existing name or a link fails.
Result<Fd> create_at(int dirfd, const std::string& name, mode_t mode)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    int fd = retry(
        [&] { return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Status mkdir_at(int dirfd, const std::string& name, mode_t mode)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    return ok_or_errno(::mkdirat(dirfd, name.c_str(), mode));
}

Status symlink_at(const std::string& text, int dirfd, const std::string& name)
{
    if (bad_name(name) || detail::has_nul(text))
        return os_failure(EINVAL);
    return ok_or_errno(::symlinkat(text.c_str(), dirfd, name.c_str()));
}

// Grows the buffer by doubling, in the same way as readlink.
Result<std::string> readlink_at(int dirfd, const std::string& name)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n == -1)
            return os_failure(errno);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Both names are resolved in the same directory, and an existing target is replaced.
Status rename_at(int dirfd, const std::string& from, const std::string& to)
{
    if (bad_name(from) || bad_name(to))
        return os_failure(EINVAL);
    return ok_or_errno(::renameat(dirfd, from.c_str(), dirfd, to.c_str()));
}

Status unlink_at(int dirfd, const std::string& name)
{
    if (bad_name(name))
        return os_failure(EINVAL);
    return ok_or_errno(::unlinkat(dirfd, name.c_str(), 0));
}

// F_DUPFD_CLOEXEC returns the lowest free number marked close-on-exec. The copy shares its file
// offset and status flags with fd.
Result<Fd> dup(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1)
        return os_failure(errno);
    return Fd(copy);
}

// Opens a path one component at a time from root, each step with O_NOFOLLOW, so no link at any
// level is followed. ".." gives EINVAL, and empty and "." components are skipped. For example,
// "a//b/./c" opens a, then b, then c, and a leading slash only adds an empty component. An empty
// path returns a copy of root.
Result<Fd> open_beneath(int root, const Path& relative)
{
    // Working on a copy means replacing here never closes the caller's root.
    auto here = dup(root);
    if (!here)
        return here;
    size_t i = 0;
    while (i < relative.size()) {
        size_t j = relative.find('/', i);
        if (j == Path::npos)
            j = relative.size();
        std::string name = relative.substr(i, j - i);
        i = j + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return os_failure(EINVAL);
        // A trailing slash forces a directory. In "a/b/", b has j=3, which is below 4, so it is
        // opened with O_DIRECTORY.
        const bool last = j >= relative.size();
        int fd = retry([&] {
            return ::openat(here->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                                           (last ? 0 : O_DIRECTORY));
        });
        if (fd == -1)
            return os_failure(errno);
        // Assigning the new Fd closes the previous level's descriptor.
        here = Fd(fd);
    }
    return here;
}

// Rewinds first, because an earlier listing may have left the offset at the end. Unlike
// list_dir_nofollow, a read error is returned here.
Result<std::vector<DirEntry>> list_dir_fd(int dirfd)
{
    if (::lseek(dirfd, 0, SEEK_SET) == -1)
        return os_failure(errno);
    DirListing listing;
    read_entries(dirfd, listing);
    if (listing.error)
        return std::unexpected(*listing.error);
    return std::move(listing.entries);
}

Status ftruncate(int fd, uint64_t length)
{
    return ok_or_errno(retry([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }));
}

// Reads the status flags with F_GETFL and writes them back without O_DIRECT, so the other flags
// are kept. The F_NOCACHE branch turns caching back on.
Status clear_direct(int fd)
{
#if defined(O_DIRECT)
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return os_failure(errno);
    return ok_or_errno(::fcntl(fd, F_SETFL, flags & ~O_DIRECT));
#elif defined(F_NOCACHE)
    return ok_or_errno(::fcntl(fd, F_NOCACHE, 0));
#else
    (void)fd;
    return {};
#endif
}

// Sets both the access and the modification times explicitly.
Status futimens_both(int fd, const struct timespec& atime, const struct timespec& mtime)
{
    struct timespec times[2] = {atime, mtime};
    return ok_or_errno(::futimens(fd, times));
}

// SEEK_DATA finds the next data at or after offset, and SEEK_HOLE finds the next hole. ENXIO means
// there is no more data there, or the offset is past the end, and gives nullopt.
Result<std::optional<uint64_t>> seek(int fd, uint64_t offset, SeekKind kind)
{
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    off_t at = ::lseek(fd, static_cast<off_t>(offset), kind == SeekKind::data ? SEEK_DATA : SEEK_HOLE);
    if (at == -1) {
        if (errno == ENXIO)
            return std::optional<uint64_t>{};
        // No hole information here: the whole rest of the file is data.
        if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP)
            return kind == SeekKind::data ? std::optional<uint64_t>{offset} : std::optional<uint64_t>{};
        return os_failure(errno);
    }
    return std::optional<uint64_t>{static_cast<uint64_t>(at)};
#else
    (void)fd;
    // With no hole support, the rest of the file counts as data: data starts at offset and there
    // is no hole.
    return kind == SeekKind::data ? std::optional<uint64_t>{offset} : std::optional<uint64_t>{};
#endif
}

Result<size_t> copy_range_at(int in_fd, uint64_t in_off, int out_fd, uint64_t out_off, size_t length)
{
#if defined(__linux__)
    // The kernel advances a and b, but they are locals, so the descriptors' own offsets stay
    // unchanged. The caller must add the returned count to its offsets.
    loff_t a = static_cast<loff_t>(in_off);
    loff_t b = static_cast<loff_t>(out_off);
    ssize_t n = retry([&] { return ::copy_file_range(in_fd, &a, out_fd, &b, length, 0); });
    if (n == -1)
        return os_failure(errno);
    return static_cast<size_t>(n);
#else
    (void)in_fd;
    (void)in_off;
    (void)out_fd;
    (void)out_off;
    (void)length;
    return os_failure(ENOTSUP);
#endif
}

// pread leaves the file offset unchanged and may return a short count, with 0 at end of file.
Result<size_t> pread(int fd, std::span<char> buf, uint64_t offset)
{
    ssize_t n = retry([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n == -1)
        return os_failure(errno);
    return static_cast<size_t>(n);
}

// offset moves with each partial write. For example, 10 bytes at 100 with 6 accepted sends the
// remaining 4 to 106.
Status pwrite_all(int fd, std::string_view data, uint64_t offset)
{
    while (!data.empty()) {
        ssize_t n = retry([&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
        if (n == -1)
            return os_failure(errno);
        if (n == 0)
            return failure("failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

// When f_files is 0, available keeps InodeInfo's default.
Result<InodeInfo> statvfs_inodes(const Path& path)
{
    if (detail::has_nul(path))
        return os_failure(EINVAL);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == -1)
        return os_failure(errno);
    InodeInfo out;
    // A file system without a fixed inode table reports 0 inodes in all.
    if (vfs.f_files != 0)
        out.available = static_cast<uint64_t>(vfs.f_favail);
    return out;
}

// Reports the soft limit. Returns nullopt if the query fails or the limit is unlimited.
std::optional<uint64_t> open_file_limit()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<uint64_t>(rl.rlim_cur);
}

} // namespace relocate::sys
