/*
 * Walks a folder tree depth first through open descriptors, never by full path. Each stack frame
 * holds a folder's descriptor, the listing taken when the walk entered it, and the index of its
 * next entry. A frame may also hold a mirror folder that cb.mirror supplies and that is walked in
 * step. To bound open descriptors, only the deepest window levels plus the root stay open. Any
 * closed level is reopened by name from its parent when the walk returns, and its device and inode
 * must match, so a folder swapped in its place is reported. cb.entry can skip a folder, cb.leave
 * runs after a folder's contents, and a failure returned by cb.error stops the walk.
 */
#include "relocate-core/walk.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace relocate {

namespace {

// Device and inode of a folder, recorded when it is first opened so a later reopen by name can
// tell the same folder from a different one.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Result<Identity> identity_of(int fd)
{
    auto st = sys::fstat(fd);
    if (!st)
        return std::unexpected(st.error());
    return Identity{st->st_dev, st->st_ino};
}

// One level of the walk. entries is the listing taken on entering, and next is the index of the
// entry to visit next. fd may be closed while deeper levels are open. mirror is walked in step
// only if has_mirror is set.
struct Frame {
    sys::Fd fd;
    sys::Fd mirror;
    Identity id;
    Identity mirror_id;
    bool has_mirror = false;
    std::string name; // in the parent frame
    Path relative;
    std::vector<sys::DirEntry> entries;
    size_t next = 0;
};

// Opens `frame`'s folder again (and its mirror) from its parent, which is
// open, and checks both are the folders the walk left.
Status reopen(Frame& parent, Frame& frame)
{
    auto fd = sys::open_dir_at(parent.fd.get(), frame.name);
    if (!fd)
        return std::unexpected(fd.error());
    auto id = identity_of(fd->get());
    if (!id)
        return std::unexpected(id.error());
    if (!(*id == frame.id))
        return failure(std::string(folder_replaced_text) + ": " + display_text(frame.relative));
    frame.fd = std::move(*fd);
    // A mirror is reopened only when the parent's mirror is open, and it is held to the same
    // identity check.
    if (frame.has_mirror && parent.mirror.valid()) {
        auto m = sys::open_dir_at(parent.mirror.get(), frame.name);
        if (!m)
            return std::unexpected(m.error());
        auto mid = identity_of(m->get());
        if (!mid)
            return std::unexpected(mid.error());
        if (!(*mid == frame.mirror_id))
            return failure(std::string(folder_replaced_text) + ": " + display_text(frame.relative));
        frame.mirror = std::move(*m);
    }
    return {};
}

} // namespace

Status walk_at(int root, sys::Fd root_mirror, const WalkCallbacks& cb, const WalkOptions& options)
{
    // window is the number of levels that keep open descriptors. Zero derives it from the open
    // file limit: 256 gives 16, 1024 gives 64 clamped to 32, and an unknown limit gives 32.
    size_t window = options.max_open_levels;
    if (window == 0) {
        auto limit = sys::open_file_limit();
        window = std::clamp<size_t>(limit ? *limit / 16 : 32, 4, 32);
    }
    window = std::max<size_t>(window, 2);
    // Without cb.error, errors are ignored and the walk goes on. With it, a failure it returns
    // ends the walk with that failure.
    auto on_error = [&](const Path& rel, const Error& e) -> Status {
        if (cb.error)
            return cb.error(rel, e);
        return {};
    };

    std::vector<Frame> stack;
    {
        // The walk works on a duplicate of root rather than on the caller's descriptor itself.
        auto fd = sys::dup(root);
        if (!fd)
            return on_error(Path{}, fd.error());
        Frame top;
        top.fd = std::move(*fd);
        top.has_mirror = root_mirror.valid();
        top.mirror = std::move(root_mirror);
        auto entries = sys::list_dir_fd(top.fd.get());
        // Failures at the root are reported and returned, and nothing is visited.
        if (!entries)
            return on_error(Path{}, entries.error());
        top.entries = std::move(*entries);
        stack.push_back(std::move(top));
    }

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.fd.valid()) {
            // Closed while the walk was deeper: open it again from the
            // nearest open ancestor, one checked level at a time.
            size_t open = stack.size() - 1;
            // The root is never closed, so this search stops at index 0 at the latest.
            while (!stack[open].fd.valid())
                --open;
            Status st;
            for (size_t k = open + 1; st && k < stack.size(); ++k) {
                st = reopen(stack[k - 1], stack[k]);
                // Levels above the window close again on the way down.
                if (k - 1 > 0 && k - 1 + window < stack.size()) {
                    // For example, with window 4 and 10 frames, levels 1 to 5 are reopened in turn
                    // and closed again. Levels 6 to 9 stay open, along with the root.
                    stack[k - 1].fd = sys::Fd();
                    stack[k - 1].mirror = sys::Fd();
                }
            }
            if (!st) {
                if (auto e = on_error(frame.relative, st.error()); !e)
                    return e;
                // A level that fails its reopen or check is dropped without cb.leave, and its
                // remaining entries are not visited.
                stack.pop_back();
                continue;
            }
        }
        if (frame.next == frame.entries.size()) {
            // cb.leave runs only after every entry of the folder has been handled, so it sees each
            // folder after its contents.
            if (cb.leave)
                if (auto st = cb.leave(frame.fd.get(), frame.relative, frame.mirror); !st)
                    return st;
            stack.pop_back();
            continue;
        }
        // next advances first, so an entry skipped by a later continue is never visited again.
        const sys::DirEntry& de = frame.entries[frame.next++];
        Path rel = frame.relative.empty() ? de.name : frame.relative + '/' + de.name;
        sys::FileType type = de.type;
        if (type == sys::FileType::unknown) {
            // When the listing gives no type, a stat of the entry supplies it. If that stat fails,
            // the entry is reported and skipped.
            auto st = sys::fstatat(frame.fd.get(), de.name, false);
            if (!st) {
                if (auto e = on_error(rel, st.error()); !e)
                    return e;
                continue;
            }
            type = sys::type_of_mode(st->st_mode);
        }
        WalkEntry entry{frame.fd.get(), de.name, rel, type, frame.mirror.valid() ? frame.mirror.get() : -1};
        WalkStep step = WalkStep::go_on;
        if (cb.entry) {
            auto r = cb.entry(entry);
            // A failure from cb.entry ends the walk whatever cb.error would say.
            if (!r)
                return std::unexpected(r.error());
            step = *r;
        }
        // Only folders are entered, and only when the callback did not answer skip_folder.
        if (type != sys::FileType::directory || step == WalkStep::skip_folder)
            continue;

        Frame sub;
        sub.name = de.name;
        sub.relative = std::move(rel);
        auto fd = sys::open_dir_at(frame.fd.get(), sub.name);
        if (!fd) {
            if (auto e = on_error(sub.relative, fd.error()); !e)
                return e;
            continue;
        }
        sub.fd = std::move(*fd);
        auto id = identity_of(sub.fd.get());
        if (!id) {
            if (auto e = on_error(sub.relative, id.error()); !e)
                return e;
            continue;
        }
        // This identity is what reopen later checks the folder against.
        sub.id = *id;
        if (cb.mirror) {
            // cb.mirror may return an empty Fd, which leaves this subtree without a mirror. An
            // error from cb.mirror ends the walk.
            auto m = cb.mirror(entry);
            if (!m)
                return std::unexpected(m.error());
            if (m->valid()) {
                auto mid = identity_of(m->get());
                if (!mid)
                    return std::unexpected(mid.error());
                sub.mirror_id = *mid;
                sub.has_mirror = true;
                sub.mirror = std::move(*m);
            }
        }
        // The listing is taken once, here. Entries added to or removed from the folder afterwards
        // are not seen by this walk.
        auto entries = sys::list_dir_fd(sub.fd.get());
        if (!entries) {
            if (auto e = on_error(sub.relative, entries.error()); !e)
                return e;
            continue;
        }
        sub.entries = std::move(*entries);
        // `frame` may move with this push; it is not used after it.
        stack.push_back(std::move(sub));
        // Bounded descriptors: the folder `window` levels up is closed now
        // and opened again, checked, when the walk returns to it. The root
        // stays open: it cannot be opened again from a parent.
        if (stack.size() > window) {
            // For example, with window 4, the push to 5 frames points far at the root, which stays
            // open. At 6 frames, stack[1] is closed.
            Frame& far = stack[stack.size() - 1 - window];
            if (&far != &stack.front()) {
                far.fd = sys::Fd();
                far.mirror = sys::Fd();
            }
        }
    }
    // Success is returned even when errors were reported, as long as cb.error let the walk go on.
    return {};
}

} // namespace relocate
