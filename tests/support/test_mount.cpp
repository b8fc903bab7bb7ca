/*
 * Mounts a fresh file system of a chosen kind (exFAT, FAT, ext4 or tmpfs) on a test folder and
 * tears it down again. The constructor tries the mount with shell tools and only records the
 * result in m_mounted, printing a note when it fails. The destructor resumes a paused driver,
 * unmounts, and detaches the loop device. For FUSE mounts, driver finds the user-space driver
 * process by its command line, and pause_driver and resume_driver stop and continue it with
 * SIGSTOP and SIGCONT.
 */
#include "test_mount.h"

#include "temp_tree.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace testing_support {

namespace {

// Wraps text in single quotes for the shell command lines below.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A free loop device attached to `image`, or "" when there is none.
std::string attach_loop(const std::string& image)
{
    std::string loop;
    char buf[64] = {};
    // losetup -f --show takes the first free device, attaches it and prints its path. Only the
    // first output line is kept, without its newline.
    FILE* p = ::popen(("losetup -f --show " + quoted(image) + " 2>/dev/null").c_str(), "r");
    if (p && std::fgets(buf, sizeof buf, p))
        loop = std::string(buf, std::strcspn(buf, "\n"));
    if (p)
        ::pclose(p);
    return loop;
}

} // namespace

MountKind mount_kind(std::string_view name)
{
    // Any other name throws std::invalid_argument.
    if (name == "exfat")
        return MountKind::exfat;
    if (name == "vfat")
        return MountKind::vfat;
    if (name == "ext4")
        return MountKind::ext4;
    if (name == "tmpfs")
        return MountKind::tmpfs;
    throw std::invalid_argument("no such kind of test mount: " + std::string(name));
}

TestMount::TestMount(const TempTree& t, MountKind kind, std::string dir, const std::string& options)
    : m_dir(std::move(dir))
{
    m_mounted = mount(t, kind, options);
    if (!m_mounted)
        std::printf("%s: cannot be mounted here (needs root, FUSE, loop devices and the mkfs tools)\n", m_dir.c_str());
}

bool TestMount::mount(const TempTree& t, MountKind kind, const std::string& options)
{
    // Without root nothing is tried, and the mount counts as failed.
    if (!running_as_root())
        return false;
    // Mount options go through -o for mount and for the exFAT driver. For fusefat they are
    // appended after rw+ instead.
    const std::string opts = options.empty() ? std::string() : " -o " + quoted(options);
    const std::string quiet = " >/dev/null 2>&1";
    bool done = false;
    if (kind == MountKind::tmpfs) {
        done = run_shell("mount -t tmpfs -o size=160M tmpfs " + quoted(m_dir) + quiet) == 0;
    } else {
        const char* name = kind == MountKind::exfat ? "exfat.img" : kind == MountKind::vfat ? "vfat.img" : "ext4.img";
        const std::string image = t.path(name);
        // The 160 MB image lives inside the test's TempTree and is removed with it. truncate
        // creates it without writing data.
        if (run_shell("truncate -s 160M " + quoted(image)) != 0)
            return false;
        if (kind == MountKind::vfat) {
            done = run_shell("mkfs.vfat " + quoted(image) + quiet + " && fusefat -o rw+" +
                             (options.empty() ? "" : "," + options) + " " + quoted(image) + " " + quoted(m_dir) +
                             quiet) == 0;
        } else {
            // m_loop is set before mkfs and mount are tried, so the destructor detaches the device
            // even when they fail.
            m_loop = attach_loop(image);
            if (m_loop.empty())
                return false;
            const std::string make = kind == MountKind::exfat ? "mkfs.exfat " : "mkfs.ext4 -q ";
            const std::string mount = kind == MountKind::exfat ? "mount.exfat-fuse" + opts + " "
                                                               : "mount -t ext4" + opts + " ";
            done = run_shell(make + quoted(m_loop) + quiet + " && " + mount + quoted(m_loop) + " " + quoted(m_dir) +
                             quiet) == 0;
        }
    }
    // The mount point must show the new file system, not the folder below.
    return done && run_shell("mountpoint -q " + quoted(m_dir)) == 0;
}

TestMount::~TestMount()
{
    // A stopped FUSE driver cannot answer requests, so it is resumed before the unmount.
    resume_driver();
    if (m_mounted)
        run_shell("umount " + quoted(m_dir) + " 2>/dev/null || umount -l " + quoted(m_dir) + " 2>/dev/null");
    if (!m_loop.empty())
        run_shell("losetup -d " + quoted(m_loop) + " 2>/dev/null");
}

// The FUSE drivers keep their command line, which names the mount point.
pid_t TestMount::driver() const
{
    if (!m_mounted)
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(proc)) {
        // Only numeric /proc entries are processes; atol gives 0 for other names, and those are
        // skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        const bool fuse_driver = program.find("exfat-fuse") != std::string::npos ||
                                 program.find("fusefat") != std::string::npos;
        // cmdline separates arguments with NUL bytes, so the mount point must appear as a whole
        // argument between two NULs. A longer path that merely begins with m_dir does not match.
        if (fuse_driver && cmdline.find(std::string(1, '\0') + m_dir + '\0') != std::string::npos) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool TestMount::pause_driver()
{
    const pid_t pid = driver();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
        return false;
    // Remembers the stopped process, so that resume_driver and the destructor continue that same
    // pid.
    m_paused = pid;
    return true;
}

bool TestMount::resume_driver()
{
    if (m_paused <= 0)
        return false;
    const bool resumed = ::kill(m_paused, SIGCONT) == 0;
    // Cleared even when SIGCONT fails, so a second call returns false.
    m_paused = 0;
    return resumed;
}

} // namespace testing_support
