#pragma once

// Texts of the terminal front end that must read as they do in the window:
// sizes, counts, dates and the labels of kinds, statuses and phases, plus
// the column widths of aligned tables (Chinese characters take two columns).

#include <cstdint>
#include <string>
#include <string_view>

namespace roomwise::cli {

// "512 B", "1.5 KB", "1024.0 KB", "1.0 MB"; KB to TB, one decimal, halves
// rounded up; 1024 TB and more stay in TB.
std::string format_size(uint64_t bytes);

// Digits grouped by three with commas: "1,234,567".
std::string format_count(uint64_t n);

// A job id (milliseconds since 1970) as local time, "2026/1/5 9:03:07".
std::string format_date(uint64_t epoch_ms);

// The label of a kind, status or phase word; the word itself when the table
// has none (the Chinese phase texts are shown as they are).
std::string_view label_of(std::string_view word);

// Terminal columns the UTF-8 text takes (wide East Asian characters: two).
size_t display_width(std::string_view text);

enum class Align { left, right };
// The text padded with blanks to `width` columns (never cut).
std::string pad(std::string_view text, size_t width, Align align);

// The longest prefix of the text that fits in `width` columns.
std::string fit_width(std::string_view text, size_t width);

} // namespace roomwise::cli
