#pragma once

// Records that the snapshot, the history and the inventory share, with their
// declared key order.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "roomwise/json_writer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace roomwise {

using relocate::Path;

struct FolderBreakdown;

// One job: the current job and a history entry alike.
struct Job {
    uint64_t id = 0;
    std::string kind;
    std::string status;
    std::string message;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string path;
    nlohmann::json result = nullptr;

    bool operator==(const Job&) const = default;
};

// What must not change about a file between the scan and the move to the Trash.
struct FileIdentity {
    uint64_t length = 0;
    unsigned __int128 modified = 0; // nanoseconds since 1970; 0 before it
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct ScanItem {
    uint64_t id = 0;
    std::string path; // display text
    std::string name; // display text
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

void write_job(JsonWriter& w, const Job& job);
void write_identity(JsonWriter& w, const FileIdentity& id);
void write_scan_item(JsonWriter& w, const ScanItem& item);
void write_scan_result(JsonWriter& w, const ScanResult& scan);

} // namespace roomwise
