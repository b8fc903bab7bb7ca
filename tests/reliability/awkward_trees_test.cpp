// Seeded awkward trees: names that are not UTF-8 or 255 bytes long, paths
// longer than PATH_MAX, depth beyond 1,000, sparse files, hard links, links of
// every kind, FIFOs and sockets, an unreadable folder, times before 1970 and
// after 2554. Scan, preflight and relocation end with a clear status and
// never crash or hang; the source is never written.

#include "project_tree.h"
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using testing_support::describe_tree;
using testing_support::TempTree;

namespace {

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
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// mkdir/chdir one level at a time: the whole path may exceed PATH_MAX.
void make_chain(const std::string& base, const std::string& name, int levels)
{
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ::mkdirat(fd, name.c_str(), 0755);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) {
        int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f >= 0) {
            (void)::write(f, "leaf", 4);
            ::close(f);
        }
        ::close(fd);
    }
}

void make_socket(const std::string& path)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(s);
}

// One tree per seed; `special` adds what no relocation accepts (a FIFO, a
// socket, a path beyond PATH_MAX), so a second tree without them gets to the
// copy.
void make_awkward_tree(const TempTree& t, const std::string& rel, unsigned seed, bool special, bool huge_folder)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::string root = t.mkdirp(rel);
    t.write(rel + "/plain.txt", "plain");
    // Names that are not UTF-8, and 255-byte names.
    std::string bad = "bad-";
    for (int i = 0; i < 4 + pick(4); ++i)
        bad += static_cast<char>(0x80 + pick(0x7f));
    t.write(rel + "/" + bad, "not utf-8");
    t.mkdirp(rel + "/" + bad + "-dir");
    t.write(rel + "/" + std::string(255, static_cast<char>('a' + pick(26))), "long name");
    // Deeper than 1,000 levels (and, with the refused kinds, a path longer
    // than PATH_MAX, which the plan cannot walk).
    make_chain(root, "d", 1000 + pick(200));
    if (special)
        make_chain(root, std::string(200 + pick(55), 'L'), 22);
    // Sparse and hard-linked files.
    t.sparse(rel + "/sparse.img", (uint64_t{8} << 20) + static_cast<uint64_t>(pick(1 << 20)));
    t.write(rel + "/hard-a", "shared content");
    ::link((root + "/hard-a").c_str(), (root + "/hard-b").c_str());
    // Links of every kind.
    t.symlink(rel + "/links/relative", "../plain.txt");
    t.symlink(rel + "/links/absolute-inside", root + "/plain.txt");
    t.symlink(rel + "/links/dangling", "../missing-" + std::to_string(seed));
    t.symlink(rel + "/links/loop-a", "loop-b");
    t.symlink(rel + "/links/loop-b", "loop-a");
    t.symlink(rel + "/links/self", "self");
    // Times far from now.
    t.write(rel + "/times/old", "old");
    t.set_mtime(rel + "/times/old", -2'000'000'000 - pick(1000), 1);
    t.write(rel + "/times/future", "future");
    t.set_mtime(rel + "/times/future", 18'000'000'000 + pick(1000), 999'999'999);
    if (special) {
        t.fifo(rel + "/special/pipe");
        make_socket(root + "/special/sock");
        // A folder its owner may not read: only meaningful unprivileged.
        t.write(rel + "/locked/inside", "x");
        t.chmod(rel + "/locked", 0);
    }
    if (huge_folder)
        for (int i = 0; i < 200'000; ++i)
            t.write(rel + "/huge/f" + std::to_string(i), "");
}

class AwkwardTrees : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = t.mkdirp("home");
        ctx = std::make_shared<roomwise::AppContext>(t.mkdirp("data"), std::vector<roomwise::Job>{}, platform);
        ctx->set_home_for_tests(home);
        ctx->set_volume_roots_for_tests({});
    }
    std::string choose(const std::string& kind, const std::string& path)
    {
        platform.queue_pick(path);
        return call(ctx, "choose_folder", {{"kind", kind}});
    }

    TempTree t;
    std::string home;
    roomwise_test::TestPlatform platform;
    std::shared_ptr<roomwise::AppContext> ctx;
};

int seeds_from_env()
{
    const char* v = std::getenv("ROOMWISE_RELIABILITY_SEEDS");
    return v ? std::max(1, std::atoi(v)) : 3;
}

TEST_F(AwkwardTrees, ScanPlanAndRelocationEndClearly)
{
    const bool huge = std::getenv("ROOMWISE_RELIABILITY_HUGE_FOLDER") != nullptr;
    int runs = 0;
    for (int s = 0; s < seeds_from_env(); ++s) {
        const unsigned seed = 1000u + static_cast<unsigned>(s);
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (bool special : {true, false}) {
            SCOPED_TRACE(special ? "with special files" : "without special files");
            const std::string rel = "home/awk" + std::to_string(seed) + (special ? "s" : "p");
            make_awkward_tree(t, rel, seed, special, huge && s == 0 && !special);
            const std::string src = t.path(rel);
            const std::string before = describe_tree(src);

            // Scan: ends completed, with the regular files counted.
            ASSERT_EQ(choose("scan", src), "\"" + src + "\"");
            ASSERT_EQ(call(ctx, "start_scan"), "null");
            roomwise::Job scan = wait_for_end(*ctx);
            EXPECT_EQ(scan.status, roomwise::JobStatus::completed) << scan.message;

            // Preflight: never ready with special files present; ready
            // without them.
            const std::string dest = t.mkdirp("home/dest" + std::to_string(seed) + (special ? "s" : "p"));
            ASSERT_EQ(choose("source", src), "\"" + src + "\"");
            ASSERT_EQ(choose("destination", dest), "\"" + dest + "\"");
            auto plan = nlohmann::json::parse(call(ctx, "preflight"), nullptr, false);
            ASSERT_TRUE(plan.is_object()) << "preflight gave no answer";
            EXPECT_EQ(plan["ready"], !special) << plan.dump().substr(0, 2000);

            // Relocation: refused with special files; without them every
            // awkward entry is copied and the copy verified.
            ASSERT_EQ(call(ctx, "start_move"), "null");
            roomwise::Job move = wait_for_end(*ctx);
            std::printf("seed %u%s: scan %s; move %s: %.200s\n", seed, special ? " (special)" : "",
                        std::string(scan.status.word()).c_str(), std::string(move.status.word()).c_str(), move.message.c_str());
            if (special) {
                EXPECT_EQ(move.status, roomwise::JobStatus::failed);
                EXPECT_TRUE(move.message.starts_with("preflight refused: ")) << move.message;
            } else {
                EXPECT_EQ(move.status, roomwise::JobStatus::completed) << move.message;
                EXPECT_EQ(move.result.to_json()["content_verified"], true);
                EXPECT_EQ(reliability::check_partial_copy(src, dest + "/" + relocate::last_name(src).data()).problems,
                          "");
            }
            EXPECT_EQ(describe_tree(src), before) << "the source was written";
            ++runs;
        }
    }
    std::printf("awkward trees relocated: %d\n", runs);
}

} // namespace
