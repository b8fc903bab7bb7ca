#pragma once

// A fixed table of the values of an enumeration and the words they are
// written as, read in both directions.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace relocate {

template <class Enum, std::size_t N>
using WordTable = std::array<std::pair<Enum, std::string_view>, N>;

// The word of `value`; empty when the table does not hold it.
template <class Enum, std::size_t N>
constexpr std::string_view word_of(const WordTable<Enum, N>& table, Enum value)
{
    for (const auto& [v, word] : table)
        if (v == value)
            return word;
    return {};
}

// The value `word` names; nothing for any other text.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> value_of(const WordTable<Enum, N>& table, std::string_view word)
{
    for (const auto& [v, w] : table)
        if (w == word)
            return v;
    return std::nullopt;
}

} // namespace relocate
