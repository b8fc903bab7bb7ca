/*
 * Works purely on path strings and never touches the file system. It checks, decodes and displays
 * UTF-8 bytes, splits paths into components, tests containment, and joins or trims names.
 * valid_sequence is the one UTF-8 rule shared by display_text, next_code_point and is_valid_utf8.
 * components is the splitter that is_inside, last_name and parent_of build on.
 */
#include "relocate-core/paths.h"

#include <cstdint>
#include <cstring>

namespace relocate {

namespace {
// Appended once for each bad prefix that valid_sequence reports, and never for a single bad byte
// inside it.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. Follows the maximal-subpart rule for what counts
// as one invalid sequence, so one U+FFFD replaces each maximal bad prefix.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad_len)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Starts at 1, so a lead byte that is invalid by itself is skipped as one unit, and every
    // caller always advances.
    bad_len = 1;
    if (c < 0x80)
        return 1;
    size_t need;
    // These bounds apply only to the first continuation byte. E0 and F0 raise the floor to reject
    // overlong forms, ED lowers the ceiling to reject surrogates, and F4 lowers it to stop above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input is invalid. bad_len keeps the bytes accepted so
        // far, so a trailing "E2 82" becomes one replacement covering two bytes.
        if (i + k >= s.size())
            return 0;
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h)
            return 0;
        // Example: for "E2 28" the byte 0x28 fails the range, bad_len stays 1, and only E2 is
        // replaced while 0x28 is decoded next as ASCII.
        bad_len = k + 1;
    }
    return need + 1;
}
} // namespace

std::string display_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 1;
        size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) {
            out += replacement;
            // The skip is always at least one byte, so the loop terminates on any input.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view bytes, size_t& i)
{
    size_t bad = 1;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    // The lead byte keeps 7, 5, 4 or 3 payload bits. For "C3 A9": 0xC3 & 0x1F = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (b(k) & 0x3F);
    i += n;
    return cp;
}

bool is_valid_utf8(std::string_view bytes)
{
    size_t i = 0;
    // Paths are mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= bytes.size()) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // A high bit in any of the eight bytes ends the fast path. i still points at that word's
        // first byte, so the byte-wise loop rechecks the whole word.
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    while (i < bytes.size()) {
        size_t bad = 1;
        size_t n = valid_sequence(bytes, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    // A leading slash becomes its own "/" component. Empty pieces from repeated or trailing
    // slashes are dropped, so "/a//b/" gives {"/","a","b"} and "a/b" gives {"a","b"}.
    if (!path.empty() && path[0] == '/') {
        out.push_back(path.substr(0, 1));
        i = 1;
    }
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool is_inside(std::string_view path, std::string_view folder)
{
    auto p = components(path);
    auto f = components(folder);
    // The comparison is by whole components, so "/ab" is not inside "/a". A path is inside itself,
    // and an empty folder contains nothing.
    if (f.empty() || f.size() > p.size())
        return false;
    for (size_t k = 0; k < f.size(); ++k)
        if (p[k] != f[k])
            return false;
    return true;
}

Path join(std::string_view dir, std::string_view name)
{
    Path out;
    join_into(out, dir, name);
    return out;
}

void join_into(Path& out, std::string_view dir, std::string_view name)
{
    // Sized once: copying `dir` and appending would allocate twice.
    out.clear();
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    // No slash is doubled when dir already ends with one, and an empty dir yields "/name".
    if (out.empty() || out.back() != '/')
        out += '/';
    out.append(name);
}

std::string_view last_name(std::string_view path)
{
    auto c = components(path);
    // An empty path and "/" alone have no last name.
    if (c.empty() || (c.size() == 1 && c[0] == "/"))
        return {};
    return c.back();
}

Path parent_of(std::string_view path)
{
    auto c = components(path);
    // A single component (root, or one relative name) has no parent. "/a" gives "/" and "a/b"
    // gives "a".
    if (c.size() <= 1)
        return {};
    Path out;
    for (size_t k = 0; k + 1 < c.size(); ++k) {
        if (c[k] == "/") {
            // assign(1, '/') rather than = "/": GCC 12 misreads the latter's
            // inlined copy as overlapping (-Wrestrict).
            out.assign(1, '/');
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += '/';
        out.append(c[k]);
    }
    return out;
}

} // namespace relocate
