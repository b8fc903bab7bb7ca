#pragma once

// The platform services that need the toolkit's core: the system Trash. The
// window shell and the command-line adapter both use this class.

#include "roomwise/platform.h"

namespace roomwise {

class QtCorePlatform : public BasicPlatform {
public:
    // Moves the file into the user's Trash with the toolkit's own Trash
    // operation (the system Trash on macOS, the freedesktop.org Trash on
    // Linux). A refused move leaves the file where it is: there is no
    // fallback that copies or deletes.
    relocate::Status move_to_trash(const Path& path) override;
};

// "Unknown { description: \"<description>\" }" with the description's double
// quotes, backslashes and control characters escaped with a backslash.
std::string render_trash_failure(std::string_view description);

} // namespace roomwise
