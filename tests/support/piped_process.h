#pragma once

// A program run by a test as its own process: exactly the environment given,
// standard input, output and error on pipes, the outputs read as they come so
// that a test can wait for a text before acting, and a deadline after which
// the process is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

using Clock = std::chrono::steady_clock;

// The exit code, or 128 + the signal that ended the process; -1 otherwise.
int exit_status(int wstatus);
// The signal that ended the process; 0 when it exited.
int end_signal(int wstatus);

// Milliseconds until `deadline`, 0 once it has passed.
int remaining_ms(Clock::time_point deadline);

void set_nonblocking(int fd);

// Appends what the non-blocking `fd` holds now to `into`; false at the end
// of the stream or on an error (EIO: a terminal whose other side closed).
bool drain(int fd, std::string& into);

// The argument and environment arrays of an exec call.
class ExecArgs {
public:
    ExecArgs(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
    char* const* argv() { return m_argv.data(); }
    char* const* envp() { return m_envp.data(); }

private:
    std::vector<std::string> m_argv_text, m_env_text;
    std::vector<char*> m_argv, m_envp;
};

// Waits for the child's end; after `timeout_ms` kills it (SIGKILL, unless
// `killed` says that was done already), sets `killed` and waits on. Returns
// exit_status, or -1 when the child cannot be waited for; `signal`, when
// given, receives end_signal.
int wait_child(pid_t pid, int timeout_ms, bool& killed, int* signal = nullptr);

class PipedProcess {
public:
    // argv[0] is looked up on PATH when it has no "/".
    PipedProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    // Kills and reaps a process not waited for, closes the pipes.
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes all of `text` to standard input, reading the outputs while the
    // pipe is full; stops early when the process no longer reads.
    void write_input(std::string_view text);
    // One write without waiting: the number of bytes the pipe took (0 when
    // it is full), or nothing when the process no longer reads.
    std::optional<size_t> write_some(std::string_view text);
    void close_input();

    // Waits up to `timeout_ms` for output and appends what came to out() and
    // err(); false once both outputs have ended.
    bool pump(int timeout_ms);
    bool outputs_open() const { return m_out >= 0 || m_err >= 0; }
    bool out_open() const { return m_out >= 0; }
    // What the outputs gave so far; a caller may take consumed text away.
    std::string& out() { return m_out_text; }
    std::string& err() { return m_err_text; }

    // Waits for the end (see wait_child); once only.
    int wait(int timeout_ms, bool& killed);
    bool waited() const { return m_waited; }
    // After wait: the signal that ended the process, 0 when it exited.
    int end_signal() const { return m_end_signal; }

private:
    pid_t m_pid = -1;
    bool m_waited = false;
    int m_end_signal = 0;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_out_text, m_err_text;
};

struct RunResult {
    int status = -1; // exit_status
    int signal = 0;  // end_signal
    std::string out;
    std::string err;
    bool timed_out = false; // killed when the time was up
};

// Runs a program to its end with `input` on standard input (written as it
// is read, then closed); killed when it is still running after `timeout_ms`.
RunResult run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::string_view input, int timeout_ms);

} // namespace testing_support
