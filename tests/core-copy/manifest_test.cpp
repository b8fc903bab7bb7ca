/*
 * Tests relocate::hash_file, relocate::build_manifest, link_signature and ComponentOrder: expected
 * digests, progress reporting in the "checking" phase, cancellation, and which changes make two
 * trees' manifests differ. A manifest maps root-relative paths to a signature: "dir" for folders,
 * link:"text" for links and a hex digest for files. The later tests run build_manifest with
 * several hashing threads through ManifestOptions and a thread-safe CountingProgress. They check
 * that the result and the number of reports match the single-threaded case, and that cancels and
 * failures keep their kind.
 */
#include "progress_helpers.h"
#include "relocate-core/manifest.h"
#include "temp_tree.h"
#include "tree_checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <functional>

using namespace core_copy_tests;
using testing_support::TempTree;

namespace {
// Expected digest for empty content, used both as a hash result and as the manifest signature of
// an empty file.
constexpr const char* empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
}

TEST(HashFile, KnownDigests)
{
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", empty_sha256},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Spans eight 128 KiB reads, the last one partial.
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(131'072, 'a'), "b44ffb72fcc259676bd80495fef1b44b808ca8f1ffe1b1706a4d7911b0e31f11"},
    };
    TempTree t;
    for (const auto& c : cases) {
        std::string p = t.write("f", c.content);
        relocate::NoProgress quiet;
        // Reads past the page cache must give the same digest, also for
        // lengths that are not whole blocks.
        for (auto from : {relocate::ReadFrom::cache, relocate::ReadFrom::device}) {
            auto h = relocate::hash_file(p, quiet, from);
            ASSERT_TRUE(h.has_value()) << h.error().text;
            EXPECT_EQ(*h, c.digest) << c.content.size() << " bytes";
        }
    }
}

TEST(HashFile, ReportsAfterEachChunkAndStopsWhenCancelled)
{
    TempTree t;
    std::string p = t.write("f", std::string(1'000'000, 'x'));
    RecordingProgress all;
    ASSERT_TRUE(relocate::hash_file(p, all).has_value());
    // One report per chunk and none for the entry: 1000000 bytes make 8 chunks.
    ASSERT_EQ(all.calls.size(), 8u);
    for (const auto& c : all.calls) {
        EXPECT_EQ(c.phase, "checking");
        EXPECT_EQ(c.files, 0u);
        EXPECT_EQ(c.bytes, 0u);
        EXPECT_EQ(c.path, p);
    }
    RecordingProgress cancelling(3);
    auto h = relocate::hash_file(p, cancelling);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().text, relocate::cancelled_text);
    // Hashing stops at the cancelling report and makes no further calls.
    EXPECT_EQ(cancelling.calls.size(), 3u);
}

TEST(HashFile, RefusesLinksAndMissingFiles)
{
    TempTree t;
    t.write("real", "content");
    std::string link = t.symlink("link", "real");
    relocate::NoProgress quiet;
    auto h = relocate::hash_file(link, quiet);
    ASSERT_FALSE(h.has_value()) << "a link must not be followed";
    EXPECT_EQ(h.error().code, ELOOP);
    auto missing = relocate::hash_file(t.path("nothing"), quiet);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, relocate::os_error_text(ENOENT));
}

TEST(BuildManifest, EntriesAndSignatures)
{
    TempTree t;
    std::string root = t.mkdirp("tree");
    t.symlink("tree/a/l", "../x");
    t.write("tree/b", "");
    // The link's parent a was created by symlink; the root itself is not an entry, and a folder's
    // signature is "dir".
    relocate::TreeManifest m = manifest_of(root);
    relocate::TreeManifest expected{
        {"a", "dir"},
        {"a/l", "link:\"../x\""},
        {"b", empty_sha256},
    };
    EXPECT_EQ(m, expected);

    // A sub-folder described against the root keeps the root-relative paths.
    relocate::TreeManifest sub;
    relocate::NoProgress quiet;
    ASSERT_TRUE(relocate::build_manifest(root, root + "/a", sub, quiet).has_value());
    // Describing only a still keys its entries by paths relative to root.
    EXPECT_EQ(sub, (relocate::TreeManifest{{"a/l", "link:\"../x\""}}));
}

TEST(BuildManifest, ReportsCheckingWithZeroCountsAndCancels)
{
    TempTree t;
    std::string root = t.mkdirp("tree");
    t.write("tree/x/one", "1");
    t.write("tree/two", "2");
    RecordingProgress all;
    relocate::TreeManifest m;
    ASSERT_TRUE(relocate::build_manifest(root, root, m, all).has_value());
    // Three entries, and one chunk for each of the two files.
    EXPECT_EQ(all.calls.size(), 5u);
    for (const auto& c : all.calls)
        EXPECT_TRUE(c.phase == "checking" && c.files == 0 && c.bytes == 0);

    RecordingProgress cancelling(1);
    relocate::TreeManifest partial;
    auto st = relocate::build_manifest(root, root, partial, cancelling);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, relocate::cancelled_text);
    // A cancel on the first report leaves the output manifest empty.
    EXPECT_TRUE(partial.empty());
}

// What makes two trees different and what does not.
TEST(BuildManifest, ContentLinksAndFoldersDifferMetadataDoesNot)
{
    using Change = std::function<void(const TempTree&)>;
    struct Case {
        const char* what;
        Change change;
        bool differs;
    };
    const Case cases[] = {
        {"one byte of content", [](const TempTree& t) { t.write("b/tree/f.txt", "hellO"); }, true},
        {"link text", [](const TempTree& t) {
             ::unlink(t.path("b/tree/l").c_str());
             // The new link text differs from the old one only by a trailing space.
             t.symlink("b/tree/l", "f.txt ");
         }, true},
        {"extra empty folder", [](const TempTree& t) { t.mkdirp("b/tree/extra"); }, true},
        {"file becomes folder", [](const TempTree& t) {
             ::unlink(t.path("b/tree/e").c_str());
             t.mkdirp("b/tree/e");
         }, true},
        {"permission bits", [](const TempTree& t) { t.chmod("b/tree/f.txt", 0600); }, false},
        {"modification time", [](const TempTree& t) { t.set_mtime("b/tree/f.txt", 1, 1); }, false},
        {"extended attribute", [](const TempTree& t) { t.set_xattr("b/tree/f.txt", "user.x", "y"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        for (const char* side : {"a", "b"}) {
            std::string base = std::string(side) + "/tree/";
            t.write(base + "f.txt", "hello");
            t.write(base + "e", "");
            t.symlink(base + "l", "f.txt");
        }
        ASSERT_EQ(manifest_of(t.path("a/tree")), manifest_of(t.path("b/tree")));
        c.change(t);
        // Content, link text and entry kinds change the manifest; mode, time and extended
        // attributes do not.
        EXPECT_EQ(manifest_of(t.path("a/tree")) != manifest_of(t.path("b/tree")), c.differs);
    }
}

TEST(LinkSignature, DistinctTextsNeverCollide)
{
    // Texts made of quotes, backslashes, newlines, a raw 0xff byte and escape-like sequences;
    // checking all 169 pairs requires equal signatures exactly when the texts are equal.
    const std::string texts[] = {
        "a", "a\"", "a\\\"", "a\\", "a\\\\", "\"a\"", "a\nb", "a\\nb", "a\\x0ab", "\xff", "\\xff", "", " ",
    };
    for (const auto& x : texts)
        for (const auto& y : texts)
            EXPECT_EQ(relocate::link_signature(x) == relocate::link_signature(y), x == y) << x << " / " << y;
}

TEST(ComponentOrder, ComparesWholeComponents)
{
    relocate::ComponentOrder less;
    // Byte order would put "a.b" first, since '.' sorts before '/', but the first component "a"
    // sorts before "a.b".
    EXPECT_TRUE(less("a/b", "a.b"));
    EXPECT_TRUE(less("a", "a/b"));
    // Component "a" is a prefix of "ab", so everything under a comes before ab.
    EXPECT_TRUE(less("a/z", "ab"));
    EXPECT_FALSE(less("a.b", "a/b"));
    EXPECT_FALSE(less("a", "a"));
    // Bytes compare as unsigned, so 0xff sorts after 0x01.
    EXPECT_TRUE(less("x/\x01", "x/\xff"));
}

namespace {
// Safe to call from several threads; cancels from call number `from` on.
class CountingProgress final : public relocate::Progress {
public:
    explicit CountingProgress(size_t from) : m_from(from) {}
    relocate::Status report(relocate::Phase, uint64_t, uint64_t, const relocate::Path&) override
    {
        // The atomic increment gives each caller a distinct count; every call whose count reaches
        // from cancels, and SIZE_MAX is never reached.
        if (++m_calls >= m_from)
            return relocate::cancelled();
        return {};
    }
    size_t calls() const { return m_calls.load(); }

private:
    std::atomic<size_t> m_calls{0};
    size_t m_from;
};
} // namespace

TEST(BuildManifest, SeveralHashingThreadsGiveTheSameManifest)
{
    TempTree t;
    std::string root = t.mkdirp("tree");
    for (int i = 0; i < 60; ++i)
        t.write("tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(1000 * i + 1, char('a' + i % 26)));
    t.write("tree/big", std::string(700'000, 'z'));
    t.symlink("tree/d1/link", "../big");
    t.mkdirp("tree/empty");
    relocate::TreeManifest one = manifest_of(root);
    for (auto from : {relocate::ReadFrom::cache, relocate::ReadFrom::device}) {
        relocate::TreeManifest many;
        CountingProgress never(SIZE_MAX);
        // Eight hashing threads, for each read mode, must give the same manifest as the
        // single-threaded build.
        ASSERT_TRUE(relocate::build_manifest(root, root, many, never, relocate::ManifestOptions{from, 8}).has_value());
        EXPECT_EQ(many, one);
        // One report per entry, one per chunk hashed: 60 small files, 6 chunks of the big one.
        EXPECT_EQ(never.calls(), one.size() + 60 + 6);
    }

    // A failure or a cancellation on any thread ends the build with its text.
    t.fifo("tree/d3/pipe");
    relocate::TreeManifest broken;
    CountingProgress never(SIZE_MAX);
    auto st = relocate::build_manifest(root, root, broken, never, relocate::ManifestOptions{relocate::ReadFrom::cache, 4});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "special files are not supported");
    ::unlink(t.path("tree/d3/pipe").c_str());

    // Cancels ten reports after the number of entries, when some chunk reports have already been
    // made.
    CountingProgress cancelling(one.size() + 10);
    relocate::TreeManifest partial;
    st = relocate::build_manifest(root, root, partial, cancelling, relocate::ManifestOptions{relocate::ReadFrom::cache, 4});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, relocate::cancelled_text);
}

// The cancel a progress report returns reaches the caller as a cancel, from
// the walk or from any hashing thread; an entry that cannot be hashed is a
// failure, never a cancel.
TEST(BuildManifest, CancelArrivesAsACancelAndFailuresAsFailures)
{
    TempTree t;
    std::string root = t.mkdirp("tree");
    for (int i = 0; i < 20; ++i)
        t.write("tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(300'000, char('a' + i)));
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        // 3 folders and 20 files give 23 entry reports, and each 300000-byte file gives 3 chunk
        // reports, 83 in all, so every threshold is reached.
        for (size_t from : {size_t{1}, size_t{5}, size_t{30}}) {
            SCOPED_TRACE(from);
            CountingProgress cancelling(from);
            relocate::TreeManifest partial;
            auto st = relocate::build_manifest(root, root, partial, cancelling,
                                               relocate::ManifestOptions{relocate::ReadFrom::cache, threads});
            ASSERT_FALSE(st.has_value());
            EXPECT_TRUE(st.error().is_cancelled());
            // A cancel carries errno 0, as opposed to a system failure.
            EXPECT_EQ(st.error().code, 0);
        }
        // The pipe makes an entry that cannot be hashed; the result must be a failure even with
        // several threads, not a cancel.
        t.fifo("tree/d2/pipe");
        CountingProgress never(SIZE_MAX);
        relocate::TreeManifest broken;
        auto st = relocate::build_manifest(root, root, broken, never,
                                           relocate::ManifestOptions{relocate::ReadFrom::cache, threads});
        ASSERT_FALSE(st.has_value());
        EXPECT_FALSE(st.error().is_cancelled()) << st.error().text;
        ::unlink(t.path("tree/d2/pipe").c_str());
    }
}
