#include "roomwise/breakdown.h"

#include "roomwise/app_state.h"
#include "roomwise/naming_rules.h"
#include "roomwise/scan.h"

#include "relocate-core/numbers.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace roomwise {

namespace {

constexpr uint32_t no_slot = std::numeric_limits<uint32_t>::max();

using relocate::saturating_add;

uint64_t sum_of(const std::array<uint64_t, 5>& bytes)
{
    uint64_t total = 0;
    for (uint64_t b : bytes)
        total = saturating_add(total, b);
    return total;
}

// The category with the most bytes; earlier categories win ties, and a
// folder of empty files counts as "其他文件".
std::string_view dominant(const std::array<uint64_t, 5>& bytes)
{
    size_t best = other_files_index;
    uint64_t most = 0;
    for (size_t k = 0; k < bytes.size(); ++k) {
        if (bytes[k] > most) {
            most = bytes[k];
            best = k;
        }
    }
    return category_names[best];
}

void write_node(JsonWriter& w, const FolderNode& node)
{
    w.begin_object();
    w.key("bytes").value(node.bytes);
    w.key("category").value(node.category);
    w.key("children").begin_array();
    for (const FolderNode& child : node.children)
        write_node(w, child);
    w.end_array();
    w.key("files").value(node.files);
    w.key("name").value(node.name);
    w.key("rest").value(node.rest);
    w.end_object();
}

} // namespace

size_t category_index(std::string_view category)
{
    for (size_t k = 0; k < category_names.size(); ++k)
        if (category_names[k] == category)
            return k;
    return other_files_index;
}

FolderTally::FolderTally(size_t expected_folders)
{
    m_nodes.reserve(expected_folders + 1);
    m_nodes.emplace_back();
    m_queued.push_back(0);
    for (size_t k = 0; k < category_names.size(); ++k)
        m_categories[k].category = category_names[k];
}

void FolderTally::push_directory(std::string_view name)
{
    Node& node = m_nodes.emplace_back();
    node.name_at = static_cast<uint32_t>(m_names.size());
    node.name_size = static_cast<uint32_t>(name.size());
    node.parent = m_current;
    m_names.append(name);
    m_queued.push_back(static_cast<uint32_t>(m_nodes.size() - 1));
}

void FolderTally::take_directory()
{
    if (m_queued.empty())
        return; // BUG: the walk took more directories than it queued
    m_current = m_queued.back();
    m_queued.pop_back();
}

void FolderTally::add_file(std::string_view name, uint64_t bytes)
{
    size_t k = category_index_of_name(name);
    Node& node = m_nodes[m_current];
    ++node.files;
    node.bytes[k] = saturating_add(node.bytes[k], bytes);
    ++m_categories[k].count;
    m_categories[k].bytes = saturating_add(m_categories[k].bytes, bytes);
}

FolderBreakdown FolderTally::finish(std::string root_text, size_t folder_limit)
{
    // A subdirectory is always queued after its parent, so one pass from the
    // back turns every folder's own totals into the totals of its subtree.
    for (size_t i = m_nodes.size(); i-- > 1;) {
        const Node& child = m_nodes[i];
        Node& parent = m_nodes[child.parent];
        parent.files = saturating_add(parent.files, child.files);
        for (size_t k = 0; k < child.bytes.size(); ++k)
            parent.bytes[k] = saturating_add(parent.bytes[k], child.bytes[k]);
    }
    std::vector<uint64_t> totals(m_nodes.size());
    for (size_t i = 0; i < m_nodes.size(); ++i)
        totals[i] = sum_of(m_nodes[i].bytes);

    // A folder is never smaller than a subfolder, in bytes or in files, and
    // comes before it in the queue; so the largest folders under this order
    // always include every ancestor of each, and form one tree.
    auto larger = [&](uint32_t a, uint32_t b) {
        if (totals[a] != totals[b])
            return totals[a] > totals[b];
        if (m_nodes[a].files != m_nodes[b].files)
            return m_nodes[a].files > m_nodes[b].files;
        return a < b;
    };
    std::vector<uint32_t> kept;
    for (size_t i = 1; i < m_nodes.size(); ++i)
        if (m_nodes[i].files > 0)
            kept.push_back(static_cast<uint32_t>(i));
    if (kept.size() > folder_limit) {
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(folder_limit), kept.end(), larger);
        kept.resize(folder_limit);
    }
    std::sort(kept.begin(), kept.end());
    kept.insert(kept.begin(), 0);

    std::vector<uint32_t> slot_of(m_nodes.size(), no_slot);
    for (size_t s = 0; s < kept.size(); ++s)
        slot_of[kept[s]] = static_cast<uint32_t>(s);
    std::vector<FolderNode> flat(kept.size());
    std::vector<std::vector<uint32_t>> child_slots(kept.size());
    for (size_t s = 1; s < kept.size(); ++s) {
        uint32_t parent_slot = slot_of[m_nodes[kept[s]].parent];
        if (parent_slot == no_slot)
            continue; // BUG: the order above keeps every ancestor
        child_slots[parent_slot].push_back(static_cast<uint32_t>(s));
    }

    // Children have later slots than their parents: build from the back so
    // each folder takes its finished subfolders.
    for (size_t s = kept.size(); s-- > 0;) {
        const Node& node = m_nodes[kept[s]];
        FolderNode& out = flat[s];
        out.name = relocate::display_text(std::string_view(m_names).substr(node.name_at, node.name_size));
        out.bytes = totals[kept[s]];
        out.files = node.files;
        out.category = dominant(node.bytes);
        if (child_slots[s].empty())
            continue;
        std::array<uint64_t, 5> rest_bytes = node.bytes;
        uint64_t rest_files = node.files;
        for (uint32_t c : child_slots[s]) {
            const Node& child = m_nodes[kept[c]];
            rest_files -= std::min(rest_files, child.files);
            for (size_t k = 0; k < rest_bytes.size(); ++k)
                rest_bytes[k] -= std::min(rest_bytes[k], child.bytes[k]);
            out.children.push_back(std::move(flat[c]));
        }
        if (rest_files > 0) {
            FolderNode& rest = out.children.emplace_back();
            rest.name = rest_folder_name;
            rest.bytes = sum_of(rest_bytes);
            rest.files = rest_files;
            rest.category = dominant(rest_bytes);
            rest.rest = true;
        }
        std::stable_sort(out.children.begin(), out.children.end(), [](const FolderNode& a, const FolderNode& b) {
            if (a.bytes != b.bytes)
                return a.bytes > b.bytes;
            return !a.rest && b.rest;
        });
    }

    FolderBreakdown result;
    result.root = std::move(root_text);
    result.folders = std::move(flat[0]);
    result.categories = m_categories;
    result.folder_nodes = 0;
    std::vector<const FolderNode*> pending{&result.folders};
    while (!pending.empty()) {
        const FolderNode* node = pending.back();
        pending.pop_back();
        ++result.folder_nodes;
        for (const FolderNode& child : node->children)
            pending.push_back(&child);
    }
    return result;
}

void write_breakdown(JsonWriter& w, const FolderBreakdown& breakdown)
{
    w.begin_object();
    w.key("categories").begin_array();
    for (const CategoryTotal& total : breakdown.categories) {
        w.begin_object();
        w.key("bytes").value(total.bytes);
        w.key("category").value(total.category);
        w.key("count").value(total.count);
        w.end_object();
    }
    w.end_array();
    w.key("folders");
    write_node(w, breakdown.folders);
    w.key("root").value(breakdown.root);
    w.end_object();
}

std::string breakdown_json(const FolderBreakdown& breakdown)
{
    JsonWriter w;
    w.reserve(64 + breakdown.folder_nodes * 96);
    write_breakdown(w, breakdown);
    return w.take();
}

} // namespace roomwise

namespace roomwise {

std::string breakdown_command(AppContext& ctx)
{
    std::shared_ptr<const ScanResult> scan;
    {
        std::lock_guard lock(ctx.mutex);
        scan = ctx.state.scan;
    }
    if (!scan || !scan->breakdown)
        return "null";
    return breakdown_json(*scan->breakdown);
}

relocate::Status reveal_item(AppContext& ctx, uint64_t id)
{
    std::shared_ptr<const ScanResult> scan;
    {
        std::lock_guard lock(ctx.mutex);
        scan = ctx.state.scan;
    }
    if (!scan)
        return relocate::failure(std::string(reveal_no_scan_text));
    // Ids are positions in the list; the check of the id itself keeps a
    // list that is not in id order from answering with another file.
    if (id >= scan->items.size() || scan->items[id].id != id)
        return relocate::failure(std::string(reveal_unknown_text));
    const ScanItem& item = scan->items[id];
    // The path's own bytes, so names that are not UTF-8 are found too; a
    // file that is no longer there is reported instead of opening an empty
    // window.
    const Path& path = path_of(item);
    if (auto identity = file_identity(path); !identity)
        return relocate::failure(item.path + ": " + identity.error().text);
    return ctx.platform.reveal(path);
}

} // namespace roomwise
