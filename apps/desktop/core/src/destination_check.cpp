#include "roomwise/destination_check.h"

#include "roomwise/location.h"
#include "roomwise/relocation.h"

#include "relocate-core/destination.h"
#include "relocate-core/plan.h"

#include <exception>
#include <string>

namespace roomwise {

void destination_check(const std::shared_ptr<AppContext>& ctx, ReplyFn reply)
{
    auto paths = relocation_paths(*ctx);
    if (!paths) {
        reply(std::unexpected(paths.error().text));
        return;
    }
    // Walks the whole source tree: on a worker, like the preflight.
    ctx->platform.run_worker([paths = std::move(*paths), reply = std::move(reply)] {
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
            reply(check->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const std::exception& e) {
            reply(std::unexpected(std::string("内部错误: ") + e.what()));
        } catch (...) {
            reply(std::unexpected(std::string("内部错误")));
        }
    });
}

} // namespace roomwise
