// Relocations onto a destination that fills up, through reads and flushes
// that fail with EIO, and onto file systems that drop metadata: the job fails
// with the system's text (or refuses at the plan), never claims a verified
// copy it did not make, and the source is never written.

#include "cli_session.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace reliability;
using testing_support::describe_tree;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

bool exists(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The job line of `relocate --json` (the one with a "status").
nlohmann::json job_of(const std::string& out)
{
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        auto v = nlohmann::json::parse(out.substr(start, nl == std::string::npos ? nl : nl - start), nullptr, false);
        if (v.is_object() && v.contains("status"))
            return v;
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return nullptr;
}

struct Mount {
    std::string path;
    bool mounted = false;
    ~Mount()
    {
        if (mounted)
            run_shell("umount -l '" + path + "' 2>/dev/null");
    }
};

class DiskFaults : public ::testing::Test {
protected:
    // Runs `relocate SRC DEST --yes --json` and checks what every failure
    // must hold: exit 1, a failed job with `message`, nothing claimed
    // verified, the source as it was.
    void expect_failed_relocation(const std::string& src, const std::string& dest, const std::string& message,
                                  const std::vector<std::string>& wrapper = {})
    {
        const std::string before = describe_tree(src);
        CliRun run = run_cli({"relocate", src, dest, "--yes", "--json"}, env, "", wrapper, 300'000);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        nlohmann::json job = job_of(run.out);
        ASSERT_TRUE(job.is_object()) << run.out << run.err;
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job["message"], message);
        EXPECT_TRUE(job["result"].is_null());
        EXPECT_EQ(run.out.find("\"content_verified\":true"), std::string::npos) << run.out;
        EXPECT_EQ(describe_tree(src), before) << "the source was written";
        ++failures_checked;
    }

    TempTree t;
    std::string home = t.mkdirp("home");
    std::map<std::string, std::string> env = user_env(home, t.mkdirp("data"));
    int failures_checked = 0;
};

TEST_F(DiskFaults, FullDestinationFailsWithTheSystemText)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a small file system needs root";
    // Bytes: 18,000 one-byte files fit the plan's count (18 KB plus the
    // 64 MiB margin within 70 MiB free) but each takes a whole page.
    for (int d = 0; d < 18; ++d)
        for (int i = 0; i < 1000; ++i)
            t.write("home/many/d" + std::to_string(d) + "/f" + std::to_string(i), "x");
    // Inodes: room for a few entries only.
    for (int i = 0; i < 100; ++i)
        t.write("home/few/f" + std::to_string(i), "content " + std::to_string(i));

    {
        Mount mount{t.mkdirp("home/full-bytes")};
        if (run_shell("mount -t tmpfs -o size=70m roomwise-full '" + mount.path + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot mount tmpfs here";
        mount.mounted = true;
        expect_failed_relocation(t.path("home/many"), mount.path, "No space left on device (os error 28)");
        EXPECT_TRUE(exists(mount.path + "/many")) << "the partial target stays";
    }
    // Too few inodes: the plan counts them, so nothing is started.
    Mount mount{t.mkdirp("home/full-inodes")};
    ASSERT_EQ(run_shell("mount -t tmpfs -o size=200m,nr_inodes=40 roomwise-full '" + mount.path + "' 2>/dev/null"), 0);
    mount.mounted = true;
    const std::string before = describe_tree(t.path("home/few"));
    CliRun run = run_cli({"relocate", t.path("home/few"), mount.path, "--yes", "--json"}, env, "", {}, 300'000);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("not enough free inodes on the target file system"), std::string::npos) << run.out;
    EXPECT_FALSE(exists(mount.path + "/few"));
    EXPECT_EQ(describe_tree(t.path("home/few")), before);
}

TEST_F(DiskFaults, InjectedIoErrorsFailTheJob)
{
    if (run_shell("strace -f -o /dev/null -e inject=getpid:error=EIO true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    for (int i = 0; i < 20; ++i)
        t.write("home/proj/f" + std::to_string(i), std::string(300'000 + i, 'a' + i % 26));
    const std::string src = t.path("home/proj");
    const std::string victim = src + "/f7";

    struct Case {
        std::string name;
        std::string path; // the path whose calls get the error
        std::string inject;
    } cases[] = {
        // The plan reads heads with read; hashing reads by offset.
        {"read of the source, once", victim, "pread64:error=EIO:when=1"},
        {"kernel copy from the source", victim, "copy_file_range:error=EIO"},
        // Injected once only: a flush that were retried would then succeed.
        {"flush of the copy, once", "", "fsync:error=EIO:when=1"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = t.mkdirp("home/dest-" + std::to_string(i++));
        std::string traced = c.path.empty() ? dest + "/proj/f7" : c.path;
        std::string syscall = c.inject.substr(0, c.inject.find(':'));
        expect_failed_relocation(src, dest, "Input/output error (os error 5)",
                                 {"strace", "-f", "-qq", "-o", "/dev/null", "-P", traced, "-e", "trace=" + syscall,
                                  "-e", "inject=" + c.inject});
    }
    std::printf("injected I/O failures checked: %d\n", failures_checked);
}

// A virtual environment's files that cannot be read in the copy: rewriting
// reports it and the job claims nothing (before, the copy kept naming the
// source and the job ended "任务完成").
TEST_F(DiskFaults, UnreadableVenvFileInTheCopyFailsTheJob)
{
    if (run_shell("strace -f -o /dev/null -e inject=getpid:error=EIO true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string src = t.mkdirp("home/proj");
    t.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\ncommand = python3 -m venv " + src + "/.venv\n");
    t.write("home/proj/.venv/bin/activate", "VIRTUAL_ENV=\"" + src + "/.venv\"\n");
    t.write("home/proj/main.py", "print()\n");
    for (const std::string name : {"pyvenv.cfg", "bin/activate"}) {
        SCOPED_TRACE(name);
        const std::string dest = t.mkdirp("home/venv-dest-" + std::to_string(name.size()));
        const std::string traced = dest + "/proj/.venv/" + name;
        const std::string before = describe_tree(src);
        CliRun run = run_cli({"relocate", src, dest, "--yes", "--json"}, env, "",
                             {"strace", "-f", "-qq", "-o", "/dev/null", "-P", traced, "-e", "trace=read", "-e",
                              "inject=read:error=EIO:when=1"},
                             300'000);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        nlohmann::json job = job_of(run.out);
        ASSERT_TRUE(job.is_object()) << run.out << run.err;
        EXPECT_EQ(job["status"], "failed");
        const std::string message = job["message"];
        EXPECT_TRUE(message.starts_with("搬迁副本验证未通过，源目录保留。报告：")) << message;
        EXPECT_NE(message.find(traced + ": Input/output error (os error 5)"), std::string::npos) << message;
        EXPECT_TRUE(job["result"].is_null());
        EXPECT_EQ(describe_tree(src), before) << "the source was written";
    }
}

} // namespace
