/*
 * Table-driven tests for the shell's launch-option parsing and for the policy that sets the two
 * QTWEBENGINE debugging variables. Each ParseCase feeds an argument vector to parse_launch_options
 * and checks one of two things: the error text, or the three outputs (the arguments left for the
 * toolkit, the test debugging port and the picks file). is_remote_debugging_switch and
 * strip_remote_debugging_flags are checked against plain strings. apply_debugging_environment is
 * checked by writing both variables, calling it and reading them back, with an EnvGuard that puts
 * the process environment back after each case.
 */
#include "launch_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using roomwise::shell::LaunchOptions;
using roomwise::shell::apply_debugging_environment;
using roomwise::shell::is_remote_debugging_switch;
using roomwise::shell::parse_launch_options;
using roomwise::shell::strip_remote_debugging_flags;

// One expected outcome. When error is set, only the error text is compared and the other fields
// are ignored. Otherwise toolkit_args, port and picks must match exactly, and an empty optional
// means the option was not given.
struct ParseCase {
    std::vector<std::string> args;
    std::vector<std::string> toolkit_args;
    std::optional<uint16_t> port;
    std::optional<std::string> picks;
    std::optional<std::string> error;
};

TEST(LaunchOptions, SplitsOurSwitchesAndDropsBrowserDebuggingSwitches)
{
    // Both spellings of a value are covered, "=value" and a separate next argument. A separate
    // value is consumed, so "9333" never reaches the toolkit while the trailing "x" does.
    // Repeating --test-picks keeps the last value, so the result is "/tmp/q".
    const std::vector<ParseCase> cases = {
        {{"roomwise"}, {"roomwise"}, {}, {}, {}},
        {{"roomwise", "-platform", "offscreen"}, {"roomwise", "-platform", "offscreen"}, {}, {}, {}},
        {{"roomwise", "--test-remote-debugging-port=9222"}, {"roomwise"}, 9222, {}, {}},
        {{"roomwise", "--test-remote-debugging-port", "9333", "x"}, {"roomwise", "x"}, 9333, {}, {}},
        {{"roomwise", "--test-picks=/tmp/p", "--test-picks", "/tmp/q"}, {"roomwise"}, {}, "/tmp/q", {}},
        // The browser's own ways in are removed, whatever their spelling.
        {{"roomwise", "--remote-debugging-port=9222", "-remote-debugging-port=1", "--remote-debugging-pipe",
          "--remote-debugging-address=0.0.0.0", "--remote-allow-origins=*", "--webEngineArgs", "--other"},
         {"roomwise", "--webEngineArgs", "--other"}, {}, {}, {}},
        // A look-alike of our switch is not ours and not a debugging switch.
        {{"roomwise", "--test-remote-debugging-portal=1"}, {"roomwise", "--test-remote-debugging-portal=1"}, {}, {}, {}},
        {{"roomwise", "--test-remote-debugging-port"}, {}, {}, {}, "--test-remote-debugging-port needs a value"},
        {{"roomwise", "--test-remote-debugging-port=0"}, {}, {}, {}, "invalid port for --test-remote-debugging-port: 0"},
        {{"roomwise", "--test-remote-debugging-port=70000"}, {}, {}, {},
         "invalid port for --test-remote-debugging-port: 70000"},
        {{"roomwise", "--test-remote-debugging-port=92x"}, {}, {}, {}, "invalid port for --test-remote-debugging-port: 92x"},
        {{"roomwise", "--test-picks"}, {}, {}, {}, "--test-picks needs a value"},
        {{"roomwise", "--test-picks="}, {}, {}, {}, "--test-picks needs a file name"},
    };
    for (const auto& c : cases) {
        // Prints the argument vector with every failure, so the failing row of the table can be
        // found.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        LaunchOptions options;
        auto error = parse_launch_options(c.args, options);
        if (c.error) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->text, *c.error);
            // An expected error ends the row; the options may be partly filled and are not
            // checked.
            continue;
        }
        // The streamed message is evaluated only when the assertion fails, that is only when error
        // holds a value, so dereferencing it there is fine.
        ASSERT_FALSE(error.has_value()) << error->text;
        EXPECT_EQ(options.toolkit_args, c.toolkit_args);
        EXPECT_EQ(options.test_debugging_port, c.port);
        EXPECT_EQ(options.test_picks_file, c.picks);
    }
}

TEST(LaunchOptions, RecognisesDebuggingSwitchesOnly)
{
    // Double-dash and single-dash forms both count. So do other members of the remote-debugging
    // family and the allow-origins switch.
    for (std::string yes : {"--remote-debugging-port=1", "-remote-debugging-port", "--remote-debugging-socket-name=x",
                            "--remote-allow-origins=*"})
        EXPECT_TRUE(is_remote_debugging_switch(yes)) << yes;
    // These are rejected: a word with no leading dash, a word that has something between the dash
    // and "remote" (as in --no-remote-debugging), and the empty string.
    for (std::string no : {"remote-debugging-port=1", "--disable-gpu", "--no-remote-debugging", ""})
        EXPECT_FALSE(is_remote_debugging_switch(no)) << no;
}

TEST(LaunchOptions, StripsDebuggingFlagsAndKeepsTheRestInOrder)
{
    // Pairs of flag string in and expected string out. Surviving words are joined by single spaces
    // with no leading or trailing space, so "  --a   ... --b ..." becomes "--a --b". Splitting
    // happens at spaces only, so a tab or a newline keeps --a and the debugging switch in one
    // word, and that word is dropped whole, which leaves "".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"--disable-gpu", "--disable-gpu"},
        {"--remote-debugging-port=9222", ""},
        {"  --a   --remote-debugging-port=9222  --b --remote-debugging-address=0.0.0.0 ", "--a --b"},
        // Words the engine would read differently from a split at spaces
        // are dropped whole: it strips the quotes and finds the switch.
        {"\"--remote-debugging-port=9336\"", ""},
        {"--a \"--remote-debugging-port=9336\" --b", "--a --b"},
        {"'--remote-debugging-port=9336'", ""},
        {"\"\"\"--remote-debugging-port=9336\"\"\"", ""},
        {"\"--remote-debugging-port\"=9336", ""},
        {"--x=\"a --remote-debugging-port=9336\"", ""},
        {"\\--remote-debugging-port=9336", ""},
        {"--a\t--remote-debugging-port=1", ""},
        {"--a\t--remote-allow-origins=*\n--b", ""},
        // Only switches pass; a bare word could be taken as a page to open.
        {"--lang=zh-CN http://example.invalid/ --disable-gpu", "--lang=zh-CN --disable-gpu"},
        {"--enable-features=A,B --force-device-scale-factor=1.5", "--enable-features=A,B --force-device-scale-factor=1.5"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_remote_debugging_flags(in), out) << in;
}

// Restores the two variables the policy touches, so that cases do not leak.
class EnvGuard {
public:
    // Takes a snapshot of both variables at construction and keeps unset (nullopt) apart from
    // set-to-empty, so the destructor can restore exactly the earlier state.
    EnvGuard() : m_debug(read("QTWEBENGINE_REMOTE_DEBUGGING")), m_flags(read("QTWEBENGINE_CHROMIUM_FLAGS")) {}
    ~EnvGuard()
    {
        restore("QTWEBENGINE_REMOTE_DEBUGGING", m_debug);
        restore("QTWEBENGINE_CHROMIUM_FLAGS", m_flags);
    }
    // Returns nullopt when the variable is unset. Otherwise the value is copied into a
    // std::string, so later setenv calls cannot change the result.
    static std::optional<std::string> read(const char* name)
    {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    // Also used by the tests as a setter. A value is written with overwrite enabled (the third
    // setenv argument is 1); nullopt unsets the variable.
    static void restore(const char* name, const std::optional<std::string>& v)
    {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    std::optional<std::string> m_debug;
    std::optional<std::string> m_flags;
};

TEST(LaunchOptions, EnvironmentOpensDebuggingOnlyForTheTestSwitch)
{
    // Holds the two variables before the call, the test port to apply, and both values expected
    // afterwards. nullopt means unset.
    struct Case {
        std::optional<std::string> debug_before;
        std::optional<std::string> flags_before;
        std::optional<uint16_t> port;
        std::optional<std::string> debug_after;
        std::optional<std::string> flags_after;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"9222", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"0.0.0.0:9222", "--remote-debugging-port=9222", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "--disable-gpu --remote-debugging-port=1", std::nullopt, std::nullopt, "--disable-gpu"},
        {std::nullopt, "\"--remote-debugging-port=9336\"", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "--disable-gpu \"--remote-debugging-port=9336\"", 4321, "127.0.0.1:4321", "--disable-gpu"},
        // The test switch binds to the loopback address, never to what the
        // environment asked for.
        {"0.0.0.0:1", "--remote-debugging-address=0.0.0.0", 4321, "127.0.0.1:4321", std::nullopt},
    };
    for (const auto& c : cases) {
        // The guard is constructed before the variables are overwritten, so it saves the outer
        // environment and restores it at the end of each iteration.
        EnvGuard guard;
        EnvGuard::restore("QTWEBENGINE_REMOTE_DEBUGGING", c.debug_before);
        EnvGuard::restore("QTWEBENGINE_CHROMIUM_FLAGS", c.flags_before);
        LaunchOptions options;
        options.test_debugging_port = c.port;
        apply_debugging_environment(options);
        EXPECT_EQ(EnvGuard::read("QTWEBENGINE_REMOTE_DEBUGGING"), c.debug_after);
        EXPECT_EQ(EnvGuard::read("QTWEBENGINE_CHROMIUM_FLAGS"), c.flags_after);
    }
}

} // namespace
