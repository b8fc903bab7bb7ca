#include "cli_session.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace reliability {

namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Starts roomwise-cli with three pipes; the child gets a clean environment.
pid_t spawn(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int& in, int& out, int& err)
{
    int pin[2], pout[2], perr[2];
    if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 || ::pipe2(perr, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = wrapper;
    argv_s.push_back(ROOMWISE_CLI_PATH);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env)
        env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pin[0], 0);
        ::dup2(pout[1], 1);
        ::dup2(perr[1], 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
    // A child that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return pid;
}

// Reads what is there; false at end of file.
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

int wait_child(pid_t pid, int timeout_ms, bool& killed)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return decode_status(wstatus);
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > deadline && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::usleep(2000);
    }
}

} // namespace

std::map<std::string, std::string> user_env(const std::string& home, const std::string& data_home)
{
    return {{"HOME", home}, {"XDG_DATA_HOME", data_home}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
}

CommandsSession::CommandsSession(const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper)
{
    m_pid = spawn(wrapper, {"commands"}, env, m_in, m_out, m_err);
}

CommandsSession::~CommandsSession()
{
    if (!m_end)
        kill_now();
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0)
            ::close(fd);
}

void CommandsSession::send_line(const std::string& line)
{
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size() && m_in >= 0) {
        ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno == EAGAIN) {
            pump(10);
            continue;
        }
        return; // the process is gone
    }
}

bool CommandsSession::pump(int timeout_ms)
{
    if (m_out < 0)
        return false;
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0)
        return n == 0;
    bool open = drain(m_out, m_partial);
    drain(m_err, m_err_text);
    for (size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
        std::string line = m_partial.substr(0, nl);
        m_partial.erase(0, nl + 1);
        m_lines.push_back(line);
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object() && answer.contains("id") && answer["id"].is_number_unsigned())
            m_answers[answer["id"].get<uint64_t>()] = answer;
    }
    if (!open) {
        ::close(m_out);
        m_out = -1;
    }
    return open;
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
    ::kill(m_pid, SIGKILL);
    bool killed = true;
    m_end = ProcessEnd{wait_child(m_pid, 60'000, killed), m_err_text};
}

ProcessEnd CommandsSession::finish(int timeout_ms)
{
    if (m_end)
        return *m_end;
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_out >= 0 && remaining_ms(deadline) > 0)
        pump(std::min(remaining_ms(deadline), 50));
    bool killed = false;
    int status = wait_child(m_pid, remaining_ms(deadline), killed);
    drain(m_err, m_err_text);
    m_end = ProcessEnd{status, m_err_text};
    return *m_end;
}

CliRun run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input, const std::vector<std::string>& wrapper, int timeout_ms)
{
    int in, out, err;
    pid_t pid = spawn(wrapper, args, env, in, out, err);
    CliRun run;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t written = 0;
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && remaining_ms(deadline) > 0) {
        pollfd fds[3] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0},
                         {in >= 0 ? in : -1, POLLOUT, 0}};
        ::poll(fds, 3, std::min(remaining_ms(deadline), 100));
        if (in >= 0) {
            if (written < input.size()) {
                ssize_t n = ::write(in, input.data() + written, input.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                else if (n == -1 && errno != EAGAIN && errno != EINTR)
                    written = input.size();
            }
            if (written >= input.size()) {
                ::close(in);
                in = -1;
            }
        }
        if (out_open)
            out_open = drain(out, run.out);
        if (err_open)
            err_open = drain(err, run.err);
    }
    if (in >= 0)
        ::close(in);
    run.timed_out = out_open || err_open;
    bool killed = false;
    if (run.timed_out) {
        ::kill(pid, SIGKILL);
        killed = true;
    }
    run.status = wait_child(pid, 10'000, killed);
    ::close(out);
    ::close(err);
    return run;
}

} // namespace reliability
