#pragma once

// Where the space of a scanned folder goes: totals per folder and per
// category, gathered during the scan's own walk and kept beside the
// inventory as a small tree of the largest folders.

#include "relocate-core/error.h"
#include "relocate-core/paths.h"
#include "roomwise/json_writer.h"
#include "roomwise/naming_rules.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomwise {

// The name of the node that sums what a folder holds outside its kept
// subfolders: its own files and its smaller subfolders.
inline constexpr std::string_view rest_folder_name = "其他";

// Folders kept in a breakdown besides the root; every kept folder may add
// one "其他" node, so a tree holds at most about twice as many nodes.
inline constexpr size_t breakdown_folder_limit = 2000;

struct CategoryTotal {
    std::string_view category;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct FolderNode {
    std::string name; // display text of the folder's own name; "" for the root
    uint64_t bytes = 0;
    uint64_t files = 0;
    std::string_view category; // the category holding most of its bytes
    bool rest = false;         // the "其他" node of its parent
    std::vector<FolderNode> children; // largest first
};

struct FolderBreakdown {
    std::string root; // display text of the scanned folder
    FolderNode folders;
    std::array<CategoryTotal, 5> categories; // in `category_names` order
    size_t folder_nodes = 0; // nodes in `folders`, the root included
};

// Accounting fed by a depth-first walk that keeps its pending directories on
// a last-in-first-out stack: it mirrors that stack, so the walk only reports
// what it already does. Memory grows with the directories the walk queues,
// which its own folder limit bounds.
class FolderTally {
public:
    // The root is queued already. Room for `expected_folders` is set aside
    // at once: growing step by step would copy the nodes and touch twice
    // the memory, and what is set aside but never reached costs nothing.
    explicit FolderTally(size_t expected_folders = 0);

    // A subdirectory of the directory being walked was queued.
    void push_directory(std::string_view name);
    // The walk took the most recently queued directory.
    void take_directory();
    // A counted regular file inside the directory being walked.
    void add_file(std::string_view name, uint64_t bytes);

    // The tree of at most `folder_limit` largest folders (plus the root and
    // the "其他" nodes) and the category totals. Folders without any counted
    // file are left out. Called once, when the walk has ended: it sums the
    // folders into their parents in place.
    FolderBreakdown finish(std::string root_text, size_t folder_limit = breakdown_folder_limit);

private:
    struct Node {
        uint32_t parent = 0;
        uint32_t name_at = 0; // the name's raw bytes in m_names
        uint32_t name_size = 0;
        uint64_t files = 0;
        std::array<uint64_t, 5> bytes{}; // per category
    };
    std::vector<Node> m_nodes;
    std::string m_names; // every queued folder's name, one after the other
    std::vector<uint32_t> m_queued;
    uint32_t m_current = 0;
    std::array<CategoryTotal, 5> m_categories{};
};

// Index of a category text in `category_names`.
size_t category_index(std::string_view category);

class AppContext;

// `breakdown`: the current inventory's folder and category totals as JSON,
// or "null" when there is no inventory.
std::string breakdown_command(AppContext& ctx);

// `reveal`: shows the inventory item `id` in the file manager. Only items of
// the current inventory can be shown; the page never hands over a path.
relocate::Status reveal_item(AppContext& ctx, uint64_t id);

inline constexpr std::string_view reveal_no_scan_text = "请先扫描";
inline constexpr std::string_view reveal_unknown_text = "这个文件不在当前的扫描结果中";

// The compact JSON answer of the `breakdown` command.
void write_breakdown(JsonWriter& w, const FolderBreakdown& breakdown);
std::string breakdown_json(const FolderBreakdown& breakdown);

} // namespace roomwise
