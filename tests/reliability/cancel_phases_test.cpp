// Cancellation from another thread in every phase of every job, through the
// command table as the window sends it: the job ends as its phase dictates,
// no ticked file is lost or moved twice, and a relocation's source is never
// written. Quick enough to run under ThreadSanitizer.

#include "project_tree.h"
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "roomwise/relocation.h"
#include "relocate-core/hooks.h"
#include "temp_tree.h"
#include "test_platform.h"


#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace reliability;
using testing_support::describe_tree;
using testing_support::TempTree;

namespace {

constexpr std::string_view cancelled_text = "cancelled; source preserved, partial target retained";

bool exists(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Picks from a queue, workers on their own threads, and a Trash that moves
// into a folder of the test; its first move can be held open until the test
// has sent `cancel`.
class CancelPlatform final : public roomwise_test::TestPlatform {
public:
    explicit CancelPlatform(std::string trash) : m_trash(std::move(trash)) {}
    relocate::Result<roomwise::TrashPlace> move_to_trash(const roomwise::TrashTarget& target,
                                                        const roomwise::BeforeTrashMove& before_move) override
    {
        std::unique_lock lock(m_mutex);
        if (hold_first_move && moves == 0) {
            in_first_move = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !hold_first_move; });
        }
        ++moves;
        roomwise::TrashPlace place{m_trash + "/" + std::to_string(moves) + "-" + target.name, {}};
        if (before_move)
            if (auto ok = before_move(place); !ok)
                return std::unexpected(ok.error());
        if (::renameat(target.parent_fd, target.name.c_str(), AT_FDCWD, place.file.c_str()) != 0)
            return relocate::os_failure(errno);
        return place;
    }
    void wait_in_first_move()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return in_first_move; });
    }
    void release_first_move()
    {
        std::lock_guard lock(m_mutex);
        hold_first_move = false;
        m_changed.notify_all();
    }

    bool hold_first_move = false; // set before the job starts
    int moves = 0;

private:
    std::string m_trash;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool in_first_move = false;
};

std::string call(const std::shared_ptr<roomwise::AppContext>& ctx, std::string_view name,
                 const nlohmann::json& args = nlohmann::json::object())
{
    std::promise<roomwise::CommandReply> answer;
    auto done = answer.get_future();
    roomwise::dispatch(ctx, name, args, [&answer](roomwise::CommandReply r) { answer.set_value(std::move(r)); });
    auto r = done.get();
    return r ? *r : "error: " + r.error();
}

roomwise::Job wait_for_end(roomwise::AppContext& ctx)
{
    for (;;) {
        {
            std::lock_guard lock(ctx.mutex);
            if (ctx.state.job.status != roomwise::JobStatus::running)
                return ctx.state.job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Calls `cancel` through the command table from its own thread once `ready`
// holds (checked in a tight loop).
class CancelWhen {
public:
    CancelWhen(std::shared_ptr<roomwise::AppContext> ctx, std::function<bool()> ready)
        : m_thread([this, ctx, ready = std::move(ready)] {
              while (!m_stop.load()) {
                  if (ready()) {
                      call(ctx, "cancel");
                      m_fired.store(true);
                      return;
                  }
                  std::this_thread::yield();
              }
          })
    {
    }
    ~CancelWhen() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool fired() const { return m_fired.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

class CancelEveryPhase : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = t.mkdirp("home");
        ctx = std::make_shared<roomwise::AppContext>(t.mkdirp("data"), std::vector<roomwise::Job>{}, platform);
        ctx->set_home_for_tests(home);
        ctx->set_volume_roots_for_tests({});
    }

    TempTree t;
    std::string home;
    CancelPlatform platform{t.mkdirp("trash")};
    std::shared_ptr<roomwise::AppContext> ctx;
};

TEST_F(CancelEveryPhase, Scan)
{
    for (int i = 0; i < 800; ++i)
        t.mkdirp("home/scan/d" + std::to_string(i / 20) + "/e" + std::to_string(i % 20));
    platform.queue_pick(t.path("home/scan"));
    ASSERT_EQ(call(ctx, "choose_folder", {{"kind", "scan"}}), "\"" + t.path("home/scan") + "\"");
    ASSERT_EQ(call(ctx, "start_scan"), "null");
    ASSERT_EQ(call(ctx, "cancel"), "null");
    roomwise::Job job = wait_for_end(*ctx);
    EXPECT_EQ(job.status, roomwise::JobStatus::cancelled) << job.message;
    std::lock_guard lock(ctx->mutex);
    EXPECT_FALSE(ctx->state.scan) << "a cancelled scan leaves no inventory";
}

TEST_F(CancelEveryPhase, TrashDuringTheFirstMove)
{
    for (int i = 0; i < 6; ++i)
        t.write("home/junk/f" + std::to_string(i) + ".log", std::string(1000 + i, 'l'));
    platform.queue_pick(t.path("home/junk"));
    call(ctx, "choose_folder", {{"kind", "scan"}});
    ASSERT_EQ(call(ctx, "start_scan"), "null");
    ASSERT_EQ(wait_for_end(*ctx).status, roomwise::JobStatus::completed);

    platform.hold_first_move = true;
    ASSERT_EQ(call(ctx, "start_trash",
                   {{"ids", nlohmann::json::array({0u, 1u, 2u, 3u, 4u, 5u})}, {"confirmed", true}}), "null");
    platform.wait_in_first_move();
    ASSERT_EQ(call(ctx, "cancel"), "null");
    platform.release_first_move();
    roomwise::Job job = wait_for_end(*ctx);
    EXPECT_EQ(job.status, roomwise::JobStatus::partial) << job.message;
    EXPECT_EQ(job.result.to_json()["moved"].size(), 1u) << job.result.to_json().dump();
    // Every ticked file is in exactly one place: its folder or the Trash.
    auto left = relocate::sys::list_dir(t.path("home/junk"));
    auto trashed = relocate::sys::list_dir(t.path("trash"));
    ASSERT_TRUE(left && trashed);
    EXPECT_EQ(left->size() + trashed->size(), 6u);
    EXPECT_EQ(trashed->size(), 1u);
}

struct MovePhase {
    std::string name;
    std::function<bool(const std::string& target)> make_ready; // built per run
    std::vector<std::string> allowed; // statuses this phase may end in
};

TEST_F(CancelEveryPhase, RelocationInEachPhase)
{
    const ProjectShape shape{.small_files = 40, .small_size = 8 << 10, .big_size = 16 << 20, .scripts = 120};
    const std::string src = make_project(t, "home/proj", shape);
    const std::string before = describe_tree(src);

    // Each phase is reached through the job's hooks: the cancel lands at
    // that exact moment, however fast or loaded the machine is.
    struct Phase {
        std::string name;
        relocate::HookPoint point;
        std::vector<std::string> allowed;
    };
    const std::vector<Phase> phases = {
        {"before the copy", relocate::HookPoint::hashing_source, {"cancelled"}},
        {"during the copy", relocate::HookPoint::between_files, {"cancelled"}},
        {"checking the copy", relocate::HookPoint::checking_copy, {"cancelled"}},
        {"rewriting", relocate::HookPoint::rewriting, {"cancelled"}},
        // Once the verification has begun nothing can stop the job.
        {"verifying", relocate::HookPoint::verifying, {"completed"}},
    };
    for (size_t i = 0; i < phases.size(); ++i) {
        const auto& phase = phases[i];
        SCOPED_TRACE(phase.name);
        const std::string dest = t.mkdirp("home/dest" + std::to_string(i));
        const std::string target = dest + "/proj";
        platform.queue_pick(src);
        platform.queue_pick(dest);
        ASSERT_EQ(call(ctx, "choose_folder", {{"kind", "source"}}), "\"" + src + "\"");
        ASSERT_EQ(call(ctx, "choose_folder", {{"kind", "destination"}}), "\"" + dest + "\"");
        bool fired = false;
        relocate::RelocationHooks hooks;
        hooks.at = [&](relocate::HookPoint p) {
            if (p != phase.point || fired)
                return;
            fired = true;
            EXPECT_EQ(call(ctx, "cancel"), "null");
        };
        ASSERT_TRUE(roomwise::start_move(ctx, hooks).has_value());
        roomwise::Job job = wait_for_end(*ctx);
        EXPECT_TRUE(fired) << "the phase was never reached";
        EXPECT_NE(std::find(phase.allowed.begin(), phase.allowed.end(), std::string(job.status.word())), phase.allowed.end())
            << job.status << ": " << job.message;
        if (job.status == roomwise::JobStatus::cancelled) {
            EXPECT_EQ(job.message, cancelled_text);
        }
        if (phase.name == "before the copy") {
            EXPECT_FALSE(exists(target));
        }
        if (phase.name == "rewriting" && job.status == roomwise::JobStatus::cancelled) {
            // The rewriting ran to its end before the job stopped.
            PartialCheck check = check_partial_copy(src, target);
            EXPECT_EQ(check.problems, "");
            auto script = relocate::sys::read_file(target + "/bin/s0");
            ASSERT_TRUE(script.has_value());
            EXPECT_NE(script->find(target + "/tools/interp"), std::string::npos) << *script;
        }
        if (exists(target)) {
            EXPECT_EQ(check_partial_copy(src, target).problems, "");
        }
        EXPECT_EQ(describe_tree(src), before) << "the source was written";
    }
}

} // namespace
