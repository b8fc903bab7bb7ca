#include "scan_env.h"

#include "relocate-core/paths.h"
#include "relocate-core/sys.h"
#include "roomwise/location.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <dirent.h>
#include <random>
#include <cstring>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace scan_test;
using relocate::display_text;
using testing_support::TempTree;

namespace {

const std::string limit_text = "Scan limit reached; choose a smaller folder for a complete inventory.";

// A chain of nested folders named `name`, made relative to each parent so
// that it may grow past the longest path the system resolves at once.
// Returns the number of levels made.
void make_chain(const std::string& top, size_t depth, const std::string& name,
                const std::map<size_t, std::string>& files_at_level = {})
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (size_t level = 1; level <= depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << level;
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
        if (auto it = files_at_level.find(level); it != files_at_level.end()) {
            int f = ::openat(fd, it->second.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
        }
    }
    ::close(fd);
}

struct ScanFixture {
    HookPlatform platform;
    Env env{platform};
};

} // namespace

TEST(ScanRules, SkippedNames)
{
    struct Case {
        std::string name;
        bool skipped;
    };
    const Case cases[] = {
        {".hidden", true},       {".", true},          {"..", true},           {"System", true},
        {"Applications", true},  {"Library", true},    {"node_modules", true}, {"Xcode.app", true},
        {"Qt.framework", true},  {"Photos.photoslibrary", true}, {"Plugin.bundle", true},
        {".app", true},          {"", false},          {"system", false},      {"SystemNotes", false},
        {"Libraries", false},    {"node_modules2", false}, {"Xcode.APP", false}, {"app", false},
        {"my.app.zip", false},   {"notes.txt", false}, {"x\xff.app", true},    {"\xff.hidden", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roomwise::is_skipped_name(c.name), c.skipped) << c.name;
}

TEST(ScanRules, CategoryFromExtension)
{
    struct Case {
        std::string path;
        std::string category;
    };
    const Case cases[] = {
        {"/u/Movie.MKV", "视频"},     {"/u/backup.tar.gz", "压缩包"}, {"/u/clip.webm", "其他文件"},
        {"/u/notes.txt", "其他文件"}, {"/u/Makefile", "其他文件"},    {"/u/server.log.1", "其他文件"},
        {"/u/server.log", "日志"},     {"/u/Setup.DMG", "安装文件"},   {"/u/a.pkg", "安装文件"},
        {"/u/x.iso", "安装文件"},      {"/u/a.zip", "压缩包"},         {"/u/a.7Z", "压缩包"},
        {"/u/a.tar", "压缩包"},        {"/u/a.Mp4", "视频"},           {"/u/a.mov", "视频"},
        {"/u/a.rar", "其他文件"},      {"/u/a.xz", "其他文件"},        {"/u/a.avi", "其他文件"},
        {"/u/.profile", "其他文件"},   {"/u/.log", "其他文件"},        {"/u/a.", "其他文件"},
        {"/u/dir.zip/file", "其他文件"}, {"/u/\xe5\xbd\xb1\xe7\x89\x87.mov", "视频"},
        // Unicode lower-casing: the Kelvin sign becomes a plain k.
        {"/u/Film.M\xe2\x84\xaaV", "视频"}, {"/u/Setup.P\xe2\x84\xaaG", "安装文件"},
        // An extension that is not UTF-8 counts as none.
        {"/u/a.\xff" "zip", "其他文件"}, {"/u/\xff.zip", "压缩包"},
        {"/u/a.z\xc3\xafp", "其他文件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roomwise::category_of(c.path), c.category) << c.path;
}

TEST(Scan, EmptyOrHiddenOnlyFolderGivesEmptyInventory)
{
    ScanFixture f;
    f.env.tree.mkdirp("home/empty");
    f.env.tree.write("home/hidden/.secret", "12345");
    f.env.tree.write("home/hidden/.cache/big", std::string(1000, 'x'));
    for (std::string folder : {"home/empty", "home/hidden"}) {
        Job job = f.env.scan_folder(f.env.tree.path(folder));
        EXPECT_EQ(job.kind, roomwise::JobKind::scan);
        EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
        EXPECT_EQ(job.message, "任务完成");
        EXPECT_EQ(job.result.to_json().dump(), R"({"bytes":0,"files":0,"listed":0,"warnings":[]})");
        auto scan = f.env.scan();
        ASSERT_TRUE(scan.has_value());
        EXPECT_EQ(scan->root, f.env.tree.path(folder));
        EXPECT_EQ(scan->files, 0u);
        EXPECT_EQ(scan->bytes, 0u);
        EXPECT_TRUE(scan->items.empty());
        EXPECT_TRUE(scan->warnings.empty());
        EXPECT_FALSE(scan->truncated);
    }
}

TEST(Scan, WalkSkipsPackagesHiddenItemsLinksAndSpecialFiles)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    t.write("home/s/movie.mkv", std::string(300, 'm'));
    t.write("home/s/sub/deeper/setup.dmg", std::string(200, 'd'));
    t.write("home/s/sub/notes.txt", std::string(100, 'n'));
    t.write("home/s/sub/empty.log", "");
    // Nothing below these is counted, and none of them gives a warning.
    for (std::string skipped : {"Library", "node_modules", "System", "Applications", "Photos.photoslibrary",
                                "Xcode.app", "Qt.framework", "Plugin.bundle", ".git"})
        t.write("home/s/sub/" + skipped + "/inner/huge.zip", std::string(5000, 'z'));
    t.write("home/s/.hidden.zip", std::string(4000, 'h'));
    t.write("home/s/Tool.app", std::string(4000, 'a')); // a file with a package's name
    t.sparse("home/outside/large.iso", 1 << 20);
    t.symlink("home/s/link-to-large.iso", t.path("home/outside/large.iso"));
    t.symlink("home/s/link-to-dir", t.path("home/outside"));
    t.fifo("home/s/pipe");
    {
        int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::string p = t.path("home/s/sock");
        ASSERT_LT(p.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, p.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        ::close(sock);
    }

    Job job = f.env.scan_folder(t.path("home/s"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 4u);
    EXPECT_EQ(scan->bytes, 600u);
    EXPECT_TRUE(scan->warnings.empty()) << scan->warnings.front();
    EXPECT_FALSE(scan->truncated);
    EXPECT_EQ(job.result.to_json().dump(), R"({"bytes":600,"files":4,"listed":4,"warnings":[]})");

    struct Expected {
        std::string rel, name, category;
        uint64_t bytes;
    };
    const Expected expected[] = {
        {"home/s/movie.mkv", "movie.mkv", "视频", 300},
        {"home/s/sub/deeper/setup.dmg", "setup.dmg", "安装文件", 200},
        {"home/s/sub/notes.txt", "notes.txt", "其他文件", 100},
        {"home/s/sub/empty.log", "empty.log", "日志", 0},
    };
    ASSERT_EQ(scan->items.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& item = scan->items[i];
        EXPECT_EQ(item.id, i);
        EXPECT_EQ(item.path, t.path(expected[i].rel));
        EXPECT_EQ(item.name, expected[i].name);
        EXPECT_EQ(item.category, expected[i].category);
        EXPECT_EQ(item.bytes, expected[i].bytes);
        auto id = roomwise::file_identity(t.path(expected[i].rel));
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(item.identity, *id) << item.path;
        EXPECT_EQ(item.identity.length, item.bytes);
    }
}

TEST(Scan, NamesThatAreNotUtf8AreCountedAndShownWithReplacements)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    t.write("home/s/caf\xe9.mov", "12345");
    t.write("home/s/d\xff\xfe/inner.zip", "123");
    Job job = f.env.scan_folder(t.path("home/s"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->items.size(), 2u);
    EXPECT_EQ(scan->items[0].path, t.path("home/s/caf\xef\xbf\xbd.mov"));
    EXPECT_EQ(scan->items[0].name, "caf\xef\xbf\xbd.mov");
    EXPECT_EQ(scan->items[0].category, "视频");
    EXPECT_EQ(scan->items[1].path, t.path("home/s/d\xef\xbf\xbd\xef\xbf\xbd/inner.zip"));
    EXPECT_EQ(scan->items[1].category, "压缩包");
    EXPECT_TRUE(scan->warnings.empty());
}

TEST(Scan, KeepsTheLargest3000WithPositionsAsIds)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    // 3001 distinct sizes over a few folders; the smallest (1 byte) drops out.
    for (int i = 1; i <= 3001; ++i)
        t.sparse("home/s/d" + std::to_string(i % 7) + "/f" + std::to_string(i), static_cast<uint64_t>(i));
    Job job = f.env.scan_folder(t.path("home/s"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 3001u);
    EXPECT_EQ(scan->bytes, 3001u * 3002u / 2u);
    ASSERT_EQ(scan->items.size(), 3000u);
    for (size_t i = 0; i < 3000; ++i) {
        EXPECT_EQ(scan->items[i].id, i);
        EXPECT_EQ(scan->items[i].bytes, 3001u - i);
    }
    EXPECT_EQ(job.result.to_json()["listed"], 3000);
    EXPECT_EQ(job.result.to_json()["files"], 3001);
}

TEST(Scan, CutBacksKeepTheExactLargestFiles)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    // 9000 files with many equal sizes, so that the working list is cut back
    // several times and ties straddle the 3000th place.
    std::multiset<uint64_t, std::greater<>> sizes;
    std::map<std::string, uint64_t> size_of;
    for (int i = 0; i < 9000; ++i) {
        uint64_t size = static_cast<uint64_t>((i * 7919) % 4099) * 3;
        std::string rel = "home/s/g" + std::to_string(i % 13) + "/h" + std::to_string(i % 5) + "/f" + std::to_string(i);
        t.sparse(rel, size);
        sizes.insert(size);
        size_of[t.path(rel)] = size;
    }
    Job job = f.env.scan_folder(t.path("home/s"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 9000u);
    ASSERT_EQ(scan->items.size(), 3000u);

    std::vector<uint64_t> want(sizes.begin(), std::next(sizes.begin(), 3000));
    std::vector<uint64_t> got;
    std::set<std::string> paths;
    for (const auto& item : scan->items) {
        got.push_back(item.bytes);
        paths.insert(item.path);
        ASSERT_TRUE(size_of.count(item.path)) << item.path;
        EXPECT_EQ(size_of[item.path], item.bytes) << item.path;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(paths.size(), 3000u);
    // Every file strictly larger than the 3000th size must be listed.
    uint64_t last = want.back();
    for (const auto& [path, size] : size_of) {
        if (size > last)
            EXPECT_TRUE(paths.count(path)) << path;
    }
}

TEST(Scan, EqualSizesStayInWalkOrder)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    for (int i = 0; i < 8; ++i)
        t.write("home/s/same" + std::to_string(i), "abc");
    t.write("home/s/bigger", "abcd");
    Job job = f.env.scan_folder(t.path("home/s"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    std::vector<std::string> want{"bigger"};
    for (const auto& name : listing_order(t.path("home/s")))
        if (name != "bigger")
            want.push_back(name);
    std::vector<std::string> got;
    for (const auto& item : scan->items)
        got.push_back(item.name);
    EXPECT_EQ(got, want);
}

// A clock for the progress interval that moves on by `step` at each reading,
// so that each candidate moment is a report, however fast the walk runs.
std::function<std::chrono::steady_clock::time_point()> stepping_clock(std::chrono::milliseconds step)
{
    auto at = std::make_shared<std::chrono::steady_clock::time_point>();
    return [at, step] { return *at += step; };
}

TEST(Scan, HundredThousandEntriesInOneFolderAndCancellationMidWalk)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    ScratchMount scratch(t.mkdirp("home/s"));
    std::string dir = t.mkdirp("home/s/many");
    make_empty_files(dir, 100'000);

    // Cancelled in the middle of the folder's listing: the walk stops at
    // its next check, before the next file.
    roomwise::ScanOptions cancel_mid;
    size_t counted = 0;
    cancel_mid.hook = [&](roomwise::ScanPoint point, std::string_view) {
        if (point == roomwise::ScanPoint::file_counted && ++counted == 50'000)
            f.env.ctx->cancel_requested = true;
    };
    Job cancelled = f.env.scan_folder(t.path("home/s"), std::move(cancel_mid));
    EXPECT_EQ(cancelled.status, roomwise::JobStatus::cancelled);
    EXPECT_EQ(cancelled.message, "scan cancelled");
    EXPECT_EQ(counted, 50'000u);
    EXPECT_FALSE(f.env.scan().has_value());

    // Every 100th file is a moment to report, and with this clock each is
    // more than 150 ms after the one before: the job shows the file just
    // counted while the walk stands there.
    roomwise::ScanOptions reporting;
    reporting.clock = stepping_clock(std::chrono::milliseconds(151));
    std::vector<Job> reported;
    reporting.hook = [&](roomwise::ScanPoint point, std::string_view) {
        if (point == roomwise::ScanPoint::progress_reported)
            reported.push_back(f.env.job());
    };
    Job job = f.env.scan_folder(t.path("home/s"), std::move(reporting));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 100'000u);
    EXPECT_TRUE(scan->warnings.empty());
    EXPECT_FALSE(scan->truncated);
    // All of size 0: the first 3000 the walk met, in its order.
    auto order = listing_order(dir);
    ASSERT_EQ(scan->items.size(), 3000u);
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(scan->items[i].name, order[i]) << i;
    // One report per 100 files, each naming the 100th file, and the last
    // one, after the walk, naming the folder scanned.
    ASSERT_EQ(reported.size(), 1001u);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(reported[i].message, "正在扫描");
        ASSERT_EQ(reported[i].files, (i + 1) * 100) << i;
        ASSERT_EQ(reported[i].path, dir + "/" + order[i * 100 + 99]) << i;
    }
    EXPECT_EQ(reported.back().files, 100'000u);
    EXPECT_EQ(reported.back().path, t.path("home/s"));
    EXPECT_EQ(job.path, t.path("home/s"));
}

// Until 150 ms have passed nothing is reported (here the clock stands still):
// such a walk ends with the counters begin_job set.
TEST(Scan, NoProgressWithinTheFirstInterval)
{
    ScanFixture f;
    std::string dir = f.env.tree.mkdirp("home/few");
    make_empty_files(dir, 300);
    roomwise::ScanOptions still;
    auto at = std::chrono::steady_clock::now();
    still.clock = [at] { return at; };
    bool reported = false;
    still.hook = [&](roomwise::ScanPoint point, std::string_view) {
        reported = reported || point == roomwise::ScanPoint::progress_reported;
    };
    Job job = f.env.scan_folder(dir, std::move(still));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_FALSE(reported);
    EXPECT_EQ(job.files, 0u);
    EXPECT_EQ(job.path, "");
    EXPECT_EQ(job.result.to_json()["files"], 300);
}

TEST(Scan, CancelledBeforeTheFirstFolder)
{
    ScanFixture f;
    f.env.tree.write("home/s/a.txt", "a");
    f.platform.before_worker = [&] { f.env.ctx->cancel_requested = true; };
    Job job = f.env.scan_folder(f.env.tree.path("home/s"));
    EXPECT_EQ(job.status, roomwise::JobStatus::cancelled);
    EXPECT_EQ(job.message, "scan cancelled");
    EXPECT_FALSE(f.env.scan().has_value());
    std::lock_guard lock(f.env.ctx->mutex);
    ASSERT_FALSE(f.env.ctx->state.history.empty());
    EXPECT_EQ(f.env.ctx->state.history.front().status, roomwise::JobStatus::cancelled);
}

TEST(Scan, FileLimitGivesExactlyOneLimitWarning)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    std::string root = t.mkdirp("home/lim");
    ScratchMount scratch(root);

    // A folder named "Scan limit" that cannot be opened (its path is too
    // long), walked before the bulk folder: its warning names "Scan limit"
    // but is no limit warning, and the limit is met with nothing left on
    // the stack. Last in, first out: the folder listed later is walked
    // first, so pick names and a creation order that the system lists as
    // bulk folder, then chain.
    std::string bulk_name, chain_name;
    for (int i = 0; bulk_name.empty(); ++i) {
        ASSERT_LT(i, 50);
        std::string b = "bulk" + std::to_string(i), c = "chain" + std::to_string(i);
        for (const auto& n : (i % 2 == 0 ? std::vector{b, c} : std::vector{c, b}))
            ASSERT_EQ(::mkdir((root + "/" + n).c_str(), 0755), 0);
        auto order = listing_order(root);
        if (std::find(order.begin(), order.end(), b) < std::find(order.begin(), order.end(), c)) {
            bulk_name = b;
            chain_name = c;
        } else {
            ASSERT_EQ(::rmdir((root + "/" + b).c_str()), 0);
            ASSERT_EQ(::rmdir((root + "/" + c).c_str()), 0);
        }
    }
    make_empty_files(root + "/" + bulk_name, 200'000);
    std::string deepest = root + "/" + chain_name;
    auto rel = [&](const std::string& p) { return p.substr(t.root().size() + 1); };
    while (deepest.size() + 1 + 200 < 4060)
        deepest = t.mkdirp(rel(deepest) + "/" + std::string(200, 'd'));
    deepest = t.mkdirp(rel(deepest) + "/" + std::string(4090 - deepest.size() - 1, 'e'));
    ASSERT_EQ(deepest.size(), 4090u);
    ASSERT_EQ(::mkdir((deepest + "/Scan limit").c_str(), 0755), -1);
    ASSERT_EQ(errno, ENAMETOOLONG);
    // Made from within, the path being too long for one call.
    {
        int fd = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::mkdirat(fd, "Scan limit", 0755), 0);
        ::close(fd);
    }
    std::string too_long = deepest + "/Scan limit";

    Job job = f.env.scan_folder(root);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_TRUE(scan->truncated);
    EXPECT_EQ(scan->files, 200'000u);
    std::vector<std::string> want{too_long + ": File name too long (os error 36)", limit_text};
    EXPECT_EQ(scan->warnings, want);
    EXPECT_EQ(job.result.to_json()["warnings"], nlohmann::json(want));
}

TEST(Scan, FileLimitWithFoldersLeftUnread)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    // 200,001 files over three folders: whichever order the walk takes, the
    // limit stops it, one warning says so, and exactly 200,000 are counted.
    ScratchMount scratch(t.mkdirp("home/lim"));
    make_empty_files(t.mkdirp("home/lim/a"), 100'000);
    make_empty_files(t.mkdirp("home/lim/b"), 100'000);
    make_empty_files(t.mkdirp("home/lim/c"), 1);
    Job job = f.env.scan_folder(t.path("home/lim"));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_TRUE(scan->truncated);
    EXPECT_EQ(scan->files, 200'000u);
    EXPECT_EQ(scan->warnings, std::vector<std::string>{limit_text});
}

TEST(Scan, DirectoryLimitStopsTheWalk)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    std::string root = t.mkdirp("home/dirs");
    ScratchMount scratch(root);
    t.write("home/dirs/top.bin", "xy");
    // 50,001 folders inside the root: with the root, 50,002 to list.
    for (int i = 0; i < 50'001; ++i)
        ASSERT_EQ(::mkdir((root + "/d" + std::to_string(i)).c_str(), 0755), 0);
    Job job = f.env.scan_folder(root);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_TRUE(scan->truncated);
    EXPECT_EQ(scan->files, 1u);
    EXPECT_EQ(scan->warnings, std::vector<std::string>{limit_text});
}

TEST(Scan, DeepTreeIsWalkedWithoutRecursion)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    std::string top = t.mkdirp("home/deep");
    ScratchMount scratch(top);
    // 1900 levels fit in one path; at 2100 the path is too long to open, so
    // the first folder past the limit gives one warning and its subtree is
    // absent. Nothing here depends on the depth of the call stack.
    size_t reachable = (4095 - top.size()) / 2;
    make_chain(top, 2100, "d", {{1900, "x.bin"}, {2100, "unreachable.bin"}});
    Job job = f.env.scan_folder(top);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 1u);
    ASSERT_EQ(scan->warnings.size(), 1u);
    std::string first_too_long = top;
    for (size_t i = 0; i <= reachable; ++i)
        first_too_long += "/d";
    EXPECT_EQ(scan->warnings[0], first_too_long + ": File name too long (os error 36)");
}

TEST(Scan, UnreadableFolderGivesOneWarningAndTheWalkGoesOn)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    t.write("home/s/a.txt", "aaaa");
    t.write("home/s/locked/secret.zip", "zzzzzzzz");
    t.write("home/s/open/b.txt", "bb");
    t.chmod("home/s/locked", 0000);
    f.env.choose(t.path("home/s"));

    // Root ignores permission bits: the scan runs as an unprivileged user.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    int rc = testing_support::run_unprivileged([&]() -> int {
        ::close(pipefd[0]);
        auto started = roomwise::start_scan(f.env.ctx);
        nlohmann::json out;
        if (!started) {
            out["error"] = started.error().text;
        } else {
            Job job = f.env.wait();
            out["status"] = job.status.word();
            auto scan = f.env.scan();
            if (scan) {
                out["files"] = scan->files;
                out["bytes"] = scan->bytes;
                out["warnings"] = scan->warnings;
            }
        }
        std::string text = out.dump();
        return relocate::sys::write_all(pipefd[1], text) ? 0 : 3;
    });
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ASSERT_EQ(rc, 0) << text;
    auto out = nlohmann::json::parse(text);
    ASSERT_EQ(out.value("status", ""), "completed") << text;
    EXPECT_EQ(out["files"], 2);
    EXPECT_EQ(out["bytes"], 6);
    EXPECT_EQ(out["warnings"], nlohmann::json({t.path("home/s/locked") + ": Permission denied (os error 13)"}));
}

TEST(Scan, EntriesVanishingDuringTheWalkOnlyGiveWarnings)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    constexpr int folders = 40;
    constexpr int per_folder = 1500;
    for (int d = 0; d < folders; ++d) {
        std::string dir = t.mkdirp("home/v/d" + std::to_string(d));
        make_empty_files(dir, per_folder);
    }
    f.env.choose(t.path("home/v"));
    std::atomic<bool> go{false};
    std::thread remover([&] {
        while (!go)
            std::this_thread::yield();
        for (int d = folders - 1; d >= 0; --d) {
            std::string dir = t.path("home/v/d" + std::to_string(d));
            for (int i = 0; i < per_folder; ++i)
                ::unlink((dir + "/f" + std::to_string(i)).c_str());
            ::rmdir(dir.c_str());
        }
    });
    f.platform.before_worker = [&] { go = true; };
    ASSERT_TRUE(roomwise::start_scan(f.env.ctx).has_value());
    Job job = f.env.wait();
    remover.join();
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_LE(scan->files, uint64_t{folders * per_folder});
    for (const auto& w : scan->warnings)
        EXPECT_TRUE(w.ends_with("No such file or directory (os error 2)")) << w;
    for (const auto& item : scan->items)
        EXPECT_TRUE(item.path.starts_with(t.path("home/v/d"))) << item.path;
}

TEST(ScanCommand, RefusalsStartNoJob)
{
    ScanFixture f;
    Env& env = f.env;
    auto r = roomwise::start_scan(env.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "请先选择扫描文件夹");
    EXPECT_EQ(env.job().status, roomwise::JobStatus::none);

    // Chosen, then removed: the location policy refuses with the system's text.
    env.choose(env.tree.mkdirp("home/gone"));
    ASSERT_EQ(::rmdir(env.tree.path("home/gone").c_str()), 0);
    r = roomwise::start_scan(env.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(env.job().status, roomwise::JobStatus::none);

    // The home folder itself is not allowed.
    env.choose(env.home);
    r = roomwise::start_scan(env.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。");

    // A job runs: refused, and the running job and the inventory stay.
    env.tree.write("home/s/a.txt", "a");
    ASSERT_EQ(env.scan_folder(env.tree.path("home/s")).status, roomwise::JobStatus::completed);
    ASSERT_TRUE(roomwise::begin_job(*env.ctx, roomwise::JobKind::trash).has_value());
    Job running = env.job();
    r = roomwise::start_scan(env.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "已有任务正在进行");
    EXPECT_EQ(env.job(), running);
    EXPECT_TRUE(env.scan().has_value());
    roomwise::finish_job(*env.ctx, nlohmann::json::object());
}

TEST(ScanWorker, FailsWhenTheFolderIsGoneOrNoFolder)
{
    ScanFixture f;
    Env& env = f.env;
    std::string file = env.tree.write("home/file.txt", "x");
    struct Case {
        std::string folder;
        std::string message;
    };
    const Case cases[] = {
        {env.tree.path("home/missing"), "No such file or directory (os error 2)"},
        {file, "select a directory"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(roomwise::begin_job(*env.ctx, roomwise::JobKind::scan).has_value());
        roomwise::scan_folder(c.folder, env.ctx);
        Job job = env.job();
        EXPECT_EQ(job.status, roomwise::JobStatus::failed);
        EXPECT_EQ(job.message, c.message);
        EXPECT_FALSE(env.scan().has_value());
    }
}

namespace {

// The walk as a plain single-threaded loop over the system's listings, with
// a stable sort at every cut: what the scan must give, item for item.
struct Reference {
    uint64_t files = 0, bytes = 0;
    std::vector<std::pair<std::string, uint64_t>> items;
    std::vector<std::string> warnings;
};

Reference reference_walk(const std::string& root)
{
    Reference ref;
    std::vector<std::string> stack{root};
    auto larger = [](const auto& a, const auto& b) { return a.second > b.second; };
    while (!stack.empty()) {
        std::string dir = stack.back();
        stack.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) {
            ref.warnings.push_back(display_text(dir) + ": " + relocate::os_error_text(errno));
            continue;
        }
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                ref.warnings.push_back(relocate::os_error_text(errno));
                continue;
            }
            if (S_ISLNK(st.st_mode) || roomwise::is_skipped_name(display_text(name)))
                continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(path);
                continue;
            }
            if (!S_ISREG(st.st_mode))
                continue;
            ++ref.files;
            ref.bytes += static_cast<uint64_t>(st.st_size);
            ref.items.emplace_back(display_text(path), static_cast<uint64_t>(st.st_size));
            if (ref.items.size() > 6000) {
                std::stable_sort(ref.items.begin(), ref.items.end(), larger);
                ref.items.resize(3000);
            }
        }
        ::closedir(d);
    }
    std::stable_sort(ref.items.begin(), ref.items.end(), larger);
    if (ref.items.size() > 3000)
        ref.items.resize(3000);
    return ref;
}

// A random tree of `folders` folders with `files` files, sizes from a small
// set so that ties cross every cut, and the things the walk passes over.
void make_mixed_tree(const std::string& root, int folders, int files, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> dirs{root};
    for (int i = 0; i < folders; ++i) {
        std::string parent = dirs[rng() % dirs.size()];
        std::string name = (i % 97 == 0) ? ".hidden" + std::to_string(i)
                           : (i % 89 == 0) ? "node_modules"
                           : (i % 83 == 0) ? "x\xff" + std::to_string(i)
                                           : "d" + std::to_string(i);
        std::string path = parent + "/" + name;
        if (::mkdir(path.c_str(), 0755) != 0)
            continue;
        if (roomwise::is_skipped_name(name)) // a leaf with something never counted
            make_empty_files(path, 3);
        else
            dirs.push_back(path);
    }
    for (int i = 0; i < files; ++i) {
        std::string path = dirs[rng() % dirs.size()] + "/f" + std::to_string(i) + (i % 3 ? ".zip" : ".log");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((rng() % 50) * 1000)), 0);
        ::close(fd);
        if (i % 500 == 0)
            ASSERT_EQ(::symlink(path.c_str(), (path + ".lnk").c_str()), 0);
        if (i % 700 == 0)
            ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0644), 0);
    }
}

void expect_reference_result(Env& env, const std::string& root, const Reference& ref,
                             roomwise::ScanOptions options = {})
{
    Job job = env.scan_folder(root, std::move(options));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    auto scan = env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, ref.files);
    EXPECT_EQ(scan->bytes, ref.bytes);
    EXPECT_EQ(scan->warnings, ref.warnings);
    ASSERT_EQ(scan->items.size(), ref.items.size());
    for (size_t i = 0; i < ref.items.size(); ++i) {
        ASSERT_EQ(scan->items[i].path, ref.items[i].first) << i;
        ASSERT_EQ(scan->items[i].bytes, ref.items[i].second) << i;
    }
}

} // namespace

TEST(Scan, ReadAheadGivesExactlyTheSequentialResult)
{
    ScanFixture f;
    std::string root = f.env.tree.mkdirp("home/mix");
    ScratchMount scratch(root);
    // More files than the helpers may hold ahead of the walk.
    make_mixed_tree(root, 3000, 70'000, 7);
    Reference ref = reference_walk(root);
    ASSERT_GT(ref.files, 60'000u);
    for (int round = 0; round < 3; ++round)
        expect_reference_result(f.env, root, ref);
}

// On the disk with the caches dropped (as root), the helpers notice the
// disk reads and grow in number mid-walk; the result stays the same.
TEST(Scan, ReadAheadOnAColdCacheGivesTheSequentialResult)
{
    ScanFixture f;
    std::string root = f.env.tree.mkdirp("home/cold");
    make_mixed_tree(root, 400, 6000, 11);
    Reference ref = reference_walk(root);
    for (int round = 0; round < 2; ++round) {
        ::sync();
        (void)testing_support::run_shell("echo 3 > /proc/sys/vm/drop_caches 2>/dev/null");
        expect_reference_result(f.env, root, ref);
    }
}

// Every way of sharing the listings gives the sequential result: the walk
// alone, one helper, more helpers than processors, and the machine's choice.
TEST(Scan, AnyNumberOfHelpersGivesTheSequentialResult)
{
    ScanFixture f;
    std::string root = f.env.tree.mkdirp("home/mix");
    ScratchMount scratch(root);
    make_mixed_tree(root, 1500, 20'000, 13);
    Reference ref = reference_walk(root);
    for (std::optional<unsigned> helpers : {std::optional<unsigned>(0u), std::optional<unsigned>(1u),
                                            std::optional<unsigned>(7u), std::optional<unsigned>()}) {
        SCOPED_TRACE(helpers ? std::to_string(*helpers) + " helpers" : std::string("default helpers"));
        roomwise::ScanOptions options;
        options.helpers = helpers;
        std::atomic<size_t> by_helpers{0};
        options.hook = [&](roomwise::ScanPoint point, std::string_view) {
            if (point == roomwise::ScanPoint::listed_by_helper)
                ++by_helpers;
        };
        expect_reference_result(f.env, root, ref, options);
        if (helpers == 0u)
            EXPECT_EQ(by_helpers.load(), 0u);
    }
}

// While a helper holds the folder the walk needs next, the walk lists the
// following ones itself; those listings are walked in their turn and the
// result is still the sequential one.
TEST(Scan, WalkListsAheadWhileAHelperHoldsTheNextFolder)
{
    ScanFixture f;
    std::string root = f.env.tree.mkdirp("home/ahead");
    make_mixed_tree(root, 300, 3000, 17);
    for (int i = 0; i < 5; ++i) // folders beside each other at the top, for the walk to take
        make_empty_files(f.env.tree.mkdirp("home/ahead/top" + std::to_string(i)), 20);
    Reference ref = reference_walk(root);

    // The walk stands at the root until the helper has listed the folder it
    // needs next, and the helper holds that listing until the walk has
    // listed ahead: the walk has to find work of its own instead of waiting.
    std::mutex m;
    std::condition_variable changed;
    bool root_walked = false, helper_held = false, walk_listed_ahead = false;
    bool helper_came = false, released = false;
    size_t ahead = 0;
    roomwise::ScanOptions options;
    options.helpers = 1;
    options.hook = [&](roomwise::ScanPoint point, std::string_view) {
        std::unique_lock lock(m);
        if (point == roomwise::ScanPoint::directory_walked && !root_walked) {
            root_walked = true;
            helper_came = changed.wait_for(lock, std::chrono::minutes(2), [&] { return helper_held; });
        } else if (point == roomwise::ScanPoint::listed_by_helper && !helper_held) {
            helper_held = true;
            changed.notify_all();
            released = changed.wait_for(lock, std::chrono::minutes(2), [&] { return walk_listed_ahead; });
        } else if (point == roomwise::ScanPoint::listed_ahead) {
            ++ahead;
            walk_listed_ahead = true;
            changed.notify_all();
        }
    };
    expect_reference_result(f.env, root, ref, options);
    std::lock_guard lock(m);
    EXPECT_TRUE(helper_came) << "no helper listed while the walk stood at the root";
    EXPECT_TRUE(released) << "the walk waited for the held helper instead of listing ahead";
    EXPECT_GT(ahead, 0u);
}

// A folder swapped for a link to elsewhere after its parent was listed (the
// walk stands at the parent while the test swaps it): the subfolder is
// opened relative to the parent without following the link, so nothing
// outside the scanned folder is counted; the swapped folder gives one
// warning and the rest of the walk goes on.
TEST(Scan, FolderSwappedForALinkAfterItsParentWasListedIsNotFollowed)
{
    ScanFixture f;
    const TempTree& t = f.env.tree;
    t.write("home/s/keep/a.txt", "aaaa");
    t.write("home/s/sub/b.txt", "bb");
    t.sparse("home/outside/big.bin", 5'000'000);
    std::string root = t.path("home/s");
    bool swapped = false;
    roomwise::ScanOptions options;
    options.helpers = 0; // the walk lists every folder itself, right after this hook
    options.hook = [&](roomwise::ScanPoint point, std::string_view path) {
        if (point == roomwise::ScanPoint::directory_walked && path == root && !swapped) {
            swapped = true;
            ASSERT_EQ(::rename(t.path("home/s/sub").c_str(), t.path("home/sub-moved").c_str()), 0);
            t.symlink("home/s/sub", t.path("home/outside"));
        }
    };
    Job job = f.env.scan_folder(root, std::move(options));
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    ASSERT_TRUE(swapped);
    auto scan = f.env.scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->files, 1u);
    EXPECT_EQ(scan->bytes, 4u);
    ASSERT_EQ(scan->items.size(), 1u);
    EXPECT_EQ(scan->items[0].path, root + "/keep/a.txt");
    ASSERT_EQ(scan->warnings.size(), 1u);
    EXPECT_TRUE(scan->warnings[0].starts_with(root + "/sub: ")) << scan->warnings[0];
    EXPECT_TRUE(scan->warnings[0].ends_with(")")) << scan->warnings[0];
}
