#pragma once

// Runs roomwise-cli as a user would: its own process, a chosen environment,
// text on standard input, and both outputs collected.

#include "piped_process.h"

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli_test {

struct Outcome {
    int status = -1;      // exit status, or 128 + signal when killed
    int signal = 0;       // the signal that ended the process, 0 when it exited
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args;               // after the program name
    std::map<std::string, std::string> env;      // the whole environment
    std::optional<std::string> input;            // closed after writing; nothing: left open until close_input()
    std::vector<std::string> wrapper;            // a program that runs roomwise-cli (e.g. setpriv ...)
};

// A running roomwise-cli. Its outputs are read on demand so that a test can
// wait for a line before acting (sending a signal, starting a second one).
class CliProcess {
public:
    explicit CliProcess(const Launch& launch);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return m_process.pid(); }
    // Reads output until `text` appears in standard output or standard error
    // (true) or the process ends or the time is up (false).
    bool wait_for_output(const std::string& text, int timeout_ms);
    void close_input();
    // Waits for the end (at most `timeout_ms`, then kills) and returns all.
    Outcome finish(int timeout_ms = 120'000);

private:
    testing_support::PipedProcess m_process;
};

Outcome run_cli(const Launch& launch);

// What the process sees as a terminal: runs with a pseudo-terminal as its
// standard input and error (standard output stays a pipe), types `typed`
// once `prompt` appeared on the terminal.
struct TerminalOutcome {
    int status = -1;
    int signal = 0;       // the signal that ended the process, 0 when it exited
    std::string out;      // standard output (a pipe)
    std::string terminal; // everything written to the terminal
};
TerminalOutcome run_cli_on_terminal(const Launch& launch, const std::string& prompt, const std::string& typed);

} // namespace cli_test
