#include "cli_platform.h"

namespace roomwise::cli {

void CliPlatform::set_pick(std::optional<Path> pick)
{
    std::lock_guard lock(m_mutex);
    m_pick = std::move(pick);
}

// The pick is taken while the request that named it is being dispatched (the
// command asks for it synchronously), so a later request cannot replace it.
void CliPlatform::pick_folder(std::string_view, std::function<void(std::optional<Path>)> done)
{
    std::optional<Path> pick;
    {
        std::lock_guard lock(m_mutex);
        pick = std::exchange(m_pick, std::nullopt);
    }
    done(std::move(pick));
}

} // namespace roomwise::cli
