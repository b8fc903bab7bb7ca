// Times a whole relocation job against the usual ways of copying a project by
// hand, on a generated project-like tree, and prints the figures.
//
// Environment:
//   ROOMWISE_BENCH_DIR    work folder (default /tmp/roomwise-bench); it holds the
//                         tree and the copies and acts as the home folder
//   ROOMWISE_BENCH_MB     total size of the tree in MiB (default 1024)
//   ROOMWISE_BENCH_FILES  number of regular files (default 20000)
//   ROOMWISE_BENCH_COLD   1: drop the page cache before each contender so each
//                         starts from the disk (needs root); default 0: each
//                         starts with the source read into memory
//   ROOMWISE_BENCH_SERIAL 1: also time the copy alone for each flush thread
//                         count in ROOMWISE_BENCH_FLUSHERS (default "0,4,16";
//                         0 flushes one file after another)
//   ROOMWISE_BENCH_KEEP   1: keep the generated tree for the next run
//   ROOMWISE_BENCH_ROUNDS rounds of every contender in turn (default 3); the
//                         figures are their medians
//   ROOMWISE_BENCH_SCRIPTS scripts naming an interpreter inside their project
//                         for the timing of the rewriting alone (default 2502;
//                         0 skips it)

#include "relocate-core/copy.h"
#include "relocate-core/hooks.h"
#include "relocate-core/manifest.h"
#include "relocate-core/plan.h"
#include "relocate-core/rewrite.h"
#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/jobs.h"
#include "roomwise/platform.h"
#include "roomwise/relocation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Unset or empty gives the fallback; otherwise strtoull reads the leading digits, so text without
// digits gives 0, not the fallback.
uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Unset or empty gives the fallback.
std::string env_text(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Runs the command through std::system and returns its exit status, or 128 when it did not exit
// normally.
int shell(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// Single quotes make the shell take spaces and other special characters in a path literally.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Empty gives 0, so a figure with no rounds prints 0; an even count averages the middle two: {1,
// 3, 4, 9} gives 3.5. Taken by value, so sorting leaves the caller's vector alone.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds elapsed on the steady clock since start.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Incompressible content, quickly.
class Noise {
public:
    // Fills whole 8-byte words; the callers' 1 MiB buffers have no tail left over.
    void fill(std::string& buf)
    {
        auto* words = reinterpret_cast<uint64_t*>(buf.data());
        for (size_t i = 0; i < buf.size() / 8; ++i) {
            // Three shift-and-xor steps advance the state; a zero state would stay zero, which is
            // why it starts nonzero.
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            words[i] = m_state;
        }
    }
    // The same step, reduced modulo bound; bound 0 returns 0 rather than dividing by zero.
    uint64_t next(uint64_t bound)
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return bound ? m_state % bound : 0;
    }

private:
    // One state shared by fill and next, so one Noise gives the same sequence on every run.
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

// Makes any missing parents; failures go to ec and are not reported.
void mkdirs(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

void write_file(const std::string& path, uint64_t size, Noise& noise, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::string buf(1 << 20, '\0');
    while (size > 0) {
        // Refilled for each chunk, so no two chunks of a file share content.
        noise.fill(buf);
        size_t n = size < buf.size() ? size : buf.size();
        (void)relocate::sys::write_all(fd, std::string_view(buf.data(), n));
        size -= n;
    }
    ::close(fd);
}

// The fchmod sets the mode exactly, since open's mode is reduced by the umask and ignored for a
// file that already exists.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    (void)relocate::sys::write_all(fd, text);
    ::fchmod(fd, mode);
    ::close(fd);
}

// A project as people have them: many small sources, a virtual environment
// whose scripts name its interpreter, node_modules with .bin links, a few
// large data files, links and attributes.
void generate(const std::string& root, uint64_t total_bytes, uint64_t files)
{
    // A fresh Noise per tree, so every generation gives the same tree.
    Noise noise;
    // Four large files of 15% each and ten medium ones of 2% each: 80% of the total in 14 files.
    uint64_t big = total_bytes * 15 / 100, medium = total_bytes * 2 / 100;
    uint64_t written = 0, count = 0;
    mkdirs(root + "/data");
    for (int i = 0; i < 4; ++i, ++count)
        write_file(root + "/data/big" + std::to_string(i) + ".bin", big, noise), written += big;
    for (int i = 0; i < 10; ++i, ++count)
        write_file(root + "/data/medium" + std::to_string(i) + ".bin", medium, noise), written += medium;

    // The virtual environment: an interpreter and scripts that name it.
    mkdirs(root + "/.venv/bin");
    // 5 << 20 bytes (5 MiB) of noise as an executable interpreter.
    write_file(root + "/.venv/bin/python3", 5 << 20, noise, 0755), written += 5 << 20, ++count;
    // Both files embed the source's absolute path.
    write_text(root + "/.venv/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\ncommand = /usr/bin/python3 -m venv " + root + "/.venv\n");
    write_text(root + "/.venv/bin/activate", "VIRTUAL_ENV=\"" + root + "/.venv\"\nexport VIRTUAL_ENV\n");
    // The two text files above, counted by hand.
    count += 2;
    // Twenty scripts whose first line names the environment's interpreter by absolute path.
    for (int i = 0; i < 20; ++i, ++count)
        write_text(root + "/.venv/bin/tool" + std::to_string(i), "#!" + root + "/.venv/bin/python3\nimport sys\n", 0755);

    // node_modules with .bin links to package scripts run through env.
    mkdirs(root + "/node_modules/.bin");
    // Each package script finds node through env, with no absolute path; count covers the scripts,
    // not the links.
    for (int i = 0; i < 40; ++i, ++count) {
        std::string pkg = "pkg" + std::to_string(i);
        mkdirs(root + "/node_modules/" + pkg + "/bin");
        write_text(root + "/node_modules/" + pkg + "/bin/cli.js", "#!/usr/bin/env node\nconsole.log(1)\n", 0755);
        ::symlink(("../" + pkg + "/bin/cli.js").c_str(), (root + "/node_modules/.bin/" + pkg).c_str());
    }

    // Small files spread over packages, sized to fill what remains.
    uint64_t small_files = files > count ? files - count : 0;
    // Both guards keep the unsigned subtraction from wrapping when the fixed files already reach
    // the totals.
    uint64_t rest = total_bytes > written ? total_bytes - written : 0;
    // For 1024 MiB and 20,000 files: 77 fixed entries leave 19,923 small files and 209,505,492
    // bytes, an average of 10,515 bytes.
    uint64_t average = small_files ? rest / small_files : 0;
    const char* areas[] = {"src", "node_modules/lib", ".venv/lib/python3.11/site-packages", ".git/objects", "docs"};
    std::set<std::string> made;
    for (uint64_t i = 0; i < small_files; ++i) {
        // The area cycles with each file; i / 200 % 97 and i / 20 % 11 pick the folders. File 4321
        // lands in node_modules/lib/d21/m7 as f4321.js.
        std::string dir = root + "/" + areas[i % 5] + "/d" + std::to_string(i / 200 % 97) + "/m" + std::to_string(i / 20 % 11);
        // The set keeps create_directories to one call per new folder.
        if (made.insert(dir).second)
            mkdirs(dir);
        // Between half and one and a half times the average, so the sizes add up close to rest.
        uint64_t size = average / 2 + noise.next(average + 1);
        std::string path = dir + "/f" + std::to_string(i) + (i % 5 == 0 ? ".py" : ".js");
        write_file(path, size, noise);
        // Every 50th file gets a user attribute and every 500th a relative link beside it; their
        // results are ignored.
        if (i % 50 == 0)
            ::lsetxattr(path.c_str(), "user.origin", "bench", 5, 0);
        if (i % 500 == 0)
            ::symlink(("f" + std::to_string(i) + (i % 5 == 0 ? ".py" : ".js")).c_str(), (path + ".link").c_str());
    }
    ::symlink("data/big0.bin", (root + "/latest-data").c_str());
    ::symlink("/nonexistent/dangling", (root + "/dangling").c_str());
}

// Reports no volume roots.
class BenchPlatform final : public roomwise::BasicPlatform {
public:
    std::vector<roomwise::Path> volume_roots() const override { return {}; }
};

struct JobRun {
    double seconds = 0;
    // The job's status word, or "not started" when start_move refused.
    std::string status;
    std::string message;
    std::vector<std::pair<std::string, double>> phases; // first time each message was seen
    std::map<std::string, double> points;                // when each hook point of the job was reached
};

// A fresh context per run, with its data under home/appdata and home and volume roots overridden;
// the job is polled every 2 ms until it leaves running.
JobRun run_job(const std::string& home, const std::string& source, const std::string& destination)
{
    BenchPlatform platform;
    auto ctx = std::make_shared<roomwise::AppContext>(home + "/appdata", std::vector<roomwise::Job>{}, platform);
    ctx->set_home_for_tests(home);
    ctx->set_volume_roots_for_tests({});
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = source;
        ctx->state.destination = destination;
    }
    JobRun run;
    auto start = Clock::now();
    std::mutex points_mutex;
    relocate::RelocationHooks hooks;
    // The hook may run on the job's threads, hence its own mutex; emplace keeps the first time a
    // point is reached.
    hooks.at = [&](relocate::HookPoint p) {
        std::lock_guard lock(points_mutex);
        run.points.emplace(std::string(relocate::hook_point_name(p)), seconds_since(start));
    };
    // When the job doesn't start, run comes back with its message and seconds left at 0.
    if (auto st = roomwise::start_move(ctx, hooks); !st) {
        run.status = "not started";
        run.message = st.error().text;
        return run;
    }
    std::string last;
    for (;;) {
        {
            std::lock_guard lock(ctx->mutex);
            const auto& job = ctx->state.job;
            // A phase is timed at the first poll that sees its message, so its time is late by up
            // to the 2 ms poll.
            if (roomwise::message_word(job) != last) {
                last = std::string(roomwise::message_word(job));
                run.phases.emplace_back(last, seconds_since(start));
            }
            if (job.status != roomwise::JobStatus::running) {
                run.seconds = seconds_since(start);
                run.status = std::string(job.status.word());
                run.message = job.message;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The hooks capture run, start and points_mutex by reference, so the function waits until
    // every other owner of the context has let go of it before they go out of scope.
    while (ctx.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return run;
}

// Runs the command under bash; the time includes bash's start, and a failure is printed but its
// time still returned and counted.
double timed_shell(const std::string& command)
{
    auto start = Clock::now();
    int rc = shell("bash -c " + quote(command));
    double s = seconds_since(start);
    if (rc != 0)
        std::printf("  (command failed with %d: %s)\n", rc, command.c_str());
    return s;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each round shows as it ends, also into a file
    const std::string work = env_text("ROOMWISE_BENCH_DIR", "/tmp/roomwise-bench");
    const uint64_t mib = env_number("ROOMWISE_BENCH_MB", 1024);
    const uint64_t files = env_number("ROOMWISE_BENCH_FILES", 20000);
    const bool cold = env_number("ROOMWISE_BENCH_COLD", 0) != 0;
    const bool serial = env_number("ROOMWISE_BENCH_SERIAL", 0) != 0;
    const bool keep = env_number("ROOMWISE_BENCH_KEEP", 0) != 0;
    // At least one round.
    const uint64_t rounds = std::max<uint64_t>(1, env_number("ROOMWISE_BENCH_ROUNDS", 3));
    const uint64_t scripts = env_number("ROOMWISE_BENCH_SCRIPTS", 2502);

    // The work folder acts as the home, holding the tree and the copies.
    const std::string home = work + "/home";
    const std::string source = home + "/proj";
    const std::string out = home + "/out";
    mkdirs(home + "/appdata");
    // The marker's name carries size and file count, so changing either makes a new tree.
    std::string marker = work + "/tree-" + std::to_string(mib) + "-" + std::to_string(files);
    // Missing marker or tree: both are removed, with any older tree marker, and the tree is made
    // again.
    if (!relocate::sys::lstat(marker) || !relocate::sys::lstat(source)) {
        shell("rm -rf " + quote(source) + " " + quote(work) + "/tree-*");
        std::printf("generating %llu MiB in %llu files under %s ...\n", (unsigned long long)mib,
                    (unsigned long long)files, source.c_str());
        auto g = Clock::now();
        generate(source, mib << 20, files);
        // sync so the generated data's write-back doesn't fall on the first contender.
        shell("sync");
        write_text(marker, "");
        std::printf("  generated in %.1f s\n", seconds_since(g));
    }
    // Only the counts are used; the returned status is ignored.
    uint64_t counted_files = 0, counted_bytes = 0;
    (void)relocate::count_tree(source, counted_files, counted_bytes);
    std::printf("tree: %llu entries that are not folders, %.1f MiB\n", (unsigned long long)counted_files,
                counted_bytes / 1048576.0);
    std::printf("page cache dropped before each contender: %s\n\n", cold ? "yes" : "no");

    const std::string copy = out + "/proj";
    // Empties the output folder before every contender; cold drops the page cache, warm reads
    // every source file into it.
    auto fresh = [&] {
        shell("rm -rf " + quote(out) + " && mkdir -p " + quote(out) + " && sync");
        if (cold)
            shell("echo 3 > /proc/sys/vm/drop_caches");
        else // every contender starts with the source in memory
            shell("cd " + quote(source) + " && find . -type f -print0 | xargs -0 cat > /dev/null");
    };

    // Hashing speed on one large file already in memory.
    {
        std::string big = source + "/data/big0.bin";
        auto size = relocate::sys::lstat(big)->st_size;
        // The first hash loads the file and is not timed; only the second is.
        relocate::NoProgress quiet;
        (void)relocate::hash_file(big, quiet);
        auto h = Clock::now();
        (void)relocate::hash_file(big, quiet);
        double ours = seconds_since(h);
        double theirs = timed_shell("sha256sum " + quote(big) + " > /dev/null");
        // Size over time: 153.6 MiB in 0.3 s is 512 MiB/s.
        std::printf("hashing %.0f MiB in memory: SHA-256 here %.0f MiB/s, sha256sum %.0f MiB/s\n\n", size / 1048576.0,
                    size / 1048576.0 / ours, size / 1048576.0 / theirs);
    }

    // Every contender once per round, in turn, so that load from elsewhere on
    // the machine falls on all of them alike; the figures are medians.
    const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> spans = {
        {"plan", {"", "planned"}},
        {"until the copy starts", {"planned", "target_created"}},
        {"copy + flush (source hashed beside it)", {"target_created", "copied"}},
        {"hash after: source, and copy from device", {"copied", "compared"}},
        {"rewrite (incl. flush)", {"compared", "verifying"}},
        {"verify", {"verifying", "claiming"}},
        {"final check and report", {"claiming", ""}},
    };
    // command -v succeeds only when rsync is on the path.
    const bool have_rsync = shell("command -v rsync > /dev/null") == 0;
    const std::string lists = work + "/lists";
    // Lists the hash of each regular file by name relative to dir, sorted, so lists of two trees
    // compare byte for byte.
    auto hash_list = [&](const std::string& dir, const std::string& file) {
        return "(cd " + quote(dir) + " && find . -type f -print0 | sort -z | xargs -0 sha256sum) > " + quote(lists + "/" + file);
    };
    // Hashes the source, copies, syncs, hashes source and copy again, and compares both lists with
    // the first; any mismatch makes the command fail.
    const std::string careful = hash_list(source, "before") + " && cp -a " + quote(source) + " " + quote(copy) +
                                " && sync && " + hash_list(source, "after") + " && " + hash_list(copy, "copy") +
                                " && cmp -s " + quote(lists + "/before") + " " + quote(lists + "/after") + " && cmp -s " +
                                quote(lists + "/before") + " " + quote(lists + "/copy");
    std::map<std::string, std::vector<double>> figures;
    std::map<std::string, std::vector<double>> phase_times;
    std::vector<std::string> failures;
    // Each round runs the job, cp, rsync and the careful copy in turn, each after fresh().
    for (uint64_t round = 1; round <= rounds; ++round) {
        std::printf("round %llu of %llu:", (unsigned long long)round, (unsigned long long)rounds);
        std::fflush(stdout);
        fresh();
        JobRun job = run_job(home, source, out);
        figures["job"].push_back(job.seconds);
        // Only the first 300 characters of the message are kept.
        if (job.status != "completed")
            failures.push_back(job.status + ": " + job.message.substr(0, 300));
        for (const auto& [label, span] : spans) {
            // An empty name stands for the job's start or end; a point the job never reached
            // yields -1 and the span is left out of that round.
            auto from = *span.first ? job.points.find(span.first) : job.points.end();
            auto to = *span.second ? job.points.find(span.second) : job.points.end();
            double a = *span.first ? (from != job.points.end() ? from->second : -1) : 0;
            double b = *span.second ? (to != job.points.end() ? to->second : -1) : job.seconds;
            if (a >= 0 && b >= 0)
                phase_times[label].push_back(b - a);
        }
        std::printf(" job %.2f s", job.seconds);

        fresh();
        // fresh() removed out/proj, so cp -a creates it instead of copying into it.
        figures["cp"].push_back(timed_shell("cp -a " + quote(source) + " " + quote(copy) + " && sync"));
        std::printf(", cp %.2f s", figures["cp"].back());
        if (have_rsync) {
            fresh();
            figures["rsync"].push_back(
                timed_shell("rsync -aX " + quote(source + "/") + " " + quote(copy + "/") + " && sync"));
            std::printf(", rsync %.2f s", figures["rsync"].back());
        }
        fresh();
        // The hash lists are redirected into this folder, so it must exist first.
        shell("mkdir -p " + quote(lists));
        figures["careful"].push_back(timed_shell(careful));
        std::printf(", careful %.2f s  (job / careful %.2f)\n", figures["careful"].back(),
                    job.seconds / figures["careful"].back());
    }
    for (const auto& f : failures)
        std::printf("  relocation job did not complete: %s\n", f.c_str());

    std::printf("\nmedians of %llu rounds, run in turn:\n", (unsigned long long)rounds);
    std::printf("%-64s %7.2f s\n", "relocation job (plan, copy + hash, flush, hash x2, rewrite, verify)",
                median(figures["job"]));
    // A phase with no recorded round is not printed.
    for (const auto& [label, span] : spans)
        if (!phase_times[label].empty())
            std::printf("    phase %-52s %6.2f s\n", label, median(phase_times[label]));
    std::printf("%-64s %7.2f s\n", "cp -a, then sync", median(figures["cp"]));
    if (have_rsync)
        std::printf("%-64s %7.2f s\n", "rsync -aX, then sync", median(figures["rsync"]));
    else
        std::printf("%-64s %s\n", "rsync -aX", "skipped: rsync is not installed (ROOMWISE_BENCH_DEPS=1 scripts/install-deps.sh)");
    std::printf("%-64s %7.2f s\n", "careful by hand: sha256sum, cp -a, sync, sha256sum x2, compare",
                median(figures["careful"]));

    if (serial) {
        // The copy alone with each flush thread count (0: one flush after another).
        std::vector<unsigned> counts;
        std::string list = env_text("ROOMWISE_BENCH_FLUSHERS", "0,4,16");
        // Reads each number after a comma: "0,4,16" gives 0, 4 and 16; an empty item such as in
        // "4,,8" reads as 0.
        for (size_t i = 0; i < list.size();) {
            counts.push_back(static_cast<unsigned>(std::strtoul(list.c_str() + i, nullptr, 10)));
            size_t comma = list.find(',', i);
            i = comma == std::string::npos ? list.size() : comma + 1;
        }
        for (unsigned threads : counts) {
            fresh();
            relocate::CopyOptions options;
            options.flush_threads = threads;
            relocate::CopyCounters counters;
            relocate::NoProgress quiet;
            auto c = Clock::now();
            // The copy alone, each run from a fresh output folder; failure text is added to its
            // line.
            auto st = relocate::copy_tree(source, copy, counters, quiet, options);
            std::string label = "copy_tree alone, " + std::to_string(threads) + " flush threads";
            std::printf("%-60s %7.2f s%s\n", label.c_str(), seconds_since(c), st ? "" : (" failed: " + st.error().text).c_str());
        }
    }

    // The rewriting alone, on a copy of a project whose scripts all name an
    // interpreter inside it: every rewritten file is on stable storage before
    // the report comes back.
    if (scripts > 0) {
        const std::string project = home + "/scripts-proj";
        const std::string copied = out + "/scripts-proj";
        // A fresh project and an empty output folder.
        shell("rm -rf " + quote(project) + " " + quote(out) + " && mkdir -p " + quote(out));
        mkdirs(project + "/.venv/bin");
        Noise noise;
        write_file(project + "/.venv/bin/python3", 1 << 20, noise, 0755);
        for (uint64_t i = 0; i < scripts; ++i)
            write_text(project + "/.venv/bin/tool" + std::to_string(i),
                       "#!" + project + "/.venv/bin/python3\nimport sys\nsys.exit(0)\n", 0755);
        relocate::CopyCounters counters;
        relocate::NoProgress quiet;
        // A default-option copy first; only the rewriting is timed.
        if (auto st = relocate::copy_tree(project, copied, counters, quiet); !st) {
            std::printf("rewriting: the copy failed: %s\n", st.error().text.c_str());
        } else {
            auto r = Clock::now();
            relocate::RewriteReport report = relocate::rewrite_references(project, copied);
            double took = seconds_since(r);
            // The goal is met only when it took under 2 s and every script was rewritten.
            std::printf("\nrewriting %llu scripts, each flushed before the report: %.2f s (%zu rewritten, %zu errors; "
                        "goal: under 2 s) %s\n",
                        (unsigned long long)scripts, took, report.rewritten.size(), report.errors.size(),
                        took < 2.0 && report.rewritten.size() == scripts ? "met" : "NOT met");
        }
        shell("rm -rf " + quote(project) + " " + quote(copied));
    }

    // The goal holds when the job takes at most 45% of the careful copy: a 20 s careful copy
    // allows a 9 s job.
    double job = median(figures["job"]), by_hand = median(figures["careful"]);
    std::printf("\nrelocation job / careful by hand = %.2f (goal: at most 0.45) %s\n", job / by_hand,
                job <= 0.45 * by_hand ? "met" : "NOT met");
    std::printf("relocation job / cp -a + sync    = %.2f\n", job / median(figures["cp"]));
    if (have_rsync)
        std::printf("relocation job / rsync -aX + sync = %.2f\n", job / median(figures["rsync"]));

    // The copies and hash lists always go; the tree and its marker stay when ROOMWISE_BENCH_KEEP
    // is set.
    shell("rm -rf " + quote(out) + " " + quote(lists));
    if (!keep)
        shell("rm -rf " + quote(source) + " " + quote(marker));
    return 0;
}
