#pragma once

// The rules that look at a name alone: which entries the scan passes over,
// which path components the location policy refuses, and the category of a
// file. Every comparison is exact and case-sensitive on bytes; the names and
// suffixes below are ASCII, so a name's bytes and its display text give the
// same answer.

#include <array>
#include <cstddef>
#include <string_view>

namespace roomwise {

// Folders the system shows as one item: applications, frameworks, photo
// libraries and other bundles.
inline constexpr std::array<std::string_view, 4> package_suffixes = {".app", ".framework", ".photoslibrary", ".bundle"};

// The system's folders and those of installed applications, wherever they
// stand: neither scanned nor chosen.
inline constexpr std::array<std::string_view, 2> system_folder_names = {"System", "Applications"};

// Passed over by the scan wherever they stand, but no reason by themselves to
// refuse a chosen folder: their files belong to applications and package
// managers, not to be picked one by one for the Trash, while a project with
// its node_modules is what a relocation copies whole, and the location policy
// keeps out only the home folder's own Library.
inline constexpr std::array<std::string_view, 2> scan_only_folder_names = {"Library", "node_modules"};

// Hidden: begins with ".".
bool is_hidden_name(std::string_view name);
// Ends with one of `package_suffixes`.
bool is_package_name(std::string_view name);

// True for names the scan neither enters nor lists: hidden, a package, one of
// `system_folder_names` or `scan_only_folder_names`.
bool is_skipped_name(std::string_view name);

// The component rule of the location policy (is_protected_path): hidden, a
// package, or one of `system_folder_names`.
bool is_protected_name(std::string_view name);

// The five categories in their fixed order (the page's filter order).
inline constexpr std::array<std::string_view, 5> category_names = {"安装文件", "压缩包", "视频", "日志", "其他文件"};
inline constexpr size_t other_files_index = 4; // "其他文件"

// One of the five category texts, from the last component's extension.
std::string_view category_of(std::string_view path);
// Its place in `category_names`.
size_t category_index_of(std::string_view path);
// The same for a name alone (no separator in it).
size_t category_index_of_name(std::string_view name);

} // namespace roomwise
