#include "cli_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_test {

namespace {

using Clock = std::chrono::steady_clock;

struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> items) : storage(std::move(items))
    {
        for (auto& s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

Argv make_argv(const Launch& launch)
{
    std::vector<std::string> items = launch.wrapper;
    items.push_back(ROOMWISE_CLI_PATH);
    items.insert(items.end(), launch.args.begin(), launch.args.end());
    return Argv(std::move(items));
}

Argv make_envp(const Launch& launch)
{
    std::vector<std::string> items;
    for (const auto& [k, v] : launch.env)
        items.push_back(k + "=" + v);
    return Argv(std::move(items));
}

int decode_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Reads what is there; false at end of file (or error).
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
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false; // 0: end of file; EIO: the terminal's other side closed
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int wait_child(pid_t pid, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return decode_status(wstatus);
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            return -2;
        }
        ::usleep(2000);
    }
}

} // namespace

CliProcess::CliProcess(const Launch& launch)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    Argv argv = make_argv(launch);
    Argv envp = make_envp(launch);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    set_nonblocking(m_out);
    set_nonblocking(m_err);
    if (launch.input) {
        // Small inputs only: the pipe buffer takes them without a reader.
        const std::string& text = *launch.input;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close_input();
    }
}

CliProcess::~CliProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0)
            ::close(fd);
}

void CliProcess::close_input()
{
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

bool CliProcess::pump(int timeout_ms)
{
    std::vector<pollfd> fds;
    if (m_out >= 0)
        fds.push_back({m_out, POLLIN, 0});
    if (m_err >= 0)
        fds.push_back({m_err, POLLIN, 0});
    if (fds.empty())
        return false;
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (m_out >= 0 && !drain(m_out, m_outcome.out)) {
        ::close(m_out);
        m_out = -1;
    }
    if (m_err >= 0 && !drain(m_err, m_outcome.err)) {
        ::close(m_err);
        m_err = -1;
    }
    return true;
}

bool CliProcess::wait_for_output(const std::string& text, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (m_outcome.out.find(text) != std::string::npos || m_outcome.err.find(text) != std::string::npos)
            return true;
        if (!pump(20))
            break;
    }
    return m_outcome.out.find(text) != std::string::npos || m_outcome.err.find(text) != std::string::npos;
}

Outcome CliProcess::finish(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((m_out >= 0 || m_err >= 0) && Clock::now() < deadline)
        pump(50);
    m_outcome.status = wait_child(m_pid, timeout_ms);
    m_pid = -1;
    pump(0);
    return m_outcome;
}

Outcome run_cli(const Launch& launch)
{
    Launch closed = launch;
    if (!closed.input)
        closed.input = "";
    CliProcess process(closed);
    return process.finish();
}

TerminalOutcome run_cli_on_terminal(const Launch& launch, const std::string& prompt, const std::string& typed)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const std::string slave_name = ::ptsname(master);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    Argv argv = make_argv(launch);
    Argv envp = make_envp(launch);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(out[1], 1);
        ::dup2(slave, 2);
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    set_nonblocking(master);
    set_nonblocking(out[0]);
    TerminalOutcome result;
    bool typed_done = false;
    bool master_open = true, out_open = true;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    int wstatus = 0;
    bool exited = false;
    while (Clock::now() < deadline) {
        pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
        ::poll(fds, 2, 20);
        if (master_open && !drain(master, result.terminal))
            master_open = false;
        if (out_open && !drain(out[0], result.out))
            out_open = false;
        if (!typed_done && result.terminal.find(prompt) != std::string::npos) {
            std::string line = typed + "\n";
            (void)!::write(master, line.data(), line.size());
            typed_done = true;
        }
        if (!exited && ::waitpid(pid, &wstatus, WNOHANG) == pid)
            exited = true;
        // The terminal's other side stays open as long as any descendant
        // holds it, so the end of the child decides.
        if (exited && !out_open)
            break;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    }
    drain(master, result.terminal);
    ::close(master);
    ::close(out[0]);
    result.status = exited ? decode_status(wstatus) : -2;
    return result;
}

} // namespace cli_test
