// Times the read-only passes of a relocation over a generated project-like
// tree (walk, count, reference analysis, whole plan, path verification) and
// the rewriting of a copy, and prints the figures.
//
// Environment:
//   ROOMWISE_BENCH_DIR    work folder (default /tmp/roomwise-refs-bench)
//   ROOMWISE_BENCH_FILES  number of regular files (default 50000)
//   ROOMWISE_BENCH_KEEP   1: keep the generated tree for the next run

#include "relocate-core/analysis.h"
#include "relocate-core/plan.h"
#include "relocate-core/rewrite.h"
#include "relocate-core/tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void write_file(const std::string& path, const std::string& content, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        std::exit(1);
    ::close(fd);
}

void mkdirs(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// About one file in twenty is a script in a bin folder naming the tree's own
// environment, one in ten a small JSON or YAML file, the rest plain data;
// a third of them below node_modules.
void generate(const std::string& root, uint64_t files)
{
    mkdirs(root);
    mkdirs(root + "/.venv");
    mkdirs(root + "/.venv/bin");
    write_file(root + "/.venv/pyvenv.cfg", "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + root + "/.venv\n", 0644);
    write_file(root + "/.venv/bin/activate", "VIRTUAL_ENV=\"" + root + "/.venv\"\n", 0644);
    write_file(root + "/.venv/bin/python3", "binary", 0755);
    const uint64_t per_dir = 100;
    std::string data(2048, 'x');
    for (uint64_t i = 0; i < files; ++i) {
        uint64_t d = i / per_dir;
        std::string dir = root + (d % 3 == 0 ? "/node_modules/pkg" : "/src/pkg") + std::to_string(d);
        if (i % per_dir == 0) {
            mkdirs(root + "/node_modules");
            mkdirs(root + "/src");
            mkdirs(dir);
            mkdirs(dir + "/bin");
        }
        if (i % 20 == 0)
            write_file(dir + "/bin/tool" + std::to_string(i), "#!" + root + "/.venv/bin/python3\nprint(1)\n", 0755);
        else if (i % 10 == 1)
            write_file(dir + "/conf" + std::to_string(i) + (i % 20 == 1 ? ".json" : ".yaml"),
                       "{\"cache\": \"/home/someone/.cache\"}\n", 0644);
        else
            write_file(dir + "/data" + std::to_string(i) + ".bin", data, 0644);
    }
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    const std::string dir = std::getenv("ROOMWISE_BENCH_DIR") ? std::getenv("ROOMWISE_BENCH_DIR") : "/tmp/roomwise-refs-bench";
    const uint64_t files = env_number("ROOMWISE_BENCH_FILES", 50000);
    const bool keep = env_number("ROOMWISE_BENCH_KEEP", 0) == 1;
    const std::string source = dir + "/proj";
    const std::string copy = dir + "/copy/proj";
    mkdirs(dir);

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        auto t = Clock::now();
        generate(source, files);
        std::printf("generate      %8.3f s  (%llu files)\n", seconds_since(t), static_cast<unsigned long long>(files));
    }

    auto t = Clock::now();
    relocate::TreeWalk walk = relocate::walk_tree(source);
    double walk_s = seconds_since(t);
    std::printf("walk_tree     %8.3f s  %zu entries, %.0f entries/s\n", walk_s, walk.entries.size(),
                walk.entries.size() / walk_s);

    t = Clock::now();
    uint64_t counted = 0, bytes = 0;
    (void)relocate::count_tree(source, counted, bytes);
    std::printf("count_tree    %8.3f s  %llu files, %llu bytes\n", seconds_since(t),
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(bytes));

    t = Clock::now();
    relocate::ReferenceAnalysis analysis = relocate::analyze_references(source);
    std::printf("analysis      %8.3f s  %zu findings, %zu errors\n", seconds_since(t), analysis.findings.size(),
                analysis.errors.size());

    t = Clock::now();
    relocate::RelocationPlan plan = relocate::plan_relocation(source, dir + "/dest/proj");
    std::printf("plan          %8.3f s  %zu problems, %llu warnings\n", seconds_since(t), plan.problems.size(),
                static_cast<unsigned long long>(plan.warnings));

    // The copy: a plain recursive copy made by the system's tool, then the
    // rewriting and verification the relocation runs on it.
    std::string cmd = "rm -rf '" + dir + "/copy' && mkdir -p '" + dir + "/copy' && cp -a '" + source + "' '" + copy + "'";
    if (std::system(cmd.c_str()) != 0)
        return 1;
    t = Clock::now();
    relocate::RewriteReport rewritten = relocate::rewrite_references(source, copy);
    std::printf("rewrite       %8.3f s  %zu files written, %zu errors\n", seconds_since(t), rewritten.rewritten.size(),
                rewritten.errors.size());

    t = Clock::now();
    relocate::VerifyReport verified = relocate::verify_paths(copy);
    std::printf("verify_paths  %8.3f s  %llu checked, status %s\n", seconds_since(t),
                static_cast<unsigned long long>(verified.checked), std::string(relocate::status_text(verified.status)).c_str());

    if (!keep) {
        std::string rm = "rm -rf '" + dir + "'";
        (void)std::system(rm.c_str());
    }
    return 0;
}
