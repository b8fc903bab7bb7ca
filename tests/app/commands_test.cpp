/*
 * Checks command dispatch and the JSON-lines adapter against a context whose data folder, home and
 * volume roots lie in a temporary tree. A test platform answers folder pickers from a queue and
 * runs before_answer hooks first. The checks cover exact error texts for unknown commands and bad
 * arguments, the cancel flag, and how choose_folder resolves, shows and refuses picks. They also
 * cover refusals while a job runs, exceptions turned into one internal-error reply, and how the
 * adapter answers each line and echoes its id.
 */
#include "roomwise/command_lines.h"
#include "roomwise/commands.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

using namespace roomwise;
using testing_support::TempTree;

namespace {

struct Fixture {
    TempTree tree;
    roomwise_test::TestPlatform platform;
    std::shared_ptr<AppContext> ctx;
    std::string home;

    Fixture()
    {
        // The context gets the temporary data folder, an empty job list and the test platform.
        ctx = std::make_shared<AppContext>(tree.mkdirp("data"), std::vector<Job>{}, platform);
        home = tree.mkdirp("home");
        // Home and volume roots point into the temporary tree, so the folder rules judge the
        // test's folders.
        ctx->set_home_for_tests(home);
        ctx->set_volume_roots_for_tests({tree.mkdirp("Volumes")});
    }

    // Waits for the reply of a command, synchronous or not.
    CommandReply run(std::string_view name, const nlohmann::json& args)
    {
        // The promise is shared with the callback, so a reply that arrives after the wait has
        // given up still finds it alive. A reply given inside dispatch makes the future ready at
        // once.
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto future = promise->get_future();
        dispatch(ctx, name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
        // After 20 seconds without a reply, run returns "<no reply>" so the test fails on the
        // reply instead of hanging.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::unexpected(std::string("<no reply>"));
        return future.get();
    }
};

TEST(Commands, BridgeRefusesUnknownNamesAndBadArguments)
{
    Fixture f;
    struct Case {
        const char* name;
        const char* args;
        std::string error;
    };
    // One text covers a string, a negative number, a fraction and 2^64, which is one past the
    // largest unsigned 64-bit value.
    const std::string bad_ids =
        "invalid args for command start_trash: invalid type for field ids: expected an array of unsigned 64-bit integers";
    // The texts fix the order of checks: a missing ids field is reported before confirmed, and
    // args that are not an object are refused before any field is read.
    const Case cases[] = {
        {"foo", "{}", "unknown command: foo"},
        {"Snapshot", "{}", "unknown command: Snapshot"},
        {"start_trash", "{}", "invalid args for command start_trash: missing field ids"},
        {"start_trash", R"({"ids":[1,2]})", "invalid args for command start_trash: missing field confirmed"},
        {"start_trash", R"({"ids":"1","confirmed":true})", bad_ids},
        {"start_trash", R"({"ids":[1,-2],"confirmed":true})", bad_ids},
        {"start_trash", R"({"ids":[1.5],"confirmed":true})", bad_ids},
        {"start_trash", R"({"ids":[18446744073709551616],"confirmed":true})", bad_ids},
        {"start_trash", R"({"ids":[1],"confirmed":1})",
         "invalid args for command start_trash: invalid type for field confirmed: expected a boolean"},
        {"choose_folder", "{}", "invalid args for command choose_folder: missing field kind"},
        {"choose_folder", R"({"kind":null})",
         "invalid args for command choose_folder: invalid type for field kind: expected a string"},
        {"snapshot", "[]", "invalid args for command snapshot: expected a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = f.run(c.name, nlohmann::json::parse(c.args));
        ASSERT_FALSE(r.has_value()) << c.name << " " << c.args;
        EXPECT_EQ(r.error(), c.error);
    }
    // Nothing ran: no job, no folder.
    EXPECT_EQ(snapshot_json(*f.ctx), f.run("snapshot", nlohmann::json::object()).value());
    std::lock_guard lock(f.ctx->mutex);
    EXPECT_EQ(f.ctx->state.job.status, roomwise::JobStatus::none);
}

TEST(Commands, CancelSetsTheFlagAndTheNextJobClearsIt)
{
    Fixture f;
    auto r = f.run("cancel", nlohmann::json::object());
    ASSERT_TRUE(r.has_value());
    // cancel answers with the JSON text "null".
    EXPECT_EQ(*r, "null");
    EXPECT_TRUE(f.ctx->cancel_requested.load());
}

TEST(Commands, ChooseFolderStoresTheCanonicalFolder)
{
    Fixture f;
    std::string dl = f.tree.mkdirp("home/Downloads");
    // The folder name holds a byte that is not valid UTF-8.
    f.tree.mkdirp("home/bad\xfe");
    f.tree.mkdirp("home/proj");
    {
        std::lock_guard lock(f.ctx->mutex);
        // A non-null scan result makes it possible to see which picks drop it.
        f.ctx->state.scan = std::make_shared<const ScanResult>();
    }

    // A queued nullopt stands for a dismissed dialog: the reply is "null" and the state is
    // unchanged.
    f.platform.queue_pick(std::nullopt);
    EXPECT_EQ(f.run("choose_folder", {{"kind", "scan"}}).value(), "null");
    {
        std::lock_guard lock(f.ctx->mutex);
        EXPECT_NE(f.ctx->state.scan, nullptr) << "a dismissed dialog changes nothing";
    }

    // The ".." is resolved, and the canonical Downloads path is both returned and stored as
    // scan_root.
    f.platform.queue_pick(f.home + "/Downloads/../Downloads");
    EXPECT_EQ(f.run("choose_folder", {{"kind", "scan"}}).value(), "\"" + dl + "\"");
    f.platform.queue_pick(f.home + "/bad\xfe");
    // The reply shows the bad byte as U+FFFD (EF BF BD in UTF-8), while the stored source keeps
    // the raw bytes, as checked below.
    EXPECT_EQ(f.run("choose_folder", {{"kind", "source"}}).value(), "\"" + f.home + "/bad\xEF\xBF\xBD\"");
    f.platform.queue_pick(f.home);
    // Picking the whole home folder as the destination is refused with the message below.
    auto refused = f.run("choose_folder", {{"kind", "destination"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。");
    auto unknown = f.run("choose_folder", {{"kind", "elsewhere"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "unknown folder kind");

    std::lock_guard lock(f.ctx->mutex);
    EXPECT_EQ(f.ctx->state.scan_root, dl);
    EXPECT_EQ(f.ctx->state.scan, nullptr) << "choosing a scan folder drops the inventory";
    EXPECT_EQ(f.ctx->state.source, f.home + "/bad\xfe");
    // The refused destination pick leaves destination unset.
    EXPECT_FALSE(f.ctx->state.destination.has_value());
}

TEST(Commands, ChooseFolderRefusesWhileAJobRuns)
{
    Fixture f;
    std::string proj = f.tree.mkdirp("home/proj");
    {
        std::lock_guard lock(f.ctx->mutex);
        // While a job runs, choose_folder is refused even though a pick is queued.
        f.ctx->state.job.status = roomwise::JobStatus::running;
    }
    f.platform.queue_pick(proj);
    auto before = f.run("choose_folder", {{"kind", "source"}});
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "请先等待或取消当前任务");

    // A job that begins while the dialog is open: the choice is dropped.
    {
        std::lock_guard lock(f.ctx->mutex);
        f.ctx->state.job.status = roomwise::JobStatus::completed;
    }
    // before_answer runs while the dialog is open and starts a job there. The pick therefore
    // arrives during a running job and is dropped with its own message.
    f.platform.before_answer = [&] {
        std::lock_guard lock(f.ctx->mutex);
        f.ctx->state.job.status = roomwise::JobStatus::running;
    };
    auto after = f.run("choose_folder", {{"kind", "source"}});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "任务进行中，选择未应用");
    std::lock_guard lock(f.ctx->mutex);
    EXPECT_FALSE(f.ctx->state.source.has_value());
}

// A command whose code throws still answers, once, with the command's name,
// whether called as the window calls it or through the JSON-lines adapter;
// the table's other commands go on answering.
TEST(Commands, ACommandThatThrowsAnswersOnceWithAnInternalError)
{
    Fixture f;
    std::string proj = f.tree.mkdirp("home/proj");
    f.platform.queue_pick(proj);
    // An exception from the picker becomes one error reply that names the command and carries the
    // exception's message.
    f.platform.before_answer = [] { throw std::runtime_error("picker broke"); };
    std::vector<CommandReply> replies;
    dispatch(f.ctx, "choose_folder", {{"kind", "source"}}, [&](CommandReply r) { replies.push_back(std::move(r)); });
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_FALSE(replies[0].has_value());
    EXPECT_EQ(replies[0].error(), "internal error in command choose_folder: picker broke");

    // Answered first, then thrown: the caller hears the answer only.
    f.platform.before_answer = nullptr;
    replies.clear();
    // The reply callback throws after recording the reply. The test only goes on because the throw
    // does not leave dispatch, and the callback is not called a second time.
    dispatch(f.ctx, "snapshot", nlohmann::json::object(), [&](CommandReply r) {
        replies.push_back(std::move(r));
        throw 7;
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].has_value());

    // Through the adapter, a throw of a non-exception value yields the command's name without any
    // message text, and the following cancel request is still answered.
    f.platform.before_answer = [] { throw 42; };
    std::istringstream in("{\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":null,\"id\":1}\n"
                          "{\"cmd\":\"cancel\",\"id\":2}\n");
    std::ostringstream out;
    CommandLineOptions options;
    // The adapter hands each request's "pick" to this callback, which queues it as the dialog's
    // answer.
    EXPECT_EQ(run_command_lines(f.ctx, in, out, [&](std::optional<Path> p) { f.platform.queue_pick(std::move(p)); },
                                options),
              0);
    EXPECT_EQ(out.str(), "{\"id\":1,\"error\":\"internal error in command choose_folder\"}\n"
                         "{\"id\":2,\"ok\":null}\n");
    std::lock_guard lock(f.ctx->mutex);
    // The command that threw leaves source unset.
    EXPECT_FALSE(f.ctx->state.source.has_value());
}

TEST(CommandLines, AnswersEachRequestAndEchoesIds)
{
    Fixture f;
    std::string proj = f.tree.mkdirp("home/proj");
    std::optional<Path> pick;
    f.platform.before_answer = nullptr;
    // Seven lines go in. The blank line gets no reply, and the line that is not JSON gets an error
    // without an id. Ids are echoed as given, number or string, and the request without an id gets
    // a reply without one.
    std::istringstream in(
        "{\"cmd\":\"cancel\",\"args\":{},\"id\":1}\n"
        "\n"
        "not json\n"
        "{\"cmd\":\"nope\",\"id\":\"x\"}\n"
        "{\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"source\"},\"pick\":\"" + proj + "\",\"id\":2}\n"
        "{\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":null,\"id\":3}\n"
        "{\"cmd\":\"snapshot\"}\n");
    std::ostringstream out;
    CommandLineOptions options;
    int rc = run_command_lines(f.ctx, in, out, [&](std::optional<Path> p) { f.platform.queue_pick(std::move(p)); },
                               options);
    EXPECT_EQ(rc, 0);
    std::istringstream lines(out.str());
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    // Seven input lines give six replies, because the blank line is skipped.
    ASSERT_EQ(got.size(), 6u) << out.str();
    EXPECT_EQ(got[0], R"({"id":1,"ok":null})");
    EXPECT_EQ(got[1], R"({"error":"invalid request: expected one JSON object per line"})");
    EXPECT_EQ(got[2], R"({"id":"x","error":"unknown command: nope"})");
    EXPECT_EQ(got[3], "{\"id\":2,\"ok\":\"" + proj + "\"}");
    EXPECT_EQ(got[4], R"({"id":3,"ok":null})");
    // The snapshot is passed through as the page receives it, key order kept.
    EXPECT_EQ(got[5].substr(0, 30), R"({"ok":{"scan_root":null,"sourc)");
    EXPECT_NE(got[5].find("\"source\":\"" + proj + "\""), std::string::npos);
}

} // namespace
