// What a destination keeps, probed on real mounts (FUSE FAT and exFAT
// images, tmpfs, ext4 on a loop device), and what of a source it cannot hold:
// blockers make the plan not ready, losses are only reported. The probe
// leaves nothing on the destination and never writes the source. Losses that
// were shown before the relocation began are taken by the copy; any other
// loss still fails it.

#include "roomwise/app_state.h"
#include "roomwise/commands.h"
#include "roomwise/destination_check.h"
#include "roomwise/jobs.h"
#include "roomwise/relocation.h"

#include "relocate-core/copy.h"
#include "relocate-core/destination.h"
#include "relocate-core/manifest.h"
#include "relocate-core/plan.h"

#include "temp_tree.h"
#include "test_mount.h"
#include "test_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testing_support::describe_tree;
using testing_support::run_shell;
using testing_support::TempTree;
using testing_support::TestMount;
using testing_support::mount_kind;
using testing_support::MountKind;

namespace {

// The names in a folder, sorted ("lost+found" of ext4 included).
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    // Lists the folder through `ls -A`, which leaves out "." and ".." but keeps hidden names. If
    // popen fails, `p` is null, the loop never runs and the result is an empty list.
    FILE* p = ::popen(("ls -A '" + dir + "'").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out.emplace_back(buf, strcspn(buf, "\n"));
    if (p)
        ::pclose(p);
    // Sorting makes the before-and-after comparisons plain vector equality, whatever order the
    // names were printed in.
    std::sort(out.begin(), out.end());
    return out;
}

// One row per file system: `kind` picks the image to mount, and `type` is the type string the
// probe must report for it. An empty `largest_file` means the probe must report no size limit at
// all.
struct Expected {
    std::string kind;
    std::string type;
    bool symlinks, permissions, xattrs, case_sensitive;
    bool refuses_colon;
    std::optional<uint64_t> largest_file;
    uint64_t min_precision_ns; // at least this coarse
};

TEST(DestinationProbe, FindsWhatEachFileSystemKeepsAndLeavesNothing)
{
    // FAT's limit of 4'294'967'295 bytes is 2^32 - 1. FAT and exFAT rows expect coarse times (1 s
    // and 10 ms, that is 1'000'000'000 and 10'000'000 ns); tmpfs and ext4 expect exact
    // nanoseconds.
    const std::vector<Expected> table{
        {"vfat", "fuse.fusefat", false, false, false, false, true, 4'294'967'295ull, 1'000'000'000},
        {"exfat", "fuseblk.exfat", false, false, false, false, true, std::nullopt, 10'000'000},
        {"tmpfs", "tmpfs", true, true, true, true, false, std::nullopt, 1},
        {"ext4", "ext4", true, true, true, true, false, std::nullopt, 1},
    };
    // Counts the kinds that really mounted, so that a machine able to mount none reports a skip
    // instead of a vacuous pass.
    int mounted = 0;
    for (const auto& want : table) {
        SCOPED_TRACE(want.kind);
        TempTree t;
        TestMount m(t, mount_kind(want.kind), t.mkdirp("mnt"));
        // A file system that cannot be mounted here is passed over rather than failed; the other
        // rows still run.
        if (!m.mounted())
            continue;
        ++mounted;
        // Taken before probing, so the comparison after the probe shows whether the probe left or
        // removed anything.
        const auto before = names_in(m.dir());
        // ASSERT stops the whole test at the first kind whose probe errs, since the remaining
        // checks would read an empty result.
        auto check = relocate::probe_destination(m.dir());
        ASSERT_TRUE(check) << check.error().text;
        EXPECT_EQ(check->type, want.type);
        EXPECT_TRUE(check->probed);
        const auto& k = check->keeps;
        EXPECT_EQ(k.symlinks, want.symlinks);
        EXPECT_EQ(k.permissions, want.permissions);
        EXPECT_EQ(k.xattrs, want.xattrs);
        EXPECT_EQ(k.case_sensitive, want.case_sensitive);
        // `refused_characters` is a string of characters; only whether it holds ':' is compared,
        // and the full string is printed on failure.
        EXPECT_EQ(k.refused_characters.find(':') != std::string::npos, want.refuses_colon) << k.refused_characters;
        EXPECT_EQ(k.largest_file, want.largest_file);
        // A lower bound, because coarse systems may report any step at least this large. Where the
        // row asks for 1 ns, the value must be exactly 1.
        EXPECT_GE(k.time_precision_ns, want.min_precision_ns);
        if (want.min_precision_ns == 1)
            EXPECT_EQ(k.time_precision_ns, 1u);
        // Every row, FAT included, must report a 255 limit on name length.
        EXPECT_EQ(k.longest_name, 255u);
        // The probe folder is gone and nothing else was made.
        EXPECT_EQ(names_in(m.dir()), before);
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

// `blocker` is read with `.at(kind)`, so each case must list every kind the loop mounts (vfat,
// exfat and tmpfs); a missing kind would throw.
struct SourceCase {
    std::string name;
    std::function<void(const TempTree&)> make; // builds below "home/proj"
    // Blocker text expected per kind ("" for none: the plan stays ready).
    std::map<std::string, std::string> blocker;
    std::string loss; // a loss destination_check reports on FAT and exFAT
    bool huge = false; // more bytes than the test disks hold: compared by status, not content
};

TEST(DestinationProbe, BlockersMakeThePlanNotReadyBeforeAnythingIsWritten)
{
    // Each case adds one trait of a source. The expected blocker texts are compared as prefixes,
    // which is why the case-pair text stops at "(first: ": either name may follow.
    const std::vector<SourceCase> cases{
        {"link",
         [](const TempTree& t) {
             t.write("home/proj/bin/python3", "x", 0755);
             t.symlink("home/proj/bin/python", "python3");
         },
         {{"vfat", "symbolic links the destination cannot hold: 1 (first: bin/python)"},
          {"exfat", "symbolic links the destination cannot hold: 1 (first: bin/python)"},
          {"tmpfs", ""}},
         ""},
        {"case pair",
         [](const TempTree& t) {
             t.write("home/proj/README", "a");
             t.write("home/proj/readme", "b");
         },
         {{"vfat", "names that collide once case is folded: 1 (first: "},
          {"exfat", "names that collide once case is folded: 1 (first: "},
          {"tmpfs", ""}},
         ""},
        {"colon",
         [](const TempTree& t) { t.write("home/proj/notes/a:b.txt", "a"); },
         {{"vfat", "names holding characters the destination refuses: 1 (first: notes/a:b.txt)"},
          {"exfat", "names holding characters the destination refuses: 1 (first: notes/a:b.txt)"},
          {"tmpfs", ""}},
         ""},
        {"4 GiB sparse",
         [](const TempTree& t) { t.sparse("home/proj/big.bin", 4'294'967'296ull); },
         {{"vfat", "files larger than the destination allows (4294967295 bytes): 1 (first: big.bin)"},
          {"exfat", ""},
          {"tmpfs", ""}},
         "",
         true},
        {"modes only",
         [](const TempTree& t) {
             t.write("home/proj/run.sh", "echo\n", 0755);
             t.write("home/proj/data.txt", "d", 0640);
         },
         {{"vfat", ""}, {"exfat", ""}, {"tmpfs", ""}},
         "permission bits not kept"},
    };
    int mounted = 0;
    // One mount per kind is shared by all cases. The source is rebuilt for each case and removed
    // at its end, so no case sees another's files.
    for (const std::string kind : {"vfat", "exfat", "tmpfs"}) {
        TempTree t;
        TestMount m(t, mount_kind(kind), t.mkdirp("mnt"));
        if (!m.mounted())
            continue;
        ++mounted;
        for (const auto& c : cases) {
            SCOPED_TRACE(kind + ": " + c.name);
            const std::string src = t.mkdirp("home/proj");
            c.make(t);
            // For the huge case, only big.bin's modification time and size are compared instead of
            // describing the whole tree; the other cases compare describe_tree of the source.
            auto describe = [&] {
                return c.huge ? std::to_string(std::filesystem::last_write_time(src + "/big.bin").time_since_epoch().count()) +
                                    "/" + std::to_string(std::filesystem::file_size(src + "/big.bin"))
                              : describe_tree(src);
            };
            const std::string tree_before = describe();
            const auto dest_before = names_in(m.dir());

            // The target is a not-yet-existing "proj" folder inside the mount, so that the plan
            // probes the mount itself.
            relocate::RelocationPlan plan = relocate::plan_relocation(src, m.dir() + "/proj");
            const std::string& want = c.blocker.at(kind);
            ASSERT_TRUE(plan.destination.has_value());
            // An empty expected text means no problems at all. Readiness is checked only for
            // content that fits, since the huge file holds more bytes than the test disk.
            if (want.empty()) {
                EXPECT_EQ(plan.problems, std::vector<std::string>{});
                if (!c.huge)
                    EXPECT_TRUE(relocate::is_ready(plan)) << plan.to_json().dump();
            } else {
                // Exactly one problem is allowed, and it must be the blocker. The plan's
                // destination blockers must equal its problems, and the plan must not be ready.
                ASSERT_EQ(plan.problems.size(), 1u) << plan.to_json().dump();
                EXPECT_EQ(plan.problems[0].substr(0, want.size()), want);
                EXPECT_FALSE(relocate::is_ready(plan));
                EXPECT_EQ(plan.destination->blockers, plan.problems);
            }
            // Losses are checked on FAT and exFAT only. They must be reported without making any
            // blocker.
            if (!c.loss.empty() && kind != "tmpfs") {
                auto check = relocate::check_destination(src, m.dir());
                ASSERT_TRUE(check) << check.error().text;
                ASSERT_FALSE(check->losses.empty());
                EXPECT_EQ(check->losses[0].substr(0, c.loss.size()), c.loss);
                // Both files and the project folder itself (0755) change.
                EXPECT_NE(check->losses[0].find(": 3 (first: "), std::string::npos) << check->losses[0];
                EXPECT_TRUE(check->blockers.empty());
            }
            // tmpfs keeps everything, so every case, including the link and the case pair, must
            // report no losses there.
            if (kind == "tmpfs") {
                auto check = relocate::check_destination(src, m.dir());
                ASSERT_TRUE(check);
                EXPECT_TRUE(check->losses.empty()) << check->to_json().dump();
            }
            // Neither the source nor the destination was written.
            EXPECT_EQ(describe(), tree_before);
            EXPECT_EQ(names_in(m.dir()), dest_before);
            // Removes the whole source so that the next case builds on an empty "home/proj".
            run_shell("rm -rf '" + src + "'");
        }
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

TEST(DestinationProbe, NeverProbesInsideTheSource)
{
    TempTree t;
    const std::string src = t.mkdirp("home/proj");
    const std::string inner = t.mkdirp("home/proj/sub");
    // "home/alias" points at "proj/sub", so a path through it lands inside the source without
    // naming it.
    t.symlink("home/alias", "proj/sub");
    const std::string before = describe_tree(src);
    // Three destinations overlap the source: the source itself, a folder within it, and a symlink
    // alias to that folder. Each must be refused with the same text.
    for (const std::string& dest : {src, inner, t.path("home/alias")}) {
        SCOPED_TRACE(dest);
        auto check = relocate::check_destination(src, dest);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().text, "source and target overlap (including symlink aliases)");
        // The plan refuses the overlap and does not probe either.
        relocate::RelocationPlan plan = relocate::plan_relocation(src, dest + "/proj");
        EXPECT_FALSE(plan.destination.has_value());
    }
    EXPECT_EQ(describe_tree(src), before);
}

TEST(DestinationProbe, UnwritableDestinationFallsBackOnWhatItsTypeKeeps)
{
    // /proc takes no new folders: the answer says it was not probed.
    auto check = relocate::probe_destination("/proc");
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_EQ(check->type, "proc");
    EXPECT_FALSE(check->probed);
}

TEST(PlanFreeSpace, ZeroBlockFileSystemHasUnknownFreeSpace)
{
    // proc reports no blocks at all: its "0 B" free says nothing.
    TempTree t;
    const std::string src = t.mkdirp("home/proj");
    t.write("home/proj/a", "a");
    // The target does not exist under /proc. The plan must carry a null `target_free` in its JSON,
    // the problem "could not determine target free space" among its problems, and not be ready.
    relocate::RelocationPlan plan = relocate::plan_relocation(src, "/proc/roomwise-test-target");
    EXPECT_FALSE(plan.target_free.has_value());
    EXPECT_TRUE(plan.to_json()["target_free"].is_null());
    EXPECT_NE(std::find(plan.problems.begin(), plan.problems.end(), "could not determine target free space"),
              plan.problems.end());
    EXPECT_FALSE(relocate::is_ready(plan));
}

// Sends "destination_check" with empty arguments through the command table and waits up to 30 s.
// The promise sits in a shared_ptr held by the callback, so a reply that arrives after the wait
// has given up still has a live promise to set.
roomwise::CommandReply run_command(const std::shared_ptr<roomwise::AppContext>& ctx)
{
    auto promise = std::make_shared<std::promise<roomwise::CommandReply>>();
    auto future = promise->get_future();
    roomwise::dispatch(ctx, "destination_check", nlohmann::json::object(),
                       [promise](roomwise::CommandReply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(std::string("no reply"));
    return future.get();
}

TEST(DestinationCheckCommand, RefusesMissingFoldersAndAnswersOnAWorker)
{
    TempTree t;
    roomwise_test::CountingPlatform platform;
    t.mkdirp("home");
    auto ctx = std::make_shared<roomwise::AppContext>(t.path("data"), std::vector<roomwise::Job>{}, platform);
    ctx->set_home_for_tests(t.path("home"));
    ctx->set_volume_roots_for_tests({t.path("Volumes")});

    // Nothing is chosen yet. The command must answer with the error "请选择源目录" and must not start a
    // worker, as `platform.workers` stays 0.
    auto none = run_command(ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "请选择源目录");
    EXPECT_EQ(platform.workers.load(), 0);

    const std::string src = t.mkdirp("home/proj");
    t.write("home/proj/README", "a");
    t.write("home/proj/readme", "b");
    // A symlink and a case pair in the source: on FAT both are blockers, so two are expected, the
    // link first.
    t.symlink("home/proj/link", "README");
    const std::string dest = t.mkdirp("Volumes/Disk/Projects");
    // FAT is mounted over the chosen destination. If mounting fails, the destination stays a plain
    // folder, and the test checks the plain-folder answer instead.
    TestMount m(t, MountKind::vfat, dest);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = src;
        ctx->state.destination = dest;
    }
    auto reply = run_command(ctx);
    ASSERT_TRUE(reply) << reply.error();
    // Exactly one worker is started for the answered check.
    EXPECT_EQ(platform.workers.load(), 1);
    const auto j = nlohmann::json::parse(*reply);
    // The key list is read in the parsed object's iteration order, which for nlohmann::json is
    // sorted by key. The raw text is also checked to start with "blockers".
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"blockers", "keeps", "losses", "probed", "type"}));
    EXPECT_EQ(reply->substr(0, 13), "{\"blockers\":[");
    if (!m.mounted()) {
        // A plain folder keeps all of it.
        EXPECT_EQ(j["blockers"], nlohmann::json::array());
        EXPECT_EQ(j["keeps"]["symbolic_links"], true);
        return;
    }
    EXPECT_EQ(j["type"], "fuse.fusefat");
    EXPECT_EQ(j["keeps"]["largest_file"], 4'294'967'295ull);
    EXPECT_EQ(j["keeps"]["case_sensitive"], false);
    EXPECT_EQ(j["blockers"].size(), 2u) << j.dump();
    EXPECT_EQ(j["blockers"][0], "symbolic links the destination cannot hold: 1 (first: link)");
}

} // namespace

namespace {

class QuietProgress final : public relocate::Progress {
public:
    // Returns a default-constructed Status for every report, so copies and manifests run without
    // any progress output.
    relocate::Status report(relocate::Phase, uint64_t, uint64_t, const relocate::Path&) override { return {}; }
};

// Builds a manifest of `root` with `root` passed as both paths. A failed build is recorded with
// EXPECT, and whatever was filled in is returned anyway.
relocate::TreeManifest manifest_of(const std::string& root)
{
    QuietProgress quiet;
    relocate::TreeManifest m;
    auto built = relocate::build_manifest(root, root, m, quiet);
    EXPECT_TRUE(built) << built.error().text;
    return m;
}

int64_t mtime_ns(const std::string& path)
{
    struct stat st {};
    // lstat reads a link's own time rather than its target's. A failure gives -1, which no
    // compared time can equal.
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    // For example, 1'700'000'000 s and 123'456'789 ns give 1'700'000'000'123'456'789.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A source whose modes, nanosecond times and one attribute no FAT file
// system keeps, while its content fits any.
void make_lossy_source(const TempTree& t)
{
    // Modes 0751, 0444, 0600 and a 0700 folder, two nanosecond times and one user attribute: all
    // three loss kinds are present, while the content of four files fits any destination.
    t.write("home/proj/run.sh", "echo run\n", 0751);
    t.write("home/proj/ro.txt", "read only", 0444);
    t.write("home/proj/sub/data.bin", std::string(300'000, 'd'), 0600);
    t.write("home/proj/tagged", "tagged");
    t.set_xattr("home/proj/tagged", "user.colour", "red");
    t.set_mtime("home/proj/run.sh", 1'700'000'000, 123'456'789);
    t.set_mtime("home/proj/sub/data.bin", 1'700'000'001, 987'654'321);
    t.chmod("home/proj/sub", 0700);
}

} // namespace

TEST(AcceptedLosses, CopyTakesOnlyTheLossesItWasAllowed)
{
    struct Case {
        std::string name;
        bool permissions, times, xattrs;
        std::string error; // the failure text (a pattern); "" when the copy completes
    };
    // exFAT accepts a mode and keeps its own; FAT through FUSE refuses the
    // change outright.
    const std::string bits = R"(^(permission bits not kept by the destination \(0751 became 0[0-7]+\)|Function not implemented \(os error 38\))$)";
    // Each case leaves one loss kind out of what is accepted and expects the failure that kind
    // gives. "nothing accepted" only requires some non-empty error text, and "all disclosed" must
    // complete.
    const std::vector<Case> cases{
        {"nothing accepted", false, false, false, ".+"},
        {"all but permission bits", false, true, true, bits},
        // Files are flushed and checked on several threads: whichever is
        // checked first (the copy's own folder included) names the failure.
        {"all but times", true, false, true, "^modification time not kept by the destination: .+/copy[0-9]+(/.+)?$"},
        {"all but attributes", true, true, false, R"(^Operation not supported \(os error 95\)$)"},
        {"all disclosed", true, true, true, ""},
    };
    int mounted = 0;
    for (const std::string kind : {"exfat", "vfat"}) {
        TempTree t;
        TestMount m(t, mount_kind(kind), t.mkdirp("mnt"));
        if (!m.mounted())
            continue;
        ++mounted;
        make_lossy_source(t);
        const std::string src = t.path("home/proj");
        const std::string tree_before = describe_tree(src);
        auto check = relocate::check_destination(src, m.dir());
        ASSERT_TRUE(check) << check.error().text;
        ASSERT_TRUE(check->blockers.empty()) << check->to_json().dump();
        const relocate::AcceptedLosses disclosed = check->loss_kinds;
        // The cases only test what they name if this destination really reports all three kinds;
        // otherwise the run stops here.
        ASSERT_TRUE(disclosed.permissions && disclosed.xattrs && disclosed.time_precision_ns > 1)
            << check->to_json().dump();
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(kind + ": " + c.name);
            relocate::CopyOptions options;
            // What is accepted is what the case allows intersected with what the check showed. For
            // times, the case takes either the shown step or 0, which accepts no time loss.
            options.accepted.permissions = c.permissions && disclosed.permissions;
            options.accepted.time_precision_ns = c.times ? disclosed.time_precision_ns : 0;
            options.accepted.xattrs = c.xattrs && disclosed.xattrs;
            // Each case copies into its own "copyN" folder, so a partial copy left by one case
            // never meets the next.
            const std::string target = m.dir() + "/copy" + std::to_string(i);
            relocate::CopyCounters counters;
            QuietProgress quiet;
            auto copied = relocate::copy_tree(src, target, counters, quiet, options);
            if (!c.error.empty()) {
                ASSERT_FALSE(copied) << "a loss that was not accepted passed";
                EXPECT_TRUE(std::regex_search(copied.error().text, std::regex(c.error))) << copied.error().text;
            } else {
                ASSERT_TRUE(copied) << copied.error().text;
                // Four files: run.sh, ro.txt, sub/data.bin and tagged.
                EXPECT_EQ(counters.files, 4u);
                // Content is not among what may be lost.
                EXPECT_EQ(manifest_of(target), manifest_of(src));
                // Times are kept to the destination's step.
                for (const std::string rel : {"run.sh", "sub/data.bin", "tagged"}) {
                    // The difference must be under one step of the destination. For example, on
                    // FAT with a 1'000'000'000 ns step, run.sh's .123456789 s fraction may be
                    // dropped but never a whole second.
                    const int64_t diff = mtime_ns(target + "/" + rel) - mtime_ns(src + "/" + rel);
                    EXPECT_LT(std::llabs(diff), static_cast<int64_t>(disclosed.time_precision_ns)) << rel;
                }
            }
            EXPECT_EQ(describe_tree(src), tree_before) << "the source was written";
        }
    }
    if (mounted == 0)
        GTEST_SKIP() << "no FAT file system could be mounted here";
}

TEST(AcceptedLosses, WholeSecondTimesAreKeptWhereOnlyBitsAreLost)
{
    // Times already on the destination's step (as an unpacked archive has
    // them) are no loss: shown only the bits, the copy still keeps them.
    TempTree t;
    TestMount m(t, MountKind::exfat, t.mkdirp("mnt"));
    if (!m.mounted())
        GTEST_SKIP() << "exFAT cannot be mounted through FUSE here";
    t.write("home/proj/lib/util.c", "int util;\n", 0644);
    t.write("home/proj/README", "readme\n", 0644);
    // Times are set after every file is written, because creating a file changes its folder's
    // time. The folders are included since their times are compared too.
    for (const std::string rel : {"home/proj/lib/util.c", "home/proj/README", "home/proj/lib", "home/proj"})
        t.set_mtime(rel, 1'600'000'000, 0);
    const std::string src = t.path("home/proj");
    auto check = relocate::check_destination(src, m.dir());
    ASSERT_TRUE(check) << check.error().text;
    ASSERT_EQ(check->losses.size(), 1u) << check->to_json().dump();
    // Permission bits are the only loss kind: time precision 0 and no attributes, because
    // whole-second times already sit on exFAT's step.
    EXPECT_EQ(check->loss_kinds, (relocate::AcceptedLosses{true, 0, false}));

    relocate::CopyOptions options;
    options.accepted = check->loss_kinds;
    relocate::CopyCounters counters;
    QuietProgress quiet;
    auto copied = relocate::copy_tree(src, m.dir() + "/proj", counters, quiet, options);
    ASSERT_TRUE(copied) << copied.error().text;
    for (const std::string rel : {"lib/util.c", "README", "lib", ""})
        EXPECT_EQ(mtime_ns(m.dir() + "/proj/" + rel), 1'600'000'000'000'000'000) << rel;
}

// Answers the folder dialog with the folder a test names.
class PickingPlatform : public roomwise::BasicPlatform {
public:
    void pick_folder(std::string_view, std::function<void(std::optional<roomwise::Path>)> done) override
    {
        // Answers at once with `pick`, which is empty until a test sets it.
        done(pick);
    }
    std::optional<roomwise::Path> pick;
};

// The window's road: destination_check shows the losses, start_move takes
// exactly those for the same folders, and nothing it was not shown.
class DisclosedRelocation : public ::testing::Test {
public:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body. `ctx` can already be set when the mount fails,
        // which is why TearDown checks it.
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting an exFAT image needs root";
        ctx = std::make_shared<roomwise::AppContext>(t.mkdirp("data"), std::vector<roomwise::Job>{}, platform);
        ctx->set_home_for_tests(t.mkdirp("home"));
        ctx->set_volume_roots_for_tests({t.path("Volumes")});
        dest = t.mkdirp("Volumes/Disk");
        mount = std::make_unique<TestMount>(t, MountKind::exfat, dest);
        if (!mount->mounted())
            GTEST_SKIP() << "exFAT cannot be mounted through FUSE here";
        // Modes only (and times): no link, no case pair, nothing too large.
        t.write("home/proj/run.sh", "echo run\n", 0755);
        t.write("home/proj/data.txt", "data", 0640);
        t.write("home/proj/docs/notes.md", "# notes\n");
        src = t.path("home/proj");
        choose(src, dest);
    }
    void TearDown() override
    {
        // Waits for a job still running before the mount object is released, so no relocation
        // outlives the mounted image.
        if (ctx)
            roomwise::wait_for_job_end(ctx, std::chrono::minutes(2));
        mount.reset();
    }

    void choose(const std::string& source, const std::string& destination)
    {
        // Sets the chosen folders directly under the state lock, without the dialog.
        std::lock_guard lock(ctx->mutex);
        ctx->state.source = source;
        ctx->state.destination = destination;
    }

    roomwise::Job move()
    {
        // The error text is read only when `started` holds no value, and the job is copied out
        // under the lock after it has ended.
        auto started = roomwise::start_move(ctx);
        EXPECT_TRUE(started) << (started ? "" : started.error().text);
        EXPECT_TRUE(roomwise::wait_for_job_end(ctx, std::chrono::minutes(2))) << "the relocation did not end";
        std::lock_guard lock(ctx->mutex);
        return ctx->state.job;
    }

    // choose_folder through the command table, the dialog answering `folder`.
    void choose_again(const std::string& kind, const std::string& folder)
    {
        platform.pick = folder;
        auto promise = std::make_shared<std::promise<roomwise::CommandReply>>();
        auto future = promise->get_future();
        roomwise::dispatch(ctx, "choose_folder", nlohmann::json{{"kind", kind}},
                           [promise](roomwise::CommandReply r) { promise->set_value(std::move(r)); });
        // ASSERT inside this void helper returns only from the helper; the calling test goes on.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto reply = future.get();
        ASSERT_TRUE(reply) << reply.error();
    }

    TempTree t;
    PickingPlatform platform;
    std::shared_ptr<roomwise::AppContext> ctx;
    std::unique_ptr<TestMount> mount;
    std::string src, dest;
};

TEST_F(DisclosedRelocation, ShownLossesCompleteWithVerifiedContent)
{
    const std::string before = describe_tree(src);
    auto reply = run_command(ctx);
    ASSERT_TRUE(reply) << reply.error();
    const auto answer = nlohmann::json::parse(*reply);
    EXPECT_EQ(answer["blockers"], nlohmann::json::array());
    ASSERT_FALSE(answer["losses"].empty());
    // 24 characters is exactly the length of "permission bits not kept".
    EXPECT_EQ(answer["losses"][0].get<std::string>().substr(0, 24), "permission bits not kept");

    const roomwise::Job job = move();
    EXPECT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
    EXPECT_EQ(job.message, "任务完成");
    EXPECT_EQ(job.result.to_json()["content_verified"], true);
    EXPECT_EQ(job.result.to_json()["problems"], nlohmann::json::array());
    EXPECT_EQ(job.result.to_json()["copied_files"], 3);
    EXPECT_EQ(manifest_of(dest + "/proj"), manifest_of(src));
    EXPECT_EQ(testing_support::read_text(dest + "/proj/docs/notes.md"), "# notes\n");
    EXPECT_EQ(describe_tree(src), before) << "the source was written";
    // The snapshot keeps its shape: nothing of the check shows in it.
    const auto shot = nlohmann::json::parse(roomwise::snapshot_json(*ctx));
    std::vector<std::string> keys;
    for (auto it = shot.begin(); it != shot.end(); ++it)
        keys.push_back(it.key());
    // Counts "disclosed" among the snapshot's top-level keys and requires none.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "disclosed"), 0);
}

TEST_F(DisclosedRelocation, ScriptsNamingTheSourceAreRepointedInTheLossyCopy)
{
    // A virtual environment without links (as copied from another disk):
    // the rewriting writes its new files onto the same lossy destination,
    // exFAT here and FAT, which refuses a mode change outright.
    t.write("home/proj/.venv/bin/python3", "\x7f" "ELF stand-in", 0755);
    // The venv config and the tool's first line both name the source path. The copy must name its
    // own path instead, so the rewritten files are written onto the lossy destination.
    t.write("home/proj/.venv/pyvenv.cfg", "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + src + "/.venv\n");
    t.write("home/proj/bin/tool", "#!" + src + "/.venv/bin/python3\nprint('tool')\n", 0755);
    const std::string before = describe_tree(src);
    const std::string fat = t.mkdirp("Volumes/Fat");
    TestMount fat_mount(t, MountKind::vfat, fat);
    for (const std::string& disk : {dest, fat}) {
        SCOPED_TRACE(disk);
        // The FAT pass runs only when its image mounted; the exFAT pass always runs, since SetUp
        // skipped otherwise.
        if (disk == fat && !fat_mount.mounted())
            continue;
        choose(src, disk);
        auto reply = run_command(ctx);
        ASSERT_TRUE(reply) << reply.error();

        const roomwise::Job job = move();
        ASSERT_EQ(job.status, roomwise::JobStatus::completed) << job.message;
        // Sorted because the order of rewritten files in the result is not fixed.
        std::vector<std::string> rewritten = job.result.to_json()["fixed"]["rewritten"].get<std::vector<std::string>>();
        std::sort(rewritten.begin(), rewritten.end());
        EXPECT_EQ(rewritten, (std::vector<std::string>{".venv/pyvenv.cfg", "bin/tool"}));
        EXPECT_EQ(job.result.to_json()["verify"]["status"], "references_checked");
        const std::string copy = disk + "/proj";
        EXPECT_EQ(testing_support::read_text(copy + "/bin/tool"), "#!" + copy + "/.venv/bin/python3\nprint('tool')\n");
        EXPECT_EQ(testing_support::read_text(copy + "/.venv/pyvenv.cfg"),
                  "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + copy + "/.venv\n");
        EXPECT_EQ(describe_tree(src), before) << "the source was written";
    }
}

TEST_F(DisclosedRelocation, LossesNotShownStillFail)
{
    struct Case {
        std::string name;
        std::function<void(DisclosedRelocation&)> between; // after the check (if any), before start_move
        bool check;
        std::string message; // start of the job's failure message
    };
    // Every case moves the same folders, but the shown losses no longer match the move, so the job
    // must fail with the text of the first loss it meets.
    const std::vector<Case> cases{
        {"no check", [](DisclosedRelocation&) {}, false, "permission bits not kept by the destination ("},
        // Shown for another source: the pair does not match.
        {"check of another source",
         [](DisclosedRelocation& f) {
             f.t.write("home/other/a.txt", "a", 0600);
             f.choose(f.t.path("home/other"), f.dest);
         },
         true, "permission bits not kept by the destination ("},
        // The same folders chosen again: what was shown is forgotten until
        // the next check.
        {"destination chosen again", [](DisclosedRelocation& f) { f.choose_again("destination", f.dest); }, true,
         "permission bits not kept by the destination ("},
        {"source chosen again", [](DisclosedRelocation& f) { f.choose_again("source", f.src); }, true,
         "permission bits not kept by the destination ("},
        // An attribute appears after the check: that loss was never shown.
        {"attribute added after the check",
         [](DisclosedRelocation& f) { f.t.set_xattr("home/proj/data.txt", "user.colour", "red"); }, true,
         "Operation not supported (os error 95)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the fixture's folders and an empty `disclosed`, so nothing shown
        // in an earlier case carries over.
        choose(src, dest);
        {
            std::lock_guard lock(ctx->mutex);
            ctx->state.disclosed.reset();
        }
        if (c.check) {
            auto reply = run_command(ctx);
            ASSERT_TRUE(reply) << reply.error();
        }
        // Runs after the optional check and before start_move, changing what the check showed.
        c.between(*this);
        const roomwise::Job job = move();
        EXPECT_EQ(job.status, roomwise::JobStatus::failed);
        EXPECT_EQ(job.message.substr(0, c.message.size()), c.message) << job.message;
        // A failed job must carry a null result.
        EXPECT_TRUE(job.result.is_null());
        // Removes any partial copy so the next case's target starts absent.
        run_shell("rm -rf '" + dest + "/proj' '" + dest + "/other'");
    }
}
