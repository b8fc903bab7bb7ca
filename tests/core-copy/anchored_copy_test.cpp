// What the copy must keep however the files are shaped and whatever the
// process may hold open: holes stay holes, the walk and the flush backlog fit
// in a small descriptor limit, and a destination short of inodes is refused
// by the plan.

#include "relocate-core/copy.h"
#include "relocate-core/manifest.h"
#include "relocate-core/plan.h"
#include "relocate-core/sys.h"
#include "temp_tree.h"
#include "tree_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace core_copy_tests;
using testing_support::TempTree;

namespace {

// Forking keeps setrlimit and other changes out of the test process. Flushing first stops buffered
// output from being written twice, once by each process.
template <class F>
int in_child(F body)
{
    fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, so a crash is not mistaken
    // for one of the body's small exit codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes `data` at `offset` of an existing file.
void write_at(const std::string& path, const std::string& data, off_t offset)
{
    // Opening without O_CREAT or O_TRUNC keeps the length t.sparse set, so the pwrite at the
    // offset leaves holes around the data.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

} // namespace

TEST(AnchoredCopy, SparseFilesStaySparseAndHashTheSameBytes)
{
    TempTree t;
    const std::string src = t.mkdirp("src");
    struct Case {
        const char* name;
        uint64_t length;
        std::vector<std::pair<off_t, size_t>> data; // offset, length
    };
    // Data at the middle, start and end, none at all, and two unaligned pieces; 20 << 20 is 20
    // MiB.
    const std::vector<Case> cases = {
        {"hole-data-hole", 20 << 20, {{8 << 20, 4096}}},
        {"data-hole", 20 << 20, {{0, 4096}}},
        {"hole-data", 20 << 20, {{(20 << 20) - 4096, 4096}}},
        {"all-hole", 20 << 20, {}},
        {"two-pieces", 30 << 20, {{4096, 100}, {25 << 20, 70000}}},
    };
    for (const auto& c : cases) {
        std::string p = t.sparse(std::string("src/") + c.name, c.length);
        // Each piece gets its own letter, so a copy that moved a piece would change the manifest.
        char fill = 'a';
        for (auto [off, len] : c.data)
            write_at(p, std::string(len, fill++), off);
    }
    SourceGuard guard(src);
    relocate::CopyCounters counters;
    relocate::NoProgress quiet;
    auto st = relocate::copy_tree(src, t.path("dst"), counters, quiet);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    uint64_t all = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        all += c.length;
        struct stat a {}, b {};
        ASSERT_EQ(::stat(t.path(std::string("src/") + c.name).c_str(), &a), 0);
        ASSERT_EQ(::stat(t.path(std::string("dst/") + c.name).c_str(), &b), 0);
        // st_blocks counts 512-byte units; a full write of the 20 MiB files would need 40960
        // blocks, far beyond the allowed eight extra.
        EXPECT_EQ(a.st_size, b.st_size);
        // At most one block of 4 KiB (8 units of 512 bytes) more per file.
        EXPECT_LE(b.st_blocks, a.st_blocks + 8) << "the copy was written out in full";
    }
    // Holes count too: four files of 20 MiB and one of 30 MiB make 110 MiB, though only a few KiB
    // hold data.
    EXPECT_EQ(counters.bytes, all) << "holes count as copied bytes like data";
    EXPECT_EQ(manifest_of(src), manifest_of(t.path("dst")));
    expect_faithful_copy(src, t.path("dst"));
}

TEST(AnchoredCopy, CopyAndHashingFitInSixtyFourDescriptors)
{
    TempTree t;
    const std::string src = t.mkdirp("src");
    for (int d = 0; d < 6; ++d)
        for (int i = 0; i < 150; ++i)
            t.write("src/d" + std::to_string(d) + "/sub/f" + std::to_string(i), std::string(100 + i, 'x'));
    t.write("src/big", std::string(3 << 20, 'b'));
    SourceGuard guard(src);
    const std::string dst = t.path("dst");
    // With 64 descriptors and over 900 files, copy and hashing must close descriptors as they go.
    // Exit codes tell the failure apart: 90 setrlimit, 1 copy, 2 and 3 hashing, 4 manifests
    // differing.
    int rc = in_child([&] {
        struct rlimit lim {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 90;
        relocate::CopyCounters counters;
        relocate::NoProgress quiet;
        // The product's options: 16 flush threads, a backlog of 128.
        if (auto st = relocate::copy_tree(src, dst, counters, quiet); !st) {
            fprintf(stderr, "copy: %s\n", st.error().text.c_str());
            return 1;
        }
        relocate::TreeManifest a, b;
        relocate::ManifestOptions eight{relocate::ReadFrom::device, 8};
        if (auto st = relocate::build_manifest(src, src, a, quiet, eight); !st) {
            fprintf(stderr, "hash: %s\n", st.error().text.c_str());
            return 2;
        }
        if (auto st = relocate::build_manifest(dst, dst, b, quiet, eight); !st) {
            fprintf(stderr, "hash: %s\n", st.error().text.c_str());
            return 3;
        }
        // Each of the six folders gives 150 files plus itself and sub, 152 entries; big adds one,
        // 913 in all.
        return a == b && a.size() == 6 * 152 + 1 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST(AnchoredCopy, PlanRefusesADestinationShortOfInodes)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting tmpfs needs root";
    TempTree t;
    const std::string src = t.mkdirp("src");
    for (int i = 0; i < 30; ++i)
        t.write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    const std::string disk = t.mkdirp("disk");
    // The destructor unmounts lazily even when an assertion or skip leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() { testing_support::run_shell("umount -l '" + path + "' 2>/dev/null"); }
    } unmount{disk};
    // 30 files, 3 folders and the copy's own folder need 34 inodes.
    for (int inodes : {30, 36, 200}) {
        SCOPED_TRACE(inodes);
        // Unmounting first lets each pass mount a fresh tmpfs with its own inode count; the first
        // pass finds nothing mounted and its error is discarded.
        testing_support::run_shell("umount -l '" + disk + "' 2>/dev/null");
        if (testing_support::run_shell("mount -t tmpfs -o size=200m,nr_inodes=" + std::to_string(inodes) +
                                       " roomwise-inodes '" + disk + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot mount tmpfs here";
        // Only the plan is built, nothing is copied. 30 inodes fall short of the 34 needed plus
        // the root's one, 36 cover them, and 200 leave room.
        auto plan = relocate::plan_relocation(src, disk + "/src");
        bool refused = std::find(plan.problems.begin(), plan.problems.end(),
                                 "not enough free inodes on the target file system") != plan.problems.end();
        // tmpfs keeps one inode for its root.
        EXPECT_EQ(refused, inodes < 36) << nlohmann::json(plan.problems).dump();
        EXPECT_EQ(relocate::is_ready(plan), inodes >= 36);
    }
}
