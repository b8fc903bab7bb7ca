#pragma once

// Content manifests: a whole tree described as a map from each entry's path
// (relative to the tree's root) to a signature of its content, so that two
// trees can be proved equal without comparing them side by side.

#include "relocate-core/error.h"
#include "relocate-core/hooks.h"
#include "relocate-core/paths.h"
#include "relocate-core/progress.h"

#include <map>
#include <string>
#include <string_view>

namespace relocate {

inline constexpr Phase phase_checking = Phase::checking;
inline constexpr std::string_view dir_signature = "dir";

// Orders relative paths component by component ("a/b" before "a.b"), the
// order of a depth-first listing sorted by name.
struct ComponentOrder {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

// Relative path -> "dir", "link:" + quoted link text, or the SHA-256 digest of
// a regular file's content (64 lowercase hex digits). The root is no entry.
// Equal manifests have the same paths with byte-identical signatures; modes,
// times and attributes do not enter.
using TreeManifest = std::map<Path, std::string, ComponentOrder>;

// "link:" followed by the link text in double quotes, with backslash, quote
// and every byte outside printable ASCII escaped, so distinct texts never give
// the same signature.
std::string link_signature(std::string_view link_text);

// Where file content is read from while hashing. `device` bypasses the page
// cache, so a freshly written copy is proved by what the disk holds, not by
// the pages the copy just filled (where the file system cannot read
// directly, the file's cached pages are dropped first and it is read through
// the cache; pass `device` only for data already flushed).
enum class ReadFrom { cache, device };

// SHA-256 of a file's content, read in 128 KiB pieces, reporting "checking"
// after each piece. A final symbolic link is not followed, and anything but a
// regular file fails with "special files are not supported".
Result<std::string> hash_file(const Path& path, Progress& progress);
Result<std::string> hash_file(const Path& path, Progress& progress, ReadFrom read_from);

// Adds every entry under `directory` to `manifest`, with paths relative to
// `root` (pass the same path for both to describe a whole tree). Reports
// "checking" with counts 0 before each entry. The first failure ends the build
// and is returned; what was inserted before stays.
Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress);
Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      ReadFrom read_from);

struct ManifestOptions {
    ReadFrom read_from = ReadFrom::cache;
    // Threads that hash files at once (the calling thread included). With
    // more than one, the tree is listed first and `progress` is called from
    // several threads at once, so it must be safe for that. Reads that
    // bypass the cache wait on the device for each small file; several in
    // flight keep it busy.
    unsigned threads = 1;
    // Reached once, after the first piece of a file was hashed; none in the
    // product.
    const RelocationHooks* hooks = nullptr;
    HookPoint hook_point = HookPoint::hashing_source;
};
Status build_manifest(const Path& root, const Path& directory, TreeManifest& manifest, Progress& progress,
                      const ManifestOptions& options);

// The same below an open folder (the descriptor is borrowed): paths in the
// manifest are `base` joined with the path below it (`base` empty for a
// whole tree); `shown_root` only names files in progress reports. Files are
// opened relative to their folder, never through a link; with several
// threads only a few opened files wait for a hashing thread at any time.
Status build_manifest_at(int directory, const Path& base, const Path& shown_root, TreeManifest& manifest,
                         Progress& progress, const ManifestOptions& options);

} // namespace relocate
