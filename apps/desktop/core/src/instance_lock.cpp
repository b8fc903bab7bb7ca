#include "roomwise/instance_lock.h"

#include "relocate-core/sys.h"

#include <cerrno>

namespace roomwise {

namespace sys = relocate::sys;

namespace {

constexpr std::string_view already_running_text =
    "Roomwise AI 已在运行（另一个窗口或 roomwise-cli commands 正在使用数据文件夹）。"
    "Roomwise AI is already running (another window or roomwise-cli commands is using the data folder).";

relocate::Path lock_path(const relocate::Path& data_folder)
{
    return relocate::join(data_folder, instance_lock_file_name);
}

bool is_would_block(const relocate::Error& e) { return e.code == EWOULDBLOCK || e.code == EAGAIN; }

} // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        sys::Fd old(std::exchange(m_fd, std::exchange(other.m_fd, -1)));
    }
    return *this;
}

// Closing the descriptor is what releases the lock; the file itself stays, as
// removing it would let a third process lock a fresh file while a second one
// still holds the old, unlinked one.
InstanceLock::~InstanceLock() { sys::Fd owned(m_fd); }

relocate::Result<InstanceLock> acquire_instance_lock(const relocate::Path& data_folder)
{
    auto path = lock_path(data_folder);
    auto fd = sys::open_lock_file(path, 0600);
    if (!fd && (fd.error().code == EACCES || fd.error().code == EROFS || fd.error().code == EPERM)) {
        // A folder that cannot be written: an existing lock file still works
        // for reading, and when there is none, nobody can write the history
        // here either, so there is nothing to guard and the program starts;
        // its jobs then report that the history cannot be saved.
        auto existing = sys::open_read(path);
        if (existing)
            fd = std::move(existing);
        else if (existing.error().code == ENOENT)
            return InstanceLock();
    }
    if (!fd)
        return relocate::failure("无法打开数据文件夹的锁文件 " + relocate::display_text(path) + ": " + fd.error().text,
                                 fd.error().code);
    if (auto locked = sys::try_lock(fd->get(), sys::LockMode::exclusive); !locked) {
        if (is_would_block(locked.error()))
            return relocate::failure(std::string(already_running_text), locked.error().code);
        return relocate::failure("无法锁定数据文件夹 " + relocate::display_text(path) + ": " + locked.error().text,
                                 locked.error().code);
    }
    return InstanceLock(fd->release());
}

bool instance_lock_held(const relocate::Path& data_folder)
{
    // A shared lock conflicts only with the owner's exclusive one, so two
    // lookers never see each other as owners.
    auto fd = sys::open_read(lock_path(data_folder));
    if (!fd)
        return false;
    auto locked = sys::try_lock(fd->get(), sys::LockMode::shared);
    return !locked && is_would_block(locked.error());
}

} // namespace roomwise
