// Reading a history file costs at most a small multiple of its size, however
// it is made: every allocation of this test program is counted, and the peak
// while a file is parsed is compared with the file's size.

#include "roomwise/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t size)
{
    // The size is kept in front of the block, so that delete can subtract it.
    void* raw = std::malloc(size + 16);
    if (raw == nullptr)
        throw std::bad_alloc();
    *static_cast<size_t*>(raw) = size;
    size_t live = g_live.fetch_add(size) + size;
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(raw) + 16;
}

void counted_free(void* p) noexcept
{
    if (p == nullptr)
        return;
    void* raw = static_cast<char*>(p) - 16;
    g_live.fetch_sub(*static_cast<size_t*>(raw));
    std::free(raw);
}
} // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using roomwise::parse_history;

// `open`, then copies of `item` separated by commas up to `bytes`, then
// `close`; "#" in the item becomes the copy's number.
std::string repeated(std::string_view open, std::string_view item, std::string_view close, size_t bytes)
{
    std::string out(open);
    out.reserve(bytes + item.size() + close.size() + 16);
    const size_t mark = item.find('#');
    for (size_t n = 0; out.size() < bytes; ++n) {
        if (n > 0)
            out += ',';
        if (mark == std::string_view::npos) {
            out += item;
        } else {
            out += item.substr(0, mark);
            out += std::to_string(n);
            out += item.substr(mark + 1);
        }
    }
    return out + std::string(close);
}

// The program's own layout: 30 jobs whose reports list many files.
std::string program_history()
{
    std::vector<roomwise::Job> jobs;
    for (uint64_t i = 0; i < 30; ++i) {
        roomwise::Job job{1'765'000'000'000 + i, roomwise::JobKind::trash, roomwise::JobStatus::completed, "任务完成", 3000, 1 << 30, "/home/u/x",
                          nullptr};
        nlohmann::json result = nlohmann::json::object();
        result["moved"] = nlohmann::json::array();
        for (int k = 0; k < 300; ++k)
            result["moved"].push_back("/home/u/Downloads/file " + std::to_string(k) + ".zip");
        result["errors"] = nlohmann::json::array();
        result["counts"] = {{"a", 1}, {"b", 2}, {"c", nlohmann::json::array({1, 2, 3, 4})}};
        result["partial"] = false;
        job.result = std::move(result);
        jobs.push_back(std::move(job));
    }
    return roomwise::serialize_history(jobs);
}

struct MemoryCase {
    std::string name;
    std::string text;
    std::optional<bool> accepted; // nothing: either is fine, only the cost counts
};

TEST(HistoryMemory, ParsingCostsASmallMultipleOfTheFile)
{
    constexpr size_t mib = size_t{1} << 20;
    const std::string job = R"({"id":1,"kind":"scan","status":"completed","message":"m","files":1,"bytes":2,"path":"/p","result":)";
    const std::vector<MemoryCase> cases = {
        {"the program's own history", program_history(), true},
        {"empty arrays", repeated("[", "[]", "]", 4 * mib), false},
        {"empty objects", repeated("[", "{}", "]", 4 * mib), false},
        {"zeros", repeated("[", "0", "]", 4 * mib), std::nullopt},
        {"short members", repeated("[" + job + "{", "\"#\":0", "}}]", 4 * mib), std::nullopt},
        {"short strings in a result", repeated("[" + job + "[", "\"\"", "]}]", 4 * mib), false},
        {"long strings in a result", repeated("[" + job + "[", "\"" + std::string(200, 's') + "\"", "]}]", 4 * mib),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t base = g_live.load();
        g_peak.store(base);
        const bool accepted = parse_history(c.text).has_value();
        const size_t peak = g_peak.load() - base;
        if (c.accepted) {
            EXPECT_EQ(accepted, *c.accepted);
        }
        // The document may take up to 16 times the text (the program's own
        // layout needs about 10); the text itself is the caller's.
        EXPECT_LE(peak, 20 * c.text.size() + mib)
            << "peak " << peak << " bytes for a text of " << c.text.size() << " bytes";
        std::printf("%-28s text %9zu B, peak while parsing %10zu B (%.1fx)\n", c.name.c_str(), c.text.size(), peak,
                    static_cast<double>(peak) / static_cast<double>(c.text.size()));
    }
}

} // namespace
