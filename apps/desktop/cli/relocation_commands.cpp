// `plan` and `relocate`: the preflight plan of a relocation, and the
// relocation itself after the user confirmed it.

#include "subcommands.h"

#include "cli_platform.h"
#include "job_watch.h"
#include "one_shot.h"
#include "printers.h"
#include "text_format.h"

#include "relocate-core/plan.h"
#include "roomwise/json_writer.h"
#include "roomwise/location.h"
#include "roomwise/relocation.h"

#include <iostream>
#include <string>
#include <unistd.h>

namespace roomwise::cli {


namespace {

// The same pair the window's preflight and start_move use: both folders pass
// the location policy, the target is named after the source.
relocate::Result<RelocationPaths> choose_pair(AppContext& ctx, const std::string& source, const std::string& destination)
{
    const LocationPolicy policy = location_policy(ctx);
    auto src = check_location(source, policy);
    if (!src)
        return std::unexpected(src.error());
    auto dst = check_location(destination, policy);
    if (!dst)
        return std::unexpected(dst.error());
    {
        std::lock_guard lock(ctx.mutex);
        ctx.state.source = *src;
        ctx.state.destination = *dst;
    }
    return relocation_paths(ctx);
}

bool confirm_on_terminal(const std::string& target, bool losses)
{
    std::cerr << "开始复制搬迁？源目录会保留。目标已存在时将拒绝操作。复制过程中请保持磁盘连接并停止修改源文件。\n"
              << "目标：" << visible_text(target) << '\n';
    if (losses)
        std::cerr << "目标会丢失上列内容（文件内容不受影响）；开始复制即表示已了解并接受。\n";
    std::cerr << "输入 y 开始复制，其他输入返回 [y/N]: " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes" || answer == "是";
}

// The plan of the pair as the window would choose it.
relocate::Result<relocate::RelocationPlan> plan_pair(AppContext& ctx, const std::string& source,
                                                     const std::string& destination)
{
    auto pair = choose_pair(ctx, source, destination);
    if (!pair)
        return std::unexpected(pair.error());
    return relocate::plan_relocation(pair->source, pair->target);
}

} // namespace

int run_plan(const PlanOptions& options)
{
    CliPlatform platform;
    const auto ctx = one_shot_context(platform);
    auto plan = plan_pair(*ctx, options.source, options.destination);
    if (!plan)
        return fail(plan.error().text);
    if (options.output == Output::json) {
        std::cout << compact(relocate::preflight_answer(*plan)) << '\n';
    } else {
        print_plan(*plan);
        print_destination(std::cout, plan->destination);
    }
    return relocate::is_ready(*plan) ? exit_ok : exit_failed;
}

int run_relocate(const RelocateOptions& options)
{
    // Checked before any work: without a terminal nobody can answer.
    if (options.confirmation == Confirmation::ask && isatty(STDIN_FILENO) != 1) {
        std::cerr << "roomwise-cli relocate：没有可用于确认的终端；检查计划后加 --yes 运行。\n"
                  << "用法：roomwise-cli relocate SOURCE DESTINATION [--yes] [--json]\n";
        return exit_usage;
    }
    CliPlatform platform;
    const auto ctx = one_shot_context(platform);
    auto plan = plan_pair(*ctx, options.source, options.destination);
    if (!plan)
        return fail(plan.error().text);
    if (options.output == Output::json) {
        std::cout << compact(relocate::preflight_answer(*plan)) << std::endl;
        // The plan's JSON keeps its shape: the destination's losses, which a
        // confirmed relocation accepts, are told beside it.
        print_destination(std::cerr, plan->destination);
    } else {
        print_plan(*plan);
        print_destination(std::cout, plan->destination);
    }
    std::cout.flush();
    if (!relocate::is_ready(*plan))
        return fail("预检未通过，未开始复制。");
    const bool losses = plan->destination && !plan->destination->losses.empty();
    if (options.confirmation == Confirmation::ask &&
        !confirm_on_terminal(relocate::display_text(plan->target_path), losses)) {
        std::cerr << "已返回，未做任何更改。\n";
        return exit_failed;
    }
    // The context owns no data folder, but the record of the folder this job
    // creates belongs in the real one: a window or `discard-partial` finds it
    // there after a failure, a cancellation or a kill.
    auto records = real_data_folder();
    if (!records)
        return fail(records.error().text);
    ctx->partial_record_folder = *records;
    if (plan->destination) {
        // Shown above and confirmed (or --yes): the job may take these
        // losses, and only these.
        std::lock_guard lock(ctx->mutex);
        ctx->state.disclosed = DisclosedLosses{plan->source_path, plan->target_path, plan->destination->type,
                                               plan->destination->loss_kinds};
    }
    if (auto started = start_watched([&] { return start_move(ctx); }); !started)
        return fail(started.error().text);
    const Job end = watch_job(ctx, WatchOptions{.total_bytes = plan->bytes});
    wait_for_workers(ctx);
    const int status = exit_status_of(end);
    if (options.output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        write_job(w, end);
        std::cout << w.str() << '\n';
    } else if (status == exit_ok) {
        std::cout << job_notice(end) << '\n';
        if (const RelocationReport* report = end.result.relocation())
            print_move_report(*report);
    }
    if (status != exit_ok)
        std::cerr << job_notice(end) << '\n';
    return status;
}

} // namespace roomwise::cli
