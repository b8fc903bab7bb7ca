#pragma once

// What the command line and the environment may change about a run of the
// window. The page's remote debugging and the scripted folder picker are
// test-only: nothing but our own explicit switches turns them on, and the
// toolkit's own ways of enabling debugging are stripped before it starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace roomwise::shell {

struct LaunchOptions {
    // Port for the page's DevTools endpoint on 127.0.0.1 (tests only).
    std::optional<uint16_t> test_debugging_port;
    // File whose lines answer the folder picker in turn (tests only).
    std::optional<std::string> test_picks_file;
    // The arguments left for the toolkit, program name first.
    std::vector<std::string> toolkit_args;
};

struct LaunchError {
    std::string text;
};

// Splits our own switches from the arguments and drops every remote-debugging
// switch meant for the embedded browser. Accepted forms:
//   --test-remote-debugging-port=N   --test-remote-debugging-port N
//   --test-picks=FILE                --test-picks FILE
std::optional<LaunchError> parse_launch_options(const std::vector<std::string>& args, LaunchOptions& out);

// True for a browser switch that would open the remote-debugging endpoint
// ("--remote-debugging-port=…", "--remote-debugging-address", "-remote-debugging-pipe", …).
bool is_remote_debugging_switch(const std::string& arg);

// The browser flag list reduced to plain switches the engine cannot read
// differently (no quotes, escapes or other marks) and stripped of every
// remote-debugging switch; the kept switches keep their order and are joined
// by single spaces.
std::string strip_remote_debugging_flags(const std::string& flags);

// Applies the policy to this process's environment: removes
// QTWEBENGINE_REMOTE_DEBUGGING, cleans QTWEBENGINE_CHROMIUM_FLAGS, and then
// opens the endpoint on 127.0.0.1 only when a test port was given.
void apply_debugging_environment(const LaunchOptions& options);

} // namespace roomwise::shell
