#pragma once

// The words a job record is made of: its kind and its status. Inside the
// program they are enumerations; they become text only where a job is
// written (snapshot, history) and are read back from the history file.

#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace roomwise {

enum class JobKind {
    none, // no job has begun since start-up
    scan,
    trash,
    move,
};

enum class JobStatus {
    none, // no job has begun since start-up
    running,
    completed,
    partial,
    failed,
    cancelled,
    interrupted,
};

// The word written for each value ("" for none), and the value a word names.
std::string_view job_word(JobKind kind);
std::string_view job_word(JobStatus status);
std::optional<JobKind> job_kind_from_word(std::string_view word);
std::optional<JobStatus> job_status_from_word(std::string_view word);

namespace detail {
inline std::optional<JobKind> from_word(std::string_view word, JobKind*) { return job_kind_from_word(word); }
inline std::optional<JobStatus> from_word(std::string_view word, JobStatus*) { return job_status_from_word(word); }
} // namespace detail

// A job's kind or status: one of the values this program knows, or a word
// it does not know, read from a history file that another version (or a
// person) wrote. The unknown word is kept as read, so that the entry is
// written back unchanged and shown as it stands; it equals no known value.
template <class Enum>
class JobWord {
public:
    constexpr JobWord() = default;
    constexpr JobWord(Enum value) : m_value(value) {} // a known value: `job.status = JobStatus::failed`

    static JobWord from_word(std::string_view word)
    {
        JobWord w;
        if (auto known = detail::from_word(word, static_cast<Enum*>(nullptr)))
            w.m_value = *known;
        else
            w.m_unknown = std::string(word);
        return w;
    }

    // The word as written in the snapshot and the history.
    std::string_view word() const { return m_unknown.empty() ? job_word(m_value) : std::string_view(m_unknown); }
    // The value, when the word is one this program knows.
    std::optional<Enum> known() const
    {
        if (!m_unknown.empty())
            return std::nullopt;
        return m_value;
    }

    bool operator==(const JobWord&) const = default;
    bool operator==(Enum value) const { return m_unknown.empty() && m_value == value; }

private:
    Enum m_value{};
    std::string m_unknown; // a word no value names; empty for every known value ("" is none)
};

using JobKindWord = JobWord<JobKind>;
using JobStatusWord = JobWord<JobStatus>;

template <class Enum>
std::ostream& operator<<(std::ostream& out, const JobWord<Enum>& w)
{
    return out << w.word();
}
inline std::ostream& operator<<(std::ostream& out, JobKind kind) { return out << job_word(kind); }
inline std::ostream& operator<<(std::ostream& out, JobStatus status) { return out << job_word(status); }

} // namespace roomwise
