#pragma once

#include "roomwise/data_folder.h"
#include "roomwise/history_store.h"
#include "roomwise/platform.h"
#include "roomwise/records.h"

#include "relocate-core/destination.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace roomwise {

// What `destination_check` last showed the user, for the resolved source and
// target it checked: the losses a relocation of exactly that pair onto a
// destination of that type may take without failing.
struct DisclosedLosses {
    Path source;
    Path target;
    std::string type;
    relocate::AcceptedLosses losses;
};

// Everything the window shows, guarded by AppContext::mutex.
struct AppState {
    Job job;                  // the current job, or the most recent one
    std::vector<Job> history; // finished jobs, newest first
    std::optional<Path> scan_root;
    std::optional<Path> source;
    std::optional<Path> destination;
    // Never changed once stored, so readers share it instead of copying
    // 3000 items under the lock every second.
    std::shared_ptr<const ScanResult> scan;
    // Not part of the snapshot; forgotten when the source or destination is
    // chosen again.
    std::optional<DisclosedLosses> disclosed;
};

// What the running relocation can tell beside its job record, whose counts
// read 0 while it hashes: the plan's totals and the content hashed so far.
// Written by the relocation worker, read by `job_progress`; plain atomics,
// outside the state lock, so hashing never waits for a reader.
struct MoveFigures {
    std::atomic<uint64_t> job_id{0};      // the relocation these figures belong to
    std::atomic<uint64_t> files_total{0}; // the plan's files
    std::atomic<uint64_t> bytes_total{0}; // the plan's bytes
    // 0 not hashing yet, 1 the source before the copy, 2 the source and the
    // copy after it (hashed side by side, so twice the plan's bytes).
    std::atomic<uint64_t> hash_pass{0};
    std::atomic<uint64_t> hashed_bytes{0}; // within the current pass
};

// The one shared handle, created at start-up and handed to every command and
// worker (workers hold their own shared_ptr, so it outlives any command).
//
// C++ mutexes are never poisoned: a worker that throws releases the lock as
// its stack unwinds, and the worker boundary turns the exception into a job
// failure. So the "poisoned lock" refusal of the commands cannot arise here.
class AppContext {
public:
    // A context that keeps its history in `data_folder`.
    AppContext(Path data_folder, std::vector<Job> history, Platform& platform);
    // A context without a data folder: its jobs are kept in memory only, and
    // whatever needs the folder (a Trash job's undo record) is refused.
    explicit AppContext(Platform& platform);

    const HistoryStore history_store;
    const Path data_folder; // empty without one
    Platform& platform;
    DataFolder folder; // the data folder's descriptor and its history writer

    std::mutex mutex;
    AppState state;            // guarded by mutex
    bool history_file_bad = false; // guarded by mutex: keep the unreadable file once at the next save

    std::atomic<bool> cancel_requested{false};
    MoveFigures move_figures;

    // The folder of the record of a relocation's partial target, when not
    // the data folder: the terminal's one-shot relocation owns no data folder
    // (it runs beside the window, which may hold it) and keeps no history,
    // but this record must be where the window and `discard-partial` look
    // for it. Set before any job starts, never changed after.
    std::optional<Path> partial_record_folder;

    // Signalled (under mutex) when a job's record leaves "running".
    std::condition_variable job_ended;

    // Job workers that still hold the context. The count lives outside it so
    // a worker can drop its reference first and be counted out after: a
    // waiter that sees zero never finds a worker still holding the context.
    struct WorkerGate {
        std::mutex mutex;
        std::condition_variable released;
        size_t live = 0; // guarded by mutex
    };
    const std::shared_ptr<WorkerGate> workers = std::make_shared<WorkerGate>();

    // The home folder the location policy uses: HOME at the time of the
    // check unless a test set its own.
    std::optional<Path> home() const;
    void set_home_for_tests(std::optional<Path> home) { m_home_override = std::move(home); m_home_overridden = true; }
    std::vector<Path> volume_roots() const;
    void set_volume_roots_for_tests(std::vector<Path> roots) { m_volume_roots = std::move(roots); }

private:
    std::optional<Path> m_home_override;
    bool m_home_overridden = false;
    std::optional<std::vector<Path>> m_volume_roots;
};

// The compact snapshot JSON: folders, inventory, current job and history.
std::string snapshot_json(AppContext& ctx);

} // namespace roomwise
