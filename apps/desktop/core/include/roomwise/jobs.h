#pragma once

#include "relocate-core/progress.h"
#include "roomwise/app_state.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace roomwise {

inline constexpr std::string_view msg_job_running = "已有任务正在进行";
inline constexpr std::string_view msg_preparing = "准备中";
inline constexpr std::string_view msg_completed = "任务完成";
inline constexpr std::string_view msg_partial = "部分完成，请检查逐项结果并重新扫描";
inline constexpr std::string_view msg_save_failed_prefix = "无法保存任务记录，已停止: ";
inline constexpr std::string_view msg_save_after_suffix = "；记录保存失败: ";
inline constexpr std::string_view msg_interrupted = "上次任务中断；搬迁源目录保留，目标可能存在部分副本，请检查后重新操作。";

constexpr size_t history_limit = 30;

// A worker's outcome: its report on success, its failure text otherwise.
using JobOutcome = std::expected<JobResult, std::string>;

// Starts a job of `kind`; refuses while one runs.
relocate::Status begin_job(AppContext& ctx, JobKind kind);

// Publishes progress into the current job: a sentence for the user, or the
// phase of a relocation. `path` is a byte path.
void update_progress(AppContext& ctx, std::string_view message, uint64_t files, uint64_t bytes, std::string_view path);
void update_progress(AppContext& ctx, relocate::Phase phase, uint64_t files, uint64_t bytes, std::string_view path);

// Ends the current job; called exactly once by each worker, as its last act.
void finish_job(AppContext& ctx, JobOutcome outcome);

// Publishes at most once every 150 ms (strictly more) and reports
// cancellation on every call. Owned by one worker.
class ProgressThrottle final : public relocate::Progress {
public:
    explicit ProgressThrottle(std::shared_ptr<AppContext> ctx);
    relocate::Status report(relocate::Phase phase, uint64_t files, uint64_t bytes, const Path& path) override;

private:
    std::shared_ptr<AppContext> m_ctx;
    std::chrono::steady_clock::time_point m_last;
};

// Runs a job's worker body on the platform's worker pool. The body ends with
// finish_job; an exception escaping it is caught here and ends the job with a
// failure text instead of taking the process down.
void spawn_job_worker(const std::shared_ptr<AppContext>& ctx, std::function<void()> body);

// Blocks until no job runs and no job worker runs, or until `timeout` has
// passed; true when none runs. Woken by the end of each worker, which comes
// after its job has ended and its record is saved; a worker that has ended
// holds no reference to `ctx` any more.
bool wait_for_job_end(const std::shared_ptr<AppContext>& ctx, std::chrono::steady_clock::duration timeout);

} // namespace roomwise
