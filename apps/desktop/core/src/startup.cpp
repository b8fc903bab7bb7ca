#include "roomwise/startup.h"
#include "roomwise/trash_undo.h"

#include "relocate-core/sys.h"
#include "roomwise/history.h"

#include <cerrno>
#include <unistd.h>

namespace roomwise {

namespace {
relocate::Status make_folders(const Path& path)
{
    // Creates each missing component in turn, like mkdir -p.
    Path built;
    for (std::string_view component : relocate::components(path)) {
        built = component == "/" ? Path("/") : relocate::join(built, component);
        if (built == "/")
            continue;
        auto made = relocate::sys::mkdir(built, 0700);
        if (!made && made.error().code != EEXIST)
            return made;
    }
    auto st = relocate::sys::stat(path);
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode))
        return relocate::os_failure(ENOTDIR);
    return {};
}
// The history says what the user moved and where: a folder left open to
// others by an older version or a generous umask is closed to them. Only
// the owner can change the mode, so a folder of someone else stays as it is.
void keep_private(int dirfd)
{
    auto st = relocate::sys::fstat(dirfd);
    if (st && (st->st_mode & 077) != 0 && st->st_uid == ::geteuid())
        (void)relocate::sys::fchmod(dirfd, st->st_mode & 0700);
}
} // namespace

relocate::Result<std::shared_ptr<AppContext>> setup_app_in(const Path& data_folder, Platform& platform)
{
    if (auto made = make_folders(data_folder); !made)
        return relocate::failure("无法创建数据文件夹 " + relocate::display_text(data_folder) + ": " + made.error().text,
                                 made.error().code);
    LoadedHistory loaded = load_history(data_folder);
    describe_interrupted_trash(data_folder, loaded.jobs);
    auto ctx = std::make_shared<AppContext>(data_folder, std::move(loaded.jobs), platform);
    ctx->history_file_bad = loaded.file_was_bad;
    if (auto dirfd = ctx->folder.fd()) {
        keep_private(*dirfd);
        // Kept from the first start on, so that even the first save on a
        // disk that has since filled up finds room.
        keep_history_reserve(*dirfd, history_reserve_min_bytes);
    }
    return ctx;
}

relocate::Result<std::shared_ptr<AppContext>> setup_app(Platform& platform)
{
    auto folder = default_data_folder();
    if (!folder)
        return std::unexpected(folder.error());
    return setup_app_in(*folder, platform);
}

} // namespace roomwise
