#include "roomwise/naming_rules.h"

#include <cstdint>

namespace roomwise {

namespace {

// The bytes a skipped name can begin or end with, taken from the lists so
// that they cannot drift apart: most names begin with none of the first
// letters of the folder names and end with none of the last letters of the
// suffixes, and are told apart without any comparison.
struct NameEnds {
    std::array<bool, 256> first{};
    std::array<bool, 256> last{};
};

constexpr NameEnds skipped_name_ends()
{
    NameEnds ends;
    for (std::string_view name : system_folder_names)
        ends.first[static_cast<unsigned char>(name.front())] = true;
    for (std::string_view name : scan_only_folder_names)
        ends.first[static_cast<unsigned char>(name.front())] = true;
    for (std::string_view suffix : package_suffixes)
        ends.last[static_cast<unsigned char>(suffix.back())] = true;
    return ends;
}

constexpr NameEnds skipped_ends = skipped_name_ends();

bool is_system_folder_name(std::string_view name)
{
    for (std::string_view folder : system_folder_names)
        if (name == folder)
            return true;
    return false;
}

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

bool is_hidden_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool is_package_name(std::string_view name)
{
    for (std::string_view suffix : package_suffixes)
        if (name.ends_with(suffix))
            return true;
    return false;
}

bool is_skipped_name(std::string_view name)
{
    if (name.empty())
        return false;
    if (is_hidden_name(name))
        return true;
    if (!skipped_ends.first[static_cast<unsigned char>(name.front())] &&
        !skipped_ends.last[static_cast<unsigned char>(name.back())])
        return false;
    if (is_system_folder_name(name))
        return true;
    for (std::string_view folder : scan_only_folder_names)
        if (name == folder)
            return true;
    return is_package_name(name);
}

bool is_protected_name(std::string_view name)
{
    return is_hidden_name(name) || is_package_name(name) || is_system_folder_name(name);
}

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
        auto c = static_cast<unsigned char>(raw[i]);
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

} // namespace roomwise
