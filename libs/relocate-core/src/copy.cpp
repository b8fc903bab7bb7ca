#include "relocate-core/copy.h"

#include "relocate-core/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace relocate {

namespace {

const struct timespec& mtime_of(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// Access control lists are not part of what a copy carries over; on Linux
// they appear as attributes under this prefix.
bool is_acl_attribute(std::string_view name) { return name.starts_with("system.posix_acl_"); }

// Where the attributes of the source come from: its open descriptor (a file
// being copied) or its path, never following a final link.
struct AttrSource {
    const Path* path = nullptr;
    int fd = -1;
};

Status copy_attributes(const AttrSource& from, int to_fd)
{
    auto names = from.path ? sys::list_xattrs(*from.path) : sys::list_xattrs_fd(from.fd);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (is_acl_attribute(name))
            continue;
        auto value = from.path ? sys::get_xattr(*from.path, name) : sys::get_xattr_fd(from.fd, name);
        if (!value)
            return std::unexpected(value.error());
        if (!value->has_value())
            continue; // removed since the listing
        if (auto st = sys::set_xattr_fd(to_fd, name, **value); !st)
            return st;
    }
    return {};
}

// Attributes first, then the time, then the bits: setting a user attribute
// needs write permission on the file, so a read-only mode must come last, and
// neither attributes nor a mode change touch the modification time.
Status apply_metadata(const struct stat& from_st, const AttrSource& from, int to_fd)
{
    if (auto st = copy_attributes(from, to_fd); !st)
        return st;
    if (auto st = sys::futimens_mtime(to_fd, mtime_of(from_st)); !st)
        return st;
    if (auto st = sys::fchmod(to_fd, from_st.st_mode & 07777); !st)
        return st;
    // Some disks (exFAT, FAT) accept the change and silently keep their own
    // bits; a copy whose scripts and private files all became 0777 must not
    // pass as a faithful copy.
    auto now = sys::fstat(to_fd);
    if (!now)
        return std::unexpected(now.error());
    if ((now->st_mode & 0777) != (from_st.st_mode & 0777)) {
        char text[96];
        std::snprintf(text, sizeof text, "permission bits not kept by the destination (%04o became %04o)",
                      static_cast<unsigned>(from_st.st_mode & 0777), static_cast<unsigned>(now->st_mode & 0777));
        return failure(text);
    }
    return {};
}

bool kernel_copy_unsupported(int code)
{
    return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP || code == EINVAL ||
           code == EBADF;
}

// Flushes finished files (and directories) to stable storage on background
// threads while the copy goes on. Each flush is the platform's full flush,
// retried only when a signal interrupts it; the first failure is kept and
// makes the copy fail. After a file's data is on the device its cached pages
// are dropped, so the later comparison reads what the device holds.
class Flusher {
public:
    explicit Flusher(const CopyOptions& options)
        : m_max_pending(options.max_pending_flushes == 0 ? 1 : options.max_pending_flushes)
    {
        for (unsigned i = 0; i < options.flush_threads; ++i) {
            try {
                m_threads.emplace_back([this] { run(); });
            } catch (...) {
                break; // fewer threads; with none, flushes happen inline
            }
        }
    }

    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    ~Flusher() { (void)finish(); }

    // Takes ownership of the descriptor. Blocks while too many flushes are
    // pending. Returns the first failure seen so far.
    Status submit(sys::Fd fd)
    {
        if (m_threads.empty()) {
            flush_one(fd);
            return current_error();
        }
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [&] { return m_queue.size() + m_busy < m_max_pending; });
        m_queue.push_back(std::move(fd));
        m_work.notify_one();
        if (m_error)
            return std::unexpected(*m_error);
        return {};
    }

    Status current_error()
    {
        std::lock_guard lock(m_mutex);
        if (m_error)
            return std::unexpected(*m_error);
        return {};
    }

    // Waits until every submitted descriptor is flushed and closed.
    Status finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_work.notify_all();
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
        m_threads.clear();
        return current_error();
    }

private:
    // Takes every file waiting so far as one batch: one write-back of the
    // whole file system first, then each file's own full flush, which then
    // finds its data already written and costs little. Concurrent batches
    // let the device merge their cache flushes.
    void run()
    {
        for (;;) {
            std::vector<sys::Fd> batch;
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [&] { return m_closing || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                size_t take = std::max<size_t>(1, m_queue.size() / 2);
                for (size_t i = 0; i < take; ++i) {
                    batch.push_back(std::move(m_queue.front()));
                    m_queue.pop_front();
                }
                m_busy += batch.size();
            }
            if (batch.size() > 1)
                sys::sync_filesystem(batch.front().get());
            for (auto& fd : batch)
                flush_one(fd);
            {
                std::lock_guard lock(m_mutex);
                m_busy -= batch.size();
            }
            m_space.notify_one();
        }
    }

    void flush_one(sys::Fd& fd)
    {
        bool failed_before = !current_error();
        Status st;
        if (!failed_before)
            st = sys::full_flush(fd.get());
        if (st)
            sys::drop_cache(fd.get());
        Status closed = fd.close();
        if (st && !closed)
            st = closed;
        if (!st) {
            std::lock_guard lock(m_mutex);
            if (!m_error)
                m_error = st.error();
        }
    }

    const size_t m_max_pending;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_space;
    std::deque<sys::Fd> m_queue;
    size_t m_busy = 0;
    bool m_closing = false;
    std::optional<Error> m_error;
    std::vector<std::thread> m_threads;
};

struct CopyFrame {
    Path source;
    Path target;
    std::vector<sys::DirEntry> entries;
    size_t next = 0;
};

class TreeCopier {
public:
    TreeCopier(CopyCounters& counters, Progress& progress, const CopyOptions& options)
        : m_counters(counters), m_progress(progress), m_flusher(options), m_buffer(copy_chunk_size)
    {
    }

    Status run(const Path& source, const Path& target)
    {
        Status st = copy(source, target);
        Status flushed = m_flusher.finish();
        if (!st)
            return st;
        return flushed;
    }

private:
    Status copy(const Path& source, const Path& target)
    {
        if (auto st = sys::mkdir(target, 0777); !st)
            return st;
        flush_parent(target);
        std::vector<CopyFrame> stack;
        if (auto st = open_frame(source, target, stack); !st)
            return st;
        while (!stack.empty()) {
            CopyFrame& frame = stack.back();
            if (frame.next == frame.entries.size()) {
                // A directory gets its bits and time only once its content is
                // in place: a read-only directory could not be filled after.
                if (auto st = finish_directory(frame.source, frame.target); !st)
                    return st;
                stack.pop_back();
                continue;
            }
            const sys::DirEntry& entry = frame.entries[frame.next++];
            Path from = join(frame.source, entry.name);
            Path to = join(frame.target, entry.name);
            sys::FileType type = entry.type;
            if (type == sys::FileType::unknown) {
                auto st = sys::lstat(from);
                if (!st)
                    return std::unexpected(st.error());
                type = sys::type_of_mode(st->st_mode);
            }
            if (auto st = m_progress.report(phase_copying, m_counters.files, m_counters.bytes, from); !st)
                return st;
            switch (type) {
            case sys::FileType::directory:
                // `frame` is not used after this: the push may move it.
                if (auto st = sys::mkdir(to, 0777); !st)
                    return st;
                if (auto st = open_frame(from, to, stack); !st)
                    return st;
                break;
            case sys::FileType::symlink: {
                auto text = sys::readlink(from);
                if (!text)
                    return std::unexpected(text.error());
                if (auto st = sys::symlink(*text, to); !st)
                    return st;
                ++m_counters.files;
                break;
            }
            case sys::FileType::regular:
                if (auto st = copy_file(from, to); !st)
                    return st;
                break;
            default:
                return failure(std::string(special_file_text));
            }
        }
        return {};
    }

    static Status open_frame(const Path& source, const Path& target, std::vector<CopyFrame>& stack)
    {
        auto entries = sys::list_dir(source);
        if (!entries)
            return std::unexpected(entries.error());
        stack.push_back(CopyFrame{source, target, std::move(*entries), 0});
        return {};
    }

    Status finish_directory(const Path& source, const Path& target)
    {
        // Opened before the bits are set, which may take away read permission.
        auto fd = sys::open_dir_fd(target);
        if (!fd)
            return std::unexpected(fd.error());
        auto st = sys::stat(source);
        if (!st)
            return std::unexpected(st.error());
        if (auto applied = apply_metadata(*st, AttrSource{&source, -1}, fd->get()); !applied)
            return applied;
        // The directory's entries must reach the device too, or a flushed file
        // could be unreachable after a power loss.
        return m_flusher.submit(std::move(*fd));
    }

    // The new top folder's own entry lives in the destination folder. Best
    // effort: a destination we may write into but not read stays unflushed.
    void flush_parent(const Path& target)
    {
        Path parent = parent_of(target);
        if (parent.empty())
            return;
        if (auto fd = sys::open_dir_fd(parent))
            (void)m_flusher.submit(std::move(*fd));
    }

    Status copy_file(const Path& from, const Path& to)
    {
        auto src = sys::open_read_nofollow(from);
        if (!src)
            return std::unexpected(src.error());
        auto src_st = sys::fstat(src->get());
        if (!src_st)
            return std::unexpected(src_st.error());
        if (sys::type_of_mode(src_st->st_mode) != sys::FileType::regular)
            return failure(std::string(special_file_text));
        auto dst = sys::create_exclusive(to, 0666);
        if (!dst)
            return std::unexpected(dst.error());

        bool kernel_copy = true;
        for (;;) {
            size_t n = 0;
            if (kernel_copy) {
                auto copied = sys::copy_range(src->get(), dst->get(), copy_chunk_size);
                if (!copied) {
                    if (!kernel_copy_unsupported(copied.error().code))
                        return std::unexpected(copied.error());
                    kernel_copy = false;
                    continue;
                }
                n = *copied;
                if (n == 0) {
                    // Some file systems report 0 before the real end; a plain
                    // read tells the end of the file for sure.
                    kernel_copy = false;
                    continue;
                }
            } else {
                auto got = sys::read(src->get(), m_buffer);
                if (!got)
                    return std::unexpected(got.error());
                n = *got;
                if (n == 0)
                    break;
                if (auto st = sys::write_all(dst->get(), std::string_view(m_buffer.data(), n)); !st)
                    return st;
            }
            m_counters.bytes += n;
            if (auto st = m_progress.report(phase_copying, m_counters.files, m_counters.bytes, from); !st)
                return st;
        }

        // The bits and time as they are now, after the content was read.
        auto final_st = sys::fstat(src->get());
        if (!final_st)
            return std::unexpected(final_st.error());
        if (auto st = apply_metadata(*final_st, AttrSource{nullptr, src->get()}, dst->get()); !st)
            return st;
        ++m_counters.files;
        sys::start_writeback(dst->get());
        return m_flusher.submit(std::move(*dst));
    }

    CopyCounters& m_counters;
    Progress& m_progress;
    Flusher m_flusher;
    std::vector<char> m_buffer;
};

} // namespace

Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress)
{
    return copy_tree(source, target, counters, progress, CopyOptions{});
}

Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress,
                 const CopyOptions& options)
{
    TreeCopier copier(counters, progress, options);
    return copier.run(source, target);
}

Status copy_metadata(const Path& source, const Path& target)
{
    auto st = sys::stat(source);
    if (!st)
        return std::unexpected(st.error());
    auto fd = sys::open_read(target);
    if (!fd)
        return std::unexpected(fd.error());
    return apply_metadata(*st, AttrSource{&source, -1}, fd->get());
}

} // namespace relocate
