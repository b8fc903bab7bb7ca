#include "roomwise/scan.h"

#include "relocate-core/sys.h"
#include "roomwise/breakdown.h"
#include "roomwise/jobs.h"
#include "roomwise/location.h"
#include "scan_read_ahead.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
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
constexpr std::string_view not_directory_text = "select a directory";
constexpr std::string_view no_scan_root_text = "请先选择扫描文件夹";
constexpr size_t other_files_index = 4; // "其他文件" in category_names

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
    Walk(const std::shared_ptr<AppContext>& ctx, Path root, const ScanOptions& options)
        : m_ctx(ctx), m_root(std::move(root)), m_options(options), m_last_report(now()),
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
            if (m_options.hook)
                m_options.hook(ScanPoint::directory_walked, task.path);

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
            update_progress(*m_ctx, scanning_text, m_result.files, m_result.bytes, m_root);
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
                update_progress(*m_ctx, scanning_text, m_result.files, m_result.bytes, *path);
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

    std::shared_ptr<AppContext> m_ctx;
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

bool is_skipped_name(std::string_view name)
{
    if (name.empty())
        return false;
    if (name.front() == '.')
        return true;
    // Most names end in none of the last letters below and start with none
    // of the first ones; they are told apart without any comparison.
    char first = name.front(), last = name.back();
    if (first != 'S' && first != 'A' && first != 'L' && first != 'n' && last != 'p' && last != 'k' && last != 'y' &&
        last != 'e')
        return false;
    if (name == "System" || name == "Applications" || name == "Library" || name == "node_modules")
        return true;
    for (std::string_view suffix : {".app", ".framework", ".photoslibrary", ".bundle"})
        if (name.ends_with(suffix))
            return true;
    return false;
}

namespace {

// An extension of at most three characters, lower-cased, as one number.
constexpr uint32_t extension_key(std::string_view lower)
{
    uint32_t key = 0;
    for (char c : lower)
        key = key << 8 | static_cast<unsigned char>(c);
    return key | static_cast<uint32_t>(lower.size()) << 24;
}

struct KnownExtension {
    uint32_t key;
    uint8_t category; // index in category_names
};
constexpr std::array<KnownExtension, 11> known_extensions = {{
    {extension_key("dmg"), 0},
    {extension_key("pkg"), 0},
    {extension_key("iso"), 0},
    {extension_key("zip"), 1},
    {extension_key("7z"), 1},
    {extension_key("tar"), 1},
    {extension_key("gz"), 1},
    {extension_key("mp4"), 2},
    {extension_key("mov"), 2},
    {extension_key("mkv"), 2},
    {extension_key("log"), 3},
}};

} // namespace

size_t category_index_of_name(std::string_view name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return other_files_index;
    std::string_view raw = name.substr(dot + 1);
    // Unicode lower-casing, as far as it can produce one of the extensions
    // above: ASCII letters, and the Kelvin sign, which lower-cases to a plain
    // "k". Any other non-ASCII character leaves a text that matches none of
    // them (an extension that is not valid UTF-8 counts as none, which is the
    // same category), and so does a text of more than three characters.
    if (raw.empty() || raw.size() > 3 * 3)
        return other_files_index;
    uint32_t key = 0;
    size_t length = 0;
    for (size_t i = 0; i < raw.size(); ++i, ++length) {
        if (length == 3)
            return other_files_index;
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80) {
            if (raw.substr(i, 3) != "\xE2\x84\xAA")
                return other_files_index;
            c = 'k';
            i += 2;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        key = key << 8 | c;
    }
    key |= static_cast<uint32_t>(length) << 24;
    for (const KnownExtension& known : known_extensions)
        if (known.key == key)
            return known.category;
    return other_files_index;
}

size_t category_index_of(std::string_view path)
{
    // The last component, as relocate::last_name finds it, without building
    // the list of every component.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return category_index_of_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string_view category_of(std::string_view path) { return category_names[category_index_of(path)]; }

void scan_folder(const Path& folder, const std::shared_ptr<AppContext>& ctx, const ScanOptions& options)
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

    std::expected<ScanResult, std::string> result = Walk(ctx, *canonical, options).run();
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

relocate::Status start_scan(const std::shared_ptr<AppContext>& ctx, ScanOptions options)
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
    spawn_job_worker(ctx, [ctx, folder = std::move(*folder), options = std::move(options)] {
        scan_folder(folder, ctx, options);
    });
    return {};
}

} // namespace roomwise
