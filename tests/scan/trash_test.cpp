/*
 * Exercises the Trash job from start to finish: a scan builds an inventory, then start_trash or
 * trash_selection moves the chosen items to the Trash, and each test checks the Job's status,
 * message and result JSON along with the file tree. RealTrash runs the real move into a per-test
 * Trash. Faked swaps in a HookPlatform whose trash hook can refuse a move and whose moves list
 * records each attempted move. A finished trash job drops the inventory, so a further trash needs
 * a new scan. Refusals at the command level create no job and leave the inventory, while per-file
 * refusals from the rechecks make the job report partial.
 */
#include "trash_env.h"

#include "qt_platform.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace scan_test;
using nlohmann::json;
using testing_support::TempTree;

namespace {

// Expected value of the result's note field, compared byte for byte in the first test.
const std::string note = "请在 Finder 废纸篓检查并按需拖回原目录；磁盘空间尚未保证释放。";
// Text the job puts before a platform failure in each error entry; a bare failure "no" is reported
// as this prefix followed by "no".
const std::string trash_prefix = "Error during a `trash` operation: ";

// Env is built on platform, so platform must be declared first, since members are initialised in
// declaration order.
struct Faked {
    HookPlatform platform;
    Env env{platform};
};

} // namespace

TEST(Trash, MovesSelectedFilesIntoTheUsersTrash)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string small = t.write("home/s/small.bin", std::string(10, 's'));
    std::string large = t.write("home/s/sub/large.bin", std::string(20, 'l'));
    std::string kept = t.write("home/s/kept.txt", std::string(5, 'k'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);

    // The same id twice counts once; ids go in ascending order, largest first.
    Job job = f.env.trash({f.id_of(small), f.id_of(large), f.id_of(small)});
    EXPECT_EQ(job.kind, roomwise::JobKind::trash);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(job.message, "任务完成");
    // logical_bytes is 10 + 20 = 30 from the two distinct files, and moved lists large before
    // small because the job goes largest first.
    json want = {{"errors", json::array()},
                 {"logical_bytes", 30},
                 {"moved", {large, small}},
                 {"note", note},
                 {"partial", false}};
    EXPECT_EQ(job.result, want);
    EXPECT_EQ(job.files, 2u);
    EXPECT_EQ(job.bytes, 30u);
    // job.path holds small even though large is the first file in moved.
    EXPECT_EQ(job.path, small);

    EXPECT_FALSE(exists(small));
    EXPECT_FALSE(exists(large));
    EXPECT_TRUE(exists(kept));
    // Trash entries keep their base names, so the files folder holds exactly the two moved names.
    EXPECT_EQ(names_in(f.trash_files()), (std::vector<std::string>{"large.bin", "small.bin"}));
    EXPECT_EQ(testing_support::read_text(f.trash_files() + "/large.bin"), std::string(20, 'l'));
    std::string info = testing_support::read_text(f.trash_info() + "/large.bin.trashinfo");
    // The .trashinfo records where the file came from in a Path= line holding the percent-encoded
    // absolute path, as the freedesktop Trash spec lays out.
    EXPECT_NE(info.find("\nPath=" + roomwise::percent_encode_path(large) + "\n"), std::string::npos) << info;
    // The finished job has dropped the scan inventory.
    EXPECT_FALSE(f.env.scan().has_value());

    // The inventory served its one job.
    auto again = roomwise::start_trash(f.env.ctx, {0}, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "请先扫描");
}

TEST(Trash, ReChecksLeaveChangedFilesWhereTheyAre)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    // Distinct sizes fix the order: largest first.
    std::string changed = t.write("home/s/changed.bin", std::string(70, 'c'));
    std::string deleted = t.write("home/s/deleted.bin", std::string(60, 'd'));
    std::string linked = t.write("home/s/linked.bin", std::string(50, 'l'));
    std::string other = t.write("home/s/other.bin", std::string(40, 'o'));
    std::string via_folder = t.write("home/s/sub/moved-folder.bin", std::string(30, 'm'));
    std::string fine = t.write("home/s/fine.bin", std::string(20, 'f'));
    // Nanoseconds 5 here and 6 after the rewrite, at the same 70-byte size, so only the
    // modification time tells the change.
    t.set_mtime("home/s/changed.bin", 1'600'000'000, 5);
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::vector<uint64_t> ids;
    // Five of the six files are selected; other stays unselected and serves as the symlink target.
    for (const auto& p : {changed, deleted, linked, via_folder, fine})
        ids.push_back(f.id_of(p));

    // Same size, new modification time.
    t.write("home/s/changed.bin", std::string(70, 'C'));
    t.set_mtime("home/s/changed.bin", 1'600'000'000, 6);
    // A vanished file is reported with the OS error text, not with a rescan message.
    ASSERT_EQ(::unlink(deleted.c_str()), 0);
    // Replaced by a link to another existing file.
    ASSERT_EQ(::unlink(linked.c_str()), 0);
    t.symlink("home/s/linked.bin", other);
    // A folder on the path replaced by a link to a folder holding a file of
    // the same name.
    ASSERT_EQ(::rename(t.path("home/s/sub").c_str(), t.path("home/s/sub-old").c_str()), 0);
    t.write("home/s/alt/moved-folder.bin", std::string(30, 'm'));
    t.symlink("home/s/sub", t.path("home/s/alt"));
    // Snapshot taken after the tampering, to show that the job changed nothing but fine.
    std::string before = testing_support::describe_tree(t.path("home/s"));

    Job job = f.env.trash(ids);
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.message, "部分完成，请检查逐项结果并重新扫描");
    // Errors follow job order, largest first (70, 60, 50 and 30 bytes); fine, at 20 bytes, is the
    // only move.
    json want_errors = {
        changed + ": file changed since scan; rescan required",
        deleted + ": No such file or directory (os error 2)",
        linked + ": path changed or now traverses a symlink; rescan required",
        via_folder + ": path changed or now traverses a symlink; rescan required",
    };
    EXPECT_EQ(job.result.to_json()["errors"], want_errors);
    EXPECT_EQ(job.result.to_json()["moved"], json({fine}));
    EXPECT_EQ(job.result.to_json()["logical_bytes"], 20);
    EXPECT_EQ(job.result.to_json()["partial"], true);
    EXPECT_FALSE(exists(fine));
    EXPECT_EQ(names_in(f.trash_files()), std::vector<std::string>{"fine.bin"});
    // Everything else is as it was.
    auto without_fine = [](const std::string& description) {
        std::string out;
        size_t pos = 0;
        // Copies each line of the description with its trailing newline, skipping lines that start
        // with "fine.bin ", so the result is the before tree without fine's entry.
        while (pos < description.size()) {
            size_t end = description.find('\n', pos);
            // end points just past the newline, or at the end of the string for a last line
            // without one.
            end = end == std::string::npos ? description.size() : end + 1;
            if (description.compare(pos, 9, "fine.bin ") != 0)
                out += description.substr(pos, end - pos);
            pos = end;
        }
        return out;
    };
    EXPECT_EQ(testing_support::describe_tree(t.path("home/s")), without_fine(before));
    // Guards the comparison: fine.bin must appear in before, or the filter would prove nothing.
    EXPECT_NE(before, without_fine(before));
    EXPECT_FALSE(f.env.scan().has_value());
}

TEST(Trash, ApprovedFolderReplacedByALinkRefusesEveryFile)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string a = t.write("home/s/a.bin", std::string(20, 'a'));
    std::string b = t.write("home/s/b.bin", std::string(10, 'b'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    // The approved folder itself is renamed and a link is put in its place, so every path still
    // reaches the same files, but only through the link.
    ASSERT_EQ(::rename(t.path("home/s").c_str(), t.path("home/s-moved").c_str()), 0);
    t.symlink("home/s", t.path("home/s-moved"));

    // Ids 0 and 1 are the two scanned files. Each is refused with the same reason and nothing
    // moves, so the Trash files folder is never created.
    Job job = f.env.trash({0, 1});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"], json({a + ": selection outside approved folder", b + ": selection outside approved folder"}));
    EXPECT_EQ(job.result.to_json()["moved"], json::array());
    EXPECT_EQ(job.result.to_json()["logical_bytes"], 0);
    EXPECT_TRUE(exists(t.path("home/s-moved/a.bin")));
    EXPECT_TRUE(exists(t.path("home/s-moved/b.bin")));
    EXPECT_FALSE(exists(f.trash_files()));
}

TEST(Trash, SelectionsTheScanCouldNotHaveMadeAreRefusedBeforeAnyMove)
{
    // Faked, so any attempted move would show in platform.moves.
    Faked f;
    const TempTree& t = f.env.tree;
    std::string approved = t.mkdirp("home/s");
    std::string hidden = t.write("home/s/.hidden/f.bin", "h");
    std::string modules = t.write("home/s/node_modules/x.bin", "m");
    std::string outside = t.write("home/elsewhere.bin", "e");
    std::string folder = t.mkdirp("home/s/folder");
    std::string fifo = t.fifo("home/s/pipe");
    // Builds a ScanItem by hand; when file_identity fails, the identity stays default and bytes
    // takes its length.
    auto item = [](const std::string& path) {
        roomwise::ScanItem it;
        it.path = path;
        auto id = roomwise::file_identity(path);
        if (id)
            it.identity = *id;
        it.bytes = it.identity.length;
        return it;
    };
    struct Case {
        std::string path;
        std::string reason;
    };
    // Each case pairs a path the scan would not emit with the reason the job gives. Both the
    // sibling folder and the approved folder with a slash share a string prefix with the approved
    // folder and are still refused. The dot-dot path is refused as a changed path.
    const Case cases[] = {
        {approved, "selection outside approved folder"},
        {approved + "/", "selection outside approved folder"},
        {outside, "selection outside approved folder"},
        {t.path("home/s-sibling/x"), "selection outside approved folder"},
        {hidden, "protected path"},
        {modules, "protected path"},
        {folder, "only regular, non-symlink files can be selected"},
        {fifo, "only regular, non-symlink files can be selected"},
        {approved + "/../elsewhere.bin", "path changed or now traverses a symlink; rescan required"},
    };
    std::vector<roomwise::ScanItem> items;
    json want = json::array();
    for (const auto& c : cases) {
        items.push_back(item(c.path));
        want.push_back(c.path + ": " + c.reason);
    }
    // trash_selection runs inside an already-begun job, so the test begins one itself and bypasses
    // start_trash and its id checks.
    ASSERT_TRUE(roomwise::begin_job(*f.env.ctx, roomwise::JobKind::trash).has_value());
    roomwise::trash_selection(items, approved, f.env.ctx);
    Job job = f.env.job();
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"], want);
    EXPECT_EQ(job.result.to_json()["moved"], json::array());
    // No move was attempted: every one of these refusals comes before any platform call.
    EXPECT_TRUE(f.platform.moves.empty());
    for (const auto& p : {hidden, modules, outside, folder, fifo})
        EXPECT_TRUE(exists(p)) << p;
}

TEST(Trash, ARefusedMoveIsReportedAndTheFileStays)
{
    Faked f;
    const TempTree& t = f.env.tree;
    std::string a = t.write("home/s/a.bin", std::string(20, 'a'));
    std::string b = t.write("home/s/b.bin", std::string(10, 'b'));
    // Refuses only a, using the same rendering as a real platform failure, and lets b through with
    // an empty TrashPlace.
    f.platform.trash = [&](const roomwise::TrashTarget& target,
                           const roomwise::BeforeTrashMove&) -> relocate::Result<roomwise::TrashPlace> {
        if (target.path == a)
            return relocate::failure(
                roomwise::render_trash_failure("While deleting '" + target.path + "', `renameat` failed: refused"));
        return roomwise::TrashPlace{};
    };
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job job = f.env.trash({0, 1});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"],
              json({a + ": " + trash_prefix + "Unknown { description: \"While deleting '" + a + "', `renameat` failed: refused\" }"}));
    EXPECT_EQ(job.result.to_json()["moved"], json({b}));
    EXPECT_EQ(job.result.to_json()["logical_bytes"], 10);
    // Both moves were attempted, a first as the larger file; the refusal of a does not stop b.
    EXPECT_EQ(f.platform.moves, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(exists(a));
}

TEST(Trash, CancelDuringTheFirstMoveStopsBeforeTheNext)
{
    RealTrash f;
    // Sets the cancel flag during the first move and still performs that move, so the job finishes
    // it and then stops.
    f.platform.trash = [&](const roomwise::TrashTarget& target, const roomwise::BeforeTrashMove& before) {
        f.env.ctx->cancel_requested = true;
        return f.real.move_to_trash(target, before);
    };
    const TempTree& t = f.env.tree;
    std::string one = t.write("home/s/one.bin", std::string(30, '1'));
    std::string two = t.write("home/s/two.bin", std::string(20, '2'));
    std::string three = t.write("home/s/three.bin", std::string(10, '3'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job job = f.env.trash({0, 1, 2});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.message, "部分完成，请检查逐项结果并重新扫描");
    // Only one, the 30-byte largest file, moved. The cancellation adds no error entry but marks
    // the result partial.
    EXPECT_EQ(job.result.to_json()["moved"], json({one}));
    EXPECT_EQ(job.result.to_json()["errors"], json::array());
    EXPECT_EQ(job.result.to_json()["partial"], true);
    EXPECT_EQ(job.result.to_json()["logical_bytes"], 30);
    EXPECT_FALSE(exists(one));
    EXPECT_TRUE(exists(two));
    EXPECT_TRUE(exists(three));
    EXPECT_EQ(f.platform.moves.size(), 1u);
    EXPECT_FALSE(f.env.scan().has_value());
}

TEST(TrashCommand, RefusalsCreateNoJob)
{
    Faked f;
    Env& env = f.env;
    struct Case {
        std::vector<uint64_t> ids;
        bool confirmed;
        std::string error;
    };
    // For each case the command must fail with the given text and leave the current job unchanged.
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            Job before = env.job();
            auto r = roomwise::start_trash(env.ctx, c.ids, c.confirmed);
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().text, c.error);
            EXPECT_EQ(env.job(), before);
        }
    };
    // 3001 copies of id 0 are refused by the count check, both before and after a scan, so
    // duplicates are not collapsed first.
    const std::vector<uint64_t> same_3001(3001, 0);
    // These cases show the order of checks: confirmation first (an empty list still gets the
    // confirm text), then the 1–3000 count, then whether a scan exists.
    check({
        {{}, false, "请先复核并确认移入废纸篓"},
        {{0}, false, "请先复核并确认移入废纸篓"},
        {{}, true, "请选择 1–3000 个文件"},
        {same_3001, true, "请选择 1–3000 个文件"},
        {{0}, true, "请先扫描"},
    });
    env.tree.write("home/s/a.bin", "aa");
    env.tree.write("home/s/b.bin", "b");
    ASSERT_EQ(env.scan_folder(env.tree.path("home/s")).status, roomwise::JobStatus::completed);
    // With two files scanned, id 2 or any larger id such as UINT64_MAX is stale, even when valid
    // ids come with it.
    check({
        {{2}, true, "选择已过期，请重新扫描"},
        {{0, 1, UINT64_MAX}, true, "选择已过期，请重新扫描"},
        {same_3001, true, "请选择 1–3000 个文件"},
    });
    // A running job of another kind blocks a new trash; finish_job ends it before the next case.
    ASSERT_TRUE(roomwise::begin_job(*env.ctx, roomwise::JobKind::move).has_value());
    check({{{0}, true, "已有任务正在进行"}});
    roomwise::finish_job(*env.ctx, json::object());
    // The scanned folder is gone: the location policy refuses.
    ASSERT_EQ(std::system(("rm -rf '" + env.tree.path("home/s") + "'").c_str()), 0);
    check({{{0}, true, "No such file or directory (os error 2)"}});
    EXPECT_TRUE(f.platform.moves.empty());
    EXPECT_TRUE(env.scan().has_value()); // refusals leave the inventory
}

TEST(TrashCommand, AcceptsUpTo3000DistinctIds)
{
    Faked f;
    const TempTree& t = f.env.tree;
    // Sparse files of 1 to 3000 bytes have distinct sizes, so f3000 is the largest and goes first.
    for (int i = 1; i <= 3000; ++i)
        t.sparse("home/s/f" + std::to_string(i), static_cast<uint64_t>(i));
    // Every move fails with "no", so the job attempts all 3000 files and moves none.
    f.platform.trash = [](const roomwise::TrashTarget&, const roomwise::BeforeTrashMove&) {
        return relocate::Result<roomwise::TrashPlace>{relocate::failure("no")};
    };
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 3000; ++i)
        ids.push_back(2999 - i);
    std::vector<uint64_t> too_many = ids;
    too_many.push_back(0);
    auto r = roomwise::start_trash(f.env.ctx, too_many, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "请选择 1–3000 个文件");

    Job job = f.env.trash(ids);
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    ASSERT_EQ(job.result.to_json()["errors"].size(), 3000u);
    // The first error belongs to f3000, the largest file.
    EXPECT_EQ(job.result.to_json()["errors"][0], t.path("home/s/f3000") + ": " + trash_prefix + "no");
    EXPECT_EQ(job.result.to_json()["moved"], json::array());
    EXPECT_EQ(f.platform.moves.size(), 3000u);
    EXPECT_TRUE(exists(t.path("home/s/f1")));
}

TEST(TrashPlatform, FailureRenderingEscapesTheDescription)
{
    struct Case {
        std::string description;
        std::string rendered;
    };
    const Case cases[] = {
        {"plain", "Unknown { description: \"plain\" }"},
        {"say \"hi\"", "Unknown { description: \"say \\\"hi\\\"\" }"},
        {"a\\b", "Unknown { description: \"a\\\\b\" }"},
        {"line\nnext\ttab\r", "Unknown { description: \"line\\nnext\\ttab\\r\" }"},
        {std::string("nul\0x", 5), "Unknown { description: \"nul\\0x\" }"},
        {"bell\x07", "Unknown { description: \"bell\\u{7}\" }"},
        {"名字 'x'", "Unknown { description: \"名字 'x'\" }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roomwise::render_trash_failure(c.description), c.rendered);
}

// The file vanished after its check: the rename fails, the failure names
// the call, and the info file written for it is taken back.
TEST(TrashPlatform, AFailedMoveTakesBackItsInfoFile)
{
    RealTrash f;
    std::string folder = f.env.tree.mkdirp("home");
    std::string missing = folder + "/nothing-here.bin";
    // The target names the file relative to a directory fd opened without following symlinks, and
    // also carries the full path that the failure text quotes.
    auto fd = relocate::sys::open_dir_no_symlinks(folder);
    ASSERT_TRUE(fd.has_value());
    // nullptr is passed for the before-move callback.
    auto r = f.real.move_to_trash(roomwise::TrashTarget{fd->get(), "nothing-here.bin", missing, {}}, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Unknown { description: \"While deleting '" + missing +
                                  "', `renameat` failed: No such file or directory (os error 2)\" }");
    // The .trashinfo written before the rename is removed when the rename fails, leaving both
    // Trash folders empty.
    EXPECT_TRUE(names_in(f.trash_info()).empty());
    EXPECT_TRUE(names_in(f.trash_files()).empty());
}

// A file on another file system without a usable trash folder: the move is
// refused, reported, and the file is neither moved nor copied anywhere.
TEST(TrashPlatform, FileOnAVolumeWithoutUsableTrashStaysPut)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a file system needs root";
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string vol = t.mkdirp("home/vol");
    // A tmpfs at vol makes it a file system separate from the home Trash.
    if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << relocate::os_error_text(errno);
    // Detaches the mount at scope exit, even when an assertion returns early.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{vol};
    // A plain file where the per-user trash folder would be made.
    t.write("home/vol/.Trash-" + std::to_string(::getuid()), "not a folder");
    std::string big = t.write("home/vol/keep/big.bin", std::string(1000, 'b'));
    // Taken before the scan and the job; the tree must match it afterwards.
    std::string before = testing_support::describe_tree(vol);
    ASSERT_EQ(f.env.scan_folder(t.path("home/vol/keep")).status, roomwise::JobStatus::completed);

    Job job = f.env.trash({0});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    ASSERT_EQ(job.result.to_json()["errors"].size(), 1u);
    std::string error = job.result.to_json()["errors"][0];
    // The reason is the failure that actually happened: the volume's own
    // Trash folder is not a folder (the home Trash is on another disk and a
    // copy is never made).
    EXPECT_EQ(error, big + ": " + trash_prefix + "Unknown { description: \"While deleting '" + big + "', `open` failed: '" +
                         vol + "/.Trash-" + std::to_string(::geteuid()) + "': Not a directory (os error 20)\" }");
    EXPECT_EQ(job.result.to_json()["moved"], json::array());
    EXPECT_EQ(testing_support::describe_tree(vol), before);
    // Nothing reached the home Trash either.
    if (exists(f.trash_files()))
        EXPECT_TRUE(names_in(f.trash_files()).empty());
    if (exists(f.trash_info()))
        EXPECT_TRUE(names_in(f.trash_info()).empty());
}
