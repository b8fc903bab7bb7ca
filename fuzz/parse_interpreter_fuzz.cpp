// Interpreter-line parsing of arbitrary file heads.
#include "relocate-core/paths.h"
#include "relocate-core/text_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view head(reinterpret_cast<const char*>(data), size);
    auto interpreter = relocate::parse_interpreter(head);
    if (!interpreter)
        return 0;
    // Only a head that starts with "#!" names an interpreter.
    if (!head.starts_with("#!"))
        std::abort();
    // A non-empty, valid text of one word from the first line.
    if (interpreter->empty() || !relocate::is_valid_utf8(*interpreter))
        std::abort();
    for (size_t i = 0, len = 1; i < interpreter->size(); i += len)
        if (relocate::is_unicode_space_at(*interpreter, i, len))
            std::abort();
    if (interpreter->find('\n') != std::string::npos)
        std::abort();
    // The word comes from the first line (compared as text, since invalid
    // bytes were replaced).
    std::string_view line = head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                      : head.find('\n') - 2);
    if (relocate::display_text(line).find(*interpreter) == std::string::npos)
        std::abort();
    return 0;
}
