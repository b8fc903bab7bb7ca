/*
 * Derives a comparable identity for a regular file from its stat data, and writes jobs, identities
 * and scan results as JSON through JsonWriter. file_identity uses lstat and refuses anything that
 * is not a regular file. identity_from_stat turns times into nanosecond counts. write_scan_result
 * sizes the writer's buffer up front, then nests write_scan_item and write_identity for each item.
 */
#include "roomwise/records.h"

#include "relocate-core/sys.h"

#include <sys/stat.h>

namespace roomwise {

FileIdentity identity_from_stat(const struct stat& st)
{
    FileIdentity id;
    id.length = static_cast<uint64_t>(st.st_size);
    const struct timespec& mt = relocate::sys::mtime_of(st);
    // Times before 1970 leave modified unset here. Otherwise the value is seconds times 10^9 plus
    // nanoseconds, so 2 s and 5 ns gives 2000000005, held in 128 bits so it cannot overflow.
    if (mt.tv_sec >= 0)
        id.modified = static_cast<unsigned __int128>(mt.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(mt.tv_nsec);
    // The device number is the system's signed 32-bit value widened with sign
    // extension, so the same disk gives the same number on every platform.
    id.device = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
    id.inode = static_cast<uint64_t>(st.st_ino);
#if defined(__APPLE__)
    const struct timespec& ct = st.st_ctimespec;
#else
    const struct timespec& ct = st.st_ctim;
#endif
    // The status-change time follows the same rule, though write_identity does not emit it.
    if (ct.tv_sec >= 0)
        id.changed = static_cast<unsigned __int128>(ct.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(ct.tv_nsec);
    return id;
}

relocate::Result<FileIdentity> file_identity(const Path& path)
{
    auto st = relocate::sys::lstat(path);
    if (!st)
        return std::unexpected(st.error());
    // lstat does not follow a final link, so a symlink fails here as not a regular file.
    if (!S_ISREG(st->st_mode))
        return relocate::failure(std::string(not_regular_file_text));
    return identity_from_stat(*st);
}

bool JobResult::is_null() const
{
    // Only a stored JSON null counts; a relocation report held in m_value is never null.
    const auto* stored = std::get_if<nlohmann::json>(&m_value);
    return stored != nullptr && stored->is_null();
}

nlohmann::json JobResult::to_json() const
{
    if (const auto* report = relocation())
        return report->to_json();
    return std::get<nlohmann::json>(m_value);
}

std::string_view message_word(const Job& job)
{
    // A job with a phase reports the phase's word, otherwise its free-text message.
    return job.phase ? relocate::phase_word(*job.phase) : std::string_view(job.message);
}

void write_job(JsonWriter& w, const Job& job)
{
    w.begin_object();
    w.key("id").value(job.id);
    w.key("kind").value(job.kind.word());
    w.key("status").value(job.status.word());
    w.key("message").value(message_word(job));
    w.key("files").value(job.files);
    w.key("bytes").value(job.bytes);
    w.key("path").value(job.path);
    w.key("result");
    // A stored JSON value is written as is; otherwise the result is converted to JSON first.
    if (const auto* stored = job.result.stored())
        w.value(*stored);
    else
        w.value(job.result.to_json());
    w.end_object();
}

void write_identity(JsonWriter& w, const FileIdentity& id)
{
    w.begin_object();
    w.key("length").value(id.length);
    w.key("modified").value(id.modified);
    w.key("device").value(id.device);
    w.key("inode").value(id.inode);
    w.end_object();
}

void write_scan_item(JsonWriter& w, const ScanItem& item)
{
    w.begin_object();
    w.key("id").value(item.id);
    w.key("path").value(item.path);
    w.key("name").value(item.name);
    w.key("bytes").value(item.bytes);
    w.key("category").value(item.category);
    w.key("identity");
    write_identity(w, item.identity);
    w.end_object();
}

void write_scan_result(JsonWriter& w, const ScanResult& scan)
{
    // The items are nearly all of the text: room for them at once instead of
    // growing by doubling, which copies the text and touches twice the
    // memory. About 200 bytes of keys and numbers per item besides its texts.
    size_t estimate = w.str().size() + 256 + scan.root.size();
    // An item with a 40-byte path and a 10-byte name adds 250 bytes to the estimate.
    for (const auto& item : scan.items)
        estimate += item.path.size() + item.name.size() + 200;
    // A 20-character warning adds 24.
    for (const auto& warning : scan.warnings)
        estimate += warning.size() + 4;
    w.reserve(estimate);
    w.begin_object();
    w.key("root").value(scan.root);
    w.key("files").value(scan.files);
    w.key("bytes").value(scan.bytes);
    w.key("items").begin_array();
    for (const auto& item : scan.items)
        write_scan_item(w, item);
    w.end_array();
    w.key("warnings").begin_array();
    for (const auto& warning : scan.warnings)
        w.value(warning);
    w.end_array();
    w.key("truncated").value(scan.truncated);
    w.end_object();
}

} // namespace roomwise
