// Times the scan job against common disk-usage and file-finding tools on a
// generated home-folder-like tree, warm and with dropped caches, as whole
// processes side by side, and prints files per second, ratios and peak
// memory.
//
//   scan-bench --cli PATH/roomwise-cli [--root DIR] [--files N] [--dirs N]
//              [--warm-runs N] [--cold-runs N] [--regenerate]

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Options {
    std::string cli;
    std::string root = "/var/tmp/roomwise-scan-bench";
    size_t files = 200'000;
    size_t dirs = 20'000;
    int warm_runs = 3;
    int cold_runs = 2;
    bool regenerate = false;
};

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "scan-bench: %s\n", text.c_str());
    std::exit(2);
}

void mkdir_or_die(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        die("mkdir " + path + ": " + std::strerror(errno));
}

void sparse_file(const std::string& path, uint64_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("create " + path + ": " + std::strerror(errno));
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        die("truncate " + path + ": " + std::strerror(errno));
    ::close(fd);
}

struct TreeFacts {
    size_t regular_files = 0; // everything a plain walk meets
    size_t countable = 0;     // what the scan counts (not hidden, not in packages)
    size_t folders = 0;
    size_t links = 0;
};

// A home-folder-like tree: the usual top folders, a random tree of project
// and document folders below them, hidden folders (.git, .cache), packages
// (.app bundles, node_modules, a Library), links to files and folders, names
// that are not UTF-8, and sparse files of a wide spread of sizes, so that it
// needs little disk.
TreeFacts generate(const std::string& base, size_t total_files, size_t total_dirs)
{
    std::mt19937_64 rng(20261213);
    auto uniform = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    TreeFacts facts;
    mkdir_or_die(base);

    struct Dir {
        std::string path;
        bool skipped;
    };
    std::vector<Dir> dirs;
    for (const char* top : {"Documents", "Downloads", "Pictures", "Music", "Movies", "Projects", "Desktop"}) {
        dirs.push_back({base + "/" + top, false});
        mkdir_or_die(dirs.back().path);
    }
    // About 2% of the folders are leaves the scan never enters.
    const char* skipped_names[] = {".git", ".cache", "node_modules", "Tool.app", "Library", ".venv", "Plugin.bundle"};
    size_t skipped_dirs = total_dirs / 50;
    size_t plain_dirs = total_dirs - skipped_dirs - dirs.size();
    std::vector<size_t> plain;
    for (size_t i = 0; i < dirs.size(); ++i)
        plain.push_back(i);
    for (size_t i = 0; i < plain_dirs; ++i) {
        // A random recursive tree: depth grows like a logarithm, with a bias
        // towards recent folders for some deeper chains.
        size_t parent = (uniform(4) == 0 && plain.size() > 8) ? plain[plain.size() - 1 - uniform(8)] : plain[uniform(plain.size())];
        std::string name;
        switch (uniform(20)) {
        case 0: name = "caf\xe9-" + std::to_string(i); break; // not UTF-8
        case 1: name = "项目 " + std::to_string(i); break;
        case 2: name = "Photos " + std::to_string(i); break;
        default: name = "folder-" + std::to_string(i);
        }
        dirs.push_back({dirs[parent].path + "/" + name, false});
        mkdir_or_die(dirs.back().path);
        plain.push_back(dirs.size() - 1);
    }
    for (size_t i = 0; i < skipped_dirs; ++i) {
        size_t parent = plain[uniform(plain.size())];
        std::string name = skipped_names[i % std::size(skipped_names)];
        std::string path = dirs[parent].path + "/" + name;
        if (::mkdir(path.c_str(), 0755) != 0) {
            // That parent has one already: another package name instead.
            path = dirs[parent].path + "/Tool" + std::to_string(i) + ".app";
            mkdir_or_die(path);
        }
        dirs.push_back({path, true});
    }
    facts.folders = dirs.size() + 1;

    const char* exts[] = {"txt", "jpg", "png", "pdf", "log", "zip", "mp4", "mov", "dmg", "js", "py", "md", "json",
                          "heic", "docx", "gz", "iso", "mkv", "csv", "html"};
    size_t skipped_files = total_files / 40;
    std::vector<std::string> some_files;
    for (size_t i = 0; i < total_files; ++i) {
        bool in_skipped = i < skipped_files;
        const Dir& dir = in_skipped ? dirs[dirs.size() - 1 - uniform(skipped_dirs)] : dirs[plain[uniform(plain.size())]];
        std::string name;
        uint64_t pick = uniform(100);
        if (pick == 0)
            name = ".DS_Store" + std::to_string(i); // hidden file
        else if (pick == 1)
            name = "r\xe9sum\xe9-" + std::to_string(i) + ".pdf"; // not UTF-8
        else
            name = "file-" + std::to_string(i) + "." + exts[uniform(std::size(exts))];
        uint64_t size;
        uint64_t band = uniform(1000);
        if (band < 700)
            size = uniform(16 * 1024);
        else if (band < 950)
            size = 16 * 1024 + uniform(4 << 20);
        else if (band < 999)
            size = (4ull << 20) + uniform(508ull << 20);
        else
            size = (1ull << 30) + uniform(7ull << 30);
        std::string path = dir.path + "/" + name;
        sparse_file(path, size);
        ++facts.regular_files;
        if (!in_skipped && pick != 0)
            ++facts.countable;
        if (uniform(100) == 0)
            some_files.push_back(path);
    }
    // Links to files and folders, which the scan passes over.
    for (size_t i = 0; i < total_files / 100; ++i) {
        std::string target = (i % 2 == 0 && !some_files.empty()) ? some_files[uniform(some_files.size())]
                                                                  : dirs[plain[uniform(plain.size())]].path;
        std::string link = dirs[plain[uniform(plain.size())]].path + "/link-" + std::to_string(i);
        if (::symlink(target.c_str(), link.c_str()) == 0)
            ++facts.links;
    }
    return facts;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = 0;
    std::string note;
};

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<char*> c_args(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (auto& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// A peer tool: output to /dev/null, timed from fork to exit.
Run run_tool(std::vector<std::string> args)
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        auto argv = c_args(args);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = since(t0);
    r.peak_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Our scan job, run to its end through the command adapter: choose the
// folder, start the scan, then ask for snapshots until the job has ended.
Run run_ours(const Options& o, const std::string& folder)
{
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        die("pipe");
    std::string home = o.root + "/home";
    std::string data = o.root + "/xdg";
    mkdir_or_die(data);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        std::vector<std::string> args{o.cli, "commands"};
        auto argv = c_args(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    FILE* answers = ::fdopen(out_pipe[0], "r");
    auto send = [&](const nlohmann::json& request) {
        std::string line = request.dump() + "\n";
        if (::write(in_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            die("write to roomwise-cli");
    };
    auto answer = [&]() -> nlohmann::json {
        std::string line;
        int c;
        while ((c = std::fgetc(answers)) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (line.empty())
            die("roomwise-cli ended without an answer");
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("error"))
            die("roomwise-cli: " + j["error"].dump());
        nlohmann::json ok = j["ok"];
        if (ok.is_string() && ok.get<std::string>().starts_with("{"))
            ok = nlohmann::json::parse(ok.get<std::string>());
        return ok;
    };
    Run r;
    send({{"cmd", "choose_folder"}, {"args", {{"kind", "scan"}}}, {"pick", folder}});
    answer();
    send({{"cmd", "start_scan"}, {"args", nlohmann::json::object()}});
    answer();
    for (;;) {
        send({{"cmd", "snapshot"}, {"args", nlohmann::json::object()}});
        nlohmann::json snap = answer();
        const auto& job = snap["job"];
        if (job.value("status", "") != "running") {
            if (job.value("status", "") != "completed")
                r.note = "job " + job.value("status", std::string("?")) + ": " + job.value("message", std::string());
            else if (snap["scan"].is_object())
                r.note = "files " + std::to_string(snap["scan"].value("files", 0ull)) + ", listed " +
                         std::to_string(snap["scan"]["items"].size()) + ", warnings " +
                         std::to_string(snap["scan"]["warnings"].size());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(in_pipe[1]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    std::fclose(answers);
    r.seconds = since(t0);
    r.peak_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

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

bool have(const std::string& tool)
{
    std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--cli") o.cli = next();
        else if (a == "--root") o.root = next();
        else if (a == "--files") o.files = std::stoul(next());
        else if (a == "--dirs") o.dirs = std::stoul(next());
        else if (a == "--warm-runs") o.warm_runs = std::stoi(next());
        else if (a == "--cold-runs") o.cold_runs = std::stoi(next());
        else if (a == "--regenerate") o.regenerate = true;
        else die("unknown argument " + a);
    }
    if (o.cli.empty() || ::access(o.cli.c_str(), X_OK) != 0)
        die("--cli must name the roomwise-cli binary");
    mkdir_or_die(o.root);
    mkdir_or_die(o.root + "/home");
    std::string tree = o.root + "/home/bench-tree";
    std::string marker = o.root + "/generated-" + std::to_string(o.files) + "-" + std::to_string(o.dirs) + ".json";
    TreeFacts facts;
    if (o.regenerate || ::access(marker.c_str(), F_OK) != 0) {
        std::system(("rm -rf '" + tree + "' '" + o.root + "'/generated-*.json").c_str());
        auto t0 = std::chrono::steady_clock::now();
        facts = generate(tree, o.files, o.dirs);
        std::printf("generated %s in %.1f s\n", tree.c_str(), since(t0));
        nlohmann::json m = {{"regular_files", facts.regular_files}, {"countable", facts.countable},
                            {"folders", facts.folders}, {"links", facts.links}};
        FILE* f = std::fopen(marker.c_str(), "w");
        std::fputs(m.dump().c_str(), f);
        std::fclose(f);
    } else {
        FILE* f = std::fopen(marker.c_str(), "r");
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(f);
        auto m = nlohmann::json::parse(text);
        facts = {m["regular_files"], m["countable"], m["folders"], m["links"]};
    }
    std::printf("tree: %s\n  %zu regular files (%zu that the scan counts), %zu folders, %zu links; %u CPUs\n",
                tree.c_str(), facts.regular_files, facts.countable, facts.folders, facts.links,
                std::thread::hardware_concurrency());

    struct Tool {
        std::string name;
        std::vector<std::string> args; // empty: ours
        std::vector<double> warm, cold;
        long peak_kib = 0;
        std::string note;
    };
    std::vector<Tool> tools;
    tools.push_back({"roomwise scan", {}});
    if (have("du")) tools.push_back({"du -s --apparent-size", {"du", "-s", "--apparent-size", tree}});
    if (have("ncdu")) tools.push_back({"ncdu -0 -o /dev/null", {"ncdu", "-0", "-o", "/dev/null", tree}});
    if (have("gdu")) tools.push_back({"gdu -n -p -c", {"gdu", "-n", "-p", "-c", tree}});
    if (have("fdfind")) tools.push_back({"fdfind -u -t f", {"fdfind", "-u", "-t", "f", ".", tree}});
    if (have("find")) tools.push_back({"find -printf '%s'", {"find", tree, "-printf", "%s\\n"}});
    for (const char* missing : {"ncdu", "gdu", "fdfind"})
        if (!have(missing))
            std::printf("  (%s not installed: run scripts/install-deps.sh with ROOMWISE_BENCH_DEPS=1)\n", missing);

    auto run = [&](Tool& t) {
        Run r = t.args.empty() ? run_ours(o, tree) : run_tool(t.args);
        t.peak_kib = std::max(t.peak_kib, r.peak_kib);
        if (r.status != 0)
            t.note = "exit status " + std::to_string(r.status);
        else if (!r.note.empty())
            t.note = r.note;
        return r.seconds;
    };

    // Warm: one run each to fill the caches, then rounds in turn.
    for (auto& t : tools)
        run(t);
    for (int i = 0; i < o.warm_runs; ++i)
        for (auto& t : tools)
            t.warm.push_back(run(t));
    bool cold = o.cold_runs > 0 && drop_caches();
    if (cold) {
        for (int i = 0; i < o.cold_runs; ++i)
            for (auto& t : tools) {
                drop_caches();
                t.cold.push_back(run(t));
            }
    } else if (o.cold_runs > 0) {
        std::printf("  cold runs skipped: dropping the caches needs root\n");
    }

    double ours_warm = median(tools[0].warm), ours_cold = median(tools[0].cold);
    double files = static_cast<double>(facts.regular_files);
    std::printf("\n%-24s %9s %11s %8s %9s %11s %8s %9s\n", "tool", "warm s", "files/s", "x ours", "cold s", "files/s",
                "x ours", "peak MiB");
    double best_warm_peer = 1e9, best_cold_peer = 1e9;
    for (const auto& t : tools) {
        double w = median(t.warm), c = median(t.cold);
        if (&t != &tools[0]) {
            best_warm_peer = std::min(best_warm_peer, w);
            if (cold)
                best_cold_peer = std::min(best_cold_peer, c);
        }
        std::printf("%-24s %9.3f %11.0f %8.2f", t.name.c_str(), w, files / w, w / ours_warm);
        if (cold)
            std::printf(" %9.3f %11.0f %8.2f", c, files / c, c / ours_cold);
        else
            std::printf(" %9s %11s %8s", "-", "-", "-");
        std::printf(" %9.1f  %s\n", t.peak_kib / 1024.0, t.note.c_str());
    }
    std::printf("\n(x ours: the tool's time as a multiple of the scan's; files/s counts every regular file in the "
                "tree)\n");
    std::printf("goal warm: faster than every peer ........ %s (fastest peer %.2fx)\n",
                best_warm_peer > ours_warm ? "met" : "NOT met", best_warm_peer / ours_warm);
    if (cold)
        std::printf("goal cold: 2x faster than the fastest peer . %s (fastest peer %.2fx)\n",
                    best_cold_peer >= 2 * ours_cold ? "met" : "NOT met", best_cold_peer / ours_cold);
    std::printf("goal memory: peak under 64 MiB ............ %s (%.1f MiB)\n",
                tools[0].peak_kib < 64 * 1024 ? "met" : "NOT met", tools[0].peak_kib / 1024.0);
    return 0;
}
