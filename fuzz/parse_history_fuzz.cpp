// The history reader on arbitrary file contents: it either refuses the text
// or returns jobs that write out and read back unchanged.
#include "roomwise/history.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto jobs = roomwise::parse_history(text);
    if (!jobs)
        return 0;
    // What the program would write for this list must read back as the same
    // list, and write out byte for byte the same again.
    std::string written = roomwise::serialize_history(*jobs);
    auto again = roomwise::parse_history(written);
    if (!again || again->size() != jobs->size())
        std::abort();
    if (roomwise::serialize_history(*again) != written)
        std::abort();
    return 0;
}
