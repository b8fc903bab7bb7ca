/*
 * Builds a RelocationPlan for moving one folder tree to a new path and turns it into a JSON
 * preflight answer. plan_relocation resolves both paths, then collects readable problems: a
 * missing source, an existing target, overlap by path, identity or case-folded spelling, a missing
 * target parent, an incomplete scan, blocking references, unknown free space, too few inodes and
 * destination blockers. It also records file and byte counts, free space, folder identities and
 * whether both sides share a device. is_ready needs an empty problem list plus enough space beyond
 * space_margin, and preflight_answer wraps that verdict around to_json.
 */
#include "relocate-core/plan.h"

#include "relocate-core/analysis.h"
#include "relocate-core/numbers.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"
#include "relocate-core/walk.h"

#include <algorithm>

#include <cerrno>
#include <limits>

namespace relocate {

namespace {

// Uses stat, which follows links, so a link to a folder counts as a folder.
bool is_directory(const Path& path)
{
    auto st = sys::stat(path);
    return st && S_ISDIR(st->st_mode);
}

// The identity is device plus inode. It is nullopt whenever stat fails, including when the path
// does not exist.
std::optional<FolderIdentity> identity_of(const Path& path)
{
    auto st = sys::stat(path);
    if (!st)
        return std::nullopt;
    return FolderIdentity{st->st_dev, st->st_ino};
}

// Every existing folder from `path` up to "/", with its identity.
std::vector<FolderIdentity> identities_up(Path path)
{
    std::vector<FolderIdentity> out;
    // Ends after "/" itself is visited, because parent_of("/") is empty.
    while (!path.empty()) {
        // Missing folders are skipped rather than ending the climb, so a target not yet made still
        // checks its existing ancestors.
        if (auto id = identity_of(path))
            out.push_back(*id);
        path = parent_of(path);
    }
    return out;
}

// Folds ASCII only, so bytes of multibyte UTF-8 names must match exactly.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folding_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

// The path with each existing name spelt as its folder lists it. A disk that
// folds case finds "proj" when the folder holds "Proj"; the two spellings
// even get different inode numbers through FUSE, so only the listing shows
// that they are one folder.
Path listed_spelling(const Path& path)
{
    Path out;
    for (std::string_view part : components(path)) {
        if (part == "/") {
            out.assign(1, '/');
            continue;
        }
        std::string name(part);
        // The first name of a relative path has no folder to list and keeps its spelling.
        if (!out.empty()) {
            if (auto entries = sys::list_dir(out)) {
                bool verbatim = std::any_of(entries->begin(), entries->end(),
                                            [&](const sys::DirEntry& e) { return e.name == name; });
                // The listed spelling is adopted only when exactly one entry matches without case
                // and the typed name resolves by lstat. Folders holding two names differing only
                // in case, or names that do not exist, keep the typed spelling.
                if (!verbatim) {
                    const sys::DirEntry* match = nullptr;
                    int matches = 0;
                    for (const auto& e : *entries)
                        if (equal_folding_case(e.name, name)) {
                            match = &e;
                            ++matches;
                        }
                    if (matches == 1 && sys::lstat(join(out, name)))
                        name = match->name;
                }
            }
        }
        out = join(out, name);
    }
    return out;
}

// The trees overlap when the target's path passes through the source folder
// itself (a bind mount or another alias of it, however spelt), or the
// source's path passes through an existing target.
bool overlaps_by_identity(const Path& src, const Path& dst)
{
    // A target that does not exist yet has no identity, so only this direction and the spelling
    // check can apply to it.
    if (auto source_id = identity_of(src)) {
        auto up = identities_up(dst);
        if (std::find(up.begin(), up.end(), *source_id) != up.end())
            return true;
    }
    if (auto target_id = identity_of(dst)) {
        auto up = identities_up(src);
        if (std::find(up.begin(), up.end(), *target_id) != up.end())
            return true;
    }
    // Catches case-folded aliases that the identity checks above miss.
    Path s = listed_spelling(src), d = listed_spelling(dst);
    return is_inside(d, s) || is_inside(s, d);
}

} // namespace

Result<Path> resolve_path(const Path& path)
{
    Path start;
    if (path.starts_with('/')) {
        start = path;
    } else {
        auto cwd = sys::current_dir();
        if (!cwd)
            return std::unexpected(cwd.error());
        start = join(*cwd, path);
    }

    Path result;
    // "." is dropped, and ".." removes the last resolved component but never goes above "/".
    for (std::string_view part : components(start)) {
        if (part == "/") {
            result.assign(1, '/');
            continue;
        }
        if (part == ".")
            continue;
        if (part == "..") {
            // result is canonical after each existing component, so ".." after a link climbs from
            // the link's target, not from the link.
            if (Path parent = parent_of(result); !parent.empty())
                result = std::move(parent);
            continue;
        }
        result = join(result, part);
        auto st = sys::lstat(result);
        // A missing component stays as typed, and so does every later one. With /tmp existing,
        // "/tmp/new/x" becomes canonical("/tmp") + "/new/x". Any other lstat error aborts.
        if (!st) {
            if (st.error().code == ENOENT)
                continue;
            return std::unexpected(st.error());
        }
        // Re-canonicalizing after each step keeps result free of links for the next "..".
        auto canon = sys::canonicalize(result);
        if (!canon)
            return std::unexpected(canon.error());
        result = std::move(*canon);
    }
    return result;
}

Status count_tree(const Path& directory, uint64_t& files, uint64_t& bytes)
{
    uint64_t folders = 0;
    // For callers that do not need the folder count.
    return count_tree(directory, files, bytes, folders);
}

Status count_tree(const Path& directory, uint64_t& files, uint64_t& bytes, uint64_t& folders)
{
    auto root = sys::open_dir_nofollow(directory);
    if (!root)
        return std::unexpected(root.error());
    WalkCallbacks cb;
    // Any walk error aborts the count and is returned, so the plan reports the scan as incomplete.
    cb.error = [](const Path&, const Error& e) -> Status { return std::unexpected(e); };
    cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
        if (e.type == sys::FileType::directory) {
            // Saturates at the maximum instead of wrapping. Folders add to the folder count but
            // never to bytes.
            folders = saturating_add(folders, 1);
            return WalkStep::go_on;
        }
        auto st = sys::fstatat(e.dir_fd, e.name, false);
        if (!st)
            return std::unexpected(st.error());
        files = saturating_add(files, 1);
        // Links count as files but add no bytes.
        if (!S_ISLNK(st->st_mode))
            bytes = saturating_add(bytes, static_cast<uint64_t>(st->st_size));
        return WalkStep::go_on;
    };
    return walk_at(root->get(), sys::Fd(), cb);
}

RelocationPlan plan_relocation(const Path& source, const Path& target)
{
    RelocationPlan plan;
    // Every check appends here instead of returning early, so one plan lists all problems at once.
    std::vector<std::string>& problems = plan.problems;

    // On failure the path stays as given, so later checks still run on it.
    plan.source_path = source;
    if (auto r = resolve_path(source))
        plan.source_path = std::move(*r);
    else
        problems.push_back(r.error().text);

    plan.target_path = target;
    if (auto r = resolve_path(target))
        plan.target_path = std::move(*r);
    else
        problems.push_back(r.error().text);

    const Path& src = plan.source_path;
    const Path& dst = plan.target_path;

    if (!is_directory(src))
        problems.push_back("source must be an existing readable directory");

    // lstat, so even a dangling link at the target counts as existing.
    if (sys::lstat(dst))
        problems.push_back("target already exists; refusing to overwrite");

    // Text containment catches plain nesting, and the identity check catches aliases.
    const bool overlapping = is_inside(dst, src) || is_inside(src, dst) || overlaps_by_identity(src, dst);
    if (overlapping)
        problems.push_back("source and target overlap (including symlink aliases)");

    const Path parent = parent_of(dst);
    // parent is empty when the target is "/" or a single relative name.
    if (parent.empty() || !is_directory(parent))
        problems.push_back("target parent must be an existing directory");

    uint64_t folders = 0;
    // A failed count still leaves the partial totals in plan.files and plan.bytes.
    if (auto counted = count_tree(src, plan.files, plan.bytes, folders); !counted)
        problems.push_back("scan incomplete: " + counted.error().text);

    ReferenceAnalysis analysis = analyze_references(src);
    for (auto& e : analysis.errors)
        problems.push_back(std::move(e));
    // Only Blocking findings are listed by text. All other severities are only counted as
    // warnings.
    for (const auto& f : analysis.findings) {
        if (f.severity == FindingSeverity::Blocking) {
            plan.outside_refs.push_back(f.display());
            ++plan.blocking;
        } else {
            ++plan.warnings;
        }
    }

    // Measured at the parent, because the target itself should not exist yet.
    const Path& space_path = parent.empty() ? dst : parent;
    // A file system that reports no blocks at all (some FUSE ones) tells
    // nothing about its free space either.
    if (auto space = sys::statvfs(space_path); space && space->total > 0)
        plan.target_free = space->available;
    else
        problems.push_back("could not determine target free space");

    // Every file, link and folder of the copy, and the copy's own folder,
    // takes one inode where the file system has a fixed number of them.
    if (auto inodes = sys::statvfs_inodes(space_path); inodes && inodes->available &&
                                                         *inodes->available < saturating_add(saturating_add(plan.files, folders), 1))
        problems.push_back("not enough free inodes on the target file system");

    // What the destination cannot hold faithfully makes the plan not ready.
    // Never probed when the trees overlap: the probe folder would land in
    // the source.
    if (!overlapping && is_directory(src) && !parent.empty() && is_directory(parent)) {
        // A failed check adds no problem and leaves plan.destination unset.
        if (auto check = check_destination(src, parent)) {
            for (const auto& blocker : check->blockers)
                problems.push_back(blocker);
            plan.destination = std::move(*check);
        }
    }

    plan.source_id = identity_of(src);
    if (!parent.empty())
        plan.destination_id = identity_of(parent);

    auto src_st = sys::stat(src);
    auto dst_st = sys::stat(space_path);
    // False when either stat fails. The target side uses the same path that free space was
    // measured on.
    plan.same_volume = src_st && dst_st && src_st->st_dev == dst_st->st_dev;
    return plan;
}

bool has_enough_space(const RelocationPlan& plan)
{
    // Strictly below: bytes plus the margin must stay under free space, and an unknown free figure
    // counts as not enough.
    return plan.target_free.has_value() && saturating_add(plan.bytes, space_margin) < *plan.target_free;
}

// A space shortage never appears in problems, so a plan can be not ready with an empty problem
// list.
bool is_ready(const RelocationPlan& plan) { return plan.problems.empty() && has_enough_space(plan); }

nlohmann::json RelocationPlan::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    // Passed through display_text because nlohmann::json requires valid UTF-8 when dumping
    // strings.
    j["source"] = display_text(source_path);
    j["target"] = display_text(target_path);
    j["files"] = files;
    j["bytes"] = bytes;
    j["same_volume"] = same_volume;
    // null when free space could not be read.
    j["target_free"] = target_free ? nlohmann::json(*target_free) : nlohmann::json(nullptr);
    j["blocking"] = blocking;
    j["outside_refs"] = outside_refs;
    j["warnings"] = warnings;
    j["problems"] = problems;
    return j;
}

nlohmann::json preflight_plan(const Path& source, const Path& target)
{
    return preflight_answer(plan_relocation(source, target));
}

nlohmann::json preflight_answer(const RelocationPlan& plan)
{
    nlohmann::json answer = nlohmann::json::object();
    answer["ready"] = is_ready(plan);
    answer["plan"] = plan.to_json();
    return answer;
}

} // namespace relocate
