/*
 * Keeps a small on-disk record of the folder a relocation creates at its target, so that a copy
 * left behind can later be moved to the Trash. PartialTargetRecord::created stats the new folder
 * and writes the record, atomically through a temporary file that it locks exclusively. It then
 * keeps that descriptor open, and the held lock is how another reader sees that the relocation is
 * still running. passed removes the record, if it still names this folder, and releases the
 * descriptor. start_discard_partial reads the record, begins a Trash job and hands it to a worker.
 * There discard_partial_target rechecks the folder's path, identity and distance from the source,
 * moves it through the platform with an undo entry, and finishes the job with a JSON report.
 */
#include "roomwise/partial_target.h"

#include "relocate-core/walk.h"
#include "roomwise/data_folder.h"
#include "roomwise/jobs.h"
#include "roomwise/percent_encoding.h"
#include "roomwise/records.h"
#include "roomwise/trash.h"
#include "roomwise/trash_undo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <sys/stat.h>

namespace roomwise {

namespace {

namespace sys = relocate::sys;
using nlohmann::json;

// The record is written here first and then renamed over partial_target_file, so a reader sees
// either the old record or a complete new one.
constexpr std::string_view temp_name = "partial-target.tmp";
// parse_partial_target rejects a record of any other version rather than reading it.
constexpr int record_version = 1;
// A handful of paths and numbers: anything far larger is not ours.
constexpr off_t max_record_bytes = 1 << 20;

constexpr std::string_view moving_text = "正在移入废纸篓";
constexpr std::string_view still_running_text = "搬迁仍在进行，部分副本不能移到废纸篓";
constexpr std::string_view unreadable_prefix = "无法读取部分副本记录: ";
constexpr std::string_view malformed_text = "部分副本记录已损坏";
constexpr std::string_view link_on_path_text = "路径已改变或经过符号链接，未移动";
constexpr std::string_view not_folder_text = "该路径已不是搬迁创建的文件夹，未移动";
constexpr std::string_view replaced_text = "该路径的文件夹已被替换，不是搬迁创建的那个，未移动";
constexpr std::string_view overlaps_source_text = "该文件夹是搬迁源目录、位于其中或包含它，未移动";
constexpr std::string_view trash_failed_prefix = "Error during a `trash` operation: ";
constexpr std::string_view undo_failed_prefix = "无法写入撤销记录，未移动: ";

// Only an unsigned JSON number is accepted. A missing key, a negative value or a floating value
// fails, and out keeps its value.
bool read_u64(const json& object, const char* key, uint64_t& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return false;
    out = it->get<uint64_t>();
    return true;
}

// Paths are stored percent-encoded. A value that does not decode, decodes to empty or is not
// absolute is rejected.
bool read_path(const json& object, const char* key, Path& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    auto decoded = percent_decode(it->get_ref<const std::string&>());
    if (!decoded || decoded->empty() || (*decoded)[0] != '/')
        return false;
    out = std::move(*decoded);
    return true;
}


// Every folder on the way from "/" down to `path` (itself included).
std::vector<Path> folders_down_to(const Path& path)
{
    // The path is rebuilt one component at a time; for example, /a/b gives /, /a and /a/b.
    std::vector<Path> out;
    Path built;
    for (std::string_view component : relocate::components(path)) {
        built = component == "/" ? Path("/") : relocate::join(built, component);
        out.push_back(built);
    }
    return out;
}

// Device and inode as stat reports them; equal identities mean the same file system object,
// whatever path reached it.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// A path that cannot be stat'ed yields nullopt, and callers treat that as no match.
std::optional<Identity> identity_of(const Path& path)
{
    auto st = sys::stat(path);
    if (!st)
        return std::nullopt;
    return Identity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
}

// True when one of the folders from "/" down to `path` is one of `folders`.
bool lies_in_any(const Path& path, const std::vector<Identity>& folders)
{
    // A folder on the way that cannot be stat'ed is skipped rather than counted as a match.
    for (const Path& up : folders_down_to(path))
        if (auto id = identity_of(up))
            for (const Identity& folder : folders)
                if (*id == folder)
                    return true;
    return false;
}

// The recorded folder and the source must not be one inside the other,
// neither by their paths (the recorded source and where it resolves now)
// nor by identity along either path (a bind mount or a folder moved since).
bool overlaps_source(const PartialTarget& record)
{
    // Holds the recorded source and, when it differs, where that path canonicalizes now.
    std::vector<Path> sources{record.source};
    if (auto now = sys::canonicalize(record.source); now && *now != record.source)
        sources.push_back(*now);
    // This is the path test: the target inside a source or a source inside the target counts as
    // overlap.
    for (const Path& source : sources)
        if (relocate::is_inside(record.target, source) || relocate::is_inside(source, record.target))
            return true;

    // Holds the recorded source identity plus the identity found now at each source path.
    std::vector<Identity> source_ids{{record.source_device, record.source_inode}};
    for (const Path& source : sources)
        if (auto id = identity_of(source))
            source_ids.push_back(*id);
    // Checks whether the target lies under any of these source folders.
    if (lies_in_any(record.target, source_ids))
        return true;
    // Checks the reverse case: whether any source path lies under the recorded target folder.
    const std::vector<Identity> target_id{{record.target_device, record.target_inode}};
    for (const Path& source : sources)
        if (lies_in_any(source, target_id))
            return true;
    return false;
}

// Bytes of the regular files below the open folder (what leaves for the
// Trash); what cannot be read counts as nothing.
uint64_t tree_bytes(int folder)
{
    // The walk runs on a duplicate of the descriptor; if duplicating fails, the count is zero.
    auto held = sys::dup(folder);
    if (!held)
        return 0;
    uint64_t bytes = 0;
    relocate::WalkCallbacks cb;
    cb.entry = [&](const relocate::WalkEntry& e) -> relocate::Result<relocate::WalkStep> {
        if (e.type == sys::FileType::regular)
            if (auto st = sys::fstatat(e.dir_fd, e.name, false))
                bytes += static_cast<uint64_t>(st->st_size);
        return relocate::WalkStep::go_on;
    };
    // Errors are swallowed so that the walk goes on; with unreadable parts the total is only what
    // could be read.
    cb.error = [](const Path&, const relocate::Error&) -> relocate::Status { return {}; };
    (void)relocate::walk_at(held->get(), sys::Fd(), cb);
    return bytes;
}

// Removes the record only while it still names `record`'s folder: a newer
// relocation (perhaps of another process) may have written its own.
void forget(AppContext& ctx, const PartialTarget& record)
{
    // If the record folder cannot be opened or the record read, nothing is removed.
    auto dir = open_partial_record_folder(ctx);
    if (!dir)
        return;
    auto now = read_partial_target(dir->get());
    // The record is removed only when its device, inode and path all match.
    if (now && *now && (*now)->target_device == record.target_device && (*now)->target_inode == record.target_inode &&
        (*now)->target == record.target)
        (void)remove_partial_target(dir->get());
}

// Every check of the recorded folder, then its move; the reason text when it
// stays where it is.
relocate::Status check_and_discard(const PartialTarget& record, AppContext& ctx, const DiscardHooks& hooks,
                                   uint64_t job_id, uint64_t& bytes)
{
    const Path& target = record.target;
    // A target with fewer than two components has no parent to act from and is refused as not a
    // folder.
    if (relocate::components(target).size() < 2)
        return relocate::failure(std::string(not_folder_text));
    Path parent = relocate::parent_of(target);
    std::string name(relocate::last_name(target));

    // The folder is reached from its parent opened without any link on the
    // way; the move acts on that descriptor, never on the path again.
    auto parent_fd = sys::open_dir_no_symlinks(parent);
    // When the open fails, each folder from / down to the parent is lstat'ed. A symbolic link
    // anywhere gives the link message; otherwise the open error is returned as it is.
    if (!parent_fd) {
        // The kernel says ELOOP or ENOTDIR for a link on the way; which
        // one depends on where it is.
        for (const Path& up : folders_down_to(parent))
            if (auto st = sys::lstat(up); st && S_ISLNK(st->st_mode))
                return relocate::failure(std::string(link_on_path_text));
        return std::unexpected(parent_fd.error());
    }
    // The stat is taken relative to the opened parent, so the checks and the move concern the same
    // directory entry.
    auto st = sys::fstatat(parent_fd->get(), name, false);
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode))
        return relocate::failure(std::string(not_folder_text));
    // Device and inode must equal those recorded when the folder was created; a folder recreated
    // at the same path normally has another identity.
    if (static_cast<uint64_t>(st->st_dev) != record.target_device ||
        static_cast<uint64_t>(st->st_ino) != record.target_inode)
        return relocate::failure(std::string(replaced_text));
    if (overlaps_source(record))
        return relocate::failure(std::string(overlaps_source_text));

    // The bytes are counted before the move, for the report. If the folder cannot be opened, bytes
    // keeps the caller's value.
    if (auto folder = sys::open_dir_at(parent_fd->get(), name))
        bytes = tree_bytes(folder->get());
    FileIdentity identity = identity_from_stat(*st);

    // This optional hook runs after every check and before the undo record is started.
    if (hooks.after_recheck)
        hooks.after_recheck(record);

    // The undo record names the folder before it moves, as for the files
    // of a Trash job: this is now the last Trash job.
    std::optional<TrashUndoWriter> undo;
    std::string undo_error;
    // Passed to the undo writer. It gives true only when the data folder's descriptor opens and
    // its history reserve is released.
    auto make_room = [&ctx] {
        auto dirfd = ctx.folder.fd();
        return dirfd && release_history_reserve(*dirfd);
    };
    // If the writer cannot start, the reason is kept, and before_move returns it instead of
    // allowing the move.
    if (auto writer = TrashUndoWriter::start(ctx.data_folder, job_id, make_room))
        undo.emplace(std::move(*writer));
    else
        undo_error = writer.error().text;
    // Given the chosen Trash place, this writes the planned undo entry; any failure comes back
    // with undo_failed_prefix and keeps the writer's error code.
    BeforeTrashMove before_move = [&](const TrashPlace& place) -> relocate::Status {
        if (!undo)
            return relocate::failure(std::string(undo_failed_prefix) + undo_error);
        if (auto w = undo->planned(target, place, identity); !w)
            return relocate::failure(std::string(undo_failed_prefix) + w.error().text, w.error().code);
        return {};
    };
    // The move is addressed through the parent descriptor and the name; the path and identity
    // travel along with them.
    TrashTarget trash_target{parent_fd->get(), name, target, identity};
    trash_target.folder = true;
    auto moved = ctx.platform.move_to_trash(trash_target, before_move);
    if (!moved)
        return relocate::failure(std::string(trash_failed_prefix) + moved.error().text, moved.error().code);
    // When the platform reports where the folder landed, the undo entry is confirmed with the
    // identity found there. A failed confirmation is ignored, and the move still counts.
    if (undo && !moved->file.empty())
        if (auto there = sys::lstat(moved->file))
            (void)undo->confirmed(*moved, identity_from_stat(*there));
    return {};
}

} // namespace

std::string partial_target_text(const PartialTarget& record)
{
    // Each path is stored twice, percent-encoded and as display text; only the encoded form is
    // read back. The replace handler turns invalid UTF-8 into replacement characters instead of
    // throwing.
    json out = json::object();
    out["version"] = record_version;
    out["job_id"] = record.job_id;
    out["target"] = percent_encode_path(record.target);
    out["target_text"] = relocate::display_text(record.target);
    out["target_device"] = record.target_device;
    out["target_inode"] = record.target_inode;
    out["source"] = percent_encode_path(record.source);
    out["source_text"] = relocate::display_text(record.source);
    out["source_device"] = record.source_device;
    out["source_inode"] = record.source_inode;
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<PartialTarget> parse_partial_target(std::string_view text)
{
    // Without exceptions, bad JSON parses to a discarded value, which is_object rejects.
    json in = json::parse(text, nullptr, false);
    if (!in.is_object())
        return std::nullopt;
    uint64_t version = 0;
    PartialTarget out;
    // Every field is required. One missing or wrongly typed field, or a version other than
    // record_version, rejects the whole record.
    if (!read_u64(in, "version", version) || version != record_version || !read_u64(in, "job_id", out.job_id) ||
        !read_path(in, "target", out.target) || !read_u64(in, "target_device", out.target_device) ||
        !read_u64(in, "target_inode", out.target_inode) || !read_path(in, "source", out.source) ||
        !read_u64(in, "source_device", out.source_device) || !read_u64(in, "source_inode", out.source_inode))
        return std::nullopt;
    return out;
}

relocate::Result<sys::Fd> open_partial_record_folder(AppContext& ctx)
{
    // A record folder set in the context takes precedence; otherwise the data folder's descriptor
    // is duplicated, so the caller owns what it gets.
    if (ctx.partial_record_folder)
        return sys::open_dir_fd(*ctx.partial_record_folder);
    auto fd = ctx.folder.fd();
    if (!fd)
        return std::unexpected(fd.error());
    return sys::dup(*fd);
}

relocate::Result<sys::Fd> write_partial_target(int dirfd, const PartialTarget& record)
{
    // A stale temporary file (or a link planted there) is removed, never followed.
    if (auto gone = sys::unlink_at(dirfd, std::string(temp_name)); !gone && gone.error().code != ENOENT)
        return std::unexpected(gone.error());
    // The exclusive create fails if anything has reappeared at the name since the unlink.
    auto fd = sys::create_exclusive_at(dirfd, std::string(temp_name), 0600);
    if (!fd)
        return std::unexpected(fd.error());
    auto drop = [&] { (void)sys::unlink_at(dirfd, std::string(temp_name)); };
    // This is a non-blocking exclusive lock held while the returned descriptor stays open.
    // read_partial_target detects it with a shared try-lock that fails with EWOULDBLOCK.
    relocate::Status st = sys::try_lock(fd->get(), sys::LockMode::exclusive);
    if (st)
        st = sys::write_all(fd->get(), partial_target_text(record));
    if (st)
        st = sys::full_flush(fd->get());
    // The rename comes only after the data has been flushed, so the record name never shows a
    // partly written file.
    if (st)
        st = sys::rename_at(dirfd, std::string(temp_name), dirfd, std::string(partial_target_file));
    // Any failure from the lock through the rename removes the temporary file.
    if (!st) {
        drop();
        return std::unexpected(st.error());
    }
    // The folder is flushed so the rename itself is durable. If this fails, the renamed record
    // stays, but the error is returned and the locked descriptor closes.
    if (auto f = sys::full_flush(dirfd); !f)
        return std::unexpected(f.error());
    // The caller keeps this descriptor to go on holding the lock.
    return std::move(*fd);
}

relocate::Result<std::optional<PartialTarget>> read_partial_target(int dirfd, bool* in_use)
{
    if (in_use)
        *in_use = false;
    auto fd = sys::open_read_in(dirfd, std::string(partial_target_file));
    if (!fd) {
        // A missing record is not an error; it gives an empty optional.
        if (fd.error().code == ENOENT)
            return std::optional<PartialTarget>();
        return std::unexpected(fd.error());
    }
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    // A non-regular file, or one over max_record_bytes (1048576), is reported as malformed without
    // being read.
    if (!S_ISREG(st->st_mode) || st->st_size > max_record_bytes)
        return relocate::failure(std::string(malformed_text));
    if (in_use) {
        // Only EWOULDBLOCK means another holder; any other lock failure leaves in_use false. The
        // shared lock taken here goes when fd closes on return.
        auto locked = sys::try_lock(fd->get(), sys::LockMode::shared);
        *in_use = !locked && locked.error().code == EWOULDBLOCK;
    }
    auto text = sys::read_all(fd->get());
    if (!text)
        return std::unexpected(text.error());
    auto record = parse_partial_target(*text);
    if (!record)
        return relocate::failure(std::string(malformed_text));
    return record;
}

relocate::Status remove_partial_target(int dirfd)
{
    // A missing file counts as removed, and the folder is flushed either way so the unlink is
    // durable.
    if (auto gone = sys::unlink_at(dirfd, std::string(partial_target_file)); !gone && gone.error().code != ENOENT)
        return gone;
    return sys::full_flush(dirfd);
}

relocate::Status PartialTargetRecord::created(int target_fd)
{
    auto failed = [](const relocate::Error& e) {
        return relocate::failure(std::string(partial_record_failed_prefix) + e.text, e.code);
    };
    auto st = sys::fstat(target_fd);
    if (!st)
        return failed(st.error());
    // The target's identity is filled in before anything is written, so the record always carries
    // it.
    m_record.target_device = static_cast<uint64_t>(st->st_dev);
    m_record.target_inode = static_cast<uint64_t>(st->st_ino);
    auto dir = open_partial_record_folder(m_ctx);
    if (!dir)
        return failed(dir.error());
    auto written = write_partial_target(dir->get(), m_record);
    if (!written)
        return failed(written.error());
    // Holding this descriptor keeps the exclusive lock until passed replaces it.
    m_held = std::move(*written);
    return {};
}

void PartialTargetRecord::passed()
{
    // Only a record this object wrote is forgotten, and forget still checks that it names this
    // folder.
    if (m_held.valid())
        forget(m_ctx, m_record);
    m_held = sys::Fd();
}

relocate::Status start_discard_partial(const std::shared_ptr<AppContext>& ctx)
{
    return start_discard_partial(ctx, DiscardHooks{});
}

relocate::Status start_discard_partial(const std::shared_ptr<AppContext>& ctx, DiscardHooks hooks)
{
    auto dir = open_partial_record_folder(*ctx);
    if (!dir)
        return relocate::failure(std::string(unreadable_prefix) + dir.error().text, dir.error().code);
    bool in_use = false;
    auto record = read_partial_target(dir->get(), &in_use);
    if (!record)
        return relocate::failure(std::string(unreadable_prefix) + record.error().text, record.error().code);
    if (!*record)
        return relocate::failure(std::string(no_partial_target_text));
    // A relocation of this program is refused by begin_job; one of another
    // process holds its record's lock.
    if (in_use) {
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status != JobStatus::running)
            return relocate::failure(std::string(still_running_text));
    }
    if (auto begun = begin_job(*ctx, JobKind::trash); !begun)
        return begun;
    // The record is moved into the worker, and the shared pointer capture keeps the context alive
    // for the job.
    spawn_job_worker(ctx, [ctx, record = std::move(**record), hooks = std::move(hooks)]() mutable {
        discard_partial_target(std::move(record), ctx, hooks);
    });
    return {};
}

void discard_partial_target(PartialTarget record, const std::shared_ptr<AppContext>& ctx, const DiscardHooks& hooks)
{
    uint64_t job_id = 0;
    {
        std::lock_guard lock(ctx->mutex);
        // The job id, read under the lock, is the one the undo writer is started with.
        job_id = ctx->state.job.id;
    }
    const std::string shown = relocate::display_text(record.target);
    std::vector<std::string> moved;
    std::vector<std::string> errors;
    uint64_t logical_bytes = 0;

    // A cancellation requested before this point skips the move; the report is then partial, with
    // nothing moved.
    if (!ctx->cancel_requested.load()) {
        uint64_t bytes = 0;
        if (auto outcome = check_and_discard(record, *ctx, hooks, job_id, bytes)) {
            moved.push_back(shown);
            logical_bytes = bytes;
            // The record is forgotten only after a successful move, and only while it still names
            // this folder.
            forget(*ctx, record);
        } else {
            errors.push_back(shown + ": " + outcome.error().text);
        }
        // Progress shows one file and the folder's bytes after a move, and zero and zero after a
        // failure.
        update_progress(*ctx, moving_text, moved.size(), logical_bytes, record.target);
    }

    // The report is partial when cancellation was requested, even after a completed move, or when
    // the move failed; finish_job reads this flag to choose the partial status.
    bool partial = ctx->cancel_requested.load() || !errors.empty();
    json report = json::object();
    report["errors"] = std::move(errors);
    report["logical_bytes"] = logical_bytes;
    report["moved"] = std::move(moved);
    report["note"] = std::string(trash_note_text);
    report["partial"] = partial;
    finish_job(*ctx, std::move(report));
}

} // namespace roomwise
