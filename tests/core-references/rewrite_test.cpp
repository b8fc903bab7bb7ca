/*
 * Checks the rewriting of the source's path into the copy and the verification done after it.
 * replace_path_prefix is tested on its own against a boundary table, then rewrite_references runs
 * over a source tree and a copy made by the Copies helper, checking which files change, which are
 * left alone and what the report says. The replacement of a file must keep its mode, extended
 * attributes and access list, must not leave temporary files, and must report write failures per
 * file. verify_paths is then run on copies to check interpreter lines and, when given the source,
 * remaining mentions of it. Cases that depend on permission bits run unprivileged in a child
 * process.
 */
#include "relocate-core/error.h"
#include "relocate-core/rewrite.h"
#include "relocate-core/sys.h"

#include "temp_tree.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <set>
#include <sys/stat.h>

using namespace relocate;
using testing_support::TempTree;
using testing_support::describe_tree;
using testing_support::read_text;

namespace {

// The three bytes of the replacement character, which replace_path_prefix puts in place of each
// byte that is not valid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";
using Lines = std::vector<std::string>;

// A text given to replace_path_prefix with "/a/b" replaced by "/x", and the text expected back.
struct PrefixCase {
    std::string text;
    std::string expected;
};

// The prefix is replaced only as a whole path: the byte before it must not be a letter, digit,
// ".", "-", "_" or "/", and the byte after it must be "/", the end of the text, or another byte
// that cannot be part of a name.
TEST(ReplacePathPrefix, BoundaryTable)
{
    // For "/a/b/a/b" only the first match changes: the second is preceded by the letter "b", so
    // the result is "/x/a/b"; "$" after the prefix ends the name, so "/a/b$HOME" becomes
    // "/x$HOME".
    const std::vector<PrefixCase> cases = {
        {"/a/b/c", "/x/c"},
        {"/a/b", "/x"},
        {"dir=/a/b:", "dir=/x:"},
        {"'/a/b'", "'/x'"},
        {"\"/a/b/c\"", "\"/x/c\""},
        {"/a/bc", "/a/bc"},
        {"/a/b.d", "/a/b.d"},
        {"/a/b-1", "/a/b-1"},
        {"/a/b_2", "/a/b_2"},
        {"x/a/b", "x/a/b"},
        {"./a/b", "./a/b"},
        {"-/a/b", "-/a/b"},
        {"//a/b", "//a/b"},
        {"/a/b/a/b", "/x/a/b"}, // the second occurrence follows the letter "b"
        {"/a/b /a/b/c\t/a/b\n", "/x /x/c\t/x\n"},
        {"#!/a/b/bin/python -u\r", "#!/x/bin/python -u\r"},
        {"k=/a/b\r\nv=/a/b/y\r\n", "k=/x\r\nv=/x/y\r\n"},
        {"/a/b\xff", "/x" + fffd},         // a non-ASCII byte is not a name byte
        {"\xff/a/b", fffd + "/x"},
        {"/a/b\xC3\xA9", "/x\xC3\xA9"},
        {"caf\xC3\xA9/a/b", "caf\xC3\xA9/x"},
        {"/a/", "/a/"},
        {"", ""},
        {"/a/b$HOME", "/x$HOME"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_path_prefix(c.text, "/a/b", "/x"), c.expected) << c.text;

    // An empty prefix replaces nothing, though invalid bytes are still turned into the replacement
    // character.
    EXPECT_EQ(replace_path_prefix("/a/b/c", "", "/x"), "/a/b/c");
    EXPECT_EQ(replace_path_prefix("\xff/a", "", "/x"), fffd + "/a");
    // The replacement may be longer or empty; with an empty one "/a/b/c" keeps only "/c".
    EXPECT_EQ(replace_path_prefix("/a/b/c", "/a/b", "/much/longer/path"), "/much/longer/path/c");
    EXPECT_EQ(replace_path_prefix("/a/b/c", "/a/b", ""), "/c");
}

// A source tree and a separate copy of it, as the relocation leaves them.
struct Copies {
    TempTree t;
    std::string source;
    std::string copy;
    Copies()
    {
        source = t.mkdirp("Users/me/proj");
        copy = t.mkdirp("Volumes/SSD/proj");
    }
    // Writes the same file into both trees.
    void both(const std::string& rel, const std::string& content, mode_t mode = 0755) const
    {
        // Written the same in both trees, so that only the rewriting of the copy can make them
        // differ.
        t.write("Users/me/proj/" + rel, content, mode);
        t.write("Volumes/SSD/proj/" + rel, content, mode);
    }
    // Absolute path of a file inside the copy.
    std::string in_copy(const std::string& rel) const { return copy + "/" + rel; }
};

// A first line starting with "#!" that names the source is repointed to the copy, while the rest
// of the file, links and the source tree stay as they were.
TEST(RewriteReferences, InterpreterLines)
{
    Copies c;
    const std::string& S = c.source;
    const std::string& C = c.copy;
    // The length 6 is needed because the literal holds a NUL byte; the NUL and the invalid byte
    // check that the body is kept byte for byte.
    std::string body = "\nimport sys\nprint('" + S + "/data')\n" + std::string("\0\xff end", 6);
    c.both("bin/run", "#!" + S + "/.venv/bin/python3 -u" + body);
    c.both("bin/crlf", "#!" + S + "/.venv/bin/python3\r\nrest\r\n");
    // A first line with no line end is left alone.
    c.both("bin/oneline", "#!" + S + "/.venv/bin/python3");
    c.both("bin/already", "#!" + C + "/.venv/bin/python3\n");
    // The report lists this file, yet its content stays the same, since "proj2" is not the source
    // under the whole-component rule.
    c.both("bin/near", "#!" + S + "2/bin/run\nx\n");
    c.both("tools/anywhere.py", "#!" + S + "/.venv/bin/python3\n");
    c.both("bin/other", "#!/usr/bin/python3\n");
    c.both("bin/envpy", "#!/usr/bin/env python3\n");
    // A link in the copy that points into the source must be kept as it is, not repointed.
    c.t.symlink("Volumes/SSD/proj/bin/link", S + "/bin/run");
    std::string before_source = describe_tree(S);

    RewriteReport r = rewrite_references(S, C);
    EXPECT_EQ(r.root, C);
    EXPECT_TRUE(r.errors.empty());
    std::set<std::string> rewritten(r.rewritten.begin(), r.rewritten.end());
    // Equal sizes show that no file was listed twice.
    EXPECT_EQ(rewritten.size(), r.rewritten.size());
    EXPECT_EQ(rewritten, (std::set<std::string>{"bin/run", "bin/crlf", "bin/near", "tools/anywhere.py"}));

    EXPECT_EQ(read_text(c.in_copy("bin/run")), "#!" + C + "/.venv/bin/python3 -u" + body);
    EXPECT_EQ(read_text(c.in_copy("bin/crlf")), "#!" + C + "/.venv/bin/python3\r\nrest\r\n");
    EXPECT_EQ(read_text(c.in_copy("bin/oneline")), "#!" + S + "/.venv/bin/python3");
    EXPECT_EQ(read_text(c.in_copy("bin/already")), "#!" + C + "/.venv/bin/python3\n");
    EXPECT_EQ(read_text(c.in_copy("bin/near")), "#!" + S + "2/bin/run\nx\n"); // written, unchanged
    EXPECT_EQ(read_text(c.in_copy("tools/anywhere.py")), "#!" + C + "/.venv/bin/python3\n");
    EXPECT_EQ(sys::readlink(c.in_copy("bin/link")).value_or(""), S + "/bin/run");
    // The source tree is described before and after, so any change to it would show.
    EXPECT_EQ(describe_tree(S), before_source);
}

// Files of a virtual environment are rewritten wherever the source's path appears in them, while
// other text files keep their copied content.
TEST(RewriteReferences, EnvironmentFiles)
{
    Copies c;
    const std::string& S = c.source;
    const std::string& C = c.copy;
    c.both(".venv/pyvenv.cfg",
           "home = /usr/local/bin\ninclude-system-site-packages = false\ncommand = /usr/local/bin/python3 -m venv " + S +
               "/.venv\n",
           0644);
    c.both(".venv/bin/activate", "VIRTUAL_ENV=\"" + S + "/.venv\"\nOTHER=\"" + S + "2\"\n", 0644);
    c.both(".venv/bin/activate.fish", "set -gx VIRTUAL_ENV '" + S + "/.venv'\n", 0644);
    c.both(".venv/bin/activate.csh", "setenv VIRTUAL_ENV \"/elsewhere/.venv\"\n", 0644);
    // Not UTF-8: repointed all the same, the other bytes kept exactly.
    c.both(".venv/bin/activate.ps1", "$x = \"" + S + "/\xff\"\n\xe9t\xe9\n", 0644);
    c.both("conf/app.json", "{\"dir\": \"" + S + "/data\"}", 0644);   // other text files stay as copied

    // The source is given with a trailing slash, which must not change which paths match.
    RewriteReport r = rewrite_references(S + "/", C);
    EXPECT_TRUE(r.errors.empty());
    std::set<std::string> rewritten(r.rewritten.begin(), r.rewritten.end());
    EXPECT_EQ(rewritten, (std::set<std::string>{".venv/pyvenv.cfg", ".venv/bin/activate", ".venv/bin/activate.fish",
                                                ".venv/bin/activate.ps1"}));
    EXPECT_EQ(read_text(c.in_copy(".venv/pyvenv.cfg")),
              "home = /usr/local/bin\ninclude-system-site-packages = false\ncommand = /usr/local/bin/python3 -m venv " +
                  C + "/.venv\n");
    // OTHER names a sibling folder "proj2", so it is kept.
    EXPECT_EQ(read_text(c.in_copy(".venv/bin/activate")), "VIRTUAL_ENV=\"" + C + "/.venv\"\nOTHER=\"" + S + "2\"\n");
    EXPECT_EQ(read_text(c.in_copy(".venv/bin/activate.fish")), "set -gx VIRTUAL_ENV '" + C + "/.venv'\n");
    EXPECT_EQ(read_text(c.in_copy(".venv/bin/activate.ps1")), "$x = \"" + C + "/\xff\"\n\xe9t\xe9\n");
    EXPECT_EQ(read_text(c.in_copy("conf/app.json")), "{\"dir\": \"" + S + "/data\"}");
}

// Source and copy given through links are resolved first, and references written through either
// the link or the real path are repointed to the copy's real root.
TEST(RewriteReferences, SourceAndCopyGivenThroughLinks)
{
    Copies c;
    std::string source_link = c.t.symlink("srclink", c.source);
    std::string copy_link = c.t.symlink("copylink", c.copy);
    c.both("bin/a", "#!" + source_link + "/.venv/bin/python\n");
    c.both("bin/b", "#!" + c.source + "/.venv/bin/python\n");
    // Both spellings of the source appear on one line, and both are replaced.
    c.both("pyvenv.cfg", "command = x " + source_link + " " + c.source + "\n", 0644);

    RewriteReport r = rewrite_references(source_link, copy_link);
    EXPECT_EQ(r.root, c.copy); // the copy's canonical root
    EXPECT_EQ(read_text(c.in_copy("bin/a")), "#!" + c.copy + "/.venv/bin/python\n");
    EXPECT_EQ(read_text(c.in_copy("bin/b")), "#!" + c.copy + "/.venv/bin/python\n");
    EXPECT_EQ(read_text(c.in_copy("pyvenv.cfg")), "command = x " + c.copy + " " + c.copy + "\n");
}

// A rewritten file is replaced by a new file rather than written over, and it keeps its permission
// bits and extended attributes.
TEST(RewriteReferences, ReplacesFilesAtomicallyKeepingModeAndAttributes)
{
    Copies c;
    c.both("bin/run", "#!" + c.source + "/.venv/bin/python3\nbody\n", 0751);
    c.t.set_xattr("Volumes/SSD/proj/bin/run", "user.origin", "kept");
    struct stat before {};
    ASSERT_EQ(::stat(c.in_copy("bin/run").c_str(), &before), 0);

    RewriteReport r = rewrite_references(c.source, c.copy);
    EXPECT_EQ(r.rewritten, Lines{"bin/run"});
    struct stat after {};
    ASSERT_EQ(::stat(c.in_copy("bin/run").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    // A new inode shows a new file took the old one's place instead of being changed in place.
    EXPECT_NE(after.st_ino, before.st_ino) << "the old file was written in place";
    auto value = sys::get_xattr(c.in_copy("bin/run"), "user.origin");
    ASSERT_TRUE(value);
    // get_xattr gives an optional inside the result, hence the second value_or.
    EXPECT_EQ(value->value_or("missing"), "kept");
    // No temporary file is left beside it.
    auto names = sys::list_dir(c.in_copy("bin"));
    ASSERT_TRUE(names);
    // A single entry means no temporary file was left in the folder.
    EXPECT_EQ(names->size(), 1u);
}

// The replacement differs from the copied file in its content only: an
// access control list found on the copied file (the destination's own, as the
// copy does not carry the source's) stays with it, as do the other attributes.
TEST(RewriteReferences, ReplacementKeepsTheCopiedFilesAccessControlList)
{
    Copies c;
    c.both("bin/run", "#!" + c.source + "/.venv/bin/python3\nbody\n", 0750);
    c.t.grant_user_acl("Volumes/SSD/proj/bin/run", 1234, 5);
    c.t.set_xattr("Volumes/SSD/proj/bin/run", "user.origin", "kept");
    // Maps each extended attribute name to its value, so the whole set before and after can be
    // compared in one step.
    auto attributes = [](const std::string& path) {
        std::map<std::string, std::string> out;
        for (const auto& name : sys::list_xattrs(path).value_or(std::vector<std::string>{}))
            out[name] = sys::get_xattr(path, name).value_or(std::nullopt).value_or("<missing>");
        return out;
    };
    const auto before = attributes(c.in_copy("bin/run"));
    // The access list is stored as an extended attribute, so the map holds it once grant_user_acl
    // has run.
    ASSERT_TRUE(before.contains("system.posix_acl_access"));
    ASSERT_TRUE(before.contains("user.origin"));

    RewriteReport r = rewrite_references(c.source, c.copy);
    EXPECT_EQ(r.rewritten, Lines{"bin/run"});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(read_text(c.in_copy("bin/run")), "#!" + c.copy + "/.venv/bin/python3\nbody\n");
    EXPECT_EQ(attributes(c.in_copy("bin/run")), before);
    auto st = sys::lstat(c.in_copy("bin/run"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_mode & 07777, 0750u);
}

// A file that cannot be replaced is reported with its full path and the system's error, left as it
// was, and the walk continues.
TEST(RewriteReferences, FailedWriteLeavesTheFileAndGoesOn)
{
    Copies c;
    std::string line = "#!" + c.source + "/.venv/bin/python3\n";
    c.both("bin/run", line);
    c.both("locked/bin/run", line);
    // The copy belongs to the test's own user, so this folder is opened up for the unprivileged
    // user running the rewrite.
    c.t.chmod("Volumes/SSD/proj/bin", 0777); // writable for the unprivileged user
    // Mode 0555 keeps the unprivileged user from creating the replacement file in this folder.
    c.t.chmod("Volumes/SSD/proj/locked/bin", 0555);
    std::string out = testing_support::run_unprivileged([&] { return rewrite_references(c.source, c.copy).to_json().dump(); });
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["rewritten"], nlohmann::json::array({"bin/run"}));
    EXPECT_EQ(j["errors"], nlohmann::json::array({c.in_copy("locked/bin/run") + ": " + os_error_text(EACCES)}));
    EXPECT_EQ(read_text(c.in_copy("locked/bin/run")), line);
    auto names = sys::list_dir(c.in_copy("locked/bin"));
    ASSERT_TRUE(names);
    // Even after the failure no temporary file is left in the locked folder.
    EXPECT_EQ(names->size(), 1u);
    EXPECT_EQ(read_text(c.in_copy("bin/run")), "#!" + c.copy + "/.venv/bin/python3\n");
}

// An error from walking the copy, such as a named pipe, is reported and the JSON keeps its keys in
// alphabetical order.
TEST(RewriteReferences, WalkErrorsComeFirst)
{
    Copies c;
    c.t.fifo("Volumes/SSD/proj/pipe");
    RewriteReport r = rewrite_references(c.source, c.copy);
    EXPECT_EQ(r.errors, Lines{"unsupported file type: " + c.in_copy("pipe")});
    EXPECT_EQ(r.to_json().dump(),
              "{\"errors\":[\"unsupported file type: " + c.in_copy("pipe") + "\"],\"rewritten\":[],\"root\":\"" + c.copy + "\"}");
}

// One verify_paths case: files to write, then the expected status, number of checked scripts,
// errors and outside references.
struct VerifyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // relative path, content ("{C}" = copy root)
    VerifyStatus status;
    uint64_t checked;
    Lines errors;
    Lines outside;
};

// Each case runs in a new tree, so that files from one case cannot affect another.
TEST(VerifyPaths, Table)
{
    // Only scripts at the copy's top level or in bin are checked; launchers through /usr/bin/env
    // and tools/run.sh are not counted, so a case with neither gives not_applicable and 0 checked.
    const std::vector<VerifyCase> cases = {
        {"no scripts", {{"README.md", "hello\n"}, {"tools/run.sh", "#!/bin/sh\n"}}, VerifyStatus::not_applicable, 0, {}, {}},
        {"interpreter inside the copy",
         {{"bin/run", "#!{C}/.venv/bin/python3 -u\n"}, {".venv/bin/python3", "binary"}},
         VerifyStatus::references_checked, 1, {}, {}},
        {"shell outside", {{"run.sh", "#!/bin/sh\n"}}, VerifyStatus::failed, 1, {}, {"run.sh -> /bin/sh"}},
        {"launcher", {{"run.sh", "#!/usr/bin/env bash\n"}}, VerifyStatus::not_applicable, 0, {}, {}},
        {"relative", {{"bin/x", "#!python3\n"}}, VerifyStatus::failed, 1, {}, {"bin/x -> python3"}},
        {"missing", {{"bin/run", "#!{C}/.venv/bin/python3\n"}}, VerifyStatus::failed, 1,
         {"bin/run: interpreter missing or not a file: {C}/.venv/bin/python3"}, {}},
        {"directory", {{"bin/run", "#!{C}/.venv\n"}, {".venv/x", ""}}, VerifyStatus::failed, 1,
         {"bin/run: interpreter missing or not a file: {C}/.venv"}, {}},
        {"not executable", {{"bin/run", "#!{C}/py\n"}, {"py", "-"}}, VerifyStatus::failed, 1,
         {"bin/run: interpreter is not executable"}, {}},
        {"sibling named like the copy", {{"bin/run", "#!{C}2/py\n"}}, VerifyStatus::failed, 1, {}, {"bin/run -> {C}2/py"}},
    };
    for (const auto& vc : cases) {
        TempTree t;
        std::string C = t.mkdirp("proj");
        // Replaces every "{C}" with the copy root, both in file contents and in the expected
        // messages.
        auto fill = [&](std::string s) {
            for (size_t at; (at = s.find("{C}")) != std::string::npos;)
                s.replace(at, 3, C);
            return s;
        };
        for (const auto& [rel, content] : vc.files)
            t.write("proj/" + rel, fill(content), rel == "py" ? 0644 : 0755);
        VerifyReport r = verify_paths(C);
        Lines errors, outside;
        for (const auto& e : vc.errors)
            errors.push_back(fill(e));
        for (const auto& o : vc.outside)
            outside.push_back(fill(o));
        EXPECT_EQ(r.root, C) << vc.name;
        EXPECT_EQ(r.status, vc.status) << vc.name;
        EXPECT_EQ(r.checked, vc.checked) << vc.name;
        EXPECT_EQ(r.errors, errors) << vc.name;
        EXPECT_EQ(r.outside, outside) << vc.name;
    }
}

// Paths are judged by where they are inside the copy, not by where their links lead, and a script
// that is itself a link is skipped.
TEST(VerifyPaths, LinksAndAliases)
{
    TempTree t;
    std::string C = t.mkdirp("proj");
    t.write("usr/python3.11", "real", 0755);
    // A virtual environment's interpreter is usually a link to one outside.
    t.symlink("proj/.venv/bin/python3", t.path("usr/python3.11"));
    t.write("proj/bin/run", "#!" + C + "/.venv/bin/python3\n", 0755);
    std::string link = t.symlink("copylink", C);
    // The interpreter line goes through a link to the copy's root and must resolve inside it.
    t.write("proj/bin/via-link", "#!" + link + "/.venv/bin/python3\n", 0755);
    // A link in a script location is never verified, whatever it points at.
    t.write("elsewhere/outside.sh", "#!/bin/sh\n", 0755);
    t.symlink("proj/bin/linked", t.path("elsewhere/outside.sh"));

    VerifyReport r = verify_paths(link);
    EXPECT_EQ(r.root, C);
    // Two scripts are checked: run and via-link; linked is skipped.
    EXPECT_EQ(r.checked, 2u);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_TRUE(r.outside.empty()) << r.outside.front();
    EXPECT_EQ(r.status, VerifyStatus::references_checked);
    EXPECT_EQ(r.to_json().dump(),
              "{\"checked\":2,\"errors\":[],\"outside\":[],\"root\":\"" + C + "\",\"status\":\"references_checked\"}");
}

// A named pipe and a script that cannot be read each fail the verification without being counted
// as checked.
TEST(VerifyPaths, UnreadableAndSpecialEntriesFail)
{
    TempTree t;
    std::string C = t.mkdirp("proj");
    t.write("proj/bin/secret", "#!/bin/sh\n", 0000);
    t.fifo("proj/pipe");
    // Root ignores the 0000 mode, so the check runs unprivileged.
    std::string out = testing_support::run_unprivileged([&] { return verify_paths(C).to_json().dump(); });
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["checked"], 0);
    EXPECT_EQ(j["errors"], nlohmann::json::array({"unsupported file type: " + C + "/pipe", "cannot read: " + C + "/bin/secret"}));
}

// The interpreter path is checked with its full length, NUL byte included, so it is not mistaken
// for the existing "{C}/py".
TEST(VerifyPaths, NulByteInInterpreterIsNotTruncated)
{
    TempTree t;
    std::string C = t.mkdirp("proj");
    t.write("proj/py", "x", 0755);
    // Without care the system would be asked about "{C}/py" only.
    t.write("proj/bin/run", "#!" + C + "/py" + std::string(1, '\0') + "zz\n", 0755);
    VerifyReport r = verify_paths(C);
    EXPECT_EQ(r.status, VerifyStatus::failed);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("bin/run: interpreter missing or not a file: ")) << r.errors[0];
}

} // namespace

namespace {

// lstat, not stat, so a link is described itself; on failure the test is marked failed and a
// zeroed stat comes back.
struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

} // namespace

// A copy made by the job belongs to the user who runs it; here that user is
// unprivileged, so permission bits apply.
TEST(RewriteReferences, ReadOnlyFoldersAndFolderTimesOfTheCopy)
{
    // Folders of the copy that are read-only can still have files replaced in them, and after the
    // rewriting their modes and modification times are as they were.
    Copies c;
    // The line contains a byte that is not valid UTF-8, which must be kept as it is.
    const std::string line = "#!" + c.source + "/.venv/bin/python3 caf\xe9\nprint()\n";
    c.both("ro/bin/run", line);
    c.both("bin/run", line);
    c.both("bin/other", "#!/usr/bin/python3\n");
    c.t.chmod("Volumes/SSD/proj/ro/bin", 0555);
    c.t.chmod("Volumes/SSD/proj/ro", 0555);
    // Fixed times with nanoseconds make it plain whether the rewriting restored each folder's
    // time.
    for (const char* dir : {"Volumes/SSD/proj/ro/bin", "Volumes/SSD/proj/bin", "Volumes/SSD/proj"})
        c.t.set_mtime(dir, 1'600'000'000, 123'456'789);
    // The copy is given to the same unprivileged user that runs the rewrite, so the permission
    // bits apply to its owner.
    ASSERT_EQ(testing_support::run_shell("chown -R 65534:65534 '" + c.copy + "'"), 0);
    std::string before_source = describe_tree(c.source);

    std::string out = testing_support::run_unprivileged([&] { return rewrite_references(c.source, c.copy).to_json().dump(); });
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["errors"], nlohmann::json::array());
    std::set<std::string> rewritten(j["rewritten"].begin(), j["rewritten"].end());
    EXPECT_EQ(rewritten, (std::set<std::string>{"ro/bin/run", "bin/run"}));
    // Byte for byte: only the source's path changed, the Latin-1 byte stays.
    const std::string repointed = "#!" + c.copy + "/.venv/bin/python3 caf\xe9\nprint()\n";
    EXPECT_EQ(read_text(c.in_copy("ro/bin/run")), repointed);
    EXPECT_EQ(read_text(c.in_copy("bin/run")), repointed);
    // The folder was opened for writing during the rewrite, and its 0555 mode must be back
    // afterwards.
    EXPECT_EQ(stat_of(c.in_copy("ro/bin")).st_mode & 07777, 0555u) << "the folder's mode was not restored";
    for (const char* dir : {"ro/bin", "bin"}) {
        struct stat st = stat_of(c.in_copy(dir));
        EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << dir;
        EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789) << dir;
    }
    EXPECT_EQ(describe_tree(c.source), before_source);
}

// A virtual environment file that cannot be read is an error, while an unreadable file that is not
// one is passed over.
TEST(RewriteReferences, EnvironmentFilesThatCannotBeReadAreErrors)
{
    Copies c;
    c.both(".venv/pyvenv.cfg", "command = python3 -m venv " + c.source + "/.venv\n", 0644);
    c.both(".venv/bin/activate", "VIRTUAL_ENV=\"" + c.source + "/.venv\"\n", 0644);
    c.both("notes.cfg", "not an environment file\n", 0644);
    ASSERT_EQ(testing_support::run_shell("chown -R 65534:65534 '" + c.copy + "'"), 0);
    // Mode 0200 lets the owner write but not read, so reading the content fails with EACCES.
    c.t.chmod("Volumes/SSD/proj/.venv/pyvenv.cfg", 0200);
    c.t.chmod("Volumes/SSD/proj/.venv/bin/activate", 0200);
    c.t.chmod("Volumes/SSD/proj/notes.cfg", 0200);
    std::string out = testing_support::run_unprivileged([&] { return rewrite_references(c.source, c.copy).to_json().dump(); });
    auto j = nlohmann::json::parse(out);
    // The error order is not fixed, so a set is compared.
    std::set<std::string> errors(j["errors"].begin(), j["errors"].end());
    EXPECT_EQ(errors, (std::set<std::string>{c.in_copy(".venv/pyvenv.cfg") + ": " + os_error_text(EACCES),
                                             c.in_copy(".venv/bin/activate") + ": " + os_error_text(EACCES)}));
    EXPECT_EQ(j["rewritten"], nlohmann::json::array());
}

// Given the source, verify_paths also reports any file the rewriting would handle that still names
// it, whether or not it is in a script location.
TEST(VerifyPaths, WhatRewritingHandlesMustNoLongerNameTheSource)
{
    Copies c;
    const std::string& S = c.source;
    // The literal is split so that "E" is not read as part of the hex escape before it.
    c.both(".venv/bin/python3", "\x7f" "ELF", 0755);
    c.both("bin/oneline", "#!" + S + "/.venv/bin/python3", 0755);     // no line feed: left alone
    c.both("tools/deep.py", "#!" + S + "/.venv/bin/python3\nx\n", 0755); // not a script location
    c.both(".venv/pyvenv.cfg", "home = /usr/bin\n# \xff\ncommand = python3 -m venv " + S + "/.venv\n", 0644);
    // This file names "proj2", another folder, so it is not an error.
    c.both(".venv/bin/activate.fish", "set -gx VIRTUAL_ENV '" + S + "2/.venv'\n", 0644); // another folder
    VerifyReport r = verify_paths(c.copy, S);
    std::set<std::string> errors(r.errors.begin(), r.errors.end());
    EXPECT_EQ(errors, (std::set<std::string>{"bin/oneline: still names the source: " + S + "/.venv/bin/python3",
                                             "tools/deep.py: still names the source: " + S + "/.venv/bin/python3",
                                             ".venv/pyvenv.cfg: still names the source"}));
    EXPECT_EQ(r.status, VerifyStatus::failed);

    // After the rewriting nothing names the source except the one-line script.
    rewrite_references(S, c.copy);
    VerifyReport again = verify_paths(c.copy, S);
    EXPECT_EQ(again.errors, (std::vector<std::string>{"bin/oneline: still names the source: " + S + "/.venv/bin/python3"}));
}
