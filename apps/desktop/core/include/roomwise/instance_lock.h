#pragma once

// One owner of the data folder: the window and `roomwise-cli commands` both
// keep the history there, so whichever starts first holds an exclusive lock
// on the folder itself for its lifetime and a second one refuses to start.
// The lock is on the folder, not on a file in it, so removing or replacing a
// file cannot hand ownership to a second process.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"

namespace roomwise {

class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : m_fd(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    int m_fd = -1;
};

// Takes the lock of the data folder, or fails with a text saying that
// Roomwise AI is already running (or why the lock could not be taken).
relocate::Result<InstanceLock> acquire_instance_lock(const relocate::Path& data_folder);

// True while a window or `roomwise-cli commands` holds the lock of the data
// folder. Looks without taking the lock for longer than the look itself and
// creates nothing; when it cannot look it answers false.
bool instance_lock_held(const relocate::Path& data_folder);

} // namespace roomwise
