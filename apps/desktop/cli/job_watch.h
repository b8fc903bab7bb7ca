#pragma once

// Running one engine job from the terminal: Ctrl-C becomes the job's
// cancellation request, the job is polled until it ends, and on a terminal
// its progress is redrawn on one line.

#include "roomwise/app_state.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace roomwise::cli {

// From here on the first Ctrl-C only records the request (the watcher hands
// it to the job); a second one ends the program as usual. Call it from the
// main thread before any other thread starts: the interrupt is blocked in
// the caller and in every thread started after it, and one thread of its
// own waits for it.
void catch_interrupt();
// Catches Ctrl-C, then starts a job.
relocate::Status start_watched(const std::function<relocate::Status()>& start);
bool interrupt_requested();

struct WatchOptions {
    // The plan's byte total: the copying phase shows a percentage of it.
    uint64_t total_bytes = 0;
};

// Waits until the current job is no longer running and returns it. Progress
// goes to standard error, and only when that is a terminal.
Job watch_job(const std::shared_ptr<AppContext>& ctx, const WatchOptions& options);

// Waits (at most 5 s) until the job's worker has ended and let go of the
// context, so the process does not end while that thread still runs.
void wait_for_workers(const std::shared_ptr<AppContext>& ctx);

// Runs `body`, which may block on its input, while a watcher waits for
// Ctrl-C (catch_interrupt first). On Ctrl-C the watcher cancels the running
// job, waits until it has ended (so the history records it as cancelled
// rather than interrupted) and ends the program with exit_interrupted, as
// the blocked body cannot be woken; anything the body writes must be
// flushed as it goes. Otherwise returns what `body` returned.
int run_until_interrupt(const std::shared_ptr<AppContext>& ctx, const std::function<int()>& body);

enum ExitStatus : int { exit_ok = 0, exit_failed = 1, exit_usage = 2, exit_interrupted = 130 };

// 0 completed (or partial), 130 cancelled, 1 anything else.
int exit_status_of(const Job& job);

} // namespace roomwise::cli
