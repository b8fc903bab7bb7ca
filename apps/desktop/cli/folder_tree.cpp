/*
 * Builds the text picture of a folder breakdown in two passes. A recursive walk from
 * breakdown.folders adds one Line per shown node, holding its size, its share of the root's bytes,
 * a bar and a label indented by level. Children past per_folder are folded into one summary row,
 * and the walk stops at options.depth. The second pass measures the widest size and share cells
 * and pads every row, and a header, to those widths.
 */
#include "folder_tree.h"

#include "text_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace roomwise::cli {

namespace {

// One row kept as separate cells, so that the column widths can be measured over all rows before
// any row is padded.
struct Line {
    std::string size;
    std::string share;
    std::string bar;
    std::string label;
};

std::string share_text(uint64_t part, uint64_t whole)
{
    // The share is always of `whole`, one decimal, and a zero total gives 0.0% instead of a
    // division by zero. For example, 250 of 1000 bytes gives "25.0%".
    double share = whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", share);
    return text;
}

std::string bar_text(uint64_t part, uint64_t whole, size_t width)
{
    // Rounds to the nearest cell: with width 16, 250 of 1000 bytes gives 4.0 + 0.5, so 4 cells are
    // filled.
    size_t filled = whole == 0 ? 0
                               : static_cast<size_t>(static_cast<double>(width) * static_cast<double>(part) /
                                                         static_cast<double>(whole) +
                                                     0.5);
    // Clamps a part larger than the whole, which would otherwise run past the bar's width.
    filled = std::min(filled, width);
    std::string bar;
    for (size_t i = 0; i < width; ++i)
        bar += i < filled ? "█" : "░";
    return bar;
}

} // namespace

std::string folder_tree_text(const FolderBreakdown& breakdown, const FolderTreeOptions& options)
{
    const uint64_t whole = breakdown.folders.bytes;
    std::vector<Line> lines;
    // Every row, at any depth, measures share and bar against the root's total rather than against
    // its parent.
    auto add = [&](uint64_t bytes, size_t level, std::string label) {
        lines.push_back({format_size(bytes), share_text(bytes, whole), bar_text(bytes, whole, options.bar_width),
                         std::string(2 * level, ' ') + std::move(label)});
    };
    // The tree holds a few thousand nodes at most, and the depth shown is
    // bounded by the option, so plain recursion is fine here.
    auto visit = [&](auto& self, const FolderNode& node, size_t level) -> void {
        // The root row is labelled with breakdown.root and is not indented; deeper rows get two
        // spaces per level, and a node flagged `rest` shows rest_folder_name instead of its name.
        if (level == 0)
            add(node.bytes, 0, breakdown.root);
        else
            add(node.bytes, level, node.rest ? std::string(rest_folder_name) : node.name + "/");
        // The depth counts levels below the root: the default of 2 shows the root, its children
        // and their children.
        if (level >= options.depth)
            return;
        // Children are shown in the order they are stored, the first per_folder of them.
        const size_t shown = std::min(options.per_folder, node.children.size());
        for (size_t i = 0; i < shown; ++i)
            self(self, node.children[i], level + 1);
        // The hidden children's bytes are summed into one row at the child level. For example, 13
        // children with per_folder 10 give 10 rows plus one row for the other 3.
        if (shown < node.children.size()) {
            uint64_t bytes = 0;
            for (size_t i = shown; i < node.children.size(); ++i)
                bytes += node.children[i].bytes;
            add(bytes, level + 1, "… 另外 " + std::to_string(node.children.size() - shown) + " 项");
        }
    };
    // The generic lambda receives itself as `self`, which is how it recurses.
    visit(visit, breakdown.folders, 0);

    // Widths start at the header's own width, so a header is never wider than its column;
    // display_width is used rather than the byte length.
    size_t size_width = display_width("大小");
    size_t share_width = display_width("占比");
    for (const Line& line : lines) {
        size_width = std::max(size_width, display_width(line.size));
        share_width = std::max(share_width, display_width(line.share));
    }
    // Header row: size and share right-aligned like their cells, and an empty bar cell padded to
    // bar_width.
    std::string out = pad("大小", size_width, Align::right) + "  " + pad("占比", share_width, Align::right) + "  " +
                      pad("", options.bar_width, Align::left) + "  文件夹\n";
    for (const Line& line : lines)
        out += pad(line.size, size_width, Align::right) + "  " + pad(line.share, share_width, Align::right) + "  " +
               line.bar + "  " + line.label + "\n";
    return out;
}

} // namespace roomwise::cli
