#include "roomwise/location.h"
#include "roomwise/relocation.h"

#include "relocate-core/plan.h"

#include <exception>
#include <string>

namespace roomwise {

void preflight(const std::shared_ptr<AppContext>& ctx, ReplyFn reply)
{
    auto paths = relocation_paths(*ctx);
    if (!paths) {
        reply(std::unexpected(paths.error().text));
        return;
    }
    // The plan walks the whole source tree twice: it runs on a worker and
    // answers from there, so the dispatcher stays free meanwhile.
    ctx->platform.run_worker([paths = std::move(*paths), reply = std::move(reply)] {
        // The page waits for exactly one answer; a defect must not leave it
        // waiting forever.
        try {
            nlohmann::json answer = relocate::preflight_plan(paths.source, paths.target);
            reply(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const std::exception& e) {
            reply(std::unexpected(std::string("内部错误: ") + e.what()));
        } catch (...) {
            reply(std::unexpected(std::string("内部错误")));
        }
    });
}

} // namespace roomwise
