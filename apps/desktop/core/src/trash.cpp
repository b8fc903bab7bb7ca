/*
 * Moves the files a user selected from the last scan to the Trash as a background job. start_trash
 * checks the request against the current scan under the context mutex, copies the chosen items and
 * the scan root, approves the root with check_location and begins a job whose worker runs
 * trash_selection. trash_selection opens this job's undo record, then passes each item to
 * check_and_move. check_and_move checks the location, path, file type and identity again just
 * before the platform move, and the undo record gets a planned line before the move and a
 * confirmation after it. Whatever happens, the scan is then discarded and a JSON report goes to
 * finish_job.
 */
#include "roomwise/trash.h"

#include "relocate-core/sys.h"
#include "roomwise/jobs.h"
#include "roomwise/location.h"
#include "roomwise/scan.h"
#include "roomwise/data_folder.h"
#include "roomwise/trash_undo.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace roomwise {

namespace {

namespace sys = relocate::sys;

// Checked against the ids as sent, before duplicates are removed, so repeated ids count toward the
// limit.
constexpr size_t max_selection = 3000;

constexpr std::string_view not_confirmed_text = "请先复核并确认移入废纸篓";
constexpr std::string_view selection_size_text = "请选择 1–3000 个文件";
constexpr std::string_view no_scan_text = "请先扫描";
constexpr std::string_view stale_selection_text = "选择已过期，请重新扫描";
constexpr std::string_view moving_text = "正在移入废纸篓";
constexpr std::string_view trash_note = trash_note_text;

constexpr std::string_view outside_text = "selection outside approved folder";
constexpr std::string_view path_changed_text = "path changed or now traverses a symlink; rescan required";
constexpr std::string_view file_changed_text = "file changed since scan; rescan required";
constexpr std::string_view protected_text = "protected path";
constexpr std::string_view trash_failed_prefix = "Error during a `trash` operation: ";
constexpr std::string_view undo_failed_prefix = "无法写入撤销记录，未移动: ";

// Identical text is the quick case; otherwise the two paths count as the same when components()
// splits them into equal lists.
bool same_path(std::string_view a, std::string_view b)
{
    return a == b || relocate::components(a) == relocate::components(b);
}

// All five fields must match; the change time is included so a file rewritten with its size and
// modification time put back still counts as changed.
bool same_identity(const FileIdentity& now, const FileIdentity& seen)
{
    return now.length == seen.length && now.modified == seen.modified && now.device == seen.device &&
           now.inode == seen.inode && now.changed == seen.changed;
}

// Everything that must still hold for `item` immediately before its move,
// then the move itself. The reason text when something does not hold; the
// file is left as it is in that case (only paths are resolved and status
// read before the move).
relocate::Status check_and_move(const ScanItem& item, const Path& approved, AppContext& ctx, const TrashHooks& hooks,
                                std::optional<TrashUndoWriter>& undo, const std::string& undo_error)
{
    // The approved folder is resolved again for each item, so the containment test uses where it
    // leads now, not where it led when the job began.
    auto folder = sys::canonicalize(approved);
    if (!folder)
        return std::unexpected(folder.error());
    const Path& path = path_of(item);
    if (!relocate::is_inside(path, *folder))
        return relocate::failure(std::string(outside_text));
    // The approved folder itself is never a target, even in a case is_inside accepts.
    if (same_path(path, *folder))
        return relocate::failure(std::string(outside_text));

    auto resolved = sys::canonicalize(path);
    if (!resolved)
        return std::unexpected(resolved.error());
    // If resolving links gives a different path, some part of the path is now a link or has moved,
    // and the item is refused rather than reached through it.
    if (!same_path(*resolved, path))
        return relocate::failure(std::string(path_changed_text));

    // From here on the file is reached through its parent folder's
    // descriptor, opened refusing links on the way: the move acts on the
    // entry checked here even if the path is swapped in between.
    Path parent = relocate::parent_of(path);
    std::string name(relocate::last_name(path));
    auto parent_fd = sys::open_dir_no_symlinks(parent);
    if (!parent_fd) {
        // ELOOP from the no-symlink open means a link on the way to the parent; it is reported
        // with the same reason as a changed path, not as a system error.
        if (parent_fd.error().code == ELOOP)
            return relocate::failure(std::string(path_changed_text));
        return std::unexpected(parent_fd.error());
    }
    auto st = sys::fstatat(parent_fd->get(), name, false);
    if (!st)
        return std::unexpected(st.error());
    // Only regular files are moved; a folder or special file now under the name is refused.
    if (!S_ISREG(st->st_mode))
        return relocate::failure(std::string(not_regular_file_text));
    FileIdentity identity = identity_from_stat(*st);
    if (!same_identity(identity, item.identity))
        return relocate::failure(std::string(file_changed_text));

    // Only the components below the approved folder are tested, so a skipped name among the
    // folder's own ancestors blocks nothing. Example: approved "/home/u" splits into "/", "home",
    // "u" (3), so for "/home/u/x/y" only indices 3 and 4, "x" and "y", are tested.
    auto names = relocate::components(path);
    size_t below = relocate::components(*folder).size();
    for (size_t i = below; i < names.size(); ++i)
        if (is_skipped_name(relocate::display_text(names[i])))
            return relocate::failure(std::string(protected_text));

    // Runs after every check has passed and before the move, the window in which the file could
    // still be changed.
    if (hooks.after_recheck)
        hooks.after_recheck(item);

    // The undo record names the file before it moves; without it the move
    // is not made (the Trash entry alone could not be undone from here).
    BeforeTrashMove before_move = [&](const TrashPlace& place) -> relocate::Status {
        // Without a writer, because TrashUndoWriter::start failed, every move is refused with that
        // start error, so nothing moves that the record could not name.
        if (!undo)
            return relocate::failure(std::string(undo_failed_prefix) + undo_error);
        if (auto w = undo->planned(path, place, identity); !w)
            return relocate::failure(std::string(undo_failed_prefix) + w.error().text, w.error().code);
        return {};
    };
    // The target carries the parent descriptor and name checked above as well as the full path.
    TrashTarget target{parent_fd->get(), name, path, identity};
    auto moved = ctx.platform.move_to_trash(target, before_move);
    if (!moved)
        return relocate::failure(std::string(trash_failed_prefix) + moved.error().text, moved.error().code);
    // The Trash copy is stat'ed without following links and its identity confirmed in the record;
    // a failure here is ignored because the file has already moved and its planned line still
    // names it.
    if (undo && !moved->file.empty()) {
        auto there = sys::lstat(moved->file);
        if (there)
            (void)undo->confirmed(*moved, identity_from_stat(*there));
    }
    return {};
}

} // namespace

relocate::Status start_trash(const std::shared_ptr<AppContext>& ctx, const std::vector<uint64_t>& ids, bool confirmed)
{
    if (!confirmed)
        return relocate::failure(std::string(not_confirmed_text));
    if (ids.empty() || ids.size() > max_selection)
        return relocate::failure(std::string(selection_size_text));
    // Sorted and deduplicated so each item is moved once, in id order.
    std::vector<uint64_t> wanted = ids;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::vector<ScanItem> items;
    std::string root;
    {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->state.scan)
            return relocate::failure(std::string(no_scan_text));
        const ScanResult& scan = *ctx->state.scan;
        // Ids index the scan's items directly; an id past the end, or a slot holding another id,
        // means the selection came from a different scan.
        for (uint64_t id : wanted)
            if (id >= scan.items.size() || scan.items[id].id != id)
                return relocate::failure(std::string(stale_selection_text));
        items.reserve(wanted.size());
        for (uint64_t id : wanted)
            items.push_back(scan.items[id]);
        // The items and root are copied under the lock, so the worker never reads ctx->state.scan,
        // which trash_selection resets at the end.
        root = scan.root;
    }

    // The root is checked against the location policy as it stands now, not as it stood at scan
    // time.
    auto approved = check_location(root, location_policy(*ctx));
    if (!approved)
        return std::unexpected(approved.error());
    if (auto begun = begin_job(*ctx, JobKind::trash); !begun)
        return begun;
    // The worker owns its copies of the items and the approved path, and holds a shared pointer to
    // the context for as long as it runs.
    spawn_job_worker(ctx, [ctx, items = std::move(items), approved = std::move(*approved)]() mutable {
        trash_selection(std::move(items), std::move(approved), ctx);
    });
    return {};
}

void trash_selection(std::vector<ScanItem> items, Path approved, const std::shared_ptr<AppContext>& ctx)
{
    trash_selection(std::move(items), std::move(approved), ctx, TrashHooks{});
}

void trash_selection(std::vector<ScanItem> items, Path approved, const std::shared_ptr<AppContext>& ctx,
                     const TrashHooks& hooks)
{
    // The job id tags the undo record; read_trash_undo and the interrupted-job report later match
    // the record to the job by it.
    uint64_t job_id = 0;
    {
        std::lock_guard lock(ctx->mutex);
        job_id = ctx->state.job.id;
    }
    // This job's record replaces the last one: only the last Trash job can
    // be undone.
    std::optional<TrashUndoWriter> undo;
    std::string undo_error;
    // Called when writing the record runs out of space: releasing the history reserve frees room
    // for one retry; it returns false when the data folder has no descriptor.
    auto make_room = [ctx] {
        auto dirfd = ctx->folder.fd();
        return dirfd && release_history_reserve(*dirfd);
    };
    // A failed start does not end the job; every item then fails in check_and_move with undo_error
    // as its reason.
    if (auto writer = TrashUndoWriter::start(ctx->data_folder, job_id, make_room))
        undo.emplace(std::move(*writer));
    else
        undo_error = writer.error().text;

    std::vector<std::string> moved;
    std::vector<std::string> errors;
    uint64_t logical_bytes = 0;

    for (const ScanItem& item : items) {
        // Checked before each item; the items after a cancellation are neither moved nor listed as
        // errors.
        if (ctx->cancel_requested.load())
            break;
        auto outcome = check_and_move(item, approved, *ctx, hooks, undo, undo_error);
        if (outcome) {
            moved.push_back(item.path);
            logical_bytes += item.bytes;
        } else {
            errors.push_back(item.path + ": " + outcome.error().text);
        }
        // Reported after every item, failed ones included, with the count and bytes of those moved
        // so far.
        update_progress(*ctx, moving_text, moved.size(), logical_bytes, item.path);
    }

    // The inventory served this one job: whatever happened, the files it
    // names must be scanned again before anything else is moved.
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan.reset();
    }

    // Partial when the job was cancelled or any item failed.
    bool partial = ctx->cancel_requested.load() || !errors.empty();
    nlohmann::json report = nlohmann::json::object();
    report["errors"] = std::move(errors);
    report["logical_bytes"] = logical_bytes;
    report["moved"] = std::move(moved);
    report["note"] = std::string(trash_note);
    report["partial"] = partial;
    finish_job(*ctx, std::move(report));
}

} // namespace roomwise
