// The subcommands of the data folder: `history` reads it; `commands`,
// `undo-trash` and `discard-partial` own it (its lock) and record their jobs
// in its history, like the window.

#include "subcommands.h"

#include "cli_platform.h"
#include "job_watch.h"
#include "printers.h"

#include "roomwise/command_lines.h"
#include "roomwise/history.h"
#include "roomwise/instance_lock.h"
#include "roomwise/json_writer.h"
#include "roomwise/partial_target.h"
#include "roomwise/startup.h"
#include "roomwise/trash_undo.h"

#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace roomwise::cli {

namespace {

// While a window or `commands` runs, a "running" entry is its live job; only
// when nobody owns the folder is such an entry a job the program lost, which
// the loader marks as interrupted.
std::vector<Job> stored_history(const Path& data_folder)
{
    if (!instance_lock_held(data_folder))
        return load_history(data_folder).jobs;
    auto text = read_history_text(data_folder);
    if (!text)
        return {};
    return parse_history(*text).value_or(std::vector<Job>{});
}

} // namespace

int run_history(Output output)
{
    auto folder = default_data_folder();
    if (!folder)
        return fail(folder.error().text);
    const std::vector<Job> jobs = stored_history(*folder);
    if (output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        w.begin_array();
        for (const Job& job : jobs)
            write_job(w, job);
        w.end_array();
        std::cout << w.str() << '\n';
    } else {
        print_history(jobs);
    }
    return exit_ok;
}

int run_commands()
{
    CliPlatform platform;
    auto ctx = setup_app(platform);
    if (!ctx)
        return fail(ctx.error().text);
    auto lock = acquire_instance_lock((*ctx)->data_folder);
    if (!lock)
        return fail(lock.error().text);
    // Ctrl-C cancels the running job and lets it end, so that the history
    // records it as cancelled instead of showing it as interrupted at the
    // next start. Every answer line is flushed as it is written.
    catch_interrupt();
    const int status = run_until_interrupt(*ctx, [&] {
        return run_command_lines(
            *ctx, std::cin, std::cout, [&platform](std::optional<Path> pick) { platform.set_pick(std::move(pick)); },
            CommandLineOptions{});
    });
    wait_for_workers(*ctx);
    return status;
}

namespace {

// A Trash job of the data folder's own (undo, discard): its record belongs
// to the real history, so it runs as the folder's owner (like `commands`),
// never beside a window. Returns the job as it ended, or the exit status of
// a refusal.
std::expected<Job, int> run_owned_trash_job(relocate::Status (*start)(const std::shared_ptr<AppContext>&))
{
    CliPlatform platform;
    auto ctx = setup_app(platform);
    if (!ctx)
        return std::unexpected(fail(ctx.error().text));
    auto lock = acquire_instance_lock((*ctx)->data_folder);
    if (!lock)
        return std::unexpected(fail(lock.error().text));
    if (auto started = start_watched([&] { return start(*ctx); }); !started)
        return std::unexpected(fail(started.error().text));
    Job end = watch_job(*ctx, WatchOptions{});
    wait_for_workers(*ctx);
    return end;
}

void print_job_json(const Job& end)
{
    JsonWriter w(JsonStyle::compact);
    write_job(w, end);
    std::cout << w.str() << '\n';
}

} // namespace

int run_undo_trash(Output output)
{
    auto end = run_owned_trash_job(start_undo_trash);
    if (!end)
        return end.error();
    if (output == Output::json) {
        print_job_json(*end);
    } else {
        std::cout << job_notice(*end) << '\n';
        if (!end->result.is_null())
            std::cout << "    " << compact(end->result.to_json()) << '\n';
    }
    return exit_status_of(*end);
}

int run_discard_partial(Output output)
{
    auto end = run_owned_trash_job(start_discard_partial);
    if (!end)
        return end.error();
    const nlohmann::json report = end->result.to_json();
    if (output == Output::json) {
        print_job_json(*end);
    } else {
        std::cout << job_notice(*end) << '\n';
        if (!end->result.is_null()) {
            print_list(std::cout, texts_of(report, "moved"));
            print_list(std::cerr, texts_of(report, "errors"));
        }
    }
    int status = exit_status_of(*end);
    // Nothing moved: the folder is still there, which a script must know.
    if (status == exit_ok && texts_of(report, "moved").empty())
        status = exit_failed;
    return status;
}

} // namespace roomwise::cli
