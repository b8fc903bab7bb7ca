#include "text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

using namespace roomwise::cli;

TEST(FormatSize, MatchesThePageFormatter)
{
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.3 KB"}, // exactly 1.25: halves round up
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776, "1.0 TB"},
        {1099511627776ull * 1024, "1024.0 TB"}, // no unit beyond TB
        {std::numeric_limits<uint64_t>::max(), "16777216.0 TB"},
        {943718400, "900.0 MB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatCount, GroupsDigitsByThree)
{
    struct Case {
        uint64_t n;
        const char* text;
    };
    const Case cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {200000, "200,000"}, {1234567, "1,234,567"},
                          {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_count(c.n), c.text);
}

TEST(FormatDate, LocalTimeWithoutLeadingZeros)
{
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
    EXPECT_EQ(display_width("1.5 KB · 视频"), 13u);
    EXPECT_EQ(display_width("\xEF\xBF\xBD"), 1u); // U+FFFD
    EXPECT_EQ(display_width("a\xFF" "b"), 3u);      // a stray byte still takes a column

    EXPECT_EQ(pad("视频", 8, Align::left), "视频    ");
    EXPECT_EQ(pad("1.5 KB", 9, Align::right), "   1.5 KB");
    EXPECT_EQ(pad("其他文件", 4, Align::left), "其他文件"); // never cut

    EXPECT_EQ(fit_width("复制中 · 12", 7), "复制中 ");
    EXPECT_EQ(fit_width("复制中", 5), "复制"); // a wide character is never split
    EXPECT_EQ(fit_width("abc", 10), "abc");
}
