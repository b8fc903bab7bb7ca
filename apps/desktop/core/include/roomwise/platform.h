#pragma once

// Services the application gets from the platform: the folder picker, the
// system Trash, the worker pool and where disks are mounted. The window shell
// and the command-line adapter each provide one; tests provide their own.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "roomwise/records.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace roomwise {

using relocate::Path;

// One file to move into the Trash, already re-checked: its parent folder as
// an open descriptor (opened without following links) and its name there.
// The move acts on the descriptor, never on the path again.
struct TrashTarget {
    int parent_fd = -1;
    std::string name;
    Path path;             // the file's full path (bytes), for the Trash entry and texts
    FileIdentity expected; // the identity seen at the re-check
    // A whole folder rather than a regular file: after the move only its
    // device and inode are compared (moving it may touch its own times).
    bool folder = false;
};

// Where a file is (or is about to be) in the Trash.
struct TrashPlace {
    Path file; // the item in the Trash; empty when the system only tells afterwards
    Path info; // its .trashinfo file; empty where the Trash keeps none
};

// Called once the place in the Trash is fixed and before the file moves; a
// failure stops the move (the file stays).
using BeforeTrashMove = std::function<relocate::Status(const TrashPlace&)>;

class Platform {
public:
    virtual ~Platform() = default;

    // Shows the folder picker for one existing folder and calls `done` once,
    // on any thread, with the chosen folder or nothing when dismissed.
    virtual void pick_folder(std::string_view title, std::function<void(std::optional<Path>)> done) = 0;

    // Moves one file into the system Trash and tells where it went. On
    // failure the error text renders what failed (the caller adds its own
    // prefix) and the file is where it was. Never deletes, never copies.
    virtual relocate::Result<TrashPlace> move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move) = 0;

    // Runs `work` on a blocking worker thread; it may outlive the caller.
    virtual void run_worker(std::function<void()> work) = 0;

    // Folders under which mounted disks appear.
    virtual std::vector<Path> volume_roots() const = 0;

    // Shows one file of the current inventory selected in the system's file
    // manager. Never changes the file. Without a file manager it refuses
    // with `no_file_manager_text`.
    virtual relocate::Status reveal(const Path& path);
};

inline constexpr std::string_view no_file_manager_text = "这里无法打开文件管理器";

// Plain-C++ defaults: detached threads for workers, the platform's volume
// roots, no picker (always dismissed) and no Trash (always refused).
class BasicPlatform : public Platform {
public:
    void pick_folder(std::string_view title, std::function<void(std::optional<Path>)> done) override;
    relocate::Result<TrashPlace> move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move) override;
    void run_worker(std::function<void()> work) override;
    std::vector<Path> volume_roots() const override;
};

// "/Volumes" everywhere; on Linux also "/media", "/run/media" and "/mnt".
std::vector<Path> default_volume_roots();

// The per-user data folder of the application: $XDG_DATA_HOME (or
// ~/.local/share) on Linux, ~/Library/Application Support on macOS, joined
// with the application identifier. Fails when HOME is not set.
relocate::Result<Path> default_data_folder();

inline constexpr std::string_view app_identifier = "ai.roomwise.beta";

} // namespace roomwise
