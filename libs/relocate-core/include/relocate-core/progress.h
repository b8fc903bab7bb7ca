#pragma once

#include "relocate-core/error.h"
#include "relocate-core/paths.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace relocate {

// Text of the error a progress report returns once the user asked to cancel.
inline constexpr std::string_view cancelled_text = "cancelled; source preserved, partial target retained";

// The error a progress report returns once the user asked to cancel.
inline std::unexpected<Error> cancelled() { return cancelled(std::string(cancelled_text)); }

// The phases a relocation reports its progress in.
enum class Phase {
    checking,  // building a content manifest
    copying,   // copying the tree
    rewriting, // rewriting references in the copy
    verifying, // verifying the copy's references
};

// The word of a phase as the job's message carries it ("checking", ...).
std::string_view phase_word(Phase phase);
// The phase a word names; nothing for any other text.
std::optional<Phase> phase_from_word(std::string_view word);

// Where long operations publish progress and learn about cancellation. The
// application's job throttle implements it; the core library never sees the
// application's state.
class Progress {
public:
    virtual ~Progress() = default;
    // May publish (phase, files, bytes, path); fails with `cancelled()` once
    // cancellation was requested. Called at every check point.
    virtual Status report(Phase phase, uint64_t files, uint64_t bytes, const Path& path) = 0;
    // Told the size of each piece of file content just hashed, before the
    // report that follows it; may be called from several hashing threads at
    // once. Ignored unless a caller wants to show how far hashing has come.
    virtual void hashed(uint64_t /*bytes*/) {}
};

// Never publishes, never cancels: for callers without a job.
class NoProgress final : public Progress {
public:
    Status report(Phase, uint64_t, uint64_t, const Path&) override { return {}; }
};

} // namespace relocate
