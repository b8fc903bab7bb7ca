#include "roomwise/job_words.h"

#include <array>
#include <utility>

namespace roomwise {

namespace {
constexpr std::array<std::pair<JobKind, std::string_view>, 4> kind_words{{
    {JobKind::none, ""},
    {JobKind::scan, "scan"},
    {JobKind::trash, "trash"},
    {JobKind::move, "move"},
}};

constexpr std::array<std::pair<JobStatus, std::string_view>, 7> status_words{{
    {JobStatus::none, ""},
    {JobStatus::running, "running"},
    {JobStatus::completed, "completed"},
    {JobStatus::partial, "partial"},
    {JobStatus::failed, "failed"},
    {JobStatus::cancelled, "cancelled"},
    {JobStatus::interrupted, "interrupted"},
}};

template <class Enum, size_t N>
std::string_view word_in(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value)
{
    for (const auto& [v, word] : table)
        if (v == value)
            return word;
    return {};
}

template <class Enum, size_t N>
std::optional<Enum> value_in(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view word)
{
    for (const auto& [v, w] : table)
        if (w == word)
            return v;
    return std::nullopt;
}
} // namespace

std::string_view job_word(JobKind kind) { return word_in(kind_words, kind); }
std::string_view job_word(JobStatus status) { return word_in(status_words, status); }
std::optional<JobKind> job_kind_from_word(std::string_view word) { return value_in(kind_words, word); }
std::optional<JobStatus> job_status_from_word(std::string_view word) { return value_in(status_words, word); }

} // namespace roomwise
