/*
 * Tests of analyze_references, which walks a tree and returns findings plus errors. Blocking
 * findings come from interpreter lines that name paths outside the tree, in scripts at the top
 * level or under bin-like folders. Warnings come from virtual-environment configurations,
 * activation scripts and text files naming home-style paths. Most cases go through run_cases: each
 * puts one file in a fresh tree, replaces {root} with that tree's path, and compares the findings,
 * rendered by describe, in order. Other tests pin the text size limit, links never being read, the
 * order of findings, and walk and read errors.
 */
#include "relocate-core/analysis.h"
#include "relocate-core/error.h"
#include "relocate-core/tree.h"

#include "temp_tree.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <optional>

using namespace relocate;
using testing_support::TempTree;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

// "B {display}" for blocking findings, "W {path}" for warnings, in order.
std::vector<std::string> describe(const ReferenceAnalysis& a)
{
    std::vector<std::string> out;
    for (const auto& f : a.findings) {
        if (f.severity == FindingSeverity::Blocking)
            out.push_back("B " + f.display());
        else
            out.push_back("W " + f.path + (f.interpreter ? " (with interpreter!)" : ""));
    }
    return out;
}

using Lines = std::vector<std::string>;

struct FileCase {
    std::string relative;
    // Expected lines may also contain {root}.
    std::string content; // "{root}" is replaced by the analysed root's path
    Lines expected;
};

// Replaces every occurrence; 6 is the length of "{root}".
std::string fill(std::string text, const std::string& root)
{
    for (size_t at; (at = text.find("{root}")) != std::string::npos;)
        text.replace(at, 6, root);
    return text;
}

// Each case gets a fresh tree holding only its file (under "proj").
void run_cases(const std::vector<FileCase>& cases)
{
    for (const auto& c : cases) {
        TempTree t;
        std::string root = t.mkdirp("proj");
        t.write("proj/" + c.relative, fill(c.content, root), 0755);
        ReferenceAnalysis a = analyze_references(root);
        Lines expected;
        for (const auto& e : c.expected)
            expected.push_back(fill(e, root));
        EXPECT_EQ(describe(a), expected) << c.relative << ": " << c.content;
        EXPECT_TRUE(a.errors.empty()) << c.relative;
    }
}

TEST(AnalyzeReferences, InterpreterLinesByLocation)
{
    // Only files at the top level or under bin, .bin or Scripts block. env and bare interpreter
    // names are skipped. Spaces after #!, arguments and a trailing CR are dropped. {root}2 shares
    // the root's text but is a sibling, so the inside test respects component boundaries.
    run_cases({
        {"run.sh", "#!/bin/sh\necho\n", {"B run.sh -> /bin/sh"}},
        {"tools/run.sh", "#!/bin/sh\n", {}},
        {"tools/bin/run.sh", "#!/bin/sh\n", {"B tools/bin/run.sh -> /bin/sh"}},
        {"node_modules/.bin/run", "#!/opt/node/bin/node\n", {"B node_modules/.bin/run -> /opt/node/bin/node"}},
        {"env/Scripts/tool", "#!/opt/py/python.exe\n", {"B env/Scripts/tool -> /opt/py/python.exe"}},
        {"run.sh", "#! /opt/tool/bin/run -u\r\n", {"B run.sh -> /opt/tool/bin/run"}},
        {"run", "#!/usr/bin/env node\n", {}},
        {"bin/run", "#!/bin/env bash\n", {}},
        {"bin/run", "#!python3\n", {}},
        {"bin/run", "#!", {}},
        {"bin/run", "#!   \n", {}},
        {"bin/tool", "#!{root}/.venv/bin/python3\n", {}},
        {"bin/tool", "#!{root}\n", {}},
        {"bin/tool", "#!{root}2/bin/run\n", {"B bin/tool -> {root}2/bin/run"}},
        {"bin/\xff.sh", "#!/bin/sh\n", {"B bin/" + fffd + ".sh -> /bin/sh"}},
    });
}

TEST(AnalyzeReferences, AliasesOfTheSourceAreInside)
{
    // a names the tree through the link and b through its real path; both count as inside. c is a
    // sibling of the project, so it is outside.
    TempTree t;
    std::string real = t.mkdirp("real/proj");
    std::string link = t.symlink("link", t.path("real/proj"));
    t.write("real/proj/bin/a", "#!" + link + "/.venv/bin/python\n", 0755);
    t.write("real/proj/bin/b", "#!" + real + "/.venv/bin/python\n", 0755);
    t.write("real/proj/bin/c", "#!" + t.path("real") + "/other/python\n", 0755);
    // Given through the link: both the link's text and the canonical text name the tree.
    EXPECT_EQ(describe(analyze_references(link)), Lines{"B bin/c -> " + t.path("real") + "/other/python"});
}

TEST(AnalyzeReferences, VirtualEnvironmentConfiguration)
{
    // A warning needs an absolute path on a command line that does not name the tree. Each such
    // line warns on its own, with leading spaces and CRLF accepted; comment lines and content that
    // is not UTF-8 give nothing.
    run_cases({
        {"pyvenv.cfg", "home = /usr/local/bin\ncommand = /usr/bin/tool -m venv /Users/old/env\n", {"W pyvenv.cfg"}},
        {".venv/pyvenv.cfg", "command = /usr/bin/python3 -m venv {root}/.venv\n", {}},
        {"pyvenv.cfg", "home = /usr/local/bin\nversion = 3.12\n", {}},
        {"pyvenv.cfg", "  command = /a -m venv /b\r\ncommand = /c\r\n", {"W pyvenv.cfg", "W pyvenv.cfg"}},
        {"pyvenv.cfg", "command = python3 -m venv env\n", {}}, // no "/"
        {"pyvenv.cfg", "# command = /a\n", {}},
        {"pyvenv.cfg", "home = /home/me/bin\n", {}}, // never searched as a text file
        {"pyvenv.cfg", "command = /a\xff\n", {}},    // not UTF-8: skipped silently
    });
}

TEST(AnalyzeReferences, ActivationScripts)
{
    // A VIRTUAL_ENV naming the tree warns, while one naming another path does not. activate.sh
    // still warns because its .sh suffix makes it a text file that is searched for home paths.
    run_cases({
        {"bin/activate", "VIRTUAL_ENV=\"{root}/.venv\"\n", {"W bin/activate"}},
        {"bin/activate.fish", "set -gx VIRTUAL_ENV {root}/.venv\n", {"W bin/activate.fish"}},
        {"Scripts/activate.ps1", "$env:VIRTUAL_ENV = '{root}'\n", {"W Scripts/activate.ps1"}},
        {"bin/activate.csh", "setenv VIRTUAL_ENV \"{root}/.venv\"\n", {"W bin/activate.csh"}},
        {"bin/activate", "VIRTUAL_ENV=\"/Users/other/.venv\"\n", {}},
        {"bin/activate.sh", "VIRTUAL_ENV=\"/home/other/.venv\"\n", {"W bin/activate.sh"}}, // a text candidate
    });
}

TEST(AnalyzeReferences, TextCandidatesBySuffixAndComponent)
{
    // Each listed suffix warns once, even for two home paths in one file. Files under excluded
    // folders, a .JSON suffix, a .txt file, a file that also names the tree, and a non-home path
    // give nothing.
    std::vector<FileCase> cases;
    for (std::string suffix : {".cfg", ".yaml", ".yml", ".json", ".toml", ".ini", ".sh", ".bat", ".ps1"})
        cases.push_back({"conf/app" + suffix, "dir: /home/someone/data\n", {"W conf/app" + suffix}});
    for (std::string prefix : {"/Users/", "/Volumes/", "/home/"})
        cases.push_back({"app.json", "{\"p\": \"" + prefix + "x\", \"q\": \"" + prefix + "y\"}", {"W app.json"}});
    for (std::string excluded : {"node_modules/pkg/app.json", "dist/app.json", "dist-ssr/app.json", "target/config.yml",
                                 ".git/config.json", "__pycache__/x.json", "lib/site-packages/a.toml"})
        cases.push_back({excluded, "/home/x\n", {}});
    cases.push_back({"settings.JSON", "/home/x\n", {}});
    cases.push_back({"notes.txt", "/home/x\n", {}});
    cases.push_back({"app.json", "\"/Users/x\" and \"{root}/data\"", {}}); // names the tree too
    cases.push_back({"app.json", "/usr/local/share\n", {}});
    cases.push_back({"app.json", "/home/\xff\xfe\n", {"W app.json"}}); // read as lossy text
    run_cases(cases);
}

TEST(AnalyzeReferences, TextSearchSizeLimitIsInclusive)
{
    TempTree t;
    std::string root = t.mkdirp("proj");
    std::string body = "{\"p\": \"/home/me\"}";
    // The padding makes at.json exactly text_search_limit bytes and over.json one byte longer.
    // Only the first is searched, so the limit is inclusive.
    t.write("proj/conf/at.json", body + std::string(text_search_limit - body.size(), ' '));
    t.write("proj/conf/over.json", body + std::string(text_search_limit + 1 - body.size(), ' '));
    EXPECT_EQ(describe(analyze_references(root)), Lines{"W conf/at.json"});
}

TEST(AnalyzeReferences, LinksAreNeverRead)
{
    // Each link points to a file that would yield a finding, yet none is read. Neither the
    // dangling link nor the link to a folder causes an error.
    TempTree t;
    std::string root = t.mkdirp("proj");
    t.write("elsewhere/run.sh", "#!/bin/sh\n", 0755);
    t.write("elsewhere/app.json", "/home/x\n");
    t.write("elsewhere/pyvenv.cfg", "command = /x\n");
    t.symlink("proj/run.sh", t.path("elsewhere/run.sh"));
    t.symlink("proj/bin/app.json", t.path("elsewhere/app.json"));
    t.symlink("proj/pyvenv.cfg", t.path("elsewhere/pyvenv.cfg"));
    t.symlink("proj/bin/dangling", "/nonexistent/interpreter");
    t.symlink("proj/bin/dir", t.path("elsewhere"));
    ReferenceAnalysis a = analyze_references(root);
    EXPECT_EQ(describe(a), Lines{});
    EXPECT_TRUE(a.errors.empty());
}

TEST(AnalyzeReferences, FindingsKeepWalkOrderAndTextWarningsComeLast)
{
    // Three folders, each with one warning text file, one blocking script and one pyvenv warning:
    // 9 findings, 3 of them blocking.
    TempTree t;
    std::string root = t.mkdirp("proj");
    // Several first-pass findings and text candidates spread over folders.
    for (std::string d : {"a", "b", "c"}) {
        t.write("proj/" + d + "/conf.json", "/home/x\n");
        t.write("proj/" + d + "/bin/run", "#!/opt/" + d + "\n", 0755);
        t.write("proj/" + d + "/pyvenv.cfg", "command = /opt/" + d + "\n");
    }
    ReferenceAnalysis a = analyze_references(root);
    ASSERT_EQ(a.findings.size(), 9u);

    TreeWalk walk = walk_tree(root);
    std::vector<std::string> walk_order;
    for (const auto& e : walk.entries)
        walk_order.push_back(relative_text(root, e));
    auto position = [&](const std::string& rel) {
        return std::find(walk_order.begin(), walk_order.end(), rel) - walk_order.begin();
    };
    for (size_t i = 0; i < a.findings.size(); ++i)
        EXPECT_EQ(a.findings[i].path.ends_with("conf.json"), i >= 6) << "text warnings come after the first pass";
    for (size_t i = 1; i < a.findings.size(); ++i) {
        // The pair that crosses from the first pass to the text warnings is skipped, because the
        // text warnings start again in walk order.
        if (i != 6) {
            EXPECT_LT(position(a.findings[i - 1].path), position(a.findings[i].path)) << a.findings[i].path;
        }
    }
    EXPECT_EQ(a.count(FindingSeverity::Blocking), 3u);
    EXPECT_EQ(a.count(FindingSeverity::Warning), 6u);
}

TEST(AnalyzeReferences, SpecialAndUnreadableEntries)
{
    // Run without privileges, since root would read through the 0000 modes. d/run.sh is not in a
    // bin-like folder, so the only finding is the top-level run.sh, and locked/bin/run is never
    // reached.
    TempTree t;
    std::string root = t.mkdirp("proj");
    t.write("proj/a/secret.sh", "#!/bin/sh\n", 0000);
    t.write("proj/b/locked/bin/run", "#!/bin/sh\n", 0755);
    t.chmod("proj/b/locked", 0000);
    t.fifo("proj/c/pipe");
    t.write("proj/d/run.sh", "#!/bin/sh\n", 0755);
    t.write("proj/run.sh", "#!/bin/sh\n", 0755);

    std::string out = testing_support::run_unprivileged([&] {
        ReferenceAnalysis a = analyze_references(root);
        return nlohmann::json{{"findings", describe(a)}, {"errors", a.errors}}.dump();
    });
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["findings"], nlohmann::json::array({"B run.sh -> /bin/sh"}));
    // Walk errors (in walk order, so compared as a set) first, then the unreadable file.
    auto errors = j["errors"].get<std::vector<std::string>>();
    ASSERT_EQ(errors.size(), 3u);
    // The two walk errors are compared as a set, because their order follows the walk.
    std::set<std::string> walk_errors(errors.begin(), errors.begin() + 2);
    EXPECT_EQ(walk_errors, (std::set<std::string>{root + "/b/locked: " + os_error_text(EACCES),
                                                  "unsupported file type: " + root + "/c/pipe"}));
    EXPECT_EQ(errors[2], "cannot read: " + root + "/a/secret.sh");
}

TEST(AnalyzeReferences, MissingSourceIsOneError)
{
    TempTree t;
    // A missing root gives no findings and a single error: the path followed by the OS text for
    // ENOENT.
    ReferenceAnalysis a = analyze_references(t.path("missing"));
    EXPECT_TRUE(a.findings.empty());
    EXPECT_EQ(a.errors, Lines{t.path("missing") + ": " + os_error_text(ENOENT)});
}

} // namespace
