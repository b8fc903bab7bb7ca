#include "launch_options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace roomwise::shell {

namespace {

constexpr std::string_view port_switch = "--test-remote-debugging-port";
constexpr std::string_view picks_switch = "--test-picks";

// Matches "--name", "--name=value"; sets `value` when the value is attached.
bool match_switch(std::string_view arg, std::string_view name, std::optional<std::string_view>& value)
{
    if (!arg.starts_with(name))
        return false;
    std::string_view rest = arg.substr(name.size());
    if (rest.empty()) {
        value.reset();
        return true;
    }
    if (rest.front() != '=')
        return false;
    value = rest.substr(1);
    return true;
}

std::optional<uint16_t> parse_port(std::string_view text)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

} // namespace

bool is_remote_debugging_switch(const std::string& arg)
{
    // Chromium accepts one or two leading dashes and is case-sensitive.
    std::string_view name = arg;
    if (name.starts_with("--"))
        name.remove_prefix(2);
    else if (name.starts_with("-"))
        name.remove_prefix(1);
    else
        return false;
    return name.starts_with("remote-debugging") || name.starts_with("remote-allow-origins");
}

namespace {
// A word the engine reads exactly as written: a switch of letters, digits
// and a few punctuation marks. Quotes, backslashes and other marks are where
// the engine's own splitting differs from a plain split on spaces (it takes
// '"--remote-debugging-port=1"' apart into the bare switch), so a word that
// holds one is dropped rather than guessed at.
bool is_plain_switch(std::string_view word)
{
    if (word.size() < 2 || word.front() != '-')
        return false;
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '=' || c == '.' || c == ',' || c == ':' || c == '/' || c == '+';
        if (!plain)
            return false;
    }
    return true;
}
} // namespace

std::string strip_remote_debugging_flags(const std::string& flags)
{
    std::string out;
    size_t at = 0;
    while (at < flags.size()) {
        // Words are split at spaces only; a tab or a line break stays inside
        // its word and makes it not plain.
        size_t end = flags.find(' ', at);
        if (end == std::string::npos)
            end = flags.size();
        const std::string word = flags.substr(at, end - at);
        at = end + 1;
        if (!is_plain_switch(word) || is_remote_debugging_switch(word))
            continue;
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

std::optional<LaunchError> parse_launch_options(const std::vector<std::string>& args, LaunchOptions& out)
{
    out = LaunchOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i == 0) {
            out.toolkit_args.push_back(arg);
            continue;
        }
        std::optional<std::string_view> value;
        const bool is_port = match_switch(arg, port_switch, value);
        const bool is_picks = !is_port && match_switch(arg, picks_switch, value);
        if (is_port || is_picks) {
            const std::string_view name = is_port ? port_switch : picks_switch;
            if (!value) {
                if (i + 1 >= args.size())
                    return LaunchError{std::string(name) + " needs a value"};
                value = args[++i];
            }
            if (is_port) {
                auto port = parse_port(*value);
                if (!port)
                    return LaunchError{"invalid port for " + std::string(name) + ": " + std::string(*value)};
                out.test_debugging_port = *port;
            } else {
                if (value->empty())
                    return LaunchError{std::string(name) + " needs a file name"};
                out.test_picks_file = std::string(*value);
            }
            continue;
        }
        if (is_remote_debugging_switch(arg))
            continue;
        out.toolkit_args.push_back(arg);
    }
    return std::nullopt;
}

void apply_debugging_environment(const LaunchOptions& options)
{
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
        const std::string cleaned = strip_remote_debugging_flags(flags);
        if (cleaned.empty())
            ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        else
            ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", cleaned.c_str(), 1);
    }
    if (options.test_debugging_port) {
        const std::string where = "127.0.0.1:" + std::to_string(*options.test_debugging_port);
        ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", where.c_str(), 1);
    }
}

} // namespace roomwise::shell
