// The way back from a partial relocation target: the relocation records the
// folder it created before copying into it and forgets it once it passed;
// `discard_partial` moves exactly that folder into the real Trash, and
// refuses (leaving everything in place) when the folder at that path is not
// the one the relocation created, or would touch the source.

#include "trash_env.h"

#include "relocate-core/hooks.h"
#include "roomwise/commands.h"
#include "roomwise/partial_target.h"
#include "roomwise/relocation.h"
#include "roomwise/trash_undo.h"

#include <nlohmann/json.hpp>

#include <map>
#include <unistd.h>
#include <sys/stat.h>

using namespace scan_test;
using nlohmann::json;
using relocate::HookPoint;
using testing_support::TempTree;

namespace {

constexpr const char* no_record_text = "没有可移到废纸篓的部分副本";
constexpr const char* replaced_text = "该路径的文件夹已被替换，不是搬迁创建的那个，未移动";
constexpr const char* not_folder_text = "该路径已不是搬迁创建的文件夹，未移动";
constexpr const char* link_on_path_text = "路径已改变或经过符号链接，未移动";
constexpr const char* overlaps_text = "该文件夹是搬迁源目录、位于其中或包含它，未移动";

// Every entry below `dir` (relative path → content, "/" for folders).
std::map<std::string, std::string> tree_of(const std::string& dir, const std::string& rel = "")
{
    std::map<std::string, std::string> out;
    for (const std::string& name : names_in(rel.empty() ? dir : dir + "/" + rel)) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        EXPECT_EQ(::lstat((dir + "/" + child).c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink((dir + "/" + child).c_str(), buf, sizeof buf);
            out[child] = "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            out[child] = "/";
            out.merge(tree_of(dir, child));
        } else {
            out[child] = testing_support::read_text(dir + "/" + child);
        }
    }
    return out;
}

uint64_t content_bytes(const std::map<std::string, std::string>& tree)
{
    uint64_t n = 0;
    for (const auto& [name, content] : tree)
        if (content != "/")
            n += content.size();
    return n;
}

struct Relocation {
    RealTrash f;
    std::string source;
    std::string destination;
    std::string target;

    Relocation()
    {
        const TempTree& t = f.env.tree;
        for (int i = 0; i < 60; ++i)
            t.write("home/src/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        t.write("home/src/sub/deep.bin", std::string(5000, 'd'));
        source = t.path("home/src");
        destination = t.mkdirp("home/dest");
        t.write("home/dest/neighbour/keep.txt", "not ours");
        target = destination + "/src";
        std::lock_guard lock(f.env.ctx->mutex);
        f.env.ctx->state.source = source;
        f.env.ctx->state.destination = destination;
    }

    Job move(std::function<void(HookPoint)> at = {})
    {
        relocate::RelocationHooks hooks;
        hooks.at = std::move(at);
        auto started = roomwise::start_move(f.env.ctx, std::move(hooks));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        return f.env.wait();
    }

    // A relocation cancelled after a few dozen files were copied.
    Job cancelled()
    {
        Job job = move([this](HookPoint p) {
            if (p == HookPoint::between_files)
                f.env.ctx->cancel_requested.store(true);
        });
        EXPECT_EQ(job.status, roomwise::JobStatus::cancelled) << job.message;
        return job;
    }

    std::optional<roomwise::PartialTarget> record(bool* in_use = nullptr)
    {
        auto dir = relocate::sys::open_dir_fd(f.env.ctx->data_folder);
        EXPECT_TRUE(dir.has_value());
        auto read = roomwise::read_partial_target(dir->get(), in_use);
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
        return read ? *read : std::nullopt;
    }

    relocate::Status discard_command()
    {
        std::optional<roomwise::CommandReply> answer;
        roomwise::dispatch(f.env.ctx, "discard_partial", json::object(),
                           [&](roomwise::CommandReply r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value());
        if (!answer->has_value())
            return relocate::failure(answer->error());
        EXPECT_EQ(**answer, "null");
        return {};
    }

    Job discard()
    {
        auto started = discard_command();
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        return f.env.wait();
    }
};

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

} // namespace

// At the moment the new folder exists it is recorded (path, identity, source,
// job), still empty and locked by the running job, which cannot be discarded
// from under it; a relocation that passes leaves no record behind.
TEST(DiscardPartial, RecordIsWrittenBeforeTheFirstFileAndRemovedOnSuccess)
{
    Relocation r;
    bool checked = false;
    Job job = r.move([&](HookPoint p) {
        if (p != HookPoint::target_created)
            return;
        checked = true;
        bool in_use = false;
        auto record = r.record(&in_use);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(in_use);
        EXPECT_EQ(record->target, r.target);
        EXPECT_EQ(record->source, r.source);
        struct stat target = stat_of(r.target);
        struct stat source = stat_of(r.source);
        EXPECT_EQ(record->target_device, target.st_dev);
        EXPECT_EQ(record->target_inode, target.st_ino);
        EXPECT_EQ(record->source_device, source.st_dev);
        EXPECT_EQ(record->source_inode, source.st_ino);
        EXPECT_EQ(record->job_id, r.f.env.job().id);
        EXPECT_TRUE(names_in(r.target).empty());
        // The running relocation's own folder is not offered.
        auto refused = r.discard_command();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "已有任务正在进行");
        EXPECT_TRUE(exists(r.target));
    });
    ASSERT_TRUE(checked);
    ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_FALSE(r.record().has_value());
    EXPECT_FALSE(exists(r.f.env.ctx->data_folder + "/partial-target.tmp"));

    auto refused = r.discard_command();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, no_record_text);
    EXPECT_EQ(tree_of(r.target), tree_of(r.source));
}

// After a cancelled relocation the created folder, and only it, goes into the
// Trash with an info file naming its path; the record goes, the source and
// the destination's other folders stay; undo puts the folder back.
TEST(DiscardPartial, MovesExactlyTheCreatedFolderToTheTrash)
{
    Relocation r;
    const auto source_before = tree_of(r.source);
    r.cancelled();
    ASSERT_TRUE(r.record().has_value());
    const auto partial = tree_of(r.target);
    ASSERT_FALSE(partial.empty());
    ASSERT_LT(partial.size(), source_before.size());
    const ino_t target_inode = stat_of(r.target).st_ino;

    Job job = r.discard();
    EXPECT_EQ(job.kind, roomwise::JobKind::trash);
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.result.to_json().dump();
    EXPECT_EQ(job.result.to_json()["moved"], json({r.target}));
    EXPECT_EQ(job.result.to_json()["errors"], json::array());
    EXPECT_EQ(job.result.to_json()["partial"], false);
    EXPECT_EQ(job.result.to_json()["logical_bytes"], content_bytes(partial));
    EXPECT_EQ(job.result.to_json()["note"], std::string(roomwise::trash_note_text));

    EXPECT_FALSE(exists(r.target));
    EXPECT_EQ(tree_of(r.source), source_before);
    EXPECT_EQ(names_in(r.destination), std::vector<std::string>{"neighbour"});
    EXPECT_EQ(testing_support::read_text(r.destination + "/neighbour/keep.txt"), "not ours");
    auto entries = read_trash(r.f.xdg + "/Trash");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].original, r.target);
    EXPECT_EQ(stat_of(r.f.trash_files() + "/" + entries[0].name).st_ino, target_inode);
    EXPECT_EQ(tree_of(r.f.trash_files() + "/" + entries[0].name), partial);
    EXPECT_FALSE(r.record().has_value());

    auto again = r.discard_command();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, no_record_text);

    // It is the last Trash job: undo brings the folder back whole.
    auto undo = roomwise::start_undo_trash(r.f.env.ctx);
    ASSERT_TRUE(undo.has_value()) << undo.error().text;
    Job undone = r.f.env.wait();
    EXPECT_EQ(undone.status, roomwise::JobStatus::completed) << undone.result.to_json().dump();
    EXPECT_EQ(tree_of(r.target), partial);
    EXPECT_TRUE(names_in(r.f.trash_files()).empty());
}

// What stands at the recorded path when the discard runs. Each refusal leaves
// every folder where it is, the Trash empty and the record for a later try.
TEST(DiscardPartial, RefusesAnythingButTheRecordedFolder)
{
    struct Case {
        const char* name;
        std::function<void(Relocation&)> change;
        std::string reason; // after "<target>: "
    };
    const std::vector<Case> cases{
        {"replaced by another folder",
         [](Relocation& r) {
             ASSERT_EQ(::rename(r.target.c_str(), (r.destination + "/moved-away").c_str()), 0);
             r.f.env.tree.write("home/dest/src/other.txt", "a folder of the same name");
         },
         replaced_text},
        {"swapped for a link into the source",
         [](Relocation& r) {
             ASSERT_EQ(::rename(r.target.c_str(), (r.destination + "/moved-away").c_str()), 0);
             ASSERT_EQ(::symlink(r.source.c_str(), r.target.c_str()), 0);
         },
         not_folder_text},
        {"its parent swapped for a link to where it went",
         [](Relocation& r) {
             std::string elsewhere = r.f.env.tree.path("home/dest-moved");
             ASSERT_EQ(::rename(r.destination.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), r.destination.c_str()), 0);
         },
         link_on_path_text},
        {"removed", [](Relocation& r) { ASSERT_EQ(::rename(r.target.c_str(), (r.destination + "/moved-away").c_str()), 0); },
         "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relocation r;
        const auto source_before = tree_of(r.source);
        r.cancelled();
        auto recorded = r.record();
        ASSERT_TRUE(recorded.has_value());
        c.change(r);
        const auto destination_before = tree_of(r.f.env.tree.path("home"));

        Job job = r.discard();
        EXPECT_EQ(job.kind, roomwise::JobKind::trash);
        EXPECT_EQ(job.status, roomwise::JobStatus::partial);
        EXPECT_EQ(job.result.to_json()["moved"], json::array());
        EXPECT_EQ(job.result.to_json()["errors"], json({r.target + ": " + c.reason}));
        EXPECT_EQ(job.result.to_json()["logical_bytes"], 0);
        EXPECT_EQ(tree_of(r.f.env.tree.path("home")), destination_before);
        EXPECT_EQ(tree_of(r.source), source_before);
        EXPECT_FALSE(exists(r.f.trash_files()) && !names_in(r.f.trash_files()).empty());
        auto kept = r.record();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->target_inode, recorded->target_inode);
    }
}

// A record that names the source itself, a folder inside it, or a folder
// that holds it (with their true identities) is refused: the discard never
// touches the source.
TEST(DiscardPartial, NeverMovesTheSourceOrWhatHoldsIt)
{
    for (const char* which : {"source", "inside", "holder"}) {
        SCOPED_TRACE(which);
        Relocation r;
        const auto source_before = tree_of(r.source);
        std::string folder = std::string(which) == "source" ? r.source
                             : std::string(which) == "inside" ? r.source + "/sub"
                                                              : r.f.env.tree.path("home");
        struct stat st = stat_of(folder);
        struct stat src = stat_of(r.source);
        roomwise::PartialTarget forged{1, folder, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                       r.source, static_cast<uint64_t>(src.st_dev), static_cast<uint64_t>(src.st_ino)};
        auto dir = relocate::sys::open_dir_fd(r.f.env.ctx->data_folder);
        ASSERT_TRUE(dir.has_value());
        ASSERT_TRUE(roomwise::write_partial_target(dir->get(), forged).has_value());

        Job job = r.discard();
        EXPECT_EQ(job.status, roomwise::JobStatus::partial);
        EXPECT_EQ(job.result.to_json()["errors"], json({folder + ": " + overlaps_text}));
        EXPECT_EQ(tree_of(r.source), source_before);
        EXPECT_TRUE(exists(folder));
    }
}

// The command refuses without a job while a relocation (of this program or
// another process) still holds the record, and a relocation that cannot
// write its record copies nothing and leaves no folder behind.
TEST(DiscardPartial, RefusalsAndARecordThatCannotBeWritten)
{
    Relocation r;
    roomwise::PartialTarget other{7, r.target, 1, 2, r.source, 3, 4};
    {
        auto dir = relocate::sys::open_dir_fd(r.f.env.ctx->data_folder);
        ASSERT_TRUE(dir.has_value());
        auto held = roomwise::write_partial_target(dir->get(), other);
        ASSERT_TRUE(held.has_value());
        auto refused = r.discard_command();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "搬迁仍在进行，部分副本不能移到废纸篓");
        EXPECT_EQ(r.f.env.job().status, roomwise::JobStatus::none);
        ASSERT_TRUE(roomwise::remove_partial_target(dir->get()).has_value());
    }

    r.f.env.ctx->partial_record_folder = r.f.env.tree.path("no-such-folder");
    Job job = r.move();
    EXPECT_EQ(job.status, roomwise::JobStatus::failed);
    EXPECT_TRUE(job.message.starts_with("无法写入部分副本记录，未开始复制: ")) << job.message;
    EXPECT_TRUE(job.message.ends_with("(os error 2)")) << job.message;
    EXPECT_FALSE(exists(r.target));
}
