#include "roomwise/jobs.h"
#include "roomwise/json_writer.h"
#include "roomwise/location.h"
#include "roomwise/partial_target.h"
#include "roomwise/relocation.h"

#include "relocate-core/copy.h"
#include "relocate-core/manifest.h"
#include "relocate-core/plan.h"
#include "relocate-core/rewrite.h"
#include "relocate-core/sys.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace roomwise {

namespace {

constexpr std::string_view msg_preflight_refused = "preflight refused: ";
constexpr std::string_view msg_enough_space = "; enough space: ";
constexpr std::string_view msg_content_mismatch = "source changed or content mismatch; source and partial target preserved";
constexpr std::string_view msg_verification_failed = "reference verification failed; source preserved";
constexpr std::string_view msg_not_passed = "搬迁副本验证未通过，源目录保留。报告：";
constexpr std::string_view msg_source_moved = "source folder changed since the plan; nothing was copied";
constexpr std::string_view msg_destination_moved = "destination folder changed since the plan; nothing was copied";
constexpr std::string_view msg_target_moved =
    "the target path no longer leads to the copy; source preserved, copy not confirmed";

// ["a", "b \"quoted\""]: each problem in double quotes, escaped as JSON
// strings are.
std::string quoted_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += json_quote(items[i]);
    }
    out += ']';
    return out;
}

using RelocationOutcome = std::expected<RelocationReport, std::string>;

RelocationOutcome fail(const relocate::Error& error) { return std::unexpected(error.text); }

// Progress for the manifest built beside the worker thread: it never
// publishes (only the worker's throttle touches the job), but it stops as soon
// as the user cancels or the worker's own manifest has failed.
class SideProgress final : public relocate::Progress {
public:
    SideProgress(AppContext& ctx, const std::atomic<bool>& stop) : m_ctx(ctx), m_stop(stop) {}

    relocate::Status report(relocate::Phase, uint64_t, uint64_t, const Path&) override
    {
        if (m_ctx.cancel_requested.load() || m_stop.load())
            return relocate::cancelled();
        return {};
    }
    void hashed(uint64_t bytes) override { m_ctx.move_figures.hashed_bytes.fetch_add(bytes); }

private:
    AppContext& m_ctx;
    const std::atomic<bool>& m_stop;
};

// Lets several hashing threads share the job's throttle, one call at a time.
class LockedProgress final : public relocate::Progress {
public:
    explicit LockedProgress(relocate::Progress& inner) : m_inner(inner) {}

    relocate::Status report(relocate::Phase phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        std::lock_guard lock(m_mutex);
        return m_inner.report(phase, files, bytes, path);
    }
    void hashed(uint64_t bytes) override { m_inner.hashed(bytes); }

private:
    relocate::Progress& m_inner;
    std::mutex m_mutex;
};

// Hashing from memory is bound by the processor; reading the fresh copy past
// the cache waits on the device for every small file, so more reads are kept
// in flight there.
constexpr unsigned source_hash_threads = 2;
constexpr unsigned copy_hash_threads = 8;

// Builds the manifests of the source (again) and of the copy at the same
// time: hashing is bound by one core each. The copy is read from the device,
// bypassing the pages the copy itself filled, so a disk that lost or garbled
// data fails the comparison instead of being vouched for. Both are read
// relative to the folders the job holds open.
relocate::Status build_after_manifests(int source, const Path& source_text, int copy, const Path& copy_text,
                                       relocate::TreeManifest& source_after, relocate::TreeManifest& copy_manifest,
                                       relocate::Progress& throttle, AppContext& ctx,
                                       const relocate::RelocationHooks& hooks)
{
    relocate::ManifestOptions source_options;
    relocate::ManifestOptions copy_options{relocate::ReadFrom::device, copy_hash_threads, &hooks,
                                           relocate::HookPoint::checking_copy};
    std::atomic<bool> stop{false};
    SideProgress side(ctx, stop);
    relocate::Status side_result;
    std::thread helper;
    try {
        helper = std::thread([&] {
            side_result = relocate::build_manifest_at(copy, {}, copy_text, copy_manifest, side, copy_options);
        });
    } catch (...) {
        // No second thread: one after the other on this one.
        if (auto st = relocate::build_manifest_at(source, {}, source_text, source_after, throttle, source_options); !st)
            return st;
        copy_options.threads = 1;
        return relocate::build_manifest_at(copy, {}, copy_text, copy_manifest, throttle, copy_options);
    }
    relocate::Status mine = relocate::build_manifest_at(source, {}, source_text, source_after, throttle, source_options);
    if (!mine)
        stop.store(true);
    helper.join();
    if (!mine)
        return mine;
    return side_result;
}

// The manifest of the source, built on its own threads while the copy runs:
// both read the source from memory, hashing is bound by the processor and the
// copy mostly waits for its flushes, so side by side they take little more
// than the copy alone. The copy starts only once the hashing has begun (its
// first piece hashed and the hook point of that moment passed), so a job
// that fails or is cancelled there has created nothing yet.
//
// Hashing the source beside the copy instead of before it proves as much:
// the copy is then compared with this manifest and with one of the source
// taken after the copy, so a file that changed while either read it differs
// from at least one of them.
class SourceHashing {
public:
    SourceHashing(int source, const Path& source_text, relocate::TreeManifest& manifest, AppContext& ctx,
                  const relocate::RelocationHooks& hooks)
        : m_side(ctx, m_stop)
    {
        m_hooks.at = [this, &hooks](relocate::HookPoint point) {
            hooks.reach(point);
            std::lock_guard lock(m_mutex);
            m_begun = true;
            m_changed.notify_all();
        };
        m_thread = std::thread([this, source, &source_text, &manifest] {
            relocate::ManifestOptions options{relocate::ReadFrom::cache, source_hash_threads, &m_hooks,
                                              relocate::HookPoint::hashing_source};
            relocate::Status result = relocate::build_manifest_at(source, {}, source_text, manifest, m_side, options);
            std::lock_guard lock(m_mutex);
            if (!result && !m_stop.load())
                m_failed.store(true);
            m_result = std::move(result);
            m_begun = true;
            m_changed.notify_all();
        });
    }
    SourceHashing(const SourceHashing&) = delete;
    SourceHashing& operator=(const SourceHashing&) = delete;
    ~SourceHashing() { stop(); }

    // Returns once the hashing has begun or ended: the failure when it ended
    // failing, success otherwise.
    relocate::Status await_begun()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_begun; });
        if (m_failed.load())
            return m_result;
        return {};
    }

    // True once the hashing failed on its own, not stopped by `stop` (the
    // copy stops at its next report).
    bool failed() const { return m_failed.load(); }

    // Waits for the end of the hashing and returns its outcome.
    relocate::Status finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

    // Ends the hashing early and waits for it.
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    SideProgress m_side;
    relocate::RelocationHooks m_hooks;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_begun = false;        // guarded by m_mutex
    relocate::Status m_result;    // guarded by m_mutex until the thread ended
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

// The copy's reports, failing as soon as the source's hashing beside it has
// failed: the copy would be thrown away anyway.
class CopyProgress final : public relocate::Progress {
public:
    CopyProgress(relocate::Progress& inner, SourceHashing& hashing) : m_inner(inner), m_hashing(hashing) {}
    relocate::Status report(relocate::Phase phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        if (m_hashing.failed())
            return relocate::cancelled();
        return m_inner.report(phase, files, bytes, path);
    }
    void hashed(uint64_t bytes) override { m_inner.hashed(bytes); }

private:
    relocate::Progress& m_inner;
    SourceHashing& m_hashing;
};

// The job's throttle, counting the content hashed into the figures that
// `job_progress` answers with.
class CountingProgress final : public relocate::Progress {
public:
    CountingProgress(relocate::Progress& inner, MoveFigures& figures) : m_inner(inner), m_figures(figures) {}
    relocate::Status report(relocate::Phase phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        return m_inner.report(phase, files, bytes, path);
    }
    void hashed(uint64_t bytes) override { m_figures.hashed_bytes.fetch_add(bytes); }

private:
    relocate::Progress& m_inner;
    MoveFigures& m_figures;
};

void begin_hash_pass(MoveFigures& figures, uint64_t pass)
{
    figures.hashed_bytes.store(0);
    figures.hash_pass.store(pass);
}

// Opens a folder the plan looked at, never through a link, and checks it is
// the folder the plan saw.
relocate::Result<relocate::sys::Fd> open_planned(const Path& path, const std::optional<relocate::FolderIdentity>& seen,
                                                 std::string_view changed_text)
{
    auto fd = relocate::sys::open_dir_nofollow(path);
    if (!fd)
        return relocate::failure(std::string(changed_text) + " (" + fd.error().text + ")", fd.error().code);
    auto st = relocate::sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!seen || seen->dev != st->st_dev || seen->ino != st->st_ino)
        return relocate::failure(std::string(changed_text));
    return fd;
}

// The losses the user was shown for exactly this pair, on a destination of
// the type the job's own plan finds; nothing otherwise, so every loss fails
// the copy.
relocate::AcceptedLosses disclosed_losses(AppContext& ctx, const relocate::RelocationPlan& plan)
{
    std::lock_guard lock(ctx.mutex);
    const auto& shown = ctx.state.disclosed;
    if (!shown || !plan.destination || shown->source != plan.source_path || shown->target != plan.target_path ||
        shown->type != plan.destination->type)
        return {};
    return shown->losses;
}

// True when `path`, followed without links, still leads to the open folder.
bool still_leads_to(const Path& path, int folder)
{
    auto fd = relocate::sys::open_dir_nofollow(path);
    if (!fd)
        return false;
    auto here = relocate::sys::fstat(fd->get());
    auto held = relocate::sys::fstat(folder);
    return here && held && here->st_dev == held->st_dev && here->st_ino == held->st_ino;
}

RelocationOutcome relocate_tree(const Path& source, const Path& target, const std::shared_ptr<AppContext>& ctx,
                         const relocate::RelocationHooks& hooks)
{
    ProgressThrottle job_throttle(ctx);
    MoveFigures& figures = ctx->move_figures;
    CountingProgress throttle(job_throttle, figures);

    relocate::RelocationPlan plan = relocate::plan_relocation(source, target);
    if (!relocate::is_ready(plan)) {
        return std::unexpected(std::string(msg_preflight_refused) + quoted_list(plan.problems) +
                               std::string(msg_enough_space) +
                               (relocate::has_enough_space(plan) ? "true" : "false"));
    }
    hooks.reach(relocate::HookPoint::planned);
    // The byte paths, not their display text: names that are not valid UTF-8
    // must reach the file system unchanged.
    const Path& from = plan.source_path;
    const Path& to = plan.target_path;
    figures.files_total.store(plan.files);
    figures.bytes_total.store(plan.bytes);

    // From here on the job acts only relative to these two folders, opened
    // once and checked to be the ones the plan saw: a path swapped for a
    // link, or a disk unmounted, after this cannot redirect a single write.
    auto source_root = open_planned(from, plan.source_id, msg_source_moved);
    if (!source_root)
        return fail(source_root.error());
    auto destination = open_planned(relocate::parent_of(to), plan.destination_id, msg_destination_moved);
    if (!destination)
        return fail(destination.error());

    relocate::TreeManifest before;
    begin_hash_pass(figures, 1);
    relocate::CopyCounters counters;
    relocate::sys::Fd copy_root;
    std::optional<SourceHashing> hashing;
    try {
        hashing.emplace(source_root->get(), from, before, *ctx, hooks);
    } catch (const std::system_error&) {
        // No thread for it: the source is hashed before the copy instead.
        LockedProgress shared(throttle);
        relocate::ManifestOptions options{relocate::ReadFrom::cache, source_hash_threads, &hooks,
                                          relocate::HookPoint::hashing_source};
        if (auto st = relocate::build_manifest_at(source_root->get(), {}, from, before, shared, options); !st)
            return fail(st.error());
    }
    if (hashing) {
        if (auto st = hashing->await_begun(); !st)
            return fail(st.error());
    }
    if (auto st = throttle.report(relocate::phase_copying, 0, 0, from); !st)
        return fail(st.error());
    // The new folder is recorded before anything is copied into it, so that
    // a partial copy can be found (and only it) after a failure. Without the
    // record the copy does not start, and the empty folder goes again.
    PartialTarget partial_target{.target = to, .source = from};
    {
        std::lock_guard lock(ctx->mutex);
        partial_target.job_id = ctx->state.job.id;
    }
    if (plan.source_id) {
        partial_target.source_device = static_cast<uint64_t>(plan.source_id->dev);
        partial_target.source_inode = static_cast<uint64_t>(plan.source_id->ino);
    }
    PartialTargetRecord partial(*ctx, std::move(partial_target));
    const relocate::AcceptedLosses accepted = disclosed_losses(*ctx, plan);
    {
        relocate::CopyOptions copy_options;
        copy_options.hooks = &hooks;
        copy_options.target_created = [&](int created) -> relocate::Status {
            auto recorded = partial.created(created);
            if (!recorded)
                (void)relocate::sys::rmdir_at(destination->get(), std::string(relocate::last_name(to)));
            return recorded;
        };
        copy_options.accepted = accepted;
        std::optional<CopyProgress> copy_progress;
        if (hashing)
            copy_progress.emplace(throttle, *hashing);
        relocate::Progress& progress = copy_progress ? static_cast<relocate::Progress&>(*copy_progress) : throttle;
        // Returns only once every copied file is on stable storage.
        relocate::Status copied = relocate::copy_tree_at(source_root->get(), destination->get(),
                                                         std::string(relocate::last_name(to)), from, to, counters,
                                                         progress, copy_options, copy_root);
        if (hashing) {
            // The hashing's own failure explains a copy it stopped; a copy
            // that failed by itself ends the hashing.
            if (!copied && !hashing->failed())
                hashing->stop();
            relocate::Status hashed = hashing->finish();
            if (!hashed && (copied || hashing->failed()))
                return fail(hashed.error());
        }
        if (!copied)
            return fail(copied.error());
    }
    hooks.reach(relocate::HookPoint::copied);

    relocate::TreeManifest after;
    relocate::TreeManifest copied;
    begin_hash_pass(figures, 2);
    if (auto st = build_after_manifests(source_root->get(), from, copy_root.get(), to, after, copied, throttle, *ctx,
                                        hooks);
        !st)
        return fail(st.error());
    if (before != after || before != copied)
        return std::unexpected(std::string(msg_content_mismatch));
    hooks.reach(relocate::HookPoint::compared);

    if (auto st = throttle.report(relocate::Phase::rewriting, counters.files, counters.bytes, to); !st)
        return fail(st.error());
    relocate::RewriteReport fixed =
        relocate::rewrite_references_at(source, copy_root.get(), to,
                                        relocate::RewriteOptions{&hooks, accepted});

    if (auto st = throttle.report(relocate::Phase::verifying, counters.files, counters.bytes, to); !st)
        return fail(st.error());
    hooks.reach(relocate::HookPoint::verifying);
    relocate::VerifyReport verify = relocate::verify_paths_at(copy_root.get(), to, source);

    // Nothing is claimed about a copy that is not where the user will look.
    hooks.reach(relocate::HookPoint::claiming);
    if (!still_leads_to(to, copy_root.get()))
        return std::unexpected(std::string(msg_target_moved));

    std::vector<std::string> problems = fixed.errors;
    bool verify_failed = !verify.errors.empty() || !verify.outside.empty();
    if (verify_failed)
        problems.emplace_back(msg_verification_failed);

    const bool passed = problems.empty() && fixed.errors.empty() && !verify_failed;
    RelocationReport report{
        .source = relocate::display_text(from),
        .target = relocate::display_text(to),
        .copied_files = counters.files,
        .copied_bytes = counters.bytes,
        .fixed = std::move(fixed),
        .pre_existing = plan.outside_refs,
        .verify = std::move(verify),
        .source_removed = false,
        .content_verified = true,
        .problems = std::move(problems),
    };
    if (passed) {
        partial.passed();
        return report;
    }
    return std::unexpected(relocation_not_passed_text(report));
}

} // namespace

std::string relocation_not_passed_text(const RelocationReport& report)
{
    return std::string(msg_not_passed) +
           report.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

relocate::Status start_move(const std::shared_ptr<AppContext>& ctx)
{
    return start_move(ctx, relocate::RelocationHooks{});
}

relocate::Status start_move(const std::shared_ptr<AppContext>& ctx, relocate::RelocationHooks hooks)
{
    auto paths = relocation_paths(*ctx);
    if (!paths)
        return std::unexpected(paths.error());
    if (auto begun = begin_job(*ctx, JobKind::move); !begun)
        return begun;
    {
        // Figures of an earlier relocation must not show under this one.
        std::lock_guard lock(ctx->mutex);
        MoveFigures& figures = ctx->move_figures;
        figures.hash_pass.store(0);
        figures.hashed_bytes.store(0);
        figures.files_total.store(0);
        figures.bytes_total.store(0);
        figures.job_id.store(ctx->state.job.id);
    }
    spawn_job_worker(ctx, [ctx, paths = std::move(*paths), hooks = std::move(hooks)] {
        run_relocation(paths.source, paths.target, ctx, hooks);
    });
    return {};
}

void run_relocation(const Path& source, const Path& target, const std::shared_ptr<AppContext>& ctx)
{
    run_relocation(source, target, ctx, relocate::RelocationHooks{});
}

void run_relocation(const Path& source, const Path& target, const std::shared_ptr<AppContext>& ctx,
                    const relocate::RelocationHooks& hooks)
{
    RelocationOutcome outcome = relocate_tree(source, target, ctx, hooks);
    if (!outcome)
        return finish_job(*ctx, std::unexpected(std::move(outcome.error())));
    finish_job(*ctx, JobResult(std::move(*outcome)));
}

} // namespace roomwise
