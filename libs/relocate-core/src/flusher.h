#pragma once

// Background flushing of finished files, shared by the copy and the
// rewriting of references.

#include "relocate-core/copy.h"
#include "relocate-core/sys.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace relocate {

// A finished file (or folder) waiting for its flush. With `mtime`, the time
// is read back once the data is on the device: some disks take the time of
// their own late write-back over the one set, and a copy that lost it must
// not pass as faithful. `shown` names it in that error.
struct PendingFlush {
    sys::Fd fd;
    std::optional<struct timespec> mtime;
    Path shown;
    // 0: the time must read back exactly. Otherwise (a destination shown to
    // keep times only to this step) any time less than one step away.
    uint64_t precision_ns = 0;
    // Set the time again with the access time named (see set_mtime).
    bool name_atime = false;
};

// Sets the modification time only. With `name_atime`, the access time the
// file holds now is passed along unchanged instead of being omitted: some
// FUSE file systems (exFAT) drop a modification time that comes without one.
inline Status set_mtime(int fd, const struct timespec& mtime, bool name_atime)
{
    if (!name_atime)
        return sys::futimens_mtime(fd, mtime);
    auto now = sys::fstat(fd);
    if (!now)
        return std::unexpected(now.error());
#if defined(__APPLE__)
    return sys::futimens_both(fd, now->st_atimespec, mtime);
#else
    return sys::futimens_both(fd, now->st_atim, mtime);
#endif
}

// True when `got` is `want` as a destination keeping times to `precision_ns`
// may store it (rounded either way, so less than one step apart).
inline bool same_time(const struct timespec& got, const struct timespec& want, uint64_t precision_ns)
{
    if (got.tv_sec == want.tv_sec && got.tv_nsec == want.tv_nsec)
        return true;
    if (precision_ns <= 1)
        return false;
    const __int128 a = static_cast<__int128>(got.tv_sec) * 1'000'000'000 + got.tv_nsec;
    const __int128 b = static_cast<__int128>(want.tv_sec) * 1'000'000'000 + want.tv_nsec;
    const __int128 diff = a > b ? a - b : b - a;
    return diff < static_cast<__int128>(precision_ns);
}

// Text of the error when a destination did not keep a modification time.
inline std::string time_not_kept_text(const Path& shown)
{
    return "modification time not kept by the destination: " + display_text(shown);
}

// Flushes finished files (and directories) to stable storage on background
// threads while the copy goes on. Each flush is the platform's full flush,
// retried only when a signal interrupts it; the first failure is kept and
// makes the copy fail. The file's cached pages stay: the comparison reads
// the copy past the cache (or drops them first where the file system cannot
// read past it), and the rewriting that follows finds the heads of the files
// in memory instead of waiting on the device for each of them.
class Flusher {
public:
    explicit Flusher(const CopyOptions& options) : m_max_pending(pending_bound(options))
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
    Status submit(sys::Fd fd) { return submit(PendingFlush{std::move(fd), std::nullopt, {}, 0, false}); }

    Status submit(PendingFlush fd)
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

    // Sets the time once more where the disk's own write-back replaced it
    // (the data is on the device now, nothing is left to overwrite it), and
    // fails when the disk still does not keep it.
    static Status check_time(PendingFlush& item)
    {
        auto same = [&](const struct stat& st) {
            return same_time(sys::mtime_of(st), *item.mtime, item.precision_ns);
        };
        auto now = sys::fstat(item.fd.get());
        if (!now)
            return std::unexpected(now.error());
        if (same(*now))
            return {};
        if (auto set = set_mtime(item.fd.get(), *item.mtime, item.name_atime); !set)
            return set;
        if (auto flushed = sys::full_flush(item.fd.get()); !flushed)
            return flushed;
        now = sys::fstat(item.fd.get());
        if (!now)
            return std::unexpected(now.error());
        if (!same(*now))
            return failure(time_not_kept_text(item.shown));
        return {};
    }

    // Open descriptors the backlog may hold: what the options allow, and at
    // most a quarter of the process's limit, so a long backlog never runs the
    // process out of descriptors (it waits for flushes instead).
    static size_t pending_bound(const CopyOptions& options)
    {
        size_t bound = options.max_pending_flushes == 0 ? 1 : options.max_pending_flushes;
        if (auto limit = sys::open_file_limit())
            bound = std::min<size_t>(bound, std::max<uint64_t>(1, *limit / 4));
        return bound;
    }

private:
    // Takes every file waiting so far as one batch: one write-back of the
    // whole file system first, then each file's own full flush, which then
    // finds its data already written and costs little. Concurrent batches
    // let the device merge their cache flushes.
    void run()
    {
        for (;;) {
            std::vector<PendingFlush> batch;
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
                sys::sync_filesystem(batch.front().fd.get());
            for (auto& fd : batch)
                flush_one(fd);
            {
                std::lock_guard lock(m_mutex);
                m_busy -= batch.size();
            }
            m_space.notify_one();
        }
    }

    void flush_one(PendingFlush& item)
    {
        sys::Fd& fd = item.fd;
        bool failed_before = !current_error();
        Status st;
        if (!failed_before)
            st = sys::full_flush(fd.get());
        if (st && item.mtime)
            st = check_time(item);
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
    std::deque<PendingFlush> m_queue;
    size_t m_busy = 0;
    bool m_closing = false;
    std::optional<Error> m_error;
    std::vector<std::thread> m_threads;
};

} // namespace relocate
