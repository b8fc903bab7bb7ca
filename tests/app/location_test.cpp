/*
 * Tests where a folder may be chosen from. check_location takes a path and a LocationPolicy of an
 * optional home and volume roots, follows symlinks and dot segments, and returns either the
 * canonical path or a refusal; OS failures come back as their system text with "(os error N)".
 * is_protected_path judges a path by its components alone, with no filesystem access.
 * relocation_paths checks the source and destination stored in the context again on each call and
 * derives the target from them.
 */
#include "roomwise/location.h"
#include "temp_tree.h"
#include "test_platform.h"

#include <gtest/gtest.h>

using namespace roomwise;
using testing_support::TempTree;

namespace {

// Refusal texts are compared byte for byte with what check_location returns.
constexpr const char* outside =
    "内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。";
constexpr const char* library = "内测版暂不操作 Library；请先选下载、文档或项目目录。";
constexpr const char* volume_root = "请选择磁盘内的具体文件夹";
constexpr const char* protected_text = "该目录包含受保护的隐藏目录或应用包。";

// Accepted paths lie strictly inside home, or inside a folder within a volume root, judged after
// symlinks resolve. A shared name prefix such as home2 or Volumes2 does not count. Home itself,
// Library and below, a bare volume root and protected components each get their own refusal.
// Suffix and name checks are case-sensitive and whole-component, so Thing.APP and SystemNotes
// pass. A missing path gives the OS error, and a file gives the folder request.
TEST(Location, PolicyTable)
{
    TempTree t;
    const std::string home = t.mkdirp("home");
    const std::string volumes = t.mkdirp("Volumes");
    t.mkdirp("home/Downloads");
    t.mkdirp("home/Library/Mobile Documents");
    t.mkdirp("home/.hidden/inner");
    t.mkdirp("home/Photos.photoslibrary");
    t.mkdirp("home/Xcode.app/Contents");
    t.mkdirp("home/Applications/Tool");
    t.mkdirp("home/Thing.APP");
    t.mkdirp("home/SystemNotes");
    // A name with a byte that is not valid UTF-8 is accepted and comes back with its bytes
    // unchanged.
    t.mkdirp("home/caf\xff");
    t.mkdirp("home2/x");
    t.mkdirp("Volumes2/x");
    t.mkdirp("Volumes/Backup/Projects");
    t.mkdirp("Volumes/Backup/System/deep");
    // Links whose targets leave the allowed areas; after resolution, Boot points to "/" and so is
    // refused although it sits under the volume root.
    t.symlink("Volumes/Boot", "/");
    t.symlink("home/to-tmp", "/tmp");
    t.symlink("home/dl-link", t.path("home/Downloads"));
    t.write("home/file.txt", "x");

    const LocationPolicy policy{home, {volumes}};
    struct Case {
        std::string path;
        std::string expected; // canonical path when accepted, else the refusal
        bool accepted;
    };
    const Case cases[] = {
        {home + "/Downloads", home + "/Downloads", true},
        {home + "/dl-link", home + "/Downloads", true},
        {home + "/Downloads/../Downloads/.", home + "/Downloads", true},
        {home, outside, false},
        {"/", outside, false},
        {"/tmp", outside, false},
        {t.path("home2/x"), outside, false},
        {t.path("Volumes2/x"), outside, false},
        {home + "/to-tmp", outside, false},
        {volumes + "/Boot", outside, false},
        {home + "/Library", library, false},
        {home + "/Library/Mobile Documents", library, false},
        {volumes, volume_root, false},
        {volumes + "/Backup/Projects", volumes + "/Backup/Projects", true},
        {home + "/.hidden/inner", protected_text, false},
        {home + "/Photos.photoslibrary", protected_text, false},
        {home + "/Xcode.app/Contents", protected_text, false},
        {home + "/Applications/Tool", protected_text, false},
        {volumes + "/Backup/System/deep", protected_text, false},
        {home + "/Thing.APP", home + "/Thing.APP", true},
        {home + "/SystemNotes", home + "/SystemNotes", true},
        {home + "/caf\xff", home + "/caf\xff", true},
        {home + "/missing", "No such file or directory (os error 2)", false},
        {home + "/file.txt", "请选择文件夹", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = check_location(c.path, policy);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, c.expected);
        } else {
            // gtest evaluates the streamed message only when the assertion fails, that is when r
            // holds a value, so dereferencing it there is valid.
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error().text, c.expected);
        }
    }

    // Without a home the fixed text is returned; with a home that does not exist, resolving home
    // itself fails with the OS error, even though the target exists.
    auto no_home = check_location(home + "/Downloads", LocationPolicy{std::nullopt, {volumes}});
    ASSERT_FALSE(no_home.has_value());
    EXPECT_EQ(no_home.error().text, "无法确定用户目录");
    auto gone_home = check_location(home + "/Downloads", LocationPolicy{t.path("nohome"), {volumes}});
    ASSERT_FALSE(gone_home.has_value());
    EXPECT_EQ(gone_home.error().text, "No such file or directory (os error 2)");
}

// Protection is decided per component. A leading dot, "." included, protects, as do lowercase
// .app, .bundle and .framework endings and the exact names System and Applications. Near matches
// such as Systems, My Applications or x.APP do not. An invalid byte before .app changes nothing,
// and "/" alone has no component to protect.
TEST(Location, ProtectedComponents)
{
    struct Case {
        const char* path;
        bool is_protected;
    };
    const Case cases[] = {
        {"/Users/u/Downloads", false},  {"/Users/u/.config", true},    {"/a/b.bundle/c", true},
        {"/a/b.framework", true},       {"/System", true},             {"/a/Systems", false},
        {"/a/My Applications", false},  {"/a/x.APP", false},           {"/a/\xff.app", true},
        {"/a/.", true},                 {"/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_protected_path(c.path), c.is_protected) << c.path;
}

// Errors come in order: first a missing source, then a missing destination. The target is the
// destination joined with the source's last component, here Volumes/SSD/Projects/proj.
TEST(Location, RelocationPaths)
{
    TempTree t;
    roomwise_test::TestPlatform platform;
    auto ctx = std::make_shared<AppContext>(t.mkdirp("data"), std::vector<Job>{}, platform);
    const std::string home = t.mkdirp("home");
    ctx->set_home_for_tests(home);
    ctx->set_volume_roots_for_tests({t.mkdirp("Volumes")});
    t.mkdirp("home/proj");
    t.mkdirp("Volumes/SSD/Projects");

    auto r = relocation_paths(*ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "请选择源目录");
    ctx->state.source = home + "/proj";
    r = relocation_paths(*ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "请选择目标磁盘内的文件夹");
    ctx->state.destination = t.path("Volumes/SSD/Projects");
    r = relocation_paths(*ctx);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->source, home + "/proj");
    EXPECT_EQ(r->target, t.path("Volumes/SSD/Projects/proj"));
    // A source removed after it was chosen is caught again.
    ASSERT_EQ(::rmdir((home + "/proj").c_str()), 0);
    r = relocation_paths(*ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

} // namespace
