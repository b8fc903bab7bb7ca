/*
 * Maps each phase to its word and back through one shared table, so both directions cannot
 * disagree.
 */
#include "relocate-core/progress.h"

#include "relocate-core/word_table.h"

namespace relocate {

namespace {
constexpr WordTable<Phase, 4> phase_words{{
    {Phase::checking, "checking"},
    {Phase::copying, "copying"},
    {Phase::rewriting, "rewriting"},
    {Phase::verifying, "verifying"},
}};
} // namespace

std::string_view phase_word(Phase phase) { return word_of(phase_words, phase); }

std::optional<Phase> phase_from_word(std::string_view word) { return value_of(phase_words, word); }

} // namespace relocate
