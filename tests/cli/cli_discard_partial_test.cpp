// roomwise-cli discard-partial: a relocation that failed leaves its folder
// and a record of it in the real data folder (also from the one-shot
// `relocate`); discard-partial moves that folder to the Trash, after which
// the same relocation can run again. Everything through the terminal front
// end, as a script would do it.

#include "cli_process.h"
#include "temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

using cli_test::Launch;
using cli_test::Outcome;
using nlohmann::json;
using testing_support::read_text;
using testing_support::TempTree;

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(CliDiscardPartial, FailedRelocationIsDiscardedThenRetried)
{
    TempTree t;
    const std::string home = t.mkdirp("home");
    const std::string xdg = t.mkdirp("xdg");
    const std::string tmp = t.mkdirp("tmp");
    const std::string data = xdg + "/ai.roomwise.beta";
    const std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    auto run = [&](std::vector<std::string> args) { return cli_test::run_cli(Launch{std::move(args), env, std::string()}); };

    t.write("home/proj/readme.md", "hello\n");
    t.write("home/proj/data/blob.bin", std::string(70000, 'b'));
    // Names /bin/sh, outside the copy: the verification fails after the
    // whole copy was made.
    t.write("home/proj/run.sh", "#!/bin/sh\necho hi\n", 0755);
    t.mkdirp("home/Backup/other");
    const std::string source = t.path("home/proj");
    const std::string target = home + "/Backup/proj";
    const std::string source_before = testing_support::describe_tree(source);

    Outcome none = run({"discard-partial"});
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_NE(none.err.find("没有可移到废纸篓的部分副本"), std::string::npos) << none.err;

    Outcome failed = run({"relocate", "--yes", source, home + "/Backup"});
    ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
    ASSERT_TRUE(exists(target));
    json record = json::parse(read_text(data + "/partial-target.json"));
    EXPECT_EQ(record["target_text"], target);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the one-shot history is thrown away";

    Outcome discarded = run({"discard-partial", "--json"});
    ASSERT_EQ(discarded.status, 0) << discarded.out << discarded.err;
    json job = json::parse(discarded.out);
    EXPECT_EQ(job["kind"], "trash");
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["result"]["moved"], json({target}));
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(exists(home + "/Backup/other"));
    EXPECT_EQ(testing_support::describe_tree(source), source_before);
    EXPECT_EQ(read_text(xdg + "/Trash/files/proj/run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_NE(read_text(xdg + "/Trash/info/proj.trashinfo").find("Path=" + target + "\n"), std::string::npos);
    EXPECT_FALSE(exists(data + "/partial-target.json"));
    json history = json::parse(read_text(data + "/history.json"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["kind"], "trash");

    Outcome again = run({"discard-partial"});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("没有可移到废纸篓的部分副本"), std::string::npos) << again.err;

    // The place is free again: the relocation can simply be run again.
    ASSERT_EQ(::unlink((source + "/run.sh").c_str()), 0);
    Outcome retried = run({"relocate", "--yes", source, home + "/Backup"});
    EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
    EXPECT_EQ(read_text(target + "/data/blob.bin"), std::string(70000, 'b'));
    EXPECT_FALSE(exists(data + "/partial-target.json"));
}

// A folder put in the recorded place after the failure is not the one the
// relocation made: it stays, and so does the record.
TEST(CliDiscardPartial, ReplacedFolderIsRefused)
{
    TempTree t;
    const std::string home = t.mkdirp("home");
    const std::string xdg = t.mkdirp("xdg");
    const std::string tmp = t.mkdirp("tmp");
    const std::string data = xdg + "/ai.roomwise.beta";
    const std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_DATA_HOME", xdg}, {"TMPDIR", tmp}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    auto run = [&](std::vector<std::string> args) { return cli_test::run_cli(Launch{std::move(args), env, std::string()}); };

    t.write("home/proj/run.sh", "#!/bin/sh\necho hi\n", 0755);
    t.mkdirp("home/Backup");
    const std::string target = home + "/Backup/proj";
    ASSERT_EQ(run({"relocate", "--yes", t.path("home/proj"), home + "/Backup"}).status, 1);
    ASSERT_EQ(::rename(target.c_str(), (home + "/Backup/was-proj").c_str()), 0);
    t.write("home/Backup/proj/mine.txt", "the user's own");

    Outcome r = run({"discard-partial"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("该路径的文件夹已被替换"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(target + "/mine.txt"), "the user's own");
    EXPECT_TRUE(exists(home + "/Backup/was-proj/run.sh"));
    EXPECT_TRUE(exists(data + "/partial-target.json"));
}
