#pragma once

// The scan's listings ahead of its walk: helper threads list directories in
// the order the walk will ask for them, and the walk lists ahead itself while
// the one it needs is still with a helper. The walk consumes the listings
// strictly in its own order, so what it reports does not depend on how far
// ahead anyone got.

#include "relocate-core/sys.h"
#include "roomwise/records.h"
#include "roomwise/scan.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace roomwise::scan_detail {

// What a listing learnt about one directory entry. Passed-over entries are
// kept (without further queries) so that the walk still reads the
// cancellation flag once per entry.
enum class EntryKind : uint8_t {
    passed_over,     // symbolic link, skipped name, or neither file nor directory
    directory,       // to be walked; its task is the next one in `children`
    file,            // a regular file with its identity
    type_failed,     // its type could not be determined: `err`
    identity_failed, // its status could not be taken (`err`), or it is no regular file any more (`err` 0)
    unreadable,      // the listing itself failed here: `err`; always the last entry
};

struct ScannedEntry {
    std::string name;
    EntryKind kind = EntryKind::passed_over;
    int err = 0;
    FileIdentity identity;
};

enum class TaskState : uint8_t { waiting, claimed, listed };

// A listed folder's descriptor, kept open for its subfolders' listings while
// any of them still needs it; `open_dirs` counts the ones kept.
struct OpenDir {
    OpenDir(relocate::sys::Fd f, std::shared_ptr<std::atomic<unsigned>> count)
        : fd(std::move(f)), open_dirs(std::move(count)) {}
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    ~OpenDir() { open_dirs->fetch_sub(1); }

    relocate::sys::Fd fd;
    std::shared_ptr<std::atomic<unsigned>> open_dirs;
};

struct DirTask {
    // `name_at`: where the folder's own name begins in `path`.
    DirTask(Path p, size_t name_at) : path(std::move(p)), name_at(name_at) {}
    DirTask(const DirTask&) = delete;
    DirTask& operator=(const DirTask&) = delete;
    ~DirTask();

    // Makes a walked task, given back through ReadAhead::release, the task
    // of the folder `name` in `dir`; its buffers keep their room.
    void reuse_for(std::string_view dir, std::string_view name);

    Path path;
    size_t name_at;
    // The parent's descriptor, while kept open: the listing opens this
    // folder relative to it instead of resolving the whole path again.
    std::shared_ptr<const OpenDir> parent_dir;
    TaskState state = TaskState::waiting; // guarded by the read-ahead mutex
    int open_error = 0;
    std::vector<ScannedEntry> entries;
    std::vector<std::unique_ptr<DirTask>> children; // in listing order
};

// What one listing thread keeps from folder to folder: the buffer of its
// listings, and walked tasks to reuse for the subfolders it finds. Tasks are
// made by the listing threads and walked by the walk; reused this way,
// instead of the walk freeing what a helper allocated, the two do not wait
// on each other inside the allocator.
struct Lister {
    relocate::sys::DirListing listing;
    std::vector<std::unique_ptr<DirTask>> spare_tasks;
};

struct ReadAheadLimits {
    unsigned first_helpers; // started once the walk has met a subdirectory
    unsigned max_helpers;   // grown to once a listing had to read from the disk
    size_t budget;          // listed-but-not-yet-walked entries held at most
};

// The machine's choice: with a warm cache the work is all processor time, so
// the walk and its helpers together use every processor; a cold cache makes
// each listing wait for the disk, and many listings in flight overlap those
// waits.
ReadAheadLimits default_read_ahead_limits();

// Whether the calling thread read from the disk since it last asked: the
// thread's count of block reads, which costs a system call, is looked at
// after each of the first listings and then after every few only, so a warm
// walk of many small folders does not pay one per folder. The count is
// cumulative, so reads between two looks are not missed, only told later.
// Belongs to the thread that made it.
class DiskReads {
public:
    DiskReads();
    bool can_tell() const { return m_last.has_value(); }
    // Called after each listing of this thread.
    bool since_last_look();

private:
    static constexpr uint64_t looks_at_first = 64;
    static constexpr uint64_t look_every = 8;
    std::optional<uint64_t> m_last;
    uint64_t m_listings = 0;
};

// Helpers take directories from a last-in-first-out list that receives each
// listed directory's subdirectories in listing order: the same depth-first
// order in which the walk will ask for them, so the top of the list is always
// the earliest directory nobody has listed yet.
class ReadAhead {
public:
    ReadAhead(ReadAheadLimits limits, const ScanHook& hook);
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands over the first directory (the scan's root).
    void submit(DirTask& task);

    // Returns once `task` is listed. The walk lists it here when nobody has
    // begun; while a helper has it, the walk lists the next waiting ones
    // itself, so it never idles while there is listing to do and never
    // waits for helpers that are held back by the budget.
    void await(DirTask& task);

    // The walk is done with `task`; it is kept for reuse when the walk has
    // taken all its subfolders' tasks.
    void release(std::unique_ptr<DirTask> task);

    // Ends the helpers; tasks they hold are left unfinished. Must run before
    // any task a helper might still touch is destroyed.
    void stop();

private:
    void add_helpers(size_t count); // under the lock
    void helper_loop();
    void wake_helpers(size_t count);
    size_t publish(DirTask& task); // under the lock
    void hand_spare_tasks(Lister& lister); // under the lock

    const ReadAheadLimits m_limits;
    const ScanHook& m_hook;
    DiskReads m_walk_reads; // the walk's own thread, which makes this object
    Lister m_walk_lister; // the walk's own listings (await)
    bool m_can_tell_reads = false;
    bool m_helpers_started = false; // guarded by m_mutex
    std::atomic<size_t> m_helper_count{0};
    std::atomic<bool> m_threads_grown{false};
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_listed;
    std::vector<DirTask*> m_waiting; // guarded by m_mutex; top is back()
    std::vector<std::unique_ptr<DirTask>> m_spare_tasks; // guarded by m_mutex: walked, for reuse
    DirTask* m_awaited = nullptr;    // guarded by m_mutex: the listing the walk waits for
    size_t m_buffered = 0;           // guarded by m_mutex
    bool m_stop = false;             // guarded by m_mutex
    std::atomic<bool> m_stopping{false};
    // Parents' descriptors kept open for their subfolders' listings; shared
    // with the tasks, which may outlive this object.
    std::shared_ptr<std::atomic<unsigned>> m_open_dirs = std::make_shared<std::atomic<unsigned>>(0);
    std::vector<std::thread> m_threads;
};

} // namespace roomwise::scan_detail
