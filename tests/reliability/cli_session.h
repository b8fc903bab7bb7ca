#pragma once

// Drives `roomwise-cli commands` as a separate process, one request line at a
// time, so a test can watch a job through snapshots and kill the process at a
// moment of its choosing.

#include "piped_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace reliability {

struct ProcessEnd {
    int status = -1; // exit status, or 128 + signal
    std::string err;
};

class CommandsSession {
public:
    // `wrapper`: a program (with its arguments) that runs roomwise-cli.
    CommandsSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper = {});
    ~CommandsSession();
    CommandsSession(const CommandsSession&) = delete;
    CommandsSession& operator=(const CommandsSession&) = delete;

    pid_t pid() const { return m_process.pid(); }

    // Sends one request line (a newline is added).
    void send_line(const std::string& line);
    // Sends {"id":id,"cmd":cmd,"args":args} (plus "pick" when given) and
    // waits for its answer; nothing when the process ended or time ran out.
    std::optional<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                       const std::optional<std::string>& pick = std::nullopt,
                                       int timeout_ms = 60'000);
    // The answer with this id, once it came.
    std::optional<nlohmann::json> wait_answer(uint64_t id, int timeout_ms);
    // The current snapshot (the "ok" member), or nothing.
    std::optional<nlohmann::json> snapshot(int timeout_ms = 60'000);

    // Every answer line read so far, in arrival order.
    const std::vector<std::string>& lines() const { return m_lines; }
    // Reads output until at least `count` lines came or the time is up.
    bool wait_lines(size_t count, int timeout_ms);

    void kill_now(); // SIGKILL, then reaps
    // Closes the input and waits for the end (kills after `timeout_ms`).
    ProcessEnd finish(int timeout_ms = 120'000);

private:
    // Reads output and takes each whole answer line; false once it ended.
    bool pump(int timeout_ms);

    testing_support::PipedProcess m_process;
    uint64_t m_next_id = 1;
    std::vector<std::string> m_lines;
    std::map<uint64_t, nlohmann::json> m_answers;
    std::optional<ProcessEnd> m_end;
};

// Runs roomwise-cli with arguments and optional standard input to its end.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};
CliRun run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input = "", const std::vector<std::string>& wrapper = {},
               int timeout_ms = 120'000);

// The environment of a user whose home is `home` and whose data folder is
// below `data_home`.
std::map<std::string, std::string> user_env(const std::string& home, const std::string& data_home);

} // namespace reliability
