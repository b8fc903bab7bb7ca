/*
 * Checks how a relocation plan is built and judged. The space rule and the readiness rule are
 * driven by a table of boundary cases, and the plan's JSON form is compared as exact text. Path
 * resolution is checked through links, "." and ".." steps, missing tails and bad input.
 * plan_relocation and preflight_plan are run against a real temporary tree to check counting, the
 * order of reported problems, overlap through links and volume detection. Cases that depend on
 * permission bits or on the working directory run in a separate process through the
 * testing_support helpers.
 */
#include "relocate-core/error.h"
#include "relocate-core/plan.h"
#include "relocate-core/sys.h"

#include "temp_tree.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <limits>
#include <set>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace relocate;
using testing_support::TempTree;

namespace {

// Sizes in the table are built from this so that each case reads in MiB; 900 * MiB is 943718400
// bytes.
constexpr uint64_t MiB = 1024 * 1024;
// Used both as a byte count and as free space, to check that adding space_margin cannot wrap
// around.
constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();

// One row of the space table: the plan's byte total and free space, whether a problem is added,
// and the expected results of has_enough_space and is_ready.
struct SpaceCase {
    const char* name;
    uint64_t bytes;
    std::optional<uint64_t> free;
    bool problems;
    bool enough;
    bool ready;
};

// The rows show the rule: space is enough only when free space is known and strictly greater than
// bytes + space_margin, and ready is enough space with no problems; equality, unknown and zero
// free space are all refused.
TEST(ReadyRule, BoundaryTable)
{
    // The wrap row works like this: bytes is max64 - space_margin + 1, so bytes + space_margin
    // would be max64 + 1, which wraps to 0 and would seem smaller than 1 GiB free; the expected
    // false shows the sum saturates instead.
    const std::vector<SpaceCase> cases = {
        {"900 MiB into 1 GiB", 900 * MiB, 1024 * MiB, false, true, true},
        {"exactly bytes + margin", 900 * MiB, 900 * MiB + space_margin, false, false, false},
        {"one byte more", 900 * MiB, 900 * MiB + space_margin + 1, false, true, true},
        {"empty tree, margin only", 0, space_margin, false, false, false},
        {"empty tree, margin + 1", 0, space_margin + 1, false, true, true},
        {"free space unknown", 0, std::nullopt, false, false, false},
        {"nothing free", 0, 0, false, false, false},
        {"sum saturates at the maximum", max64, max64, false, false, false},
        {"sum would wrap to a small number", max64 - space_margin + 1, 1024 * MiB, false, false, false},
        {"enough space but a problem", 1, 1024 * MiB, true, true, false},
    };
    // Each row gets a fresh plan, so no problem or count carries over from an earlier row.
    for (const auto& c : cases) {
        RelocationPlan plan;
        plan.bytes = c.bytes;
        plan.target_free = c.free;
        if (c.problems)
            plan.problems.push_back("target already exists; refusing to overwrite");
        plan.blocking = 2; // blocking references never enter the rule
        // Outside references and warnings are set to non-zero values so that each row also shows
        // they do not affect the outcome.
        plan.outside_refs = {"a -> /x", "b -> /y"};
        plan.warnings = 5;
        // The row name is streamed so that a failure says which boundary broke.
        EXPECT_EQ(has_enough_space(plan), c.enough) << c.name;
        EXPECT_EQ(is_ready(plan), c.ready) << c.name;
    }
}

// The expected text shows nlohmann::json's default key order, which is alphabetical, and not the
// order of the fields in the plan.
TEST(RelocationPlanJson, KeysAndValues)
{
    RelocationPlan plan;
    // A byte that is not valid UTF-8 in a path comes out in the JSON as the replacement character
    // fffd, so dump() can produce text.
    plan.source_path = "/src/\xff";
    plan.target_path = "/dst/x";
    plan.files = 3;
    plan.bytes = max64;
    plan.same_volume = true;
    plan.blocking = 1;
    plan.outside_refs = {"run.sh -> /bin/sh"};
    plan.warnings = 2;
    plan.problems = {"p"};
    // bytes at max64 must appear as the full unsigned number, and an unset target_free must appear
    // as null rather than be left out.
    EXPECT_EQ(plan.to_json().dump(),
              "{\"blocking\":1,\"bytes\":18446744073709551615,\"files\":3,\"outside_refs\":[\"run.sh -> /bin/sh\"],"
              "\"problems\":[\"p\"],\"same_volume\":true,\"source\":\"/src/\xEF\xBF\xBD\",\"target\":\"/dst/x\","
              "\"target_free\":null,\"warnings\":2}");
    // Once target_free has a value, the key holds that number instead of null.
    plan.target_free = 7;
    EXPECT_EQ(plan.to_json()["target_free"], 7);
}

// One resolve_path input and its expected output, both written with the temp-tree placeholder.
struct ResolveCase {
    std::string path; // "{t}" is the temp tree
    std::string expected;
};

// resolve_path is expected to follow links in every existing component, fold "." and empty
// components, apply ".." to the resolved path and keep a missing tail as written.
TEST(ResolvePath, Table)
{
    TempTree t;
    t.mkdirp("real/sub");
    t.symlink("link", t.path("real"));
    t.symlink("rel", "real/sub");
    t.write("file", "x");
    // Replaces every "{t}" with the tree's root; it searches again after each replacement, so a
    // string with two placeholders works.
    auto fill = [&](std::string s) {
        for (size_t at; (at = s.find("{t}")) != std::string::npos;)
            s.replace(at, 3, t.root());
        return s;
    };
    // "{t}/link/.." gives "{t}" because link is first resolved to real and ".." then leaves real;
    // "{t}/missing/../real" shows that a missing component cancelled by ".." does no harm, and
    // "/../.." stops at the root.
    const std::vector<ResolveCase> cases = {
        {"{t}/real", "{t}/real"},
        {"{t}/link", "{t}/real"},
        {"{t}/link/sub", "{t}/real/sub"},
        {"{t}/rel", "{t}/real/sub"},
        {"{t}/link/new/deeper", "{t}/real/new/deeper"}, // a missing tail stays as written
        {"{t}/./real//sub/.", "{t}/real/sub"},
        {"{t}/link/..", "{t}"},                         // ".." after the link was resolved
        {"{t}/missing/../real", "{t}/real"},
        {"/../..", "/"},
        {"{t}/real/sub/../../link", "{t}/real"},
    };
    for (const auto& c : cases) {
        // ASSERT stops the loop on the first failing case and prints the error text.
        auto r = resolve_path(fill(c.path));
        ASSERT_TRUE(r) << c.path << ": " << r.error().text;
        EXPECT_EQ(*r, fill(c.expected)) << c.path;
    }

    // Going through a regular file as if it were a folder must fail with the system's own ENOTDIR
    // text.
    auto not_dir = resolve_path(t.path("file/x"));
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().text, os_error_text(ENOTDIR));

    // An embedded NUL byte is refused with EINVAL instead of being cut short at the NUL and
    // resolving "real".
    auto nul = resolve_path(t.path("real") + std::string(1, '\0') + "x");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text, os_error_text(EINVAL));
}

// A relative path is resolved against the real working directory, after its own links have been
// resolved.
TEST(ResolvePath, RelativeToTheWorkingDirectory)
{
    TempTree t;
    t.mkdirp("real");
    t.symlink("link", t.path("real"));
    // chdir changes the working directory of the whole process, so it runs inside run_in_child and
    // only the joined result string comes back.
    std::string out = testing_support::run_in_child([&] {
        if (::chdir(t.path("link").c_str()) != 0)
            return std::string("chdir failed");
        auto a = resolve_path("x/y");
        // The working directory was entered through link, yet ".." leads to the tree root, because
        // the working directory is already real.
        auto b = resolve_path("../real");
        return (a ? *a : a.error().text) + "|" + (b ? *b : b.error().text);
    });
    // Each of the two results is either a path or error text, joined by "|", so one comparison
    // covers both.
    EXPECT_EQ(out, t.path("real/x/y") + "|" + t.path("real"));
}

// A source "proj" with a known content and an empty destination folder.
struct Fixture {
    TempTree t;
    std::string source;
    std::string dest;
    // The source holds four non-folder entries: 1000 bytes in a.txt, 24 in b.bin, a 10 MiB sparse
    // file and a dangling symbolic link; empty is an empty folder.
    Fixture()
    {
        source = t.mkdirp("home/proj");
        dest = t.mkdirp("disk/Projects");
        t.write("home/proj/a.txt", std::string(1000, 'a'));
        t.write("home/proj/sub/b.bin", std::string(24, 'b'));
        // Created sparse, so the test uses little disk while the plan still has to count its full
        // 10 MiB length.
        t.sparse("home/proj/sub/big", 10 * MiB);
        t.symlink("home/proj/sub/link", "/nonexistent/long/target/text");
        t.mkdirp("home/proj/empty");
    }
    // The target is a not yet existing folder named like the source, inside the destination.
    std::string target() const { return dest + "/proj"; }
};

// Checks the plan for a fixture with no problem: the counts, the volume test, the free space
// figure and the preflight JSON.
TEST(PlanRelocation, CleanPlanIsReadyAndCountsTheTree)
{
    Fixture f;
    RelocationPlan plan = plan_relocation(f.source, f.target());
    EXPECT_EQ(plan.problems, std::vector<std::string>{});
    EXPECT_EQ(plan.source_path, f.source);
    EXPECT_EQ(plan.target_path, f.target());
    EXPECT_EQ(plan.files, 4u);                  // the link counts as a file
    EXPECT_EQ(plan.bytes, 1000u + 24 + 10 * MiB); // but not its size
    EXPECT_TRUE(plan.same_volume);
    ASSERT_TRUE(plan.target_free);
    // Free space is computed here the same way, from available blocks times the fragment size of
    // the destination's file system.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(f.dest.c_str(), &vfs), 0);
    uint64_t expected_free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Other work on the machine may change the figure a little in between.
    EXPECT_NEAR(double(*plan.target_free), double(expected_free), double(256 * MiB));
    // With no problem in the plan, ready depends on the space rule alone.
    EXPECT_EQ(is_ready(plan), *plan.target_free > plan.bytes + space_margin);

    // preflight_plan wraps the plan under "plan" together with a "ready" flag.
    nlohmann::json answer = preflight_plan(f.source, f.target());
    EXPECT_EQ(answer["ready"], is_ready(plan));
    EXPECT_EQ(answer["plan"]["source"], f.source);
    EXPECT_EQ(answer["plan"]["target"], f.target());
    EXPECT_EQ(answer["plan"]["files"], 4);
    // The first key of the answer is "plan" because keys are sorted and "plan" comes before
    // "ready".
    EXPECT_EQ(answer.dump().substr(0, 9), "{\"plan\":{");
}

// Anything already present at the target path makes the plan refuse, whether it is a folder or a
// dangling link.
TEST(PlanRelocation, TargetThatExistsInAnyForm)
{
    Fixture f;
    // A folder created where the copy would go.
    f.t.mkdirp("disk/Projects/proj");
    EXPECT_EQ(plan_relocation(f.source, f.target()).problems,
              std::vector<std::string>{"target already exists; refusing to overwrite"});
    EXPECT_FALSE(preflight_plan(f.source, f.target())["ready"]);

    // A dangling link cannot be resolved (that error comes first), and it
    // is something at the target all the same.
    Fixture g;
    // The target is a link whose own target does not exist.
    g.t.symlink("disk/Projects/proj", "/nonexistent/elsewhere");
    auto dangling = plan_relocation(g.source, g.target());
    EXPECT_EQ(dangling.problems,
              (std::vector<std::string>{os_error_text(ENOENT), "target already exists; refusing to overwrite"}));
    // When the target cannot be resolved, the plan keeps the target path as given.
    EXPECT_EQ(dangling.target_path, g.target());
    EXPECT_FALSE(is_ready(dangling));
}

// Overlap is judged on resolved paths and on whole path components.
TEST(PlanRelocation, OverlapIsCaughtAlsoThroughLinks)
{
    Fixture f;
    f.t.mkdirp("home/proj/backup");
    // A destination inside the source.
    auto inside = plan_relocation(f.source, f.source + "/backup/proj");
    EXPECT_EQ(inside.problems, std::vector<std::string>{"source and target overlap (including symlink aliases)"});

    // A destination that is a link into the source resolves inside it.
    f.t.symlink("disk/into", f.source + "/backup");
    auto linked = plan_relocation(f.source, f.t.path("disk/into/proj"));
    // The target path reported is the resolved one, which shows how the overlap was found.
    EXPECT_EQ(linked.target_path, f.source + "/backup/proj");
    EXPECT_EQ(linked.problems, std::vector<std::string>{"source and target overlap (including symlink aliases)"});

    // The source itself as target, and a target holding the source.
    EXPECT_EQ(plan_relocation(f.source, f.source).problems,
              (std::vector<std::string>{"target already exists; refusing to overwrite",
                                        "source and target overlap (including symlink aliases)"}));
    // A target that contains the source already exists as well, so both problems appear, existence
    // first.
    auto around = plan_relocation(f.source, f.t.path("home"));
    EXPECT_EQ(around.problems, (std::vector<std::string>{"target already exists; refusing to overwrite",
                                                         "source and target overlap (including symlink aliases)"}));

    // Whole components: "proj2" beside "proj" does not overlap.
    EXPECT_EQ(plan_relocation(f.source, f.t.path("home/proj2")).problems, std::vector<std::string>{});
}

// Problems are listed in a fixed order: the two folder checks, the scan failure with the path that
// failed, then free space.
TEST(PlanRelocation, MissingSourceAndMissingParent)
{
    Fixture f;
    std::string missing = f.t.path("home/gone");
    auto plan = plan_relocation(missing, f.t.path("nowhere/at/all/gone"));
    // The scan error appears twice: once as a summary and once with the path it came from.
    EXPECT_EQ(plan.problems, (std::vector<std::string>{
                                 "source must be an existing readable directory",
                                 "target parent must be an existing directory",
                                 "scan incomplete: " + os_error_text(ENOENT),
                                 missing + ": " + os_error_text(ENOENT),
                                 "could not determine target free space",
                             }));
    EXPECT_FALSE(plan.target_free);
    // same_volume stays false when either side cannot be examined, and no files are counted.
    EXPECT_FALSE(plan.same_volume);
    EXPECT_EQ(plan.files, 0u);

    // The parent exists but is a file.
    f.t.write("disk/file", "x");
    // When the target's parent is a file, the first problem is the ENOTDIR from resolving the
    // target.
    auto on_file = plan_relocation(f.source, f.t.path("disk/file/proj"));
    ASSERT_FALSE(on_file.problems.empty());
    EXPECT_EQ(on_file.problems.front(), os_error_text(ENOTDIR)); // resolving the target failed
}

// A NUL byte inside the target is reported as EINVAL and nothing is then looked up on disk for
// that path.
TEST(PlanRelocation, NulByteInTheTarget)
{
    Fixture f;
    // The NUL sits in the middle of a folder name, so a truncated path would point at something
    // else.
    std::string target = f.dest + "/a" + std::string(1, '\0') + "b/proj";
    auto plan = plan_relocation(f.source, target);
    // No overlap or existence problem appears, as those checks need a resolved target.
    EXPECT_EQ(plan.problems, (std::vector<std::string>{
                                 os_error_text(EINVAL),
                                 "target parent must be an existing directory",
                                 "could not determine target free space",
                             }));
    EXPECT_FALSE(plan.target_free);
    EXPECT_FALSE(is_ready(plan));
    // The plan's JSON stays valid text.
    EXPECT_NO_THROW((void)preflight_plan(f.source, target).dump());
}

// A named pipe is counted as an entry, adds no bytes and is a problem that blocks readiness.
TEST(PlanRelocation, FifoCountsAndBlocksReadiness)
{
    Fixture f;
    f.t.fifo("home/proj/sub/pipe");
    auto plan = plan_relocation(f.source, f.target());
    // Four fixture entries plus the pipe give 5, while bytes stay 1000 + 24 + 10 MiB.
    EXPECT_EQ(plan.files, 5u);
    EXPECT_EQ(plan.bytes, 1000u + 24 + 10 * MiB);
    EXPECT_EQ(plan.problems, std::vector<std::string>{"unsupported file type: " + f.source + "/sub/pipe"});
    EXPECT_FALSE(is_ready(plan));
}

// Scripts whose interpreter lies outside the tree are counted as blocking and listed, yet the plan
// stays ready if space allows.
TEST(PlanRelocation, BlockingReferencesDoNotPreventReadiness)
{
    Fixture f;
    // Mode 0755 makes these scripts executable; their first lines name /bin/sh and /opt/tool/run.
    f.t.write("home/proj/run.sh", "#!/bin/sh\n", 0755);
    f.t.write("home/proj/bin/tool", "#!/opt/tool/run\n", 0755);
    // A quoted home folder path in a JSON file adds one warning but no outside reference.
    f.t.write("home/proj/conf.json", "\"/home/someone\"");
    auto plan = plan_relocation(f.source, f.target());
    // The listing order of outside_refs is not fixed, so it is compared as a set.
    EXPECT_EQ(plan.blocking, 2u);
    std::set<std::string> refs(plan.outside_refs.begin(), plan.outside_refs.end());
    EXPECT_EQ(refs, (std::set<std::string>{"run.sh -> /bin/sh", "bin/tool -> /opt/tool/run"}));
    EXPECT_EQ(plan.warnings, 1u);
    EXPECT_TRUE(plan.problems.empty());
    // Readiness equals the space result alone, which shows blocking and warnings are left out of
    // it.
    EXPECT_EQ(is_ready(plan), has_enough_space(plan));
}

// A folder that cannot be read stops the scan and leaves the plan with both the summary and the
// path that failed.
TEST(PlanRelocation, UnreadableSubfolder)
{
    Fixture f;
    f.t.write("home/proj/zz/locked/inside", std::string(5000, 'x'));
    // Mode 0000 removes all access, but permission bits only apply to an unprivileged user, hence
    // run_unprivileged below.
    f.t.chmod("home/proj/zz/locked", 0000);
    // The plan and its readiness come back as JSON text, since the work runs outside the test's
    // own process.
    std::string out = testing_support::run_unprivileged([&] {
        auto plan = plan_relocation(f.source, f.target());
        auto j = plan.to_json();
        j["ready"] = is_ready(plan);
        return j.dump();
    });
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["problems"], nlohmann::json::array({"scan incomplete: " + os_error_text(EACCES),
                                                    f.source + "/zz/locked: " + os_error_text(EACCES)}));
    // Only upper bounds can be checked: how much was counted before the failure depends on the
    // listing order.
    EXPECT_LE(j["files"].get<uint64_t>(), 4u);
    EXPECT_LE(j["bytes"].get<uint64_t>(), 1000u + 24 + 10 * MiB);
    EXPECT_FALSE(j["ready"]);
}

// count_tree adds to the counters it is given and keeps whatever it added before an error.
TEST(CountTree, KeepsWhatWasCountedOnFailure)
{
    TempTree t;
    for (int i = 0; i < 20; ++i)
        t.write("f" + std::to_string(i), "12345");
    t.mkdirp("locked");
    t.chmod("locked", 0000);
    std::string out = testing_support::run_unprivileged([&] {
        uint64_t files = 100, bytes = 1000; // counters are added to
        // Twenty five-byte files and one locked folder; the error comes when the walk reaches
        // locked.
        auto r = count_tree(t.root(), files, bytes);
        return nlohmann::json{{"error", r ? std::string("none") : r.error().text}, {"files", files}, {"bytes", bytes}}
            .dump();
    });
    // Whatever order the listing has, the counters only ever grew by whole files.
    auto j = nlohmann::json::parse(out);
    uint64_t files = j["files"], bytes = j["bytes"];
    EXPECT_EQ(j["error"], os_error_text(EACCES));
    EXPECT_GE(files, 100u);
    EXPECT_LE(files, 120u);
    // Each counted file adds 1 to files and 5 to bytes, so with 7 counted files the values are 107
    // and 1035; a part of a file is never counted.
    EXPECT_EQ(bytes, 1000 + (files - 100) * 5);
}

// same_volume compares the devices of the two sides.
TEST(PlanRelocation, DifferentDevicesAreNotTheSameVolume)
{
    Fixture f;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(f.source.c_str(), &a), 0);
    // /dev/shm is used only when it exists and is on a different device from the temp tree;
    // otherwise there is nothing to compare, so the test is skipped.
    if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to compare with";
    auto plan = plan_relocation(f.source, "/dev/shm/roomwise-test-not-created");
    EXPECT_FALSE(plan.same_volume);
}

} // namespace
