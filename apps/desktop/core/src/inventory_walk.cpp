#include "inventory_walk.h"

#include "relocate-core/sys.h"
#include "roomwise/breakdown.h"
#include "roomwise/naming_rules.h"
#include "scan_read_ahead.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <queue>

namespace roomwise {

namespace {

namespace sys = relocate::sys;
using Clock = std::chrono::steady_clock;
using scan_detail::DirTask;
using scan_detail::EntryKind;
using scan_detail::ReadAhead;
using scan_detail::ScannedEntry;

constexpr uint32_t directory_limit = 50'000;
constexpr uint64_t file_limit = 200'000;
constexpr size_t listed_limit = 3000;
constexpr size_t buffer_high_mark = 6000;
constexpr uint64_t progress_step = 100;
constexpr auto progress_interval = std::chrono::milliseconds(150);

constexpr std::string_view scanning_text = "正在扫描";
constexpr std::string_view limit_warning = "Scan limit reached; choose a smaller folder for a complete inventory.";
constexpr std::string_view scan_cancelled_text = "scan cancelled";

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// A file that may still be among the largest: its path's bytes and what the
// listing told, the texts for the list only made for the files that stay.
struct Candidate {
    uint64_t bytes = 0;
    uint64_t order = 0; // the file's place in the walk
    Path path;
    size_t name_at = 0; // where the name begins in `path`
    FileIdentity identity;
};

// Larger first, ties in walk order: no two candidates compare equal.
bool larger_first(const Candidate& a, const Candidate& b)
{
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.order < b.order;
}

// Keeps the first `limit` of the largest, in no particular order: the
// partition costs a pass, where a sort of the whole buffer would cost
// several, and the walk order of the ties is kept by `order`.
void keep_largest(std::vector<Candidate>& candidates, size_t limit)
{
    if (candidates.size() <= limit)
        return;
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit), candidates.end(),
                     larger_first);
    candidates.resize(limit);
}

// One scan's working state. The listings ahead of the walk belong to
// `m_stack` and `m_current`; `m_read_ahead` is declared last so that its
// helpers are stopped before any of them is destroyed.
class Walk {
public:
    Walk(ScanProgress& progress, Path root, const ScanOptions& options)
        : m_progress(progress), m_root(std::move(root)), m_options(options), m_last_report(now()),
          m_tally(directory_limit), m_read_ahead(limits_of(options), options.hook)
    {
        // The buffer is cut back whenever it passes the mark: reserved once,
        // it is never moved, and pages it does not reach are never touched.
        m_candidates.reserve(buffer_high_mark + 1);
    }

    // The inventory, or the failure text (only cancellation fails a walk).
    std::expected<ScanResult, std::string> run()
    {
        // The root is listed by its whole path, never by its name alone.
        m_stack.push_back(std::make_unique<DirTask>(m_root, m_root.size()));
        m_read_ahead.submit(*m_stack.back());

        while (!m_stack.empty()) {
            if (m_progress.cancel_requested())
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
            if (m_options.hook)
                m_options.hook(ScanPoint::directory_walked, task.path);

            if (task.open_error != 0) {
                m_result.warnings.push_back(relocate::display_text(task.path) + ": " +
                                            relocate::os_error_text(task.open_error));
                ++m_dirs_listed;
                m_read_ahead.release(std::move(m_current));
                continue;
            }
            size_t next_child = 0;
            for (ScannedEntry& entry : task.entries) {
                if (m_progress.cancel_requested())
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
            m_read_ahead.release(std::move(m_current));
        }
        m_read_ahead.stop();

        if (m_result.truncated)
            add_limit_warning();
        keep_largest(m_candidates, listed_limit);
        std::sort(m_candidates.begin(), m_candidates.end(), larger_first);
        std::vector<ScanItem> items(m_candidates.size());
        for (size_t i = 0; i < m_candidates.size(); ++i) {
            Candidate& c = m_candidates[i];
            std::string_view name = std::string_view(c.path).substr(c.name_at);
            ScanItem& item = items[i];
            item.id = i;
            item.bytes = c.bytes;
            item.category = std::string(category_of(name));
            item.identity = c.identity;
            if (relocate::is_valid_utf8(c.path)) {
                // Almost every path: its texts are its bytes, and the name,
                // which begins after a separator, is valid with it.
                item.name = std::string(name);
                item.path = std::move(c.path);
            } else {
                item.path = relocate::display_text(c.path);
                item.name = relocate::display_text(Path(name));
                item.raw_path = std::move(c.path);
            }
        }
        m_candidates = {};
        if (now() - m_last_report > progress_interval) {
            m_progress.report(scanning_text, m_result.files, m_result.bytes, m_root);
            if (m_options.hook)
                m_options.hook(ScanPoint::progress_reported, m_root);
        }
        m_result.root = relocate::display_text(m_root);
        m_result.items = std::move(items);
        m_result.breakdown = std::make_shared<const FolderBreakdown>(m_tally.finish(m_result.root));
        return std::move(m_result);
    }

private:
    static scan_detail::ReadAheadLimits limits_of(const ScanOptions& options)
    {
        scan_detail::ReadAheadLimits limits = scan_detail::default_read_ahead_limits();
        if (options.helpers)
            limits.first_helpers = limits.max_helpers = *options.helpers;
        return limits;
    }

    Clock::time_point now() const { return m_options.clock ? m_options.clock() : Clock::now(); }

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
        // path is only joined for files that pass that test, and its texts
        // only for the files still listed when the walk ends.
        bool candidate = false;
        if (m_largest.size() < listed_limit) {
            m_largest.push(length);
            candidate = true;
        } else if (length > m_largest.top()) {
            m_largest.pop();
            m_largest.push(length);
            candidate = true;
        }
        const Path* path = nullptr; // the file's path, once joined
        if (candidate) {
            Candidate& c = m_candidates.emplace_back();
            c.bytes = length;
            c.order = m_result.files;
            c.path = relocate::join(task.path, entry.name);
            c.name_at = c.path.size() - entry.name.size();
            c.identity = entry.identity;
            path = &c.path;
        }

        if (m_result.files % progress_step == 0) {
            auto at = now();
            if (at - m_last_report > progress_interval) {
                Path joined;
                if (!path) {
                    joined = relocate::join(task.path, entry.name);
                    path = &joined;
                }
                m_progress.report(scanning_text, m_result.files, m_result.bytes, *path);
                m_last_report = at;
                if (m_options.hook)
                    m_options.hook(ScanPoint::progress_reported, *path);
            }
        }
        if (m_options.hook)
            m_options.hook(ScanPoint::file_counted, relocate::join(task.path, entry.name));

        if (m_candidates.size() > buffer_high_mark)
            keep_largest(m_candidates, listed_limit);
    }

    ScanProgress& m_progress;
    Path m_root;
    const ScanOptions& m_options;
    ScanResult m_result;
    std::vector<Candidate> m_candidates;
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

std::expected<ScanResult, std::string> walk_inventory(const Path& root, ScanProgress& progress,
                                                      const ScanOptions& options)
{
    return Walk(progress, root, options).run();
}

} // namespace roomwise
