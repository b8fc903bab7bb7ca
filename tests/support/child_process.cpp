/*
 * Runs a callable and collects the text it returns, either in this process or in a forked child.
 * The child writes its string into a pipe and exits. The parent reads to end of file, reaps the
 * child and fails the test on any nonzero exit.
 */
#include "child_process.h"

#include "temp_tree.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {
enum class DropPrivileges { no, yes };

std::string run_forked(const std::function<std::string()>& body, DropPrivileges drop)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Exit 3 means the drop to uid/gid 65534 failed. Supplementary groups are cleared and the
        // group is set before the user, because once setuid succeeds the group can no longer be
        // changed.
        if (drop == DropPrivileges::yes &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string out = body();
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                ::_exit(4);
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // End of file arrives because the parent closed its own write end first; otherwise read would
    // block forever.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
    return out;
}
} // namespace

std::string run_unprivileged(const std::function<std::string()>& body)
{
    // A child is needed only as root; otherwise permission bits already apply, so the body runs in
    // place.
    if (!running_as_root())
        return body();
    return run_forked(body, DropPrivileges::yes);
}

std::string run_in_child(const std::function<std::string()>& body) { return run_forked(body, DropPrivileges::no); }

} // namespace testing_support
