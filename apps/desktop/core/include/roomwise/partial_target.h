#pragma once

// The record of the folder a relocation created, kept in the data folder
// from the moment the folder exists until the relocation passes, so that the
// partial copy left by a failed, cancelled or interrupted relocation can be
// moved to the Trash later (`discard_partial`), and only that folder.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace roomwise {

inline constexpr std::string_view partial_target_file = "partial-target.json";

inline constexpr std::string_view no_partial_target_text = "没有可移到废纸篓的部分副本";
inline constexpr std::string_view partial_record_failed_prefix = "无法写入部分副本记录，未开始复制: ";

struct PartialTarget {
    uint64_t job_id = 0;
    Path target; // bytes, exactly as the relocation created it
    uint64_t target_device = 0;
    uint64_t target_inode = 0;
    Path source;
    uint64_t source_device = 0;
    uint64_t source_inode = 0;
};

// The record as JSON: paths percent-encoded (so any bytes survive) beside
// their display text; keys in ascending order.
std::string partial_target_text(const PartialTarget& record);
std::optional<PartialTarget> parse_partial_target(std::string_view text);

// The folder that holds the record for `ctx`, opened (the data folder's own
// descriptor duplicated, or `partial_record_folder` when set).
relocate::Result<relocate::sys::Fd> open_partial_record_folder(AppContext& ctx);

// Writes the record atomically into the open folder `dirfd` (temporary file,
// flushed, renamed over the old record, folder flushed), never through a
// link. The returned descriptor of the written file holds an exclusive lock
// on it: while it is open, the relocation that wrote it is still running
// (also when that is another process), and the record is not acted upon.
relocate::Result<relocate::sys::Fd> write_partial_target(int dirfd, const PartialTarget& record);

// The record in `dirfd`: nothing when there is none; an error when it cannot
// be read or is malformed. `in_use` (when given) tells whether a running
// relocation still holds it.
relocate::Result<std::optional<PartialTarget>> read_partial_target(int dirfd, bool* in_use = nullptr);

// Removes the record (nothing there is fine) and flushes the folder.
relocate::Status remove_partial_target(int dirfd);

// The record as a relocation holds it: written once the target folder
// exists and before anything is copied into it, kept locked while the job
// runs, removed when the relocation passed.
class PartialTargetRecord {
public:
    PartialTargetRecord(AppContext& ctx, PartialTarget record) : m_ctx(ctx), m_record(std::move(record)) {}
    // The new folder `target_fd` exists: records its identity. A failure
    // text (with partial_record_failed_prefix) when it cannot be written.
    relocate::Status created(int target_fd);
    // The relocation passed: the copy is no partial one to discard.
    void passed();

private:
    AppContext& m_ctx;
    PartialTarget m_record;
    relocate::sys::Fd m_held; // the written record, locked
};

// Moments of the discard worker where a test can step in.
struct DiscardHooks {
    // After the folder passed every check, right before the platform moves it.
    std::function<void(const PartialTarget&)> after_recheck;
};

// discard_partial: refuses when there is no record (or it is held by a
// running relocation) and while a job runs; otherwise begins a "trash" job
// that re-checks the recorded folder and moves it into the Trash.
relocate::Status start_discard_partial(const std::shared_ptr<AppContext>& ctx);
relocate::Status start_discard_partial(const std::shared_ptr<AppContext>& ctx, DiscardHooks hooks);

// The worker: re-checks the folder (still the recorded one, reached without
// links; neither the source, nor inside it, nor holding it), moves it to the
// Trash, removes the record on success and ends the job with a report shaped
// like the Trash job's.
void discard_partial_target(PartialTarget record, const std::shared_ptr<AppContext>& ctx, const DiscardHooks& hooks);

} // namespace roomwise
