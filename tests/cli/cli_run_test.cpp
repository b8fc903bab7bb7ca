// roomwise-cli as a user runs it: each test starts the program with its own
// HOME, data folder (XDG_DATA_HOME), TMPDIR and XDG_RUNTIME_DIR inside a
// temporary tree.

#include "cli_process.h"
#include "text_format.h"

#include "roomwise/instance_lock.h"
#include "temp_tree.h"
#include "test_mount.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using cli_test::CliProcess;
using cli_test::Launch;
using cli_test::Outcome;
using nlohmann::json;
using testing_support::describe_tree;
using testing_support::read_text;
using testing_support::TempTree;

namespace {

// The exact text of the location-policy refusal; tests look for it as a substring of stdout or
// stderr.
constexpr const char* outside_home_text =
    "内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。";
constexpr const char* already_running = "Roomwise AI 已在运行";
// The job's cancellation message, expected both on the terminal and in the recorded history entry.
constexpr const char* cancelled_text = "cancelled; source preserved, partial target retained";

// access() follows links, so a dangling link counts as missing here.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// getline strips each '\n' and a final newline adds no empty line, so "a\nb\n" gives two lines;
// this is how tests count one JSON document per line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Returns the first line that contains the fragment, or an empty string, which callers treat as
// "not found".
std::string line_with(const std::string& text, const std::string& fragment)
{
    for (const auto& line : lines_of(text))
        if (line.find(fragment) != std::string::npos)
            return line;
    return {};
}

// Members are initialized in declaration order, so the tree exists before home, xdg and tmp are
// created inside it, and each test gets a fresh tree.
class Cli : public ::testing::Test {
protected:
    TempTree t;
    std::string home = t.mkdirp("home");
    std::string xdg = t.mkdirp("xdg");
    std::string tmp = t.mkdirp("tmp");
    // Private, as a session's runtime folder is.
    std::string runtime = [this] {
        std::string path = t.mkdirp("run");
        ::chmod(path.c_str(), 0700);
        return path;
    }();

    std::string data() const { return xdg + "/ai.roomwise.beta"; }
    std::string history_file() const { return data() + "/history.json"; }

    // This is the entire environment, with nothing inherited. TZ=UTC fixes how history ids print
    // as dates: id 1767603787000 in milliseconds shows as 2026/1/5 9:03:07.
    std::map<std::string, std::string> env() const
    {
        return {{"HOME", home},          {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp},
                {"XDG_RUNTIME_DIR", runtime}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    }
    // The default empty string closes standard input at once; passing nullopt keeps it open for a
    // process that must keep running.
    Launch launch(std::vector<std::string> args, std::optional<std::string> input = std::string()) const
    {
        return Launch{std::move(args), env(), std::move(input)};
    }
    Outcome run(std::vector<std::string> args, std::string input = {}) const
    {
        return cli_test::run_cli(launch(std::move(args), std::move(input)));
    }
    // The one-shot subcommands keep their jobs in memory: nothing of theirs
    // may be left in the temporary folders.
    void expect_no_leftovers() const
    {
        // Each check lists what is left on failure, so a stray file is visible in the test output.
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in TMPDIR: " << describe_tree(tmp);
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << "left in XDG_RUNTIME_DIR: " << describe_tree(runtime);
    }
    // The names in the data folder; none when it does not exist.
    std::set<std::string> data_folder_names() const
    {
        // The error_code overload makes a missing data folder give an empty set instead of
        // throwing.
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(data(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Downloads: three counted files, and things the scan passes over.
    std::string make_downloads() const
    {
        // Only these three files are counted: 5000 + 3000 + 1536 = 9536 bytes. The hidden file,
        // the file under node_modules and the link are all passed over by the scan.
        t.write("home/Downloads/big.iso", std::string(5000, 'i'));
        t.write("home/Downloads/movie.mkv", std::string(3000, 'm'));
        t.write("home/Downloads/sub/notes.txt", std::string(1536, 'n'));
        t.write("home/Downloads/.hidden", std::string(9999, 'h'));
        t.write("home/Downloads/node_modules/pkg.zip", std::string(8000, 'z'));
        t.symlink("home/Downloads/link.iso", "big.iso");
        return t.path("home/Downloads");
    }

    // A project with a nested folder, a link and a script that uses env.
    std::string make_project() const
    {
        // Three regular files and one link; the plan reports 4 files, so the link is counted there
        // even though a scan skips links.
        t.write("home/proj/readme.md", "hello\n");
        t.write("home/proj/src/main.py", "#!/usr/bin/env python3\nprint(1)\n", 0755);
        t.write("home/proj/data/blob.bin", std::string(70000, 'b'));
        t.symlink("home/proj/latest", "data/blob.bin");
        t.mkdirp("home/Backup");
        return t.path("home/proj");
    }
};

// ---------------------------------------------------------------- usage

TEST_F(Cli, UsageAndHelp)
{
    // on_stdout says where the fragment must appear: help text goes to standard output, errors to
    // standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* fragment;
        bool on_stdout;
    };
    // A missing argument, an extra one, a bad --top value or an option foreign to the subcommand
    // is a usage error with status 2; the last case is relocate without --yes and with a closed
    // standard input.
    const Case cases[] = {
        {{}, 2, "缺少子命令", false},
        {{"frobnicate"}, 2, "未知子命令 frobnicate", false},
        {{"--help"}, 0, "relocate SOURCE DESTINATION [--yes] [--json]", true},
        {{"scan", "--help"}, 0, "--top N", true},
        {{"plan", "--help"}, 0, "roomwise-cli plan SOURCE DESTINATION [--json]", true},
        {{"relocate", "--help"}, 0, "--yes", true},
        {{"history", "--help"}, 0, "roomwise-cli history [--json]", true},
        {{"commands", "--help"}, 0, "choose_folder", true},
        {{"scan"}, 2, "缺少参数", false},
        {{"scan", "a", "b"}, 2, "多余的参数 b", false},
        {{"scan", "--top", "x", "a"}, 2, "--top 需要一个非负整数", false},
        {{"scan", "--top=-1", "a"}, 2, "--top 需要一个非负整数", false},
        {{"scan", "a", "--top"}, 2, "--top 需要一个数字", false},
        {{"scan", "--yes", "a"}, 2, "未知选项 --yes", false},
        {{"plan", "a"}, 2, "缺少参数", false},
        {{"plan", "--yes", "a", "b"}, 2, "未知选项 --yes", false},
        {{"relocate", "a"}, 2, "缺少参数", false},
        {{"history", "x"}, 2, "多余的参数 x", false},
        {{"commands", "--json"}, 2, "未知选项 --json", false},
        // Nobody could answer the question: refused before any work.
        {{"relocate", "a", "b"}, 2, "--yes", false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        const std::string& where = c.on_stdout ? r.out : r.err;
        EXPECT_NE(where.find(c.fragment), std::string::npos) << shown << "\nout: " << r.out << "\nerr: " << r.err;
        // Every usage error must also print the usage text.
        if (c.status == 2)
            EXPECT_NE(r.err.find("用法："), std::string::npos) << shown;
    }
    // No form of bad usage may create the data folder.
    EXPECT_FALSE(exists(data()));
    expect_no_leftovers();
}

// ---------------------------------------------------------------- scan

TEST_F(Cli, ScanPrintsTotalsAndTheLargestFilesAligned)
{
    const std::string downloads = make_downloads();
    const Outcome r = run({"scan", downloads});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("扫描文件夹：" + downloads + "\n"), std::string::npos) << r.out;
    // 5000 + 3000 + 1536 bytes; the hidden file, node_modules and the link are not counted.
    EXPECT_NE(r.out.find("共 3 个文件 · 9.3 KB · 清单 3 项"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("警告"), std::string::npos);
    EXPECT_EQ(r.out.find("pkg.zip"), std::string::npos);
    EXPECT_EQ(r.out.find("link.iso"), std::string::npos);

    // Sizes are in 1024-byte units with one decimal: 5000 gives 4.9 KB, 3000 gives 2.9 KB and 1536
    // gives 1.5 KB.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"4.9 KB", "安装文件"}, {"2.9 KB", "视频"}, {"1.5 KB", "其他文件"}};
    const std::vector<std::string> paths = {downloads + "/big.iso", downloads + "/movie.mkv",
                                            downloads + "/sub/notes.txt"};
    const std::string header = line_with(r.out, "路径");
    ASSERT_FALSE(header.empty()) << r.out;
    // The column is measured in display width rather than bytes, because the header and the
    // category labels hold Chinese characters.
    const size_t path_column = roomwise::cli::display_width(header.substr(0, header.find("路径")));
    // Rows are searched from the header on, and each must come after the one before it, which pins
    // the largest-first order.
    size_t last = r.out.find(header);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string line = line_with(r.out, paths[i]);
        ASSERT_FALSE(line.empty()) << paths[i] << "\n" << r.out;
        EXPECT_NE(line.find(rows[i].first), std::string::npos) << line;
        EXPECT_NE(line.find(rows[i].second), std::string::npos) << line;
        // Largest first, every path starting in the header's column.
        const size_t at = r.out.find(line);
        EXPECT_GT(at, last) << line;
        last = at;
        EXPECT_EQ(roomwise::cli::display_width(line.substr(0, line.find(paths[i]))), path_column) << line;
    }
    EXPECT_FALSE(exists(data())) << "a one-shot scan must not touch the history";
    expect_no_leftovers();
}

TEST_F(Cli, ScanTopLimitsTheTable)
{
    const std::string downloads = make_downloads();
    // --top 1 keeps only the largest file, big.iso, in the table.
    const Outcome one = run({"scan", "--top", "1", downloads});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("最大的 1 个文件"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("big.iso"), std::string::npos);
    EXPECT_EQ(one.out.find("movie.mkv"), std::string::npos);

    // The option may follow the folder; --top=0 keeps the totals but drops the table, header
    // included.
    const Outcome none = run({"scan", downloads, "--top=0"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("共 3 个文件"), std::string::npos);
    EXPECT_EQ(none.out.find("路径"), std::string::npos) << none.out;
}

TEST_F(Cli, ScanJsonIsTheInventoryRecord)
{
    const std::string downloads = make_downloads();
    // Mode 0000 makes the folder unreadable, which must show up as a warning rather than a
    // failure.
    t.mkdirp("home/Downloads/locked", 0000);
    // Root reads any folder: the unreadable one is only unreadable to a
    // plain user, whose throwaway folder must then be writable.
    Launch l = launch({"scan", "--json", downloads});
    // Root can read the folder anyway, so the scan runs as another user through setpriv, and
    // TMPDIR is opened to that user.
    if (testing_support::running_as_root()) {
        l.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        t.chmod("tmp", 0777);
    }
    const Outcome r = cli_test::run_cli(l);
    ASSERT_EQ(r.status, 0) << r.err;
    // --json prints one compact line.
    ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
    const json scan = json::parse(r.out);
    EXPECT_EQ(scan["root"], downloads);
    EXPECT_EQ(scan["files"], 3);
    EXPECT_EQ(scan["bytes"], 9536);
    EXPECT_EQ(scan["truncated"], false);
    ASSERT_EQ(scan["items"].size(), 3u);
    const std::vector<std::string> names = {"big.iso", "movie.mkv", "notes.txt"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(scan["items"][i]["id"], i);
        EXPECT_EQ(scan["items"][i]["name"], names[i]);
    }
    EXPECT_EQ(scan["items"][1]["category"], "视频");
    // Declared key order, compact.
    const std::vector<std::string> keys = {"{\"root\":", ",\"files\":", ",\"bytes\":", ",\"items\":[",
                                           ",\"warnings\":", ",\"truncated\":"};
    // Each key is searched after the previous match, so this checks the order in the raw text,
    // which the parsed object would not keep.
    size_t last = 0;
    for (const auto& k : keys) {
        const size_t at = r.out.find(k, last);
        ASSERT_NE(at, std::string::npos) << k << " in " << r.out;
        last = at;
    }
    ASSERT_EQ(scan["warnings"].size(), 1u) << r.out;
    EXPECT_EQ(scan["warnings"][0], downloads + "/locked: Permission denied (os error 13)");
    // The mode is restored so the tree can be removed afterwards.
    t.chmod("home/Downloads/locked", 0755);
    expect_no_leftovers();
}

// Names are bytes: a folder and a file whose names are not UTF-8 are scanned
// by their bytes and shown with U+FFFD in their place.
TEST_F(Cli, ScanNamesThatAreNotUtf8)
{
    // Bytes \xE9 and \xFF make the folder and file names invalid UTF-8.
    t.write("home/caf\xE9/x\xFF.log", std::string(2048, 'l'));
    const std::string folder = t.path("home/caf\xE9");
    const Outcome r = run({"scan", folder});
    ASSERT_EQ(r.status, 0) << r.err;
    // \xEF\xBF\xBD is U+FFFD encoded as UTF-8; it replaces each bad byte only in what is shown,
    // while the scan itself uses the real bytes.
    const std::string shown = home + "/caf\xEF\xBF\xBD";
    EXPECT_NE(r.out.find("扫描文件夹：" + shown + "\n"), std::string::npos) << r.out;
    const std::string row = line_with(r.out, shown + "/x\xEF\xBF\xBD.log");
    // 2048 bytes is exactly 2.0 KB.
    EXPECT_NE(row.find("2.0 KB"), std::string::npos) << r.out;
    EXPECT_NE(row.find("日志"), std::string::npos) << r.out;
    const json scan = json::parse(run({"scan", "--json", folder}).out);
    EXPECT_EQ(scan["items"][0]["name"], "x\xEF\xBF\xBD.log");
}

TEST_F(Cli, ScanRefusalsAreFailedJobs)
{
    t.write("home/file.txt", "x");
    t.mkdirp("home/.cache/inner");
    struct Case {
        std::string folder;
        const char* text;
        bool without_home = false;
    };
    // Refusals are the whole home folder, the root, a missing path, a file, a folder under a
    // hidden protected one, a path through a file, and any folder when HOME is unset.
    const Case cases[] = {
        {home, outside_home_text},
        {"/", outside_home_text},
        {home + "/missing", "No such file or directory (os error 2)"},
        {home + "/file.txt", "请选择文件夹"},
        {home + "/.cache/inner", "该目录包含受保护的隐藏目录或应用包。"},
        {home + "/file.txt/..", "Not a directory (os error 20)"},
        {t.mkdirp("home/Docs"), "无法确定用户目录", true},
    };
    for (const auto& c : cases) {
        Launch l = launch({"scan", c.folder});
        if (c.without_home)
            l.env.erase("HOME");
        const Outcome r = cli_test::run_cli(l);
        EXPECT_EQ(r.status, 1) << c.folder << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.folder << "\n" << r.err;
        // A refused scan writes nothing to standard output.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    expect_no_leftovers();
}

// ---------------------------------------------------------------- plan

TEST_F(Cli, PlanReadyAndAsJson)
{
    const std::string source = make_project();
    const std::string before = describe_tree(source);
    const Outcome r = run({"plan", source, home + "/Backup"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("空间与路径预检通过\n"), std::string::npos) << r.out;
    // The target is the destination joined with the source's last name: Backup/proj.
    EXPECT_NE(r.out.find(source + "\n→ " + home + "/Backup/proj\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4 个文件 · "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("目标可用："), std::string::npos);

    const Outcome j = run({"plan", "--json", source, home + "/Backup"});
    ASSERT_EQ(j.status, 0) << j.err;
    const json answer = json::parse(j.out);
    EXPECT_EQ(answer["ready"], true);
    EXPECT_EQ(answer["plan"]["source"], source);
    EXPECT_EQ(answer["plan"]["target"], home + "/Backup/proj");
    EXPECT_EQ(answer["plan"]["files"], 4);
    EXPECT_EQ(answer["plan"]["problems"], json::array());
    // rfind at position 0 is a prefix test: the answer must begin with the plan object.
    EXPECT_EQ(j.out.rfind("{\"plan\":{", 0), 0u) << j.out;

    // A plan writes nothing: no target folder, no source change, no data folder.
    EXPECT_FALSE(exists(home + "/Backup/proj"));
    EXPECT_EQ(describe_tree(source), before);
    EXPECT_FALSE(exists(data()));
    expect_no_leftovers();
}

TEST_F(Cli, PlanNotReadyOrRefused)
{
    const std::string source = make_project();
    t.mkdirp("home/Occupied/proj");
    t.mkdirp("home/.secret");
    struct Case {
        std::string destination;
        const char* text;
        // Refusals by the location policy come before any plan is printed, so their text is on
        // stderr.
        bool plan_shown; // refusals of the location policy come before any plan
    };
    // Occupied already holds proj, so the target exists; source/data lies inside the source, so
    // the two overlap.
    const Case cases[] = {
        {home + "/Occupied", "target already exists; refusing to overwrite", true},
        {source + "/data", "source and target overlap (including symlink aliases)", true},
        {"/", outside_home_text, false},
        {home + "/.secret", "该目录包含受保护的隐藏目录或应用包。", false},
        {home + "/nowhere", "No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"plan", source, c.destination});
        EXPECT_EQ(r.status, 1) << c.destination << "\n" << r.out << r.err;
        const std::string& where = c.plan_shown ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << c.destination << "\nout: " << r.out << "\nerr: " << r.err;
        if (c.plan_shown)
            EXPECT_NE(r.out.find("预检未通过"), std::string::npos) << r.out;
    }
    const Outcome missing_source = run({"plan", home + "/gone", home + "/Backup"});
    EXPECT_EQ(missing_source.status, 1);
    EXPECT_NE(missing_source.err.find("No such file or directory (os error 2)"), std::string::npos);
}

// ---------------------------------------------------------------- relocate

TEST_F(Cli, RelocateWithYesCopiesAndReports)
{
    const std::string source = make_project();
    const std::string before = describe_tree(source);
    // --yes answers the confirmation up front, so the copy runs with standard input closed.
    const Outcome r = run({"relocate", "--yes", source, home + "/Backup"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("空间与路径预检通过"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("复制搬迁：已完成。任务完成"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("副本：" + home + "/Backup/proj"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("已复制 4 个文件"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("内容比对一致"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("源目录已保留。"), std::string::npos) << r.out;
    // No terminal: no progress noise.
    EXPECT_EQ(r.err.find("\r"), std::string::npos) << r.err;
    // Without a terminal there are no carriage-return redraws and nothing at all on stderr.
    EXPECT_TRUE(r.err.empty()) << r.err;

    EXPECT_EQ(describe_tree(source), before);
    EXPECT_EQ(read_text(home + "/Backup/proj/data/blob.bin"), std::string(70000, 'b'));
    EXPECT_EQ(read_text(home + "/Backup/proj/readme.md"), "hello\n");
    // The data folder held the record of the new folder while it was copied
    // into; a relocation that passed leaves nothing there.
    EXPECT_FALSE(exists(history_file())) << "a one-shot relocation must not touch the history";
    // The data folder exists but is empty: the record made for the copy is removed once the
    // relocation passes.
    EXPECT_TRUE(std::filesystem::is_empty(data())) << describe_tree(data());
    expect_no_leftovers();
}

TEST_F(Cli, RelocateJsonGivesThePlanThenTheJob)
{
    const std::string source = make_project();
    const Outcome r = run({"relocate", "--json", "--yes", source, home + "/Backup"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    // The first line is the plan answer and the second is the finished job.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const json answer = json::parse(lines[0]);
    EXPECT_EQ(answer["ready"], true);
    const json job = json::parse(lines[1]);
    EXPECT_EQ(job["kind"], "move");
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["message"], "任务完成");
    EXPECT_EQ(job["result"]["content_verified"], true);
    EXPECT_EQ(job["result"]["source_removed"], false);
    EXPECT_EQ(job["result"]["target"], home + "/Backup/proj");
    EXPECT_EQ(job["result"]["copied_files"], 4);
    EXPECT_EQ(lines[1].rfind("{\"id\":", 0), 0u) << lines[1];
}

TEST_F(Cli, RelocateStopsBeforeCopyingWhenThePlanIsNotReady)
{
    const std::string source = make_project();
    // An existing target holding the user's file must make the preflight fail.
    t.write("home/Backup/proj/keep.txt", "mine");
    const Outcome r = run({"relocate", "--yes", source, home + "/Backup"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("target already exists; refusing to overwrite"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("预检未通过，未开始复制。"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(home + "/Backup/proj/keep.txt"), "mine");
    // The target still holds exactly one entry, so no file was added to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/Backup/proj"), {}), 1);
}

TEST_F(Cli, RelocateFailedVerificationIsAFailedJob)
{
    const std::string source = make_project();
    // The script names /bin/sh, which lies outside the copy, so the check after copying fails
    // while the copy stays in place.
    t.write("home/proj/run.sh", "#!/bin/sh\necho hi\n", 0755);
    const Outcome r = run({"relocate", "--yes", source, home + "/Backup"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("复制搬迁：失败。搬迁副本验证未通过，源目录保留。报告："), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reference verification failed; source preserved"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(home + "/Backup/proj/run.sh"));
}

TEST_F(Cli, RelocateInterruptedEndsCancelled)
{
    // Large enough that the copy (every file flushed to the disk) is still
    // running when the signal comes.
    const std::string chunk(512 * 1024, 'c');
    for (int i = 0; i < 200; ++i)
        t.write("home/big/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin", chunk + std::to_string(i));
    t.mkdirp("home/Backup");
    const std::string source = t.path("home/big");
    const std::string before = describe_tree(source);
    const std::string target = home + "/Backup/big";

    CliProcess p(launch({"relocate", "--yes", source, home + "/Backup"}));
    // The preflight line means the copy is about to start; the target's appearance below marks
    // that it has begun.
    ASSERT_TRUE(p.wait_for_output("空间与路径预检通过", 60'000));
    // The copy creates the target first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(target) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(exists(target));
    ::kill(p.pid(), SIGINT);
    const Outcome r = p.finish();
    // 130 is 128 + SIGINT, returned as a normal exit; signal 0 shows the program handled the
    // interrupt instead of dying from it.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(r.signal, 0) << "the interrupt must end the job, not the program";
    EXPECT_NE(r.err.find(std::string("复制搬迁：已取消。") + cancelled_text), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("任务完成"), std::string::npos);
    EXPECT_EQ(describe_tree(source), before);
    EXPECT_TRUE(exists(target)) << "the partial target is kept";
    expect_no_leftovers();
}

TEST_F(Cli, RelocateAsksOnTheTerminal)
{
    const std::string source = make_project();
    const std::string prompt = "[y/N]: ";

    // Standard input is the terminal here, so no input text is given; "n" is typed after the
    // prompt.
    const auto declined = cli_test::run_cli_on_terminal(launch({"relocate", source, home + "/Backup"}, std::nullopt),
                                                        prompt, "n");
    EXPECT_EQ(declined.status, 1) << declined.terminal;
    EXPECT_NE(declined.terminal.find("开始复制搬迁？"), std::string::npos) << declined.terminal;
    EXPECT_NE(declined.terminal.find("已返回，未做任何更改。"), std::string::npos) << declined.terminal;
    EXPECT_NE(declined.out.find("空间与路径预检通过"), std::string::npos) << declined.out;
    EXPECT_FALSE(exists(home + "/Backup/proj"));

    const auto accepted = cli_test::run_cli_on_terminal(launch({"relocate", source, home + "/Backup"}, std::nullopt),
                                                        prompt, "y");
    EXPECT_EQ(accepted.status, 0) << accepted.terminal;
    EXPECT_NE(accepted.out.find("复制搬迁：已完成。任务完成"), std::string::npos) << accepted.out;
    EXPECT_TRUE(exists(home + "/Backup/proj/readme.md"));
}

// A Ctrl-C typed on the terminal reaches the whole foreground job; the
// program turns the first one into the job's cancellation.
TEST_F(Cli, RelocateCtrlCOnTheTerminal)
{
    const std::string chunk(512 * 1024, 'c');
    for (int i = 0; i < 200; ++i)
        t.write("home/big/f" + std::to_string(i) + ".bin", chunk + std::to_string(i));
    t.mkdirp("home/Backup");
    const std::string source = t.path("home/big");
    // ^C (the terminal's interrupt character) is typed as soon as the
    // progress line shows; any phase before the verification ends the same way.
    const auto r = cli_test::run_cli_on_terminal(launch({"relocate", "--yes", source, home + "/Backup"}, std::nullopt),
                                                 "复制搬迁 · ", "\x03");
    EXPECT_EQ(r.status, 130) << r.terminal;
    EXPECT_EQ(r.signal, 0) << "the interrupt must end the job, not the program";
    EXPECT_NE(r.terminal.find("正在取消"), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find(std::string("复制搬迁：已取消。") + cancelled_text), std::string::npos) << r.terminal;
    // Each redraw starts with a carriage return; a copying line has its bar.
    std::istringstream redraws(r.terminal);
    // Splitting on '\r' gives each redraw of the progress line, and every copying redraw must
    // carry a percentage.
    for (std::string piece; std::getline(redraws, piece, '\r');)
        if (piece.find("复制中") != std::string::npos)
            EXPECT_NE(piece.find("%"), std::string::npos) << piece;
}

// True once a thread of `pid` waits for an answer of a FUSE driver.
bool waits_on_fuse(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stack");
            const std::string stack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (stack.find("fuse") != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The second Ctrl-C ends the program at once, by the signal itself, even
// while its job cannot stop: here the scan waits on a disk whose driver has
// stopped answering. The first one only asks the job to stop.
TEST_F(Cli, SecondInterruptEndsTheProgramByTheSignal)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting a disk image needs root";
    t.write("home/scan/a.txt", "a");
    testing_support::TestMount usb(t, testing_support::MountKind::exfat, t.mkdirp("home/scan/usb"));
    if (!usb.mounted())
        GTEST_SKIP() << "exFAT cannot be mounted here (exfatprogs, exfat-fuse, loop devices or /dev/fuse missing)";
    t.write("home/scan/usb/b.txt", "b");
    // With the driver paused, any access to the mounted folder blocks, so the scan cannot finish
    // on its own.
    ASSERT_TRUE(usb.pause_driver());

    CliProcess p(launch({"scan", t.path("home/scan")}));
    // Waiting until the scan really blocks on the disk ensures the first interrupt finds a job
    // that cannot stop.
    ASSERT_TRUE(waits_on_fuse(p.pid(), std::chrono::seconds(30))) << "the scan never reached the paused disk";
    ::kill(p.pid(), SIGINT);
    ASSERT_TRUE(p.wait_for_output("正在取消", 30'000));
    // The job still waits on the disk, so the program is still running.
    EXPECT_FALSE(p.wait_for_output("已取消", 500));
    ::kill(p.pid(), SIGINT);
    const Outcome r = p.finish(30'000);
    // The second SIGINT ends the process by the signal itself, so signal is SIGINT, and nothing
    // reached standard output.
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- leftovers

// True once the process holds a descriptor of something under `prefix` (its
// job is at work there), false when it ended or the time ran out first.
bool wait_for_open_file_under(pid_t pid, const std::string& prefix, int timeout_ms)
{
    // Each entry in /proc/PID/fd is a link to an open file, and its target is compared against the
    // prefix.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        std::filesystem::directory_iterator it(fds, ec);
        if (ec)
            return false; // gone
        // increment(ec) carries on past descriptors that close during the listing instead of
        // throwing.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto target = std::filesystem::read_symlink(it->path(), ec);
            if (!ec && target.string().starts_with(prefix))
                return true;
        }
        // Polls every 200 µs so a short-lived open folder is still caught.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// A one-shot subcommand keeps no history anywhere, so even one killed
// outright in the middle of its job leaves nothing behind: no temporary
// folder, no data folder of a scan, and after a relocation only the record
// of the folder it made, where `discard-partial` looks for it.
TEST_F(Cli, OneShotKilledMidJobLeavesNothingBehind)
{
    // Many small folders: the scan is still walking them when it is killed.
    // A warm walk of 3,000 of them ended between two looks at the open
    // folders on a busy machine; 20,000 keep it walking for a while.
    for (int i = 0; i < 20000; ++i)
        t.write("home/many/d" + std::to_string(i % 300) + "/e" + std::to_string(i) + "/f.txt", "x");
    {
        CliProcess p(launch({"scan", t.path("home/many")}));
        // A folder below the one chosen: the walk itself has begun.
        ASSERT_TRUE(wait_for_open_file_under(p.pid(), t.path("home/many") + "/d", 60'000))
            << "the scan never opened a folder";
        ::kill(p.pid(), SIGKILL);
        const Outcome r = p.finish();
        // 128 + SIGKILL is the status that Outcome gives a killed process; any other value means
        // the scan had already finished.
        ASSERT_EQ(r.status, 128 + SIGKILL) << "the scan ended before it was killed\n" << r.out << r.err;
    }
    expect_no_leftovers();
    EXPECT_FALSE(exists(data())) << describe_tree(xdg);

    const std::string chunk(512 * 1024, 'c');
    for (int i = 0; i < 200; ++i)
        t.write("home/big/f" + std::to_string(i) + ".bin", chunk + std::to_string(i));
    t.mkdirp("home/Backup");
    {
        CliProcess p(launch({"relocate", "--yes", t.path("home/big"), home + "/Backup"}));
        // The record is in place before the first file is copied.
        const std::string record = data() + "/partial-target.json";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(exists(record));
        ::kill(p.pid(), SIGKILL);
        const Outcome r = p.finish();
        ASSERT_EQ(r.status, 128 + SIGKILL) << "the relocation ended before it was killed\n" << r.out << r.err;
    }
    expect_no_leftovers();
    // Only the record survives in the data folder: no history and no temporary files.
    EXPECT_EQ(data_folder_names(), std::set<std::string>{"partial-target.json"}) << describe_tree(data());
    const json record = json::parse(read_text(data() + "/partial-target.json"));
    EXPECT_EQ(record.value("target_text", ""), home + "/Backup/big");
}

// ---------------------------------------------------------------- history

constexpr const char* hand_made_history = R"([
  {
    "id": 1767603787000,
    "kind": "scan",
    "status": "running",
    "message": "正在扫描",
    "files": 100,
    "bytes": 2048,
    "path": "/x",
    "result": null
  },
  {
    "id": 1767600000000,
    "kind": "move",
    "status": "completed",
    "message": "任务完成",
    "files": 4,
    "bytes": 70006,
    "path": "/y",
    "result": {
      "copied_files": 4
    }
  },
  {
    "id": 1767500000000,
    "kind": "trash",
    "status": "failed",
    "message": "boom",
    "files": 0,
    "bytes": 0,
    "path": "",
    "result": null
  }
])";

TEST_F(Cli, HistoryEmptyDoesNotCreateTheDataFolder)
{
    // An empty history prints a hint, and neither form creates the data folder.
    const Outcome r = run({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("完成扫描或操作后，记录会出现在这里。"), std::string::npos) << r.out;
    const Outcome j = run({"history", "--json"});
    EXPECT_EQ(j.status, 0);
    // The JSON form of an empty history is an empty array plus a newline.
    EXPECT_EQ(j.out, "[]\n");
    EXPECT_FALSE(exists(data()));
}

TEST_F(Cli, HistoryListsNewestFirstWithLabelsAndDates)
{
    // A hand-written history file; no process holds the data folder's instance lock, so the
    // running entry must be reported as interrupted.
    t.write("xdg/ai.roomwise.beta/history.json", hand_made_history);
    const Outcome r = run({"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    const std::string first = line_with(r.out, "2026/1/5 9:03:07");
    ASSERT_FALSE(first.empty()) << r.out;
    // Nobody owns the data folder, so the running entry was lost: interrupted.
    EXPECT_NE(first.find("文件扫描"), std::string::npos) << first;
    EXPECT_NE(first.find("已中断"), std::string::npos) << first;
    EXPECT_NE(first.find("上次任务中断；搬迁源目录保留，目标可能存在部分副本，请检查后重新操作。"), std::string::npos);
    const std::string second = line_with(r.out, "2026/1/5 8:00:00");
    EXPECT_NE(second.find("复制搬迁"), std::string::npos) << r.out;
    EXPECT_NE(second.find("已完成"), std::string::npos);
    // The result object prints compact, on its own line, indented by four spaces.
    EXPECT_NE(r.out.find("    {\"copied_files\":4}\n"), std::string::npos) << r.out;
    const std::string third = line_with(r.out, "2026/1/4 4:13:20");
    EXPECT_NE(third.find("移入废纸篓"), std::string::npos) << r.out;
    EXPECT_NE(third.find("失败"), std::string::npos);
    // Newest first: the ids, which are milliseconds, decide the order.
    EXPECT_LT(r.out.find(first), r.out.find(second));
    EXPECT_LT(r.out.find(second), r.out.find(third));

    const Outcome j = run({"history", "--json"});
    ASSERT_EQ(j.status, 0);
    const json jobs = json::parse(j.out);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]["status"], "interrupted");
    EXPECT_EQ(jobs[0]["id"], 1767603787000u);
    EXPECT_EQ(jobs[1]["result"]["copied_files"], 4);
    // The prefix pins both the key order and the status rewritten as interrupted, while the next
    // line shows the file itself stays byte-for-byte the same.
    EXPECT_EQ(j.out.rfind("[{\"id\":1767603787000,\"kind\":\"scan\",\"status\":\"interrupted\"", 0), 0u) << j.out;
    EXPECT_EQ(read_text(history_file()), hand_made_history) << "reading the history never rewrites it";
}

TEST_F(Cli, HistoryShowsTheOwnersRunningJobAsRunning)
{
    t.write("xdg/ai.roomwise.beta/history.json", hand_made_history);
    // Holding the lock from the test process makes the data folder look owned, so a running entry
    // really is running.
    auto lock = roomwise::acquire_instance_lock(data());
    ASSERT_TRUE(lock) << lock.error().text;
    const Outcome r = run({"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = line_with(r.out, "2026/1/5 9:03:07");
    EXPECT_NE(first.find("进行中"), std::string::npos) << r.out;
    EXPECT_NE(first.find("正在扫描"), std::string::npos) << r.out;
    const json jobs = json::parse(run({"history", "--json"}).out);
    EXPECT_EQ(jobs[0]["status"], "running");
}

// ---------------------------------------------------------------- commands

TEST_F(Cli, CommandsRunTheWindowsCommandsAndKeepTheHistory)
{
    const std::string downloads = make_downloads();
    // Each "pick" stands in for the folder chooser's answer, and null is a cancelled choice; the
    // replies are "ok" values keyed by id.
    const std::string input = "{\"id\":1,\"cmd\":\"snapshot\"}\n"
                              "{\"id\":2,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":\"" +
                              downloads +
                              "\"}\n"
                              "{\"id\":3,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"source\"},\"pick\":null}\n"
                              "{\"id\":4,\"cmd\":\"start_scan\"}\n";
    const Outcome r = run({"commands"}, input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<int, json> answers;
    for (const auto& line : lines_of(r.out)) {
        json answer = json::parse(line);
        // Replies are indexed by id, so nothing depends on the order in which they arrive.
        answers[answer["id"].get<int>()] = answer;
    }
    ASSERT_EQ(answers.size(), 4u) << r.out;
    EXPECT_TRUE(answers[1]["ok"].is_object()) << r.out;
    EXPECT_EQ(answers[2]["ok"], downloads);
    // A null ok must be present as a key, not merely missing.
    EXPECT_TRUE(answers[3].contains("ok") && answers[3]["ok"].is_null()) << r.out;
    EXPECT_TRUE(answers[4].contains("ok") && answers[4]["ok"].is_null()) << r.out;

    // The scan ran to its end before the program left, and was recorded.
    const json history = json::parse(read_text(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["kind"], "scan");
    EXPECT_EQ(history[0]["status"], "completed");
    EXPECT_EQ(history[0]["result"]["files"], 3);
}

// Ctrl-C in `commands` cancels the job and lets it be recorded as such,
// instead of leaving a "running" entry that the next start calls interrupted.
TEST_F(Cli, CommandsInterruptedRecordTheJobAsCancelled)
{
    const std::string chunk(512 * 1024, 'c');
    for (int i = 0; i < 200; ++i)
        t.write("home/big/f" + std::to_string(i) + ".bin", chunk + std::to_string(i));
    t.mkdirp("home/Backup");
    // Only start_move has an id, so its reply is the one line that can be waited for.
    const std::string input = "{\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"source\"},\"pick\":\"" + t.path("home/big") +
                              "\"}\n{\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"destination\"},\"pick\":\"" + home +
                              "/Backup\"}\n{\"id\":\"go\",\"cmd\":\"start_move\"}\n";
    CliProcess p(launch({"commands"}, input));
    // The reply to start_move means the job has started; the loop below then waits until it has
    // created the target.
    ASSERT_TRUE(p.wait_for_output("{\"id\":\"go\",\"ok\":null}", 30'000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(home + "/Backup/big") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(p.pid(), SIGINT);
    const Outcome r = p.finish();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(r.signal, 0) << "the interrupt must end the job, not the program";
    const json history = json::parse(read_text(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["kind"], "move");
    EXPECT_EQ(history[0]["status"], "cancelled");
    EXPECT_EQ(history[0]["message"], cancelled_text);
    // The lock is released once the program has exited after the cancellation.
    EXPECT_FALSE(roomwise::instance_lock_held(data()));
}

TEST_F(Cli, SecondOwnerOfTheDataFolderIsRefused)
{
    const std::string downloads = make_downloads();
    t.write("xdg/ai.roomwise.beta/history.json", hand_made_history);
    const std::string input = "{\"id\":1,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":\"" +
                              downloads + "\"}\n{\"id\":2,\"cmd\":\"start_scan\"}\n";

    // A first `commands` that keeps running (its input stays open).
    CliProcess first(launch({"commands"}, std::nullopt));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the first process owns the data folder, so the second one meets a held lock.
    while (!roomwise::instance_lock_held(data()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(roomwise::instance_lock_held(data()));

    const Outcome second = run({"commands"}, input);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find(already_running), std::string::npos) << second.err;
    EXPECT_TRUE(second.out.empty()) << second.out;
    // The refused process leaves the history untouched, byte for byte.
    EXPECT_EQ(read_text(history_file()), hand_made_history) << "the refused one must not write the history";

    // The one-shot subcommands keep their jobs out of the history, so they
    // may run beside the owner.
    const Outcome scan = run({"scan", downloads});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(read_text(history_file()), hand_made_history);

    // Closing input gives end of file, and the first process exits with status 0 and frees the
    // lock.
    first.close_input();
    const Outcome ended = first.finish();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_FALSE(roomwise::instance_lock_held(data()));

    // Once the owner is gone the next one starts normally.
    const Outcome third = run({"commands"}, input);
    EXPECT_EQ(third.status, 0) << third.err;
    // The new scan comes first, because the history lists the newest entry first.
    EXPECT_EQ(json::parse(read_text(history_file()))[0]["kind"], "scan");
}

} // namespace

// ---------------------------------------------------------------- scan --folders

TEST_F(Cli, ScanFoldersPrintsTheLargestFoldersAsATree)
{
    const std::string downloads = make_downloads();
    // Totals: loose files 8000, sub 1536 + 1000 = 2536, all 10536. That gives 8000/10536 = 75.9%,
    // 2536/10536 = 24.1%, sub's own 1536 = 14.6% and deeper's 1000 = 9.5%. On 16 cells these fill
    // 12, 4, 2 and 2.
    t.write("home/Downloads/sub/deeper/x.log", std::string(1000, 'l'));
    // 5000 + 3000 loose, sub 1536 + 1000 of which deeper 1000: 10536 in all.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines; // in this order, each as a line's end
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{"--folders", "--depth", "1"},
         {"100.0%  ████████████████  " + downloads, "75.9%  ████████████░░░░    其他",
          "24.1%  ████░░░░░░░░░░░░    sub/"},
         {"deeper/"}},
        {{"--depth=2"}, {"  sub/", "14.6%  ██░░░░░░░░░░░░░░      其他", "9.5%  ██░░░░░░░░░░░░░░      deeper/"}, {}},
        {{"--folders", "--depth", "0"}, {"100.0%  ████████████████  " + downloads}, {"sub/", "其他"}},
    };
    for (const Case& c : cases) {
        // --top 0 removes the file table, so only the folder breakdown follows.
        std::vector<std::string> args{"scan", downloads, "--top", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = r.out.find("最大的文件夹：\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        for (const std::string& want : c.lines) {
            // Each line is searched after the previous match and must end with a newline, which
            // fixes both order and line ends.
            size_t found = r.out.find(want + "\n", at);
            ASSERT_NE(found, std::string::npos) << want << "\n" << r.out;
            at = found;
        }
        for (const std::string& gone : c.absent)
            EXPECT_EQ(r.out.find(gone), std::string::npos) << gone << "\n" << r.out;
    }
    // Without the option nothing changes; a bad depth is a usage error.
    EXPECT_EQ(run({"scan", downloads}).out.find("最大的文件夹"), std::string::npos);
    const Outcome bad = run({"scan", downloads, "--depth", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--depth 需要一个非负整数"), std::string::npos) << bad.err;
    // With --json the breakdown follows the inventory as a second line.
    const Outcome json_out = run({"scan", downloads, "--folders", "--json"});
    ASSERT_EQ(json_out.status, 0) << json_out.err;
    // The folder breakdown is the second JSON line, after the inventory.
    const std::string second = json_out.out.substr(json_out.out.find('\n') + 1);
    const auto answer = nlohmann::json::parse(second);
    EXPECT_EQ(answer.at("folders").at("bytes"), 10536);
    EXPECT_EQ(answer.at("root"), downloads);
    expect_no_leftovers();
}
