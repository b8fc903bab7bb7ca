/*
 * Converts path text to and from percent-encoding. Encoding keeps ASCII letters, digits, '-', '_',
 * '.', '~' and '/', and writes each other byte as '%' with two uppercase hex digits. Decoding
 * accepts either hex case.
 */
#include "roomwise/percent_encoding.h"

namespace roomwise {

std::string percent_encode_path(std::string_view path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            // Each byte is split into its two halves: 0xC3 gives hex[12] and hex[3], so "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it, so a trailing "%4" makes the whole decode return
        // nothing.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = digit(text[i + 1]);
        int lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace roomwise
