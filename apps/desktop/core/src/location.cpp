/*
 * Decides which folders the app may act on and turns the chosen source and destination into the
 * paths of a relocation. check_location canonicalizes a path and requires a directory. It then
 * refuses the home folder itself, anything outside both home and the volume roots, anything under
 * home's Library, a volume root itself, and any path with a protected component. The first check
 * that fails supplies the message. relocation_paths applies these checks to both chosen folders
 * under the context mutex and names the target after the source's last component inside the
 * destination.
 */
#include "roomwise/location.h"

#include "relocate-core/sys.h"
#include "roomwise/naming_rules.h"

#include <sys/stat.h>

namespace roomwise {

namespace {
constexpr std::string_view refuse_outside =
    "内测版仅操作用户目录下的文件夹或 /Volumes 中的磁盘目录；不能选择整个用户目录或系统目录。";
constexpr std::string_view refuse_library = "内测版暂不操作 Library；请先选下载、文档或项目目录。";
constexpr std::string_view refuse_volume_root = "请选择磁盘内的具体文件夹";
constexpr std::string_view refuse_protected = "该目录包含受保护的隐藏目录或应用包。";

// Component lists are compared rather than raw text.
bool same_path(std::string_view a, std::string_view b) { return relocate::components(a) == relocate::components(b); }
} // namespace

LocationPolicy location_policy(const AppContext& ctx) { return LocationPolicy{ctx.home(), ctx.volume_roots()}; }

bool is_protected_path(const Path& canonical)
{
    // Each component is judged by its display text, so a name that is not valid UTF-8 is tested in
    // its displayed form.
    for (std::string_view component : relocate::components(canonical)) {
        if (is_protected_name(relocate::display_text(component)))
            return true;
    }
    return false;
}

relocate::Result<Path> check_location(const Path& path, const LocationPolicy& policy)
{
    auto canonical = relocate::sys::canonicalize(path);
    if (!canonical)
        return std::unexpected(canonical.error());
    auto st = relocate::sys::stat(*canonical);
    if (!st || !S_ISDIR(st->st_mode))
        return relocate::failure("请选择文件夹");
    if (!policy.home)
        return relocate::failure("无法确定用户目录");
    // Home is canonicalized too, so the comparisons below are between resolved paths; if it cannot
    // be resolved, that error ends the check.
    auto home = relocate::sys::canonicalize(*policy.home);
    if (!home)
        return std::unexpected(home.error());

    const Path& p = *canonical;
    bool on_volume = false;
    // Volume roots are compared as the policy gives them, without canonicalizing.
    for (const auto& root : policy.volume_roots)
        on_volume = on_volume || relocate::is_inside(p, root);
    if (same_path(p, *home) || (!relocate::is_inside(p, *home) && !on_volume))
        return relocate::failure(std::string(refuse_outside));
    if (relocate::is_inside(p, relocate::join(*home, "Library")))
        return relocate::failure(std::string(refuse_library));
    for (const auto& root : policy.volume_roots)
        if (same_path(p, root))
            return relocate::failure(std::string(refuse_volume_root));
    if (is_protected_path(p))
        return relocate::failure(std::string(refuse_protected));
    return p;
}

relocate::Result<RelocationPaths> relocation_paths(AppContext& ctx)
{
    LocationPolicy policy = location_policy(ctx);
    std::lock_guard lock(ctx.mutex);
    // Both folders are read and checked under one lock, so they come from the same state.
    if (!ctx.state.source)
        return relocate::failure("请选择源目录");
    auto source = check_location(*ctx.state.source, policy);
    if (!source)
        return std::unexpected(source.error());
    if (!ctx.state.destination)
        return relocate::failure("请选择目标磁盘内的文件夹");
    auto destination = check_location(*ctx.state.destination, policy);
    if (!destination)
        return std::unexpected(destination.error());
    // For example, source /Users/a/Downloads and destination /Volumes/Disk/Backup give the target
    // /Volumes/Disk/Backup/Downloads.
    std::string_view name = relocate::last_name(*source);
    if (name.empty())
        return relocate::failure("无效源目录");
    return RelocationPaths{*source, relocate::join(*destination, name)};
}

} // namespace roomwise
