// Folder and category totals of the scan, the `breakdown` and `reveal`
// commands: totals are checked against a separate walk written here.

#include "scan_env.h"

#include "relocate-core/paths.h"
#include "roomwise/breakdown.h"
#include "roomwise/commands.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

using namespace scan_test;
using nlohmann::json;
using testing_support::TempTree;

namespace {

struct Totals {
    uint64_t bytes = 0;
    uint64_t files = 0;
    bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Totals& t) { return os << t.bytes << "B/" << t.files; }

struct Reference {
    std::map<std::string, Totals> folders;    // relative path ("" = root) -> subtree totals
    std::map<std::string, Totals> categories; // category -> totals
};

// The category by hand for the extensions the fixtures use.
std::string reference_category(const std::string& name)
{
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "dmg" || ext == "iso")
        return "安装文件";
    if (ext == "zip" || ext == "gz")
        return "压缩包";
    if (ext == "mp4" || ext == "mkv")
        return "视频";
    if (ext == "log")
        return "日志";
    return "其他文件";
}

bool reference_skipped(const std::string& n)
{
    static const char* exact[] = {"System", "Applications", "Library", "node_modules"};
    static const char* ends[] = {".app", ".framework", ".photoslibrary", ".bundle"};
    if (n[0] == '.')
        return true;
    for (auto e : exact)
        if (n == e)
            return true;
    for (std::string e : ends)
        if (n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0)
            return true;
    return false;
}

// A plain depth-first walk with a last-in-first-out stack in listing order,
// stopping once `dir_limit` folders have been listed, adding each counted
// file to every folder above it.
Reference reference_walk(const std::string& root, size_t dir_limit = 50'000)
{
    Reference ref;
    ref.folders[""];
    std::vector<std::string> stack{""};
    size_t listed = 0;
    while (!stack.empty() && listed < dir_limit) {
        std::string rel = stack.back();
        stack.pop_back();
        ++listed;
        std::string dir = rel.empty() ? root : root + "/" + rel;
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || reference_skipped(name))
                continue;
            std::string child = rel.empty() ? name : rel + "/" + name;
            struct stat st {};
            if (::lstat((root + "/" + child).c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(child);
                continue;
            }
            if (!S_ISREG(st.st_mode))
                continue;
            auto& cat = ref.categories[reference_category(name)];
            cat.bytes += st.st_size;
            cat.files += 1;
            for (std::string up = rel;;) {
                auto& total = ref.folders[up];
                total.bytes += st.st_size;
                total.files += 1;
                if (up.empty())
                    break;
                auto slash = up.rfind('/');
                up = slash == std::string::npos ? "" : up.substr(0, slash);
            }
        }
        ::closedir(d);
    }
    // Folders without a counted file are not part of a breakdown.
    std::erase_if(ref.folders, [](const auto& kv) { return !kv.first.empty() && kv.second.files == 0; });
    return ref;
}

// The breakdown's real folders by relative path; also checks on the way that
// every folder with children is exactly the sum of them.
void flatten(const json& node, const std::string& rel, std::map<std::string, Totals>& out)
{
    out[rel] = {node.at("bytes").get<uint64_t>(), node.at("files").get<uint64_t>()};
    const json& children = node.at("children");
    if (children.empty())
        return;
    Totals sum;
    uint64_t previous = UINT64_MAX;
    for (const json& child : children) {
        uint64_t bytes = child.at("bytes").get<uint64_t>();
        EXPECT_LE(bytes, previous) << "children of '" << rel << "' not largest first";
        previous = bytes;
        sum.bytes += bytes;
        sum.files += child.at("files").get<uint64_t>();
        if (child.at("rest").get<bool>()) {
            EXPECT_EQ(child.at("name"), "其他");
            EXPECT_TRUE(child.at("children").empty());
            continue;
        }
        std::string name = child.at("name").get<std::string>();
        flatten(child, rel.empty() ? name : rel + "/" + name, out);
    }
    EXPECT_EQ(sum, out[rel]) << "children of '" << rel << "' do not add up";
}

std::map<std::string, Totals> categories_of(const json& answer)
{
    std::map<std::string, Totals> out;
    for (const json& c : answer.at("categories"))
        if (c.at("count").get<uint64_t>() > 0)
            out[c.at("category").get<std::string>()] = {c.at("bytes").get<uint64_t>(), c.at("count").get<uint64_t>()};
    return out;
}

class RevealPlatform : public HookPlatform {
public:
    relocate::Status reveal(const Path& path) override
    {
        revealed.push_back(path);
        return {};
    }
    void pick_folder(std::string_view, std::function<void(std::optional<Path>)> done) override { done(pick); }
    std::vector<Path> revealed;
    std::optional<Path> pick;
};

struct Fixture {
    RevealPlatform platform;
    Env env{platform};

    roomwise::CommandReply call(std::string_view name, const json& args = json::object())
    {
        roomwise::CommandReply answer = std::unexpected(std::string("no reply"));
        roomwise::dispatch(env.ctx, name, args, [&](roomwise::CommandReply r) { answer = std::move(r); });
        return answer;
    }
    json breakdown()
    {
        auto answer = call("breakdown");
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer ? json::parse(*answer) : json();
    }
};

} // namespace

TEST(Breakdown, TotalsEqualAReferenceWalkWithSkippedNamesAndLinks)
{
    Fixture f;
    TempTree& t = f.env.tree;
    t.write("home/s/a.dmg", std::string(7000, 'd'));
    t.write("home/s/video/x.mp4", std::string(9000, 'v'));
    t.write("home/s/video/y.MKV", std::string(800, 'v'));
    t.write("home/s/video/old/z.log", std::string(300, 'l'));
    t.write("home/s/video/old/empty.txt", "");
    t.write("home/s/docs/n.txt", std::string(120, 't'));
    t.write("home/s/docs/deep/er/est/a.tar.gz", std::string(4400, 'z'));
    t.write("home/s/onlyempty/e", "");
    t.mkdirp("home/s/nothing/here");
    // Skipped names and links hold the largest files: none may count.
    for (std::string skipped : {".hidden", "node_modules", "Library", "Tool.app", "x.bundle"})
        t.write("home/s/docs/" + skipped + "/big.iso", std::string(20000, 'i'));
    t.write("home/s/.dotfile.zip", std::string(20000, 'h'));
    t.symlink("home/s/linked-dir", "video");
    t.symlink("home/s/docs/linked.dmg", "../a.dmg");
    t.fifo("home/s/docs/pipe");

    std::string root = t.path("home/s");
    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    auto scan = f.env.scan();
    json answer = f.breakdown();
    Reference ref = reference_walk(root);

    std::map<std::string, Totals> folders;
    flatten(answer.at("folders"), "", folders);
    EXPECT_EQ(folders, ref.folders);
    EXPECT_EQ(categories_of(answer), ref.categories);
    EXPECT_EQ(answer.at("root"), scan->root);
    EXPECT_EQ(folders[""], (Totals{scan->bytes, scan->files}));
    EXPECT_EQ(answer.at("folders").at("category"), "视频"); // 9800 video bytes beat 7000 of a disk image
    // All five categories stand in the answer, in the filter's order.
    std::vector<std::string> names;
    for (const json& c : answer.at("categories"))
        names.push_back(c.at("category"));
    EXPECT_EQ(names, (std::vector<std::string>{"安装文件", "压缩包", "视频", "日志", "其他文件"}));
    // A folder holding only empty files is there; one with no file is not.
    EXPECT_EQ(folders.count("onlyempty"), 1u);
    EXPECT_EQ(folders.count("nothing"), 0u);
}

TEST(Breakdown, FolderLimitReachedCountsOnlyTheListedFolders)
{
    Fixture f;
    TempTree& t = f.env.tree;
    std::string root = t.mkdirp("home/many");
    ScratchMount mount(root);
    // 50,300 folders besides the root; every 50th holds a file, and the
    // walk stops before it has listed them all.
    int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rfd, 0);
    for (int i = 0; i < 50'300; ++i) {
        std::string name = "d" + std::to_string(i);
        ASSERT_EQ(::mkdirat(rfd, name.c_str(), 0755), 0);
        if (i % 50 == 0) {
            int fd = ::openat(rfd, (name + "/f" + std::to_string(i) + ".log").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 1000 + i), 0);
            ::close(fd);
        }
    }
    ::close(rfd);
    t.write("home/many/top.zip", std::string(50, 'z'));

    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    auto scan = f.env.scan();
    ASSERT_TRUE(scan->truncated);
    json answer = f.breakdown();
    Reference ref = reference_walk(root);
    std::map<std::string, Totals> folders;
    flatten(answer.at("folders"), "", folders);
    EXPECT_EQ(folders, ref.folders);
    EXPECT_EQ(categories_of(answer), ref.categories);
    EXPECT_EQ(folders[""], (Totals{scan->bytes, scan->files}));
    EXPECT_LT(ref.folders.size(), 1007u); // some of the 1006 file folders were left unread
}

// The tally alone, fed the way the walk feeds it: the largest folders stay,
// each parent sums the rest of what it holds in one "其他" node.
TEST(Breakdown, RestOfEachFolderIsOneOtherNode)
{
    roomwise::FolderTally tally;
    tally.take_directory(); // root
    tally.add_file("loose.txt", 7);
    tally.push_directory("a");
    tally.push_directory("b");
    tally.push_directory("c");
    tally.push_directory("d");
    tally.take_directory(); // d
    tally.add_file("d.mp4", 5);
    tally.take_directory(); // c
    tally.add_file("c.zip", 10);
    tally.take_directory(); // b
    tally.add_file("b.log", 50);
    tally.take_directory(); // a
    tally.push_directory("a1");
    tally.push_directory("a2");
    tally.take_directory(); // a2
    tally.add_file("x.mp4", 40);
    tally.take_directory(); // a1
    tally.add_file("y.zip", 30);
    tally.add_file("z.zip", 30);

    struct Case {
        size_t limit;
        std::string want; // name:bytes/files(children...), rest nodes as *
    };
    auto show = [](auto& self, const roomwise::FolderNode& n) -> std::string {
        std::string s = (n.rest ? "*" : n.name) + ":" + std::to_string(n.bytes) + "/" + std::to_string(n.files);
        if (!n.children.empty()) {
            s += "(";
            for (size_t i = 0; i < n.children.size(); ++i)
                s += (i ? " " : "") + self(self, n.children[i]);
            s += ")";
        }
        return s;
    };
    std::vector<Case> cases = {
        {100, ":172/7(a:100/3(a1:60/2 a2:40/1) b:50/1 c:10/1 *:7/1 d:5/1)"},
        {3, ":172/7(a:100/3(a1:60/2 *:40/1) b:50/1 *:22/3)"},
        {1, ":172/7(a:100/3 *:72/4)"},
        {0, ":172/7"},
    };
    for (const Case& c : cases) {
        roomwise::FolderTally copy = tally;
        roomwise::FolderBreakdown b = copy.finish("/r", c.limit);
        EXPECT_EQ(show(show, b.folders), c.want) << "limit " << c.limit;
        EXPECT_EQ(b.folders.category, "压缩包"); // 70 archive bytes beat 50 log and 45 video bytes
        EXPECT_EQ(b.categories[1].count, 3u);
        EXPECT_EQ(b.categories[1].bytes, 70u);
    }
}

TEST(BreakdownCommand, NullWithoutInventoryClearedByANewScanTheTrashAndAFolderChoice)
{
    Fixture f;
    // A move that succeeds without touching the disk: the job only needs an answer.
    f.platform.trash = [](const roomwise::TrashTarget&,
                          const roomwise::BeforeTrashMove&) -> relocate::Result<roomwise::TrashPlace> {
        return roomwise::TrashPlace{};
    };
    std::string root = f.env.tree.mkdirp("home/s");
    f.env.tree.write("home/s/sub/one.zip", std::string(300, 'z'));
    f.env.tree.write("home/s/two.txt", std::string(10, 't'));

    EXPECT_EQ(f.call("breakdown"), roomwise::CommandReply("null"));
    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    json first = f.breakdown();
    EXPECT_EQ(first.at("folders").at("bytes"), 310);
    ASSERT_EQ(first.at("folders").at("children").size(), 2u);
    EXPECT_EQ(first.at("folders").at("children")[0].at("name"), "sub");
    EXPECT_EQ(first.at("folders").at("children")[1].at("rest"), true);
    // The snapshot's inventory is unchanged by the breakdown beside it.
    json snapshot = json::parse(roomwise::snapshot_json(*f.env.ctx));
    EXPECT_EQ(snapshot.at("scan").size(), 6u);

    // A new scan begins: the old breakdown is gone with the old inventory.
    f.platform.before_worker = [&] { EXPECT_EQ(f.call("breakdown"), roomwise::CommandReply("null")); };
    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    f.platform.before_worker = nullptr;
    EXPECT_NE(f.call("breakdown"), roomwise::CommandReply("null"));

    EXPECT_EQ(f.env.trash({0}).status, roomwise::JobStatus::completed);
    EXPECT_EQ(f.call("breakdown"), roomwise::CommandReply("null"));

    // Choosing a scan folder drops the inventory, and the breakdown with it.
    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    EXPECT_NE(f.call("breakdown"), roomwise::CommandReply("null"));
    f.platform.pick = f.env.tree.mkdirp("home/other");
    ASSERT_TRUE(f.call("choose_folder", {{"kind", "scan"}}).has_value());
    EXPECT_EQ(f.call("breakdown"), roomwise::CommandReply("null"));
}

TEST(RevealCommand, TakesOnlyIdsOfTheCurrentInventory)
{
    Fixture f;
    std::string root = f.env.tree.mkdirp("home/s");
    std::string big = f.env.tree.write("home/s/big.iso", std::string(500, 'i'));
    std::string gone = f.env.tree.write("home/s/gone.log", std::string(100, 'l'));

    EXPECT_EQ(f.call("reveal", {{"id", 0u}}), roomwise::CommandReply(std::unexpected(std::string("请先扫描"))));
    ASSERT_EQ(f.env.scan_folder(root).status, roomwise::JobStatus::completed);
    ASSERT_EQ(::unlink(gone.c_str()), 0);

    struct Case {
        json args;
        std::string refusal;
    };
    const std::string unknown = "这个文件不在当前的扫描结果中";
    std::vector<Case> refused = {
        {{{"id", 2u}}, unknown},
        {{{"id", UINT64_MAX}}, unknown},
        {{{"id", -1}}, "invalid args for command reveal: invalid type for field id: expected an unsigned 64-bit integer"},
        {{{"id", "0"}}, "invalid args for command reveal: invalid type for field id: expected an unsigned 64-bit integer"},
        {{{"path", big}}, "invalid args for command reveal: missing field id"},
        {{{"id", 1u}}, gone + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : refused) {
        auto answer = f.call("reveal", c.args);
        ASSERT_FALSE(answer.has_value()) << c.args.dump();
        EXPECT_EQ(answer.error(), c.refusal) << c.args.dump();
    }
    EXPECT_TRUE(f.platform.revealed.empty());

    // A path next to the id is ignored: the item's own path is shown.
    EXPECT_EQ(f.call("reveal", {{"id", 0u}, {"path", "/etc/passwd"}}), roomwise::CommandReply("null"));
    EXPECT_EQ(f.platform.revealed, std::vector<Path>{big});
}

TEST(Breakdown, AnswerOfTheLargestTreeKeepsItsBounds)
{
    // A wide and deep tally: far more folders than are kept.
    roomwise::FolderTally tally;
    tally.take_directory();
    for (int i = 0; i < 3000; ++i)
        tally.push_directory("top" + std::to_string(i));
    for (int i = 2999; i >= 0; --i) {
        tally.take_directory();
        tally.add_file("f.mkv", 1000 + i);
        tally.push_directory("inner");
        tally.take_directory();
        tally.add_file("g.zip", 1);
    }
    roomwise::FolderBreakdown b = tally.finish("/r");
    EXPECT_LE(b.folder_nodes, 2 * roomwise::breakdown_folder_limit + 1);
    json answer = json::parse(roomwise::breakdown_json(b));
    std::map<std::string, Totals> folders;
    flatten(answer.at("folders"), "", folders);
    EXPECT_EQ(folders.size(), roomwise::breakdown_folder_limit + 1);
    // Every top folder outweighs every inner one: the 2000 largest top
    // folders stay, the other 1000 with all inner folders are summed.
    EXPECT_EQ(folders.count("top1000"), 1u);
    EXPECT_EQ(folders.count("top999"), 0u);
    EXPECT_EQ(folders.count("top2999/inner"), 0u);
    const json& children = answer.at("folders").at("children");
    ASSERT_EQ(children.size(), roomwise::breakdown_folder_limit + 1);
    auto rest = std::find_if(children.begin(), children.end(), [](const json& c) { return c.at("rest") == true; });
    ASSERT_NE(rest, children.end());
    EXPECT_EQ(rest->at("files"), 2000);
    EXPECT_EQ(rest->at("bytes"), 1000 * 1001 + 999 * 1000 / 2); // each top folder: 1000 + i and its inner 1
}

// The tally remembers categories by extension; what it counts must still be
// exactly what the category rule says, also for the second file of a kind.
TEST(Breakdown, CategoriesOfTheTallyFollowTheCategoryRule)
{
    const std::vector<std::string> names = {
        "Movie.MKV", "movie.mkv", "backup.tar.gz", "a.TAR", "server.log.1", "server.log", "Makefile", "x.",
        "setup.dmg", "disk.ISO", "clip.webm", "notes.txt", "k.\xE2\x84\xAA", "bad.\xFFzip", "z.7z",
        "very.long-extension-beyond-sixteen", "archive.zip"};
    roomwise::FolderTally tally;
    tally.take_directory();
    std::array<uint64_t, 5> want{};
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) {
            tally.add_file(name, 1);
            ++want[roomwise::category_index(roomwise::category_of(name))];
        }
    }
    roomwise::FolderBreakdown b = tally.finish("/r");
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(b.categories[k].count, want[k]) << b.categories[k].category;
    EXPECT_EQ(b.categories[2].count, 4u); // both .mkv names, twice
}
