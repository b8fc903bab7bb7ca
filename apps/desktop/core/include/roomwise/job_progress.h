#pragma once

// `job_progress`: the running relocation's phase details, beside the job
// record of the snapshot (whose counts read 0 while content is hashed).

#include "roomwise/app_state.h"

#include <nlohmann/json.hpp>

namespace roomwise {

// null unless a relocation is running; otherwise an object (keys ascending):
//   bytes, files        copied so far (the job record's counts while copying)
//   bytes_total, files_total   the plan's totals (0 until the plan is made)
//   hash_pass           0 before hashing, 1 the source, hashed beside the copy,
//                       2 the source and the copy after it
//   hash_total          bytes the current pass reads in all (pass 2 reads
//                       source and copy: twice the plan's bytes)
//   hashed_bytes        bytes hashed so far in the current pass
//   id                  the job's id, phase  the job's message
nlohmann::json job_progress(AppContext& ctx);

} // namespace roomwise
