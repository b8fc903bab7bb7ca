#include "roomwise/commands.h"

#include "roomwise/breakdown.h"
#include "roomwise/destination_check.h"
#include "roomwise/job_progress.h"
#include "roomwise/location.h"
#include "roomwise/relocation.h"
#include "roomwise/scan.h"
#include "roomwise/trash.h"
#include "roomwise/trash_undo.h"

#include <array>
#include <vector>

namespace roomwise {

namespace {
constexpr std::string_view picker_title = "Roomwise AI：选择操作文件夹";

enum class ArgType { string, boolean, unsigned_array, unsigned_integer };

struct ArgSpec {
    std::string_view name;
    ArgType type;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    bool async;
};

const std::vector<CommandSpec>& command_table()
{
    static const std::vector<CommandSpec> table{
        {"snapshot", {}, false},
        {"choose_folder", {{"kind", ArgType::string}}, true},
        {"start_scan", {}, false},
        {"start_trash", {{"ids", ArgType::unsigned_array}, {"confirmed", ArgType::boolean}}, false},
        {"preflight", {}, true},
        {"start_move", {}, false},
        {"cancel", {}, false},
        {"undo_trash", {}, false},
        {"breakdown", {}, false},
        {"reveal", {{"id", ArgType::unsigned_integer}}, false},
        {"job_progress", {}, false},
        {"destination_check", {}, true},
    };
    return table;
}

const CommandSpec* find_command(std::string_view name)
{
    for (const auto& spec : command_table())
        if (spec.name == name)
            return &spec;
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
std::optional<std::string> check_args(const CommandSpec& spec, const nlohmann::json& args)
{
    std::string prefix = "invalid args for command " + std::string(spec.name) + ": ";
    if (!args.is_object() && !args.is_null())
        return prefix + "expected a JSON object";
    for (const auto& arg : spec.args) {
        if (args.is_null() || !args.contains(arg.name))
            return prefix + "missing field " + std::string(arg.name);
        if (!has_type(args.at(arg.name), arg.type))
            return prefix + "invalid type for field " + std::string(arg.name) + ": expected " +
                   std::string(type_text(arg.type));
    }
    return std::nullopt;
}

CommandReply null_or_error(const relocate::Status& status)
{
    if (!status)
        return std::unexpected(status.error().text);
    return std::string("null");
}
} // namespace

bool is_async_command(std::string_view name)
{
    const CommandSpec* spec = find_command(name);
    return spec != nullptr && spec->async;
}

std::string cancel_command(AppContext& ctx)
{
    ctx.cancel_requested.store(true);
    return "null";
}

void choose_folder(const std::shared_ptr<AppContext>& ctx, std::string_view kind_text, ReplyFn reply)
{
    std::string kind(kind_text);
    if (kind != "scan" && kind != "source" && kind != "destination")
        return reply(std::unexpected(std::string("unknown folder kind")));
    {
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status == "running")
            return reply(std::unexpected(std::string("请先等待或取消当前任务")));
    }
    ctx->platform.pick_folder(picker_title, [ctx, kind, reply](std::optional<Path> picked) {
        if (!picked)
            return reply(std::string("null"));
        auto canonical = check_location(*picked, location_policy(*ctx));
        if (!canonical)
            return reply(std::unexpected(canonical.error().text));
        {
            std::lock_guard lock(ctx->mutex);
            AppState& s = ctx->state;
            if (s.job.status == "running")
                return reply(std::unexpected(std::string("任务进行中，选择未应用")));
            if (kind == "scan") {
                s.scan_root = *canonical;
                s.scan.reset();
            } else if (kind == "source") {
                s.source = *canonical;
            } else {
                s.destination = *canonical;
            }
        }
        reply(json_quote(relocate::display_text(*canonical)));
    });
}

void dispatch(const std::shared_ptr<AppContext>& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply)
{
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr)
        return reply(std::unexpected("unknown command: " + std::string(name)));
    if (auto refusal = check_args(*spec, args))
        return reply(std::unexpected(*refusal));

    if (name == "snapshot")
        return reply(snapshot_json(*ctx));
    if (name == "choose_folder")
        return choose_folder(ctx, args.at("kind").get_ref<const std::string&>(), std::move(reply));
    if (name == "start_scan")
        return reply(null_or_error(start_scan(ctx)));
    if (name == "start_trash")
        return reply(null_or_error(
            start_trash(ctx, args.at("ids").get<std::vector<uint64_t>>(), args.at("confirmed").get<bool>())));
    if (name == "preflight")
        return preflight(ctx, std::move(reply));
    if (name == "start_move")
        return reply(null_or_error(start_move(ctx)));
    if (name == "cancel")
        return reply(cancel_command(*ctx));
    if (name == "undo_trash")
        return reply(null_or_error(start_undo_trash(ctx)));
    if (name == "breakdown")
        return reply(breakdown_command(*ctx));
    if (name == "reveal")
        return reply(null_or_error(reveal_item(*ctx, args.at("id").get<uint64_t>())));
    if (name == "job_progress")
        return reply(job_progress(*ctx).dump());
    if (name == "destination_check")
        return destination_check(ctx, std::move(reply));
}

} // namespace roomwise
