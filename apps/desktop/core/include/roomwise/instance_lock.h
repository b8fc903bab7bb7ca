#pragma once

// One owner of the data folder: the window and `roomwise-cli commands` both
// keep the history there, so whichever starts first holds an exclusive lock
// on the folder itself for its lifetime and a second one refuses to start.
// The lock is on the folder, not on a file in it, so removing or replacing a
// file cannot hand ownership to a second process.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"

#include <utility>

namespace roomwise {

class InstanceLock {
public:
    InstanceLock() = default;
    // Closing the descriptor (when the lock is destroyed or replaced) is what
    // releases the lock.
    explicit InstanceLock(relocate::sys::Fd fd) : m_fd(std::move(fd)) {}

private:
    relocate::sys::Fd m_fd;
};

// Takes the lock of the data folder, or fails with a text saying that
// Roomwise AI is already running (or why the lock could not be taken).
relocate::Result<InstanceLock> acquire_instance_lock(const relocate::Path& data_folder);

// True while a window or `roomwise-cli commands` holds the lock of the data
// folder. Looks without taking the lock for longer than the look itself and
// creates nothing; when it cannot look it answers false.
bool instance_lock_held(const relocate::Path& data_folder);

} // namespace roomwise
