/*
 * Checks the command line's text helpers against fixed tables of inputs and expected strings:
 * sizes from a case file shared with the page's formatter, grouped counts, local dates under a
 * chosen time zone, labels for job words, column widths of wide characters, marking of hidden code
 * points, and progress lines. Each test loops over its table and reports the failing input with
 * the expectation.
 */
#include "text_format.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>

using namespace roomwise::cli;

// The page's formatter is checked against the same table by the end-to-end
// tests: both read ROOMWISE_SIZE_FORMAT_CASES.
TEST(FormatSize, MatchesThePageFormatter)
{
    std::ifstream in(ROOMWISE_SIZE_FORMAT_CASES);
    ASSERT_TRUE(in) << ROOMWISE_SIZE_FORMAT_CASES;
    // Parsing with exceptions off turns a malformed file into a discarded value, which then fails
    // the array check instead of throwing out of the test.
    const auto cases = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(cases.is_array() && !cases.empty()) << ROOMWISE_SIZE_FORMAT_CASES;
    for (const auto& c : cases) {
        // Requiring an unsigned number keeps negative or fractional entries from being silently
        // converted by get<uint64_t>.
        ASSERT_TRUE(c.at("bytes").is_number_unsigned()) << c.dump();
        EXPECT_EQ(format_size(c.at("bytes").get<uint64_t>()), c.at("text").get<std::string>()) << c.dump();
    }
}

TEST(FormatCount, GroupsDigitsByThree)
{
    struct Case {
        uint64_t n;
        const char* text;
    };
    // The largest uint64_t checks that grouping handles all twenty digits: two leading digits,
    // then six groups of three.
    const Case cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {200000, "200,000"}, {1234567, "1,234,567"},
                          {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_count(c.n), c.text);
}

TEST(FormatDate, LocalTimeWithoutLeadingZeros)
{
    // The old value is copied into a string because a later setenv may reuse the memory getenv
    // returned; it is restored at the end.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        uint64_t ms;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", 1767603787123, "2026/1/5 9:03:07"},
        {"UTC", 0, "1970/1/1 0:00:00"},
        {"UTC", 1798761599999, "2026/12/31 23:59:59"},
        {"Asia/Shanghai", 1767603787000, "2026/1/5 17:03:07"},
    };
    for (const auto& c : cases) {
        // tzset is needed after each setenv so the new zone takes effect. The same instant reads
        // 9:03:07 in UTC and 17:03:07 in Asia/Shanghai, eight hours on; the trailing 123
        // milliseconds of the first case are dropped.
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(format_date(c.ms), c.text) << c.tz << " " << c.ms;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Labels, KnownWordsAndPassThrough)
{
    struct Case {
        const char* word;
        const char* label;
    };
    // Words without a label, such as the Chinese phase texts and the empty string, come back
    // unchanged.
    const Case cases[] = {
        {"scan", "文件扫描"},      {"trash", "移入废纸篓"},   {"move", "复制搬迁"},     {"completed", "已完成"},
        {"failed", "失败"},        {"running", "进行中"},     {"cancelled", "已取消"},  {"interrupted", "已中断"},
        {"partial", "部分完成"},   {"copying", "复制中"},     {"checking", "内容比对中"}, {"rewriting", "修复引用中"},
        {"verifying", "路径验证中"}, {"正在扫描", "正在扫描"}, {"准备中", "准备中"},     {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_of(c.word), c.label) << c.word;
}

TEST(DisplayWidth, WideCharactersTakeTwoColumns)
{
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("视频"), 4u);
    EXPECT_EQ(display_width("其他文件"), 8u);
    // "1.5 KB · " is nine narrow columns, the middle dot included, and the two Chinese characters
    // add four, giving 13.
    EXPECT_EQ(display_width("1.5 KB · 视频"), 13u);
    EXPECT_EQ(display_width("\xEF\xBF\xBD"), 1u); // U+FFFD
    EXPECT_EQ(display_width("a\xFF" "b"), 3u);      // a stray byte still takes a column

    EXPECT_EQ(pad("视频", 8, Align::left), "视频    ");
    EXPECT_EQ(pad("1.5 KB", 9, Align::right), "   1.5 KB");
    EXPECT_EQ(pad("其他文件", 4, Align::left), "其他文件"); // never cut

    // Filling stops before a character that would pass the limit: 复制中 takes 6 columns and the
    // space makes 7. With 5, 复制 uses 4 and 中 would reach 6, so only 4 columns come back.
    EXPECT_EQ(fit_width("复制中 · 12", 7), "复制中 ");
    EXPECT_EQ(fit_width("复制中", 5), "复制"); // a wide character is never split
    EXPECT_EQ(fit_width("abc", 10), "abc");
}

// Characters that reorder or hide parts of a name are shown as marked code
// points; everything else, invalid bytes included, stays as it was.
TEST(VisibleText, MarksBidiZeroWidthAndControlCharacters)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Bidi controls, zero-width characters and C0 or C1 controls become [U+XXXX]; a lone \xE9 is
    // not valid UTF-8 and is kept as the raw byte.
    const Case cases[] = {
        {"invoice\u202Evkm.exe", "invoice[U+202E]vkm.exe"},
        {"a\u2066b\u2069c\u200Fd\u200Ee\u061Cf", "a[U+2066]b[U+2069]c[U+200F]d[U+200E]e[U+061C]f"},
        {"pay\u200Bpal\u200D\u2060\uFEFF", "pay[U+200B]pal[U+200D][U+2060][U+FEFF]"},
        {"two\nlines\r\t", "two[U+000A]lines[U+000D][U+0009]"},
        {"\xC2\x85next", "[U+0085]next"},
        {"视频 报告.pdf", "视频 报告.pdf"},
        {"caf\xE9.txt", "caf\xE9.txt"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible_text(c.in), c.out) << c.in;
}

TEST(ProgressText, ShowsPercentBytesSpeedAndTimeLeft)
{
    struct Case {
        ProgressFigures f;
        const char* text;
    };
    const uint64_t mb = 1024 * 1024;
    // First case: 16 of 40 MB is 40%, and the 24 MB left at 4 MB/s take 6 seconds. Second: 300 MB
    // of 1200 is 25%, and 900 MB at 5 MB/s take 180 seconds, shown as 3 分 0 秒.
    const Case cases[] = {
        {{.kind = "move", .phase = "copying", .files = 12, .bytes = 16 * mb, .done = 16 * mb, .total = 40 * mb,
          .bytes_per_second = 4.0 * mb},
         "复制搬迁 · 2/5 复制中 · 40% · 16.0 MB / 40.0 MB · 12 个文件 · 4.0 MB/s · 剩余约 6 秒"},
        // Hashing: the job's counts read 0, the figures come from the details.
        {{.kind = "move", .phase = "checking", .files = 0, .bytes = 0, .done = 300 * mb, .total = 1200 * mb,
          .bytes_per_second = 5.0 * mb},
         "复制搬迁 · 1/5 内容比对中 · 25% · 300.0 MB / 1.2 GB · 0 个文件 · 5.0 MB/s · 剩余约 3 分 0 秒"},
        {{.kind = "move", .phase = "checking", .files = 9, .bytes = 2 * mb, .done = 5 * mb, .total = 4 * mb},
         "复制搬迁 · 3/5 内容比对中 · 100% · 4.0 MB / 4.0 MB · 9 个文件"},
        {{.kind = "move", .phase = "verifying", .files = 9, .bytes = 2 * mb}, "复制搬迁 · 5/5 路径验证中 · 2.0 MB · 9 个文件"},
        {{.kind = "scan", .phase = "正在扫描", .files = 1234, .bytes = 1536}, "文件扫描 · 正在扫描 · 1.5 KB · 1,234 个文件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_text(c.f), c.text);

    EXPECT_EQ(format_time_left(0), "剩余约 0 秒");
    EXPECT_EQ(format_time_left(200), "剩余约 3 分 20 秒");
    // 7500 seconds is 2 hours and 300 seconds; once hours show, seconds are dropped.
    EXPECT_EQ(format_time_left(7500), "剩余约 2 小时 5 分");
    EXPECT_EQ(relocation_step("准备中", false), 1);
    EXPECT_EQ(relocation_step("rewriting", true), 4);
    // A phase outside the relocation steps, such as the scan text, gives step 0.
    EXPECT_EQ(relocation_step("正在扫描", false), 0);
}
