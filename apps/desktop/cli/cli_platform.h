#pragma once

// The platform of the terminal front end: the system Trash and worker pool of
// the shared platform layer, and a folder "picker" that answers with the
// folder the current request named, since there is no dialog to show.

#include "roomwise/platform.h"

#include <mutex>
#include <optional>

#if defined(ROOMWISE_HAVE_QT_PLATFORM)
#include "qt_platform.h"
#endif

namespace roomwise::cli {

#if defined(ROOMWISE_HAVE_QT_PLATFORM)
using BasePlatform = QtCorePlatform;
#else
using BasePlatform = BasicPlatform;
#endif

class CliPlatform final : public BasePlatform {
public:
    // The folder the next pick answers with; nothing means "dismissed".
    void set_pick(std::optional<Path> pick);

    void pick_folder(std::string_view title, std::function<void(std::optional<Path>)> done) override;

private:
    std::mutex m_mutex;
    std::optional<Path> m_pick;
};

} // namespace roomwise::cli
