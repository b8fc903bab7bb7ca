// Undoing the last Trash job: files come back identical, a taken place or a
// replaced Trash item is refused, and a job killed in the middle leaves a
// restorable Trash and a history entry that names what had moved.

#include "trash_env.h"

#include "roomwise/commands.h"
#include "roomwise/startup.h"
#include "roomwise/trash_undo.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace scan_test;
using nlohmann::json;
using testing_support::TempTree;

namespace {

struct Snapshot {
    std::string content;
    ino_t inode = 0;
    struct timespec mtime {};
};

Snapshot look(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Snapshot{testing_support::read_text(path), st.st_ino, st.st_mtim};
}

void expect_same(const Snapshot& a, const Snapshot& b)
{
    EXPECT_EQ(a.content, b.content);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
    EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
}

Job undo(Env& env)
{
    auto started = roomwise::start_undo_trash(env.ctx);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
    return env.wait();
}

} // namespace

TEST(TrashUndo, PutsEveryFileBackAsItWas)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string a = t.write("home/s/a.bin", std::string(30, 'a'));
    std::string raw = t.write("home/s/sub/caf\xe9 %41\n.bin", std::string(20, 'r'));
    t.set_mtime("home/s/a.bin", 1'500'000'000, 123);
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Snapshot before_a = look(a), before_raw = look(raw);
    Job trashed = f.env.trash({f.id_of(a), f.id_of(raw)});
    ASSERT_EQ(trashed.status, roomwise::JobStatus::completed) << trashed.result.to_json().dump();
    ASSERT_FALSE(exists(a));
    ASSERT_FALSE(exists(raw));

    // Through the command, as the page calls it.
    std::optional<roomwise::CommandReply> answer;
    roomwise::dispatch(f.env.ctx, "undo_trash", json::object(), [&](roomwise::CommandReply r) { answer = std::move(r); });
    ASSERT_TRUE(answer && answer->has_value()) << (answer && !answer->has_value() ? answer->error() : "");
    EXPECT_EQ(**answer, "null");
    Job job = f.env.wait();
    EXPECT_EQ(job.kind, roomwise::JobKind::trash);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(job.result.to_json()["moved"], json({relocate::display_text(raw), a})); // the last move first
    EXPECT_EQ(job.result.to_json()["logical_bytes"], 50);
    EXPECT_EQ(job.result.to_json()["errors"], json::array());
    EXPECT_EQ(job.result.to_json()["undo"], true);
    expect_same(look(a), before_a);
    expect_same(look(raw), before_raw);
    EXPECT_TRUE(names_in(f.trash_files()).empty());
    EXPECT_TRUE(names_in(f.trash_info()).empty());

    // Undone once: nothing is left to undo.
    auto again = roomwise::start_undo_trash(f.env.ctx);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "没有可撤销的废纸篓操作");
}

// Refusals per file: the original place is taken, the item in the Trash was
// replaced (same name, other file), or it is gone. The others come back.
TEST(TrashUndo, RefusesATakenPlaceOrAReplacedTrashItem)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string taken = t.write("home/s/taken.bin", std::string(40, 't'));
    std::string replaced = t.write("home/s/replaced.bin", std::string(30, 'r'));
    std::string gone = t.write("home/s/gone.bin", std::string(20, 'g'));
    std::string fine = t.write("home/s/fine.bin", std::string(10, 'f'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job trashed = f.env.trash({0, 1, 2, 3});
    ASSERT_EQ(trashed.status, roomwise::JobStatus::completed) << trashed.result.to_json().dump();

    t.write("home/s/taken.bin", "someone else's");
    ASSERT_EQ(::unlink((f.trash_files() + "/replaced.bin").c_str()), 0);
    t.write("xdg/Trash/files/replaced.bin", std::string(30, 'X'));
    ASSERT_EQ(::unlink((f.trash_files() + "/gone.bin").c_str()), 0);

    Job job = undo(f.env);
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["moved"], json({fine}));
    EXPECT_EQ(job.result.to_json()["errors"], json({
                                        gone + ": 废纸篓中已没有该文件，未移回: No such file or directory (os error 2)",
                                        replaced + ": 废纸篓中的项目已被替换，未移回",
                                        taken + ": 原位置已被占用，未移回",
                                    }));
    EXPECT_EQ(testing_support::read_text(taken), "someone else's");
    EXPECT_EQ(testing_support::read_text(f.trash_files() + "/taken.bin"), std::string(40, 't'));
    EXPECT_FALSE(exists(replaced));
    EXPECT_EQ(testing_support::read_text(fine), std::string(10, 'f'));

    // What is still in the Trash can be tried again once its place is free.
    ASSERT_EQ(::unlink(taken.c_str()), 0);
    job = undo(f.env);
    EXPECT_EQ(job.result.to_json()["moved"], json({taken}));
    EXPECT_EQ(job.result.to_json()["errors"], json({replaced + ": 废纸篓中的项目已被替换，未移回"}));
    EXPECT_EQ(testing_support::read_text(taken), std::string(40, 't'));
}

// A Trash job killed (SIGKILL) while it runs: once right after the first
// file moved, once between writing a file's info file and moving it. The
// next start shows the job interrupted with the files that had moved; the
// Trash restores by its rules; undo puts the moved files back.
TEST(TrashUndo, AKilledTrashJobStaysRestorableAndTellsWhatMoved)
{
    enum class Moment { after_first_move, before_second_rename };
    for (Moment moment : {Moment::after_first_move, Moment::before_second_rename}) {
        SCOPED_TRACE(moment == Moment::after_first_move ? "after the first move" : "before the second rename");
        RealTrash f;
        const TempTree& t = f.env.tree;
        std::string one = t.write("home/s/one.bin", std::string(30, '1'));
        std::string two = t.write("home/s/two.bin", std::string(20, '2'));
        std::string three = t.write("home/s/three.bin", std::string(10, '3'));
        ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
        auto scan = f.env.scan();
        ASSERT_TRUE(scan && scan->items.size() == 3);
        std::string data = f.env.ctx->data_folder;

        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child runs the job itself on this thread and kills itself
            // at the chosen moment.
            struct KillingPlatform : roomwise::BasicPlatform {
                Moment moment;
                int moves = 0;
                relocate::Result<roomwise::TrashPlace> move_to_trash(const roomwise::TrashTarget& target,
                                                                    const roomwise::BeforeTrashMove& before) override
                {
                    roomwise::FreedesktopTrashHooks hooks;
                    ++moves;
                    if (moment == Moment::before_second_rename && moves == 2)
                        hooks.before_rename = [](const roomwise::TrashPlace&) { ::raise(SIGKILL); };
                    return roomwise::freedesktop_move_to_trash(target, before, hooks);
                }
            } platform;
            platform.moment = moment;
            auto ctx = std::make_shared<roomwise::AppContext>(data, std::vector<Job>{}, platform);
            if (!roomwise::begin_job(*ctx, roomwise::JobKind::trash))
                ::_exit(3);
            roomwise::TrashHooks hooks;
            int checked = 0;
            hooks.after_recheck = [&](const roomwise::ScanItem&) {
                if (moment == Moment::after_first_move && ++checked == 2)
                    ::raise(SIGKILL);
            };
            roomwise::trash_selection(scan->items, scan->root, ctx, hooks);
            ::_exit(4); // not reached: killed first
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        EXPECT_FALSE(exists(one));
        EXPECT_TRUE(exists(two));
        EXPECT_TRUE(exists(three));
        // The next start: the job is interrupted and names the moved file.
        HookPlatform next_platform;
        auto ctx = roomwise::setup_app_in(data, next_platform);
        ASSERT_TRUE(ctx.has_value());
        Job interrupted;
        {
            std::lock_guard lock((*ctx)->mutex);
            ASSERT_FALSE((*ctx)->state.history.empty());
            interrupted = (*ctx)->state.history.front();
        }
        EXPECT_EQ(interrupted.kind, roomwise::JobKind::trash);
        EXPECT_EQ(interrupted.status, roomwise::JobStatus::interrupted);
        EXPECT_EQ(interrupted.result.to_json()["moved"], json({one}));
        EXPECT_EQ(interrupted.result.to_json()["logical_bytes"], 30);
        EXPECT_EQ(interrupted.result.to_json()["partial"], true);
        // The Trash holds exactly the moved file, restorable by its rules
        // (the info file of the move that never happened is gone).
        auto entries = read_trash(t.path("xdg/Trash"));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].original, one);

        // Undo from the new start puts it back.
        std::shared_ptr<roomwise::AppContext> next = *ctx;
        next->set_home_for_tests(t.path("home"));
        next->set_volume_roots_for_tests({});
        ASSERT_TRUE(roomwise::start_undo_trash(next).has_value());
        Job job;
        for (;;) {
            {
                std::lock_guard lock(next->mutex);
                if (next->state.job.status != roomwise::JobStatus::running) {
                    job = next->state.job;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(job.result.to_json()["moved"], json({one}));
        EXPECT_EQ(testing_support::read_text(one), std::string(30, '1'));
        EXPECT_TRUE(names_in(f.trash_files()).empty());
        EXPECT_TRUE(names_in(f.trash_info()).empty());
    }
}

// The data and Trash folders reached through a link (a home that is a link
// is common): the move and the undo both work.
TEST(TrashUndo, WorksWithAHomeTrashReachedThroughALink)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string linked = t.symlink("xdg-link", f.xdg);
    ::setenv("XDG_DATA_HOME", linked.c_str(), 1);
    std::string a = t.write("home/s/a.bin", std::string(30, 'a'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job trashed = f.env.trash({0});
    ASSERT_EQ(trashed.status, roomwise::JobStatus::completed) << trashed.result.to_json().dump();
    EXPECT_EQ(names_in(f.trash_files()), std::vector<std::string>{"a.bin"});
    Job job = undo(f.env);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(testing_support::read_text(a), std::string(30, 'a'));
    EXPECT_TRUE(names_in(f.trash_files()).empty());
}

// The undo record cannot be written (the data folder turned read-only after
// the job began): no file moves without its line in the record.
TEST(TrashUndo, NoMoveWithoutItsUndoRecord)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    RealTrash f;
    const TempTree& t = f.env.tree;
    std::string a = t.write("home/s/a.bin", std::string(30, 'a'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    auto scan = f.env.scan();
    ASSERT_TRUE(roomwise::begin_job(*f.env.ctx, roomwise::JobKind::trash).has_value());
    std::string data = f.env.ctx->data_folder;
    if (::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount: " << relocate::os_error_text(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};
    ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    roomwise::trash_selection(scan->items, scan->root, f.env.ctx);
    Job job = f.env.job();
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    EXPECT_EQ(job.result.to_json()["errors"],
              json({a + ": Error during a `trash` operation: Unknown { description: \"While deleting '" + a +
                    "', `write` failed: 无法写入撤销记录，未移动: Read-only file system (os error 30)\" }"}));
    EXPECT_EQ(testing_support::read_text(a), std::string(30, 'a'));
    EXPECT_TRUE(names_in(f.trash_files()).empty());
    EXPECT_TRUE(names_in(f.trash_info()).empty());
}

// A context without a data folder (the history kept in memory) has nowhere
// to keep an undo record, so its Trash job moves nothing.
TEST(TrashUndo, NoMoveInAContextWithoutADataFolder)
{
    RealTrash f;
    const TempTree& t = f.env.tree;
    f.env.ctx = std::make_shared<AppContext>(f.platform);
    f.env.ctx->set_home_for_tests(f.env.home);
    f.env.ctx->set_volume_roots_for_tests({});
    std::string a = t.write("home/s/a.bin", std::string(30, 'a'));
    ASSERT_EQ(f.env.scan_folder(t.path("home/s")).status, roomwise::JobStatus::completed);
    Job job = f.env.trash({f.id_of(a)});
    EXPECT_EQ(job.status, roomwise::JobStatus::partial);
    ASSERT_EQ(job.result.to_json()["errors"].size(), 1u) << job.result.to_json().dump();
    EXPECT_NE(job.result.to_json()["errors"][0].get<std::string>().find("无法写入撤销记录，未移动: "), std::string::npos)
        << job.result.to_json().dump();
    EXPECT_EQ(testing_support::read_text(a), std::string(30, 'a'));
    EXPECT_TRUE(names_in(f.trash_files()).empty());
    EXPECT_TRUE(names_in(f.trash_info()).empty());
}
