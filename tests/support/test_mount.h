#pragma once

// A file system mounted for one test and taken down after it: an image file
// made with the kind's mkfs tool (on a loop device where the kind needs one)
// or a tmpfs. Mounting needs root, FUSE for exFAT and FAT, loop devices and
// the mkfs tools; where any is missing, mounted() is false (the reason is
// printed) and the test skips.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace testing_support {

class TempTree;

enum class MountKind { exfat, vfat, ext4, tmpfs };
// "exfat", "vfat", "ext4" or "tmpfs", as tables of cases name them.
MountKind mount_kind(std::string_view name);

class TestMount {
public:
    // The image lives in `t` as "<kind>.img"; `options` go to the mount
    // (e.g. "dmask=0022,fmask=0133" for exFAT).
    TestMount(const TempTree& t, MountKind kind, std::string dir, const std::string& options = {});
    // Resumes a paused driver, unmounts (lazily when busy), frees the loop device.
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& dir() const { return m_dir; }

    // The FUSE driver stops answering (SIGSTOP) and answers again (SIGCONT):
    // whatever touches the mount meanwhile waits. False when no driver process
    // serves this mount (tmpfs, ext4) or it cannot be found.
    bool pause_driver();
    bool resume_driver();

private:
    bool mount(const TempTree& t, MountKind kind, const std::string& options);
    pid_t driver() const;

    std::string m_dir;
    std::string m_loop;
    bool m_mounted = false;
    pid_t m_paused = 0;
};

} // namespace testing_support
