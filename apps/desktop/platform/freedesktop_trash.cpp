#include "freedesktop_trash.h"

#include "relocate-core/sys.h"
#include "roomwise/percent_encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace roomwise {

namespace sys = relocate::sys;

std::string render_trash_failure(std::string_view description)
{
    std::string out = "Unknown { description: \"";
    for (char ch : description) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += "\" }";
    return out;
}

std::string trash_candidate_name(std::string_view name, unsigned k)
{
    std::string_view stem = name;
    std::string_view ext;
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string suffix = k <= 1 ? std::string() : "." + std::to_string(k);
    if (k <= 1 && name.size() <= max_trash_name)
        return std::string(name);
    size_t room = max_trash_name - suffix.size() - ext.size();
    if (stem.size() > room) {
        // Cut at a character boundary: never inside a UTF-8 sequence.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem = stem.substr(0, cut);
    }
    return std::string(stem) + suffix + std::string(ext);
}

std::optional<Path> home_trash_folder()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return relocate::join(xdg, "Trash");
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::nullopt;
    return relocate::join(home, ".local/share/Trash");
}

namespace {

// The attempts at a free name; a bound, so a Trash full of look-alikes (or
// a folder that refuses every name) ends in an error instead of a loop.
constexpr unsigned max_name_attempts = 1000;

// A Trash folder chosen for one file, with its two subfolders open.
struct TrashDir {
    Path path;
    sys::Fd files;
    sys::Fd info;
};

// A failure of `call` while trashing the file at `path`, in the rendered form.
relocate::Error failed(const TrashTarget& target, std::string_view call, const std::string& description, int code)
{
    return relocate::Error{render_trash_failure("While deleting '" + relocate::display_text(target.path) + "', `" +
                                                std::string(call) + "` failed: " + description),
                           code};
}

std::unexpected<relocate::Error> fail(const TrashTarget& target, std::string_view call, const relocate::Error& e)
{
    return std::unexpected(failed(target, call, e.text, e.code));
}

// Makes `name` inside `dir` unless it exists, then opens it (never through
// a link) and checks it is a folder owned by the user.
relocate::Result<sys::Fd> owned_folder_at(int dir, const std::string& name)
{
    if (auto made = sys::mkdir_at(dir, name, 0700); !made && made.error().code != EEXIST)
        return std::unexpected(made.error());
    auto fd = sys::open_dir_at(dir, name);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (st->st_uid != ::geteuid())
        return relocate::os_failure(EPERM);
    return std::move(*fd);
}

// Opens files/ and info/ of the Trash folder `dir` (creating them).
relocate::Result<TrashDir> open_trash_dir(Path path, int dir)
{
    auto files = owned_folder_at(dir, "files");
    if (!files)
        return std::unexpected(files.error());
    auto info = owned_folder_at(dir, "info");
    if (!info)
        return std::unexpected(info.error());
    return TrashDir{std::move(path), std::move(*files), std::move(*info)};
}

// Opens a folder by path, creating missing components (0700) on the way.
// Links on this path are followed: it is the user's own data folder setting
// (a home reached through a link is common); only the Trash folder inside it
// and everything below are opened without following links.
relocate::Result<sys::Fd> make_and_open(const Path& path)
{
    if (auto fd = sys::open_dir_fd(path); fd || fd.error().code != ENOENT)
        return fd;
    Path parent = relocate::parent_of(path);
    if (parent.empty() || parent == path)
        return relocate::os_failure(ENOENT);
    auto up = make_and_open(parent);
    if (!up)
        return std::unexpected(up.error());
    return owned_folder_at(up->get(), std::string(relocate::last_name(path)));
}

// The mount's top folder of the file system holding `folder`: the highest
// folder on the path with the same device.
Path top_folder(const Path& folder, dev_t device)
{
    Path top = folder;
    while (top != "/") {
        Path up = relocate::parent_of(top);
        if (up.empty())
            up = "/";
        auto st = sys::lstat(up);
        if (!st || st->st_dev != device)
            break;
        top = up;
    }
    return top;
}

// The Trash folder for a file on `device` whose parent folder is `folder`.
relocate::Result<TrashDir> choose_trash(const TrashTarget& target, const Path& folder, dev_t device)
{
    if (auto home = home_trash_folder()) {
        // The home Trash serves the disk that holds the folder it lives in.
        Path base = relocate::parent_of(*home);
        auto st = sys::stat(base);
        if (st && st->st_dev == device) {
            auto base_fd = make_and_open(base);
            if (!base_fd)
                return fail(target, "open", {"'" + relocate::display_text(base) + "': " + base_fd.error().text,
                                             base_fd.error().code});
            auto trash = owned_folder_at(base_fd->get(), "Trash");
            if (!trash)
                return fail(target, "open", {"'" + relocate::display_text(*home) + "': " + trash.error().text,
                                             trash.error().code});
            auto dir = open_trash_dir(*home, trash->get());
            if (!dir)
                return fail(target, "open",
                            {"'" + relocate::display_text(*home) + "': " + dir.error().text, dir.error().code});
            return dir;
        }
    }

    Path top = top_folder(folder, device);
    auto top_fd = sys::open_dir_no_symlinks(top);
    if (!top_fd)
        return fail(target, "open", {"'" + relocate::display_text(top) + "': " + top_fd.error().text, top_fd.error().code});
    const std::string uid = std::to_string(::geteuid());

    // $topdir/.Trash/$uid, only when .Trash is a real folder with the sticky
    // bit (not a link: a link there could send the files anywhere).
    auto shared = sys::fstatat(top_fd->get(), ".Trash", false);
    if (shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX) != 0) {
        if (auto shared_fd = sys::open_dir_at(top_fd->get(), ".Trash")) {
            if (auto mine = owned_folder_at(shared_fd->get(), uid)) {
                if (auto dir = open_trash_dir(relocate::join(relocate::join(top, ".Trash"), uid), mine->get()))
                    return dir;
            }
        }
    }
    const std::string own_name = ".Trash-" + uid;
    Path own = relocate::join(top, own_name);
    auto mine = owned_folder_at(top_fd->get(), own_name);
    if (!mine)
        return fail(target, "open", {"'" + relocate::display_text(own) + "': " + mine.error().text, mine.error().code});
    auto dir = open_trash_dir(own, mine->get());
    if (!dir)
        return fail(target, "open", {"'" + relocate::display_text(own) + "': " + dir.error().text, dir.error().code});
    return dir;
}

std::string deletion_date()
{
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

bool same_file(const struct stat& st, const FileIdentity& expected, bool folder)
{
    FileIdentity now = identity_from_stat(st);
    if (folder)
        return S_ISDIR(st.st_mode) && now.device == expected.device && now.inode == expected.inode;
    // The rename itself sets the change time, so it is not compared here.
    return S_ISREG(st.st_mode) && now.device == expected.device && now.inode == expected.inode &&
           now.length == expected.length && now.modified == expected.modified;
}

} // namespace

relocate::Result<TrashPlace> freedesktop_move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move,
                                                      const FreedesktopTrashHooks& hooks)
{
    auto parent_st = sys::fstat(target.parent_fd);
    if (!parent_st)
        return fail(target, "fstat", parent_st.error());
    Path folder = relocate::parent_of(target.path);
    auto dir = choose_trash(target, folder.empty() ? Path("/") : folder, parent_st->st_dev);
    if (!dir)
        return std::unexpected(dir.error());

    // A Trash folder that is itself another mount (or a bind of one) cannot
    // take the file by a rename; it is never copied, so it stays.
    auto files_st = sys::fstat(dir->files.get());
    if (!files_st)
        return fail(target, "fstat", files_st.error());
    if (files_st->st_dev != parent_st->st_dev)
        return std::unexpected(failed(target, "renameat",
                                      "the Trash folder '" + relocate::display_text(dir->path) +
                                          "' is on another disk than the file, which stays where it is (" +
                                          relocate::os_error_text(EXDEV) + ")",
                                      EXDEV));

    const std::string contents =
        "[Trash Info]\nPath=" + percent_encode_path(target.path) + "\nDeletionDate=" + deletion_date() + "\n";

    // A free name in both files/ and info/; the info file claims it (O_EXCL).
    std::string name;
    std::string info_name;
    for (unsigned k = 1;; ++k) {
        if (k > max_name_attempts)
            return std::unexpected(failed(target, "openat",
                                          "no free name in '" + relocate::display_text(dir->path) + "' after " +
                                              std::to_string(max_name_attempts) + " attempts",
                                          EEXIST));
        std::string candidate = trash_candidate_name(target.name, k);
        std::string candidate_info = candidate + ".trashinfo";
        auto info_fd = sys::create_exclusive_at(dir->info.get(), candidate_info, 0600);
        if (!info_fd) {
            if (info_fd.error().code == EEXIST)
                continue;
            return fail(target, "openat", {"'" + relocate::display_text(relocate::join(dir->path, "info/" + candidate_info)) +
                                               "': " + info_fd.error().text,
                                           info_fd.error().code});
        }
        auto drop_info = [&] { (void)sys::unlink_at(dir->info.get(), candidate_info); };
        auto taken = sys::fstatat(dir->files.get(), candidate, false);
        if (taken || taken.error().code != ENOENT) {
            drop_info();
            if (taken)
                continue;
            return fail(target, "fstatat", taken.error());
        }
        if (auto w = sys::write_all(info_fd->get(), contents); !w) {
            drop_info();
            return fail(target, "write", w.error());
        }
        if (auto f = sys::full_flush(info_fd->get()); !f) {
            drop_info();
            return fail(target, "fsync", f.error());
        }
        if (auto c = info_fd->close(); !c) {
            drop_info();
            return fail(target, "close", c.error());
        }
        name = std::move(candidate);
        info_name = std::move(candidate_info);
        break;
    }
    auto drop_info = [&] { (void)sys::unlink_at(dir->info.get(), info_name); };
    // The info file's entry must be on disk before the file can be in files/.
    if (auto f = sys::full_flush(dir->info.get()); !f) {
        drop_info();
        return fail(target, "fsync", f.error());
    }

    TrashPlace place{relocate::join(relocate::join(dir->path, "files"), name),
                     relocate::join(relocate::join(dir->path, "info"), info_name)};
    if (before_move) {
        if (auto ok = before_move(place); !ok) {
            drop_info();
            return std::unexpected(failed(target, "write", ok.error().text, ok.error().code));
        }
    }
    if (hooks.before_rename)
        hooks.before_rename(place);

    if (auto moved = sys::rename_noreplace_at(target.parent_fd, target.name, dir->files.get(), name); !moved) {
        drop_info();
        int code = moved.error().code;
        if (code == EXDEV)
            return std::unexpected(failed(target, "renameat",
                                          "the Trash folder '" + relocate::display_text(dir->path) +
                                              "' is on another disk than the file, which stays where it is (" +
                                              moved.error().text + ")",
                                          code));
        return fail(target, "renameat", moved.error());
    }

    // The entry moved was the one re-checked, unless it was replaced in the
    // instant between: then it goes back, and the file is reported.
    auto now = sys::fstatat(dir->files.get(), name, false);
    if (!now || !same_file(*now, target.expected, target.folder)) {
        if (sys::rename_noreplace_at(dir->files.get(), name, target.parent_fd, target.name)) {
            drop_info();
            return std::unexpected(failed(target, "renameat",
                                          "the file was replaced between its check and its move; it was put back", 0));
        }
        return std::unexpected(failed(target, "renameat",
                                      "the file was replaced between its check and its move and could not be put "
                                      "back; it is in the Trash as '" +
                                          relocate::display_text(place.file) + "'",
                                      0));
    }
    (void)sys::full_flush(dir->files.get());
    (void)sys::full_flush(target.parent_fd);
    return place;
}

} // namespace roomwise
