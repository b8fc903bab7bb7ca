/*
 * Keeps an open descriptor to a directory, or the error from opening it, and `fd()` hands back
 * whichever was stored. `keep_history_reserve` makes sure the marker entries exist and keeps a
 * preallocated reserve file whose size is clamped to the min/max bounds. `release_history_reserve`
 * deletes those files so their space is freed.
 */
#include "roomwise/data_folder.h"

#include <cerrno>
#include <sys/stat.h>

namespace roomwise {

namespace sys = relocate::sys;

DataFolder::DataFolder(const Path& path)
{
    auto fd = sys::open_dir_fd(path);
    if (fd)
        m_fd = std::move(*fd);
    else
        m_error = fd.error();
}

// With no path, ENOENT is stored, so `fd()` fails as though the folder were missing.
DataFolder::DataFolder()
    : m_error(relocate::os_failure(ENOENT).error())
{
}

relocate::Result<int> DataFolder::fd() const
{
    if (m_error)
        return std::unexpected(*m_error);
    return m_fd.get();
}

namespace {
uint64_t reserve_size(int dirfd, std::string_view name)
{
    auto st = sys::fstatat(dirfd, std::string(name), /*follow=*/false);
    // A missing or non-regular entry counts as zero bytes, so the reserve is rebuilt.
    if (!st || !S_ISREG(st->st_mode))
        return 0;
    // Allocated blocks, not the length: a sparse file keeps no space.
    return static_cast<uint64_t>(st->st_blocks) * 512;
}
} // namespace

void keep_history_reserve(int dirfd, uint64_t wanted)
{
    if (wanted < history_reserve_min_bytes)
        wanted = history_reserve_min_bytes;
    if (wanted > history_reserve_max_bytes)
        wanted = history_reserve_max_bytes;
    for (std::string_view name : history_reserve_entry_names) {
        // Entries are created only when absent; any other stat failure leaves them untouched.
        if (auto entry = sys::fstatat(dirfd, std::string(name), /*follow=*/false);
            !entry && entry.error().code == ENOENT) {
            if (auto made = sys::create_new_in(dirfd, std::string(name), 0600))
                (void)made->close();
        }
    }
    if (reserve_size(dirfd, history_reserve_name) >= wanted)
        return;
    // Built beside the old one and renamed over it, so that a disk too full
    // for the bigger reserve keeps the smaller one.
    const std::string fresh(history_reserve_new_name);
    (void)sys::remove_in(dirfd, fresh);
    auto fd = sys::create_new_in(dirfd, fresh, 0600);
    if (!fd)
        return;
    bool ok = sys::preallocate(fd->get(), wanted).has_value();
    // `close()` is evaluated before `&& ok`, so the descriptor is closed even when preallocation
    // failed.
    ok = fd->close().has_value() && ok;
    if (ok)
        ok = sys::rename_in(dirfd, fresh, std::string(history_reserve_name)).has_value();
    if (!ok)
        (void)sys::remove_in(dirfd, fresh);
}

bool release_history_reserve(int dirfd)
{
    (void)sys::remove_in(dirfd, std::string(history_reserve_new_name));
    bool entry = false;
    for (std::string_view name : history_reserve_entry_names)
        entry = sys::remove_in(dirfd, std::string(name)).has_value() || entry;
    const bool space = sys::remove_in(dirfd, std::string(history_reserve_name)).has_value();
    // True when anything was removed, meaning space may have been freed.
    return entry || space;
}

} // namespace roomwise
