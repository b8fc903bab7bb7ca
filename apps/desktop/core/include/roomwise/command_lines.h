#pragma once

// The scriptable adapter: one JSON request per input line,
//   {"cmd": NAME, "args": {...}, "id": ANY (optional), "pick": PATH|null (choose_folder only)}
// and one JSON answer per output line, {"id": ..., "ok": RESULT} or
// {"id": ..., "error": TEXT}, through the same dispatcher as the window.
// RESULT is the command's result text exactly as the page receives it.
// Asynchronous commands answer when they finish, so answers may come out of
// request order; "id" is echoed back to pair them.

#include "roomwise/app_state.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

namespace roomwise {

// Where `choose_folder` gets the folder the picker would have returned: the
// adapter hands each request's "pick" to this before dispatching.
using PickSetter = std::function<void(std::optional<Path>)>;

struct CommandLineOptions {
    // After end of input: wait for outstanding answers, and for a running job
    // to end, before returning (so `start_scan` piped in runs to its end).
    bool wait_for_job_at_end = true;
    // A longer request line is answered with an error and skipped without
    // being kept in memory; the next line is read as usual.
    size_t max_line_bytes = size_t{16} << 20;
};

// Returns 0 after end of input.
int run_command_lines(const std::shared_ptr<AppContext>& ctx, std::istream& in, std::ostream& out, PickSetter set_pick,
                      const CommandLineOptions& options);

} // namespace roomwise
