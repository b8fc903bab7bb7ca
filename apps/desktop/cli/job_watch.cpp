#include "job_watch.h"

#include "text_format.h"

#include "roomwise/job_progress.h"
#include "roomwise/jobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace roomwise::cli {

namespace {

// The request waits here until the watcher's next tick hands it to the
// context. Lock-free, so the signal handler below may set it too.
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The second Ctrl-C ends the program as the terminal's default would: the
// process dies of the signal.
[[noreturn]] void die_of_interrupt()
{
    std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);
    std::_Exit(128 + SIGINT);
}

// Only for a thread that did not block the interrupt (none is expected:
// every thread descends from one that blocked it).
extern "C" void on_interrupt(int)
{
    if (g_interrupt.exchange(true))
        die_of_interrupt();
}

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

// Work done against its total for the line: bytes copied while copying,
// bytes hashed while hashing (from the relocation's phase details, since the
// job's counts read 0 then), and a speed measured since the phase began.
class ProgressLine {
public:
    explicit ProgressLine(uint64_t total_bytes) : m_enabled(isatty(STDERR_FILENO) == 1), m_total(total_bytes) {}

    void show(const Job& job, const nlohmann::json& details)
    {
        if (!m_enabled)
            return;
        const std::string_view message = message_word(job);
        ProgressFigures f{.kind = job.kind.word(), .phase = message, .files = job.files, .bytes = job.bytes};
        uint64_t pass = 0;
        if (job.kind == JobKind::move) {
            const uint64_t plan_bytes =
                details.is_object() && details.value("bytes_total", uint64_t{0}) > 0 ? details.value("bytes_total", uint64_t{0}) : m_total;
            if (job.phase == relocate::Phase::copying) {
                f.done = job.bytes;
                f.total = plan_bytes;
            } else if (job.phase == relocate::Phase::checking && details.is_object()) {
                pass = details.value("hash_pass", uint64_t{0});
                f.done = details.value("hashed_bytes", uint64_t{0});
                f.total = details.value("hash_total", uint64_t{0});
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (message != m_phase || pass != m_pass || f.done < m_start_done) {
            m_phase = std::string(message);
            m_pass = pass;
            m_start = now;
            m_start_done = f.done;
        }
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        if (f.total > 0 && elapsed >= 0.5 && f.done > m_start_done)
            f.bytes_per_second = static_cast<double>(f.done - m_start_done) / elapsed;
        std::string line = progress_text(f);
        if (f.total > 0) {
            const uint64_t done = f.done < f.total ? f.done : f.total;
            const auto filled = static_cast<size_t>(static_cast<unsigned __int128>(done) * bar_width / f.total);
            line += " [" + std::string(filled, '#') + std::string(bar_width - filled, '.') + "]";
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
    std::string m_phase;
    uint64_t m_pass = 0;
    std::chrono::steady_clock::time_point m_start{};
    uint64_t m_start_done = 0;
};

} // namespace

void catch_interrupt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa{};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        // The interrupt is blocked here and so in every thread started from
        // now on; one thread of its own takes it with sigwait. No handler runs
        // in the middle of a worker, and a signal never waits, pending, in a
        // thread that has no reason to look at it.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
        std::thread([interrupt] {
            for (;;) {
                int sig = 0;
                if (sigwait(&interrupt, &sig) != 0)
                    continue;
                if (g_interrupt.exchange(true))
                    die_of_interrupt();
            }
        }).detach();
    });
}

relocate::Status start_watched(const std::function<relocate::Status()>& start)
{
    catch_interrupt();
    return start();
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
        if (job.status != JobStatus::running) {
            progress.clear();
            return job;
        }
        progress.show(job, job.kind == JobKind::move ? job_progress(*ctx) : nlohmann::json());
        wait_for_job_end(ctx, tick_interval);
    }
}

void wait_for_workers(const std::shared_ptr<AppContext>& ctx) { wait_for_job_end(ctx, std::chrono::seconds(5)); }

int run_until_interrupt(const std::shared_ptr<AppContext>& ctx, const std::function<int()>& body)
{
    // The watcher sleeps on a condition so that the body's end wakes it at
    // once instead of after its next poll.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread interrupt_watch([&ctx, &done, &done_mutex, &done_changed] {
        for (;;) {
            {
                std::unique_lock lock(done_mutex);
                if (done_changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; }))
                    return;
            }
            if (!interrupt_requested())
                continue;
            ctx->cancel_requested.store(true);
            while (!wait_for_job_end(ctx, std::chrono::hours(1))) {
            }
            std::_Exit(exit_interrupted);
        }
    });
    const int status = body();
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_changed.notify_all();
    interrupt_watch.join();
    return status;
}

int exit_status_of(const Job& job)
{
    if (job.status == JobStatus::completed || job.status == JobStatus::partial)
        return exit_ok;
    if (job.status == JobStatus::cancelled)
        return exit_interrupted;
    return exit_failed;
}

} // namespace roomwise::cli
