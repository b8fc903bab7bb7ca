#pragma once

#include <cstdint>
#include <limits>

namespace relocate {

// a + b, or the largest value when the sum does not fit: counts and sizes
// summed over a tree stop at the top instead of wrapping round to small ones.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<uint64_t>::max();
    return sum;
}

} // namespace relocate
