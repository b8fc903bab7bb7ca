/*
 * Starts the roomwise-cli binary at ROOMWISE_CLI_PATH, optionally behind a wrapper command, with
 * an exact environment, and collects its outputs in one of three ways. CliProcess wraps a
 * PipedProcess and reads output only when asked, so a test can wait for a given line and then
 * signal or start another process. run_cli runs the program to its end in one call.
 * run_cli_on_terminal forks the program onto a pseudo-terminal, with standard input and error on
 * the terminal and standard output on a pipe, and types a reply once a prompt appears. A status of
 * -2 marks a process that was killed because its time ran out.
 */
#include "cli_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_test {

using testing_support::Clock;
using testing_support::drain;
using testing_support::exit_status;
using testing_support::set_nonblocking;

namespace {

std::vector<std::string> command_line(const Launch& launch)
{
    // The wrapper comes first, so a program such as setpriv receives the CLI path and its
    // arguments as its own command line.
    std::vector<std::string> items = launch.wrapper;
    items.push_back(ROOMWISE_CLI_PATH);
    items.insert(items.end(), launch.args.begin(), launch.args.end());
    return items;
}

// The exit status, or -2 when the process had to be killed for time.
int wait_or_kill(testing_support::PipedProcess& process, int timeout_ms)
{
    bool killed = false;
    const int status = process.wait(timeout_ms, killed);
    return killed ? -2 : status;
}

} // namespace

CliProcess::CliProcess(const Launch& launch) : m_process(command_line(launch), launch.env)
{
    // Given input is written and closed at once, so the CLI reads end of file after it; without
    // input, standard input stays open until close_input().
    if (launch.input) {
        m_process.write_input(*launch.input);
        close_input();
    }
}

CliProcess::~CliProcess() = default;

void CliProcess::close_input() { m_process.close_input(); }

bool CliProcess::wait_for_output(const std::string& text, int timeout_ms)
{
    // Both streams are searched, because the CLI writes progress and errors to standard error and
    // results to standard output.
    auto seen = [&] {
        return m_process.out().find(text) != std::string::npos || m_process.err().find(text) != std::string::npos;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (seen())
            return true;
        // The loop also ends early when pump reports false; the last seen() below still catches
        // text read in that final pump.
        if (!m_process.pump(20))
            break;
    }
    return seen();
}

Outcome CliProcess::finish(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Output is drained for at most timeout_ms, and wait_or_kill then gets its own timeout_ms, so
    // a stuck process can take about twice the timeout before it is killed.
    while (m_process.outputs_open() && Clock::now() < deadline)
        m_process.pump(50);
    Outcome outcome;
    outcome.status = wait_or_kill(m_process, timeout_ms);
    outcome.signal = m_process.end_signal();
    // A last zero-wait pump picks up output written between the last read and the process's end.
    m_process.pump(0);
    outcome.out = m_process.out();
    outcome.err = m_process.err();
    return outcome;
}

Outcome run_cli(const Launch& launch)
{
    // Two minutes per run; a run that times out is reported as -2, matching what wait_or_kill
    // returns.
    auto run = testing_support::run_to_end(command_line(launch), launch.env, launch.input.value_or(""), 120'000);
    return Outcome{run.timed_out ? -2 : run.status, run.signal, std::move(run.out), std::move(run.err)};
}

TerminalOutcome run_cli_on_terminal(const Launch& launch, const std::string& prompt, const std::string& typed)
{
    // O_NOCTTY stops the test process itself from taking the pseudo-terminal as its controlling
    // terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const std::string slave_name = ::ptsname(master);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    testing_support::ExecArgs args(command_line(launch), launch.env);
    pid_t pid = ::fork();
    // In the child, setsid leaves it without a controlling terminal, so opening the slave makes it
    // one, and Ctrl-C typed on the master then reaches this process group. Exit code 126 marks a
    // failed open and 127 a failed exec.
    if (pid == 0) {
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(out[1], 1);
        ::dup2(slave, 2);
        ::execve(args.argv()[0], args.argv(), args.envp());
        ::_exit(127);
    }
    ::close(out[1]);
    // Non-blocking descriptors let drain read whatever is there and return at once, so one loop
    // can serve both streams and the exit check.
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
        // The prompt is searched in everything the terminal has shown so far, and the reply is
        // typed only once, followed by a newline so the line discipline hands it to the reader.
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
    // Still running after two minutes: the child is killed and reaped, and its status is reported
    // as -2.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    }
    // A final drain collects the terminal output written just before exit.
    drain(master, result.terminal);
    ::close(master);
    ::close(out[0]);
    result.status = exited ? exit_status(wstatus) : -2;
    result.signal = testing_support::end_signal(wstatus);
    return result;
}

} // namespace cli_test
