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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t huge_string_bytes = size_t{16} << 20;
#else
// 100 << 20 is 104,857,600 bytes; the sanitizer size, 16 << 20, is 16,777,216 bytes.
constexpr size_t huge_string_bytes = size_t{100} << 20;
#endif

// Wraps inner in depth copies of open and close, e.g. nested(3, "[", "", "]") gives "[[[]]]".
// Reserving first avoids repeated regrowth at depths in the millions, e.g. 1,000,000 levels of
// "{\"a\":" and "}" come to about 6 MB.
std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close)
{
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i)
        out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i)
        out += close;
    return out;
}

// Pastes id, cmd and args in as raw JSON text without quoting, so callers pass "\"snapshot\"" with
// its quotes. This lets a case put ill-typed, oversized or malformed values into any field, e.g.
// request("1", "\"snapshot\"", "{}") gives {"id":1,"cmd":"snapshot","args":{}}.
std::string request(std::string_view id, std::string_view cmd, std::string_view args)
{
    return "{\"id\":" + std::string(id) + ",\"cmd\":" + std::string(cmd) + ",\"args\":" + std::string(args) + "}";
}

// Joins n copies of item into a JSON array, e.g. big_array(3, "1") gives "[1,1,1]".
std::string big_array(size_t n, std::string_view item)
{
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ',';
        out += item;
    }
    return out + "]";
}

struct RequestCase {
    std::string name;
    std::string line;
    // An empty expect accepts either an "ok" or an "error" answer; the NUL-byte case relies on
    // this.
    std::string expect; // "ok", or a text the error must contain
    // Compared against the start of the raw answer line instead of a parsed value, so the exact
    // digits of ids above 2^53 are checked.
    std::string id_text = ""; // the id as echoed, when one is expected
};

std::vector<RequestCase> request_cases()
{
    // Big, but within the 16 MiB a request line may take.
    const std::string huge(4 << 20, 'x');
    // Only the first case checks this full prefix; the others match just the part after the
    // command name.
    const std::string kind = "invalid args for command ";
    // Several cases sit on either side of a limit: 17 << 20 bytes passes the 16,777,216-byte line
    // limit, 5000 ids parse but fall outside the allowed count, and a million ids pass the
    // 100000-value cap. Two cases share id 18 because each runs in its own process.
    return {
        // Missing, extra and ill-typed arguments of every command.
        {"snapshot, extra args", request("1", "\"snapshot\"", "{\"x\":[1,2,{}]}"), "ok", "1"},
        {"snapshot, args not an object", request("2", "\"snapshot\"", "[]"), kind + "snapshot: expected a JSON object"},
        {"snapshot, args a string", request("3", "\"snapshot\"", "\"x\""), "expected a JSON object"},
        {"choose_folder, no kind", request("4", "\"choose_folder\"", "{}"), "missing field kind"},
        {"choose_folder, kind a number", request("5", "\"choose_folder\"", "{\"kind\":7}"),
         "invalid type for field kind: expected a string"},
        {"choose_folder, huge kind", request("6", "\"choose_folder\"", "{\"kind\":\"" + huge + "\"}"),
         "unknown folder kind"},
        {"choose_folder, huge pick",
         "{\"id\":7,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":\"/" + huge + "\"}",
         "File name too long (os error 36)"},
        {"choose_folder, pick with NUL",
         "{\"id\":8,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"scan\"},\"pick\":\"a\\u0000b\"}", "(os error"},
        {"choose_folder, dismissed", "{\"id\":9,\"cmd\":\"choose_folder\",\"args\":{\"kind\":\"source\"},\"pick\":null}",
         "ok"},
        {"start_scan without a folder, extra args", request("10", "\"start_scan\"", "{\"folder\":\"/\"}"), "请"},
        {"start_trash, no args", request("11", "\"start_trash\"", "{}"), "missing field ids"},
        {"start_trash, no confirmation", request("12", "\"start_trash\"", "{\"ids\":[1]}"), "missing field confirmed"},
        {"start_trash, ids a string", request("13", "\"start_trash\"", "{\"ids\":\"1\",\"confirmed\":true}"),
         "invalid type for field ids"},
        {"start_trash, negative id", request("14", "\"start_trash\"", "{\"ids\":[-1],\"confirmed\":true}"),
         "invalid type for field ids"},
        {"start_trash, fractional id", request("15", "\"start_trash\"", "{\"ids\":[1.5],\"confirmed\":true}"),
         "invalid type for field ids"},
        {"start_trash, id 2^64", request("16", "\"start_trash\"", "{\"ids\":[18446744073709551616],\"confirmed\":true}"),
         "invalid type for field ids"},
        {"start_trash, confirmed a string", request("17", "\"start_trash\"", "{\"ids\":[1],\"confirmed\":\"true\"}"),
         "invalid type for field confirmed: expected a boolean"},
        {"start_trash, 5000 ids", request("18", "\"start_trash\"",
                                           "{\"ids\":" + big_array(5000, "18446744073709551615") +
                                               ",\"confirmed\":true}"),
         "请选择 1–3000 个文件"},
        {"start_trash, a million ids", request("18", "\"start_trash\"",
                                                "{\"ids\":" + big_array(1'000'000, "1") + ",\"confirmed\":true}"),
         "invalid request: more than 100000 values"},
        {"a line longer than 16 MiB", request("31", "\"snapshot\"", "{\"x\":\"" + std::string(17 << 20, 'x') + "\"}"),
         "invalid request: line longer than 16777216 bytes"},
        {"preflight without folders", request("19", "\"preflight\"", "{\"x\":1}"), "请选择源目录"},
        {"start_move without folders", request("20", "\"start_move\"", "null"), "请选择源目录"},
        {"cancel with junk args", request("21", "\"cancel\"", "{\"now\":[true,false,null]}"), "ok"},
        // Names and requests that are not commands.
        {"unknown command", request("22", "\"SNAPSHOT\"", "{}"), "unknown command: SNAPSHOT"},
        {"huge command name", request("23", "\"" + huge + "\"", "{}"), "unknown command: xxxx"},
        {"command not a string", request("24", "42", "{}"), "invalid request: missing string field cmd"},
        {"no command", "{\"id\":25}", "invalid request: missing string field cmd"},
        {"not JSON", "snapshot please", "invalid request: expected one JSON object per line"},
        {"a JSON array", "[{\"cmd\":\"snapshot\"}]", "invalid request: expected one JSON object per line"},
        {"invalid UTF-8", "{\"id\":26,\"cmd\":\"snap\xff\xfeshot\"}", "invalid request"},
        {"lone surrogate", "{\"id\":27,\"cmd\":\"\\ud800\"}", "invalid request"},
        // Read up to the NUL; the rest of the line is not looked at.
        {"NUL byte in the line", std::string("{\"id\":28,\"cmd\":\"snapshot\"}\0junk", 31), ""},
        {"nested args", request("29", "\"snapshot\"", nested(1'000'000, "{\"a\":", "1", "}")),
         "invalid request: nested deeper than"},
        {"nested id", request(nested(1'000'000, "[", "", "]"), "\"snapshot\"", "{}"),
         "invalid request: nested deeper than"},
        {"nested junk member", "{\"id\":30,\"cmd\":\"snapshot\",\"junk\":" + nested(2'000'000, "[", "", "]") + "}",
         "invalid request: nested deeper than"},
        // Ids of every size come back as sent, when they can.
        {"id 2^53+1", request("9007199254740993", "\"snapshot\"", "{}"), "ok", "9007199254740993"},
        {"id 2^64-1", request("18446744073709551615", "\"snapshot\"", "{}"), "ok", "18446744073709551615"},
        {"id beyond 2^64", request("18446744073709551616", "\"snapshot\"", "{}"), "ok"},
        {"id out of double range", request("1e400", "\"snapshot\"", "{}"), "invalid request"},
        {"negative id", request("-5", "\"snapshot\"", "{}"), "ok", "-5"},
        {"string id", request("\"a\\\"b\"", "\"snapshot\"", "{}"), "ok", "\"a\\\"b\""},
    };
}

// Each test gets a fresh temporary tree with its own home and data folders, so no state carries
// over from one test to the next.
class HostileInput : public ::testing::Test {
protected:
    TempTree t;
    std::string home = t.mkdirp("home");
    std::map<std::string, std::string> env = user_env(home, t.mkdirp("data"));
};

TEST_F(HostileInput, EveryRequestGetsOneClearAnswer)
{
    int crashes = 0;
    for (const auto& c : request_cases()) {
        SCOPED_TRACE(c.name);
        // Each case starts a new process whose whole standard input is this one line. The end of
        // input lets the process exit after it answers.
        CliRun run = run_cli({"commands"}, env, c.line + "\n", {}, 60'000);
        EXPECT_FALSE(run.timed_out);
        // A refused request is still an answer, so the process itself must exit 0.
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        // Statuses of 128 and above are counted as crashes for the printed summary.
        crashes += run.status >= 128;
        ASSERT_FALSE(run.out.empty());
        // The first newline being the last byte means exactly one line came out.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one answer line: " << run.out.substr(0, 500);
        // Parsing with exceptions off turns bad output into a discarded value, which the is_object
        // check then rejects.
        auto answer = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out.substr(0, 500);
        if (c.expect.empty()) {
            EXPECT_TRUE(answer.contains("ok") || answer.contains("error")) << run.out.substr(0, 500);
        } else if (c.expect == "ok") {
            EXPECT_TRUE(answer.contains("ok")) << run.out.substr(0, 500);
        } else {
            ASSERT_TRUE(answer.contains("error")) << run.out.substr(0, 500);
            EXPECT_NE(answer["error"].get<std::string>().find(c.expect), std::string::npos)
                << answer["error"].get<std::string>().substr(0, 500);
        }
        if (!c.id_text.empty()) {
            EXPECT_TRUE(run.out.starts_with("{\"id\":" + c.id_text + ",")) << run.out.substr(0, 200);
        }
    }
    // request_cases() is rebuilt here only for its count, and that includes the million-element
    // array again.
    std::printf("hostile requests: %zu, crashes: %d\n", request_cases().size(), crashes);
}

// A request line far beyond the limit is refused without being held in
// memory, and the line after it is answered as usual.
TEST_F(HostileInput, AnEndlessLineIsNotKept)
{
    CommandsSession session(env);
    // 128u << 20 is 134,217,728 bytes, eight times the 16 MiB limit.
    const std::string endless(128u << 20, 'x');
    session.send_line(endless);
    // call reads every line up to its own answer, so the refusal of the long line is already
    // stored in lines() when this returns.
    auto answer = session.call("snapshot");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("ok")) << answer->dump().substr(0, 300);
    ASSERT_GE(session.lines().size(), 2u);
    // The refusal has no id, because the line was never parsed.
    EXPECT_EQ(session.lines()[0], R"({"error":"invalid request: line longer than 16777216 bytes"})");

    // The most memory the process ever held, read while it still runs.
    std::string status = testing_support::read_text("/proc/" + std::to_string(session.pid()) + "/status");
    // VmHWM is the peak resident memory in kB. It is read before finish() because the /proc entry
    // is gone once the process has been reaped.
    size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    // The offset of 6 skips "VmHWM:", and strtol skips the spaces that come before the number.
    const long peak_kib = std::strtol(status.c_str() + at + 6, nullptr, 10);
    std::printf("peak memory after a 128 MiB line: %ld KiB\n", peak_kib);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's shadow multiplies every allocation, so the peak
    // says nothing about what was kept here; the other builds check it.
    const long limit_kib = 0;
#elif defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's own shadow memory comes on top (about 100 MiB
    // here); a line kept whole would still push the peak past its own size.
    const long limit_kib = 128 * 1024;
#else
    // 64 MiB is half the line's size, so a buffer holding the whole line would push the peak past
    // it.
    const long limit_kib = 64 * 1024;
#endif
    // A limit of 0 turns the memory check off.
    if (limit_kib > 0)
        EXPECT_LT(peak_kib, limit_kib) << "the line was buffered";
    EXPECT_EQ(session.finish().status, 0);
}

// The owner keeps the data folder even when every file in it is deleted
// under it, the lock file of older versions included.
TEST_F(HostileInput, DeletingTheLockFileHandsNothingOver)
{
    // The owner session holds this folder. A lock file is then created and every entry in the
    // folder, the lock included, is deleted while the owner is still running.
    const std::string data = t.path("data/ai.roomwise.beta");
    CommandsSession owner(env);
    ASSERT_TRUE(owner.call("snapshot").has_value());
    t.write("data/ai.roomwise.beta/instance.lock", "");
    ASSERT_EQ(testing_support::run_shell("rm -rf '" + data + "'/* '" + data + "'/instance.lock"), 0);
    // The second process must be refused: exit 1, the already-running message on stderr and
    // nothing on stdout.
    CliRun second = run_cli({"commands"}, env, "{\"id\":1,\"cmd\":\"snapshot\"}\n");
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.err.find("Roomwise AI 已在运行"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    // The owner still ends normally after its folder was emptied.
    EXPECT_EQ(owner.finish().status, 0);
}

// Sends 50 requests that all use id 7, alternating cancel (even i) and snapshot (odd i), in one
// process.
TEST_F(HostileInput, DuplicateIdsAreEachAnswered)
{
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines += request("7", i % 2 ? "\"snapshot\"" : "\"cancel\"", "{}") + "\n";
    CliRun run = run_cli({"commands"}, env, lines);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t answers = 0;
    // Moving one character past each match counts every answer that starts with id 7 and "ok".
    // Getting 50 means none was dropped, merged or refused.
    for (size_t at = 0; (at = run.out.find("{\"id\":7,\"ok\":", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, 50u);
}

struct HistoryCase {
    std::string name;
    std::function<void(const std::string& path)> make;
    // The default of 0 means the snapshot's history must come back empty.
    size_t jobs = 0; // entries the history shows
    // When false, the `history --json` run is skipped for this case.
    bool also_listed = true; // read by `history` too (skipped for the slowest)
};

// Binary mode writes bytes such as NUL and 0xff exactly as given. A failed open ends the calling
// case through the assertion.
void write_file(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Builds one job object with its id, message and result pasted in as raw JSON text. Its status is
// "running", which the good-file case expects to load as "interrupted".
std::string job_text(std::string_view id, std::string_view message, std::string_view result = "null")
{
    return "{\"id\":" + std::string(id) +
           ",\"kind\":\"scan\",\"status\":\"running\",\"message\":" + std::string(message) +
           ",\"files\":1,\"bytes\":2,\"path\":\"/p\",\"result\":" + std::string(result) + "}";
}

std::vector<HistoryCase> history_cases()
{
    // text(content) returns a maker that holds its own copy of content, so it still works after
    // history_cases() returns.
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

// Each case writes a hostile history.json into its own data folder. A snapshot from `commands`,
// and usually `history --json` too, must then finish without hanging or crashing.
TEST_F(HostileInput, BadHistoryFilesLoadAsEmpty)
{
    int i = 0, crashes = 0;
    for (const auto& c : history_cases()) {
        SCOPED_TRACE(c.name);
        const std::string data = t.mkdirp("history-" + std::to_string(i++));
        // The file goes into the ai.roomwise.beta folder below the data home that case_env names,
        // the same layout the lock test uses.
        const std::string folder = t.mkdirp("history-" + std::to_string(i) + "/ai.roomwise.beta");
        c.make(folder + "/history.json");
        auto case_env = user_env(home, t.path("history-" + std::to_string(i)));

        // The snapshot answer carries the loaded history, so its length shows whether the file was
        // accepted.
        CliRun run = run_cli({"commands"}, case_env, "{\"id\":1,\"cmd\":\"snapshot\"}\n", {}, 60'000);
        EXPECT_FALSE(run.timed_out) << "hung";
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        crashes += run.status >= 128;
        auto answer = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << run.out.substr(0, 300);
        const auto& history = answer["ok"]["history"];
        ASSERT_EQ(history.size(), c.jobs);
        if (c.jobs == 1) {
            // The only entries that load were saved as "running", and they come back as
            // "interrupted".
            EXPECT_EQ(history[0]["status"], "interrupted");
        }

        if (!c.also_listed)
            continue;
        // The listing must also exit 0 and not hang on the same file.
        CliRun listed = run_cli({"history", "--json"}, case_env, "", {}, 60'000);
        EXPECT_FALSE(listed.timed_out) << "hung";
        EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 2000);
        crashes += listed.status >= 128;
    }
    std::printf("hostile history files: %zu, crashes: %d\n", history_cases().size(), crashes);
}

} // namespace
