// Path-prefix replacement on arbitrary texts. The first input byte chooses
// the length of `old`; the following bytes are `old`, the rest is the text.
#include "relocate-core/paths.h"
#include "relocate-core/text_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool is_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// With a marker byte as the replacement, every marker in the output stands
// for one replaced occurrence: put `old` back and check where it stood.
void check_boundaries(std::string_view text, std::string_view old)
{
    constexpr char marker = '\x01';
    if (text.find(marker) != std::string_view::npos || old.find(marker) != std::string_view::npos)
        return;
    // Replacement texts are always valid UTF-8 (they come from lossy path
    // text); with both valid no occurrence can split a character, so the
    // output is comparable byte by byte.
    if (!relocate::is_valid_utf8(text) || !relocate::is_valid_utf8(old))
        return;
    std::string out = relocate::replace_path_prefix(text, old, std::string_view(&marker, 1));
    std::string rebuilt;
    for (char c : out) {
        if (c != marker) {
            rebuilt.push_back(c);
            continue;
        }
        size_t at = rebuilt.size(); // where the occurrence stood in the input
        if (text.substr(at, old.size()) != old)
            std::abort();
        if (at > 0 && (is_name_byte(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '/'))
            std::abort();
        size_t end = at + old.size();
        if (end < text.size() && is_name_byte(static_cast<unsigned char>(text[end])))
            std::abort();
        rebuilt.append(old);
    }
    if (rebuilt != text)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t old_len = data[0] % 24;
    if (old_len > input.size())
        old_len = input.size();
    std::string_view old = input.substr(0, old_len);
    std::string_view text = input.substr(old_len);

    std::string out = relocate::replace_path_prefix(text, old, "/Volumes/SSD/proj");
    if (!relocate::is_valid_utf8(out))
        std::abort();
    // Without an occurrence of `old`, the text only passes through the lossy reading.
    if ((old.empty() || text.find(old) == std::string_view::npos) && out != relocate::display_text(text))
        std::abort();
    if (!old.empty())
        check_boundaries(text, old);
    // On bytes nothing passes through a lossy reading: without an
    // occurrence the text comes back byte for byte, whatever it holds, and
    // replacing `old` by itself changes nothing; names_path says whether
    // anything would be replaced.
    std::string bytes = relocate::replace_path_bytes(text, old, "/Volumes/SSD/proj");
    if ((old.empty() || text.find(old) == std::string_view::npos) && bytes != text)
        std::abort();
    if (relocate::replace_path_bytes(text, old, old) != text)
        std::abort();
    if (relocate::names_path(text, old) != (relocate::replace_path_bytes(text, old, std::string(old) + "/") != text))
        std::abort();
    if (relocate::display_text(bytes) != out)
        std::abort();
    return 0;
}
