#include "roomwise/command_lines.h"

#include "roomwise/commands.h"
#include "roomwise/jobs.h"
#include "roomwise/json_writer.h"

#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

namespace roomwise {

namespace {
// Answers may come from worker threads; one lock keeps each line whole and
// counts the answers still owed.
struct Output {
    std::ostream& out;
    std::mutex mutex;
    std::condition_variable idle;
    size_t pending = 0;

    void write(const nlohmann::json& id, const CommandReply& reply)
    {
        JsonWriter w(JsonStyle::compact);
        w.begin_object();
        if (!id.is_discarded() && !id.is_null())
            w.key("id").value(id);
        if (reply)
            w.key("ok").raw(*reply);
        else
            w.key("error").value(reply.error());
        w.end_object();
        std::lock_guard lock(mutex);
        out << w.str() << '\n';
        out.flush();
    }
};

// Copying or writing a JSON value recurses once per level, so a request
// nested deeply enough would overflow the stack when its id or args are
// taken; no command needs more than a few levels.
constexpr int max_request_depth = 64;

// No command takes more than a few thousand values (start_trash: at most
// 3000 ids); past this many the request is refused and what follows is not
// kept, so a line within the length limit still cannot build a huge value.
constexpr size_t max_request_values = 100'000;

enum class LineRead { line, too_long, end };

// Reads one line without its newline, like std::getline, but keeps at most
// `limit` bytes: the rest of a longer line is read and dropped.
LineRead read_line(std::istream& in, std::string& line, size_t limit)
{
    line.clear();
    std::streambuf* buf = in.rdbuf();
    bool any = false, too_long = false;
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any)
                return LineRead::end;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (too_long)
            continue;
        if (line.size() >= limit) {
            too_long = true;
            std::string().swap(line);
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return too_long ? LineRead::too_long : LineRead::line;
}
} // namespace

int run_command_lines(const std::shared_ptr<AppContext>& ctx, std::istream& in, std::ostream& out, PickSetter set_pick,
                      const CommandLineOptions& options)
{
    auto output = std::make_shared<Output>(out);
    std::string line;
    for (;;) {
        const LineRead read = read_line(in, line, options.max_line_bytes);
        if (read == LineRead::end)
            break;
        if (read == LineRead::too_long) {
            output->write(nullptr, std::unexpected("invalid request: line longer than " +
                                                   std::to_string(options.max_line_bytes) + " bytes"));
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        bool too_deep = false;
        size_t values = 0;
        nlohmann::json::parser_callback_t shape_check = [&too_deep, &values](int depth,
                                                                             nlohmann::json::parse_event_t event,
                                                                             nlohmann::json&) {
            using Event = nlohmann::json::parse_event_t;
            too_deep = too_deep || depth > max_request_depth;
            if (event == Event::value || event == Event::object_start || event == Event::array_start)
                ++values;
            // Dropping everything past the limit keeps the document small.
            return values <= max_request_values;
        };
        nlohmann::json request = nlohmann::json::parse(line, shape_check, /*allow_exceptions=*/false);
        // Either limit drops the rest of the document, so the request may
        // read as discarded here although its text was well-formed.
        if (too_deep) {
            output->write(nullptr, std::unexpected("invalid request: nested deeper than " +
                                                   std::to_string(max_request_depth) + " levels"));
            continue;
        }
        if (values > max_request_values) {
            output->write(nullptr, std::unexpected("invalid request: more than " +
                                                   std::to_string(max_request_values) + " values"));
            continue;
        }
        nlohmann::json id = nullptr;
        if (request.is_object() && request.contains("id"))
            id = request["id"];
        if (request.is_discarded() || !request.is_object()) {
            output->write(id, std::unexpected(std::string("invalid request: expected one JSON object per line")));
            continue;
        }
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            output->write(id, std::unexpected(std::string("invalid request: missing string field cmd")));
            continue;
        }
        nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
        const std::string name = cmd->get<std::string>();
        if (name == "choose_folder") {
            std::optional<Path> pick;
            if (auto p = request.find("pick"); p != request.end() && p->is_string())
                pick = p->get<std::string>();
            set_pick(pick);
        }
        {
            std::lock_guard lock(output->mutex);
            ++output->pending;
        }
        dispatch(ctx, name, args, [output, id](CommandReply reply) {
            output->write(id, reply);
            std::lock_guard lock(output->mutex);
            --output->pending;
            output->idle.notify_all();
        });
    }
    {
        std::unique_lock lock(output->mutex);
        output->idle.wait(lock, [&] { return output->pending == 0; });
    }
    if (options.wait_for_job_at_end) {
        while (!wait_for_job_end(ctx, std::chrono::hours(1))) {
        }
    }
    return 0;
}

} // namespace roomwise
