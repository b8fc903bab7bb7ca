/*
 * Starts a program with its three standard streams on pipes and drives it to its end from a test.
 * PipedProcess forks and execs with an ExecArgs built from argv and env, keeps the parent's pipe
 * ends non-blocking, and lets the caller alternate writes with pump. pump polls and drains stdout
 * and stderr into strings and closes each pipe when it ends. wait reaps the child once through
 * wait_child, killing it after a deadline, and the destructor kills and reaps a child that was
 * never waited for. run_to_end combines these steps into one loop bounded by a single deadline.
 */
#include "piped_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

int exit_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

int end_signal(int wstatus) { return WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0; }

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads until the pipe is empty. EAGAIN or EWOULDBLOCK means nothing more for now and returns
// true. A zero read (the writer closed) or any other error returns false, which pump treats as the
// end of that stream.
bool drain(int fd, std::string& into)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        return n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The char* arrays point into the buffers of the two string vectors, so those vectors must not
// change after construction. Each array ends with the nullptr that exec requires.
ExecArgs::ExecArgs(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
    : m_argv_text(std::move(argv))
{
    for (const auto& [k, v] : env)
        m_env_text.push_back(k + "=" + v);
    for (auto& s : m_argv_text)
        m_argv.push_back(s.data());
    m_argv.push_back(nullptr);
    for (auto& s : m_env_text)
        m_envp.push_back(s.data());
    m_envp.push_back(nullptr);
}

// Polls with WNOHANG every 2 ms instead of blocking, so the deadline can be checked. After the
// SIGKILL the loop goes on waiting, with no further deadline, until the child is reaped.
int wait_child(pid_t pid, int timeout_ms, bool& killed, int* signal)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            if (signal)
                *signal = end_signal(wstatus);
            return exit_status(wstatus);
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > deadline && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::usleep(2000);
    }
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of the executed program. dup2 clears the flag on its
    // copies, so only descriptors 0, 1 and 2 stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Built before fork, so the child only calls dup2, exec and _exit.
    ExecArgs args(argv, env);
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    // In the child, exit code 127 reports a failed exec, for example when argv[0] is not found on
    // PATH.
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvpe(args.argv()[0], args.argv(), args.envp());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of stdin and the read ends of the outputs. The other ends
    // were closed first, so the outputs reach end of file once the child exits.
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    set_nonblocking(m_in);
    set_nonblocking(m_out);
    set_nonblocking(m_err);
}

PipedProcess::~PipedProcess()
{
    if (!m_waited) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0)
            ::close(fd);
}

std::optional<size_t> PipedProcess::write_some(std::string_view text)
{
    if (m_in < 0)
        return std::nullopt;
    for (;;) {
        // A partial write returns the count the pipe took. EAGAIN on the non-blocking pipe means
        // the pipe is full and is reported as 0. Any other error means the process no longer
        // reads.
        ssize_t n = ::write(m_in, text.data(), text.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return std::nullopt;
    }
}

void PipedProcess::write_input(std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        auto n = write_some(text.substr(done));
        if (!n)
            return; // the process no longer reads
        done += *n;
        // When nothing was taken, pump reads the outputs for up to 10 ms, so a child blocked on
        // writing its own output can go on and read more input. Only when both outputs have ended
        // is the input pipe polled for room instead.
        if (*n == 0 && !pump(10)) {
            // The pipe is full and the outputs have ended: wait for room.
            pollfd in{m_in, POLLOUT, 0};
            ::poll(&in, 1, 10);
        }
    }
}

void PipedProcess::close_input()
{
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

bool PipedProcess::pump(int timeout_ms)
{
    std::vector<pollfd> fds;
    if (m_out >= 0)
        fds.push_back({m_out, POLLIN, 0});
    if (m_err >= 0)
        fds.push_back({m_err, POLLIN, 0});
    if (fds.empty())
        return false;
    ::poll(fds.data(), fds.size(), timeout_ms);
    // A false drain means end of stream or an error, so that pipe is closed and set to -1, and
    // later pumps skip it.
    if (m_out >= 0 && !drain(m_out, m_out_text)) {
        ::close(m_out);
        m_out = -1;
    }
    if (m_err >= 0 && !drain(m_err, m_err_text)) {
        ::close(m_err);
        m_err = -1;
    }
    return outputs_open();
}

int PipedProcess::wait(int timeout_ms, bool& killed)
{
    // A second call returns -1; the status from the first wait is not kept.
    if (m_waited)
        return -1;
    int status = wait_child(m_pid, timeout_ms, killed, &m_end_signal);
    m_waited = true;
    return status;
}

RunResult run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::string_view input, int timeout_ms)
{
    PipedProcess process(argv, env);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t written = 0;
    bool input_open = true;
    RunResult run;
    // Runs until both outputs end or the deadline passes. Input is fed in non-blocking pieces
    // between pumps, and stdin is closed once everything is written or the child stops reading.
    // Empty input closes stdin on the first pass. Each pump waits at most 10 ms while input
    // remains and 100 ms after that.
    while (process.outputs_open() && remaining_ms(deadline) > 0) {
        if (input_open) {
            auto n = written < input.size() ? process.write_some(input.substr(written)) : std::optional<size_t>(0);
            if (n)
                written += *n;
            if (!n || written >= input.size()) {
                process.close_input();
                input_open = false;
            }
        }
        process.pump(std::min(remaining_ms(deadline), input_open ? 10 : 100));
    }
    // Outputs still open at the deadline count as a time-out, and the child is killed at once.
    run.timed_out = process.outputs_open();
    bool killed = false;
    if (run.timed_out) {
        ::kill(process.pid(), SIGKILL);
        killed = true;
    }
    // The reap gets at least 10 seconds, since the deadline may already be spent. killed, already
    // true after a time-out, prevents a second SIGKILL. A child that closed its outputs but does
    // not exit is killed inside the wait and also counts as timed out.
    run.status = process.wait(std::max(remaining_ms(deadline), 10'000), killed);
    run.signal = process.end_signal();
    run.timed_out = run.timed_out || killed;
    // A last, non-waiting pump collects output that arrived between the end of the loop and the
    // reap.
    process.pump(0);
    run.out = std::move(process.out());
    run.err = std::move(process.err());
    return run;
}

} // namespace testing_support
