// Times the scan job against common disk-usage and file-finding tools on a
// generated home-folder-like tree, warm and with dropped caches, as whole
// processes side by side, and prints files per second, ratios and peak
// memory.
//
//   scan-bench --cli [LABEL=]PATH/roomwise-cli [--cli ...] [--ref scan-ref-walk]
//              [--tree plain|home] [--root DIR] [--files N] [--dirs N]
//              [--warm-runs N] [--cold-runs N] [--tiny-runs N] [--regenerate] [--as-built]
//
// Our binaries are timed as the package installs them, stripped copies,
// unless --as-built is given.
// Several --cli builds (e.g. before=... after=...) run in the same rounds.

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
    std::vector<std::pair<std::string, std::string>> clis; // label, roomwise-cli binary
    std::string ref;                                      // scan-ref-walk binary
    std::string root = "/var/tmp/roomwise-scan-bench";
    std::string tree = "plain";                           // "plain" or "home"
    size_t files = 200'000;
    size_t dirs = 20'000;
    int warm_runs = 5;
    int cold_runs = 3;
    int tiny_runs = 30;
    bool regenerate = false;
    bool as_built = false; // time the binaries as given instead of stripped copies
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

// Sparse file sizes with a wide spread: mostly small, a few very large.
uint64_t file_size(std::mt19937_64& rng)
{
    auto uniform = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    uint64_t band = uniform(1000);
    if (band < 700)
        return uniform(16 * 1024);
    if (band < 950)
        return 16 * 1024 + uniform(4 << 20);
    if (band < 999)
        return (4ull << 20) + uniform(508ull << 20);
    return (1ull << 30) + uniform(7ull << 30);
}

// A tree every tool walks alike: a random tree of folders and files with
// plain names, no hidden or skipped names and no links, so the figures
// compare the same work.
TreeFacts generate_plain(const std::string& base, size_t total_files, size_t total_dirs)
{
    std::mt19937_64 rng(20261214);
    auto uniform = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    TreeFacts facts;
    mkdir_or_die(base);
    std::vector<std::string> dirs{base};
    for (size_t i = 1; i < total_dirs; ++i) {
        size_t parent = (uniform(4) == 0 && dirs.size() > 8) ? dirs.size() - 1 - uniform(8) : uniform(dirs.size());
        dirs.push_back(dirs[parent] + "/folder-" + std::to_string(i));
        mkdir_or_die(dirs.back());
    }
    const char* exts[] = {"txt", "jpg", "pdf", "log", "zip", "mp4", "dmg", "js", "py", "md"};
    for (size_t i = 0; i < total_files; ++i) {
        const std::string& dir = dirs[uniform(dirs.size())];
        sparse_file(dir + "/file-" + std::to_string(i) + "." + exts[uniform(std::size(exts))], file_size(rng));
    }
    facts.regular_files = facts.countable = total_files;
    facts.folders = dirs.size();
    return facts;
}

// A home-folder-like tree (70% of the files in hidden folders and packages): the usual top folders, a random tree of project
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
    // About 2% of the folders are ones the scan never enters.
    const char* skipped_names[] = {".git", ".cache", "node_modules", "Tool.app", "Library", ".venv", "Plugin.bundle"};
    size_t skipped_dirs = total_dirs / 50;
    // Below them, most of the folders: nested package trees.
    size_t skipped_subdirs = total_dirs * 6 / 10;
    size_t plain_dirs = total_dirs - skipped_dirs - skipped_subdirs - dirs.size();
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
    for (size_t i = 0; i < skipped_subdirs; ++i) {
        const Dir& parent = dirs[dirs.size() - 1 - uniform(skipped_dirs + i)];
        std::string path = parent.path + "/pkg-" + std::to_string(i);
        mkdir_or_die(path);
        dirs.push_back({path, true});
    }
    skipped_dirs += skipped_subdirs;
    facts.folders = dirs.size() + 1;

    const char* exts[] = {"txt", "jpg", "png", "pdf", "log", "zip", "mp4", "mov", "dmg", "js", "py", "md", "json",
                          "heic", "docx", "gz", "iso", "mkv", "csv", "html"};
    // Most files sit where the scan never goes, as in a developer's home:
    // .git, .cache, node_modules, virtual environments, packages.
    size_t skipped_files = total_files * 7 / 10;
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
    double cpu_seconds = 0; // user and system time of the whole process, all threads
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

// One whole process, output to /dev/null, timed from fork to exit. `home`
// (when set) becomes HOME, with a data folder of its own.
Run run_tool(std::vector<std::string> args, const std::string& home = {})
{
    // A short pause before each run: runs given precedence over other work
    // (chrt) get a share of every second, and one that began right after
    // another would find it used up and be held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (!home.empty()) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        }
        auto argv = c_args(args);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = since(t0);
    r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.peak_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a command prints, for a check that the scan saw the tree.
std::string first_line_of(const std::vector<std::string>& args, const std::string& home)
{
    std::string cmd = "HOME='" + home + "' XDG_DATA_HOME='" + home + "/.local/share'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string text;
    for (int c; (c = std::fgetc(p)) != EOF;)
        text += static_cast<char>(c);
    ::pclose(p);
    return text;
}

// A copy of `binary` as the package installs it: stripped. A local build's
// debug information is most of its file, and a cold start reads it along
// with the code (the disk's read-ahead takes megabytes at once), which no
// installed copy does.
std::string shipped_copy(const std::string& binary, const std::string& dir, size_t index)
{
    std::string copy = dir + "/timed-" + std::to_string(index) + "-" + binary.substr(binary.rfind('/') + 1);
    Run r = run_tool({"strip", "-o", copy, binary});
    if (r.status != 0)
        die("strip -o " + copy + " " + binary + " failed (exit status " + std::to_string(r.status) +
            "); --as-built times the binaries as given");
    return copy;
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
        if (a == "--cli") {
            std::string v = next();
            size_t eq = v.find('=');
            o.clis.emplace_back(eq == std::string::npos ? "roomwise" : v.substr(0, eq),
                                eq == std::string::npos ? v : v.substr(eq + 1));
        }
        else if (a == "--ref") o.ref = next();
        else if (a == "--tree") o.tree = next();
        else if (a == "--root") o.root = next();
        else if (a == "--files") o.files = std::stoul(next());
        else if (a == "--dirs") o.dirs = std::stoul(next());
        else if (a == "--warm-runs") o.warm_runs = std::stoi(next());
        else if (a == "--cold-runs") o.cold_runs = std::stoi(next());
        else if (a == "--tiny-runs") o.tiny_runs = std::stoi(next());
        else if (a == "--regenerate") o.regenerate = true;
        else if (a == "--as-built") o.as_built = true;
        else die("unknown argument " + a);
    }
    if (o.clis.empty())
        die("--cli [LABEL=]PATH must name a roomwise-cli binary (repeat it to compare builds)");
    for (const auto& [label, cli] : o.clis)
        if (::access(cli.c_str(), X_OK) != 0)
            die("not an executable: " + cli);
    if (o.tree != "plain" && o.tree != "home")
        die("--tree is plain or home");
    mkdir_or_die(o.root);
    const std::string home = o.root + "/home";
    mkdir_or_die(home);
    mkdir_or_die(home + "/.local");
    mkdir_or_die(home + "/.local/share");
    std::string tree = home + "/bench-" + o.tree;
    std::string marker = o.root + "/generated-" + o.tree + "-" + std::to_string(o.files) + "-" +
                         std::to_string(o.dirs) + ".json";
    TreeFacts facts;
    if (o.regenerate || ::access(marker.c_str(), F_OK) != 0) {
        std::system(("rm -rf '" + tree + "' '" + o.root + "'/generated-" + o.tree + "-*.json").c_str());
        auto t0 = std::chrono::steady_clock::now();
        facts = o.tree == "plain" ? generate_plain(tree, o.files, o.dirs) : generate(tree, o.files, o.dirs);
        ::sync();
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
    std::printf("tree (%s): %s\n  %zu regular files (%zu that the scan counts), %zu folders, %zu links; %u CPUs\n",
                o.tree == "plain" ? "no hidden or skipped names" : "home-like: hidden folders, packages, node_modules",
                tree.c_str(), facts.regular_files, facts.countable, facts.folders, facts.links,
                std::thread::hardware_concurrency());

    if (!o.as_built) {
        size_t index = 0;
        for (auto& [label, cli] : o.clis)
            cli = shipped_copy(cli, o.root, index++);
        if (!o.ref.empty())
            o.ref = shipped_copy(o.ref, o.root, index++);
        std::printf("  timed as installed: stripped copies in %s\n", o.root.c_str());
    }

    // Each build must see the tree as counted before any time is taken.
    for (const auto& [label, cli] : o.clis) {
        std::string out = first_line_of({cli, "scan", "--json", tree}, home);
        auto j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            die(label + ": scan --json printed no JSON object");
        uint64_t files = j.value("files", 0ull);
        std::printf("  %s: scan counts %llu files, %zu warnings%s\n", label.c_str(),
                    static_cast<unsigned long long>(files), j.value("warnings", nlohmann::json::array()).size(),
                    files == facts.countable ? "" : "  << DIFFERS FROM THE TREE");
    }

    struct Tool {
        std::string name;
        std::vector<std::string> args;
        bool ours = false;
        std::vector<double> warm, cold;
        std::vector<double> warm_cpu; // processor time of the warm rounds
        long peak_kib = 0;
        std::string note;
    };
    std::vector<Tool> tools;
    for (const auto& [label, cli] : o.clis)
        tools.push_back({label + ": scan --json", {cli, "scan", "--json", tree}, true});
    if (have("fdfind")) tools.push_back({"fdfind -u -t f", {"fdfind", "-u", "-t", "f", ".", tree}});
    if (have("du")) tools.push_back({"du -s --apparent-size", {"du", "-s", "--apparent-size", tree}});
    if (have("ncdu")) tools.push_back({"ncdu -0 -o /dev/null", {"ncdu", "-0", "-o", "/dev/null", tree}});
    if (have("find")) tools.push_back({"find -printf '%s'", {"find", tree, "-printf", "%s\\n"}});
    if (have("gdu")) tools.push_back({"gdu -n -p -c", {"gdu", "-n", "-p", "-c", tree}});
    if (!o.ref.empty()) {
        tools.push_back({"reference walk, 2 threads", {o.ref, "2", tree}});
        tools.push_back({"reference walk, 32 threads", {o.ref, "32", tree}});
    }
    for (const char* missing : {"ncdu", "gdu", "fdfind"})
        if (!have(missing))
            std::printf("  (%s not installed: run scripts/install-deps.sh with ROOMWISE_BENCH_DEPS=1)\n", missing);

    auto run = [&](Tool& t) {
        Run r = run_tool(t.args, t.ours ? home : std::string());
        t.peak_kib = std::max(t.peak_kib, r.peak_kib);
        if (r.status != 0)
            t.note = "exit status " + std::to_string(r.status);
        return r;
    };
    auto find_tool = [&](std::string_view prefix) -> const Tool* {
        for (const auto& t : tools)
            if (t.name.starts_with(prefix))
                return &t;
        return nullptr;
    };

    // Warm: one run each to fill the caches, then rounds in turn.
    for (auto& t : tools)
        run(t);
    for (int i = 0; i < o.warm_runs; ++i)
        for (auto& t : tools) {
            Run r = run(t);
            t.warm.push_back(r.seconds);
            t.warm_cpu.push_back(r.cpu_seconds);
        }
    bool cold = o.cold_runs > 0 && drop_caches();
    if (cold) {
        for (int i = 0; i < o.cold_runs; ++i)
            for (auto& t : tools) {
                drop_caches();
                t.cold.push_back(run(t).seconds);
            }
    } else if (o.cold_runs > 0) {
        std::printf("  cold runs skipped: dropping the caches needs root\n");
    }

    const Tool* fd = find_tool("fdfind");
    const Tool* ref2 = find_tool("reference walk, 2");
    const Tool* ref32 = find_tool("reference walk, 32");
    auto ratio = [](double a, const Tool* b, bool is_cold) {
        if (!b)
            return std::string("-");
        double d = median(is_cold ? b->cold : b->warm);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", d > 0 ? a / d : 0.0);
        return std::string(buf);
    };
    std::printf("\nmedians of %d warm and %d cold rounds, run in turn; whole processes; cpu s: processor time\n"
                "(user + system, all threads) of a warm run, which other load on the machine hardly changes\n",
                o.warm_runs, cold ? o.cold_runs : 0);
    std::printf("%-30s %8s %7s %7s %7s %8s %7s %8s %9s\n", "tool", "warm s", "x fd", "x ref2", "cpu s", "cold s",
                "x fd", "x ref32", "peak MiB");
    for (const auto& t : tools) {
        double w = median(t.warm), c = median(t.cold);
        std::printf("%-30s %8.3f %7s %7s %7.3f", t.name.c_str(), w, ratio(w, fd, false).c_str(),
                    ratio(w, ref2, false).c_str(), median(t.warm_cpu));
        if (cold)
            std::printf(" %8.3f %7s %8s", c, ratio(c, fd, true).c_str(), ratio(c, ref32, true).c_str());
        else
            std::printf(" %8s %7s %8s", "-", "-", "-");
        std::printf(" %9.1f  %s\n", t.peak_kib / 1024.0, t.note.c_str());
    }

    // Goals, for every build given.
    for (const auto& t : tools) {
        if (!t.ours)
            continue;
        double w = median(t.warm), c = median(t.cold);
        std::printf("\n%s\n", t.name.c_str());
        if (o.tree == "plain") {
            if (fd)
                std::printf("  warm: at most 0.7x fd ............. %s (%.2fx)\n",
                            w <= 0.7 * median(fd->warm) ? "met" : "NOT met", w / median(fd->warm));
            if (ref2)
                std::printf("  warm, against the 2-thread walk: %.2fx its time, %.2fx its processor time\n",
                            w / median(ref2->warm), median(t.warm_cpu) / median(ref2->warm_cpu));
            if (cold && ref32)
                std::printf("  cold: at most 1.05x 32-thread walk  %s (%.2fx)\n",
                            c <= 1.05 * median(ref32->cold) ? "met" : "NOT met", c / median(ref32->cold));
        } else {
            double best_warm = 1e9, best_cold = 1e9;
            for (const auto& p : tools)
                if (!p.ours && !p.name.starts_with("reference")) {
                    best_warm = std::min(best_warm, median(p.warm));
                    if (cold)
                        best_cold = std::min(best_cold, median(p.cold));
                }
            std::printf("  home-like tree, where the scan walks less by design: fastest peer takes %.1fx the "
                        "scan's time warm",
                        best_warm / w);
            if (cold)
                std::printf(", %.1fx cold", best_cold / c);
            std::printf("\n");
        }
        std::printf("  memory: peak under 64 MiB ......... %s (%.1f MiB)\n", t.peak_kib < 64 * 1024 ? "met" : "NOT met",
                    t.peak_kib / 1024.0);
    }

    // A folder holding one file: the whole process, start to exit.
    if (o.tiny_runs > 0) {
        std::string tiny = home + "/one-file";
        mkdir_or_die(tiny);
        sparse_file(tiny + "/only.txt", 1234);
        std::printf("\nscan of a folder holding one file, whole process, median of %d runs in turn\n", o.tiny_runs);
        std::vector<std::vector<double>> times(o.clis.size());
        for (int i = 0; i < o.tiny_runs; ++i)
            for (size_t k = 0; k < o.clis.size(); ++k)
                times[k].push_back(run_tool({o.clis[k].second, "scan", "--json", tiny}, home).seconds);
        for (size_t k = 0; k < o.clis.size(); ++k) {
            double m = median(times[k]);
            std::printf("  %-28s %7.1f ms (fastest %.1f ms)  goal at most 15 ms: %s\n", o.clis[k].first.c_str(),
                        m * 1000, *std::min_element(times[k].begin(), times[k].end()) * 1000,
                        m <= 0.015 ? "met" : "NOT met");
        }
        if (have("hyperfine")) {
            std::string cmd = "HOME='" + home + "' XDG_DATA_HOME='" + home + "/.local/share' hyperfine -N -w 3 -r " +
                              std::to_string(o.tiny_runs);
            for (const auto& [label, cli] : o.clis)
                cmd += " -n '" + label + "' '" + cli + " scan --json " + tiny + "'";
            std::printf("\nhyperfine:\n");
            std::fflush(stdout);
            std::system(cmd.c_str());
        }
    }
    return 0;
}
