#include "roomwise/jobs.h"

#include "roomwise/history.h"

#include <chrono>
#include <exception>

namespace roomwise {

namespace {
uint64_t now_epoch_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

constexpr auto throttle_interval = std::chrono::milliseconds(150);
} // namespace

relocate::Status begin_job(AppContext& ctx, JobKind kind)
{
    {
        std::lock_guard lock(ctx.mutex);
        if (ctx.state.job.status == JobStatus::running)
            return relocate::failure(std::string(msg_job_running));
        Job job;
        job.id = now_epoch_ms();
        job.kind = kind;
        job.status = JobStatus::running;
        job.message = std::string(msg_preparing);
        ctx.state.job = std::move(job);
        ctx.cancel_requested.store(false);
    }
    if (auto saved = save_history(ctx); !saved) {
        std::lock_guard lock(ctx.mutex);
        ctx.state.job.status = JobStatus::failed;
        return relocate::failure(std::string(msg_save_failed_prefix) + saved.error().text);
    }
    return {};
}


namespace {
void publish(AppContext& ctx, std::string message, std::optional<relocate::Phase> phase, uint64_t files,
             uint64_t bytes, std::string_view path)
{
    std::string text = relocate::display_text(path);
    std::lock_guard lock(ctx.mutex);
    Job& job = ctx.state.job;
    job.message = std::move(message);
    job.phase = phase;
    job.files = files;
    job.bytes = bytes;
    job.path = std::move(text);
}
} // namespace

void update_progress(AppContext& ctx, std::string_view message, uint64_t files, uint64_t bytes, std::string_view path)
{
    publish(ctx, std::string(message), std::nullopt, files, bytes, path);
}

void update_progress(AppContext& ctx, relocate::Phase phase, uint64_t files, uint64_t bytes, std::string_view path)
{
    publish(ctx, std::string(), phase, files, bytes, path);
}

void finish_job(AppContext& ctx, JobOutcome outcome)
{
    {
        std::lock_guard lock(ctx.mutex);
        Job& job = ctx.state.job;
        if (!outcome) {
            const std::string& text = outcome.error();
            bool cancelled = ctx.cancel_requested.load() || text.starts_with("操作已取消");
            job.status = cancelled ? JobStatus::cancelled : JobStatus::failed;
            job.message = text;
            job.phase.reset();
        } else {
            // Only the JSON reports (scan, Trash) can be partial.
            const nlohmann::json* report = outcome->stored();
            bool partial = false;
            if (report != nullptr && report->is_object()) {
                auto it = report->find("partial");
                partial = it != report->end() && it->is_boolean() && it->get<bool>();
            }
            job.status = partial ? JobStatus::partial : JobStatus::completed;
            job.message = std::string(partial ? msg_partial : msg_completed);
            job.phase.reset();
            job.result = std::move(*outcome);
        }
        auto& history = ctx.state.history;
        history.insert(history.begin(), job);
        if (history.size() > history_limit)
            history.resize(history_limit);
    }
    if (auto saved = save_history(ctx); !saved) {
        std::lock_guard lock(ctx.mutex);
        ctx.state.job.message += std::string(msg_save_after_suffix) + saved.error().text;
    }
    // For a job that ends outside a job worker; a worker signals again as it
    // ends. The status changed under the lock, so no waiter misses this.
    ctx.job_ended.notify_all();
}

ProgressThrottle::ProgressThrottle(std::shared_ptr<AppContext> ctx)
    : m_ctx(std::move(ctx))
    , m_last(std::chrono::steady_clock::now())
{
}

relocate::Status ProgressThrottle::report(relocate::Phase phase, uint64_t files, uint64_t bytes, const Path& path)
{
    auto now = std::chrono::steady_clock::now();
    if (now - m_last > throttle_interval) {
        update_progress(*m_ctx, phase, files, bytes, path);
        m_last = now;
    }
    if (m_ctx->cancel_requested.load())
        return relocate::cancelled();
    return {};
}

namespace {
// The last act of a job worker: its reference to the context goes first, then
// it is counted out and waiters are woken.
void end_job_worker(std::shared_ptr<AppContext> self)
{
    std::shared_ptr<AppContext::WorkerGate> gate = self->workers;
    self.reset();
    {
        std::lock_guard lock(gate->mutex);
        --gate->live;
    }
    gate->released.notify_all();
}
} // namespace

void spawn_job_worker(const std::shared_ptr<AppContext>& ctx, std::function<void()> body)
{
    {
        std::lock_guard lock(ctx->workers->mutex);
        ++ctx->workers->live;
    }
    try {
        // `self` by init-capture: a plain capture of the const reference
        // would be const, and the move at the end would only copy it.
        ctx->platform.run_worker([self = ctx, body = std::move(body)]() mutable {
            // A defect that throws must still end the job (the page would
            // otherwise show it running forever); the lock is not held here.
            try {
                body();
            } catch (const std::exception& e) {
                finish_job(*self, std::unexpected(std::string("内部错误: ") + e.what()));
            } catch (...) {
                finish_job(*self, std::unexpected(std::string("内部错误")));
            }
            body = nullptr; // with whatever it holds of the context
            end_job_worker(std::move(self));
        });
    } catch (...) {
        {
            std::lock_guard lock(ctx->workers->mutex);
            --ctx->workers->live;
        }
        ctx->workers->released.notify_all();
        throw;
    }
}

bool wait_for_job_end(const std::shared_ptr<AppContext>& ctx, std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(ctx->mutex);
        if (!ctx->job_ended.wait_until(lock, deadline, [&] { return ctx->state.job.status != JobStatus::running; }))
            return false;
    }
    AppContext::WorkerGate& gate = *ctx->workers;
    std::unique_lock lock(gate.mutex);
    return gate.released.wait_until(lock, deadline, [&] { return gate.live == 0; });
}

} // namespace roomwise
