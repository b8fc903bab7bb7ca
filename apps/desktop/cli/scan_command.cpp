// `scan`: a one-shot scan of a folder, printed as a table or as the
// inventory record.

#include "subcommands.h"

#include "cli_platform.h"
#include "folder_tree.h"
#include "job_watch.h"
#include "one_shot.h"
#include "printers.h"

#include "roomwise/json_writer.h"
#include "roomwise/location.h"
#include "roomwise/records.h"
#include "roomwise/scan.h"

#include <iostream>
#include <memory>

namespace roomwise::cli {

// Checks the folder against the location policy, stores it as the scan root, runs the scan job
// while watching it, then prints the result; any failure before or during the job ends with a
// message on standard error and a nonzero status.
int run_scan(const ScanOptions& options)
{
    CliPlatform platform;
    const auto ctx = one_shot_context(platform);
    auto folder = check_location(options.folder, location_policy(*ctx));
    if (!folder)
        return fail(folder.error().text);
    {
        // start_scan is given only the context, so the root must be in its state before the job
        // starts.
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan_root = *folder;
    }
    if (auto started = start_watched([&] { return start_scan(ctx); }); !started)
        return fail(started.error().text);
    const Job end = watch_job(ctx, WatchOptions{});
    std::shared_ptr<const ScanResult> scan;
    {
        // The result is taken under the lock; holding the shared pointer keeps it alive after the
        // lock is released.
        std::lock_guard lock(ctx->mutex);
        scan = ctx->state.scan;
    }
    wait_for_workers(ctx);
    if (const int status = exit_status_of(end); status != exit_ok) {
        std::cerr << job_notice(end) << '\n';
        return status;
    }
    // A job that ended well but left no result still counts as a failure, with the job's notice as
    // the text.
    if (!scan)
        return fail(job_notice(end));
    if (options.output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        write_scan_result(w, *scan);
        std::cout << w.str() << '\n';
        // The breakdown follows as a second line of its own.
        if (options.folders && scan->breakdown)
            std::cout << breakdown_json(*scan->breakdown) << '\n';
    } else {
        // print_scan shows at most `top` rows, fewer when the scan listed fewer files.
        print_scan(*scan, options.top);
        if (options.folders && scan->breakdown) {
            std::cout << "最大的文件夹：\n"
                      << folder_tree_text(*scan->breakdown, FolderTreeOptions{.depth = options.depth});
        }
    }
    return exit_ok;
}

} // namespace roomwise::cli
