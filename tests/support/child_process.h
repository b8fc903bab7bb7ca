#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` as an unprivileged user and returns its text (the exit-code
// form is run_unprivileged in temp_tree.h). When the tests
// run as root (which ignores permission bits), the body runs in a forked
// child that has dropped to uid/gid 65534 first; otherwise it runs here.
// A child that cannot drop privileges fails the current test.
std::string run_unprivileged(const std::function<std::string()>& body);

// Runs `body` in a forked child (so it may change process limits) and
// returns its text.
std::string run_in_child(const std::function<std::string()>& body);

} // namespace testing_support
