// Relocations onto FAT file systems (through FUSE), which keep no extended
// attributes, no permission bits and fold the case of names: what they cannot
// hold at all refuses the plan; what they lose while keeping the content
// (bits, time precision, attributes) is printed, taken with --yes, and the
// copy completes with content that really is equal. It never claims more, and
// the source is never written.

#include "cli_session.h"
#include "temp_tree.h"
#include "test_mount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace reliability;
using testing_support::describe_tree;
using testing_support::read_text;
using testing_support::run_shell;
using testing_support::TempTree;

namespace {

nlohmann::json last_json_line(const std::string& out)
{
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos)
        return nullptr;
    size_t start = out.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return nlohmann::json::parse(out.substr(start, end + 1 - start), nullptr, false);
}

// Every entry below `root` by its relative path: its type, and for a file its
// length and a hash of its bytes (for a link, its text).
std::map<std::string, std::string> tree_contents(const std::string& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "folder";
        } else if (e.is_regular_file()) {
            const std::string bytes = read_text(e.path().string());
            out[rel] = "file " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
        } else {
            out[rel] = "other";
        }
    }
    return out;
}

struct SourceCase {
    std::string name;
    std::function<void(const TempTree&, const std::string& rel)> make;
    bool must_fail; // what the file system cannot hold at all
    std::vector<std::string> files; // compared with the copy when it completes
};

} // namespace

TEST(LossyFileSystems, FailClearlyOrCopyTrulyEqualContent)
{
    if (!testing_support::running_as_root())
        GTEST_SKIP() << "mounting FAT images needs root";
    const std::vector<SourceCase> sources = {
        {"plain files", [](const TempTree& t, const std::string& r) {
             t.write(r + "/a.txt", "alpha");
             t.write(r + "/sub/b.bin", std::string(200'000, 'b'));
         }, false, {"a.txt", "sub/b.bin"}},
        {"modes", [](const TempTree& t, const std::string& r) {
             t.write(r + "/run.sh", "echo run\n", 0751);
             t.write(r + "/ro.txt", "read only", 0444);
         }, false, {"run.sh", "ro.txt"}},
        {"extended attribute", [](const TempTree& t, const std::string& r) {
             t.write(r + "/tagged", "tagged");
             t.set_xattr(r + "/tagged", "user.colour", "red");
         }, false, {"tagged"}},
        {"names differing in case", [](const TempTree& t, const std::string& r) {
             t.write(r + "/Readme", "upper");
             t.write(r + "/README", "shout");
             t.write(r + "/readme", "lower");
         }, true, {}},
    };
    TempTree t;
    const std::string home = t.mkdirp("home");
    auto env = user_env(home, t.mkdirp("data"));
    int mounted_kinds = 0, runs = 0;
    for (std::string kind : {"vfat", "exfat"}) {
        testing_support::TestMount mount(t, testing_support::mount_kind(kind), t.mkdirp("home/" + kind));
        if (!mount.mounted()) {
            std::printf("%s: not mountable here (FUSE or tools missing); skipped\n", kind.c_str());
            continue;
        }
        ++mounted_kinds;
        for (size_t i = 0; i < sources.size(); ++i) {
            const auto& c = sources[i];
            SCOPED_TRACE(kind + ": " + c.name);
            const std::string rel = "home/src" + std::to_string(i);
            c.make(t, rel);
            const std::string src = t.path(rel);
            const std::string before = describe_tree(src);
            CliRun run = run_cli({"relocate", src, mount.dir(), "--yes", "--json"}, env, "", {}, 120'000);
            ++runs;
            EXPECT_FALSE(run.timed_out);
            nlohmann::json job = last_json_line(run.out);
            ASSERT_TRUE(job.is_object()) << run.out << run.err;
            if (job.contains("ready")) {
                // Refused by the plan before anything was copied: what the
                // destination cannot hold is among its problems.
                std::printf("%s, %s: refused before copying\n", kind.c_str(), c.name.c_str());
                EXPECT_TRUE(c.must_fail) << run.out;
                EXPECT_EQ(job["ready"], false);
                EXPECT_FALSE(job["plan"]["problems"].empty()) << run.out;
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(::access((mount.dir() + "/src" + std::to_string(i)).c_str(), F_OK), -1);
                EXPECT_EQ(describe_tree(src), before) << "the source was written";
                continue;
            }
            const std::string message = job.value("message", "");
            std::printf("%s, %s: %s, %s\n", kind.c_str(), c.name.c_str(), job.value("status", "?").c_str(),
                        message.c_str());
            // The losses were told beside the JSON before --yes took them.
            EXPECT_NE(run.err.find("复制后会丢失"), std::string::npos) << run.err;
            if (job["status"] == "completed") {
                EXPECT_FALSE(c.must_fail) << "a copy that cannot hold the source was reported complete";
                EXPECT_EQ(run.status, 0);
                // What the report claims, checked independently: the same
                // entries, the same bytes, nothing more.
                const std::string target = mount.dir() + "/src" + std::to_string(i);
                EXPECT_EQ(job["result"]["content_verified"], true);
                EXPECT_EQ(tree_contents(target), tree_contents(src));
            } else {
                // Only what the disk cannot hold at all may stop a
                // relocation whose losses were accepted.
                EXPECT_TRUE(c.must_fail) << message;
                EXPECT_EQ(job["status"], "failed");
                EXPECT_EQ(run.status, 1);
                EXPECT_TRUE(std::regex_search(message, std::regex(R"(\(os error \d+\)$)")) ||
                            message.starts_with("preflight refused: "))
                    << message;
                EXPECT_EQ(run.out.find("\"content_verified\":true"), std::string::npos);
            }
            EXPECT_EQ(describe_tree(src), before) << "the source was written";
        }
    }
    if (mounted_kinds == 0)
        GTEST_SKIP() << "neither FAT nor exFAT could be mounted through FUSE here";
    std::printf("relocations onto FAT file systems: %d\n", runs);
}
