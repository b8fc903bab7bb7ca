#include "relocate-core/copy.h"

#include "relocate-core/sys.h"
#include "relocate-core/walk.h"

#include "attributes.h"
#include "flusher.h"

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

// Attributes first, then the time, then the bits: setting a user attribute
// needs write permission on the file, so a read-only mode must come last, and
// neither attributes nor a mode change touch the modification time. Both the
// bits and the time are read back: some disks (exFAT, FAT) accept a change
// and silently keep their own value, and a copy whose private files became
// 0777 or whose times moved must not pass as faithful. The time is read back
// after the flush (PendingFlush), when no write-back of the disk's own can
// replace it any more. Losses the user accepted (shown beforehand) let the
// destination keep its own bits and refuse attributes instead.
Status apply_metadata(const struct stat& from_st, int from_fd, int to_fd, const AcceptedLosses& accepted)
{
    if (auto st = copy_attributes(from_fd, to_fd, AclRule::skip, accepted.xattrs); !st)
        return st;
    // A destination that loses anything the user was shown may be one that
    // drops a time set alone.
    if (auto st = set_mtime(to_fd, sys::mtime_of(from_st), accepted.any()); !st)
        return st;
    if (auto st = sys::fchmod(to_fd, from_st.st_mode & 07777); !st && !accepted.permissions)
        return st;
    if (accepted.permissions)
        return {};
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

// Files copied before the hook point "between files" is reached.
constexpr uint64_t between_files_count = 30;

class TreeCopier {
public:
    TreeCopier(const Path& source_text, const Path& target_text, CopyCounters& counters, Progress& progress,
               const CopyOptions& options)
        : m_source_text(source_text), m_target_text(target_text), m_counters(counters), m_progress(progress),
          m_options(options), m_flusher(options), m_buffer(copy_chunk_size)
    {
    }

    Status run(int source_root, int destination, const std::string& name, sys::Fd& created)
    {
        Status st = copy(source_root, destination, name, created);
        Status flushed = m_flusher.finish();
        if (!st)
            return st;
        return flushed;
    }

private:
    void reach(HookPoint point)
    {
        if (m_options.hooks)
            m_options.hooks->reach(point);
    }

    Path shown(const Path& relative) const { return relative.empty() ? m_target_text : join(m_target_text, relative); }

    Status copy(int source_root, int destination, const std::string& name, sys::Fd& created)
    {
        if (auto st = sys::mkdir_at(destination, name, 0777); !st)
            return st;
        auto target = sys::open_dir_at(destination, name);
        if (!target)
            return std::unexpected(target.error());
        auto held = sys::dup(target->get());
        if (!held)
            return std::unexpected(held.error());
        created = std::move(*held);
        // The new top folder's own entry lives in the destination folder.
        if (auto parent = sys::dup(destination))
            (void)m_flusher.submit(std::move(*parent));
        if (m_options.target_created)
            if (auto st = m_options.target_created(created.get()); !st)
                return st;
        reach(HookPoint::target_created);

        WalkCallbacks cb;
        cb.error = [](const Path&, const Error& e) -> Status { return std::unexpected(e); };
        cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
            Path from = join(m_source_text, e.relative);
            if (auto st = m_progress.report(phase_copying, m_counters.files, m_counters.bytes, from); !st)
                return std::unexpected(st.error());
            switch (e.type) {
            case sys::FileType::directory:
                return WalkStep::go_on; // created by `mirror`
            case sys::FileType::symlink: {
                auto text = sys::readlink_at(e.dir_fd, e.name);
                if (!text)
                    return std::unexpected(text.error());
                if (auto st = sys::symlink_at(*text, e.mirror_fd, e.name); !st)
                    return std::unexpected(st.error());
                count_file();
                return WalkStep::go_on;
            }
            case sys::FileType::regular:
                if (auto st = copy_file(e, from); !st)
                    return std::unexpected(st.error());
                return WalkStep::go_on;
            default:
                return failure(std::string(special_file_text));
            }
        };
        cb.mirror = [&](const WalkEntry& e) -> Result<sys::Fd> {
            if (auto st = sys::mkdir_at(e.mirror_fd, e.name, 0777); !st)
                return std::unexpected(st.error());
            return sys::open_dir_at(e.mirror_fd, e.name);
        };
        // A folder gets its bits and time only once its content is in place:
        // a read-only folder could not be filled after. Its entries must
        // reach the device too, or a flushed file could be unreachable after
        // a power loss.
        cb.leave = [&](int dir_fd, const Path& relative, sys::Fd& mirror) -> Status {
            auto st = sys::fstat(dir_fd);
            if (!st)
                return std::unexpected(st.error());
            if (auto applied = apply_metadata(*st, dir_fd, mirror.get(), m_options.accepted); !applied)
                return applied;
            return m_flusher.submit(PendingFlush{std::move(mirror), sys::mtime_of(*st), shown(relative),
                                                 m_options.accepted.time_precision_ns, m_options.accepted.any()});
        };
        return walk_at(source_root, std::move(*target), cb);
    }

    void count_file()
    {
        ++m_counters.files;
        if (m_counters.files == between_files_count)
            reach(HookPoint::between_files);
    }

    // Moves [from, to) of the file, in pieces, reporting after each.
    Status copy_range(int src, int dst, uint64_t from, uint64_t to, const Path& shown_source, bool& kernel_copy)
    {
        uint64_t at = from;
        while (at < to) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(copy_chunk_size, to - at));
            size_t n = 0;
            if (kernel_copy) {
                auto copied = sys::copy_range_at(src, at, dst, at, want);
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
                auto got = sys::pread(src, std::span<char>(m_buffer.data(), want), at);
                if (!got)
                    return std::unexpected(got.error());
                n = *got;
                if (n == 0)
                    return {}; // the file shrank; the comparison will tell
                if (auto st = sys::pwrite_all(dst, std::string_view(m_buffer.data(), n), at); !st)
                    return st;
            }
            at += n;
            m_counters.bytes += n;
            if (!m_mid_file_reached && at < to) {
                m_mid_file_reached = true;
                reach(HookPoint::mid_file);
            }
            if (auto st = m_progress.report(phase_copying, m_counters.files, m_counters.bytes, shown_source); !st)
                return st;
        }
        return {};
    }

    // Copies the data ranges only (found with SEEK_DATA/SEEK_HOLE), so a
    // sparse file stays sparse; the holes read as zeros on both sides, and
    // count as copied bytes like the data.
    Status copy_file(const WalkEntry& e, const Path& shown_source)
    {
        auto src = sys::open_read_at(e.dir_fd, e.name);
        if (!src)
            return std::unexpected(src.error());
        auto src_st = sys::fstat(src->get());
        if (!src_st)
            return std::unexpected(src_st.error());
        if (sys::type_of_mode(src_st->st_mode) != sys::FileType::regular)
            return failure(std::string(special_file_text));
        auto dst = sys::create_at(e.mirror_fd, e.name, 0666);
        if (!dst)
            return std::unexpected(dst.error());

        const uint64_t size = static_cast<uint64_t>(src_st->st_size);
        bool kernel_copy = true;
        uint64_t at = 0;
        while (at < size) {
            auto data = sys::seek(src->get(), at, sys::SeekKind::data);
            if (!data)
                return std::unexpected(data.error());
            uint64_t data_at = data->value_or(size);
            m_counters.bytes += std::min(data_at, size) - at; // the hole before it
            if (data_at >= size)
                break;
            auto hole = sys::seek(src->get(), data_at, sys::SeekKind::hole);
            if (!hole)
                return std::unexpected(hole.error());
            uint64_t end = std::min(hole->value_or(size), size);
            if (auto st = copy_range(src->get(), dst->get(), data_at, end, shown_source, kernel_copy); !st)
                return st;
            at = end;
        }
        // Only a file that ends in a hole is short of its size here; FAT
        // through FUSE refuses any truncation, even to the size it has.
        if (at != size)
            if (auto st = sys::ftruncate(dst->get(), size); !st)
                return st;

        // The bits and time as they are now, after the content was read.
        auto final_st = sys::fstat(src->get());
        if (!final_st)
            return std::unexpected(final_st.error());
        if (auto st = apply_metadata(*final_st, src->get(), dst->get(), m_options.accepted); !st)
            return st;
        count_file();
        sys::start_writeback(dst->get());
        return m_flusher.submit(PendingFlush{std::move(*dst), sys::mtime_of(*final_st), shown(e.relative),
                                             m_options.accepted.time_precision_ns, m_options.accepted.any()});
    }

    const Path& m_source_text;
    const Path& m_target_text;
    CopyCounters& m_counters;
    Progress& m_progress;
    const CopyOptions& m_options;
    Flusher m_flusher;
    std::vector<char> m_buffer;
    bool m_mid_file_reached = false;
};

} // namespace

Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress)
{
    return copy_tree(source, target, counters, progress, CopyOptions{});
}

Status copy_tree(const Path& source, const Path& target, CopyCounters& counters, Progress& progress,
                 const CopyOptions& options)
{
    auto from = sys::open_dir_nofollow(source);
    if (!from)
        return std::unexpected(from.error());
    const Path parent = parent_of(target);
    const std::string name(last_name(target));
    if (parent.empty() || name.empty() || name == "." || name == "..")
        return os_failure(EINVAL);
    auto destination = sys::open_dir_nofollow(parent);
    if (!destination)
        return std::unexpected(destination.error());
    sys::Fd created;
    return copy_tree_at(from->get(), destination->get(), name, source, target, counters, progress, options, created);
}

Status copy_tree_at(int source_root, int destination, const std::string& name, const Path& source_text,
                    const Path& target_text, CopyCounters& counters, Progress& progress, const CopyOptions& options,
                    sys::Fd& created)
{
    TreeCopier copier(source_text, target_text, counters, progress, options);
    return copier.run(source_root, destination, name, created);
}

Status copy_metadata(const Path& source, const Path& target)
{
    auto from = sys::open_read_nofollow(source);
    if (!from)
        return std::unexpected(from.error());
    auto st = sys::fstat(from->get());
    if (!st)
        return std::unexpected(st.error());
    auto fd = sys::open_read(target);
    if (!fd)
        return std::unexpected(fd.error());
    if (auto applied = apply_metadata(*st, from->get(), fd->get(), AcceptedLosses{}); !applied)
        return applied;
    PendingFlush check{std::move(*fd), sys::mtime_of(*st), target};
    return Flusher::check_time(check);
}

} // namespace relocate
