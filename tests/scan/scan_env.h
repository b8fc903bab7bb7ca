#pragma once

// What the scan and Trash tests share: an application context whose home is
// a temporary tree, and waiting for the job a command started.

#include "roomwise/app_state.h"
#include "roomwise/jobs.h"
#include "roomwise/scan.h"
#include "roomwise/trash.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/mount.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace scan_test {

using roomwise::AppContext;
using roomwise::Job;
using roomwise::Path;
using roomwise::ScanResult;

// Workers on detached threads (the default), with hooks around each worker
// and each Trash move so tests can step in at exact points.
class HookPlatform : public roomwise::BasicPlatform {
public:
    void run_worker(std::function<void()> work) override
    {
        if (before_worker)
            before_worker();
        BasicPlatform::run_worker(std::move(work));
    }
    relocate::Result<roomwise::TrashPlace> move_to_trash(const roomwise::TrashTarget& target,
                                                        const roomwise::BeforeTrashMove& before_move) override
    {
        moves.push_back(target.path);
        if (trash)
            return trash(target, before_move);
        return BasicPlatform::move_to_trash(target, before_move);
    }
    std::function<void()> before_worker;
    std::function<relocate::Result<roomwise::TrashPlace>(const roomwise::TrashTarget&, const roomwise::BeforeTrashMove&)>
        trash;
    std::vector<Path> moves; // every path the worker asked to move
};

struct Env {
    testing_support::TempTree tree;
    std::string home;
    std::shared_ptr<AppContext> ctx;

    explicit Env(roomwise::Platform& platform)
    {
        home = tree.mkdirp("home");
        std::string data = tree.mkdirp("data");
        // Tests that drop privileges still save the history there.
        (void)::chown(data.c_str(), 65534, 65534);
        ctx = std::make_shared<AppContext>(data, std::vector<Job>{}, platform);
        ctx->set_home_for_tests(home);
        ctx->set_volume_roots_for_tests({});
    }

    void choose(const Path& folder)
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan_root = folder;
    }

    Job job()
    {
        std::lock_guard lock(ctx->mutex);
        return ctx->state.job;
    }

    std::optional<ScanResult> scan()
    {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->state.scan)
            return std::nullopt;
        return *ctx->state.scan;
    }

    // Waits until the current job has ended and its worker with it: woken
    // by the worker's end, not by polling.
    Job wait()
    {
        if (!roomwise::wait_for_job_end(ctx, std::chrono::minutes(5)))
            ADD_FAILURE() << "job still running after 5 minutes";
        return job();
    }

    // Chooses `folder`, scans it to its end and returns the finished job.
    Job scan_folder(const Path& folder, roomwise::ScanOptions options = {})
    {
        choose(folder);
        auto started = roomwise::start_scan(ctx, std::move(options));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        return wait();
    }

    Job trash(const std::vector<uint64_t>& ids)
    {
        auto started = roomwise::start_trash(ctx, ids, true);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        return wait();
    }
};

// Creates `count` empty files named <prefix><n> in `dir` quickly.
inline void make_empty_files(const std::string& dir, size_t count, const std::string& prefix = "f")
{
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0) << dir;
    for (size_t i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    ::close(dfd);
}

// Big trees live in memory where possible: a tmpfs mounted over `dir`
// (as root) makes creating and removing a few hundred thousand entries
// quick. Without root the tree stays on the disk.
struct ScratchMount {
    std::string dir;
    bool mounted = false;
    explicit ScratchMount(std::string folder) : dir(std::move(folder))
    {
        if (::geteuid() == 0)
            mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m,mode=0755") == 0;
    }
    ~ScratchMount()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
};

// The names of a directory in the order the system lists them.
std::vector<std::string> listing_order(const std::string& dir);

} // namespace scan_test
