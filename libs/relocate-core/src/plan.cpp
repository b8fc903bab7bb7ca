#include "relocate-core/plan.h"

#include "relocate-core/analysis.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"

#include <cerrno>
#include <limits>

namespace relocate {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<uint64_t>::max();
    return sum;
}

// The system calls below would silently act on the part of a path before a
// NUL byte; such a path names nothing the system can reach.
Result<struct stat> lstat_checked(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return sys::lstat(path);
}

Result<struct stat> stat_checked(const Path& path)
{
    if (has_nul(path))
        return os_failure(EINVAL);
    return sys::stat(path);
}

bool is_directory(const Path& path)
{
    auto st = stat_checked(path);
    return st && S_ISDIR(st->st_mode);
}

struct CountFrame {
    Path dir;
    std::vector<sys::DirEntry> names;
    size_t next = 0;
};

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
    for (std::string_view part : components(start)) {
        if (part == "/") {
            result.assign(1, '/');
            continue;
        }
        if (part == ".")
            continue;
        if (part == "..") {
            if (Path parent = parent_of(result); !parent.empty())
                result = std::move(parent);
            continue;
        }
        result = join(result, part);
        auto st = lstat_checked(result);
        if (!st) {
            if (st.error().code == ENOENT)
                continue;
            return std::unexpected(st.error());
        }
        auto canon = sys::canonicalize(result);
        if (!canon)
            return std::unexpected(canon.error());
        result = std::move(*canon);
    }
    return result;
}

Status count_tree(const Path& directory, uint64_t& files, uint64_t& bytes)
{
    if (has_nul(directory))
        return os_failure(EINVAL);
    auto top = sys::list_dir(directory);
    if (!top)
        return std::unexpected(top.error());
    std::vector<CountFrame> stack;
    stack.push_back(CountFrame{directory, std::move(*top)});
    while (!stack.empty()) {
        CountFrame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        Path full = join(frame.dir, frame.names[frame.next++].name);
        auto st = sys::lstat(full);
        if (!st)
            return std::unexpected(st.error());
        if (S_ISDIR(st->st_mode)) {
            auto sub = sys::list_dir(full);
            if (!sub)
                return std::unexpected(sub.error());
            stack.push_back(CountFrame{std::move(full), std::move(*sub)});
            continue;
        }
        files = saturating_add(files, 1);
        if (!S_ISLNK(st->st_mode))
            bytes = saturating_add(bytes, static_cast<uint64_t>(st->st_size));
    }
    return {};
}

RelocationPlan plan_relocation(const Path& source, const Path& target)
{
    RelocationPlan plan;
    std::vector<std::string>& problems = plan.problems;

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

    if (lstat_checked(dst))
        problems.push_back("target already exists; refusing to overwrite");

    if (is_inside(dst, src) || is_inside(src, dst))
        problems.push_back("source and target overlap (including symlink aliases)");

    const Path parent = parent_of(dst);
    if (parent.empty() || !is_directory(parent))
        problems.push_back("target parent must be an existing directory");

    if (auto counted = count_tree(src, plan.files, plan.bytes); !counted)
        problems.push_back("scan incomplete: " + counted.error().text);

    ReferenceAnalysis analysis = analyze_references(src);
    for (auto& e : analysis.errors)
        problems.push_back(std::move(e));
    for (const auto& f : analysis.findings) {
        if (f.severity == FindingSeverity::Blocking) {
            plan.outside_refs.push_back(f.display());
            ++plan.blocking;
        } else {
            ++plan.warnings;
        }
    }

    const Path& space_path = parent.empty() ? dst : parent;
    if (auto space = sys::statvfs(space_path))
        plan.target_free = space->available;
    else
        problems.push_back("could not determine target free space");

    auto src_st = stat_checked(src);
    auto dst_st = stat_checked(space_path);
    plan.same_volume = src_st && dst_st && src_st->st_dev == dst_st->st_dev;
    return plan;
}

bool has_enough_space(const RelocationPlan& plan)
{
    return plan.target_free.has_value() && saturating_add(plan.bytes, space_margin) < *plan.target_free;
}

bool is_ready(const RelocationPlan& plan) { return plan.problems.empty() && has_enough_space(plan); }

nlohmann::json RelocationPlan::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["source"] = display_text(source_path);
    j["target"] = display_text(target_path);
    j["files"] = files;
    j["bytes"] = bytes;
    j["same_volume"] = same_volume;
    j["target_free"] = target_free ? nlohmann::json(*target_free) : nlohmann::json(nullptr);
    j["blocking"] = blocking;
    j["outside_refs"] = outside_refs;
    j["warnings"] = warnings;
    j["problems"] = problems;
    return j;
}

nlohmann::json preflight_plan(const Path& source, const Path& target)
{
    RelocationPlan plan = plan_relocation(source, target);
    nlohmann::json answer = nlohmann::json::object();
    answer["ready"] = is_ready(plan);
    answer["plan"] = plan.to_json();
    return answer;
}

} // namespace relocate
