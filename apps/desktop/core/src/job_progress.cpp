/*
 * Builds the JSON progress snapshot of a running move job, or null when no move job runs. The
 * job's own fields are copied under the context mutex and the lock is released before the move
 * figures are read; those figures are atomics and count only when their job_id equals the copied
 * id, so totals left by an earlier move read as zero. The hash total is the byte total in pass 1,
 * twice it in pass 2, and zero otherwise.
 */
#include "roomwise/job_progress.h"

#include <algorithm>
#include <limits>

namespace roomwise {

nlohmann::json job_progress(AppContext& ctx)
{
    // Only the fields the snapshot needs are copied, so the lock is held just for these copies.
    Job job;
    {
        std::lock_guard lock(ctx.mutex);
        const Job& current = ctx.state.job;
        if (current.status != JobStatus::running || current.kind != JobKind::move)
            return nullptr;
        job.id = current.id;
        job.message = current.message;
        job.phase = current.phase;
        job.files = current.files;
        job.bytes = current.bytes;
    }
    const MoveFigures& figures = ctx.move_figures;
    const bool ours = figures.job_id.load() == job.id;
    const uint64_t files_total = ours ? figures.files_total.load() : 0;
    const uint64_t bytes_total = ours ? figures.bytes_total.load() : 0;
    const uint64_t pass = ours ? figures.hash_pass.load() : 0;
    uint64_t hash_total = 0;
    // In pass 2 every byte is hashed twice, so the total doubles; a byte total above half the
    // uint64 maximum reports the maximum instead of wrapping.
    if (pass == 1)
        hash_total = bytes_total;
    else if (pass == 2)
        hash_total = bytes_total > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                            : bytes_total * 2;
    // A file that grew since the plan was made is hashed further than the
    // plan counted; the figure never runs past the total it is shown against.
    const uint64_t hashed = pass == 0 ? 0 : std::min(figures.hashed_bytes.load(), hash_total);

    nlohmann::json out = nlohmann::json::object();
    out["id"] = job.id;
    out["phase"] = message_word(job);
    out["files"] = job.files;
    out["bytes"] = job.bytes;
    out["files_total"] = files_total;
    out["bytes_total"] = bytes_total;
    out["hash_pass"] = pass;
    out["hash_total"] = hash_total;
    out["hashed_bytes"] = hashed;
    return out;
}

} // namespace roomwise
