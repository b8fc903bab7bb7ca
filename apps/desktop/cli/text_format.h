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

// The text with every character that could hide or reorder what a name says
// shown as a marked code point: bidirectional controls ("invoice\u202Evkm.exe"
// reads "invoice[U+202E]vkm.exe", never "invoiceexe.mkv"), zero-width
// characters and control characters (a line feed cannot fake a new line).
std::string visible_text(std::string_view text);

// One progress line of a running job, the figures the window shows:
//   复制搬迁 · 2/5 复制中 · 41% · 16.4 MB / 39.5 MB · 12 个文件 · 3.2 MB/s · 剩余约 5 秒
struct ProgressFigures {
    std::string_view kind;    // "scan", "trash", "move"
    std::string_view phase;   // the job's message
    uint64_t files = 0;       // the job's counts
    uint64_t bytes = 0;
    uint64_t done = 0;        // work done and its total in bytes (0 total: unknown)
    uint64_t total = 0;
    double bytes_per_second = 0; // 0: not known yet
};
std::string progress_text(const ProgressFigures& figures);

// "剩余约 5 秒", "剩余约 3 分 20 秒", "剩余约 2 小时 5 分".
std::string format_time_left(uint64_t seconds);

// The step of a relocation phase among 检查 → 复制 → 比对 → 修复引用 → 验证,
// 1 to 5; 0 for words that are no relocation phase. "checking" before any
// byte was copied is the first step, afterwards the third.
int relocation_step(std::string_view phase, bool copied);

} // namespace roomwise::cli
