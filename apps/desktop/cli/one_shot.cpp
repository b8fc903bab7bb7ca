/*
 * Gives the one-shot subcommands an in-memory context, and finds the data folder, making each
 * missing directory on its path with mode 0700, one component at a time from the root.
 */
#include "one_shot.h"

#include "relocate-core/sys.h"

#include <cerrno>
#include <string_view>

namespace roomwise::cli {

std::shared_ptr<AppContext> one_shot_context(Platform& platform)
{
    return std::make_shared<AppContext>(platform);
}

relocate::Result<Path> real_data_folder()
{
    auto folder = default_data_folder();
    if (!folder)
        return folder;
    Path built;
    for (std::string_view component : relocate::components(*folder)) {
        built = component == "/" ? Path("/") : relocate::join(built, component);
        if (built == "/")
            continue;
        // EEXIST counts as success, so directories that already exist pass; any other error stops
        // the walk.
        if (auto made = relocate::sys::mkdir(built, 0700); !made && made.error().code != EEXIST)
            return relocate::failure("无法创建数据文件夹 " + relocate::display_text(*folder) + ": " + made.error().text,
                                     made.error().code);
    }
    return folder;
}

} // namespace roomwise::cli
