#include "relocate-core/progress.h"

#include <array>
#include <utility>

namespace relocate {

namespace {
constexpr std::array<std::pair<Phase, std::string_view>, 4> phase_words{{
    {Phase::checking, "checking"},
    {Phase::copying, "copying"},
    {Phase::rewriting, "rewriting"},
    {Phase::verifying, "verifying"},
}};
} // namespace

std::string_view phase_word(Phase phase)
{
    for (const auto& [p, word] : phase_words)
        if (p == phase)
            return word;
    return {};
}

std::optional<Phase> phase_from_word(std::string_view word)
{
    for (const auto& [p, w] : phase_words)
        if (w == word)
            return p;
    return std::nullopt;
}

} // namespace relocate
