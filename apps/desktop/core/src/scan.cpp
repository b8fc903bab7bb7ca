#include "roomwise/scan.h"

#include "relocate-core/sys.h"
#include "roomwise/breakdown.h"
#include "roomwise/jobs.h"
#include "roomwise/location.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

namespace roomwise {

namespace {

namespace sys = relocate::sys;
using Clock = std::chrono::steady_clock;

constexpr uint32_t directory_limit = 50'000;
constexpr uint64_t file_limit = 200'000;
constexpr size_t listed_limit = 3000;
constexpr size_t buffer_high_mark = 6000;
constexpr uint64_t progress_step = 100;
constexpr auto progress_interval = std::chrono::milliseconds(150);

constexpr std::string_view scanning_text = "正在扫描";
constexpr std::string_view limit_warning = "Scan limit reached; choose a smaller folder for a complete inventory.";
constexpr std::string_view scan_cancelled_text = "scan cancelled";
constexpr std::string_view not_directory_text = "select a directory";
constexpr std::string_view no_scan_root_text = "请先选择扫描文件夹";

// A first scan usually meets a cold cache, where each directory read and
// each status query waits for the disk. Helper threads therefore list
// directories ahead of the walk, so that many of those waits overlap; the
// walk itself consumes their listings strictly in its own order, so what it
// reports does not depend on how far ahead the helpers got. With a warm
// cache the work is all processor time, and threads beyond the processors
// only add switching: the helpers start few and grow to many once one of
// them has had to read from the disk.
constexpr unsigned first_helpers = 2;
constexpr unsigned max_helpers = 12;
// Listed-but-not-yet-walked entries the helpers may hold; bounds memory
// however far ahead they could run.
constexpr size_t read_ahead_entries = 48 * 1024;

// What a helper learnt about one directory entry. Passed-over entries are
// kept (without further queries) so that the walk still reads the
// cancellation flag once per entry.
enum class EntryKind : uint8_t {
    passed_over,     // symbolic link, skipped name, or neither file nor directory
    directory,       // to be walked; its task is the next one in `children`
    file,            // a regular file with its identity
    type_failed,     // its type could not be determined: `err`
    identity_failed, // its status could not be taken (`err`), or it is no regular file any more (`err` 0)
    unreadable,      // the listing itself failed here: `err`; always the last entry
};

struct ScannedEntry {
    std::string name;
    EntryKind kind = EntryKind::passed_over;
    int err = 0;
    FileIdentity identity;
};

enum class TaskState : uint8_t { waiting, claimed, listed };

struct DirTask {
    explicit DirTask(Path p) : path(std::move(p)) {}
    DirTask(const DirTask&) = delete;
    DirTask& operator=(const DirTask&) = delete;

    // Tasks own the tasks of their subdirectories until the walk takes them.
    // Listings can run far ahead down a deep tree, so they are destroyed
    // level by level instead of through nested destructors.
    ~DirTask()
    {
        std::vector<std::unique_ptr<DirTask>> pending = std::move(children);
        while (!pending.empty()) {
            std::unique_ptr<DirTask> task = std::move(pending.back());
            pending.pop_back();
            if (!task)
                continue;
            for (auto& child : task->children)
                pending.push_back(std::move(child));
            task->children.clear();
        }
    }

    Path path;
    TaskState state = TaskState::waiting; // guarded by the read-ahead mutex
    int open_error = 0;
    std::vector<ScannedEntry> entries;
    std::vector<std::unique_ptr<DirTask>> children; // in listing order
};

// Fills a task: one listing and the status queries the walk will need,
// relative to the open directory so that no path is resolved again.
void list_task(DirTask& task, const std::atomic<bool>& stopping)
{
    auto listing = sys::list_dir_nofollow(task.path);
    if (!listing) {
        task.open_error = listing.error().code != 0 ? listing.error().code : EIO;
        return;
    }
    int fd = listing->fd.get();
    task.entries.reserve(listing->entries.size() + (listing->error ? 1 : 0));
    for (sys::DirEntry& entry : listing->entries) {
        if (stopping.load(std::memory_order_relaxed))
            return;
        ScannedEntry& out = task.entries.emplace_back();
        out.name = std::move(entry.name);
        sys::FileType type = entry.type;
        struct stat st {};
        bool have_status = false;
        if (type == sys::FileType::unknown) {
            auto status = sys::fstatat(fd, out.name, false);
            if (!status) {
                out.kind = EntryKind::type_failed;
                out.err = status.error().code;
                continue;
            }
            st = *status;
            have_status = true;
            type = sys::type_of_mode(st.st_mode);
        }
        // Names are tested as bytes: the name rule only looks at ASCII
        // characters, which read the same in the display text.
        if (type == sys::FileType::symlink || is_skipped_name(out.name))
            continue;
        if (type == sys::FileType::directory) {
            out.kind = EntryKind::directory;
            task.children.push_back(std::make_unique<DirTask>(relocate::join(task.path, out.name)));
            continue;
        }
        if (type != sys::FileType::regular)
            continue;
        if (!have_status) {
            auto status = sys::fstatat(fd, out.name, false);
            if (!status) {
                out.kind = EntryKind::identity_failed;
                out.err = status.error().code;
                continue;
            }
            st = *status;
        }
        if (!S_ISREG(st.st_mode)) {
            out.kind = EntryKind::identity_failed;
            continue;
        }
        out.kind = EntryKind::file;
        out.identity = identity_from_stat(st);
    }
    if (listing->error) {
        ScannedEntry& out = task.entries.emplace_back();
        out.kind = EntryKind::unreadable;
        out.err = listing->error->code != 0 ? listing->error->code : EIO;
    }
}

// The helpers take directories from a last-in-first-out list that receives
// each listed directory's subdirectories in listing order: the same
// depth-first order in which the walk will ask for them, so the top of the
// list is always the earliest directory nobody has listed yet.
class ReadAhead {
public:
    ReadAhead(unsigned first, unsigned max, size_t budget) : m_budget(budget), m_max(max)
    {
        // Where the system cannot tell about disk reads, start with all.
        bool can_tell = sys::thread_block_reads().has_value();
        std::lock_guard lock(m_mutex);
        add_helpers(can_tell ? first : max);
    }
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    void submit(DirTask& task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_waiting.push_back(&task);
        }
        m_work.notify_one();
    }

    // Returns once `task` is listed; lists it here when no helper has begun,
    // so the walk never waits for helpers that are held back by the budget.
    void await(DirTask& task)
    {
        std::unique_lock lock(m_mutex);
        if (task.state == TaskState::waiting) {
            auto it = std::find(m_waiting.rbegin(), m_waiting.rend(), &task);
            if (it != m_waiting.rend())
                m_waiting.erase(std::next(it).base());
            task.state = TaskState::claimed;
            lock.unlock();
            list_task(task, m_stopping);
            lock.lock();
            size_t added = publish(task);
            lock.unlock();
            wake_helpers(added);
            return;
        }
        m_awaited = &task;
        m_listed.wait(lock, [&] { return task.state == TaskState::listed; });
        m_awaited = nullptr;
    }

    // The walk is done with a listing of `entries` entries.
    void release(size_t entries)
    {
        size_t wake = 0;
        {
            std::lock_guard lock(m_mutex);
            bool was_full = m_buffered >= m_budget;
            m_buffered -= std::min(m_buffered, entries + 1);
            if (was_full && m_buffered < m_budget)
                wake = m_waiting.size();
        }
        wake_helpers(wake);
    }

    // Ends the helpers; tasks they hold are left unfinished. Must run before
    // any task a helper might still touch is destroyed.
    void stop()
    {
        m_stopping.store(true);
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        // No helper is added once m_stop is set, so the list stays put.
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
        m_threads.clear();
    }

private:
    // Under the lock.
    void add_helpers(size_t count)
    {
        count = std::min<size_t>(count, m_max - m_threads.size());
        try {
            for (size_t i = 0; i < count; ++i)
                m_threads.emplace_back([this] { helper_loop(); });
        } catch (const std::system_error&) {
            // Fewer helpers only make the walk slower; the walk lists what
            // nobody has taken itself, so it goes on even with none.
        }
        m_helper_count.store(m_threads.size());
    }

    void helper_loop()
    {
        std::optional<uint64_t> reads_before = sys::thread_block_reads();
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] { return m_stop || (!m_waiting.empty() && m_buffered < m_budget); });
            if (m_stop)
                return;
            DirTask* task = m_waiting.back();
            m_waiting.pop_back();
            task->state = TaskState::claimed;
            lock.unlock();
            list_task(*task, m_stopping);
            bool read_disk = false;
            if (reads_before && m_threads_grown.load(std::memory_order_relaxed) == false) {
                std::optional<uint64_t> reads = sys::thread_block_reads();
                read_disk = reads && *reads > *reads_before;
                reads_before = reads;
            }
            lock.lock();
            if (m_stop)
                return;
            if (read_disk && !m_threads_grown.exchange(true))
                add_helpers(m_max);
            size_t added = publish(*task);
            bool awaited = m_awaited == task;
            lock.unlock();
            // Wake-ups are counted out: each one costs a context switch, and
            // waking every helper for every folder would cost more than the
            // listings themselves once the caches are warm.
            if (awaited)
                m_listed.notify_one();
            wake_helpers(added > 0 ? added - 1 : 0);
            lock.lock();
        }
    }

    void wake_helpers(size_t count)
    {
        count = std::min<size_t>(count, m_helper_count.load());
        for (size_t i = 0; i < count; ++i)
            m_work.notify_one();
    }

    // Under the lock: the task is listed and its subdirectories may be read.
    size_t publish(DirTask& task)
    {
        m_buffered += task.entries.size() + 1;
        for (auto& child : task.children)
            m_waiting.push_back(child.get());
        task.state = TaskState::listed;
        return task.children.size();
    }

    const size_t m_budget;
    const unsigned m_max;
    std::atomic<size_t> m_helper_count{0};
    std::atomic<bool> m_threads_grown{false};
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_listed;
    std::vector<DirTask*> m_waiting; // guarded by m_mutex; top is back()
    DirTask* m_awaited = nullptr;    // guarded by m_mutex: the listing the walk waits for
    size_t m_buffered = 0;           // guarded by m_mutex
    bool m_stop = false;             // guarded by m_mutex
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
};

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

bool larger_first(const ScanItem& a, const ScanItem& b) { return a.bytes > b.bytes; }

// One scan's working state. The listings ahead of the walk belong to
// `m_stack` and `m_current`; `m_read_ahead` is declared last so that its
// helpers are stopped before any of them is destroyed.
class Walk {
public:
    Walk(const std::shared_ptr<AppContext>& ctx, Path root)
        : m_ctx(ctx), m_root(std::move(root)), m_last_report(Clock::now()),
          m_read_ahead(first_helpers, max_helpers, read_ahead_entries)
    {
    }

    // The inventory, or the failure text (only cancellation fails a walk).
    std::expected<ScanResult, std::string> run()
    {
        m_stack.push_back(std::make_unique<DirTask>(m_root));
        m_read_ahead.submit(*m_stack.back());

        while (!m_stack.empty()) {
            if (m_ctx->cancel_requested.load())
                return cancelled();
            if (m_dirs_listed >= directory_limit || m_result.files >= file_limit) {
                m_result.truncated = true;
                add_limit_warning();
                break;
            }
            m_current = std::move(m_stack.back());
            m_stack.pop_back();
            m_tally.take_directory();
            DirTask& task = *m_current;
            m_read_ahead.await(task);

            if (task.open_error != 0) {
                m_result.warnings.push_back(relocate::display_text(task.path) + ": " +
                                            relocate::os_error_text(task.open_error));
                ++m_dirs_listed;
                m_read_ahead.release(0);
                continue;
            }
            size_t next_child = 0;
            for (ScannedEntry& entry : task.entries) {
                if (m_ctx->cancel_requested.load())
                    return cancelled();
                switch (entry.kind) {
                case EntryKind::passed_over: break;
                case EntryKind::unreadable:
                case EntryKind::type_failed: m_result.warnings.push_back(relocate::os_error_text(entry.err)); break;
                case EntryKind::directory:
                    m_stack.push_back(std::move(task.children[next_child++]));
                    m_tally.push_directory(entry.name);
                    break;
                case EntryKind::identity_failed:
                    m_result.warnings.push_back(relocate::display_text(relocate::join(task.path, entry.name)) + ": " +
                                                (entry.err != 0 ? relocate::os_error_text(entry.err)
                                                                : std::string(not_regular_file_text)));
                    break;
                case EntryKind::file: count_file(task, entry); break;
                }
                if (m_result.files >= file_limit) {
                    m_result.truncated = true;
                    // The directories this listing did not hand over stay
                    // with the task; the helpers must leave them first.
                    m_read_ahead.stop();
                    break;
                }
            }
            ++m_dirs_listed;
            m_read_ahead.release(task.entries.size());
        }
        m_read_ahead.stop();

        if (m_result.truncated)
            add_limit_warning();
        std::stable_sort(m_items.begin(), m_items.end(), larger_first);
        if (m_items.size() > listed_limit)
            m_items.resize(listed_limit);
        for (size_t i = 0; i < m_items.size(); ++i)
            m_items[i].id = i;
        if (Clock::now() - m_last_report > progress_interval)
            update_progress(*m_ctx, scanning_text, m_result.files, m_result.bytes, m_root);
        m_result.root = relocate::display_text(m_root);
        m_result.items = std::move(m_items);
        m_result.breakdown = std::make_shared<const FolderBreakdown>(m_tally.finish(m_result.root));
        return std::move(m_result);
    }

private:
    std::unexpected<std::string> cancelled()
    {
        m_read_ahead.stop();
        return std::unexpected(std::string(scan_cancelled_text));
    }

    // The limit warning stands once in every truncated result. Remembered
    // as a flag, not looked up in the texts: a warning about a folder that
    // happens to be named "Scan limit" must not stand in for it.
    void add_limit_warning()
    {
        if (m_limit_warned)
            return;
        m_limit_warned = true;
        m_result.warnings.emplace_back(limit_warning);
    }

    void count_file(const DirTask& task, const ScannedEntry& entry)
    {
        uint64_t length = entry.identity.length;
        ++m_result.files;
        m_result.bytes = saturating_add(m_result.bytes, length);
        m_tally.add_file(entry.name, length);

        // A file can only reach the final list while fewer than 3000 files
        // met before it are at least as large: ties keep walk order. So the
        // text of a path is only built for files that pass that test.
        bool candidate = false;
        if (m_largest.size() < listed_limit) {
            m_largest.push(length);
            candidate = true;
        } else if (length > m_largest.top()) {
            m_largest.pop();
            m_largest.push(length);
            candidate = true;
        }
        Path path;
        if (candidate) {
            path = relocate::join(task.path, entry.name);
            ScanItem& item = m_items.emplace_back();
            item.path = relocate::display_text(path);
            if (item.path != path)
                item.raw_path = path;
            item.name = relocate::display_text(entry.name);
            item.bytes = length;
            item.category = std::string(category_of(entry.name));
            item.identity = entry.identity;
        }

        if (m_result.files % progress_step == 0) {
            auto now = Clock::now();
            if (now - m_last_report > progress_interval) {
                if (!candidate)
                    path = relocate::join(task.path, entry.name);
                update_progress(*m_ctx, scanning_text, m_result.files, m_result.bytes, path);
                m_last_report = now;
            }
        }

        if (m_items.size() > buffer_high_mark) {
            std::stable_sort(m_items.begin(), m_items.end(), larger_first);
            m_items.resize(listed_limit);
        }
    }

    std::shared_ptr<AppContext> m_ctx;
    Path m_root;
    ScanResult m_result;
    std::vector<ScanItem> m_items;
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> m_largest;
    uint32_t m_dirs_listed = 0;
    bool m_limit_warned = false;
    Clock::time_point m_last_report;
    std::vector<std::unique_ptr<DirTask>> m_stack;
    std::unique_ptr<DirTask> m_current;
    FolderTally m_tally; // mirrors m_stack: a push or pop there is reported here
    ReadAhead m_read_ahead;
};

} // namespace

bool is_skipped_name(std::string_view name)
{
    if (name.starts_with('.'))
        return true;
    if (name == "System" || name == "Applications" || name == "Library" || name == "node_modules")
        return true;
    for (std::string_view suffix : {".app", ".framework", ".photoslibrary", ".bundle"})
        if (name.ends_with(suffix))
            return true;
    return false;
}

std::string_view category_of(std::string_view path)
{
    std::string_view name = relocate::last_name(path);
    size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos && dot != 0) {
        std::string_view raw = name.substr(dot + 1);
        if (relocate::is_valid_utf8(raw)) {
            // Unicode lower-casing, as far as it can produce one of the
            // extensions below: ASCII letters, and the Kelvin sign, which
            // lower-cases to a plain "k". Any other non-ASCII character
            // leaves a text that matches none of them.
            for (size_t i = 0; i < raw.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(raw[i]);
                if (c < 0x80) {
                    ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                } else if (raw.substr(i, 3) == "\xE2\x84\xAA") {
                    ext += 'k';
                    i += 2;
                } else {
                    ext += '\x80'; // a character no extension below contains
                }
            }
        }
    }
    if (ext == "dmg" || ext == "pkg" || ext == "iso")
        return "安装文件";
    if (ext == "zip" || ext == "7z" || ext == "tar" || ext == "gz")
        return "压缩包";
    if (ext == "mp4" || ext == "mov" || ext == "mkv")
        return "视频";
    if (ext == "log")
        return "日志";
    return "其他文件";
}

void scan_folder(const Path& folder, const std::shared_ptr<AppContext>& ctx)
{
    auto canonical = sys::canonicalize(folder);
    if (!canonical) {
        finish_job(*ctx, std::unexpected(canonical.error().text));
        return;
    }
    auto status = sys::stat(*canonical);
    if (!status) {
        finish_job(*ctx, std::unexpected(status.error().text));
        return;
    }
    if (!S_ISDIR(status->st_mode)) {
        finish_job(*ctx, std::unexpected(std::string(not_directory_text)));
        return;
    }

    std::expected<ScanResult, std::string> result = Walk(ctx, *canonical).run();
    if (!result) {
        finish_job(*ctx, std::unexpected(std::move(result.error())));
        return;
    }
    nlohmann::json summary = nlohmann::json::object();
    summary["bytes"] = result->bytes;
    summary["files"] = result->files;
    summary["listed"] = result->items.size();
    summary["warnings"] = result->warnings;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan = std::make_shared<const ScanResult>(std::move(*result));
    }
    finish_job(*ctx, std::move(summary));
}

relocate::Status start_scan(const std::shared_ptr<AppContext>& ctx)
{
    Path chosen;
    {
        std::lock_guard lock(ctx->mutex);
        if (!ctx->state.scan_root)
            return relocate::failure(std::string(no_scan_root_text));
        chosen = *ctx->state.scan_root;
    }
    auto folder = check_location(chosen, location_policy(*ctx));
    if (!folder)
        return std::unexpected(folder.error());
    if (auto begun = begin_job(*ctx, "scan"); !begun)
        return begun;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan.reset();
    }
    spawn_job_worker(ctx, [ctx, folder = std::move(*folder)] { scan_folder(folder, ctx); });
    return {};
}

} // namespace roomwise
