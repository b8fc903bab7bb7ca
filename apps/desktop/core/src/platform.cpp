/*
 * Supplies fallback platform behaviour: reveal and trash report failures, and folder picking
 * answers at once with no folder. Work runs on a detached thread. It also names where volumes are
 * mounted and the per-user data folder, with both chosen by platform at compile time.
 */
#include "roomwise/platform.h"

#include "relocate-core/sys.h"

#include <cstdlib>
#include <thread>

namespace roomwise {

relocate::Status Platform::reveal(const Path&) { return relocate::failure(std::string(no_file_manager_text)); }

void BasicPlatform::pick_folder(std::string_view, std::function<void(std::optional<Path>)> done) { done(std::nullopt); }

relocate::Result<TrashPlace> BasicPlatform::move_to_trash(const TrashTarget& target, const BeforeTrashMove&)
{
    return relocate::failure("no system Trash is available for '" + relocate::display_text(target.path) + "'");
}

// The thread is detached and cannot be waited for, so the work must own everything it uses.
void BasicPlatform::run_worker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

std::vector<Path> BasicPlatform::volume_roots() const { return default_volume_roots(); }

std::vector<Path> default_volume_roots()
{
#if defined(__linux__)
    return {"/Volumes", "/media", "/run/media", "/mnt"};
#else
    return {"/Volumes"};
#endif
}

relocate::Result<Path> default_data_folder()
{
    const char* home = std::getenv("HOME");
#if defined(__APPLE__)
    if (home == nullptr || *home == '\0')
        return relocate::failure("无法确定用户目录 (HOME is not set)");
    return relocate::join(relocate::join(home, "Library/Application Support"), app_identifier);
#else
    // XDG: an unset, empty or relative XDG_DATA_HOME is ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Off Apple, an absolute XDG_DATA_HOME wins. Otherwise HOME=/home/u gives /home/u/.local/share
    // followed by app_identifier.
    if (xdg != nullptr && xdg[0] == '/')
        return relocate::join(xdg, app_identifier);
    if (home == nullptr || *home == '\0')
        return relocate::failure("无法确定用户目录 (HOME is not set)");
    return relocate::join(relocate::join(home, ".local/share"), app_identifier);
#endif
}

} // namespace roomwise
