#include "relocate-core/manifest.h"

#include "relocate-core/copy.h"
#include "relocate-core/sys.h"

#include <openssl/evp.h>

#include <cerrno>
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
    return a.size() < b.size();
}

std::string link_signature(std::string_view link_text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "link:\"";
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

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr std::string_view digest_failed_text = "SHA-256 digest failed";

} // namespace

namespace {

// One 128 KiB buffer, aligned for reads that bypass the cache.
class ChunkBuffer {
public:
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

Result<std::string> digest_file(const Path& path, Progress& progress, ReadFrom read_from)
{
    bool direct = read_from == ReadFrom::device;
    auto fd = direct ? sys::open_read_uncached(path) : sys::open_read_nofollow(path);
    if (!fd && direct && fd.error().code == direct_unsupported)
        return digest_file(path, progress, ReadFrom::cache);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (sys::type_of_mode(st->st_mode) != sys::FileType::regular)
        return failure(std::string(special_file_text));

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return failure(std::string(digest_failed_text));
    ChunkBuffer buffer;
    if (!buffer.valid())
        return os_failure(ENOMEM);
    bool first = true;
    for (;;) {
        auto got = sys::read(fd->get(), buffer.span());
        if (!got && first && direct && got.error().code == direct_unsupported)
            return digest_file(path, progress, ReadFrom::cache);
        if (!got)
            return std::unexpected(got.error());
        first = false;
        if (*got == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.span().data(), *got) != 1)
            return failure(std::string(digest_failed_text));
        progress.hashed(*got);
        if (auto r = progress.report(phase_checking, 0, 0, path); !r)
            return std::unexpected(r.error());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return failure(std::string(digest_failed_text));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

} // namespace

Result<std::string> hash_file(const Path& path, Progress& progress) { return digest_file(path, progress, ReadFrom::cache); }

Result<std::string> hash_file(const Path& path, Progress& progress, ReadFrom read_from)
{
    return digest_file(path, progress, read_from);
}

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress)
{
    return build_manifest(root, directory, manifest, progress, ReadFrom::cache);
}

namespace {

// Lists the tree under `directory` (an explicit stack of names, never an open
// directory per level), reporting before each entry; directories and links
// go straight into the manifest, regular files to `on_file` with their full
// and root-relative paths.
template <class OnFile>
Status walk_for_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                         OnFile on_file)
{
    Path base;
    if (directory != root && directory.size() > root.size())
        base = directory.substr(root.size() + (root.ends_with('/') ? 0 : 1));

    std::vector<std::pair<Path, Path>> pending; // (full path, path relative to root)
    pending.emplace_back(directory, base);
    while (!pending.empty()) {
        auto [dir, rel_dir] = std::move(pending.back());
        pending.pop_back();
        auto entries = sys::list_dir(dir);
        if (!entries)
            return std::unexpected(entries.error());
        for (const auto& entry : *entries) {
            Path full = join(dir, entry.name);
            Path rel = rel_dir.empty() ? entry.name : rel_dir + '/' + entry.name;
            sys::FileType type = entry.type;
            if (type == sys::FileType::unknown) {
                auto st = sys::lstat(full);
                if (!st)
                    return std::unexpected(st.error());
                type = sys::type_of_mode(st->st_mode);
            }
            if (auto r = progress.report(phase_checking, 0, 0, full); !r)
                return r;
            switch (type) {
            case sys::FileType::directory:
                manifest.insert_or_assign(rel, std::string(dir_signature));
                pending.emplace_back(std::move(full), std::move(rel));
                break;
            case sys::FileType::symlink: {
                auto text = sys::readlink(full);
                if (!text)
                    return std::unexpected(text.error());
                manifest.insert_or_assign(std::move(rel), link_signature(*text));
                break;
            }
            case sys::FileType::regular:
                if (auto r = on_file(std::move(full), std::move(rel)); !r)
                    return r;
                break;
            default:
                return failure(std::string(special_file_text));
            }
        }
    }
    return {};
}

} // namespace

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      ReadFrom read_from)
{
    return walk_for_manifest(root, directory, manifest, progress, [&](Path full, Path rel) -> Status {
        auto digest = digest_file(full, progress, read_from);
        if (!digest)
            return std::unexpected(digest.error());
        manifest.insert_or_assign(std::move(rel), std::move(*digest));
        return {};
    });
}

namespace {

// Passes reports on, but fails every one once another hashing thread failed,
// so a large file in progress elsewhere stops at its next chunk.
class StoppableProgress final : public Progress {
public:
    StoppableProgress(Progress& inner, const std::atomic<bool>& stop) : m_inner(inner), m_stop(stop) {}
    Status report(std::string_view phase, uint64_t files, uint64_t bytes, const Path& path) override
    {
        if (m_stop.load())
            return failure(std::string(cancelled_text), EINTR);
        return m_inner.report(phase, files, bytes, path);
    }
    void hashed(uint64_t bytes) override { m_inner.hashed(bytes); }

private:
    Progress& m_inner;
    const std::atomic<bool>& m_stop;
};

struct FileToHash {
    Path full;
    Path rel;
};

} // namespace

Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      const ManifestOptions& options)
{
    if (options.threads <= 1)
        return build_manifest(root, directory, manifest, progress, options.read_from);

    // List the whole tree first (directories and links go straight in), then
    // hash the files on several threads.
    std::vector<FileToHash> files;
    auto listed = walk_for_manifest(root, directory, manifest, progress, [&](Path full, Path rel) -> Status {
        files.push_back(FileToHash{std::move(full), std::move(rel)});
        return {};
    });
    if (!listed)
        return listed;

    std::vector<std::string> digests(files.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<Error> first_error;
    StoppableProgress stoppable(progress, stop);
    auto work = [&] {
        for (;;) {
            if (stop.load())
                return;
            size_t i = next.fetch_add(1);
            if (i >= files.size())
                return;
            auto digest = digest_file(files[i].full, stoppable, options.read_from);
            if (!digest) {
                std::lock_guard lock(error_mutex);
                if (!first_error)
                    first_error = digest.error();
                stop.store(true);
                return;
            }
            digests[i] = std::move(*digest);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < options.threads; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break; // fewer helpers; this thread still hashes
        }
    }
    work();
    for (auto& t : helpers)
        t.join();
    if (first_error)
        return std::unexpected(*first_error);
    for (size_t i = 0; i < files.size(); ++i)
        manifest.insert_or_assign(std::move(files[i].rel), std::move(digests[i]));
    return {};
}

} // namespace relocate
