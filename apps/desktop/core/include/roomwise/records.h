#pragma once

// Records that the snapshot, the history and the inventory share, with their
// declared key order.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "relocate-core/progress.h"
#include "roomwise/job_words.h"
#include "roomwise/json_writer.h"
#include "roomwise/relocation_report.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <variant>
#include <vector>

namespace roomwise {

using relocate::Path;

struct FolderBreakdown;

// A finished job's report. A relocation's report stays typed until it is
// written. The other workers build theirs as JSON, and a report read back
// from the history file stays JSON: that is its stored form, and an entry an
// earlier version wrote is kept as it was written rather than forced into a
// type that may not hold it.
class JobResult {
public:
    // Made implicitly from what a worker returns as its outcome.
    JobResult() = default; // no report (null)
    JobResult(nlohmann::json value) : m_value(std::move(value)) {}
    JobResult(std::nullptr_t) {}
    JobResult(RelocationReport report) : m_value(std::move(report)) {}

    bool is_null() const;
    // The relocation's report, when the job is one that passed in this run.
    const RelocationReport* relocation() const { return std::get_if<RelocationReport>(&m_value); }
    // The report as JSON, when it is held as JSON.
    const nlohmann::json* stored() const { return std::get_if<nlohmann::json>(&m_value); }
    // The report as JSON: as stored, or the relocation's report converted.
    nlohmann::json to_json() const;

    bool operator==(const JobResult&) const = default;

private:
    std::variant<nlohmann::json, RelocationReport> m_value{nlohmann::json(nullptr)};
};

// One job: the current job and a history entry alike.
struct Job {
    uint64_t id = 0;
    JobKindWord kind;
    JobStatusWord status;
    // What the job says: a sentence for the user, or nothing while `phase`
    // is set (below).
    std::string message;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string path;
    JobResult result;
    // While a relocation reports its progress, the phase it is in; the front
    // ends word it themselves. Written as "message" in its place.
    std::optional<relocate::Phase> phase;

    bool operator==(const Job&) const = default;
};

// What must not change about a file between the scan and the move to the Trash.
struct FileIdentity {
    uint64_t length = 0;
    unsigned __int128 modified = 0; // nanoseconds since 1970; 0 before it
    uint64_t device = 0;
    uint64_t inode = 0;
    // Change time in nanoseconds (0 before 1970). Held in memory only, never
    // written: it catches a file rewritten in place with its size and
    // modification time put back, which the four written fields cannot.
    unsigned __int128 changed = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct ScanItem {
    uint64_t id = 0;
    std::string path; // display text
    std::string name; // display text
    Path raw_path;    // the path's bytes, in memory only; empty: `path` is the path itself
    uint64_t bytes = 0;
    std::string category;
    FileIdentity identity;
};

struct ScanResult {
    std::string root; // display text of the canonical scanned folder
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::vector<ScanItem> items;
    std::vector<std::string> warnings;
    bool truncated = false;
    // Folder and category totals of the same walk; not part of the JSON
    // form, and dropped together with the inventory.
    std::shared_ptr<const FolderBreakdown> breakdown;
};

inline constexpr std::string_view not_regular_file_text = "only regular, non-symlink files can be selected";

// The identity of the path itself (a final symbolic link is not followed).
relocate::Result<FileIdentity> file_identity(const Path& path);
FileIdentity identity_from_stat(const struct stat& st);

// The path to act on: the bytes when known, else the text (always the same
// for UTF-8 names).
inline const Path& path_of(const ScanItem& item) { return item.raw_path.empty() ? item.path : item.raw_path; }

// The job's "message" as written: the phase's word while a phase is set.
std::string_view message_word(const Job& job);

void write_job(JsonWriter& w, const Job& job);
void write_identity(JsonWriter& w, const FileIdentity& id);
void write_scan_item(JsonWriter& w, const ScanItem& item);
void write_scan_result(JsonWriter& w, const ScanResult& scan);

} // namespace roomwise
