/*
 * Drives the preflight command of the application through its callback interface. Each test builds
 * an AppContext over a temporary tree with a counting platform, sets the chosen source and
 * destination under the context's mutex, then waits for the one reply the command gives. Folder
 * errors have to come back as the command's error before any worker starts, while a valid choice
 * leads to one worker and a compact JSON plan. The test also checks that the preflight creates
 * nothing at the target.
 */
#include "roomwise/app_state.h"
#include "roomwise/relocation.h"

#include "relocate-core/error.h"
#include "relocate-core/paths.h"

#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

using testing_support::TempTree;

namespace {

// Test setup: a temp tree, a platform that counts the workers started, and a context whose home
// and volume roots point into the tree.
struct Env {
    TempTree t;
    roomwise_test::CountingPlatform platform;
    std::shared_ptr<roomwise::AppContext> ctx;
    // The context is shared because preflight takes it as a shared pointer and may use it from a
    // worker.
    Env()
    {
        t.mkdirp("home");
        ctx = std::make_shared<roomwise::AppContext>(t.path("data"), std::vector<roomwise::Job>{}, platform);
        ctx->set_home_for_tests(t.path("home"));
        ctx->set_volume_roots_for_tests({t.path("Volumes")});
    }
    // Sets both folders under the context's mutex, the lock preflight's readers are expected to
    // share.
    void choose(const std::string& source, const std::string& destination)
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = source;
        ctx->state.destination = destination;
    }
    // Waits for the reply for up to 30 seconds and turns a missing reply into an error, so a hung
    // command fails the test instead of blocking it.
    roomwise::CommandReply run()
    {
        // The promise is held by a shared pointer because the callback is copied into preflight
        // and may run on another thread after run has returned.
        auto promise = std::make_shared<std::promise<roomwise::CommandReply>>();
        auto future = promise->get_future();
        roomwise::preflight(ctx, [promise](roomwise::CommandReply r) { promise->set_value(std::move(r)); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected(std::string("no reply"));
        return future.get();
    }
};

// Each missing or refused folder yields an error string and no worker.
TEST(PreflightCommand, FolderErrorsAreTheCommandsError)
{
    Env s;
    auto none = s.run();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "请选择源目录");

    std::string source = s.t.mkdirp("home/proj");
    {
        std::lock_guard lock(s.ctx->mutex);
        s.ctx->state.source = source;
    }
    auto no_destination = s.run();
    ASSERT_FALSE(no_destination);
    EXPECT_EQ(no_destination.error(), "请选择目标磁盘内的文件夹");

    // A chosen source removed since: checked again, with the system's text.
    s.choose(s.t.path("home/gone"), s.t.mkdirp("Volumes/Disk/Projects"));
    auto gone = s.run();
    ASSERT_FALSE(gone);
    // A source that no longer exists is checked again at run time and reported with the system's
    // ENOENT text.
    EXPECT_EQ(gone.error(), relocate::os_error_text(ENOENT));
    EXPECT_EQ(s.platform.workers.load(), 0) << "no plan is built for refused folders";
}

// A valid choice is planned by exactly one worker and answered with the plan as compact, valid
// UTF-8 JSON.
TEST(PreflightCommand, AnswersWithThePlanFromAWorker)
{
    Env s;
    // The folder name ends in a byte that is not valid UTF-8, so the reply has to pass through
    // display_text.
    std::string source = s.t.mkdirp("home/proj\xff");
    s.t.write("home/proj\xff/run.sh", "#!/bin/sh\n", 0755);
    s.t.write("home/proj\xff/data.bin", std::string(100, 'x'));
    std::string dest = s.t.mkdirp("Volumes/Disk/Projects");
    s.choose(source, dest);

    auto reply = s.run();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(s.platform.workers.load(), 1);
    EXPECT_TRUE(relocate::is_valid_utf8(*reply));
    EXPECT_EQ(reply->find('\n'), std::string::npos) << "compact text expected";
    auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(reply->substr(0, 9), "{\"plan\":{");
    const auto& plan = j["plan"];
    EXPECT_EQ(plan["source"], relocate::display_text(source));
    // The target is the destination plus the source's folder name.
    EXPECT_EQ(plan["target"], relocate::display_text(dest + "/proj\xff"));
    EXPECT_EQ(plan["files"], 2);
    // 110 bytes are the 10 bytes of "#!/bin/sh\n" plus the 100 of data.bin.
    EXPECT_EQ(plan["bytes"], 110);
    EXPECT_EQ(plan["outside_refs"], nlohmann::json::array({"run.sh -> /bin/sh"}));
    EXPECT_EQ(plan["problems"], nlohmann::json::array());
    ASSERT_TRUE(plan["target_free"].is_number_unsigned());
    const uint64_t free_space = plan["target_free"];
    EXPECT_EQ(j["ready"], free_space > 110 + 67'108'864);

    // Nothing was created: the preflight only reads.
    EXPECT_FALSE(relocate::is_inside(dest + "/proj\xff", source));
    struct stat st {};
    // lstat failing shows nothing was created at the target, not even a link.
    EXPECT_NE(::lstat((dest + "/proj\xff").c_str(), &st), 0);
}

} // namespace
