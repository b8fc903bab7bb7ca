// roomwise-cli undo-trash: moves the files of the last Trash job (made here
// in process, as the window would) back to their places, and records itself
// in the history like the window's jobs.

#include "cli_process.h"
#include "qt_platform.h"
#include "roomwise/jobs.h"
#include "roomwise/scan.h"
#include "roomwise/startup.h"
#include "roomwise/trash.h"
#include "temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using cli_test::Launch;
using cli_test::Outcome;
using nlohmann::json;
using testing_support::TempTree;

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Waits until the job has ended and its worker has saved its record and let
// go: a program started next must not find a save of this process in flight.
roomwise::Job wait_for(const std::shared_ptr<roomwise::AppContext>& ctx)
{
    EXPECT_TRUE(roomwise::wait_for_job_end(ctx, std::chrono::seconds(60)));
    std::lock_guard lock(ctx->mutex);
    return ctx->state.job;
}

} // namespace

TEST(CliUndoTrash, MovesTheLastTrashJobsFilesBack)
{
    TempTree t;
    std::string home = t.mkdirp("home");
    std::string xdg = t.mkdirp("xdg");
    std::string tmp = t.mkdirp("tmp");
    std::string data = xdg + "/ai.roomwise.beta";
    std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    auto run = [&](std::vector<std::string> args) { return cli_test::run_cli(Launch{std::move(args), env, std::string()}); };

    Outcome none = run({"undo-trash"});
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_NE(none.err.find("没有可撤销的废纸篓操作"), std::string::npos) << none.err;

    std::string file = t.write("home/s/a.bin", std::string(20, 'a'));
    {
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        roomwise::QtCorePlatform platform;
        auto ctx = roomwise::setup_app_in(data, platform);
        ASSERT_TRUE(ctx.has_value());
        (*ctx)->set_home_for_tests(home);
        {
            std::lock_guard lock((*ctx)->mutex);
            (*ctx)->state.scan_root = t.path("home/s");
        }
        ASSERT_TRUE(roomwise::start_scan(*ctx).has_value());
        ASSERT_EQ(wait_for(*ctx).status, roomwise::JobStatus::completed);
        ASSERT_TRUE(roomwise::start_trash(*ctx, {0}, true).has_value());
        ASSERT_EQ(wait_for(*ctx).status, roomwise::JobStatus::completed);
    }
    ASSERT_FALSE(exists(file));

    Outcome r = run({"undo-trash", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json job = json::parse(r.out);
    EXPECT_EQ(job["kind"], "trash");
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["result"]["moved"], json({file}));
    EXPECT_EQ(testing_support::read_text(file), std::string(20, 'a'));
    json history = json::parse(testing_support::read_text(data + "/history.json"));
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["result"]["undo"], true);

    Outcome again = run({"undo-trash"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("没有可撤销的废纸篓操作"), std::string::npos) << again.err;
}
