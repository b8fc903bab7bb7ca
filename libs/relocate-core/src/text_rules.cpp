/*
 * Text checks for script relocation. Whitespace is judged one decoded code point at a time. A
 * shebang's interpreter is the first word after "#!" that holds no whitespace. A path is replaced
 * in text only where it stands as a whole path, not inside a longer name or path.
 */
#include "relocate-core/text_rules.h"

#include "relocate-core/paths.h"

namespace relocate {

namespace {

// The Unicode White_Space property.
bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes that can continue a name. A match of the old path that touches one of these is part of a
// longer name and is left alone.
bool is_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

bool is_unicode_space_at(std::string_view text, size_t pos, size_t& len)
{
    size_t next = pos;
    const bool space = is_space(next_code_point(text, next));
    // len is set whether or not the code point is a space, so callers step over any code point,
    // multi-byte ones included, in one move.
    len = next - pos;
    return space;
}

std::string_view trim_start_space(std::string_view text)
{
    size_t pos = 0;
    size_t len = 1;
    while (pos < text.size() && is_unicode_space_at(text, pos, len))
        pos += len;
    return text.substr(pos);
}

std::optional<std::string> parse_interpreter(std::string_view head)
{
    // For example, "#!  /usr/bin/env python\n" gives "/usr/bin/env", while "#!\n" or "#!   " gives
    // nullopt because no word follows.
    if (head.size() < 2 || head.substr(0, 2) != "#!")
        return std::nullopt;
    std::string_view line = head.substr(2);
    if (size_t lf = line.find('\n'); lf != std::string_view::npos)
        line = line.substr(0, lf);
    std::string text = display_text(line);
    std::string_view rest = trim_start_space(text);
    size_t end = 0;
    size_t len = 1;
    while (end < rest.size() && !is_unicode_space_at(rest, end, len))
        end += len;
    if (end == 0)
        return std::nullopt;
    return std::string(rest.substr(0, end));
}

std::string replace_path_bytes(std::string_view text, std::string_view old, std::string_view replacement)
{
    if (old.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // With old "/a/b", the text " /a/b/c" becomes " NEW/c" (a space before, a '/' after). The
        // texts "/a/bc" and "x/a/b" stay as they are. A '/' just before the match also blocks it,
        // so the tail of a longer path is never replaced.
        bool boundary_before =
            i == 0 || (!is_name_byte(static_cast<unsigned char>(text[i - 1])) && text[i - 1] != '/');
        if (boundary_before && text.substr(i).starts_with(old)) {
            size_t end = i + old.size();
            if (end == text.size() || !is_name_byte(static_cast<unsigned char>(text[end]))) {
                out.append(replacement);
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string replace_path_prefix(std::string_view text, std::string_view old, std::string_view replacement)
{
    return display_text(replace_path_bytes(text, old, replacement));
}

bool names_path(std::string_view text, std::string_view old)
{
    if (old.empty())
        return false;
    // The replacement differs from `old` in length, so any replacement shows.
    std::string marker(old);
    // For example, old "/opt/app" (8 bytes) becomes "/opt/app/" (9 bytes). Each match lengthens
    // the text by one byte, and no match leaves the size equal.
    marker.push_back('/');
    return replace_path_bytes(text, old, marker).size() != text.size();
}

} // namespace relocate
