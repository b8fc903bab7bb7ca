#include "roomwise/instance_lock.h"

#include "temp_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using roomwise::acquire_instance_lock;
using roomwise::instance_lock_held;
using testing_support::TempTree;

namespace {
constexpr const char* already_running = "Roomwise AI 已在运行（另一个窗口或 roomwise-cli commands 正在使用数据文件夹）";
}

TEST(InstanceLock, OneOwnerUntilReleased)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    EXPECT_FALSE(instance_lock_held(data));

    std::optional<roomwise::InstanceLock> first;
    {
        auto lock = acquire_instance_lock(data);
        ASSERT_TRUE(lock) << lock.error().text;
        first.emplace(std::move(*lock));
    }
    EXPECT_TRUE(instance_lock_held(data));

    // The lock belongs to the open file, so a second owner in the same
    // process is refused just like one in another process.
    auto second = acquire_instance_lock(data);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text.find(already_running), std::string::npos) << second.error().text;
    EXPECT_NE(second.error().text.find("already running"), std::string::npos);

    // Looking twice does not take the lock from the owner.
    EXPECT_TRUE(instance_lock_held(data));
    EXPECT_TRUE(instance_lock_held(data));

    // Moving keeps the one descriptor alive; only its end releases the lock.
    roomwise::InstanceLock moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(instance_lock_held(data));
    EXPECT_FALSE(acquire_instance_lock(data));

    moved = roomwise::InstanceLock(); // move-assignment releases the old one
    EXPECT_FALSE(instance_lock_held(data));
    auto third = acquire_instance_lock(data);
    ASSERT_TRUE(third) << third.error().text;
}

TEST(InstanceLock, MissingFolderGivesTheSystemText)
{
    TempTree t;
    auto lock = acquire_instance_lock(t.path("no/such/folder"));
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().text.find("No such file or directory (os error 2)"), std::string::npos) << lock.error().text;
    EXPECT_EQ(lock.error().text.find(already_running), std::string::npos);
    EXPECT_FALSE(instance_lock_held(t.path("no/such/folder")));
}

// A program the owner starts (a helper, an opener) must not inherit the
// lock and keep the data folder locked after the owner ended.
TEST(InstanceLock, NotInheritedByStartedPrograms)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    pid_t child = -1;
    {
        auto lock = acquire_instance_lock(data);
        ASSERT_TRUE(lock) << lock.error().text;
        // The pipe's write end closes on exec, so its end of file says the
        // child runs the new program (and kept only what survives exec).
        int exec_done[2];
        ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
        child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(exec_done[1]);
        char c;
        EXPECT_EQ(::read(exec_done[0], &c, 1), 0);
        ::close(exec_done[0]);
    }
    EXPECT_FALSE(instance_lock_held(data));
    auto again = acquire_instance_lock(data);
    EXPECT_TRUE(again) << (again ? "" : again.error().text);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}


// The lock is held on the folder itself, so a folder the user cannot write
// is guarded like any other, and nothing is created in it.
TEST(InstanceLock, ReadOnlyDataFolder)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    const auto acquire_as_nobody = [&] {
        return testing_support::run_unprivileged([&] {
            auto lock = acquire_instance_lock(data);
            if (lock)
                return 0;
            return lock.error().text.find(already_running) != std::string::npos ? 1 : 2;
        });
    };
    if (testing_support::running_as_root()) {
        ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    }
    t.chmod("data", 0555);
    EXPECT_EQ(acquire_as_nobody(), 0);
    {
        auto owner = acquire_instance_lock(data);
        ASSERT_TRUE(owner) << owner.error().text;
        EXPECT_EQ(acquire_as_nobody(), 1) << "a read-only folder still refuses a second owner";
    }
    EXPECT_EQ(acquire_as_nobody(), 0);
    EXPECT_EQ(testing_support::describe_tree(data), testing_support::describe_tree(t.mkdirp("empty")));
    t.chmod("data", 0755);
}

// Whatever is removed from or planted in the folder, the owner stays the
// only one: a lock file of an older version, deleted or replaced, decides
// nothing.
TEST(InstanceLock, FilesInTheFolderCannotHandOverOwnership)
{
    TempTree t;
    const std::string data = t.mkdirp("data");
    t.write("data/instance.lock", "");
    auto owner = acquire_instance_lock(data);
    ASSERT_TRUE(owner) << owner.error().text;
    for (const char* step : {"rm -f '%s'/instance.lock", "rm -rf '%s'/*", "touch '%s'/instance.lock"}) {
        SCOPED_TRACE(step);
        char command[4096];
        std::snprintf(command, sizeof command, step, data.c_str());
        ASSERT_EQ(testing_support::run_shell(command), 0);
        EXPECT_TRUE(instance_lock_held(data));
        // Another process, as the user who did the damage.
        EXPECT_EQ(testing_support::run_unprivileged([&] { return acquire_instance_lock(data) ? 0 : 1; }), 1);
    }
}
