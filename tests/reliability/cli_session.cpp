#include "cli_session.h"

#include <algorithm>
#include <csignal>

namespace reliability {

using testing_support::Clock;
using testing_support::remaining_ms;

namespace {

std::vector<std::string> command_line(const std::vector<std::string>& wrapper, const std::vector<std::string>& args)
{
    std::vector<std::string> items = wrapper;
    items.push_back(ROOMWISE_CLI_PATH);
    items.insert(items.end(), args.begin(), args.end());
    return items;
}

// A child that stops reading must not kill the test with SIGPIPE.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

} // namespace

std::map<std::string, std::string> user_env(const std::string& home, const std::string& data_home)
{
    return {{"HOME", home}, {"XDG_DATA_HOME", data_home}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
}

CommandsSession::CommandsSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper)
    : m_process(command_line(wrapper, {"commands"}), env)
{
    ignore_broken_pipes();
}

CommandsSession::~CommandsSession()
{
    if (!m_end)
        kill_now();
}

void CommandsSession::send_line(const std::string& line) { m_process.write_input(line + "\n"); }

bool CommandsSession::pump(int timeout_ms)
{
    const bool open = m_process.pump(timeout_ms);
    std::string& partial = m_process.out();
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        m_lines.push_back(line);
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object() && answer.contains("id") && answer["id"].is_number_unsigned())
            m_answers[answer["id"].get<uint64_t>()] = answer;
    }
    return open && m_process.out_open();
}

bool CommandsSession::wait_lines(size_t count, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_lines.size() < count) {
        if (remaining_ms(deadline) == 0 || !pump(std::min(remaining_ms(deadline), 50)))
            return m_lines.size() >= count;
    }
    return true;
}

std::optional<nlohmann::json> CommandsSession::wait_answer(uint64_t id, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (auto it = m_answers.find(id); it != m_answers.end())
            return it->second;
        if (remaining_ms(deadline) == 0 || !pump(std::min(remaining_ms(deadline), 50)))
            return m_answers.contains(id) ? std::optional(m_answers[id]) : std::nullopt;
    }
}

std::optional<nlohmann::json> CommandsSession::call(const std::string& cmd, const nlohmann::json& args,
                                                    const std::optional<std::string>& pick, int timeout_ms)
{
    uint64_t id = m_next_id++;
    nlohmann::json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
    if (pick)
        request["pick"] = *pick;
    send_line(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return wait_answer(id, timeout_ms);
}

std::optional<nlohmann::json> CommandsSession::snapshot(int timeout_ms)
{
    auto answer = call("snapshot", nlohmann::json::object(), std::nullopt, timeout_ms);
    if (!answer || !answer->contains("ok"))
        return std::nullopt;
    return (*answer)["ok"];
}

void CommandsSession::kill_now()
{
    if (m_end)
        return;
    ::kill(m_process.pid(), SIGKILL);
    bool killed = true;
    const int status = m_process.wait(60'000, killed);
    m_end = ProcessEnd{status, m_process.err()};
}

ProcessEnd CommandsSession::finish(int timeout_ms)
{
    if (m_end)
        return *m_end;
    m_process.close_input();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_process.out_open() && remaining_ms(deadline) > 0)
        pump(std::min(remaining_ms(deadline), 50));
    bool killed = false;
    const int status = m_process.wait(remaining_ms(deadline), killed);
    m_process.pump(0);
    m_end = ProcessEnd{status, m_process.err()};
    return *m_end;
}

CliRun run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input, const std::vector<std::string>& wrapper, int timeout_ms)
{
    ignore_broken_pipes();
    auto run = testing_support::run_to_end(command_line(wrapper, args), env, input, timeout_ms);
    return CliRun{run.status, std::move(run.out), std::move(run.err), run.timed_out};
}

} // namespace reliability
