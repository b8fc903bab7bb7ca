/*
 * Maps each HookPoint to its enumerator's name as text.
 */
#include "relocate-core/hooks.h"

namespace relocate {

std::string_view hook_point_name(HookPoint point)
{
    switch (point) {
    case HookPoint::planned: return "planned";
    case HookPoint::hashing_source: return "hashing_source";
    case HookPoint::target_created: return "target_created";
    case HookPoint::mid_file: return "mid_file";
    case HookPoint::between_files: return "between_files";
    case HookPoint::copied: return "copied";
    case HookPoint::checking_copy: return "checking_copy";
    case HookPoint::compared: return "compared";
    case HookPoint::rewriting: return "rewriting";
    case HookPoint::verifying: return "verifying";
    case HookPoint::claiming: return "claiming";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "unknown";
}

} // namespace relocate
