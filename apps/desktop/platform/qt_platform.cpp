/*
 * On Apple systems this asks Qt to move a checked file to the Trash by its parent folder's current
 * path. It then checks that the trashed item is the same regular file by device, inode, length and
 * modification time, and moves it back without replacing anything if not. Elsewhere it hands the
 * target to freedesktop_move_to_trash. Failures are rendered with render_trash_failure and name
 * trashItemAtURL as the call.
 */
#include "qt_platform.h"

#include "relocate-core/sys.h"

#if defined(__APPLE__)
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <stdio.h>
#endif

namespace roomwise {

#if defined(__APPLE__)
namespace {

relocate::Error mac_failure(const Path& path, std::string_view call, const std::string& description, int code)
{
    return relocate::Error{render_trash_failure("While deleting '" + relocate::display_text(path) + "', `" +
                                                std::string(call) + "` failed: " + description),
                           code};
}

} // namespace

// The system's Trash call takes a path, not a descriptor: it is given the
// re-checked folder's current path, and afterwards the item in the Trash
// must be the file that was checked. Anything else goes back where it was
// and is reported.
relocate::Result<TrashPlace> QtCorePlatform::move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move)
{
    // F_GETPATH fills a PATH_MAX buffer with the path the parent descriptor has now, so a folder
    // moved since its check is still found.
    char folder[PATH_MAX];
    if (::fcntl(target.parent_fd, F_GETPATH, folder) == -1) {
        int err = errno;
        return std::unexpected(mac_failure(target.path, "trashItemAtURL", relocate::os_error_text(err), err));
    }
    Path source = relocate::join(folder, target.name);
    if (before_move) {
        // The Trash place is only known after the move, so before_move gets an empty TrashPlace;
        // its failure stops everything before the file moves.
        if (auto ok = before_move(TrashPlace{}); !ok)
            return std::unexpected(mac_failure(target.path, "trashItemAtURL", ok.error().text, ok.error().code));
    }
    QFile file(QFile::decodeName(QByteArray(source.data(), static_cast<qsizetype>(source.size()))));
    if (!file.moveToTrash())
        return std::unexpected(
            mac_failure(target.path, "trashItemAtURL", file.errorString().toStdString(), 0));
    // After a successful moveToTrash, fileName() names the item's place inside the Trash.
    const QByteArray moved_to = QFile::encodeName(file.fileName());
    Path in_trash(moved_to.constData(), static_cast<size_t>(moved_to.size()));
    auto st = relocate::sys::lstat(in_trash);
    FileIdentity now;
    if (st)
        now = identity_from_stat(*st);
    // A failed lstat leaves `st` empty, which also counts as not the same file.
    bool same = st && S_ISREG(st->st_mode) && now.device == target.expected.device &&
                now.inode == target.expected.inode && now.length == target.expected.length &&
                now.modified == target.expected.modified;
    if (!same) {
        // RENAME_EXCL refuses to overwrite whatever now sits at the source path; if it fails, the
        // report names where the item stays.
        if (::renamex_np(in_trash.c_str(), source.c_str(), RENAME_EXCL) == 0)
            return std::unexpected(mac_failure(target.path, "trashItemAtURL",
                                               "the file was replaced between its check and its move; it was put back", 0));
        return std::unexpected(mac_failure(target.path, "trashItemAtURL",
                                           "the file was replaced between its check and its move; it is in the Trash as '" +
                                               relocate::display_text(in_trash) + "'",
                                           0));
    }
    return TrashPlace{in_trash, {}};
}
#else
relocate::Result<TrashPlace> QtCorePlatform::move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move)
{
    // The hooks keep their empty default.
    return freedesktop_move_to_trash(target, before_move);
}
#endif

} // namespace roomwise
