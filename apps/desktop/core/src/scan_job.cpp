// The scan job: start_scan and the worker that runs the inventory walk for
// it. The only part of the scan that touches the application's context.

#include "roomwise/scan.h"

#include "inventory_walk.h"
#include "relocate-core/sys.h"
#include "roomwise/jobs.h"
#include "roomwise/location.h"

#include <sys/stat.h>

namespace roomwise {

namespace {

namespace sys = relocate::sys;

// The failure text used when the canonical path exists but is not a directory.
constexpr std::string_view not_directory_text = "select a directory";
// The failure text returned by start_scan when the state holds no scan root.
constexpr std::string_view no_scan_root_text = "请先选择扫描文件夹";

// The walk's progress, published as the job's: the cancellation flag is
// read without the lock, and each report takes it (update_progress).
class JobScanProgress final : public ScanProgress {
public:
    explicit JobScanProgress(AppContext& ctx) : m_ctx(ctx) {}
    bool cancel_requested() const override { return m_ctx.cancel_requested.load(); }
    void report(std::string_view phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        update_progress(m_ctx, phase, files, bytes, path);
    }

private:
    // A reference, so this object must not outlive the context; scan_folder keeps it local while
    // the caller's shared_ptr holds the context alive.
    AppContext& m_ctx;
};

} // namespace

// Each path out of this function ends the job with one finish_job call, carrying either an error
// text or a summary. Canonicalizing and stat fail before any walk begins.
void scan_folder(const Path& folder, const std::shared_ptr<AppContext>& ctx, const ScanOptions& options)
{
    auto canonical = sys::canonicalize(folder);
    if (!canonical) {
        finish_job(*ctx, std::unexpected(canonical.error().text));
        return;
    }
    auto status = sys::stat(*canonical);
    if (!status) {
        finish_job(*ctx, std::unexpected(status.error().text));
        return;
    }
    if (!S_ISDIR(status->st_mode)) {
        finish_job(*ctx, std::unexpected(std::string(not_directory_text)));
        return;
    }

    JobScanProgress progress(*ctx);
    std::expected<ScanResult, std::string> result = walk_inventory(*canonical, progress, options);
    if (!result) {
        finish_job(*ctx, std::unexpected(std::move(result.error())));
        return;
    }
    // The summary is read from the result before the result is moved into the state, which would
    // leave *result moved-from.
    nlohmann::json summary = nlohmann::json::object();
    summary["bytes"] = result->bytes;
    summary["files"] = result->files;
    summary["listed"] = result->items.size();
    summary["warnings"] = result->warnings;
    {
        // The result is swapped in under the lock as a pointer to const, so a reader that copied
        // the old pointer keeps a whole result.
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan = std::make_shared<const ScanResult>(std::move(*result));
    }
    // The result is stored before the job is finished.
    finish_job(*ctx, std::move(summary));
}

relocate::Status start_scan(const std::shared_ptr<AppContext>& ctx, ScanOptions options)
{
    Path chosen;
    {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->state.scan_root)
            return relocate::failure(std::string(no_scan_root_text));
        chosen = *ctx->state.scan_root;
    }
    // The root was copied under the lock, so this check runs with the lock released.
    auto folder = check_location(chosen, location_policy(*ctx));
    if (!folder)
        return std::unexpected(folder.error());
    // The job is begun before the old result is cleared, so a start that begin_job refuses leaves
    // the previous scan in place.
    if (auto begun = begin_job(*ctx, JobKind::scan); !begun)
        return begun;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan.reset();
    }
    // The shared_ptr is captured by value and keeps the context alive for the worker. scan_folder
    // borrows the lambda's own copy of options.
    spawn_job_worker(ctx, [ctx, folder = std::move(*folder), options = std::move(options)] {
        scan_folder(folder, ctx, options);
    });
    // Success only means the worker was started; the scan's outcome arrives through finish_job.
    return {};
}

} // namespace roomwise
