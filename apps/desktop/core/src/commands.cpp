/*
 * Routes named commands to their handlers. dispatch finds the name in a static table, checks the
 * args object against that row's declared fields and types, then runs the handler with a reply
 * wrapper that answers at most once and turns a thrown exception into an error reply. Handlers
 * either answer at once, mostly null or a Status's error text, or hand the reply to work that
 * answers later. choose_folder stores a picked, canonicalised folder as the scan root, source or
 * destination, unless a job is running.
 */
#include "roomwise/commands.h"

#include "roomwise/breakdown.h"
#include "roomwise/destination_check.h"
#include "roomwise/job_progress.h"
#include "roomwise/location.h"
#include "roomwise/partial_target.h"
#include "roomwise/relocation.h"
#include "roomwise/scan.h"
#include "roomwise/trash.h"
#include "roomwise/trash_undo.h"

#include <array>
#include <atomic>
#include <vector>

namespace roomwise {

namespace {
constexpr std::string_view picker_title = "Roomwise AI：选择操作文件夹";

enum class ArgType { string, boolean, unsigned_array, unsigned_integer };

struct Argument {
    std::string_view name;
    ArgType type;
};

// Success answers with the JSON literal null; failure answers with the status text as the error.
CommandReply null_or_error(const relocate::Status& status)
{
    if (!status)
        return std::unexpected(status.error().text);
    return std::string("null");
}

// A command runs with its arguments already checked against its row.
using Handler = void (*)(const std::shared_ptr<AppContext>&, const nlohmann::json& args, ReplyFn& reply);

// One row per command: its name, its arguments and the code that runs it.
// Whether it answers at once or later is the handler's own business.
struct Command {
    std::string_view name;
    std::vector<Argument> args;
    Handler run;
};

const std::vector<Command>& command_table()
{
    using Ctx = std::shared_ptr<AppContext>;
    using Args = nlohmann::json;
    // A function-local static, built once on first call, so find_command can return pointers into
    // it for the life of the program.
    static const std::vector<Command> table{
        {"snapshot", {}, [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(snapshot_json(*ctx)); }},
        {"choose_folder", {{"kind", ArgType::string}},
         [](const Ctx& ctx, const Args& args, ReplyFn& reply) {
             // check_args has already required kind to be a string, so get_ref cannot meet a wrong
             // type here.
             choose_folder(ctx, args.at("kind").get_ref<const std::string&>(), std::move(reply));
         }},
        {"start_scan", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(null_or_error(start_scan(ctx))); }},
        {"start_trash", {{"ids", ArgType::unsigned_array}, {"confirmed", ArgType::boolean}},
         [](const Ctx& ctx, const Args& args, ReplyFn& reply) {
             reply(null_or_error(
                 start_trash(ctx, args.at("ids").get<std::vector<uint64_t>>(), args.at("confirmed").get<bool>())));
         }},
        {"preflight", {}, [](const Ctx& ctx, const Args&, ReplyFn& reply) { preflight(ctx, std::move(reply)); }},
        {"start_move", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(null_or_error(start_move(ctx))); }},
        {"cancel", {}, [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(cancel_command(*ctx)); }},
        {"undo_trash", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(null_or_error(start_undo_trash(ctx))); }},
        {"breakdown", {}, [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(breakdown_command(*ctx)); }},
        {"reveal", {{"id", ArgType::unsigned_integer}},
         [](const Ctx& ctx, const Args& args, ReplyFn& reply) {
             reply(null_or_error(reveal_item(*ctx, args.at("id").get<uint64_t>())));
         }},
        {"job_progress", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(job_progress(*ctx).dump()); }},
        {"destination_check", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { destination_check(ctx, std::move(reply)); }},
        {"discard_partial", {},
         [](const Ctx& ctx, const Args&, ReplyFn& reply) { reply(null_or_error(start_discard_partial(ctx))); }},
    };
    return table;
}

// Linear search by exact name; no match gives nullptr, which dispatch reports as an unknown
// command.
const Command* find_command(std::string_view name)
{
    for (const auto& command : command_table())
        if (command.name == name)
            return &command;
    return nullptr;
}

std::string_view type_text(ArgType type)
{
    switch (type) {
    case ArgType::string: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::unsigned_array: return "an array of unsigned 64-bit integers";
    case ArgType::unsigned_integer: return "an unsigned 64-bit integer";
    }
    return "";
}

bool has_type(const nlohmann::json& v, ArgType type)
{
    switch (type) {
    case ArgType::string: return v.is_string();
    case ArgType::boolean: return v.is_boolean();
    // Every element must be a non-negative integer; an empty array passes. E.g. [1, 2] passes,
    // while [1, -2] and [1.5] fail.
    case ArgType::unsigned_array:
        if (!v.is_array())
            return false;
        for (const auto& e : v)
            if (!e.is_number_unsigned())
                return false;
        return true;
    case ArgType::unsigned_integer: return v.is_number_unsigned();
    }
    return false;
}

// The bridge's own refusal, before any command code runs.
std::optional<std::string> check_args(const Command& command, const nlohmann::json& args)
{
    std::string prefix = "invalid args for command " + std::string(command.name) + ": ";
    // Null args are accepted, but only a command with no declared fields gets past the loop below.
    if (!args.is_object() && !args.is_null())
        return prefix + "expected a JSON object";
    // Fields are checked in row order, so the first missing or mistyped one is reported; extra
    // fields are not refused.
    for (const auto& arg : command.args) {
        if (args.is_null() || !args.contains(arg.name))
            return prefix + "missing field " + std::string(arg.name);
        if (!has_type(args.at(arg.name), arg.type))
            return prefix + "invalid type for field " + std::string(arg.name) + ": expected " +
                   std::string(type_text(arg.type));
    }
    return std::nullopt;
}
} // namespace

std::string cancel_command(AppContext& ctx)
{
    // Only raises the shared flag and answers null at once, without waiting for any job to stop.
    ctx.cancel_requested.store(true);
    return "null";
}

void choose_folder(const std::shared_ptr<AppContext>& ctx, std::string_view kind_text, ReplyFn reply)
{
    std::string kind(kind_text);
    // Checked before the picker opens, so an unknown kind never shows a dialog.
    if (kind != "scan" && kind != "source" && kind != "destination")
        return reply(std::unexpected(std::string("unknown folder kind")));
    {
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status == JobStatus::running)
            return reply(std::unexpected(std::string("请先等待或取消当前任务")));
    }
    // The callback holds ctx and reply by copy, so both stay valid when the platform answers after
    // this call returns.
    ctx->platform.pick_folder(picker_title, [ctx, kind, reply](std::optional<Path> picked) {
        // A cancelled pick answers null and leaves the state unchanged.
        if (!picked)
            return reply(std::string("null"));
        auto canonical = check_location(*picked, location_policy(*ctx));
        if (!canonical)
            return reply(std::unexpected(canonical.error().text));
        {
            std::lock_guard lock(ctx->mutex);
            AppState& s = ctx->state;
            // Checked again because a job may have started while the dialog was open.
            if (s.job.status == JobStatus::running)
                return reply(std::unexpected(std::string("任务进行中，选择未应用")));
            if (kind == "scan") {
                // A new scan root drops the old scan result, whose items were found under the
                // previous folder.
                s.scan_root = *canonical;
                s.scan.reset();
            } else if (kind == "source") {
                s.source = *canonical;
                // Changing either end of the move clears disclosed, which was set for the earlier
                // pair.
                s.disclosed.reset();
            } else {
                s.destination = *canonical;
                s.disclosed.reset();
            }
        }
        // Answers with the canonical path's display text as a quoted JSON string.
        reply(json_quote(relocate::display_text(*canonical)));
    });
}

void dispatch(const std::shared_ptr<AppContext>& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply)
{
    const Command* command = find_command(name);
    if (command == nullptr)
        return reply(std::unexpected("unknown command: " + std::string(name)));
    if (auto refusal = check_args(*command, args))
        return reply(std::unexpected(*refusal));

    // A command that throws must still answer, or its caller waits forever;
    // one that answered before it threw is not answered twice.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared, so it stays valid for handlers that reply after dispatch has returned;
    // the first answer wins and any later one is dropped.
    ReplyFn once = [answered, reply](CommandReply answer) {
        if (!answered->exchange(true))
            reply(std::move(answer));
    };
    std::string failure;
    try {
        command->run(ctx, args, once);
        // Returning here does not mean an answer was sent: deferred handlers keep once and reply
        // later.
        return;
    } catch (const std::exception& e) {
        failure = "internal error in command " + std::string(name) + ": " + e.what();
    } catch (...) {
        failure = "internal error in command " + std::string(name);
    }
    // An error is sent only if the handler had not already replied before it threw.
    if (!answered->exchange(true))
        reply(std::unexpected(std::move(failure)));
}

} // namespace roomwise
