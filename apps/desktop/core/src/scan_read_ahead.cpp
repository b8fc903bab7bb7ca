#include "scan_read_ahead.h"

#include "relocate-core/sys.h"
#include "roomwise/naming_rules.h"

#include <algorithm>
#include <climits>
#include <system_error>

namespace roomwise::scan_detail {

namespace {

namespace sys = relocate::sys;

// A cold cache: enough listings in flight to overlap the disk's waits, and
// few enough that the walk, which consumes them in order and so sets the
// pace, still gets its share of the processors (measured on two: 8 beat 4,
// 12, 20 and 32).
constexpr unsigned cold_helpers = 8;
// Warm: the walk lists too, so helpers beside it fill the other processors.
constexpr unsigned max_warm_helpers = 15;
// Listed-but-not-yet-walked entries the helpers may hold; bounds memory
// however far ahead they could run.
constexpr size_t read_ahead_entries = 48 * 1024;
// Descriptors of listed folders kept open for their subfolders' listings,
// well below the usual limit of 1024 per process; beyond it a subfolder is
// opened by its whole path.
constexpr unsigned max_open_dirs = 256;

// Entries whose room a thread's listing keeps from one folder to the next;
// the room of a larger folder is given back at once.
constexpr size_t kept_listing_entries = 4096;
// Walked tasks kept for reuse, and the entries' room each keeps: enough for
// the usual folder, and a bound of a few MiB on what waits to be reused.
constexpr size_t max_spare_tasks = 256;
constexpr size_t kept_task_entries = 128;
// Spare tasks a listing thread takes at a time, and holds at most.
constexpr size_t spare_tasks_per_lister = 16;

// A task for the folder `name` in `dir`: a spare one where there is one.
std::unique_ptr<DirTask> new_task(Lister& lister, std::string_view dir, std::string_view name)
{
    if (lister.spare_tasks.empty()) {
        Path path = relocate::join(dir, name);
        size_t name_at = path.size() - name.size();
        return std::make_unique<DirTask>(std::move(path), name_at);
    }
    std::unique_ptr<DirTask> task = std::move(lister.spare_tasks.back());
    lister.spare_tasks.pop_back();
    task->reuse_for(dir, name);
    return task;
}

// Fills a task: one listing and the status queries the walk will need,
// relative to the open directory so that no path is resolved again.
void fill_task(DirTask& task, const std::atomic<bool>& stopping,
               const std::shared_ptr<std::atomic<unsigned>>& open_dirs, Lister& lister)
{
    sys::DirListing& listing = lister.listing;
    // A path the system could not open as a whole stays unopened, as it
    // would be without the parent's descriptor: its items could not be
    // named by path later either.
    if (task.path.size() >= PATH_MAX)
        task.parent_dir.reset();
    auto listed = task.parent_dir
                      ? sys::list_dir_at_nofollow(task.parent_dir->fd.get(), task.path.substr(task.name_at), listing)
                      : sys::list_dir_nofollow(task.path, listing);
    task.parent_dir.reset();
    if (!listed) {
        task.open_error = listed.error().code != 0 ? listed.error().code : EIO;
        return;
    }
    int fd = listing.fd.get();
    task.entries.reserve(listing.entries.size() + (listing.error ? 1 : 0));
    for (sys::DirEntry& entry : listing.entries) {
        if (stopping.load(std::memory_order_relaxed))
            return;
        ScannedEntry& out = task.entries.emplace_back();
        out.name = std::move(entry.name);
        sys::FileType type = entry.type;
        struct stat st {};
        bool have_status = false;
        if (type == sys::FileType::unknown) {
            auto status = sys::fstatat(fd, out.name, false);
            if (!status) {
                out.kind = EntryKind::type_failed;
                out.err = status.error().code;
                continue;
            }
            st = *status;
            have_status = true;
            type = sys::type_of_mode(st.st_mode);
        }
        // Names are tested as bytes: the name rule only looks at ASCII
        // characters, which read the same in the display text.
        if (type == sys::FileType::symlink || is_skipped_name(out.name))
            continue;
        if (type == sys::FileType::directory) {
            out.kind = EntryKind::directory;
            task.children.push_back(new_task(lister, task.path, out.name));
            continue;
        }
        if (type != sys::FileType::regular)
            continue;
        if (!have_status) {
            auto status = sys::fstatat(fd, out.name, false);
            if (!status) {
                out.kind = EntryKind::identity_failed;
                out.err = status.error().code;
                continue;
            }
            st = *status;
        }
        if (!S_ISREG(st.st_mode)) {
            out.kind = EntryKind::identity_failed;
            continue;
        }
        out.kind = EntryKind::file;
        out.identity = identity_from_stat(st);
    }
    if (listing.error) {
        ScannedEntry& out = task.entries.emplace_back();
        out.kind = EntryKind::unreadable;
        out.err = listing.error->code != 0 ? listing.error->code : EIO;
    }
    if (!task.children.empty() && open_dirs->fetch_add(1) < max_open_dirs) {
        auto dir = std::make_shared<const OpenDir>(std::move(listing.fd), open_dirs);
        for (auto& child : task.children)
            child->parent_dir = dir;
    } else if (!task.children.empty()) {
        open_dirs->fetch_sub(1);
    }
}

void list_task(DirTask& task, const std::atomic<bool>& stopping,
               const std::shared_ptr<std::atomic<unsigned>>& open_dirs, Lister& lister)
{
    fill_task(task, stopping, open_dirs, lister);
    sys::DirListing& listing = lister.listing;
    // Closed now unless the subfolders took it, not when the listing is
    // next used.
    listing.fd = sys::Fd();
    if (listing.entries.capacity() > kept_listing_entries)
        listing.entries = {};
}

} // namespace

DiskReads::DiskReads() : m_last(sys::thread_block_reads()) {}

bool DiskReads::since_last_look()
{
    if (!m_last)
        return false;
    ++m_listings;
    if (m_listings > looks_at_first && m_listings % look_every != 0)
        return false;
    std::optional<uint64_t> now = sys::thread_block_reads();
    bool read = now && *now > *m_last;
    m_last = now;
    return read;
}

// Tasks own the tasks of their subdirectories until the walk takes them.
// Listings can run far ahead down a deep tree, so they are destroyed level by
// level instead of through nested destructors.
DirTask::~DirTask()
{
    std::vector<std::unique_ptr<DirTask>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<DirTask> task = std::move(pending.back());
        pending.pop_back();
        if (!task)
            continue;
        for (auto& child : task->children)
            pending.push_back(std::move(child));
        task->children.clear();
    }
}

void DirTask::reuse_for(std::string_view dir, std::string_view name)
{
    relocate::join_into(path, dir, name);
    name_at = path.size() - name.size();
    parent_dir.reset();
    state = TaskState::waiting;
    open_error = 0;
    entries.clear();
    children.clear();
}

ReadAheadLimits default_read_ahead_limits()
{
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    unsigned warm = std::clamp(processors - 1, 1u, max_warm_helpers);
    return {warm, std::max(warm, cold_helpers), read_ahead_entries};
}

ReadAhead::ReadAhead(ReadAheadLimits limits, const ScanHook& hook) : m_limits(limits), m_hook(hook)
{
    m_can_tell_reads = m_walk_reads.can_tell();
}

void ReadAhead::submit(DirTask& task)
{
    std::lock_guard lock(m_mutex);
    m_waiting.push_back(&task);
}

void ReadAhead::await(DirTask& task)
{
    std::unique_lock lock(m_mutex);
    while (task.state != TaskState::listed) {
        DirTask* next = nullptr;
        if (task.state == TaskState::waiting) {
            auto it = std::find(m_waiting.rbegin(), m_waiting.rend(), &task);
            if (it != m_waiting.rend())
                m_waiting.erase(std::next(it).base());
            next = &task;
        } else if (!m_threads_grown.load(std::memory_order_relaxed) && !m_waiting.empty() &&
                   m_buffered < m_limits.budget) {
            // Only while the cache is warm: a listing that waits for the
            // disk would hold up the walk long after its folder is ready.
            next = m_waiting.back();
            m_waiting.pop_back();
        } else {
            m_awaited = &task;
            m_listed.wait(lock, [&] { return task.state == TaskState::listed; });
            m_awaited = nullptr;
            break;
        }
        next->state = TaskState::claimed;
        hand_spare_tasks(m_walk_lister);
        lock.unlock();
        list_task(*next, m_stopping, m_open_dirs, m_walk_lister);
        if (next != &task && m_hook)
            m_hook(ScanPoint::listed_ahead, next->path);
        bool read_disk = !m_threads_grown.load(std::memory_order_relaxed) && m_walk_reads.since_last_look();
        lock.lock();
        size_t added = publish(*next);
        if (added > 0 && !m_helpers_started) {
            // Helpers start with the first subdirectory: a folder without
            // any is listed before a thread could even begin.
            m_helpers_started = true;
            add_helpers(m_can_tell_reads ? m_limits.first_helpers : m_limits.max_helpers);
        }
        if (read_disk && m_helpers_started && !m_threads_grown.exchange(true))
            add_helpers(m_limits.max_helpers);
        lock.unlock();
        wake_helpers(added);
        lock.lock();
    }
}

void ReadAhead::release(std::unique_ptr<DirTask> task)
{
    size_t entries = task->entries.size();
    // A walk cut short leaves subfolders' tasks in it: those go with it.
    bool reusable = std::all_of(task->children.begin(), task->children.end(), [](const auto& c) { return !c; });
    if (reusable) {
        task->entries.clear();
        task->children.clear();
        if (task->entries.capacity() > kept_task_entries)
            task->entries = {};
    }
    size_t wake = 0;
    {
        std::lock_guard lock(m_mutex);
        bool was_full = m_buffered >= m_limits.budget;
        m_buffered -= std::min(m_buffered, entries + 1);
        if (was_full && m_buffered < m_limits.budget)
            wake = m_waiting.size();
        if (reusable && m_spare_tasks.size() < max_spare_tasks)
            m_spare_tasks.push_back(std::move(task));
    }
    wake_helpers(wake);
}

void ReadAhead::stop()
{
    m_stopping.store(true);
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    // No helper is added once m_stop is set, so the list stays put.
    for (auto& t : m_threads)
        if (t.joinable())
            t.join();
    m_threads.clear();
}

void ReadAhead::add_helpers(size_t count)
{
    if (m_stop)
        return;
    count = std::min<size_t>(count, m_limits.max_helpers - std::min<size_t>(m_limits.max_helpers, m_threads.size()));
    try {
        for (size_t i = 0; i < count; ++i)
            m_threads.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
        // Fewer helpers only make the walk slower; the walk lists what
        // nobody has taken itself, so it goes on even with none.
    }
    m_helper_count.store(m_threads.size());
}

void ReadAhead::helper_loop()
{
    DiskReads reads;
    Lister lister;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stop || (!m_waiting.empty() && m_buffered < m_limits.budget); });
        if (m_stop)
            return;
        DirTask* task = m_waiting.back();
        m_waiting.pop_back();
        task->state = TaskState::claimed;
        hand_spare_tasks(lister);
        lock.unlock();
        list_task(*task, m_stopping, m_open_dirs, lister);
        if (m_hook)
            m_hook(ScanPoint::listed_by_helper, task->path);
        bool read_disk = !m_threads_grown.load(std::memory_order_relaxed) && reads.since_last_look();
        lock.lock();
        if (m_stop)
            return;
        if (read_disk && !m_threads_grown.exchange(true))
            add_helpers(m_limits.max_helpers);
        size_t added = publish(*task);
        bool awaited = m_awaited == task;
        lock.unlock();
        // Wake-ups are counted out: each one costs a context switch, and
        // waking every helper for every folder would cost more than the
        // listings themselves once the caches are warm.
        if (awaited)
            m_listed.notify_one();
        wake_helpers(added > 0 ? added - 1 : 0);
        lock.lock();
    }
}

void ReadAhead::wake_helpers(size_t count)
{
    count = std::min<size_t>(count, m_helper_count.load());
    for (size_t i = 0; i < count; ++i)
        m_work.notify_one();
}

void ReadAhead::hand_spare_tasks(Lister& lister)
{
    while (lister.spare_tasks.size() < spare_tasks_per_lister && !m_spare_tasks.empty()) {
        lister.spare_tasks.push_back(std::move(m_spare_tasks.back()));
        m_spare_tasks.pop_back();
    }
}

size_t ReadAhead::publish(DirTask& task)
{
    m_buffered += task.entries.size() + 1;
    for (auto& child : task.children)
        m_waiting.push_back(child.get());
    task.state = TaskState::listed;
    return task.children.size();
}

} // namespace roomwise::scan_detail
