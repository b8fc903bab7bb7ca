// Relocations killed (SIGKILL) at every named moment of the job (held there
// by the job's hooks) and at moments sampled by time (roomwise-cli commands):
// the next start reports exactly one interrupted job, the source is exactly
// as before, and the partial target stays as the killed process left it.

#include "cli_session.h"
#include "piped_process.h"
#include "project_tree.h"
#include "relocate-core/sys.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <memory>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <csignal>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace reliability;
using testing_support::describe_tree;
using testing_support::TempTree;

namespace {

constexpr std::string_view interrupted_message =
    "上次任务中断；搬迁源目录保留，目标可能存在部分副本，请检查后重新操作。";

bool exists(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// What the loop sees at one moment while the job runs.
struct Moment {
    std::string message; // the job's message in the last snapshot
    uint64_t files = 0;
    bool running = true;
    bool target_exists = false;
    double elapsed_ms = 0;
};

struct KillPoint {
    std::string name;
    std::function<bool(const Moment&)> reached;
    std::function<bool()> watch_file = {}; // checked by a spinning thread when set
    bool may_be_missed = false;           // a moment the job may pass before it is seen
};

int rounds_from_env()
{
    const char* v = std::getenv("ROOMWISE_RELIABILITY_ROUNDS");
    return v ? std::max(1, std::atoi(v)) : 1;
}

class KillDuringRelocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = t.mkdirp("home");
        src = make_project(t, "home/proj", shape);
        before = describe_tree(src);
    }

    // One relocation run, killed when `point` is reached (or never, with a
    // point that is never reached). Returns whether the kill happened, and
    // the job's whole duration when it ran to the end.
    struct Run {
        bool killed = false;
        double duration_ms = 0;
        std::string final_status;
        std::string target;
        std::string data_home;
    };

    Run run_once(const std::string& tag, const KillPoint& point)
    {
        Run run;
        run.data_home = t.mkdirp("data-" + tag);
        const std::string dest = t.mkdirp("home/dest-" + tag);
        run.target = dest + "/proj";
        CommandsSession session(user_env(home, run.data_home));
        auto a = session.call("choose_folder", {{"kind", "source"}}, src);
        auto b = session.call("choose_folder", {{"kind", "destination"}}, dest);
        EXPECT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
        EXPECT_TRUE(b && b->contains("ok")) << (b ? b->dump() : "no answer");
        const auto started = std::chrono::steady_clock::now();
        auto s = session.call("start_move");
        EXPECT_TRUE(s && s->contains("ok")) << (s ? s->dump() : "no answer");

        // Moments that pass quickly (a file being written) are watched by a
        // thread of their own that spins on the file system and kills at once.
        std::atomic<bool> stop_watch{false}, watch_killed{false};
        std::thread watcher;
        if (point.watch_file) {
            watcher = std::thread([&, pid = session.pid()] {
                while (!stop_watch.load()) {
                    if (point.watch_file()) {
                        ::kill(pid, SIGKILL);
                        watch_killed.store(true);
                        return;
                    }
                    std::this_thread::yield();
                }
            });
        }
        Moment m;
        auto last_snapshot = std::chrono::steady_clock::time_point{};
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            m.elapsed_ms = std::chrono::duration<double, std::milli>(now - started).count();
            m.target_exists = exists(run.target);
            if (watch_killed.load() || point.reached(m)) {
                session.kill_now();
                run.killed = true;
                break;
            }
            if (now - last_snapshot > std::chrono::milliseconds(15)) {
                last_snapshot = now;
                auto snap = session.snapshot();
                if (!snap)
                    break;
                const auto& job = (*snap)["job"];
                m.message = job["message"].get<std::string>();
                m.files = job["files"].get<uint64_t>();
                m.running = job["status"] == "running";
                if (!m.running) {
                    run.final_status = job["status"].get<std::string>() + ": " + m.message;
                    run.duration_ms = m.elapsed_ms;
                    break;
                }
            }
        }
        stop_watch.store(true);
        if (watcher.joinable())
            watcher.join();
        if (watch_killed.load()) {
            run.killed = true;
            session.kill_now();
        }
        session.finish();
        return run;
    }

    // One relocation that stops at the named hook point of the job and is
    // killed there: the moment is reached exactly, however fast or loaded
    // the machine is.
    Run run_paused(const std::string& tag, const std::string& point)
    {
        Run run;
        run.data_home = t.mkdirp("data-" + tag);
        const std::string dest = t.mkdirp("home/dest-" + tag);
        run.target = dest + "/proj";
        testing_support::ExecArgs args({ROOMWISE_PAUSE_PATH, src, dest, point}, user_env(home, run.data_home));
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return run;
        }
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execve(args.argv()[0], args.argv(), args.envp());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            struct pollfd pfd {out[0], POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0)
                continue;
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        run.killed = text.starts_with("reached " + point);
        if (!run.killed)
            run.final_status = text;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return run;
    }

    // The checks after a kill: restart, interrupted entry, source and target.
    // A kill sampled by time may land just after the job finished (its end
    // falls between two snapshots): when `finished` is given, a completed
    // entry is accepted if the copy is whole, and `finished` is set.
    void check_after_kill(const Run& run, const std::string& point, bool* finished = nullptr)
    {
        SCOPED_TRACE("kill point: " + point);
        const bool target_there = exists(run.target);
        const std::string target_after_kill = target_there ? describe_tree(run.target) : "";

        CommandsSession next(user_env(home, run.data_home));
        auto snap = next.snapshot();
        auto end = next.finish();
        EXPECT_EQ(end.status, 0) << end.err;
        ASSERT_TRUE(snap.has_value());
        const auto& history = (*snap)["history"];
        ASSERT_EQ(history.size(), 1u) << history.dump();
        if (finished && history[0]["status"] == "completed") {
            *finished = true;
            EXPECT_EQ(history[0]["message"], "任务完成");
            EXPECT_EQ(describe_tree(src), before) << "the source was written";
            ++source_checks;
            const PartialCheck whole = check_partial_copy(src, run.target);
            EXPECT_EQ(whole.problems, "");
            EXPECT_EQ(whole.partial_files, 0) << "a job reported completed left a partial copy";
            return;
        }
        EXPECT_EQ(history[0]["status"], "interrupted");
        EXPECT_EQ(history[0]["kind"], "move");
        EXPECT_EQ(history[0]["message"], interrupted_message);
        EXPECT_EQ((*snap)["job"]["status"], "") << "no job runs after a restart";

        EXPECT_EQ(describe_tree(src), before) << "the source was written";
        ++source_checks;
        if (target_there) {
            EXPECT_EQ(describe_tree(run.target), target_after_kill) << "the restart touched the partial target";
            PartialCheck partial = check_partial_copy(src, run.target);
            EXPECT_EQ(partial.problems, "");
            foreign_entries += partial.foreign_entries;
            partial_files += partial.partial_files;
        }
    }

    TempTree t;
    const ProjectShape shape{.small_files = 80, .small_size = 16 << 10, .big_size = 32 << 20, .scripts = 200};
    std::string home, src, before;
    int source_checks = 0;
    int foreign_entries = 0;
    int partial_files = 0;
};

TEST_F(KillDuringRelocation, EveryPhaseLeavesSourceAndPartialTarget)
{
    // A full run first: the job passes, and its duration spaces the kills
    // sampled by time.
    Run full = run_once("full", KillPoint{"never", [](const Moment&) { return false; }});
    ASSERT_EQ(full.final_status, "completed: 任务完成");
    EXPECT_EQ(describe_tree(src), before);
    EXPECT_EQ(check_partial_copy(src, full.target).partial_files, 0);

    // Every named moment of the job, reached through its hooks.
    int hooked = 0;
    for (const char* point : {"planned", "hashing_source", "target_created", "mid_file", "between_files", "copied",
                              "checking_copy", "compared", "rewriting", "verifying", "claiming"}) {
        const std::string tag = std::string("hook-") + point;
        Run run = run_paused(tag, point);
        if (!run.killed) {
            ADD_FAILURE() << "kill point not reached: " << point << " (" << run.final_status << ")";
            continue;
        }
        ++hooked;
        check_after_kill(run, point);
        if (HasFatalFailure())
            return;
        const bool created = exists(run.target);
        EXPECT_EQ(created, std::string(point) != "planned" && std::string(point) != "hashing_source") << point;
        testing_support::run_shell("rm -rf '" + t.path("home/dest-" + tag) + "'");
    }
    EXPECT_EQ(hooked, 11);

    // Moments sampled by time on top, through the terminal.
    std::vector<KillPoint> points = {
        {"right after start_move", [](const Moment&) { return true; }},
        {"target folder created", [](const Moment& m) { return m.target_exists; }, {}, true},
    };
    std::mt19937 rng(2024);
    const int rounds = rounds_from_env();
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 3; ++i) {
            double at = std::uniform_real_distribution<double>(0, 0.9 * full.duration_ms)(rng);
            points.push_back({"at " + std::to_string(static_cast<int>(at)) + " ms",
                              [at](const Moment& m) { return m.elapsed_ms >= at; }, {}, true});
        }

    int tried = 0, reached = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const std::string tag = std::to_string(i);
        Run run = run_once(tag, points[i]);
        ++tried;
        if (!run.killed) {
            // The job ended before the moment came.
            if (points[i].may_be_missed)
                continue;
            ADD_FAILURE() << "kill point not reached: " << points[i].name << " (job ended " << run.final_status << ")";
            continue;
        }
        bool finished = false;
        check_after_kill(run, points[i].name, points[i].may_be_missed ? &finished : nullptr);
        if (HasFatalFailure())
            return;
        if (!finished)
            ++reached;
        // Keep the disk use flat across many rounds.
        testing_support::run_shell("rm -rf '" + t.path("home/dest-" + tag) + "'");
    }
    std::printf("hook points killed: %d; ", hooked);
    std::printf("kill points tried: %d, reached: %d; source checks: %d (bytes of source changed: 0 when passed); "
                "foreign target entries: %d; partial files seen: %d\n",
                tried, reached, source_checks, foreign_entries, partial_files);
}

} // namespace
