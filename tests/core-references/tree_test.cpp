/*
 * Checks the tree-scanning helpers of relocate-core against case tables and against real temporary
 * trees. The pure text functions (UTF-8 stepping, shebang parsing, script-location and path-prefix
 * tests, relative display text) are driven by tables. read_head, root_aliases, walk_tree and
 * count_tree run on files that a TempTree creates. Cases that depend on permissions or on a
 * lowered descriptor limit run through run_unprivileged or run_in_child, whose results come back
 * as a string. Wherever a function returns display text, an invalid byte sequence is expected back
 * as the fffd text.
 */
#include "relocate-core/error.h"
#include "relocate-core/plan.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"

#include "temp_tree.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>

using namespace relocate;
using testing_support::TempTree;

namespace {

// Replacement text the tests expect wherever display_text, or a function built on it, meets an
// invalid byte sequence.
const std::string fffd = "\xEF\xBF\xBD";

// Each step of the one UTF-8 decoder: the code point and the bytes it took;
// an invalid part is one U+FFFD, as display_text shows it.
TEST(NextCodePoint, Table)
{
    struct Case {
        std::string bytes;
        std::vector<std::pair<char32_t, size_t>> steps;
    };
    // Each step pairs a decoded code point with the number of bytes it consumed, so a cut-short
    // sequence (one step of 2 bytes) differs from an overlong one (one step per byte).
    const std::vector<Case> cases = {
        {"a", {{U'a', 1}}},
        {"\xC3\xA9", {{0xE9, 2}}},
        {"\xE3\x80\x80", {{0x3000, 3}}},
        {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
        {"\xFF" "b", {{0xFFFD, 1}, {U'b', 1}}},
        {"\xE2\x82", {{0xFFFD, 2}}},              // cut short: one replacement
        {"\xC0\x80", {{0xFFFD, 1}, {0xFFFD, 1}}}, // overlong
        {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}}, // surrogate
        {"\x80", {{0xFFFD, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<char32_t, size_t>> got;
        // The loop ends only because next_code_point advances i by at least one byte on every
        // call, including on invalid input; i - start is that step's byte count.
        for (size_t i = 0; i < c.bytes.size();) {
            const size_t start = i;
            const char32_t cp = next_code_point(c.bytes, i);
            got.emplace_back(cp, i - start);
        }
        EXPECT_EQ(got, c.steps) << display_text(c.bytes);
        // display_text replaces exactly the parts the decoder finds invalid.
        const std::string shown = display_text(c.bytes);
        size_t replaced = 0;
        // Counts non-overlapping matches by restarting the search just past each one, so two
        // adjacent replacements count as 2.
        for (size_t at = shown.find(fffd); at != std::string::npos; at = shown.find(fffd, at + fffd.size()))
            ++replaced;
        EXPECT_EQ(replaced, static_cast<size_t>(std::count_if(got.begin(), got.end(),
                                                              [](const auto& step) { return step.first == 0xFFFD; })))
            << display_text(c.bytes);
    }
}

struct InterpreterCase {
    std::string head;
    std::optional<std::string> expected;
};

TEST(ParseInterpreter, Table)
{
    // The interpreter is the first word after "#!" on the first line, split on ASCII or Unicode
    // white space. The head must begin with exactly "#!", so a leading space, newline or
    // byte-order mark gives nullopt, as does a line with no word.
    const std::vector<InterpreterCase> cases = {
        {"#!/bin/sh\n", "/bin/sh"},
        {"#! /opt/tool/bin/run -u\n", "/opt/tool/bin/run"},
        {"#!/usr/bin/env node\n", "/usr/bin/env"},
        {"#!  /opt/x/run   -q", "/opt/x/run"},
        {"#!\t/bin/bash\t-e\n", "/bin/bash"},
        {"#!/usr/bin/python3", "/usr/bin/python3"},        // no final newline
        {"#!/bin/sh\r\n", "/bin/sh"},                     // CRLF
        {"#!/bin/sh\r", "/bin/sh"},                       // CR, no line feed
        {"#!/bin/sh\n#!/opt/other\n", "/bin/sh"},         // first line only
        {"#!python3\n", "python3"},                       // relative stays as written
        {"#!/opt/\xff/run\n", "/opt/" + fffd + "/run"},   // invalid UTF-8 is replaced
        {"#!\xC2\xA0/opt/run\xE3\x80\x80-x\n", "/opt/run"}, // Unicode white space trims and splits
        {"#!/opt/caf\xC3\xA9/run\n", "/opt/caf\xC3\xA9/run"},
        {"#!", std::nullopt},
        {"#!   \n/bin/sh\n", std::nullopt},
        {"#!\r\n", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"!#/bin/sh\n", std::nullopt},
        {" #!/bin/sh\n", std::nullopt},
        {"\n#!/bin/sh\n", std::nullopt},
        {"\xEF\xBB\xBF#!/bin/sh\n", std::nullopt}, // a byte-order mark is not "#!"
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_interpreter(c.head), c.expected) << "head: " << c.head;
}

TEST(ReadHead, ReadsAtMost512BytesInOneRead)
{
    TempTree t;
    std::string long_line = "#!/" + std::string(600, 'a') + " -x\n";
    t.write("long", long_line);
    t.write("short", "#!/bin/sh\n");
    t.write("empty", "");
    t.mkdirp("dir");

    // long_line is 3 + 600 + 3 + 1 = 607 bytes, so the 512-byte head ends inside the run of 'a's:
    // "#!/" plus 509 of them.
    auto head = read_head(t.path("long"));
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, long_line.substr(0, 512));
    // The interpreter is taken from the cut line: the rest of the name is lost.
    EXPECT_EQ(parse_interpreter(*head), "/" + std::string(509, 'a'));

    EXPECT_EQ(read_head(t.path("short")), "#!/bin/sh\n");
    EXPECT_EQ(read_head(t.path("empty")), "");
    EXPECT_EQ(read_head(t.path("missing")), std::nullopt);
    EXPECT_EQ(read_head(t.path("dir")), std::nullopt); // reading a directory fails
    // A path with an embedded NUL must fail even though the text before the NUL names an existing
    // file.
    EXPECT_EQ(read_head(t.path("short") + std::string(1, '\0') + "x"), std::nullopt);
}

TEST(ReadHead, UnreadableFileYieldsNothing)
{
    TempTree t;
    // Mode 0000 stops only an unprivileged reader, since root reads regardless of mode bits, so
    // the read runs through run_unprivileged.
    t.write("secret", "#!/bin/sh\n", 0000);
    std::string got = testing_support::run_unprivileged(
        [&] { return read_head(t.path("secret")) ? std::string("read") : std::string("nothing"); });
    EXPECT_EQ(got, "nothing");
}

TEST(IsScriptLocation, Table)
{
    // A path counts as a script location when the file sits in the root, or when any directory
    // component (never the file's own name) is exactly "bin", ".bin" or "Scripts". The match is
    // case-sensitive.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"run.sh", true},
        {"bin", true}, // a file named "bin" in the root lies in the root
        {"bin/tool", true},
        {".bin/tool", true},
        {"Scripts/x.exe", true},
        {"node_modules/.bin/cli", true},
        {"env/Scripts/sub/x", true},
        {"a/b/bin/c/d", true},
        {"tools/run.sh", false},
        {"x/bin", false}, // the file's own name does not count
        {"BIN/x", false},
        {"scripts/x", false},
        {"binx/y", false},
        {"xbin/y", false},
        {"sbin/y", false},
        {"a/bin.d/y", false},
    };
    for (const auto& [relative, expected] : cases)
        EXPECT_EQ(is_script_location(relative), expected) << relative;
}

TEST(IsEnvLauncher, OnlyTheTwoWholeTexts)
{
    EXPECT_TRUE(is_env_launcher("/usr/bin/env"));
    EXPECT_TRUE(is_env_launcher("/bin/env"));
    for (std::string_view other : {"/usr/bin/env2", "/usr/local/bin/env", "env", "/usr/bin/env/", "/bin/env ", ""})
        EXPECT_FALSE(is_env_launcher(other)) << other;
}

struct UnderCase {
    std::string path;
    std::vector<std::string> aliases;
    bool expected;
};

TEST(IsUnderAny, WholeComponentsDecide)
{
    // A path is under an alias when it equals it or continues with a separator after a whole
    // component. Repeated or trailing slashes act as one separator, and a relative path is never
    // under.
    const std::vector<UnderCase> cases = {
        {"/a/b", {"/a/b"}, true},
        {"/a/b/c", {"/a/b"}, true},
        {"/a/bc", {"/a/b"}, false},
        {"/a/b.d/x", {"/a/b"}, false},
        {"/a", {"/a/b"}, false},
        {"/a/b/c", {"/a/b/"}, true}, // a trailing "/" is only a separator
        {"/a//b/c", {"/a/b"}, true},
        {"/x/y", {"/a/b", "/x"}, true}, // the second alias decides
        {"/x/y", {}, false},
        {"python3", {"/a"}, false},
        {"/anything", {"/"}, true},
        {"/Users/me/project2/bin/run", {"/Users/me/proj"}, false},
        {"/Users/me/proj/.venv/bin/python3", {"/Users/me/proj"}, true},
        {"/p/" + fffd + "/x", {"/p/" + fffd}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_under_any(c.path, c.aliases), c.expected) << c.path;
}

struct RelativeCase {
    std::string root;
    std::string path;
    std::string expected;
};

TEST(RelativeText, Table)
{
    // Matching uses the raw bytes, so root "/r\xfe" still matches its child. Only the returned
    // text has invalid bytes replaced. "/p\xff/a" is not under "/p" because its first component is
    // "p\xff".
    const std::vector<RelativeCase> cases = {
        {"/p", "/p/bin/run", "bin/run"},
        {"/p", "/p/x", "x"},
        {"/p/", "/p/x", "x"},
        {"/", "/a/b", "a/b"},
        {"/p", "/q/x", "/q/x"},   // not under the root: whole
        {"/p", "/pp/x", "/pp/x"}, // whole components only
        {"/p", "/p/\xff/x", fffd + "/x"},
        {"/r\xfe", "/r\xfe/a", "a"},
        {"/p", "/p\xff/a", "/p" + fffd + "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relative_text(c.root, c.path), c.expected) << c.root << " " << c.path;
}

TEST(RootAliases, PathThenCanonicalWhenDifferent)
{
    TempTree t;
    t.mkdirp("real");
    t.symlink("link", t.path("real"));
    // A root reached through a link yields the given text first, then the resolved folder.
    EXPECT_EQ(root_aliases(t.path("link")), (std::vector<std::string>{t.path("link"), t.path("real")}));
    EXPECT_EQ(root_aliases(t.path("real")), (std::vector<std::string>{t.path("real")}));
    // Texts are used as given: the trailing "/" makes the texts differ.
    EXPECT_EQ(root_aliases(t.path("real") + "/"), (std::vector<std::string>{t.path("real") + "/", t.path("real")}));
    // When the path cannot be resolved, only the given text comes back.
    EXPECT_EQ(root_aliases(t.path("missing")), (std::vector<std::string>{t.path("missing")}));
    std::string bad = t.mkdirp("n\xff");
    // The canonical path equals the given one, so there is one alias, and it is returned as
    // display text with the invalid byte replaced.
    EXPECT_EQ(root_aliases(bad), (std::vector<std::string>{t.root() + "/n" + fffd}));
}

// Every directory's entries form one unbroken run of the walk order when a
// subdirectory is walked at once, before the next name of its parent.
void expect_depth_first(const std::vector<Path>& entries, const std::string& root)
{
    // For each directory below the root, the first and last walk index at which it is an ancestor
    // of an entry. With entries a/f1, a/x/g1, b/f1, a/y/g1, the span of a is 0..3, and b/f1 at
    // index 2 fails the check.
    std::map<std::string, std::pair<size_t, size_t>> spans; // dir -> first, last index
    for (size_t i = 0; i < entries.size(); ++i) {
        // Climbs every ancestor but stops before the root itself, which contains every entry and
        // so needs no span.
        for (Path dir = parent_of(entries[i]); dir.size() > root.size(); dir = parent_of(dir)) {
            auto [it, fresh] = spans.try_emplace(dir, i, i);
            if (!fresh)
                it->second.second = i;
        }
    }
    for (const auto& [dir, span] : spans) {
        for (size_t i = span.first; i <= span.second; ++i)
            EXPECT_TRUE(is_inside(entries[i], dir)) << entries[i] << " interrupts the walk of " << dir;
    }
}

TEST(WalkTree, DepthFirstEntriesLinksAndSpecialFiles)
{
    TempTree t;
    for (std::string d : {"a", "b", "c", "d"})
        for (std::string s : {"x", "y", "z"}) {
            t.write(d + "/f1", "1");
            t.write(d + "/" + s + "/g1", "1");
            t.write(d + "/" + s + "/deep/h", "1");
            t.write(d + "/" + s + "/g2", "1");
        }
    t.write(".hidden", "h");
    t.mkdirp("empty");
    t.symlink("dirlink", t.path("a"));
    t.symlink("dangling", t.path("nowhere"));
    t.fifo("b/pipe");
    std::string odd = t.write("c/n\xff.txt", "x");

    // Only files and links become entries. Directories, including "empty", do not, and links are
    // listed without being followed.
    TreeWalk walk = walk_tree(t.root());
    std::set<std::string> got(walk.entries.begin(), walk.entries.end());
    EXPECT_EQ(got.size(), walk.entries.size()) << "an entry was listed twice";
    // 4 top folders × (f1 + 3 subfolders × 3 files) = 40, plus .hidden, the 2 links and the
    // odd-named file = 44. The pipe is excluded.
    EXPECT_EQ(walk.entries.size(), 4u * (1 + 3 * 3) + 1 + 2 + 1);
    EXPECT_TRUE(got.count(t.path(".hidden")));
    EXPECT_TRUE(got.count(t.path("dirlink")));  // a link to a folder is one entry
    EXPECT_TRUE(got.count(t.path("dangling")));
    EXPECT_TRUE(got.count(odd));               // bytes kept as they are
    EXPECT_FALSE(got.count(t.path("dirlink/f1")));
    // The pipe is neither skipped silently nor listed; it appears only as this error.
    EXPECT_EQ(walk.errors, std::vector<std::string>{"unsupported file type: " + t.path("b/pipe")});
    expect_depth_first(walk.entries, t.root());
}

TEST(WalkTree, RootFailuresAreReportedWithTheRoot)
{
    TempTree t;
    TreeWalk missing = walk_tree(t.path("missing"));
    EXPECT_TRUE(missing.entries.empty());
    // A failure on the root itself gives one error of the form "<root>: <os text>" and no entries.
    EXPECT_EQ(missing.errors, std::vector<std::string>{t.path("missing") + ": " + os_error_text(ENOENT)});

    t.write("file", "x");
    TreeWalk file = walk_tree(t.path("file"));
    EXPECT_EQ(file.errors, std::vector<std::string>{t.path("file") + ": " + os_error_text(ENOTDIR)});

    // The part before a NUL byte is a real folder; it must not be walked.
    t.write("sub/x", "1");
    TreeWalk nul = walk_tree(t.path("sub") + std::string(1, '\0') + "more");
    EXPECT_TRUE(nul.entries.empty());
    EXPECT_EQ(nul.errors.size(), 1u);
}

TEST(WalkTree, UnreadableSubfolderIsReportedAndSiblingsAreWalked)
{
    TempTree t;
    for (std::string s : {"a", "b", "c"})
        t.write(s + "/file", "x");
    t.write("b/locked/inner", "x");
    t.chmod("b/locked", 0000);
    // The walk's result is packed into JSON text because run_unprivileged hands back only a
    // string.
    std::string out = testing_support::run_unprivileged([&] {
        TreeWalk w = walk_tree(t.root());
        return nlohmann::json{{"entries", w.entries}, {"errors", w.errors}}.dump();
    });
    auto j = nlohmann::json::parse(out);
    std::set<std::string> entries = j["entries"].get<std::set<std::string>>();
    EXPECT_EQ(entries, (std::set<std::string>{t.path("a/file"), t.path("b/file"), t.path("c/file")}));
    // The locked folder yields one EACCES error and none of its contents, while its siblings a and
    // c are still walked in full.
    EXPECT_EQ(j["errors"], nlohmann::json::array({t.path("b/locked") + ": " + os_error_text(EACCES)}));
}

TEST(WalkTree, DeepTreeIsWalkedWithoutRecursion)
{
    TempTree t;
    // Far deeper than the descriptor limit set below allows open folders.
    const int depth = 400;
    std::string rel = "d";
    // The 400 nested levels are made one mkdir at a time, asserting each level so that a failure
    // points at its depth.
    ASSERT_EQ(::mkdir(t.path(rel).c_str(), 0755), 0);
    for (int i = 1; i < depth; ++i) {
        rel += "/d";
        ASSERT_EQ(::mkdir(t.path(rel).c_str(), 0755), 0) << i;
    }
    t.write(rel + "/leaf", "#!/bin/sh\n");
    t.write("top", "x");

    TreeWalk walk = walk_tree(t.root());
    // The failure message is streamed only when the expectation fails, so front() is called only
    // on a non-empty list.
    EXPECT_TRUE(walk.errors.empty()) << walk.errors.front();
    std::set<std::string> got(walk.entries.begin(), walk.entries.end());
    EXPECT_EQ(got, (std::set<std::string>{t.path(rel + "/leaf"), t.path("top")}));

    uint64_t files = 0, bytes = 0;
    EXPECT_TRUE(count_tree(t.root(), files, bytes));
    EXPECT_EQ(files, 2u);
    // 10 bytes of "#!/bin/sh\n" in leaf plus 1 byte in top.
    EXPECT_EQ(bytes, 11u);

    // With only a few descriptors allowed, a walk that kept one open
    // directory per level would fail long before the bottom.
    std::string limited = testing_support::run_in_child([&] {
        // 16 descriptors for both the soft and hard limit, far below the 400 levels of the tree.
        struct rlimit lim {16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return std::string("setrlimit failed");
        TreeWalk w = walk_tree(t.root());
        uint64_t f = 0, b = 0;
        bool counted = count_tree(t.root(), f, b).has_value();
        return std::to_string(w.entries.size()) + " " + std::to_string(w.errors.size()) + " " +
               std::to_string(counted) + " " + std::to_string(f);
    });
    // Expected to read: 2 entries, 0 errors, count succeeded (printed as 1), 2 files.
    EXPECT_EQ(limited, "2 0 1 2");
}

} // namespace
