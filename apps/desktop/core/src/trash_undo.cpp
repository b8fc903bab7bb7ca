/*
 * Keeps the undo record of the last Trash job in the data folder and carries out the undo.
 * TrashUndoWriter::start writes a header for the job to a temporary file and renames it over the
 * previous record; planned then appends an M line before each move and confirmed a C line after
 * it, each append flushed to disk. read_trash_undo parses the record back as far as the first line
 * it cannot read. At startup describe_interrupted_trash uses it to give an interrupted job its
 * report and to remove info files of moves never made. start_undo_trash runs undo_trash_moves as a
 * job, which moves files back newest first and rewrites the record through save_trash_undo with
 * what remains.
 */
#include "roomwise/trash_undo.h"

#include "roomwise/data_folder.h"

#include "roomwise/jobs.h"
#include "roomwise/percent_encoding.h"

#include <cerrno>
#include <charconv>
#include <sstream>

namespace roomwise {

namespace sys = relocate::sys;

namespace {

// The record's lines, each field percent-encoded or a decimal number:
//   roomwise-trash-undo 1 <job id>
//   M <original> <trash file|-> <trash info|-> <device> <inode> <length> <modified> <changed>
//   C <trash file> <changed in the Trash>      (confirms the M line before it)
constexpr std::string_view header_word = "roomwise-trash-undo";
// Used by both start and save_trash_undo, each of which removes any leftover before creating it
// exclusively.
constexpr std::string_view temp_name = "last-trash.tmp";

constexpr std::string_view nothing_to_undo_text = "没有可撤销的废纸篓操作";
constexpr std::string_view undoing_text = "正在从废纸篓移回";
constexpr std::string_view undo_note = "已移回原位置的文件列在 moved 中；其余文件仍在废纸篓。";
constexpr std::string_view interrupted_note = "任务中断；moved 列出中断前已移入废纸篓的文件，可用“撤销”移回。";
constexpr std::string_view not_in_trash_text = "废纸篓中已没有该文件，未移回";
constexpr std::string_view replaced_text = "废纸篓中的项目已被替换，未移回";
constexpr std::string_view place_taken_text = "原位置已被占用，未移回";

std::string u128_text(unsigned __int128 n) { return u128_to_string(n); }

// Accepts 1 to 39 ASCII digits and nothing else: no sign, spaces or empty text.
bool parse_u128(std::string_view text, unsigned __int128& out)
{
    if (text.empty() || text.size() > 39)
        return false;
    unsigned __int128 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    out = n;
    return true;
}

// The whole text must be consumed, so trailing characters, a leading space or sign, an empty text
// or a value past uint64_t all fail.
bool parse_u64(std::string_view text, uint64_t& out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// An empty path is written as "-" so the field is still one word in the line.
std::string path_field(const Path& path) { return path.empty() ? std::string("-") : percent_encode_path(path); }

std::optional<Path> parse_path_field(std::string_view text)
{
    if (text == "-")
        return Path();
    return percent_decode(text);
}

// Splits at every single space without merging runs: "a b" gives "a", "b", while "a " gives "a"
// and an empty word, so a line with an extra space fails the word counts checked by the reader.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool same_in_trash(const struct stat& st, const TrashMove& move)
{
    FileIdentity now = identity_from_stat(st);
    const FileIdentity& was = move.identity;
    // A folder (the partial copy of a relocation) is known by its device and
    // inode: its times move with what happens inside it and with its move.
    if (S_ISDIR(st.st_mode) && was.device == now.device && was.inode == now.inode)
        return true;
    // Anything but a folder or a regular file, a link for example, never matches.
    if (!S_ISREG(st.st_mode))
        return false;
    // The recorded change time is not compared here; for a confirmed move the change time taken in
    // the Trash is compared instead, just below.
    if (now.device != was.device || now.inode != was.inode || now.length != was.length || now.modified != was.modified)
        return false;
    // Once confirmed, the change time in the Trash is known too: a file
    // rewritten there with its size and time put back is not the same file.
    return !move.confirmed || now.changed == move.changed_in_trash;
}

// One header line, then for each move its M line followed by a C line if confirmed; planned() uses
// it for a single move and drops the header.
std::string record_text(const TrashUndoRecord& record)
{
    std::string out = std::string(header_word) + " 1 " + std::to_string(record.job_id) + "\n";
    for (const TrashMove& m : record.moves) {
        const FileIdentity& id = m.identity;
        out += "M " + path_field(m.original) + " " + path_field(m.place.file) + " " + path_field(m.place.info) + " " +
               std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.length) + " " +
               u128_text(id.modified) + " " + u128_text(id.changed) + "\n";
        if (m.confirmed)
            out += "C " + path_field(m.place.file) + " " + u128_text(m.changed_in_trash) + "\n";
    }
    return out;
}

} // namespace

relocate::Result<TrashUndoWriter> TrashUndoWriter::start(const Path& data_folder, uint64_t job_id,
                                                         std::function<bool()> make_room)
{
    auto dir = sys::open_dir_fd(data_folder);
    if (!dir)
        return std::unexpected(dir.error());
    auto create = [&]() -> relocate::Result<sys::Fd> {
        // A stale temporary file (or a link planted there) is removed, never followed.
        if (auto gone = sys::unlink_at(dir->get(), std::string(temp_name)); !gone && gone.error().code != ENOENT)
            return std::unexpected(gone.error());
        return sys::create_exclusive_at(dir->get(), std::string(temp_name), 0600);
    };
    auto fd = create();
    // Only an out-of-space failure gets a retry, and only one, after make_room reports that it
    // freed room.
    if (!fd && is_out_of_space(fd.error()) && make_room && make_room())
        fd = create();
    if (!fd)
        return std::unexpected(fd.error());
    // The header is written while the file still has its temporary name, so a record under the
    // real name always starts with this job's header, and until the rename the previous job's
    // record stays in place.
    TrashUndoWriter writer(std::move(*fd), std::move(make_room));
    if (auto w = writer.append(std::string(header_word) + " 1 " + std::to_string(job_id) + "\n"); !w)
        return std::unexpected(w.error());
    // Replaces the previous job's record; the writer keeps its descriptor, so later lines go to
    // the renamed file.
    if (auto r = sys::rename_at(dir->get(), std::string(temp_name), dir->get(), std::string(trash_undo_file)); !r)
        return std::unexpected(r.error());
    // Flushing the folder makes the rename itself last through a crash.
    if (auto f = sys::full_flush(dir->get()); !f)
        return std::unexpected(f.error());
    return writer;
}

// As in start, one retry after make_room, and only for an out-of-space failure.
relocate::Status TrashUndoWriter::append(const std::string& line)
{
    auto written = append_once(line);
    if (!written && is_out_of_space(written.error()) && m_make_room && m_make_room())
        written = append_once(line);
    return written;
}

relocate::Status TrashUndoWriter::append_once(const std::string& line)
{
    // A write cut short (a full disk) is cut back off, so that a retry or a
    // later line never follows part of a line: the reader stops at the first
    // line it cannot read.
    auto written = sys::write_all(m_fd.get(), line);
    if (written)
        written = sys::full_flush(m_fd.get());
    if (!written) {
        (void)sys::truncate_to(m_fd.get(), m_size);
        return written;
    }
    // Counted only after the flush succeeded, so m_size never includes a line that was cut back
    // off.
    m_size += line.size();
    return {};
}

relocate::Status TrashUndoWriter::planned(const Path& original, const TrashPlace& place, const FileIdentity& identity)
{
    TrashUndoRecord one;
    one.moves.push_back(TrashMove{original, place, identity, false, 0});
    std::string text = record_text(one);
    // record_text always begins with the header line, so the text after its first newline is the
    // single M line.
    return append(text.substr(text.find('\n') + 1));
}

relocate::Status TrashUndoWriter::confirmed(const TrashPlace& place, const FileIdentity& in_trash)
{
    // The reader takes the Trash path on the C line over the one on the M line before it, so the
    // place the move finally used wins.
    return append("C " + path_field(place.file) + " " + u128_text(in_trash.changed) + "\n");
}

// A missing, unreadable, oversized or badly headed file all give nullopt, with no difference
// between them.
std::optional<TrashUndoRecord> read_trash_undo(const Path& data_folder)
{
    auto dir = sys::open_dir_fd(data_folder);
    if (!dir)
        return std::nullopt;
    auto fd = sys::open_read_at(dir->get(), std::string(trash_undo_file));
    if (!fd)
        return std::nullopt;
    auto st = sys::fstat(fd->get());
    // A few lines per file of at most 3000: anything far larger is not ours.
    if (!st || !S_ISREG(st->st_mode) || st->st_size > 64 * 1024 * 1024)
        return std::nullopt;
    auto text = sys::read_all(fd->get());
    if (!text)
        return std::nullopt;

    TrashUndoRecord record;
    std::istringstream in(*text);
    std::string line;
    // An empty file has no header and counts as no record.
    if (!std::getline(in, line))
        return std::nullopt;
    auto head = words(line);
    if (head.size() != 3 || head[0] != header_word || head[1] != "1" || !parse_u64(head[2], record.job_id))
        return std::nullopt;
    // A line cut short by a crash ends the record; everything before it holds.
    while (std::getline(in, line)) {
        // getline sets eof only when the line ended without a newline, so a line whose newline was
        // never written is dropped.
        if (in.eof())
            break; // no newline after it: written only in part
        auto w = words(line);
        // Exactly nine words; the original may not be "-", while the Trash file and info file may
        // be.
        if (w.size() == 9 && w[0] == "M") {
            TrashMove m;
            auto original = parse_path_field(w[1]);
            auto file = parse_path_field(w[2]);
            auto info = parse_path_field(w[3]);
            if (!original || !file || !info || original->empty() || !parse_u64(w[4], m.identity.device) ||
                !parse_u64(w[5], m.identity.inode) || !parse_u64(w[6], m.identity.length) ||
                !parse_u128(w[7], m.identity.modified) || !parse_u128(w[8], m.identity.changed))
                break;
            m.original = std::move(*original);
            m.place = TrashPlace{std::move(*file), std::move(*info)};
            record.moves.push_back(std::move(m));
        } else if (w.size() == 3 && w[0] == "C" && !record.moves.empty()) {
            auto file = parse_path_field(w[1]);
            TrashMove& m = record.moves.back();
            if (!file || file->empty() || !parse_u128(w[2], m.changed_in_trash))
                break;
            m.place.file = std::move(*file);
            m.confirmed = true;
        } else {
            // Any other line ends parsing; the moves read before it are kept.
            break;
        }
    }
    return record;
}

relocate::Status save_trash_undo(const Path& data_folder, const TrashUndoRecord& record)
{
    auto dir = sys::open_dir_fd(data_folder);
    if (!dir)
        return std::unexpected(dir.error());
    // An empty record removes the file instead of leaving one with only a header; a file that is
    // already absent is not an error.
    if (record.moves.empty()) {
        auto gone = sys::unlink_at(dir->get(), std::string(trash_undo_file));
        if (!gone && gone.error().code != ENOENT)
            return gone;
        return sys::full_flush(dir->get());
    }
    // The new text goes to a temporary file that is flushed, closed and renamed over the record,
    // so a reader finds either the old record or the whole new one.
    if (auto gone = sys::unlink_at(dir->get(), std::string(temp_name)); !gone && gone.error().code != ENOENT)
        return gone;
    auto fd = sys::create_exclusive_at(dir->get(), std::string(temp_name), 0600);
    if (!fd)
        return std::unexpected(fd.error());
    if (auto w = sys::write_all(fd->get(), record_text(record)); !w)
        return w;
    if (auto f = sys::full_flush(fd->get()); !f)
        return f;
    if (auto c = fd->close(); !c)
        return c;
    if (auto r = sys::rename_at(dir->get(), std::string(temp_name), dir->get(), std::string(trash_undo_file)); !r)
        return r;
    return sys::full_flush(dir->get());
}

bool still_in_trash(const TrashMove& move)
{
    // A move planned without a known Trash file has nothing to find.
    if (move.place.file.empty())
        return false;
    auto st = sys::lstat(move.place.file);
    return st && same_in_trash(*st, move);
}

std::optional<nlohmann::json> interrupted_trash_report(const Job& job, const TrashUndoRecord& record)
{
    // Only an interrupted Trash job whose id matches the record's gets a report.
    if (job.kind != JobKind::trash || job.status != JobStatus::interrupted || job.id != record.job_id)
        return std::nullopt;
    std::vector<std::string> moved;
    uint64_t bytes = 0;
    for (const TrashMove& m : record.moves) {
        // A confirmed move counts even if its file has since left the Trash; an unconfirmed one
        // counts only when the file is there with the recorded identity. Bytes come from the
        // recorded length.
        if (m.confirmed || still_in_trash(m)) {
            moved.push_back(relocate::display_text(m.original));
            bytes += m.identity.length;
        }
    }
    nlohmann::json report = nlohmann::json::object();
    report["errors"] = nlohmann::json::array();
    report["logical_bytes"] = bytes;
    report["moved"] = std::move(moved);
    report["note"] = std::string(interrupted_note);
    report["partial"] = true;
    return report;
}

void describe_interrupted_trash(const Path& data_folder, std::vector<Job>& history)
{
    auto record = read_trash_undo(data_folder);
    if (!record)
        return;
    for (Job& job : history) {
        // Jobs that already have a result are skipped; the first job the report fits gets it, and
        // the function returns, so at most one job is described.
        if (!job.result.is_null())
            continue;
        auto report = interrupted_trash_report(job, *record);
        if (!report)
            continue;
        job.result = std::move(*report);
        // A move announced but never made left its info file behind with the
        // file still in place: that entry would restore nothing.
        for (const TrashMove& m : record->moves) {
            // Only unconfirmed moves with an info file whose file is not in the Trash are looked
            // at further.
            if (m.confirmed || m.place.info.empty() || still_in_trash(m))
                continue;
            auto st = sys::lstat(m.original);
            // The original must still be at its path with the recorded inode, that is, the file
            // never moved.
            if (!st || identity_from_stat(*st).inode != m.identity.inode)
                continue;
            // An unknown Trash path is treated as absent, the same as a missing file.
            auto in_files = m.place.file.empty() ? relocate::Result<struct stat>(relocate::os_failure(ENOENT))
                                                 : sys::lstat(m.place.file);
            // The info file is removed only when the Trash file is known to be missing; any other
            // lstat error leaves it.
            if (!in_files && in_files.error().code == ENOENT)
                (void)sys::unlink(m.place.info);
        }
        return;
    }
}

relocate::Status start_undo_trash(const std::shared_ptr<AppContext>& ctx)
{
    auto record = read_trash_undo(ctx->data_folder);
    // A missing, unreadable or empty record all give the same answer.
    if (!record || record->moves.empty())
        return relocate::failure(std::string(nothing_to_undo_text));
    if (auto begun = begin_job(*ctx, JobKind::trash); !begun)
        return begun;
    spawn_job_worker(ctx, [ctx, record = std::move(*record)]() mutable { undo_trash_moves(std::move(record), ctx); });
    return {};
}

namespace {

// Moves one recorded file back; the reason text when it stays in the Trash.
relocate::Status move_back(const TrashMove& m)
{
    if (m.place.file.empty())
        return relocate::failure(std::string(not_in_trash_text));
    Path trash_folder = relocate::parent_of(m.place.file);
    std::string trash_name(relocate::last_name(m.place.file));
    // The Trash may lie below a home reached through a link; the item is
    // recognised by its identity, not by the way to it.
    auto from = sys::open_dir_fd(trash_folder);
    if (!from)
        return relocate::failure(std::string(not_in_trash_text) + ": " + from.error().text, from.error().code);
    auto st = sys::fstatat(from->get(), trash_name, false);
    if (!st)
        return relocate::failure(std::string(not_in_trash_text) + ": " + st.error().text, st.error().code);
    // The entry found under the recorded name must be the recorded file; otherwise it is left
    // where it is.
    if (!same_in_trash(*st, m))
        return relocate::failure(std::string(replaced_text));

    Path folder = relocate::parent_of(m.original);
    std::string name(relocate::last_name(m.original));
    // The destination folder is opened refusing links, so the file is not put back through a link
    // placed on the original path.
    auto to = sys::open_dir_no_symlinks(folder);
    if (!to)
        return relocate::failure(relocate::display_text(folder) + ": " + to.error().text, to.error().code);
    // Any existing entry, or any lookup error other than ENOENT, counts as taken; the rename below
    // refuses to replace as well, for an entry that appears in between.
    if (auto there = sys::fstatat(to->get(), name, false); there || there.error().code != ENOENT)
        return relocate::failure(std::string(place_taken_text));
    if (auto r = sys::rename_noreplace_at(from->get(), trash_name, to->get(), name); !r) {
        if (r.error().code == EEXIST)
            return relocate::failure(std::string(place_taken_text));
        return relocate::failure("renameat: " + r.error().text, r.error().code);
    }
    // The entry is restored: its info file would now describe nothing.
    if (!m.place.info.empty())
        (void)sys::unlink(m.place.info);
    (void)sys::full_flush(to->get());
    return {};
}

} // namespace

void undo_trash_moves(TrashUndoRecord record, const std::shared_ptr<AppContext>& ctx)
{
    std::vector<std::string> moved;
    std::vector<std::string> errors;
    uint64_t logical_bytes = 0;
    std::vector<TrashMove> left;

    // Only moves that happened are undone; the last one first.
    for (auto it = record.moves.rbegin(); it != record.moves.rend(); ++it) {
        const TrashMove& m = *it;
        // A move that was announced but never made is skipped silently: not moved, not an error,
        // and not kept in the record.
        if (!m.confirmed && !still_in_trash(m))
            continue;
        // After a cancellation the remaining moves are kept in the record without being tried.
        if (ctx->cancel_requested.load()) {
            left.push_back(m);
            continue;
        }
        if (auto back = move_back(m); back) {
            moved.push_back(relocate::display_text(m.original));
            logical_bytes += m.identity.length;
        } else {
            errors.push_back(relocate::display_text(m.original) + ": " + back.error().text);
            // An item no longer in the Trash has nothing left to undo.
            if (!m.place.file.empty() && sys::lstat(m.place.file))
                left.push_back(m);
        }
        update_progress(*ctx, undoing_text, moved.size(), logical_bytes, m.original);
    }

    // What could not go back stays undoable; what went back is forgotten.
    TrashUndoRecord rest{record.job_id, {left.rbegin(), left.rend()}};
    if (auto saved = save_trash_undo(ctx->data_folder, rest); !saved)
        errors.push_back(relocate::display_text(relocate::join(ctx->data_folder, trash_undo_file)) + ": " +
                         saved.error().text);

    // Partial when the undo was cancelled or any move back, or the rewrite of the record, failed.
    bool partial = ctx->cancel_requested.load() || !errors.empty();
    nlohmann::json report = nlohmann::json::object();
    report["errors"] = std::move(errors);
    report["logical_bytes"] = logical_bytes;
    report["moved"] = std::move(moved);
    report["note"] = std::string(undo_note);
    report["partial"] = partial;
    report["undo"] = true;
    finish_job(*ctx, std::move(report));
}

} // namespace roomwise
