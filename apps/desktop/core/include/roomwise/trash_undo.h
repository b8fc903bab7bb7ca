#pragma once

#include <functional>

// The record of the last Trash job's moves, kept in the data folder so the
// moves can be undone (also after the program was killed mid-job), and the
// undo job itself.

#include "relocate-core/sys.h"
#include "roomwise/app_state.h"
#include "roomwise/platform.h"

#include <memory>
#include <optional>
#include <vector>

namespace roomwise {

inline constexpr std::string_view trash_undo_file = "last-trash.txt";

// One file of the last Trash job.
struct TrashMove {
    Path original;
    TrashPlace place;      // where it was going; `place.file` is updated once the move is confirmed
    FileIdentity identity; // seen at the re-check, before the move
    bool confirmed = false;
    unsigned __int128 changed_in_trash = 0; // change time after the move, when confirmed
};

struct TrashUndoRecord {
    uint64_t job_id = 0;
    std::vector<TrashMove> moves;
};

// Writes the record of one Trash job, one line per step, each flushed to
// the disk before the step it announces.
class TrashUndoWriter {
public:
    // Replaces any older record with an empty one for `job_id`. On a full
    // disk `make_room` is asked once to free space (the history's reserve)
    // before a write is given up, so the Trash still works where room is
    // needed most.
    static relocate::Result<TrashUndoWriter> start(const Path& data_folder, uint64_t job_id,
                                                   std::function<bool()> make_room = {});
    // Before a move: where the file is, where it goes, what it is.
    relocate::Status planned(const Path& original, const TrashPlace& place, const FileIdentity& identity);
    // After the move: where it is now, with its change time there.
    relocate::Status confirmed(const TrashPlace& place, const FileIdentity& in_trash);

private:
    TrashUndoWriter(relocate::sys::Fd fd, std::function<bool()> make_room)
        : m_fd(std::move(fd)), m_make_room(std::move(make_room))
    {
    }
    relocate::Status append(const std::string& line);
    relocate::Status append_once(const std::string& line);
    relocate::sys::Fd m_fd;
    std::function<bool()> m_make_room;
    uint64_t m_size = 0; // bytes of whole lines written so far
};

// The record, or nothing when there is none (or it is unreadable).
std::optional<TrashUndoRecord> read_trash_undo(const Path& data_folder);
// Rewrites the record with `record` (atomically); with no moves, removes it.
relocate::Status save_trash_undo(const Path& data_folder, const TrashUndoRecord& record);

// Whether the item recorded for `move` is still in the Trash as it was put
// there (same file, not replaced).
bool still_in_trash(const TrashMove& move);

// The report of an interrupted Trash job rebuilt from the record: the files
// it had moved, so its history entry can tell them. Nothing when `job` is
// not the recorded job.
std::optional<nlohmann::json> interrupted_trash_report(const Job& job, const TrashUndoRecord& record);

// At start-up: an interrupted Trash job's history entry gets the files it had
// moved; an info file left by a move that never happened is removed.
void describe_interrupted_trash(const Path& data_folder, std::vector<Job>& history);

// undo_trash: refuses when there is nothing to undo, else begins a "trash"
// job that moves the recorded files back.
relocate::Status start_undo_trash(const std::shared_ptr<AppContext>& ctx);

// The undo worker: each recorded file goes back when its original place is
// free and the item in the Trash is still the file that was moved; ends the
// job with a report shaped like the Trash job's.
void undo_trash_moves(TrashUndoRecord record, const std::shared_ptr<AppContext>& ctx);

} // namespace roomwise
