#include "roomwise/destination_check.h"

#include "roomwise/location.h"
#include "roomwise/relocation.h"

#include "relocate-core/destination.h"
#include "relocate-core/plan.h"

#include <exception>
#include <string>

namespace roomwise {

namespace {

// The losses just shown become the ones a relocation of the same pair may
// take, unless the folders were chosen again while the check ran.
void remember(AppContext& ctx, const RelocationPaths& asked, const Path& source, const Path& target,
              const relocate::DestinationCheck& check)
{
    auto now = relocation_paths(ctx);
    std::lock_guard lock(ctx.mutex);
    if (!now || now->source != asked.source || now->target != asked.target) {
        ctx.state.disclosed.reset();
        return;
    }
    ctx.state.disclosed = DisclosedLosses{source, target, check.type, check.loss_kinds};
}

} // namespace

void destination_check(const std::shared_ptr<AppContext>& ctx, ReplyFn reply)
{
    auto paths = relocation_paths(*ctx);
    if (!paths) {
        reply(std::unexpected(paths.error().text));
        return;
    }
    {
        // What an earlier check showed no longer stands once a new one runs.
        std::lock_guard lock(ctx->mutex);
        ctx->state.disclosed.reset();
    }
    // Walks the whole source tree: on a worker, like the preflight.
    // The worker does not keep the context alive: it only leaves its result
    // there when the context still exists.
    std::weak_ptr<AppContext> weak = ctx;
    ctx->platform.run_worker([weak, paths = std::move(*paths), reply = std::move(reply)] {
        try {
            auto source = relocate::resolve_path(paths.source);
            auto target = relocate::resolve_path(paths.target);
            if (!source)
                return reply(std::unexpected(source.error().text));
            if (!target)
                return reply(std::unexpected(target.error().text));
            const relocate::Path destination = relocate::parent_of(*target);
            auto st = relocate::sys::stat(*source);
            if (!st || !S_ISDIR(st->st_mode))
                return reply(std::unexpected(std::string("source must be an existing readable directory")));
            auto dst = relocate::sys::stat(destination);
            if (destination.empty() || !dst || !S_ISDIR(dst->st_mode))
                return reply(std::unexpected(std::string("target parent must be an existing directory")));
            auto check = relocate::check_destination(*source, destination);
            if (!check)
                return reply(std::unexpected(check.error().text));
            if (auto held = weak.lock())
                remember(*held, paths, *source, *target, *check);
            reply(check->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const std::exception& e) {
            reply(std::unexpected(std::string("内部错误: ") + e.what()));
        } catch (...) {
            reply(std::unexpected(std::string("内部错误")));
        }
    });
}

} // namespace roomwise
