// Coverage for harnesses built by GCC, which cannot instrument code the way
// libFuzzer reads it (inline 8-bit counters). GCC's -fsanitize-coverage=trace-pc
// calls __sanitizer_cov_trace_pc at every edge; this turns the (previous,
// current) call-site pair into a hashed counter slot, the way AFL does, and
// hands libFuzzer the counter array as if the compiler had made it.
// scripts/fuzz.sh links it against a copy of the libFuzzer runtime whose own
// (refusing) __sanitizer_cov_trace_pc was made weak.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);
}

namespace {

constexpr size_t slots = size_t{1} << 16;
uint8_t counters[slots];
// libFuzzer wants one (pc, flags) pair per counter; the "pcs" are slot
// numbers, and no slot is flagged as a function entry.
uintptr_t pc_table[2 * slots];
thread_local uintptr_t previous = 0;

struct Register {
    Register()
    {
        for (size_t i = 0; i < slots; ++i)
            pc_table[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + slots);
        __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * slots);
    }
} registered;

} // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc()
{
    uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // Mix the address bits so nearby call sites spread over the table.
    uintptr_t h = pc * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    size_t slot = (h ^ previous) & (slots - 1);
    ++counters[slot];
    previous = h >> 1;
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
