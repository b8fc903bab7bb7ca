/*
 * Turns job figures into the terminal's text: byte sizes, grouped counts, local dates, Chinese
 * labels for kind, status and phase words, and the progress line of a running job. Column widths
 * are measured per code point decoded by `next_code_point`, which `display_width`, `pad` and
 * `fit_width` share. `visible_text` marks hidden characters in untrusted names. `progress_text`
 * builds its line from the other helpers.
 */
#include "text_format.h"

#include "relocate-core/paths.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

namespace roomwise::cli {

using relocate::next_code_point;

std::string format_size(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    // Index 0 ("B") is never used past the early return; `k` always lands in 1 to 4.
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    // The unit is chosen with integers: a floating logarithm puts exact powers
    // of 1024 one unit too low ("1024.0 KB" for 1 MiB).
    unsigned k = 1;
    // The cap at k = 4 keeps 1024 TB and more in TB. Example: 1,048,575 bytes is below 1 << 20, so
    // k stays 1 and the text is "1024.0 KB".
    while (k < 4 && bytes >= (uint64_t{1} << (10 * (k + 1))))
        ++k;
    const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << (10 * k);
    // Tenths rounded half up, exactly: floor((20 n + d) / 2d).
    const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 20 + divisor) / (divisor * 2);
    const auto whole = static_cast<uint64_t>(tenths / 10);
    const auto decimal = static_cast<unsigned>(tenths % 10);
    return std::to_string(whole) + "." + std::to_string(decimal) + " " + units[k];
}

std::string format_count(uint64_t n)
{
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right. For
        // "1234567" (size 7) that is at i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string format_date(uint64_t epoch_ms)
{
    const auto seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    // When the seconds cannot be converted to local time, the raw millisecond number is shown
    // instead.
    if (localtime_r(&seconds, &tm) == nullptr)
        return std::to_string(epoch_ms);
    char buf[64];
    // The year is widened before adding 1900, so the sum cannot overflow an int.
    std::snprintf(buf, sizeof buf, "%lld/%d/%d %d:%02d:%02d", static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string_view label_of(std::string_view word)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> labels = {{
        {"scan", "文件扫描"},
        {"trash", "移入废纸篓"},
        {"move", "复制搬迁"},
        {"completed", "已完成"},
        {"failed", "失败"},
        {"running", "进行中"},
        {"cancelled", "已取消"},
        {"interrupted", "已中断"},
        {"partial", "部分完成"},
        {"copying", "复制中"},
        {"checking", "内容比对中"},
        {"rewriting", "修复引用中"},
        {"verifying", "路径验证中"},
    }};
    // The search is linear over the 13 entries. An unknown word comes back as the caller's own
    // view, so the result lives only as long as the argument.
    for (const auto& [key, label] : labels)
        if (key == word)
            return label;
    return word;
}

namespace {

bool is_wide(char32_t cp)
{
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

size_t width_of(char32_t cp)
{
    // C0 and C1 control characters take no column.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        return 0;
    return is_wide(cp) ? 2 : 1;
}

} // namespace

size_t display_width(std::string_view text)
{
    size_t width = 0;
    // There is no increment here: `next_code_point` advances `i` past each character it decodes.
    for (size_t i = 0; i < text.size();)
        width += width_of(next_code_point(text, i));
    return width;
}

std::string pad(std::string_view text, size_t width, Align align)
{
    const size_t have = display_width(text);
    // Text already as wide as `width` or wider gets no fill and is never cut.
    const std::string fill(have < width ? width - have : 0, ' ');
    return align == Align::left ? std::string(text) + fill : fill + std::string(text);
}

std::string fit_width(std::string_view text, size_t width)
{
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t next = i;
        const size_t w = width_of(next_code_point(text, next));
        // Scanning stops before the first character that would pass `width`. Example: "中文" at
        // width 3 keeps only "中", because the second character would make 4 columns.
        if (used + w > width)
            break;
        used += w;
        i = next;
    }
    return std::string(text.substr(0, i));
}

namespace {

bool is_hidden_mark(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x180E ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
           cp == 0xFEFF;
}

std::string percent_text(uint64_t done, uint64_t total)
{
    const uint64_t capped = done < total ? done : total;
    // `total` must be non-zero; the only caller checks `f.total > 0` first.
    return std::to_string(static_cast<unsigned>(static_cast<unsigned __int128>(capped) * 100 / total)) + "%";
}

} // namespace

std::string visible_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t cp = next_code_point(text, i);
        if (!is_hidden_mark(cp)) {
            // An invalid byte stays as it was; only whole characters are marked.
            out.append(text.substr(start, i - start));
            continue;
        }
        char buf[16];
        // At least four hex digits are written; the 16-byte buffer also holds six-digit code
        // points.
        std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(cp));
        out += buf;
    }
    return out;
}

std::string format_time_left(uint64_t seconds)
{
    if (seconds < 60)
        return "剩余约 " + std::to_string(seconds) + " 秒";
    if (seconds < 3600)
        return "剩余约 " + std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
    return "剩余约 " + std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600 / 60) + " 分";
}

int relocation_step(std::string_view phase, bool copied)
{
    // "checking" maps to step 1 or step 3 depending on `copied`, which `progress_text` takes as
    // any bytes counted so far.
    if (phase == "准备中")
        return 1;
    if (phase == "checking")
        return copied ? 3 : 1;
    if (phase == "copying")
        return 2;
    if (phase == "rewriting")
        return 4;
    if (phase == "verifying")
        return 5;
    return 0;
}

std::string progress_text(const ProgressFigures& f)
{
    std::string line = std::string(label_of(f.kind)) + " · ";
    if (f.kind == "move") {
        // Phases that are no relocation step (step 0) get no "n/5" prefix.
        if (int step = relocation_step(f.phase, f.bytes > 0); step > 0)
            line += std::to_string(step) + "/5 ";
    }
    // The phase is the job's own message, so it is passed through `visible_text` before it reaches
    // the terminal.
    line += visible_text(label_of(f.phase));
    if (f.total > 0) {
        const uint64_t done = f.done < f.total ? f.done : f.total;
        line += " · " + percent_text(done, f.total) + " · " + format_size(done) + " / " + format_size(f.total);
    } else {
        line += " · " + format_size(f.bytes);
    }
    line += " · " + format_count(f.files) + " 个文件";
    if (f.bytes_per_second > 0) {
        line += " · " + format_size(static_cast<uint64_t>(f.bytes_per_second)) + "/s";
        // Time left is shown only while work remains. It is rounded to the nearest second: 7.4 s
        // becomes 7 and 7.5 s becomes 8.
        if (f.total > f.done) {
            const double left = static_cast<double>(f.total - f.done) / f.bytes_per_second;
            line += " · " + format_time_left(static_cast<uint64_t>(left + 0.5));
        }
    }
    return line;
}

} // namespace roomwise::cli
