/*
 * Builds the shared application context, either backed by a data folder whose loaded history
 * becomes the initial state or held only in memory with no data folder. It reports the home folder
 * and the volume roots, using test overrides when they are set and otherwise the HOME environment
 * variable and the platform. snapshot_json copies the state under the context's mutex, then writes
 * it outside the lock as one compact JSON object.
 */
#include "roomwise/app_state.h"

#include <cstdlib>

namespace roomwise {

AppContext::AppContext(Path data_folder_, std::vector<Job> history, Platform& platform_)
    : history_store(HistoryStore::data_folder)
    , data_folder(std::move(data_folder_))
    , platform(platform_)
    , folder(data_folder)
{
    // The loaded history seeds the state; later jobs are added to this same list.
    state.history = std::move(history);
}

AppContext::AppContext(Platform& platform_)
    : history_store(HistoryStore::memory)
    , platform(platform_)
{
}

std::optional<Path> AppContext::home() const
{
    // Once an override is set, the environment is never consulted.
    if (m_home_overridden)
        return m_home_override;
    const char* home = std::getenv("HOME");
    // An unset HOME yields no home rather than an empty path.
    if (home == nullptr)
        return std::nullopt;
    return Path(home);
}

std::vector<Path> AppContext::volume_roots() const
{
    if (m_volume_roots)
        return *m_volume_roots;
    return platform.volume_roots();
}

std::string snapshot_json(AppContext& ctx)
{
    // Copy under the lock, serialise outside it: workers' progress updates
    // wait only for the copy.
    std::optional<std::string> scan_root, source, destination;
    std::shared_ptr<const ScanResult> scan;
    Job job;
    std::vector<Job> history;
    {
        std::lock_guard lock(ctx.mutex);
        const AppState& s = ctx.state;
        if (s.scan_root)
            scan_root = relocate::display_text(*s.scan_root);
        if (s.source)
            source = relocate::display_text(*s.source);
        if (s.destination)
            destination = relocate::display_text(*s.destination);
        scan = s.scan;
        job = s.job;
        history = s.history;
    }

    JsonWriter w(JsonStyle::compact);
    // Rough size guess of 256 bytes per scan item plus one, and 1024 per history entry; e.g. 10
    // items and 2 entries reserve 256*11 + 2*1024 = 4864 bytes.
    w.reserve(256 * (1 + (scan ? scan->items.size() : 0)) + 1024 * history.size());
    auto optional_text = [&](const std::optional<std::string>& t) {
        if (t)
            w.value(*t);
        else
            w.null();
    };
    // Keys come out in this fixed order; a missing folder or scan is written as null, never
    // omitted.
    w.begin_object();
    w.key("scan_root");
    optional_text(scan_root);
    w.key("source");
    optional_text(source);
    w.key("destination");
    optional_text(destination);
    w.key("scan");
    if (scan)
        write_scan_result(w, *scan);
    else
        w.null();
    w.key("job");
    write_job(w, job);
    w.key("history").begin_array();
    for (const auto& entry : history)
        write_job(w, entry);
    w.end_array();
    w.end_object();
    return w.take();
}

} // namespace roomwise
