/*
 * Exercises relocate::copy_tree and relocate::copy_metadata on real temporary trees built with
 * TempTree, then compares source and copy with the shared checks (expect_faithful_copy,
 * manifest_of, xattrs_of). Each test builds a source, often holds a SourceGuard on it, and runs
 * the copy with CopyCounters and a RecordingProgress or NoProgress. It then checks the status text
 * and errno, the counters and the progress calls. Tests that need lowered privileges, a small
 * descriptor limit or a small stack run the copy in a forked child, which reports only through its
 * exit status. Tests that need root or a tmpfs mount skip themselves when these are unavailable.
 */
#include "progress_helpers.h"
#include "relocate-core/copy.h"
#include "relocate-core/manifest.h"
#include "relocate-core/sys.h"
#include "temp_tree.h"
#include "tree_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace core_copy_tests;
using relocate::CopyCounters;
using testing_support::TempTree;

namespace {

// Builds n pseudo-random bytes from a linear congruential recurrence, keeping the top byte of each
// state, so a given seed always yields the same content and the expected data can be rebuilt in
// the test.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // Mixes the seed into the first state so that different seeds give different byte streams from
    // the first byte on.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Uses lstat, so a dangling link still counts as existing.
bool exists(const std::string& path) { return relocate::sys::lstat(path).has_value(); }

// Runs `body` in a forked child and returns its exit status (the child's own
// failures are reported through it; gtest assertions do not cross the fork).
template <class F>
int in_child(F body)
{
    // Flushes every stdio buffer before forking, so text buffered in the parent is not written a
    // second time by the child.
    fflush(nullptr);
    pid_t pid = ::fork();
    // _exit leaves the child without running exit handlers or gtest teardown, so only the body's
    // return value reaches the parent.
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives the body's own code; death by a signal maps to 128 plus the signal
    // number, so a crash is never read as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets the process file-creation mask for one scope and puts back the previous mask, which umask
// returns, when the scope ends.
struct UmaskScope {
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

} // namespace

// One tree holding every kind of entry a project has, copied under a strict
// file-creation mask: the copy must match entry for entry.
TEST(CopyTree, CarriesContentBitsTimesAttributesAndLinks)
{
    TempTree t;
    std::string src = t.mkdirp("src", 0755);
    t.write("src/bin/run", "#!/bin/sh\necho hi\n", 0755);
    t.write("src/readonly.txt", "keep me", 0444);
    t.write("src/setuid-tool", "tool", 04755);
    t.write("src/empty", "", 0644);
    t.mkdirp("src/empty-dir", 0700);
    t.mkdirp("src/sticky", 01777);
    t.write("src/locked/inside.txt", "inside", 0600);
    t.write("src/caf\xe9.txt", "latin-1 name", 0644);
    std::string big = pattern(300'000, 1);
    t.write("src/data/big.bin", big, 0640);
    ASSERT_EQ(::link(t.path("src/data/big.bin").c_str(), t.path("src/data/hard.bin").c_str()), 0);
    t.symlink("src/dangling", "does/not/exist");
    t.symlink("src/bin-link", "bin");
    t.symlink("src/abs-link", "/etc/hostname");
    t.set_xattr("src/readonly.txt", "user.note", "hello");
    t.set_xattr("src/data/big.bin", "user.large", pattern(3000, 2));
    t.set_xattr("src/data/big.bin", "user.empty", "");
    t.set_xattr("src/locked", "user.folder", "dir attribute");
    t.set_mtime("src/readonly.txt", 1'600'000'000, 123'456'789);
    t.set_mtime("src/data/big.bin", 1'500'000'000, 1);
    t.set_mtime("src/empty-dir", 1'400'000'000, 999'999'999);
    t.set_mtime("src/locked/inside.txt", 1'300'000'000, 5);
    t.chmod("src/locked", 0555);
    t.set_mtime("src/locked", 1'200'000'000, 42);
    t.set_mtime("src", 1'100'000'000, 7);

    SourceGuard guard(src);
    std::string dst = t.path("copy");
    CopyCounters counters;
    RecordingProgress progress;
    {
        // A 077 mask would strip all group and other bits from anything created plainly, so the
        // 0755 and 01777 modes can only appear if copy_tree sets each mode itself.
        UmaskScope mask(077);
        auto st = relocate::copy_tree(src, dst, counters, progress);
        ASSERT_TRUE(st.has_value()) << st.error().text;
    }
    // The braces above end the mask scope before checking, so the checking code runs under the
    // test's normal mask.
    expect_faithful_copy(src, dst);
    // The root folder itself gets the source's bits and time too.
    EXPECT_EQ(relocate::sys::lstat(dst)->st_mtim.tv_sec, 1'100'000'000);
    EXPECT_EQ(relocate::sys::lstat(dst)->st_mode & 07777, 0755u);

    // 8 regular files (the hard link copied as a file of its own) + 3 links.
    EXPECT_EQ(counters.files, 11u);
    // Each hard-linked name is copied in full, so big counts twice: 2 × 300000 + 18 (run) + 7
    // (readonly) + 4 (setuid-tool) + 0 (empty) + 6 (inside) + 12 (latin-1 name) = 600047. The
    // three links add no bytes.
    uint64_t expected_bytes = 2 * big.size() + 18 + 7 + 4 + 0 + 6 + 12;
    EXPECT_EQ(counters.bytes, expected_bytes);
    // Distinct inodes show that hard links are not kept as links in the copy.
    EXPECT_NE(relocate::sys::lstat(dst + "/data/big.bin")->st_ino, relocate::sys::lstat(dst + "/data/hard.bin")->st_ino);
    EXPECT_TRUE(S_ISLNK(relocate::sys::lstat(dst + "/bin-link")->st_mode)) << "a directory link must stay a link";
    EXPECT_EQ(manifest_of(src), manifest_of(dst));
    for (const auto& call : progress.calls)
        EXPECT_EQ(call.phase, "copying");
}

TEST(CopyTree, RefusesAnExistingTargetBeforeWritingAnything)
{
    // The make lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* what;
        void (*make)(const TempTree&, const std::string&);
    };
    const Case cases[] = {
        {"empty folder", [](const TempTree& t, const std::string& rel) { t.mkdirp(rel, 0755); }},
        {"file", [](const TempTree& t, const std::string& rel) { t.write(rel, "occupied"); }},
        {"dangling link", [](const TempTree& t, const std::string& rel) { t.symlink(rel, "nowhere"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        std::string src = t.mkdirp("src");
        t.write("src/a.txt", "a");
        // Occupies the exact target path; creating it also creates its parent, dest.
        c.make(t, "dest/src");
        // Snapshot of dest before the copy, compared afterwards to prove that nothing under it was
        // written or removed.
        std::string before = testing_support::describe_tree(t.path("dest"));
        SourceGuard guard(src);
        CopyCounters counters;
        RecordingProgress progress;
        auto st = relocate::copy_tree(src, t.path("dest/src"), counters, progress);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().code, EEXIST);
        EXPECT_EQ(st.error().text, relocate::os_error_text(EEXIST));
        EXPECT_EQ(testing_support::describe_tree(t.path("dest")), before);
        // The refusal happens before any progress report or counted file.
        EXPECT_TRUE(progress.calls.empty());
        EXPECT_EQ(counters.files, 0u);
    }
}

TEST(CopyTree, MissingParentIsNotCreated)
{
    TempTree t;
    std::string src = t.mkdirp("src");
    t.write("src/a.txt", "a");
    CopyCounters counters;
    RecordingProgress progress;
    // Three missing levels above the target; the copy must fail with ENOENT rather than create
    // them.
    auto st = relocate::copy_tree(src, t.path("no/such/parent/src"), counters, progress);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code, ENOENT);
    EXPECT_FALSE(exists(t.path("no")));
}

TEST(CopyTree, SpecialFilesStopTheCopy)
{
    struct Case {
        const char* what;
        bool (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        {"socket",
         [](const std::string& p) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // Returns false when the socket cannot be made or the path does not fit in sun_path
             // with room for a terminator.
             if (fd < 0 || p.size() >= sizeof addr.sun_path)
                 return false;
             // addr was zero-initialised and the path is shorter than sun_path, so the copied name
             // stays terminated.
             std::copy(p.begin(), p.end(), addr.sun_path);
             bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ::close(fd);
             return ok;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        std::string src = t.mkdirp("src");
        t.write("src/a.txt", "before");
        t.mkdirp("src/sub");
        // The special entry lies one level down, after a.txt and sub, so the copy has already
        // written something when it hits it.
        ASSERT_TRUE(c.make(t.path("src/sub/special")));
        SourceGuard guard(src);
        CopyCounters counters;
        RecordingProgress progress;
        auto st = relocate::copy_tree(src, t.path("dst"), counters, progress);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, "special files are not supported");
        EXPECT_TRUE(exists(t.path("dst/sub"))) << "what was copied before stays";
        EXPECT_FALSE(exists(t.path("dst/sub/special")));

        // The manifest refuses it the same way.
        relocate::TreeManifest m;
        relocate::NoProgress quiet;
        // The first argument is the root that manifest paths are relative to; here it is the same
        // as the folder described.
        auto built = relocate::build_manifest(src, src, m, quiet);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text, "special files are not supported");
    }
}

TEST(CopyTree, ReportsBeforeEachEntryAndAfterEachChunk)
{
    TempTree t;
    std::string src = t.mkdirp("src");
    std::string data = pattern(300'000, 3);
    std::string file = t.write("src/data.bin", data);
    CopyCounters counters;
    RecordingProgress progress;
    ASSERT_TRUE(relocate::copy_tree(src, t.path("dst"), counters, progress).has_value());

    // With 128 KiB chunks, 300000 bytes take 131072, 262144 and then 300000 cumulative bytes:
    // three chunk reports after the one for the entry.
    ASSERT_GE(progress.calls.size(), 4u); // before the entry + at least 3 chunks of 128 KiB
    // The first report comes before any data is read.
    EXPECT_EQ(progress.calls[0].bytes, 0u);
    uint64_t last = 0;
    for (const auto& call : progress.calls) {
        EXPECT_EQ(call.phase, "copying");
        EXPECT_EQ(call.path, file);
        EXPECT_EQ(call.files, 0u) << "a file counts only once it is complete";
        // Each step between reports is at most one chunk, and the byte count never goes down.
        EXPECT_LE(call.bytes - last, relocate::copy_chunk_size);
        EXPECT_GE(call.bytes, last);
        last = call.bytes;
    }
    EXPECT_EQ(last, data.size());
    EXPECT_EQ(counters.files, 1u);
    EXPECT_EQ(counters.bytes, data.size());

    // An empty file is reported once, before it is opened, and adds no bytes.
    TempTree t2;
    std::string src2 = t2.mkdirp("src");
    t2.write("src/empty", "");
    CopyCounters counters2;
    RecordingProgress progress2;
    ASSERT_TRUE(relocate::copy_tree(src2, t2.path("dst"), counters2, progress2).has_value());
    // A zero-length file produces only the report for the entry, with no chunk report.
    ASSERT_EQ(progress2.calls.size(), 1u);
    EXPECT_EQ(counters2.files, 1u);
    EXPECT_EQ(counters2.bytes, 0u);
}

TEST(CopyTree, CancellationStopsAtTheNextCheckPoint)
{
    // At the first entry: the target folder exists and is empty.
    {
        TempTree t;
        std::string src = t.mkdirp("src");
        t.write("src/a.txt", "a");
        t.write("src/b.txt", "b");
        SourceGuard guard(src);
        CopyCounters counters;
        // Cancels on its first report, which comes before the first entry is copied, so only the
        // empty root folder has been made.
        RecordingProgress progress(1);
        auto st = relocate::copy_tree(src, t.path("dst"), counters, progress);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, relocate::cancelled_text);
        ASSERT_TRUE(exists(t.path("dst")));
        EXPECT_TRUE(relocate::sys::list_dir(t.path("dst"))->empty());
    }
    // In the middle of a file: its first chunks stay, nothing counts as a file.
    {
        TempTree t;
        std::string src = t.mkdirp("src");
        t.write("src/big.bin", pattern(1 << 20, 4));
        SourceGuard guard(src);
        CopyCounters counters;
        RecordingProgress progress(4); // the entry, then three chunks
        auto st = relocate::copy_tree(src, t.path("dst"), counters, progress);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, relocate::cancelled_text);
        EXPECT_EQ(counters.files, 0u);
        auto partial = relocate::sys::lstat(t.path("dst/big.bin"));
        ASSERT_TRUE(partial.has_value());
        // The partial file's size equals the counted bytes, so bytes are counted as they are
        // written, before cancelling.
        EXPECT_EQ(static_cast<uint64_t>(partial->st_size), counters.bytes);
        EXPECT_GT(counters.bytes, 0u);
        EXPECT_LT(counters.bytes, uint64_t{1} << 20);
    }
    // An empty source reaches no check point and is copied completely.
    {
        TempTree t;
        std::string src = t.mkdirp("src", 0750);
        t.set_mtime("src", 1'234'567'890, 5);
        CopyCounters counters;
        // With no entries there is no report, so the cancel never fires and the root gets its mode
        // and nanosecond time.
        RecordingProgress progress(1);
        ASSERT_TRUE(relocate::copy_tree(src, t.path("dst"), counters, progress).has_value());
        EXPECT_EQ(relocate::sys::lstat(t.path("dst"))->st_mode & 07777, 0750u);
        EXPECT_EQ(relocate::sys::lstat(t.path("dst"))->st_mtim.tv_nsec, 5);
    }
}

// Read-only files and folders with attributes, copied by an ordinary user:
// the attributes must be written while the copy is still writable.
TEST(CopyTree, ReadOnlyEntriesKeepTheirAttributesForAnOrdinaryUser)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    TempTree t;
    std::string src = t.mkdirp("src");
    t.write("src/ro.txt", "read only", 0444);
    t.set_xattr("src/ro.txt", "user.tag", "kept");
    t.write("src/ro-dir/inner.txt", "inner", 0644);
    t.set_xattr("src/ro-dir", "user.tag", "dir kept");
    t.chmod("src/ro-dir", 0555);
    t.write("src/run.sh", "#!/bin/sh\n", 0755);
    std::string out = t.mkdirp("out", 0755);
    // The output folder belongs to uid 65534 so that the unprivileged child can create the target
    // inside it.
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    SourceGuard guard(src);

    // Privileges are dropped in a child because the change cannot be undone in the test process.
    int rc = in_child([&] {
        // Supplementary groups and the group id are changed before the user id, since after setuid
        // the process could no longer change them; exit code 90 separates a failed drop from a
        // failed copy.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 90;
        ::umask(022);
        CopyCounters counters;
        relocate::NoProgress quiet;
        auto st = relocate::copy_tree(src, out + "/src", counters, quiet);
        if (!st) {
            fprintf(stderr, "copy failed: %s\n", st.error().text.c_str());
            return 1;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // Runs in the parent, still as root, once the child has finished the copy.
    expect_faithful_copy(src, out + "/src");
}

// A tree deeper than the open-file limit, copied and described on a thread
// with a small stack: neither a descriptor per level nor recursion per level.
TEST(CopyTree, DeepTreesNeedNeitherDeepStackNorOneDescriptorPerLevel)
{
    TempTree t;
    std::string src = t.mkdirp("src");
    std::string p = src;
    // 1800 levels exceed both the 64-descriptor limit set below and what a 128 KiB stack could
    // hold with one recursive frame per level.
    constexpr int depth = 1800;
    for (int i = 0; i < depth; ++i) {
        p += "/d";
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i;
    }
    // Puts one empty file at the deepest level so the bottom of the tree has content to copy.
    ASSERT_EQ(::close(::open((p + "/leaf").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::string dst = t.path("dst");
    SourceGuard guard(src);

    int rc = in_child([&] {
        // Only the child lowers its descriptor limit, so the test process keeps its own.
        struct rlimit lim {64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 90;
        struct Job {
            std::string src, dst;
            int result = 99;
        } job{src, dst};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // The copy and both manifests run on a thread whose stack is only 128 KiB.
        pthread_attr_setstacksize(&attr, 128 * 1024);
        pthread_t thread;
        auto body = [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            CopyCounters counters;
            relocate::NoProgress quiet;
            relocate::CopyOptions options;
            options.max_pending_flushes = 8;
            if (auto st = relocate::copy_tree(j->src, j->dst, counters, quiet, options); !st) {
                fprintf(stderr, "copy: %s\n", st.error().text.c_str());
                j->result = 1;
                return nullptr;
            }
            relocate::TreeManifest a, b;
            if (!relocate::build_manifest(j->src, j->src, a, quiet) || !relocate::build_manifest(j->dst, j->dst, b, quiet)) {
                j->result = 2;
                return nullptr;
            }
            // The manifest lists every level but not the root: 1800 folders plus the leaf gives
            // 1801 entries, and source and copy must match.
            j->result = (a == b && a.size() == depth + 1) ? 0 : 3;
            return nullptr;
        };
        // Exit code 91 marks a thread that could not be started, apart from the copy (1), manifest
        // (2) and mismatch (3) codes.
        if (pthread_create(&thread, &attr, body, &job) != 0)
            return 91;
        pthread_join(thread, nullptr);
        return job.result;
    });
    EXPECT_EQ(rc, 0);
}

// A destination that fills up: the copy fails with the system's text, the
// partial target stays, the source is untouched.
TEST(CopyTree, FullDestinationFailsWithTheSystemText)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a small file system needs root";
    TempTree t;
    std::string mnt = t.mkdirp("mnt");
    // A 1 MiB tmpfs cannot hold the 4 MiB file, so writing it must fail with ENOSPC.
    if (testing_support::run_shell("mount -t tmpfs -o size=1m roomwise-full '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";
    struct Unmount {
        std::string path;
        // The destructor unmounts even when an assertion returns early from the test.
        ~Unmount() { testing_support::run_shell("umount -l '" + path + "'"); }
    } unmount{mnt};

    std::string src = t.mkdirp("src");
    t.write("src/a-small.txt", "small");
    t.write("src/z-big.bin", pattern(4 << 20, 5));
    SourceGuard guard(src);
    CopyCounters counters;
    relocate::NoProgress quiet;
    auto st = relocate::copy_tree(src, mnt + "/src", counters, quiet);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, relocate::os_error_text(ENOSPC));
    EXPECT_TRUE(exists(mnt + "/src/z-big.bin")) << "the partial file stays";
    // Fewer bytes than the big file were counted, so the copy stopped partway.
    EXPECT_LT(counters.bytes, uint64_t{4} << 20);
}

// Access control lists are grants of the source's system and stay behind;
// the copy takes what its destination gives. Other attributes come along.
TEST(CopyTree, LeavesAccessControlListsBehind)
{
    TempTree t;
    std::string src = t.mkdirp("src", 0750);
    t.write("src/f.txt", "data", 0640);
    t.set_xattr("src/f.txt", "user.tag", "kept");
    t.grant_user_acl("src/f.txt", 1234, 4);
    t.grant_user_acl("src", 1234, 5);
    // Two attributes: user.tag and the one holding the granted access entry.
    ASSERT_EQ(xattrs_of(t.path("src/f.txt")).size(), 2u);

    CopyCounters counters;
    relocate::NoProgress quiet;
    ASSERT_TRUE(relocate::copy_tree(src, t.path("dst"), counters, quiet).has_value());
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(xattrs_of(t.path("dst/f.txt")), (Attributes{{"user.tag", "kept"}}));
    // The copied folder carries no attributes at all, while its mode bits, checked below, still
    // match the source.
    EXPECT_EQ(xattrs_of(t.path("dst")), Attributes{});
    EXPECT_EQ(relocate::sys::lstat(t.path("dst/f.txt"))->st_mode & 07777, 0640u);
    EXPECT_EQ(relocate::sys::lstat(t.path("dst"))->st_mode & 07777, 0750u);
}

TEST(CopyMetadata, CopiesBitsTimeAndAttributesOntoAnotherFile)
{
    TempTree t;
    std::string a = t.write("a", "source", 0640);
    std::string b = t.write("b", "target", 0600);
    t.set_xattr("a", "user.one", "1");
    t.set_xattr("b", "user.two", "2"); // kept: the copy adds, it does not clear
    t.set_mtime("a", 1'000'000'000, 999'999'999);
    ASSERT_TRUE(relocate::copy_metadata(a, b).has_value());
    auto st = relocate::sys::lstat(b);
    EXPECT_EQ(st->st_mode & 07777, 0640u);
    EXPECT_EQ(st->st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st->st_mtim.tv_nsec, 999'999'999);
    auto attrs = xattrs_of(b);
    // user.two stays on b beside the copied user.one; the test expects user.one first.
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0], std::make_pair(std::string("user.one"), std::string("1")));
    // Only metadata is copied; b keeps its own content.
    EXPECT_EQ(testing_support::read_text(b), "target");

    auto missing = relocate::copy_metadata(t.path("nothing"), b);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}
