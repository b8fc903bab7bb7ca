#pragma once

// The platform services shared by the window shell and the command-line
// adapter: the system Trash. On Linux it is the program's own freedesktop.org
// Trash (no toolkit involved); on macOS the system's Trash call through the
// toolkit, checked afterwards.

#include "freedesktop_trash.h"
#include "roomwise/platform.h"

namespace roomwise {

class QtCorePlatform : public BasicPlatform {
public:
    // A refused move leaves the file where it is: there is no fallback that
    // copies or deletes.
    relocate::Result<TrashPlace> move_to_trash(const TrashTarget& target, const BeforeTrashMove& before_move) override;
};

} // namespace roomwise
