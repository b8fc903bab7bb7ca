// Directory listing through an open descriptor, for walks that stay relative
// to the directory they are reading.

#include "relocate-core/sys.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace relocate::sys {

namespace {

#ifdef __linux__
// openat2 refuses a symbolic link anywhere on the path, so a folder swapped
// for a link while a walk runs cannot lead the walk elsewhere. Kernels or
// sandboxes without it get the plain open, which only refuses a final link.
int open_dir_no_links(int dir_fd, const char* path)
{
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
        how.resolve = RESOLVE_NO_SYMLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
                return -1;
            no_openat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    int fd;
    do {
        fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Reads the listing with large getdents64 batches: one system call per
// 32 KiB of entries instead of the C library's smaller buffer and extra
// descriptor for a DIR stream.
void read_entries(int fd, DirListing& out)
{
    alignas(8) char buf[32768];
    for (;;) {
        ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            out.error = Error{os_error_text(errno), errno};
            return;
        }
        if (n == 0)
            return;
        for (ssize_t pos = 0; pos < n;) {
            auto* ent = reinterpret_cast<struct dirent64*>(buf + pos);
            pos += ent->d_reclen;
            const char* name = ent->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            out.entries.push_back(DirEntry{std::string(name), type_of_dirent(ent->d_type)});
        }
    }
}
#else
int open_dir_no_links(int dir_fd, const char* path)
{
    int fd;
    do {
        fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

void read_entries(int fd, DirListing& out)
{
    // The DIR stream takes its own descriptor so that `fd` stays usable.
    int dup_fd = ::dup(fd);
    if (dup_fd == -1) {
        out.error = Error{os_error_text(errno), errno};
        return;
    }
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dup_fd);
        out.error = Error{os_error_text(err), err};
        return;
    }
    for (;;) {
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

std::optional<uint64_t> thread_block_reads()
{
#ifdef RUSAGE_THREAD
    struct rusage ru {};
    if (::getrusage(RUSAGE_THREAD, &ru) == 0)
        return static_cast<uint64_t>(ru.ru_inblock);
#endif
    return std::nullopt;
}

Result<Fd> open_dir_no_symlinks(const Path& path)
{
    if (path.find('\0') != Path::npos)
        return os_failure(EINVAL);
    int fd = open_dir_no_links(AT_FDCWD, path.c_str());
    if (fd == -1)
        return os_failure(errno);
    return Fd(fd);
}

Result<DirListing> list_dir_nofollow(const Path& path)
{
    if (path.find('\0') != Path::npos)
        return os_failure(EINVAL);
    int fd = open_dir_no_links(AT_FDCWD, path.c_str());
    if (fd == -1)
        return os_failure(errno);
    DirListing out;
    out.fd = Fd(fd);
    read_entries(fd, out);
    return out;
}

Result<DirListing> list_dir_at_nofollow(int dir_fd, const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return os_failure(EINVAL);
    int fd = open_dir_no_links(dir_fd, name.c_str());
    if (fd == -1)
        return os_failure(errno);
    DirListing out;
    out.fd = Fd(fd);
    read_entries(fd, out);
    return out;
}

} // namespace relocate::sys
