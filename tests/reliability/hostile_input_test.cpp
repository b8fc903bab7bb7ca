// roomwise-cli commands fed hostile requests and hostile history files: every
// request gets one clear answer, a bad history loads as empty, and the
// process never crashes or hangs.

#include "cli_session.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace reliability;
using testing_support::TempTree;

namespace {

// The "100 MB string" cases: sanitizer builds parse ten times slower, so they
// use a smaller string there; the plain build keeps the full size.
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's shadow multiplies every allocation, so the peak
    // says nothing about what was kept here; the other builds check it.
    const long limit_kib = 0;
#elif defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's own shadow memory comes on top (about 100 MiB
    // here); a line kept whole would still push the peak past its own size.
    const long limit_kib = 128 * 1024;
#else
    const long limit_kib = 64 * 1024;
#endif
    if (limit_kib > 0)
        EXPECT_LT(peak_kib, limit_kib) << "the line was buffered";
    EXPECT_EQ(session.finish().status, 0);
}

// The owner keeps the data folder even when every file in it is deleted
// under it, the lock file of older versions included.
TEST_F(HostileInput, DeletingTheLockFileHandsNothingOver)
{
    const std::string data = t.path("data/ai.roomwise.beta");
    CommandsSession owner(env);
    ASSERT_TRUE(owner.call("snapshot").has_value());
    t.write("data/ai.roomwise.beta/instance.lock", "");
    ASSERT_EQ(testing_support::run_shell("rm -rf '" + data + "'/* '" + data + "'/instance.lock"), 0);
    CliRun second = run_cli({"commands"}, env, "{\"id\":1,\"cmd\":\"snapshot\"}\n");
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.err.find("Roomwise AI 已在运行"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(owner.finish().status, 0);
}

TEST_F(HostileInput, DuplicateIdsAreEachAnswered)
{
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines += request("7", i % 2 ? "\"snapshot\"" : "\"cancel\"", "{}") + "\n";
    CliRun run = run_cli({"commands"}, env, lines);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t answers = 0;
    for (size_t at = 0; (at = run.out.find("{\"id\":7,\"ok\":", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, 50u);
}

struct HistoryCase {
    std::string name;
    std::function<void(const std::string& path)> make;
    size_t jobs = 0; // entries the history shows
    bool also_listed = true; // read by `history` too (skipped for the slowest)
};

void write_file(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string job_text(std::string_view id, std::string_view message, std::string_view result = "null")
{
    return "{\"id\":" + std::string(id) +
           ",\"kind\":\"scan\",\"status\":\"running\",\"message\":" + std::string(message) +
           ",\"files\":1,\"bytes\":2,\"path\":\"/p\",\"result\":" + std::string(result) + "}";
}

std::vector<HistoryCase> history_cases()
{
    auto text = [](std::string content) { return [content](const std::string& p) { write_file(p, content); }; };
    const std::string good = "[" + job_text("1765000000000", "\"m\"") + "]";
    return {
        {"empty file", text("")},
        {"an object", text("{}")},
        {"truncated", text(good.substr(0, good.size() / 2))},
        {"a number", text("42")},
        {"deeply nested", text(nested(5'000'000, "[", "", "]"))},
        {"deeply nested result", text("[" + job_text("1", "\"m\"", nested(100'000, "{\"a\":", "1", "}")) + "]")},
        {"id out of range", text("[" + job_text("1e400", "\"m\"") + "]")},
        {"id beyond 2^64", text("[" + job_text("18446744073709551616", "\"m\"") + "]")},
        {"negative id", text("[" + job_text("-1", "\"m\"") + "]")},
        {"lone surrogate", text("[" + job_text("1", "\"\\udc00\"") + "]")},
        {"invalid UTF-8", text("[" + job_text("1", "\"\xc3\x28\"") + "]")},
        {"binary junk", text(std::string("\0\1\2\xff[{\"", 8))},
        {"a 100 MB string in the message", text("[" + job_text("1", "\"" + std::string(huge_string_bytes, 'm') + "\"") + "]"),
         1, false},
        {"a 100 MB string, unterminated", text("[" + job_text("1", "\"" + std::string(huge_string_bytes, 'm'))), 0, false},
        {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a link to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"the good file, for contrast", text(good), 1},
    };
}

TEST_F(HostileInput, BadHistoryFilesLoadAsEmpty)
{
    int i = 0, crashes = 0;
    for (const auto& c : history_cases()) {
        SCOPED_TRACE(c.name);
        const std::string data = t.mkdirp("history-" + std::to_string(i++));
        const std::string folder = t.mkdirp("history-" + std::to_string(i) + "/ai.roomwise.beta");
        c.make(folder + "/history.json");
        auto case_env = user_env(home, t.path("history-" + std::to_string(i)));

        CliRun run = run_cli({"commands"}, case_env, "{\"id\":1,\"cmd\":\"snapshot\"}\n", {}, 60'000);
        EXPECT_FALSE(run.timed_out) << "hung";
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        crashes += run.status >= 128;
        auto answer = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << run.out.substr(0, 300);
        const auto& history = answer["ok"]["history"];
        ASSERT_EQ(history.size(), c.jobs);
        if (c.jobs == 1) {
            EXPECT_EQ(history[0]["status"], "interrupted");
        }

        if (!c.also_listed)
            continue;
        CliRun listed = run_cli({"history", "--json"}, case_env, "", {}, 60'000);
        EXPECT_FALSE(listed.timed_out) << "hung";
        EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 2000);
        crashes += listed.status >= 128;
    }
    std::printf("hostile history files: %zu, crashes: %d\n", history_cases().size(), crashes);
}

} // namespace
