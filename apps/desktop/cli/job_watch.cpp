#include "job_watch.h"

#include "text_format.h"

#include "roomwise/jobs.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace roomwise::cli {

namespace {

// A signal handler can reach nothing but a lock-free atomic, so the request
// waits here until the watcher's next tick hands it to the context.
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_interrupt.store(true); }

// How often the progress line is redrawn and an interrupt handed on; the end
// of the job wakes the watcher at once.
constexpr auto tick_interval = std::chrono::milliseconds(100);
constexpr size_t bar_width = 24;

size_t terminal_columns()
{
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

class ProgressLine {
public:
    explicit ProgressLine(uint64_t total_bytes) : m_enabled(isatty(STDERR_FILENO) == 1), m_total(total_bytes) {}

    void show(const Job& job)
    {
        if (!m_enabled)
            return;
        std::string line = std::string(label_of(job.kind)) + " · " + std::string(label_of(job.message)) + " · " +
                           format_count(job.files) + " 个文件 · " + format_size(job.bytes);
        if (job.message == "copying" && m_total > 0) {
            const uint64_t done = job.bytes < m_total ? job.bytes : m_total;
            const auto percent = static_cast<unsigned>(static_cast<unsigned __int128>(done) * 100 / m_total);
            const auto filled = static_cast<size_t>(static_cast<unsigned __int128>(done) * bar_width / m_total);
            line += " [" + std::string(filled, '#') + std::string(bar_width - filled, '.') + "] " +
                    std::to_string(percent) + "%";
        }
        // One column is kept free: writing into the last one makes some
        // terminals wrap, and the carriage return would then redraw one line
        // too low.
        line = fit_width(line, terminal_columns() - 1);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        m_drawn = true;
    }

    void clear()
    {
        if (m_drawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            m_drawn = false;
        }
    }

private:
    bool m_enabled;
    bool m_drawn = false;
    uint64_t m_total;
};

} // namespace

void catch_interrupt()
{
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupt.load(); }

Job watch_job(const std::shared_ptr<AppContext>& ctx, const WatchOptions& options)
{
    ProgressLine progress(options.total_bytes);
    bool cancel_sent = false;
    for (;;) {
        if (!cancel_sent && g_interrupt.load()) {
            ctx->cancel_requested.store(true);
            cancel_sent = true;
            progress.clear();
            std::fputs("正在取消……（再按一次 Ctrl-C 立即退出）\n", stderr);
            std::fflush(stderr);
        }
        Job job;
        {
            std::lock_guard lock(ctx->mutex);
            job = ctx->state.job;
        }
        if (job.status != "running") {
            progress.clear();
            return job;
        }
        progress.show(job);
        wait_for_job_end(ctx, tick_interval);
    }
}

void wait_for_workers(const std::shared_ptr<AppContext>& ctx) { wait_for_job_end(ctx, std::chrono::seconds(5)); }

int exit_status_of(const Job& job)
{
    if (job.status == "completed" || job.status == "partial")
        return exit_ok;
    if (job.status == "cancelled")
        return exit_interrupted;
    return exit_failed;
}

} // namespace roomwise::cli
