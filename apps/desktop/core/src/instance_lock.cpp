#include "roomwise/instance_lock.h"

#include "relocate-core/sys.h"

#include <cerrno>

namespace roomwise {

namespace sys = relocate::sys;

namespace {

constexpr std::string_view already_running_text =
    "Roomwise AI 已在运行（另一个窗口或 roomwise-cli commands 正在使用数据文件夹）。"
    "Roomwise AI is already running (another window or roomwise-cli commands is using the data folder).";

bool is_would_block(const relocate::Error& e) { return e.code == EWOULDBLOCK || e.code == EAGAIN; }

} // namespace

relocate::Result<InstanceLock> acquire_instance_lock(const relocate::Path& data_folder)
{
    // Reading is all a folder's descriptor needs, so a folder the user
    // cannot write is guarded just the same.
    auto fd = sys::open_dir_fd(data_folder);
    if (!fd)
        return relocate::failure("无法打开数据文件夹 " + relocate::display_text(data_folder) + ": " + fd.error().text,
                                 fd.error().code);
    if (auto locked = sys::try_lock(fd->get(), sys::LockMode::exclusive); !locked) {
        if (is_would_block(locked.error()))
            return relocate::failure(std::string(already_running_text), locked.error().code);
        return relocate::failure("无法锁定数据文件夹 " + relocate::display_text(data_folder) + ": " +
                                     locked.error().text,
                                 locked.error().code);
    }
    return InstanceLock(std::move(*fd));
}

bool instance_lock_held(const relocate::Path& data_folder)
{
    // A shared lock conflicts only with the owner's exclusive one, so two
    // lookers never see each other as owners.
    auto fd = sys::open_dir_fd(data_folder);
    if (!fd)
        return false;
    auto locked = sys::try_lock(fd->get(), sys::LockMode::shared);
    return !locked && is_would_block(locked.error());
}

} // namespace roomwise
