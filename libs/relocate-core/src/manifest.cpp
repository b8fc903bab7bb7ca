/*
 * Builds a manifest that maps each relative path under a folder to a signature: a fixed text for
 * folders, an escaped form of a link's text, or the SHA-256 hex digest of a regular file. Any
 * other type fails. The walk opens each regular file itself. It then either hashes the file inline
 * or, with more than one thread, hands the open descriptor through a bounded queue to helper
 * threads, which insert into the shared manifest under a mutex. Reads can bypass the page cache,
 * falling back to cached reads after dropping the file's pages. The first failure from the walk or
 * any helper stops the rest and is the one returned.
 */
#include "relocate-core/manifest.h"

#include "relocate-core/copy.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"
#include "relocate-core/walk.h"

#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <utility>
#include <vector>

namespace relocate {

// Orders paths component by component. By raw bytes "a-b" ('-' is 0x2d) would come before "a/b"
// ('/' is 0x2f); here "a/b" comes first, so a folder's contents sort right after the folder.
bool ComponentOrder::operator()(std::string_view a, std::string_view b) const
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca == cb)
            continue;
        // The separator ends a component, so it sorts before any name byte.
        if (ca == '/')
            return true;
        if (cb == '/')
            return false;
        return ca < cb;
    }
    // When one path is a prefix of the other, the shorter sorts first, e.g. "a" before "a/b".
    return a.size() < b.size();
}

// Quotes the link text with quote and backslash escaped and non-printable bytes as two hex digits:
// text a"b gives link:"a\"b", and a newline gives \x0a, so distinct texts give distinct
// signatures.
std::string link_signature(std::string_view link_text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "link:\"";
    // Reserves enough for an all-printable text; escapes only make the string longer.
    out.reserve(out.size() + link_text.size() + 1);
    for (char c : link_text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    out += '"';
    return out;
}

namespace {

// Lets unique_ptr free the OpenSSL context on every return path of digest_fd.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr std::string_view digest_failed_text = "SHA-256 digest failed";

} // namespace

namespace {

// One 128 KiB buffer, aligned for reads that bypass the cache.
class ChunkBuffer {
public:
    // aligned_alloc returns null on failure, which valid() reports and digest_fd turns into
    // ENOMEM.
    ChunkBuffer() : m_data(static_cast<char*>(std::aligned_alloc(sys::direct_io_alignment, copy_chunk_size))) {}
    ~ChunkBuffer() { std::free(m_data); }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    bool valid() const { return m_data != nullptr; }
    std::span<char> span() { return {m_data, copy_chunk_size}; }

private:
    char* m_data;
};

// Direct reads are refused with EINVAL where the file system cannot do them.
constexpr int direct_unsupported = EINVAL;

// Reached once per manifest, after the first piece of a file was hashed.
class FirstPiece {
public:
    explicit FirstPiece(const ManifestOptions& options) : m_options(options) {}
    void seen()
    {
        // exchange lets only the first caller across all hashing threads reach the hook; without
        // hooks nothing happens.
        if (m_options.hooks && !m_done.exchange(true))
            m_options.hooks->reach(m_options.hook_point);
    }

private:
    const ManifestOptions& m_options;
    std::atomic<bool> m_done{false};
};

// SHA-256 of an open regular file from its start. `direct` says the file was
// opened past the cache; where the file system refuses such reads the first
// read falls back to cached reads on the same descriptor, after dropping the
// file's cached pages so that those reads still come from the device.
Result<std::string> digest_fd(int fd, bool direct, const Path& shown, Progress& progress, FirstPiece* first_piece)
{
    auto st = sys::fstat(fd);
    if (!st)
        return std::unexpected(st.error());
    // The type is checked on the open descriptor, so anything but a regular file is refused even
    // though it could be opened.
    if (sys::type_of_mode(st->st_mode) != sys::FileType::regular)
        return failure(std::string(special_file_text));

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return failure(std::string(digest_failed_text));
    ChunkBuffer buffer;
    if (!buffer.valid())
        return os_failure(ENOMEM);
    bool first = true;
    uint64_t offset = 0;
    for (;;) {
        auto got = sys::pread(fd, buffer.span(), offset);
        // Only the first read may fall back; later errors are real failures. After the fallback
        // the loop repeats the read at offset 0 on the same descriptor.
        if (!got && first && direct && got.error().code == direct_unsupported) {
            if (auto cleared = sys::clear_direct(fd); !cleared)
                return std::unexpected(cleared.error());
            sys::drop_cache(fd);
            direct = false;
            continue;
        }
        if (!got)
            return std::unexpected(got.error());
        first = false;
        // A zero-byte read ends the file; an empty file hashes no data.
        if (*got == 0)
            break;
        offset += *got;
        if (EVP_DigestUpdate(ctx.get(), buffer.span().data(), *got) != 1)
            return failure(std::string(digest_failed_text));
        // Progress is told per chunk, so a large file reports, and can be cancelled, between
        // chunks.
        progress.hashed(*got);
        if (first_piece)
            first_piece->seen();
        if (auto r = progress.report(phase_checking, 0, 0, shown); !r)
            return std::unexpected(r.error());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return failure(std::string(digest_failed_text));
    // Lowercase hex with two characters per byte, 64 for SHA-256.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Opens `name` in `dir_fd` for hashing, past the cache when asked and where
// the file system allows it. Where it does not, the file's cached pages are
// dropped (the written data is on the device already), so that the cached
// reads still fetch what the device holds.
Result<sys::Fd> open_for_digest(int dir_fd, const std::string& name, bool& direct)
{
    // direct is in and out: it is set false on fallback so digest_fd won't try again, while
    // from_device still asks for the cache drop.
    const bool from_device = direct;
    if (direct) {
        auto fd = sys::open_read_at(dir_fd, name, sys::Caching::uncached);
        // Success, or any error other than EINVAL, is returned as it is.
        if (fd || fd.error().code != direct_unsupported)
            return fd;
        direct = false;
    }
    auto fd = sys::open_read_at(dir_fd, name, sys::Caching::cached);
    if (fd && from_device)
        sys::drop_cache(fd->get());
    return fd;
}

Result<std::string> digest_file(const Path& path, Progress& progress, ReadFrom read_from)
{
    const Path parent = parent_of(path);
    const std::string name(last_name(path));
    // A path with no parent part, no last name or a NUL byte is refused, with ENOENT for an empty
    // path and EINVAL otherwise.
    if (parent.empty() || name.empty() || has_nul(path))
        return os_failure(path.empty() ? ENOENT : EINVAL);
    // The parent is opened without following a final link, and the file is then opened by name
    // within it.
    auto dir = sys::open_dir_nofollow(parent);
    if (!dir)
        return std::unexpected(dir.error());
    bool direct = read_from == ReadFrom::device;
    auto fd = open_for_digest(dir->get(), name, direct);
    if (!fd)
        return std::unexpected(fd.error());
    return digest_fd(fd->get(), direct, path, progress, nullptr);
}

} // namespace

// When no source is named, reads go through the cache.
Result<std::string> hash_file(const Path& path, Progress& progress) { return digest_file(path, progress, ReadFrom::cache); }

Result<std::string> hash_file(const Path& path, Progress& progress, ReadFrom read_from)
{
    return digest_file(path, progress, read_from);
}

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress)
{
    return build_manifest(root, directory, manifest, progress, ManifestOptions{});
}

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      ReadFrom read_from)
{
    ManifestOptions options;
    options.read_from = read_from;
    return build_manifest(root, directory, manifest, progress, options);
}

namespace {

// Passes reports on, but fails every one once another hashing thread failed,
// so a large file in progress elsewhere stops at its next chunk.
class StoppableProgress final : public Progress {
public:
    StoppableProgress(Progress& inner, const std::atomic<bool>& stop) : m_inner(inner), m_stop(stop) {}
    Status report(Phase phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        if (m_stop.load())
            return cancelled();
        return m_inner.report(phase, files, bytes, path);
    }
    void hashed(uint64_t bytes) override { m_inner.hashed(bytes); }

private:
    Progress& m_inner;
    const std::atomic<bool>& m_stop;
};

struct FileToHash {
    sys::Fd fd;
    bool direct = false;
    Path shown;
    Path rel;
};

// Hands opened files from the walk to the hashing threads. Bounded, so the
// open descriptors stay few however many files wait.
class HashQueue {
public:
    explicit HashQueue(size_t bound) : m_bound(bound) {}

    // False once the hashing stopped (a failure elsewhere).
    bool push(FileToHash item)
    {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [&] { return m_items.size() < m_bound || m_stopped; });
        if (m_stopped)
            return false;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
        return true;
    }
    std::optional<FileToHash> pop()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed || m_stopped; });
        if (m_stopped || m_items.empty())
            return std::nullopt;
        FileToHash item = std::move(m_items.front());
        m_items.pop_front();
        m_space.notify_one();
        return item;
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_items.clear();
        m_ready.notify_all();
        m_space.notify_all();
    }

private:
    const size_t m_bound;
    std::mutex m_mutex;
    std::condition_variable m_ready, m_space;
    std::deque<FileToHash> m_items;
    bool m_closed = false;
    bool m_stopped = false;
};

} // namespace

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      const ManifestOptions& options)
{
    Path base;
    // E.g. root "/r" and directory "/r/a/b" give base "a/b", and root "/r/" gives the same because
    // its slash is not skipped twice.
    if (directory != root && directory.size() > root.size())
        base = directory.substr(root.size() + (root.ends_with('/') ? 0 : 1));
    auto dir = sys::open_dir_nofollow(directory);
    if (!dir)
        return std::unexpected(dir.error());
    return build_manifest_at(dir->get(), base, directory, manifest, progress, options);
}

Status build_manifest_at(int directory, const Path& base, const Path& shown_root, TreeManifest& manifest,
                         Progress& progress, const ManifestOptions& options)
{
    // With one thread or fewer, all hashing happens on the walk's own thread.
    const bool threaded = options.threads > 1;
    FirstPiece first_piece(options);
    std::mutex manifest_mutex; // the hashing threads insert beside the walk
    std::atomic<bool> stop{false};
    StoppableProgress stoppable(progress, stop);
    // Only threaded hashing needs the stop check in progress, so a failure in one thread halts a
    // large file being hashed in another.
    Progress& hashing_progress = threaded ? static_cast<Progress&>(stoppable) : progress;
    // Two queue slots per thread and at least two: four threads allow eight opened files waiting.
    HashQueue queue(std::max<size_t>(2, size_t{options.threads} * 2));
    std::optional<Error> first_error;
    // Keeps only the first error, then sets stop for the walk and progress and wakes every queue
    // waiter, which drops the files not yet hashed.
    auto fail_with = [&](const Error& e) {
        std::lock_guard lock(manifest_mutex);
        if (!first_error)
            first_error = e;
        stop.store(true);
        queue.stop();
    };
    auto insert = [&](Path rel, std::string signature) {
        std::lock_guard lock(manifest_mutex);
        // insert_or_assign means a path seen again replaces its earlier signature.
        manifest.insert_or_assign(std::move(rel), std::move(signature));
    };

    auto work = [&] {
        // Ends once the queue is closed and empty, or stopped.
        while (auto item = queue.pop()) {
            auto digest = digest_fd(item->fd.get(), item->direct, item->shown, hashing_progress, &first_piece);
            if (!digest) {
                fail_with(digest.error());
                return;
            }
            insert(std::move(item->rel), std::move(*digest));
        }
    };
    std::vector<std::thread> helpers;
    // Threads that fail to start are simply fewer; with none, regular files are hashed inline
    // below.
    if (threaded)
        for (unsigned i = 0; i < options.threads; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (...) {
                break;
            }
        }

    WalkCallbacks cb;
    // Every walk error fails the manifest.
    cb.error = [](const Path&, const Error& e) -> Status { return std::unexpected(e); };
    cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
        // A stop set by a helper ends the walk at its next entry.
        if (stop.load())
            return cancelled();
        Path rel = base.empty() ? e.relative : base + '/' + e.relative;
        Path shown = join(shown_root, e.relative);
        if (auto r = hashing_progress.report(phase_checking, 0, 0, shown); !r)
            return std::unexpected(r.error());
        switch (e.type) {
        case sys::FileType::directory:
            insert(std::move(rel), std::string(dir_signature));
            return WalkStep::go_on;
        case sys::FileType::symlink: {
            auto text = sys::readlink_at(e.dir_fd, e.name);
            if (!text)
                return std::unexpected(text.error());
            insert(std::move(rel), link_signature(*text));
            return WalkStep::go_on;
        }
        case sys::FileType::regular: {
            bool direct = options.read_from == ReadFrom::device;
            auto fd = open_for_digest(e.dir_fd, e.name, direct);
            if (!fd)
                return std::unexpected(fd.error());
            if (!helpers.empty()) {
                // push blocks while the queue is full and fails once it is stopped; the descriptor
                // moves to whichever helper pops it.
                if (!queue.push(FileToHash{std::move(*fd), direct, std::move(shown), std::move(rel)}))
                    return cancelled();
                return WalkStep::go_on;
            }
            auto digest = digest_fd(fd->get(), direct, shown, hashing_progress, &first_piece);
            if (!digest)
                return std::unexpected(digest.error());
            insert(std::move(rel), std::move(*digest));
            return WalkStep::go_on;
        }
        default:
            // Devices, pipes and sockets have no signature and fail the manifest.
            return failure(std::string(special_file_text));
        }
    };
    Status walked = walk_at(directory, sys::Fd(), cb);
    if (!walked)
        fail_with(walked.error());
    // Closing lets helpers drain what is left and exit; joining before reading first_error means
    // no helper can still be writing it.
    queue.close();
    for (auto& t : helpers)
        t.join();
    if (first_error) {
        // A hashing thread's own failure comes before the stop it caused in
        // the walk.
        return std::unexpected(*first_error);
    }
    return {};
}

} // namespace relocate
