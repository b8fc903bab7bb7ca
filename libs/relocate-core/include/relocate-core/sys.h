#pragma once

// The thin operating-system layer: every system call the core makes goes
// through here once, returns a Result with the system's error text, and is
// retried on EINTR where that is safe (never close). A macOS port replaces
// the few platform-specific bodies in sys.cpp (full flush, cache drop, xattrs).

#include "relocate-core/error.h"
#include "relocate-core/paths.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace relocate::sys {

enum class FileType { unknown, regular, directory, symlink, fifo, socket, char_device, block_device };

FileType type_of_mode(mode_t mode);
// The type a directory listing reports (DT_*); unknown when it leaves it open.
FileType type_of_dirent(unsigned char d_type);

// A status's modification time (st_mtimespec on macOS, st_mtim elsewhere).
inline const struct timespec& mtime_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

struct DirEntry {
    std::string name;
    FileType type = FileType::unknown; // unknown when the listing does not tell
};

// An owned file descriptor, closed once on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    // Closes now and reports the close error (write-back errors surface here).
    Status close();

private:
    int m_fd = -1;
};

// Status of a path without following a final symbolic link.
Result<struct stat> lstat(const Path& path);
// Status of a path, following links.
Result<struct stat> stat(const Path& path);
Result<struct stat> fstat(int fd);
Result<struct stat> fstatat(int dirfd, const std::string& name, bool follow);

// Canonical absolute path, every link, "." and ".." resolved.
Result<Path> canonicalize(const Path& path);
Result<Path> current_dir();

// Reads a whole directory listing in the system's order ("." and ".."
// excluded) and closes the directory before returning, so walks never hold
// one open directory per level.
Result<std::vector<DirEntry>> list_dir(const Path& path);

Result<Fd> open_read(const Path& path);
// Creates a new file exclusively (fails if anything exists at the path).
Result<Fd> create_exclusive(const Path& path, mode_t mode);
Result<Fd> open_dir_fd(const Path& path);

// One read of at most buf.size() bytes; 0 at end of file.
Result<size_t> read(int fd, std::span<char> buf);
// Reads until end of file.
Result<std::string> read_all(int fd);
Result<std::string> read_file(const Path& path);
// Writes every byte, continuing after short writes; a write that accepts no
// bytes fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);

// Forces the file's data to stable storage with the platform's strongest
// flush (F_FULLFSYNC on macOS, fsync elsewhere). Retried only on EINTR.
Status full_flush(int fd);
// Cuts an open file back to `size` bytes and moves its offset there.
Status truncate_to(int fd, uint64_t size);
// Flushes a directory's entries (after a rename inside it).
Status flush_dir(const Path& path);
// Asks the system to start writing the file's dirty pages back now without
// waiting; a later full_flush then has little left to do. Best effort.
void start_writeback(int fd);
// Drops the file's cached pages so the next read comes from the device.
// Best effort; call after the data has been flushed.
void drop_cache(int fd);

Status mkdir(const Path& path, mode_t mode);
Status symlink(const std::string& text, const Path& path);
Result<std::string> readlink(const Path& path);
Status chmod(const Path& path, mode_t mode);
Status fchmod(int fd, mode_t mode);
Status futimens_mtime(int fd, const struct timespec& mtime);
Status rename(const Path& from, const Path& to);

struct SpaceInfo {
    uint64_t available = 0; // f_bavail * f_frsize
    uint64_t total = 0;     // f_blocks * f_frsize; 0 where the file system does not tell
};
Result<SpaceInfo> statvfs(const Path& path);

// Extended attributes, never following a final symbolic link.
Result<std::vector<std::string>> list_xattrs(const Path& path);
// std::nullopt when the attribute does not exist (any more).
Result<std::optional<std::string>> get_xattr(const Path& path, const std::string& name);
Status set_xattr(const Path& path, const std::string& name, std::string_view value);
// The same, on an open descriptor (the file itself, no link involved).
Result<std::vector<std::string>> list_xattrs_fd(int fd);
Result<std::optional<std::string>> get_xattr_fd(int fd, const std::string& name);
Status set_xattr_fd(int fd, const std::string& name, std::string_view value);

// Opens for reading without waiting for a writer: a named pipe that took a
// file's place after it was listed reads as empty instead of blocking.
Result<Fd> open_read_nonblocking(const Path& path);
// Reads a whole file through open_read_nonblocking.
Result<std::string> read_file_nonblocking(const Path& path);
// Removes one directory entry (never a directory).
Status unlink(const Path& path);

// Opens an existing regular file for reading without following a final
// link and without blocking on a FIFO that was swapped in after its type was
// read (the caller checks the type with fstat).
Result<Fd> open_read_nofollow(const Path& path);

// One in-kernel copy of at most `length` bytes between the two descriptors'
// current offsets; 0 at end of input. Fails with the system's error where the
// kernel cannot copy between these files (the caller then reads and writes).
Result<size_t> copy_range(int in_fd, int out_fd, size_t length);

// Opens a file that serves only as an advisory lock, creating it when missing.
Result<Fd> open_lock_file(const Path& path, mode_t mode);
enum class LockMode { shared, exclusive };
// Takes a whole-file advisory lock without waiting. The lock belongs to the
// open file (not the process) and ends when it is closed; when another open
// file holds a conflicting lock this fails with EWOULDBLOCK.
Status try_lock(int fd, LockMode mode);

// Entries of one folder held open as a descriptor (the application's data
// folder): each call names a single entry of that folder, never a path, and
// never follows a link in the entry's place.
//
// Creates a new regular file for writing; fails with EEXIST when anything,
// a dangling link included, has the name.
Result<Fd> create_new_in(int dirfd, const std::string& name, mode_t mode);
// Opens an existing entry for reading without following a link (ELOOP) and
// without blocking on a FIFO; the caller checks its type with fstat.
Result<Fd> open_read_in(int dirfd, const std::string& name);
// Removes one non-directory entry.
Status remove_in(int dirfd, const std::string& name);
// Renames one entry over another of the same folder in one step.
Status rename_in(int dirfd, const std::string& from, const std::string& to);
// Gives the open file `bytes` bytes of disk space now, so that a later
// release of the file hands that space back (posix_fallocate; written out
// where the system has no preallocation).
Status preallocate(int fd, uint64_t bytes);

// A directory read through an open descriptor, for walks that query their
// entries relative to it (fstatat) instead of by full path.
struct DirListing {
    Fd fd;                        // still open: entries can be queried relative to it
    std::vector<DirEntry> entries; // in the system's order, "." and ".." excluded
    std::optional<Error> error;   // a read error that cut the listing short after `entries`
};
// Opens the directory without following any symbolic link on the way (where
// the system can refuse them; at least the final one) and reads its listing
// into `out`, replacing its descriptor, entries and error. The room of the
// entries is kept, so a walk that lists folder after folder through one
// DirListing allocates it once.
Status list_dir_nofollow(const Path& path, DirListing& out);
// The same for the entry `name` (one path component) of the open directory
// `dir_fd`: no path is resolved again, and a final link is refused.
Status list_dir_at_nofollow(int dir_fd, const std::string& name, DirListing& out);

// Opens a file for reads that bypass the page cache (O_DIRECT; F_NOCACHE on
// macOS), not following a final link and not blocking on a FIFO. Reads then
// need a buffer aligned to direct_io_alignment and a length that is a
// multiple of it. Fails where the file system cannot read directly.
inline constexpr size_t direct_io_alignment = 4096;
Result<Fd> open_read_uncached(const Path& path);

// Blocks the calling thread has read from storage so far, or nothing where
// the system does not tell: a walk uses it to notice that the cache is cold.
std::optional<uint64_t> thread_block_reads();

// Writes back all dirty data of the file system holding `fd` and waits for
// it (syncfs; sync elsewhere). Best effort: it only makes the per-file full
// flushes that follow cheap, it replaces none of them.
void sync_filesystem(int fd);

// Descriptor-relative calls: once a folder has been opened and checked, work
// on its entries through the descriptor, so a path swapped afterwards cannot
// redirect the work (sys_at.cpp).

// Opens a directory refusing a symbolic link anywhere on the path where the
// system can (openat2), at least the final one elsewhere.
Result<Fd> open_dir_no_symlinks(const Path& path);
// Creates a new file exclusively in `dirfd` (O_EXCL, no link followed).
Result<Fd> create_exclusive_at(int dirfd, const std::string& name, mode_t mode);
// Renames without ever replacing: fails with EEXIST when `to` exists.
Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// Renames, replacing `to` (used for files the program owns).
Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// --- Calls relative to an open directory ------------------------------------
// Once a folder has been checked, the walks and the copy act relative to its
// descriptor: a path swapped for a link after the check cannot redirect them.
// None of these follows a symbolic link in the last step.

// Opens a directory by path without following any link on the way (where the
// system can refuse them; at least the final one).
Result<Fd> open_dir_nofollow(const Path& path);
// Opens the subdirectory `name` of `dirfd`, never following a link.
Result<Fd> open_dir_at(int dirfd, const std::string& name);
// Opens the regular file `name` of `dirfd` for reading, never following a
// link and never blocking on a FIFO that took its place (the caller checks
// the type with fstat). `uncached` bypasses the page cache (fails with EINVAL
// where the file system cannot).
enum class Caching { cached, uncached };
Result<Fd> open_read_at(int dirfd, const std::string& name, Caching caching = Caching::cached);
// Creates the new file `name` in `dirfd` for writing: fails when anything,
// also a link, exists at the name.
Result<Fd> create_at(int dirfd, const std::string& name, mode_t mode);
Status mkdir_at(int dirfd, const std::string& name, mode_t mode);
Status symlink_at(const std::string& text, int dirfd, const std::string& name);
Result<std::string> readlink_at(int dirfd, const std::string& name);
Status rename_at(int dirfd, const std::string& from, const std::string& to);
Status unlink_at(int dirfd, const std::string& name);
Result<Fd> dup(int fd);
// Opens the entry at `relative` below the open folder `root` for reading,
// one name at a time, never following a link (folders on the way included);
// an empty path opens `root` again.
Result<Fd> open_beneath(int root, const Path& relative);
// The whole listing of an open directory, read from its start ("." and ".."
// excluded).
Result<std::vector<DirEntry>> list_dir_fd(int dirfd);
Status ftruncate(int fd, uint64_t length);
// Turns reads that bypass the cache back into cached reads on this descriptor.
Status clear_direct(int fd);
// Access and modification time of an open file, to the nanosecond.
Status futimens_both(int fd, const struct timespec& atime, const struct timespec& mtime);

// The next offset at or after `offset` where data (or a hole) begins. Data:
// nothing when only holes follow. Hole: nothing when data runs to the end.
// Where the file system cannot tell, the whole rest of the file is data.
enum class SeekKind { data, hole };
Result<std::optional<uint64_t>> seek(int fd, uint64_t offset, SeekKind kind);
// One in-kernel copy of at most `length` bytes from `in_off` to `out_off`
// (explicit offsets; the descriptors' own offsets are not used).
Result<size_t> copy_range_at(int in_fd, uint64_t in_off, int out_fd, uint64_t out_off, size_t length);
Result<size_t> pread(int fd, std::span<char> buf, uint64_t offset);
Status pwrite_all(int fd, std::string_view data, uint64_t offset);

struct InodeInfo {
    std::optional<uint64_t> available; // f_favail, when the file system has a finite inode table
};
Result<InodeInfo> statvfs_inodes(const Path& path);

// The file system holding an open file or folder (sys_fs.cpp).
struct FileSystemType {
    // The type's name as the mount table gives it ("ext4", "tmpfs",
    // "fuse.fusefat"...; f_fstypename on macOS), or the name of the magic
    // number when the table does not list the file's device. A "fuseblk"
    // mount gets the kind its device's boot sector names, when readable
    // ("fuseblk.exfat", "fuseblk.ntfs").
    std::string name;
    // FUSE mounts: the source the mount table gives (the device or program).
    std::string source;
    uint64_t magic = 0; // statfs f_type (0 on macOS)
};
Result<FileSystemType> filesystem_type(int fd);
// Removes the empty folder `name` of `dirfd`.
Status rmdir_at(int dirfd, const std::string& name);

// The soft limit on open descriptors of the process, when finite.
std::optional<uint64_t> open_file_limit();


} // namespace relocate::sys
