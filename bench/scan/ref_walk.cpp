// The reference walk the scan is measured against: N threads share one
// stack of folders, list each with readdir and take the status of every
// file with statx (no symbolic link followed), relative to the open folder.
// It keeps nothing but a count and a byte total, so its time is what the
// machine needs to list and stat the tree with that many threads.
//
//   scan-ref-walk THREADS FOLDER

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::vector<std::string> stack;
    size_t busy = 0; // threads listing a folder now
    std::atomic<uint64_t> files{0}, bytes{0}, errors{0};
};

void list_one(Shared& s, const std::string& path, std::vector<std::string>& found)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        s.errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        s.errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint64_t files = 0, bytes = 0;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        unsigned char type = e->d_type;
        if (type == DT_DIR) {
            found.push_back(path + "/" + name);
            continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN)
            continue;
        struct statx stx {};
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_MTIME,
                    &stx) != 0) {
            s.errors.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (S_ISDIR(stx.stx_mode)) {
            found.push_back(path + "/" + name);
        } else if (S_ISREG(stx.stx_mode)) {
            ++files;
            bytes += stx.stx_size;
        }
    }
    ::closedir(dir);
    s.files.fetch_add(files, std::memory_order_relaxed);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void worker(Shared& s)
{
    std::vector<std::string> found;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&] { return !s.stack.empty() || s.busy == 0; });
        if (s.stack.empty())
            return; // nothing left and nobody can add more
        std::string path = std::move(s.stack.back());
        s.stack.pop_back();
        ++s.busy;
        lock.unlock();
        found.clear();
        list_one(s, path, found);
        lock.lock();
        --s.busy;
        for (auto& f : found)
            s.stack.push_back(std::move(f));
        if (!found.empty())
            s.work.notify_all();
        else if (s.busy == 0 && s.stack.empty())
            s.work.notify_all();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan-ref-walk THREADS FOLDER\n");
        return 2;
    }
    int threads = std::atoi(argv[1]);
    if (threads < 1)
        threads = 1;
    Shared s;
    s.stack.emplace_back(argv[2]);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] { worker(s); });
    worker(s);
    for (auto& t : pool)
        t.join();
    std::printf("%llu files, %llu bytes, %llu errors\n", static_cast<unsigned long long>(s.files.load()),
                static_cast<unsigned long long>(s.bytes.load()), static_cast<unsigned long long>(s.errors.load()));
    return 0;
}
