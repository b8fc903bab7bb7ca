#pragma once

// Progress sinks for the core's long operations: one that records every call
// and cancels from a chosen call on, and one that is safe to share between
// threads.

#include "relocate-core/progress.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace core_copy_tests {

struct ProgressCall {
    std::string phase;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string path;
};

// Records every report; from call number `cancel_from` on (1-based), the
// report fails with the cancellation text, as the job's throttle does.
class RecordingProgress final : public relocate::Progress {
public:
    explicit RecordingProgress(size_t cancel_from = std::numeric_limits<size_t>::max()) : m_cancel_from(cancel_from) {}

    relocate::Status report(relocate::Phase phase, uint64_t files, uint64_t bytes, const relocate::Path& path) override
    {
        calls.push_back(ProgressCall{std::string(relocate::phase_word(phase)), files, bytes, path});
        if (calls.size() >= m_cancel_from)
            return relocate::cancelled();
        return {};
    }

    std::vector<ProgressCall> calls;

private:
    size_t m_cancel_from;
};

} // namespace core_copy_tests
