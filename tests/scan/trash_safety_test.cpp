// The Trash under hostile conditions: names that do not fit, disks full of
// inodes or bytes, an info folder that refuses writes, a home Trash that is
// not a folder, names that would break the info file, and paths swapped or
// files replaced between the re-check and the move. Each case looks at the
// real Trash on disk and, where files moved, restores them by the rules of
// the Trash specification.

#include "trash_env.h"

#include "roomwise/trash_undo.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

using namespace scan_test;
using nlohmann::json;
using testing_support::TempTree;

namespace {

const std::string trash_prefix = "Error during a `trash` operation: ";

std::string rendered(const std::string& path, const std::string& rest)
{
    return path + ": " + trash_prefix + "Unknown { description: \"While deleting '" + path + "', " + rest + "\" }";
}

// Fills the file system holding `dir` until a write fails with ENOSPC:
// files of up to `chunk` bytes each, or (chunk 0) empty files until no inode
// is left.
void fill(const std::string& dir, size_t chunk)
{
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    const std::string block(chunk, 'z');
    for (int i = 0;; ++i) {
        std::string name = "fill" + std::to_string(i);
        int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        bool full = false;
        while (chunk > 0 && !full) {
            if (::write(fd, block.data(), block.size()) < 0) {
                ASSERT_EQ(errno, ENOSPC);
                full = true;
            }
        }
        ::close(fd);
        if (full)
            break;
    }
    ::close(dfd);
}

// Waits until the coarse clock the file system stamps change times with has
// moved past `since`, so the next change gets a different change time.
void let_change_time_pass(const struct timespec& since)
{
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > since.tv_sec || (now.tv_sec == since.tv_sec && now.tv_nsec > since.tv_nsec))
            return;
        ::sched_yield();
    }
}

} // namespace

// Names of 246 to 255 bytes cannot carry ".trashinfo" as they are: the item
// gets a shorter unique name, the info file still names the whole original
// path, and two files of the same name get two entries.
TEST(TrashSafety, LongAndCollidingNamesGetTheirOwnShortenedEntries)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    const std::string han = "\xe6\xb1\x89"; // a three-byte character across the cut
    const std::vector<std::string> names = {
        std::string(246, 'a'),
        std::string(250, 'b') + ".log",
        std::string(255, 'c'),
        std::string(243, 'd') + han + "x.bin", // 251 bytes, cut falls inside the character
        "same.bin",
        "sub/same.bin",
        "sub/" + std::string(255, 'c'),
    };
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (size_t i = 0; i < names.size(); ++i) {
        contents.push_back(std::string(100 + i, static_cast<char>('A' + i)));
        paths.push_back(t.write("home/s/" + names[i], contents.back()));
    }
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::vector<uint64_t> ids;
    for (const auto& p : paths)
        ids.push_back(f.id_of(p));

    Job job = f.env.trash(ids);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(job.result.to_json()["errors"], json::array());
    EXPECT_EQ(job.result.to_json()["moved"].size(), paths.size());
    for (const auto& p : paths)
        EXPECT_FALSE(exists(p)) << p;

    auto entries = read_trash(t.path("xdg/Trash"));
    ASSERT_EQ(entries.size(), paths.size());
    for (const auto& e : entries) {
        EXPECT_LE(e.name.size(), roomwise::max_trash_name) << e.name;
        EXPECT_TRUE(relocate::is_valid_utf8(e.name)) << e.name;
    }
    EXPECT_EQ(restore_by_trash_rules(t.path("xdg/Trash")),
              [&] {
                  auto sorted = paths;
                  std::sort(sorted.begin(), sorted.end());
                  return sorted;
              }());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(testing_support::read_text(paths[i]), contents[i]) << paths[i];
}

TEST(TrashSafety, CandidateNamesStayShortAndWhole)
{
    struct Case {
        std::string name;
        unsigned k;
        std::string want;
    };
    const std::string long_stem(250, 'x');
    const Case cases[] = {
        {"a.bin", 1, "a.bin"},
        {"a.bin", 2, "a.2.bin"},
        {"README", 3, "README.3"},
        {".profile", 2, ".profile.2"},
        {long_stem + ".log", 1, std::string(241, 'x') + ".log"},
        {long_stem + ".log", 12, std::string(238, 'x') + ".12.log"},
        {std::string(244, 'x') + "\xc3\xa9", 1, std::string(244, 'x')}, // never half a character
    };
    for (const auto& c : cases) {
        std::string got = roomwise::trash_candidate_name(c.name, c.k);
        EXPECT_EQ(got, c.want) << c.name << " #" << c.k;
        EXPECT_LE(got.size(), roomwise::max_trash_name);
    }
}

TEST(TrashSafety, PathsSurviveThePercentEncodingRoundTrip)
{
    struct Case {
        std::string path;
        std::string encoded;
    };
    const Case cases[] = {
        {"/a/b c.txt", "/a/b%20c.txt"},
        {"/x/pct%41.bin", "/x/pct%2541.bin"},
        {"/x/line\nPath=/etc/passwd", "/x/line%0APath%3D/etc/passwd"},
        {"/x/caf\xe9", "/x/caf%E9"},
        {"/x/\xe6\xb1\x89", "/x/%E6%B1%89"},
        {"/x/a-b_c.d~e", "/x/a-b_c.d~e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roomwise::percent_encode_path(c.path), c.encoded);
        EXPECT_EQ(roomwise::percent_decode(c.encoded), c.path);
    }
    for (std::string bad : {"%", "%4", "%G1", "a%zz"})
        EXPECT_FALSE(roomwise::percent_decode(bad).has_value()) << bad;
}

// A newline in a name must not add a second Path= line; "%41" must not come
// back as "A"; a name that is not UTF-8 must keep its bytes. Each file goes
// to the Trash and comes back by the rules of the freedesktop Trash format.
TEST(TrashSafety, AwkwardNamesWriteOneExactPathLine)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    const std::vector<std::string> names = {"line\nPath=/etc/passwd", "pct%41.bin", "caf\xe9.bin", "sp ace&?#.bin"};
    std::vector<std::string> paths;
    for (size_t i = 0; i < names.size(); ++i)
        paths.push_back(t.write("home/s/" + names[i], std::string(10 + i, 'n')));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::vector<uint64_t> ids;
    for (const auto& p : paths)
        ids.push_back(f.id_of(p));
    Job job = f.env.trash(ids);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();

    auto entries = read_trash(t.path("xdg/Trash"));
    ASSERT_EQ(entries.size(), paths.size());
    for (const auto& e : entries)
        EXPECT_NE(std::find(paths.begin(), paths.end(), e.original), paths.end()) << e.info;
    auto restored = restore_by_trash_rules(t.path("xdg/Trash"));
    auto want = paths;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(restored, want);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(testing_support::read_text(paths[i]), std::string(10 + i, 'n'));
}

// The file's disk has no inode left (and then no byte left): the info file
// cannot be made or written. The job ends, reports the call that failed,
// leaves the file where it is and no info file behind - no empty info file
// is ever counted as a move.
TEST(TrashSafety, AFullDiskRefusesTheMoveAndLeavesNoInfoFile)
{
    struct Case {
        std::string label;
        std::string options;
        size_t chunk;
        std::string failure;
    };
    const Case cases[] = {
        {"inodes", "size=4m,nr_inodes=64,mode=0755", 0, "`openat` failed: '{info}': No space left on device (os error 28)"},
        {"bytes", "size=1m,mode=0755", 64 * 1024, "`write` failed: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RealTrash f;
        const TempTree& t = f.env.tree;
        std::string vol = t.mkdirp("home/vol");
        TmpfsMount mount(vol, c.options);
        if (!mount.why_not.empty())
            GTEST_SKIP() << mount.why_not;
        std::string file = t.write("home/vol/s/big.bin", std::string(3000, 'b'));
        std::string trash = vol + "/.Trash-" + std::to_string(::geteuid());
        t.mkdirp("home/vol/.Trash-" + std::to_string(::geteuid()) + "/files", 0700);
        t.mkdirp("home/vol/.Trash-" + std::to_string(::geteuid()) + "/info", 0700);
        ::chmod(trash.c_str(), 0700);
        ASSERT_EQ(f.env.scan_folder(t.path("home/vol/s")).status, roomwise::JobStatus::completed);
        std::string filler = t.mkdirp("home/vol/filler");
        fill(filler, c.chunk);

        Job job = f.env.trash({0});
        EXPECT_EQ(job.status, roomwise::JobStatus::partial);
        std::string failure = c.failure;
        if (auto at = failure.find("{info}"); at != std::string::npos)
            failure.replace(at, 6, trash + "/info/big.bin.trashinfo");
        EXPECT_EQ(job.result.to_json()["errors"], json({rendered(file, failure)}));
        EXPECT_EQ(job.result.to_json()["moved"], json::array());
        EXPECT_EQ(testing_support::read_text(file), std::string(3000, 'b'));
        EXPECT_TRUE(names_in(trash + "/info").empty());
        EXPECT_TRUE(names_in(trash + "/files").empty());
    }
}

// The home Trash's info folder refuses writes (a read-only bind mount, which
// binds root too): refused with the call's error, the file stays.
TEST(TrashSafety, AnUnwritableInfoFolderRefusesTheMove)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string file = t.write("home/s/a.bin", std::string(20, 'a'));
    std::string info = t.mkdirp("xdg/Trash/info", 0700);
    t.mkdirp("xdg/Trash/files", 0700);
    ::chmod(t.path("xdg/Trash").c_str(), 0700);
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    if (::mount(info.c_str(), info.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount: " << relocate::os_error_text(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{info};
    ASSERT_EQ(::mount(nullptr, info.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << relocate::os_error_text(errno);
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);

    Job job = f.env.trash({0});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"],
              json({rendered(file, "`openat` failed: '" + info + "/a.bin.trashinfo': Read-only file system (os error 30)")}));
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(names_in(t.path("xdg/Trash/files")).empty());
}

// The home Trash is a plain file: refused, and nothing is made anywhere else
// (least of all files/ and info/ in the working folder).
TEST(TrashSafety, AHomeTrashThatIsAFileRefusesTheMove)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string file = t.write("home/s/a.bin", std::string(20, 'a'));
    std::string home_trash = t.write("xdg/Trash", "not a folder");
    std::string cwd = t.mkdirp("cwd");
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::string before = testing_support::describe_tree(t.root());
    auto old_cwd = relocate::sys::current_dir();
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    Job job = f.env.trash({0});
    (void)::chdir(old_cwd->c_str());

    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"],
              json({rendered(file, "`open` failed: '" + home_trash + "': Not a directory (os error 20)")}));
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(names_in(cwd).empty());
    // Only the data folder (history, undo record) may have changed.
    auto without_data = [](const std::string& d) {
        std::string out;
        size_t pos = 0;
        while (pos < d.size()) {
            size_t end = d.find('\n', pos);
            end = end == std::string::npos ? d.size() : end + 1;
            if (d.compare(pos, 5, "data/") != 0 && d.compare(pos, 5, "data ") != 0)
                out += d.substr(pos, end - pos);
            pos = end;
        }
        return out;
    };
    EXPECT_EQ(without_data(testing_support::describe_tree(t.root())), without_data(before));
}

// The parent folder is swapped for a link to a folder outside the scanned
// one, holding a file of the same name, after the re-check: the move acts on
// the folder that was checked, so the checked file goes and the outside file
// stays.
TEST(TrashSafety, AParentSwappedAfterTheRecheckCannotRedirectTheMove)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string ticked = t.write("home/s/sub/a.bin", std::string(20, 'T'));
    std::string outside = t.write("home/outside/a.bin", std::string(20, 'O'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    auto scan = f.env.scan();
    ASSERT_TRUE(scan && scan->items.size() == 1);

    roomwise::TrashHooks hooks;
    int swaps = 0;
    hooks.after_recheck = [&](const roomwise::ScanItem&) {
        ++swaps;
        ASSERT_EQ(::rename(t.path("home/s/sub").c_str(), t.path("home/s/sub-real").c_str()), 0);
        t.symlink("home/s/sub", t.path("home/outside"));
    };
    ASSERT_TRUE(roomwise::begin_job(*f.env.ctx, roomwise::JobKind::trash).has_value());
    roomwise::trash_selection(scan->items, scan->root, f.env.ctx, hooks);
    Job job = f.env.job();
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(job.result.to_json()["moved"], json({ticked}));
    EXPECT_EQ(testing_support::read_text(outside), std::string(20, 'O'));
    EXPECT_FALSE(exists(t.path("home/s/sub-real/a.bin")));
    auto entries = read_trash(t.path("xdg/Trash"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(testing_support::read_text(f.trash_files() + "/" + entries[0].name), std::string(20, 'T'));
}

// The file is replaced in its folder after the re-check: the item that
// reached the Trash is not the checked file, so it goes back and the file is
// reported; nothing stays in the Trash.
TEST(TrashSafety, AFileReplacedAfterTheRecheckGoesBack)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string ticked = t.write("home/s/a.bin", std::string(20, 'T'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    auto scan = f.env.scan();
    roomwise::TrashHooks hooks;
    hooks.after_recheck = [&](const roomwise::ScanItem&) {
        ASSERT_EQ(::rename(ticked.c_str(), t.path("home/s/a.old").c_str()), 0);
        t.write("home/s/a.bin", std::string(20, 'R'));
    };
    ASSERT_TRUE(roomwise::begin_job(*f.env.ctx, roomwise::JobKind::trash).has_value());
    roomwise::trash_selection(scan->items, scan->root, f.env.ctx, hooks);
    Job job = f.env.job();
    EXPECT_EQ(job.result.to_json()["errors"],
              json({rendered(ticked, "`renameat` failed: the file was replaced between its check and its move; it was put back")}));
    EXPECT_EQ(job.result.to_json()["moved"], json::array());
    EXPECT_EQ(testing_support::read_text(ticked), std::string(20, 'R'));
    EXPECT_TRUE(names_in(f.trash_files()).empty());
    EXPECT_TRUE(names_in(f.trash_info()).empty());
}

// Rewritten in place (same inode) with its size and modification time put
// back: only the change time tells, and the file stays.
TEST(TrashSafety, AFileRewrittenWithItsOldSizeAndTimeIsRefused)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string file = t.write("home/s/a.bin", std::string(20, 'a'));
    t.set_mtime("home/s/a.bin", 1'600'000'000, 7);
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    let_change_time_pass(before.st_ctim);

    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, std::string(20, 'Z').data(), 20, 0), 20);
    ::close(fd);
    t.set_mtime("home/s/a.bin", 1'600'000'000, 7);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    Job job = f.env.trash({0});
    EXPECT_EQ(job.result.to_json()["errors"], json({file + ": file changed since scan; rescan required"}));
    EXPECT_EQ(testing_support::read_text(file), std::string(20, 'Z'));
    EXPECT_FALSE(exists(f.trash_files()) && !names_in(f.trash_files()).empty());
}

// A name that is not UTF-8 is shown with U+FFFD but moved by its bytes.
TEST(TrashSafety, ANameThatIsNotUtf8IsMovedByItsBytes)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string raw = t.write("home/s/caf\xe9.bin", std::string(20, 'r'));
    std::string lookalike = t.write("home/s/caf\xef\xbf\xbd.bin", std::string(10, 'x'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::string shown = t.path("home/s/caf\xef\xbf\xbd.bin");
    ASSERT_EQ(f.env.scan()->items.at(0).path, shown);

    Job job = f.env.trash({f.id_of(raw)});
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(job.result.to_json()["moved"], json({shown}));
    EXPECT_FALSE(exists(raw));
    EXPECT_EQ(testing_support::read_text(lookalike), std::string(10, 'x'));
    EXPECT_EQ(restore_by_trash_rules(t.path("xdg/Trash")), std::vector<std::string>{raw});
    EXPECT_EQ(testing_support::read_text(raw), std::string(20, 'r'));
}

// Every name the Trash could give is taken: the search for a free name ends
// after its bound with an error, and the file stays.
TEST(TrashSafety, ATrashWithNoFreeNameEndsWithAnError)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string file = t.write("home/s/a.bin", std::string(20, 'a'));
    std::string info = t.mkdirp("xdg/Trash/info", 0700);
    t.mkdirp("xdg/Trash/files", 0700);
    for (unsigned k = 1; k <= 1000; ++k)
        t.write("xdg/Trash/info/" + roomwise::trash_candidate_name("a.bin", k) + ".trashinfo", "");
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job job = f.env.trash({0});
    EXPECT_EQ(job.result.to_json()["errors"],
              json({rendered(file, "`openat` failed: no free name in '" + f.xdg + "/Trash' after 1000 attempts")}));
    EXPECT_EQ(testing_support::read_text(file), std::string(20, 'a'));
    EXPECT_EQ(names_in(info).size(), 1000u);
    EXPECT_TRUE(names_in(f.trash_files()).empty());
}
