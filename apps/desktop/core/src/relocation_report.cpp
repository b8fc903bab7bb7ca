/*
 * Turns a relocation report into a JSON object with one key per field. The fields fixed and verify
 * are nested through their own to_json, and the other fields are assigned as they are.
 */
#include "roomwise/relocation_report.h"

namespace roomwise {

nlohmann::json RelocationReport::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["source"] = source;
    j["target"] = target;
    j["copied_files"] = copied_files;
    j["copied_bytes"] = copied_bytes;
    j["fixed"] = fixed.to_json();
    j["pre_existing"] = pre_existing;
    j["verify"] = verify.to_json();
    j["source_removed"] = source_removed;
    j["content_verified"] = content_verified;
    j["problems"] = problems;
    return j;
}

} // namespace roomwise
