/*
 * Maps job kinds and statuses to their words and back. Both directions read the same two constant
 * tables, so a word and its value cannot drift apart. The none values map to the empty word.
 */
#include "roomwise/job_words.h"

#include "relocate-core/word_table.h"

namespace roomwise {

namespace {
constexpr relocate::WordTable<JobKind, 4> kind_words{{
    {JobKind::none, ""},
    {JobKind::scan, "scan"},
    {JobKind::trash, "trash"},
    {JobKind::move, "move"},
}};

// The size 7 matches the seven entries, one for each status listed.
constexpr relocate::WordTable<JobStatus, 7> status_words{{
    {JobStatus::none, ""},
    {JobStatus::running, "running"},
    {JobStatus::completed, "completed"},
    {JobStatus::partial, "partial"},
    {JobStatus::failed, "failed"},
    {JobStatus::cancelled, "cancelled"},
    {JobStatus::interrupted, "interrupted"},
}};

} // namespace

std::string_view job_word(JobKind kind) { return relocate::word_of(kind_words, kind); }
std::string_view job_word(JobStatus status) { return relocate::word_of(status_words, status); }
// A word found in no entry gives an empty optional.
std::optional<JobKind> job_kind_from_word(std::string_view word) { return relocate::value_of(kind_words, word); }
std::optional<JobStatus> job_status_from_word(std::string_view word) { return relocate::value_of(status_words, word); }

} // namespace roomwise
