#pragma once

// The command table: the names, their arguments, and one dispatch function
// that the window's bridge and the command-line adapter both call.

#include "roomwise/app_state.h"

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace roomwise {

// A command's answer: its result as compact JSON text, or an error text.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;

// Checks the name and arguments, then runs the command. Synchronous commands
// call `reply` before returning, on the calling thread; asynchronous ones
// (choose_folder, preflight) return at once and call `reply` later, from
// whichever thread finished the work.
void dispatch(const std::shared_ptr<AppContext>& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply);

// The commands themselves (arguments already decoded).
std::string cancel_command(AppContext& ctx);
void choose_folder(const std::shared_ptr<AppContext>& ctx, std::string_view kind, ReplyFn reply);

} // namespace roomwise
