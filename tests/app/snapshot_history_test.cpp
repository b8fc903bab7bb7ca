/*
 * Tests the exact JSON text of the state snapshot and the history file, and how load_history reads
 * that file. make_context builds a context the way startup does, from loaded jobs and a flag for a
 * bad file; finished_job builds a completed scan entry in which only the id and result vary. The
 * snapshot is compact while history is pretty-printed with two-space indents, and parse_history
 * must read back what serialize_history wrote. Loading marks running entries interrupted, rejects
 * malformed files and keeps more than thirty entries until the next job end trims them.
 */
#include "roomwise/history.h"
#include "roomwise/jobs.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

using namespace roomwise;
using testing_support::TempTree;

namespace {

// file_was_bad is passed on so that the first save can keep a copy of an unreadable file.
std::shared_ptr<AppContext> make_context(const TempTree& tree, roomwise_test::TestPlatform& platform)
{
    auto folder = tree.mkdirp("data");
    auto loaded = load_history(folder);
    auto ctx = std::make_shared<AppContext>(folder, loaded.jobs, platform);
    ctx->history_file_bad = loaded.file_was_bad;
    return ctx;
}

Job finished_job(uint64_t id, nlohmann::json result)
{
    Job job;
    job.id = id;
    job.kind = roomwise::JobKind::scan;
    job.status = roomwise::JobStatus::completed;
    job.message = "任务完成";
    job.files = 3;
    job.bytes = 30;
    job.path = "/x/y";
    job.result = std::move(result);
    return job;
}

// An untouched context: null folders and scan, a job with empty words and zero counts, and empty
// history, with no spaces and keys in a fixed order.
TEST(Snapshot, FreshStartIsExactCompactText)
{
    TempTree tree;
    roomwise_test::TestPlatform platform;
    auto ctx = make_context(tree, platform);
    EXPECT_EQ(snapshot_json(*ctx),
              R"({"scan_root":null,"source":null,"destination":null,"scan":null,)"
              R"("job":{"id":0,"kind":"","status":"","message":"","files":0,"bytes":0,"path":"","result":null},)"
              R"("history":[]})");
}

// Invalid UTF-8 in a folder path is shown with one U+FFFD per bad byte, so \xff\xfe becomes two
// replacement characters, while valid UTF-8 passes through; quotes are escaped.
TEST(Snapshot, ShowsFoldersAsDisplayTextAndInventoryInDeclaredOrder)
{
    TempTree tree;
    roomwise_test::TestPlatform platform;
    auto ctx = make_context(tree, platform);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan_root = Path("/home/u/bad\xff\xfe-name");
        ctx->state.source = Path("/home/u/caf\xc3\xa9");
        ScanResult scan;
        scan.root = "/home/u/r";
        scan.files = 1;
        scan.bytes = 5;
        ScanItem item;
        item.path = "/home/u/r/a \"q\".log";
        item.name = "a \"q\".log";
        item.bytes = 5;
        item.category = "日志";
        // Beyond 64 bits: written as a bare integer.
        item.identity = {5, static_cast<unsigned __int128>(1) << 70, 0xffffffffffffff9cull, 42};
        scan.items.push_back(item);
        scan.warnings.push_back("w1");
        ctx->state.scan = std::make_shared<const ScanResult>(scan);
    }
    std::string snap = snapshot_json(*ctx);
    // Only the text before the job key is compared, so job and history don't affect it; the scan
    // ends with truncated false.
    EXPECT_EQ(snap.substr(0, snap.find(",\"job\"")),
              "{\"scan_root\":\"/home/u/bad\xEF\xBF\xBD\xEF\xBF\xBD-name\",\"source\":\"/home/u/caf\xc3\xa9\","
              "\"destination\":null,\"scan\":{\"root\":\"/home/u/r\",\"files\":1,\"bytes\":5,\"items\":[{\"id\":0,"
              "\"path\":\"/home/u/r/a \\\"q\\\".log\",\"name\":\"a \\\"q\\\".log\",\"bytes\":5,\"category\":\"日志\","
              "\"identity\":{\"length\":5,\"modified\":1180591620717411303424,\"device\":18446744073709551516,"
              "\"inode\":42}}],\"warnings\":[\"w1\"],\"truncated\":false}");
    // The stored path keeps its bytes.
    std::lock_guard lock(ctx->mutex);
    EXPECT_EQ(*ctx->state.scan_root, "/home/u/bad\xff\xfe-name");
}

// Job keys keep their fixed order, while keys inside result come out sorted, so bytes, nested and
// warnings appear in that order whatever order they were inserted in. Empty containers print as {}
// and [], a newline in a string is escaped, and an empty list is just "[]".
TEST(History, PrettyLayoutIsExact)
{
    nlohmann::json result = {{"warnings", nlohmann::json::array({"a\nb"})},
                             {"bytes", 30},
                             {"nested", {{"empty_list", nlohmann::json::array()}, {"empty", nlohmann::json::object()}}}};
    std::vector<Job> jobs{finished_job(1700000000123, result), finished_job(5, nullptr)};
    EXPECT_EQ(serialize_history(jobs), R"([
  {
    "id": 1700000000123,
    "kind": "scan",
    "status": "completed",
    "message": "任务完成",
    "files": 3,
    "bytes": 30,
    "path": "/x/y",
    "result": {
      "bytes": 30,
      "nested": {
        "empty": {},
        "empty_list": []
      },
      "warnings": [
        "a\nb"
      ]
    }
  },
  {
    "id": 5,
    "kind": "scan",
    "status": "completed",
    "message": "任务完成",
    "files": 3,
    "bytes": 30,
    "path": "/x/y",
    "result": null
  }
])");
    EXPECT_EQ(serialize_history({}), "[]");
    // What is written reads back equal.
    auto back = parse_history(serialize_history(jobs));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, jobs);
}

// Entries another version (or a person) wrote: words this version does not
// know are kept and written back as read, and a phase word stays one.
TEST(History, UnknownWordsAndPhaseWordsAreWrittenBackAsRead)
{
    // Builds one entry in exactly the pretty layout, so the re-serialized text can be compared
    // whole.
    auto entry = [](const char* kind, const char* status, const char* message) {
        return std::string("  {\n    \"id\": 9,\n    \"kind\": \"") + kind + "\",\n    \"status\": \"" + status +
               "\",\n    \"message\": \"" + message +
               "\",\n    \"files\": 1,\n    \"bytes\": 2,\n    \"path\": \"/p\",\n    \"result\": null\n  }";
    };
    // The entries hold an unknown kind and status, a move whose message is a phase word, empty
    // words, and capitalised spellings of known words.
    const std::string text = "[\n" + entry("archive", "paused", "m") + ",\n" + entry("move", "completed", "copying") +
                             ",\n" + entry("", "", "") + ",\n" + entry("Scan", "Completed", "Checking") + "\n]";
    auto jobs = parse_history(text);
    ASSERT_TRUE(jobs.has_value());
    ASSERT_EQ(jobs->size(), 4u);
    EXPECT_EQ(serialize_history(*jobs), text);

    const Job& unknown = (*jobs)[0];
    EXPECT_FALSE(unknown.kind.known().has_value());
    EXPECT_FALSE(unknown.status.known().has_value());
    EXPECT_EQ(unknown.kind.word(), "archive");
    EXPECT_EQ(unknown.status.word(), "paused");
    for (JobStatus known : {JobStatus::none, JobStatus::running, JobStatus::completed, JobStatus::failed,
                            JobStatus::cancelled, JobStatus::interrupted, JobStatus::partial})
        EXPECT_NE(unknown.status, known) << known;

    EXPECT_EQ((*jobs)[1].kind, JobKind::move);
    EXPECT_EQ((*jobs)[1].phase, relocate::Phase::copying);
    EXPECT_EQ((*jobs)[2].kind, JobKind::none);
    EXPECT_EQ((*jobs)[2].status, JobStatus::none);
    // Words are matched exactly: another spelling is an unknown word.
    EXPECT_FALSE((*jobs)[3].kind.known().has_value());
    EXPECT_FALSE((*jobs)[3].status.known().has_value());
    EXPECT_FALSE((*jobs)[3].phase.has_value());

    // Loaded from the data folder the same: only a running entry changes.
    TempTree tree;
    tree.write("history.json", text);
    // No entry is running, so loading changes nothing and the file is not bad.
    auto loaded = load_history(tree.root());
    ASSERT_FALSE(loaded.file_was_bad);
    EXPECT_EQ(serialize_history(loaded.jobs), text);
}

TEST(History, LoadCases)
{
    // A running move entry, used both as a valid case and for the interrupted rewrite below.
    const std::string entry = R"({"id": 7, "kind": "move", "status": "running", "message": "copying", "files": 2,
                                  "bytes": 9, "path": "/p", "result": {"k": 1}})";
    struct Case {
        const char* name;
        std::string text;
        size_t expected_jobs;
        bool bad;
    };
    // Forty entries load in full; the thirty-entry cap is not applied on load.
    std::string forty = "[";
    for (int i = 0; i < 40; ++i)
        forty += std::string(i ? "," : "") + R"({"id":1,"kind":"scan","status":"completed","message":"m","files":0,"bytes":0,"path":""})";
    forty += "]";
    // 100000 open brackets with nothing closing them must be reported as a bad file.
    std::string deep(100000, '[');
    // The root must be an array; numbers must be nonnegative integers in range; every key but
    // result is required; extra keys are ignored; a lone surrogate escape or an empty file makes
    // the file bad.
    const Case cases[] = {
        {"running entry", "[" + entry + "]", 1, false},
        {"object, not array", "{}", 0, true},
        {"truncated array", "[" + entry.substr(0, 30), 0, true},
        {"wrong type", R"([{"id":"7","kind":"scan","status":"completed","message":"","files":0,"bytes":0,"path":""}])", 0, true},
        {"negative number", R"([{"id":-7,"kind":"scan","status":"completed","message":"","files":0,"bytes":0,"path":""}])", 0, true},
        {"number out of range", R"([{"id":1e400,"kind":"scan","status":"completed","message":"","files":0,"bytes":0,"path":""}])", 0, true},
        {"missing key", R"([{"id":1,"kind":"scan","status":"completed","files":0,"bytes":0,"path":""}])", 0, true},
        {"extra keys, missing result", R"([{"id":1,"kind":"scan","status":"completed","message":"","files":0,"bytes":0,"path":"","x":[1]}])", 1, false},
        {"lone surrogate", R"([{"id":1,"kind":"scan","status":"completed","message":"\ud800","files":0,"bytes":0,"path":""}])", 0, true},
        {"deeply nested", deep, 0, true},
        {"empty file", "", 0, true},
        {"forty entries", forty, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.write("history.json", c.text);
        auto loaded = load_history(tree.root());
        EXPECT_EQ(loaded.jobs.size(), c.expected_jobs);
        EXPECT_EQ(loaded.file_was_bad, c.bad);
        // Loading never rewrites the file.
        EXPECT_EQ(testing_support::read_text(tree.path("history.json")), c.text);
    }
    // A running entry comes back interrupted with the fixed message, and every other field is
    // kept.
    TempTree tree;
    tree.write("history.json", "[" + entry + "]");
    auto loaded = load_history(tree.root());
    ASSERT_EQ(loaded.jobs.size(), 1u);
    const Job& job = loaded.jobs[0];
    EXPECT_EQ(job.status, roomwise::JobStatus::interrupted);
    EXPECT_EQ(job.message, "上次任务中断；搬迁源目录保留，目标可能存在部分副本，请检查后重新操作。");
    EXPECT_EQ(job.id, 7u);
    EXPECT_EQ(job.kind, roomwise::JobKind::move);
    EXPECT_EQ(job.files, 2u);
    EXPECT_EQ(job.bytes, 9u);
    EXPECT_EQ(job.path, "/p");
    EXPECT_EQ(job.result, nlohmann::json({{"k", 1}}));
    // A missing file gives no jobs and is not counted as bad.
    EXPECT_TRUE(load_history(tree.path("missing")).jobs.empty());
    EXPECT_FALSE(load_history(tree.path("missing")).file_was_bad);
}

// The first save after a bad load copies the original text to history.json.bad and writes a fresh
// file with the running job; no history.tmp is left behind.
TEST(History, MalformedFileIsKeptAsBadCopyAtNextSave)
{
    TempTree tree;
    roomwise_test::TestPlatform platform;
    tree.write("data/history.json", "{\"not\": \"a list\"}");
    auto ctx = make_context(tree, platform);
    ASSERT_TRUE(begin_job(*ctx, roomwise::JobKind::scan).has_value());
    EXPECT_EQ(testing_support::read_text(tree.path("data/history.json.bad")), "{\"not\": \"a list\"}");
    auto saved = parse_history(testing_support::read_text(tree.path("data/history.json")));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].status, roomwise::JobStatus::running);
    // Only once: the next save leaves the kept copy alone.
    finish_job(*ctx, nlohmann::json::object());
    EXPECT_EQ(testing_support::read_text(tree.path("data/history.json.bad")), "{\"not\": \"a list\"}");
    EXPECT_FALSE(std::filesystem::exists(tree.path("data/history.tmp")));
}

// With thirty on disk, begin writes the running job plus the newest 29, ids 1000 to 972, dropping
// 971; in memory the thirty loaded entries stay until finish puts the completed job in front.
TEST(History, ThirtyOnDiskThenStartWritesRunningPlusTwentyNine)
{
    TempTree tree;
    roomwise_test::TestPlatform platform;
    std::vector<Job> thirty;
    for (uint64_t i = 0; i < 30; ++i)
        thirty.push_back(finished_job(1000 - i, nullptr));
    tree.write("data/history.json", serialize_history(thirty));
    auto ctx = make_context(tree, platform);
    ASSERT_TRUE(begin_job(*ctx, roomwise::JobKind::scan).has_value());
    auto on_disk = parse_history(testing_support::read_text(tree.path("data/history.json")));
    ASSERT_TRUE(on_disk.has_value());
    ASSERT_EQ(on_disk->size(), 30u);
    EXPECT_EQ((*on_disk)[0].status, roomwise::JobStatus::running);
    EXPECT_EQ((*on_disk)[1].id, 1000u);
    EXPECT_EQ((*on_disk)[29].id, 1000u - 28);
    // The in-memory history holds the running job only after it finished.
    {
        std::lock_guard lock(ctx->mutex);
        EXPECT_EQ(ctx->state.history.size(), 30u);
    }
    finish_job(*ctx, nlohmann::json::object());
    std::lock_guard lock(ctx->mutex);
    ASSERT_EQ(ctx->state.history.size(), 30u);
    EXPECT_EQ(ctx->state.history[0].status, roomwise::JobStatus::completed);
    EXPECT_EQ(ctx->state.history[29].id, 1000u - 28);
}

// Forty loaded entries stay in memory untrimmed until a job ends, which cuts history to thirty.
TEST(History, FortyLoadedStayUntilNextJobEnds)
{
    TempTree tree;
    roomwise_test::TestPlatform platform;
    std::vector<Job> forty;
    for (uint64_t i = 0; i < 40; ++i)
        forty.push_back(finished_job(100 - i, nullptr));
    tree.write("data/history.json", serialize_history(forty));
    auto ctx = make_context(tree, platform);
    {
        std::lock_guard lock(ctx->mutex);
        EXPECT_EQ(ctx->state.history.size(), 40u);
    }
    ASSERT_TRUE(begin_job(*ctx, roomwise::JobKind::scan).has_value());
    finish_job(*ctx, nlohmann::json::object());
    std::lock_guard lock(ctx->mutex);
    EXPECT_EQ(ctx->state.history.size(), 30u);
}

} // namespace
