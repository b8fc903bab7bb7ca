#pragma once

// A watch on one folder that the reliability tests use to catch a job at a
// given moment (a file read, a file renamed into place) without waiting for
// the throttled progress in the snapshot.

#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace reliability {

// Reports whether an inotify event of `mask` came for `dir`, watching it
// from the first call at which it exists.
class InotifyProbe {
public:
    InotifyProbe(std::string dir, uint32_t mask, int needed = 1) : m_dir(std::move(dir)), m_mask(mask), m_needed(needed)
    {
    }
    ~InotifyProbe()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool seen()
    {
        if (m_fd < 0) {
            if (::access(m_dir.c_str(), F_OK) != 0)
                return false;
            m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (m_fd < 0 || inotify_add_watch(m_fd, m_dir.c_str(), m_mask) < 0)
                return false;
        }
        alignas(inotify_event) char buf[8192];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        for (ssize_t at = 0; at < n; ++m_count)
            at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len);
        return m_count >= m_needed;
    }

private:
    std::string m_dir;
    uint32_t m_mask;
    int m_needed;
    int m_count = 0;
    int m_fd = -1;
};

} // namespace reliability
