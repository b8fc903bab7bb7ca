// The data folder's own files: links and other things planted where the
// history writes, the folder swapped for a link while a save runs, a disk
// filled to its last block or inode, and the folder's mode.

#include "relocate-core/sys.h"
#include "roomwise/command_lines.h"
#include "roomwise/data_folder.h"
#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "roomwise/startup.h"
#include "roomwise/trash_undo.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace roomwise;
using testing_support::read_text;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

bool exists(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::vector<Job> history_on_disk(const std::string& folder)
{
    auto text = relocate::sys::read_file(folder + "/history.json");
    if (!text)
        return {};
    return parse_history(*text).value_or(std::vector<Job>{});
}

// Runs one request line after another through the adapter the terminal
// uses, and waits for the job they start to end. Returns the answer lines.
std::vector<nlohmann::json> run_lines(const std::shared_ptr<AppContext>& ctx, roomwise_test::TestPlatform& platform,
                                      const std::vector<std::string>& lines)
{
    std::string input;
    for (const auto& l : lines)
        input += l + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    run_command_lines(ctx, in, out, [&](std::optional<Path> pick) { platform.queue_pick(std::move(pick)); },
                      CommandLineOptions{});
    std::vector<nlohmann::json> answers;
    std::istringstream answer_lines(out.str());
    for (std::string line; std::getline(answer_lines, line);)
        answers.push_back(nlohmann::json::parse(line, nullptr, false));
    return answers;
}

// Begins a job and finishes it at once, as a worker that did nothing would.
void one_job(AppContext& ctx)
{
    ASSERT_TRUE(begin_job(ctx, roomwise::JobKind::scan));
    finish_job(ctx, nlohmann::json::object());
}

struct PlantCase {
    std::string name;
    std::string entry; // what is planted in the data folder
    std::function<void(const TempTree&, const std::string& at, const std::string& victim)> plant;
};

TEST(DataFolder, NothingPlantedInTheFolderIsWrittenThrough)
{
    auto link_to = [](const TempTree&, const std::string& at, const std::string& victim) {
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    };
    const std::vector<PlantCase> cases = {
        {"history.tmp a link to a file", "history.tmp", link_to},
        {"history.tmp a link to nowhere", "history.tmp",
         [](const TempTree& t, const std::string& at, const std::string&) {
             ASSERT_EQ(::symlink(t.path("created-through-link").c_str(), at.c_str()), 0);
         }},
        {"history.tmp a hard link", "history.tmp",
         [](const TempTree&, const std::string& at, const std::string& victim) {
             ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
         }},
        {"history.tmp a named pipe", "history.tmp",
         [](const TempTree&, const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"history.json a link to a file", "history.json", link_to},
        {"the reserve a link to a file", std::string(history_reserve_name), link_to},
        {"the new reserve a link to a file", std::string(history_reserve_new_name), link_to},
        {"the reserve's entry a link to a file", std::string(history_reserve_entry_name), link_to},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        const std::string data = t.mkdirp("data");
        const std::string victim = t.write("victim", "precious\n", 0644);
        c.plant(t, data + "/" + c.entry, victim);

        roomwise_test::TestPlatform platform;
        auto ctx = std::make_shared<AppContext>(data, load_history(data).jobs, platform);
        one_job(*ctx);
        one_job(*ctx);
        keep_history_reserve(*ctx->folder.fd(), history_reserve_min_bytes);

        EXPECT_EQ(read_text(victim), "precious\n") << "written through " << c.entry;
        EXPECT_FALSE(exists(t.path("created-through-link")));
        EXPECT_EQ(history_on_disk(data).size(), 2u);
        EXPECT_FALSE(exists(data + "/history.tmp")) << "no stale file is left";
        struct stat st {};
        ASSERT_EQ(::lstat((data + "/history.json").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(::lstat((data + "/" + std::string(history_reserve_name)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, history_reserve_min_bytes);
    }
}

TEST(DataFolder, HistoryIsNotReadThroughALink)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    const std::string elsewhere = t.mkdirp("elsewhere");
    roomwise_test::TestPlatform platform;
    {
        auto ctx = std::make_shared<AppContext>(elsewhere, std::vector<Job>{}, platform);
        one_job(*ctx);
    }
    ASSERT_EQ(history_on_disk(elsewhere).size(), 1u);
    ASSERT_EQ(::symlink((elsewhere + "/history.json").c_str(), (data + "/history.json").c_str()), 0);
    auto loaded = load_history(data);
    EXPECT_TRUE(loaded.jobs.empty());
    EXPECT_TRUE(loaded.file_was_bad);
    EXPECT_FALSE(read_history_text(data).has_value());
}

// The folder is renamed and a link to another folder put in its place while
// a save is between its write and its rename: the save still ends in the
// folder it opened at start-up.
TEST(DataFolder, SaveStaysInTheFolderOpenedAtStart)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    const std::string elsewhere = t.mkdirp("elsewhere");
    roomwise_test::TestPlatform platform;
    auto ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
    bool swapped = false;
    ctx->folder.during_history_flush = [&] {
        if (swapped)
            return;
        swapped = true;
        ASSERT_EQ(::rename(data.c_str(), t.path("data.moved").c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), data.c_str()), 0);
    };
    ASSERT_TRUE(begin_job(*ctx, roomwise::JobKind::scan));
    EXPECT_TRUE(swapped);
    EXPECT_EQ(history_on_disk(t.path("data.moved")).size(), 1u);
    EXPECT_EQ(testing_support::describe_tree(elsewhere), testing_support::describe_tree(t.mkdirp("empty")));
}

TEST(DataFolder, StartUpClosesTheFolderToOthers)
{
    struct Case {
        std::string name;
        mode_t mode;
        bool someone_else_s;
        mode_t expected;
    } cases[] = {
        {"open to all", 0777, false, 0700},
        {"readable by all", 0755, false, 0700},
        {"already private", 0700, false, 0700},
        {"owner read-only stays so", 0555, false, 0500},
        {"someone else's folder is left alone", 0755, true, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.someone_else_s && !testing_support::running_as_root())
            continue;
        TempTree t;
        const std::string data = t.mkdirp("data");
        ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
        if (c.someone_else_s) {
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }
        roomwise_test::TestPlatform platform;
        auto ctx = setup_app_in(data, platform);
        ASSERT_TRUE(ctx) << ctx.error().text;
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        ::chmod(data.c_str(), 0755);
    }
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

// Takes every block (bytes) or every inode (inodes) left on the file system
// holding `folder`, and checks that not one more byte or file fits.
void fill(const std::string& folder, bool inodes)
{
    if (inodes) {
        for (int i = 0;; ++i) {
            int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd == -1) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            ::close(fd);
        }
    } else {
        int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        std::string block(1 << 20, 'x');
        for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{1}})
            while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        ::close(fd);
    }
    int probe = ::open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (probe != -1) {
        EXPECT_EQ(::write(probe, "x", 1), -1) << "the disk still had room";
        ::close(probe);
        ::unlink((folder + "/probe").c_str());
    }
}

void unfill(const std::string& folder)
{
    run_shell("rm -f '" + folder + "'/filler '" + folder + "'/f*");
}

// A Trash that takes every file: it names a place and lets the job record
// the move first, as the real one does, without touching the file.
class AcceptingTrash : public roomwise_test::TestPlatform {
public:
    relocate::Result<TrashPlace> move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move) override
    {
        TrashPlace place{"/trash/files/" + target.path.substr(target.path.rfind('/') + 1), "/trash/info/x.trashinfo"};
        if (auto ready = before_move(place); !ready)
            return std::unexpected(ready.error());
        return place;
    }
};

// A tool that makes room must work when room is what is missing: on a file
// system filled to its last block or inode, a scan and a Trash job begin,
// end and are recorded; once there is room again the reserve comes back.
TEST(DataFolder, JobsBeginAndAreRecordedOnAFullDisk)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a small file system needs root";
    struct Case {
        std::string name;
        std::string options;
        bool inodes;
        bool keep_reserve; // false: the reserve is removed first, to show the test bites
        bool first_job;    // the disk fills up before the first job ever
    } cases[] = {
        {"bytes", "size=8m", false, true, false},
        {"inodes", "size=64m,nr_inodes=64", true, true, false},
        {"bytes, first job", "size=8m", false, true, true},
        {"inodes, first job", "size=64m,nr_inodes=64", true, true, true},
        {"bytes, reserve removed", "size=8m", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        const std::string home = t.mkdirp("home");
        t.write("home/files/big.bin", std::string(100000, 'b'));
        t.write("home/files/small.txt", "s");
        Mount mount{t.mkdirp("disk")};
        if (run_shell("mount -t tmpfs -o " + c.options + " roomwise-full '" + mount.path + "' 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot mount tmpfs here";
        mount.mounted = true;
        const std::string data = mount.path + "/ai.roomwise.beta";

        AcceptingTrash platform;
        auto made = setup_app_in(data, platform);
        ASSERT_TRUE(made) << made.error().text;
        std::shared_ptr<AppContext> ctx = *made;
        ctx->set_home_for_tests(home);
        const std::string choose = R"({"id":1,"cmd":"choose_folder","args":{"kind":"scan"},"pick":")" +
                                   t.path("home/files") + "\"}";
        const std::string scan = R"({"id":2,"cmd":"start_scan","args":{}})";
        size_t jobs_before = 0;
        if (!c.first_job) {
            auto answers = run_lines(ctx, platform, {choose, scan});
            ASSERT_EQ(answers.size(), 2u);
            ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
            ASSERT_EQ(history_on_disk(data).size(), 1u);
            jobs_before = 1;
        }

        if (!c.keep_reserve) {
            ASSERT_EQ(::unlink((data + "/" + std::string(history_reserve_name)).c_str()), 0);
            for (std::string_view entry : history_reserve_entry_names)
                ASSERT_EQ(::unlink((data + "/" + std::string(entry)).c_str()), 0);
        }
        fill(mount.path, c.inodes);

        auto answers = run_lines(ctx, platform, {choose, scan});
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
        answers.erase(answers.begin());
        ASSERT_EQ(answers.size(), 1u);
        if (!c.keep_reserve) {
            EXPECT_EQ(answers[0].value("error", ""), "无法保存任务记录，已停止: No space left on device (os error 28)");
            continue;
        }
        ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
        auto recorded = history_on_disk(data);
        ASSERT_EQ(recorded.size(), jobs_before + 1);
        EXPECT_EQ(recorded[0].kind, roomwise::JobKind::scan);
        EXPECT_EQ(recorded[0].status, roomwise::JobStatus::completed) << recorded[0].message;
        EXPECT_EQ(recorded[0].result.to_json().value("files", 0), 2);

        answers = run_lines(ctx, platform, {R"({"id":3,"cmd":"start_trash","args":{"ids":[0],"confirmed":true}})"});
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
        recorded = history_on_disk(data);
        ASSERT_EQ(recorded.size(), jobs_before + 2);
        EXPECT_EQ(recorded[0].kind, roomwise::JobKind::trash);
        // The move was recorded for undo first, on the full disk, and made.
        EXPECT_EQ(recorded[0].status, roomwise::JobStatus::completed) << recorded[0].message;
        auto undo = read_trash_undo(data);
        ASSERT_TRUE(undo.has_value());
        ASSERT_EQ(undo->moves.size(), 1u);
        EXPECT_EQ(undo->moves[0].original, t.path("home/files/big.bin"));
        {
            std::lock_guard lock(ctx->mutex);
            EXPECT_EQ(ctx->state.job.message.find("记录保存失败"), std::string::npos) << ctx->state.job.message;
        }

        // Room again: the next save puts the reserve back.
        unfill(mount.path);
        answers = run_lines(ctx, platform, {scan});
        ASSERT_TRUE(answers.at(0).contains("ok")) << answers[0].dump();
        struct stat st {};
        ASSERT_EQ(::stat((data + "/" + std::string(history_reserve_name)).c_str(), &st), 0);
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, history_reserve_min_bytes);
        EXPECT_EQ(history_on_disk(data).size(), jobs_before + 3);
    }
}

} // namespace
