// What the folder breakdown costs a scan.
//
// The scan always keeps its breakdown, so the time it adds is measured as
// the accounting alone: the walk's own sequence of folder and file events is
// recorded once and replayed through FolderTally, and that time is set beside
// the whole scan's (in process, warm and with dropped caches). Peak memory is
// that of `roomwise-cli scan DIR --folders --json` beside `du -s` on a
// 1,000,000-file tree of empty files. Writing the answer is timed on the
// breakdown of the 200,000-file tree and on one with the most nodes kept.
//
//   breakdown-bench --cli PATH/roomwise-cli [--root DIR] [--runs N] [--skip-million]

#include "roomwise/app_state.h"
#include "roomwise/breakdown.h"
#include "roomwise/jobs.h"
#include "roomwise/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock since t0, as a double; every timing below goes through it.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Prints the reason to stderr with the program's prefix and exits with status 2, so no figure is
// printed after a failed setup step or a bad option.
[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "breakdown-bench: %s\n", text.c_str());
    std::exit(2);
}

void mkdir_or_die(const std::string& path)
{
    // EEXIST is accepted because folders are made again on reruns and within one run: each topN
    // folder is shared by many dirN folders and is created on every pass that lands on it.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        die("mkdir " + path + ": " + std::strerror(errno));
}

void make_file(int dfd, const std::string& name, uint64_t size)
{
    // O_TRUNC empties a file left from an earlier run, so the size set below is the one that
    // stays.
    int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + name + ": " + std::strerror(errno));
    // ftruncate gives the file its size without writing data, so large sizes cost no disk blocks;
    // size 0 skips it because O_TRUNC already left the file empty.
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        die("truncate " + name + ": " + std::strerror(errno));
    ::close(fd);
}

// `files` sparse files in `dirs` folders two levels deep, with the
// extensions of every category and a wide spread of sizes. Kept between
// runs: a marker file records what was made.
void generate(const std::string& root, size_t files, size_t dirs, bool empty)
{
    // The marker's name carries the file and folder counts, so a tree of another shape under the
    // same root is made again on top of what is there.
    std::string marker = root + "/.made-" + std::to_string(files) + "-" + std::to_string(dirs);
    if (::access(marker.c_str(), F_OK) == 0)
        return;
    std::printf("  making %zu files in %zu folders under %s ...\n", files, dirs, root.c_str());
    std::fflush(stdout);
    mkdir_or_die(root);
    // A fixed seed gives every generated tree the same sizes and extensions.
    std::mt19937_64 rng(20261213);
    const char* exts[] = {".dmg", ".zip", ".mp4", ".log", ".txt", ".jpg", ".tar.gz", ".mkv", ".pdf", ".c"};
    // One top folder per hundred second-level folders, at least one: 20,000 folders give 200 top
    // folders of 100 each, 25,000 give 250.
    size_t top = std::max<size_t>(1, dirs / 100);
    size_t made = 0;
    for (size_t d = 0; d < dirs; ++d) {
        std::string a = root + "/top" + std::to_string(d % top);
        mkdir_or_die(a);
        std::string dir = a + "/dir" + std::to_string(d);
        mkdir_or_die(dir);
        // The folder is opened once so its files are created with openat relative to it rather
        // than by full path.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            die("open " + dir);
        // Spreads the remaining files over the remaining folders, so the count always adds up and
        // leftovers go to later folders: 10 files in 3 folders give 3, then 7/2 = 3, then 4.
        size_t here = (files - made) / (dirs - d);
        for (size_t i = 0; i < here; ++i, ++made) {
            // A power of two from 1 byte to 2^27 bytes, plus 0 to 4095 bytes; an empty tree has
            // only size 0.
            uint64_t size = empty ? 0 : (uint64_t{1} << (rng() % 28)) + rng() % 4096;
            // The running count makes every name unique in the tree; the extension is one of the
            // ten above.
            make_file(dfd, "f" + std::to_string(made) + exts[rng() % 10], size);
        }
        ::close(dfd);
    }
    // Written last, so a generation cut short is redone on the next run.
    make_file(AT_FDCWD, marker, 0);
}

// sync first so dirty pages are written and can be dropped; writing 3 to the kernel's file drops
// the page cache and the cached directory entries and inodes. False when the file can't be opened
// or written, which main takes as the end of the cold runs.
bool drop_caches()
{
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return ok;
}

// The walk's events in its own order (depth first, last queued first,
// listing order), recorded once so the accounting can be replayed alone.
struct Event {
    // take: a folder taken off the stack to be listed; push: a subfolder met in a listing; file: a
    // regular file with its size.
    enum Kind : uint8_t { push, take, file } kind;
    // Only the entry's own name; empty for take.
    std::string name;
    uint64_t bytes = 0;
};

// Replays the walk's order with its own stack: the last folder pushed is the next one listed.
std::vector<Event> record_events(const std::string& root)
{
    std::vector<Event> events;
    // Seeded with the root, so the first event is always the root's take.
    std::vector<std::string> stack{root};
    size_t listed = 0, files = 0;
    // Stops after 50,000 listed folders or 200,000 files, whichever comes first.
    while (!stack.empty() && listed < 50'000 && files < 200'000) {
        std::string dir = stack.back();
        stack.pop_back();
        // The take is recorded before opendir, so a folder that can't be opened still counts as
        // taken and listed.
        events.push_back({Event::take, {}, 0});
        ++listed;
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // The dot entries and any name roomwise::is_skipped_name rejects leave no event.
            if (name == "." || name == ".." || roomwise::is_skipped_name(name))
                continue;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW stats a link itself, so a link to a folder is neither pushed nor
            // counted; entries whose stat fails are dropped.
            if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                // The stack needs the full path to list the folder later; the event keeps only the
                // name.
                stack.push_back(dir + "/" + name);
                events.push_back({Event::push, name, 0});
            } else if (S_ISREG(st.st_mode)) {
                events.push_back({Event::file, name, static_cast<uint64_t>(st.st_size)});
                // At the file limit the listing stops mid-folder, and the outer loop's condition
                // then ends the walk.
                if (++files >= 200'000)
                    break;
            }
        }
        ::closedir(d);
    }
    return events;
}

// Feeds the events to FolderTally in recorded order; root is taken by value and moved into finish.
roomwise::FolderBreakdown replay(const std::vector<Event>& events, std::string root)
{
    roomwise::FolderTally tally;
    for (const Event& e : events) {
        switch (e.kind) {
        case Event::push: tally.push_directory(e.name); break;
        case Event::take: tally.take_directory(); break;
        case Event::file: tally.add_file(e.name, e.bytes); break;
        }
    }
    return tally.finish(std::move(root));
}

// Sets the scan root, starts a scan and polls every 200 µs until the job leaves running; any end
// but completed aborts. The figure can run up to one polling interval late.
double scan_seconds(const std::shared_ptr<roomwise::AppContext>& ctx, const std::string& root)
{
    {
        // The state is shared with the scan's thread and guarded by ctx->mutex.
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan_root = root;
    }
    auto t0 = Clock::now();
    if (auto started = roomwise::start_scan(ctx); !started)
        die("start_scan: " + started.error().text);
    for (;;) {
        {
            std::lock_guard lock(ctx->mutex);
            const roomwise::Job& job = ctx->state.job;
            if (job.status != roomwise::JobStatus::running) {
                if (job.status != roomwise::JobStatus::completed)
                    die("scan " + std::string(job.status.word()) + ": " + job.message);
                break;
            }
        }
        // Sleeps outside the lock so the scan can update the job.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return since(t0);
}

// peak_kib comes from ru_maxrss, in KiB on Linux; status is the exit code, or 128 plus the signal
// number.
struct ProcessRun {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Times from before the fork to the end of wait4, so the figure includes fork and exec; HOME and
// XDG_DATA_HOME point into the bench's home so the child's files land in the work folder.
ProcessRun run_process(std::vector<std::string> argv, const std::string& home)
{
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only standard output goes to /dev/null; the child's errors still show.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("HOME", home.c_str(), 1);
        std::string data = home + "/.bench-data";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; _exit leaves without flushing the stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    // A child killed by signal 9 reports 137.
    return {since(t0), ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The smallest value; v must not be empty, which every caller ensures (cold is checked before
// use).
double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

// Adds nothing to roomwise::BasicPlatform; it is the platform object the AppContext is built with.
class NullPlatform : public roomwise::BasicPlatform {};

} // namespace

int main(int argc, char** argv)
{
    std::string cli;
    std::string base = "/var/tmp/roomwise-breakdown-bench";
    int runs = 3;
    bool million = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value needs one after it; otherwise it falls through to the usage
        // error.
        if (a == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else if (a == "--root" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--skip-million")
            million = false;
        else
            die("usage: breakdown-bench --cli PATH [--root DIR] [--runs N] [--skip-million]");
    }
    // The trees are made inside base/home, so both must exist first.
    mkdir_or_die(base);
    mkdir_or_die(base + "/home");
    // First, while this process is still small: a child's peak memory
    // counts what it inherited at the fork.
    if (million && !cli.empty()) {
        const std::string big = base + "/home/tree1m";
        // Empty files, so only the per-entry cost shows: 40 files in each of 25,000 folders, under
        // 250 top folders.
        generate(big, 1'000'000, 25'000, true);
        std::printf("1,000,000 empty files in 25,000 folders: peak memory\n");
        ProcessRun ours = run_process({cli, "scan", big, "--folders", "--json"}, base + "/home");
        // du runs on the same tree with the same environment as the reference figure.
        ProcessRun du = run_process({"du", "-s", big}, base + "/home");
        std::printf("  %-40s %8.2f s %8.1f MiB  (exit %d)\n", "roomwise-cli scan --folders --json", ours.seconds,
                    ours.peak_kib / 1024.0, ours.status);
        std::printf("  %-40s %8.2f s %8.1f MiB  (exit %d)\n", "du -s", du.seconds, du.peak_kib / 1024.0, du.status);
    }
    const std::string tree = base + "/home/tree200k";
    // 10 sparse files in each of 20,000 folders.
    generate(tree, 200'000, 20'000, false);

    NullPlatform platform;
    std::string data = base + "/data";
    mkdir_or_die(data);
    // Empty job history; the home is pointed at the folder that holds the trees.
    auto ctx = std::make_shared<roomwise::AppContext>(data, std::vector<roomwise::Job>{}, platform);
    ctx->set_home_for_tests(base + "/home");

    std::printf("\n200,000 files in 20,000 folders (%s)\n", tree.c_str());
    std::vector<double> warm;
    // The first scan fills the caches and its time is thrown away.
    scan_seconds(ctx, tree); // fills the caches
    for (int i = 0; i < runs; ++i)
        warm.push_back(scan_seconds(ctx, tree));
    std::vector<double> cold;
    // Each cold run drops the caches first; the first failed drop ends the loop, so without root
    // cold stays empty.
    for (int i = 0; i < runs && drop_caches(); ++i)
        cold.push_back(scan_seconds(ctx, tree));

    // Recorded after the scans, with warm caches; the recording itself is not timed.
    std::vector<Event> events = record_events(tree);
    std::vector<double> tally;
    roomwise::FolderBreakdown breakdown;
    // At least five replays whatever --runs says; the last breakdown is kept for the node count
    // and the answer timing.
    for (int i = 0; i < std::max(runs, 5); ++i) {
        auto t0 = Clock::now();
        breakdown = replay(events, tree);
        tally.push_back(since(t0));
    }
    const double tally_s = best(tally);
    std::printf("  %-34s %10s %12s\n", "", "seconds", "breakdown");
    // The accounting's time over the scan's time without it: a 2.0 s scan with 0.1 s of accounting
    // gives 0.1 / 1.9 = 5.26%.
    std::printf("  %-34s %10.3f %11.2f%%\n", "scan with breakdown, warm (best)", best(warm),
                100.0 * tally_s / (best(warm) - tally_s));
    if (!cold.empty())
        std::printf("  %-34s %10.3f %11.2f%%\n", "scan with breakdown, cold (best)", best(cold),
                    100.0 * tally_s / (best(cold) - tally_s));
    else
        std::printf("  cold runs skipped: dropping the caches needs root\n");
    std::printf("  %-34s %10.4f   (%zu events, %zu nodes kept)\n", "accounting alone (best)", tally_s, events.size(),
                breakdown.folder_nodes);
    std::printf("  the percentage is the accounting's time over the scan's time without it\n");

    // Writes the answer 20 times, keeping the best time and the size of the last string.
    auto time_json = [](const roomwise::FolderBreakdown& b) {
        std::vector<double> t;
        size_t bytes = 0;
        for (int i = 0; i < 20; ++i) {
            auto t0 = Clock::now();
            bytes = roomwise::breakdown_json(b).size();
            t.push_back(since(t0));
        }
        std::printf("  breakdown answer: %zu nodes, %zu bytes, written in %.2f ms (best of 20)\n", b.folder_nodes,
                    bytes, 1000 * best(t));
    };
    time_json(breakdown);
    {
        // The most a breakdown keeps: every folder as large as it may be,
        // with long names, each kept one with an "其他" node.
        roomwise::FolderTally widest;
        // Takes the root first, as the recorded walk does.
        widest.take_directory();
        // 50,000 folders, the same cap record_events puts on listed folders.
        for (int i = 0; i < 50'000; ++i)
            widest.push_directory("a folder with a fairly long name " + std::to_string(i));
        // Each pass takes a folder, gives it a file and a subfolder that is taken at once and
        // given its own file; the sizes grow with i.
        for (int i = 0; i < 50'000; ++i) {
            widest.take_directory();
            widest.add_file("x.mkv", 1000 + i);
            widest.push_directory("inner");
            widest.take_directory();
            widest.add_file("y.zip", 999 + i);
        }
        // "/largest" is only the root's label; no such path is read.
        time_json(widest.finish("/largest"));
    }

    return 0;
}
