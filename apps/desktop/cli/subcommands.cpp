#include "subcommands.h"

#include "cli_platform.h"
#include "folder_tree.h"
#include "job_watch.h"
#include "text_format.h"

#include "relocate-core/plan.h"
#include "relocate-core/sys.h"
#include "roomwise/command_lines.h"
#include "roomwise/history.h"
#include "roomwise/instance_lock.h"
#include "roomwise/jobs.h"
#include "roomwise/json_writer.h"
#include "roomwise/location.h"
#include "roomwise/partial_target.h"
#include "roomwise/records.h"
#include "roomwise/relocation.h"
#include "roomwise/scan.h"
#include "roomwise/startup.h"
#include "roomwise/trash_undo.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace roomwise::cli {

namespace {

using nlohmann::json;

// The one-shot subcommands run their jobs through the same engine functions
// as the window, and those record every job in the history of their
// context. Only the window and `commands` own the real history, so a one-shot
// context keeps its history in a private folder that is removed at the end;
// it therefore needs no instance lock and can run beside the window.
class ScratchFolder {
public:
    static relocate::Result<ScratchFolder> create()
    {
        // The record is saved and flushed as a job begins and ends; a folder
        // in memory makes those flushes free, and nothing here must outlive
        // the process anyway. The usual temporary folder is the fallback.
        std::vector<std::filesystem::path> bases;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
            bases.emplace_back(runtime);
#ifdef __linux__
        bases.emplace_back("/dev/shm");
#endif
        std::error_code ec;
        auto tmp = std::filesystem::temp_directory_path(ec);
        bases.push_back(ec ? std::filesystem::path("/tmp") : tmp);
        std::string pattern;
        int err = 0;
        for (const auto& base : bases) {
            pattern = (base / "roomwise-cli-XXXXXX").string();
            if (mkdtemp(pattern.data()) != nullptr)
                return ScratchFolder(std::move(pattern));
            err = errno;
        }
        return relocate::failure("无法创建临时文件夹 " + relocate::display_text(pattern) + ": " +
                                     relocate::os_error_text(err),
                                 err);
    }
    ScratchFolder(ScratchFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    const Path& path() const { return m_path; }

private:
    explicit ScratchFolder(Path path) : m_path(std::move(path)) {}
    Path m_path;
};

// Members are destroyed in reverse order: the context before its folder.
struct OneShot {
    ScratchFolder scratch;
    std::shared_ptr<AppContext> ctx;
};

relocate::Result<OneShot> one_shot_context(Platform& platform)
{
    auto scratch = ScratchFolder::create();
    if (!scratch)
        return std::unexpected(scratch.error());
    auto ctx = setup_app_in(scratch->path(), platform);
    if (!ctx)
        return std::unexpected(ctx.error());
    return OneShot{std::move(*scratch), std::move(*ctx)};
}

// The real data folder, made when missing: the one-shot relocation keeps
// the record of the folder it creates there, where the window and
// `discard-partial` look for it.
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
        if (auto made = relocate::sys::mkdir(built, 0700); !made && made.error().code != EEXIST)
            return relocate::failure("无法创建数据文件夹 " + relocate::display_text(*folder) + ": " + made.error().text,
                                     made.error().code);
    }
    return folder;
}

int fail(std::string_view text)
{
    std::cerr << "roomwise-cli: " << text << '\n';
    return exit_failed;
}

// Like the window's finished-job notice: 复制搬迁：失败。<message>
std::string job_notice(const Job& job)
{
    return std::string(label_of(job.kind)) + "：" + std::string(label_of(job.status)) + "。" + visible_text(job.message);
}

uint64_t u64_of(const json& object, std::string_view key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::string text_of(const json& object, std::string_view key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const json& object, std::string_view key)
{
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const auto& v : *it)
        out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return out;
}

void print_list(std::ostream& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        out << "  - " << visible_text(line) << '\n';
}

std::string compact(const json& value)
{
    JsonWriter w(JsonStyle::compact);
    w.value(value);
    return w.take();
}

// ---- scan ----

void print_scan(const ScanResult& scan, size_t top)
{
    std::cout << "扫描文件夹：" << visible_text(scan.root) << '\n';
    std::cout << "共 " << format_count(scan.files) << " 个文件 · " << format_size(scan.bytes) << " · 清单 "
              << format_count(scan.items.size()) << " 项\n";
    if (!scan.warnings.empty()) {
        std::cout << "警告（" << scan.warnings.size() << "）：\n";
        print_list(std::cout, scan.warnings);
    }
    const size_t shown = std::min(top, scan.items.size());
    if (shown == 0)
        return;
    std::cout << "最大的 " << shown << " 个文件：\n";
    std::vector<std::string> sizes;
    size_t size_width = display_width("大小");
    size_t category_width = display_width("类别");
    for (size_t i = 0; i < shown; ++i) {
        sizes.push_back(format_size(scan.items[i].bytes));
        size_width = std::max(size_width, display_width(sizes.back()));
        category_width = std::max(category_width, display_width(scan.items[i].category));
    }
    std::cout << pad("大小", size_width, Align::right) << "  " << pad("类别", category_width, Align::left) << "  路径\n";
    for (size_t i = 0; i < shown; ++i)
        std::cout << pad(sizes[i], size_width, Align::right) << "  "
                  << pad(scan.items[i].category, category_width, Align::left) << "  " << visible_text(scan.items[i].path) << '\n';
}

// ---- plan ----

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

void print_plan(const json& answer)
{
    const json& plan = answer.at("plan");
    const bool ready = answer.value("ready", false);
    std::cout << (ready ? "空间与路径预检通过" : "预检未通过") << '\n';
    std::cout << visible_text(text_of(plan, "source")) << '\n' << "→ " << visible_text(text_of(plan, "target")) << '\n';
    std::cout << u64_of(plan, "files") << " 个文件 · " << format_size(u64_of(plan, "bytes")) << " · 目标可用：";
    if (auto free = plan.find("target_free"); free != plan.end() && free->is_number_unsigned())
        std::cout << format_size(free->get<uint64_t>());
    else
        std::cout << "未知";
    std::cout << '\n';
    std::cout << (plan.value("same_volume", false) ? "源目录与目标在同一磁盘" : "源目录与目标不在同一磁盘") << '\n';
    print_list(std::cout, texts_of(plan, "problems"));
    if (const uint64_t blocking = u64_of(plan, "blocking"); blocking > 0) {
        std::cout << "发现 " << blocking << " 个外部引用；副本可能无法通过路径验证。源目录将保留。\n";
        print_list(std::cout, texts_of(plan, "outside_refs"));
    }
    if (const uint64_t warnings = u64_of(plan, "warnings"); warnings > 0)
        std::cout << "另有 " << warnings << " 个引用提示。\n";
}

// What a destination cannot hold or would lose, as the user reads it: the
// engine's English text ("<what>: <count> (first: <path>)") turned into
// Chinese where its form is known, count and first path kept; any other text
// is shown as it is.
std::string destination_text(const std::string& text)
{
    struct Form {
        std::regex what;
        std::string chinese; // "$1" stands for the first part the pattern takes
    };
    static const std::vector<Form> forms = [] {
        std::vector<Form> f;
        auto add = [&](const char* what, const char* chinese) { f.push_back({std::regex(what), chinese}); };
        add(R"(^permission bits not kept \(files become ([0-7]+)\)$)", "权限位不保留（变为 $1）");
        add(R"(^modification times kept only to (.+)$)", "修改时间只精确到 $1");
        add(R"(^extended attributes not kept$)", "扩展属性不保留");
        add(R"(^symbolic links the destination cannot hold$)", "目标不能保存符号链接");
        add(R"(^files larger than the destination allows \((\d+) bytes\)$)", "文件超过目标允许的大小（$1 字节）");
        add(R"(^names that collide once case is folded$)", "名称只差大小写，在目标中会互相覆盖");
        add(R"(^names holding characters the destination refuses$)", "名称含有目标不接受的字符");
        add(R"(^names longer than the destination allows \((\d+) bytes\)$)", "名称超过目标允许的长度（$1 字节）");
        return f;
    }();
    static const std::regex counted(R"(^(.*): (\d+) \(first: (.*)\)$)");
    std::smatch whole;
    if (!std::regex_match(text, whole, counted))
        return text;
    const std::string what = whole[1].str();
    for (const Form& form : forms) {
        std::smatch m;
        if (std::regex_match(what, m, form.what))
            return m.format(form.chinese) + "：" + whole[2].str() + " 项，例如 " + whole[3].str();
    }
    return text;
}

// The destination's type and what it cannot keep; the blockers are already
// among the plan's problems above. Losses keep the contents: the relocation
// goes ahead once they are confirmed.
void print_destination(std::ostream& out, const std::optional<relocate::DestinationCheck>& check)
{
    if (!check)
        return;
    out << "目标文件系统：" << visible_text(check->type) << (check->probed ? "" : "（未能实测，按类型推断）") << '\n';
    auto in_chinese = [](const std::vector<std::string>& texts) {
        std::vector<std::string> shown;
        for (const auto& text : texts)
            shown.push_back(destination_text(text));
        return shown;
    };
    if (!check->blockers.empty()) {
        out << "目标无法如实保存以下 " << check->blockers.size() << " 类内容，未开始复制：\n";
        print_list(out, in_chinese(check->blockers));
    }
    if (!check->losses.empty()) {
        out << "复制后会丢失（文件内容不受影响）：\n";
        print_list(out, in_chinese(check->losses));
    }
}

// ---- relocate ----

std::string_view verify_status_text(std::string_view status)
{
    if (status == "references_checked")
        return "引用已检查";
    if (status == "not_applicable")
        return "没有需要检查的脚本";
    return label_of(status);
}

void print_move_report(const json& report)
{
    std::cout << "源目录：" << visible_text(text_of(report, "source")) << '\n';
    std::cout << "副本：" << visible_text(text_of(report, "target")) << '\n';
    std::cout << "已复制 " << format_count(u64_of(report, "copied_files")) << " 个文件 · "
              << format_size(u64_of(report, "copied_bytes"))
              << (report.value("content_verified", false) ? "，内容比对一致" : "") << '\n';
    const json fixed = report.value("fixed", json::object());
    const auto rewritten = texts_of(fixed, "rewritten");
    std::cout << "修复引用：" << rewritten.size() << " 个文件\n";
    print_list(std::cout, rewritten);
    const json verify = report.value("verify", json::object());
    const std::string verify_status = text_of(verify, "status");
    std::cout << "路径验证：" << verify_status_text(verify_status);
    if (verify_status != "not_applicable")
        std::cout << "，检查了 " << u64_of(verify, "checked") << " 个脚本";
    std::cout << '\n';
    if (auto pre = texts_of(report, "pre_existing"); !pre.empty()) {
        std::cout << "搬迁前已指向源目录之外的引用：\n";
        print_list(std::cout, pre);
    }
    if (auto problems = texts_of(report, "problems"); !problems.empty()) {
        std::cout << "问题：\n";
        print_list(std::cout, problems);
    }
    if (!report.value("source_removed", true))
        std::cout << "源目录已保留。\n";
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

// ---- history ----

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

void print_history(const std::vector<Job>& jobs)
{
    if (jobs.empty()) {
        std::cout << "完成扫描或操作后，记录会出现在这里。\n";
        return;
    }
    std::cout << "最近 30 次任务\n";
    std::vector<std::string> dates;
    size_t date_width = 0, kind_width = 0, status_width = 0;
    for (const Job& job : jobs) {
        dates.push_back(format_date(job.id));
        date_width = std::max(date_width, display_width(dates.back()));
        kind_width = std::max(kind_width, display_width(label_of(job.kind)));
        status_width = std::max(status_width, display_width(label_of(job.status)));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        std::cout << pad(dates[i], date_width, Align::left) << "  " << pad(label_of(job.kind), kind_width, Align::left)
                  << "  " << pad(label_of(job.status), status_width, Align::left) << "  " << visible_text(job.message) << '\n';
        if (!job.result.is_null())
            std::cout << "    " << compact(job.result) << '\n';
    }
}

} // namespace

int run_scan(const ScanOptions& options)
{
    CliPlatform platform;
    auto shot = one_shot_context(platform);
    if (!shot)
        return fail(shot.error().text);
    const auto& ctx = shot->ctx;
    auto folder = check_location(options.folder, location_policy(*ctx));
    if (!folder)
        return fail(folder.error().text);
    {
        std::lock_guard lock(ctx->mutex);
        ctx->state.scan_root = *folder;
    }
    catch_interrupt();
    if (auto started = start_scan(ctx); !started)
        return fail(started.error().text);
    const Job end = watch_job(ctx, WatchOptions{});
    std::shared_ptr<const ScanResult> scan;
    {
        std::lock_guard lock(ctx->mutex);
        scan = ctx->state.scan;
    }
    wait_for_workers(ctx);
    if (const int status = exit_status_of(end); status != exit_ok) {
        std::cerr << job_notice(end) << '\n';
        return status;
    }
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
        print_scan(*scan, options.top);
        if (options.folders && scan->breakdown) {
            std::cout << "最大的文件夹：\n"
                      << folder_tree_text(*scan->breakdown, FolderTreeOptions{.depth = options.depth});
        }
    }
    return exit_ok;
}

int run_plan(const PlanOptions& options)
{
    CliPlatform platform;
    auto shot = one_shot_context(platform);
    if (!shot)
        return fail(shot.error().text);
    auto pair = choose_pair(*shot->ctx, options.source, options.destination);
    if (!pair)
        return fail(pair.error().text);
    const relocate::RelocationPlan plan = relocate::plan_relocation(pair->source, pair->target);
    const json answer = relocate::preflight_answer(plan);
    if (options.output == Output::json) {
        std::cout << compact(answer) << '\n';
    } else {
        print_plan(answer);
        print_destination(std::cout, plan.destination);
    }
    return answer.value("ready", false) ? exit_ok : exit_failed;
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
    auto shot = one_shot_context(platform);
    if (!shot)
        return fail(shot.error().text);
    const auto& ctx = shot->ctx;
    auto pair = choose_pair(*ctx, options.source, options.destination);
    if (!pair)
        return fail(pair.error().text);
    const relocate::RelocationPlan plan = relocate::plan_relocation(pair->source, pair->target);
    const json answer = relocate::preflight_answer(plan);
    if (options.output == Output::json) {
        std::cout << compact(answer) << std::endl;
        // The plan's JSON keeps its shape: the destination's losses, which a
        // confirmed relocation accepts, are told beside it.
        print_destination(std::cerr, plan.destination);
    } else {
        print_plan(answer);
        print_destination(std::cout, plan.destination);
    }
    std::cout.flush();
    if (!answer.value("ready", false))
        return fail("预检未通过，未开始复制。");
    const bool losses = plan.destination && !plan.destination->losses.empty();
    if (options.confirmation == Confirmation::ask &&
        !confirm_on_terminal(text_of(answer.at("plan"), "target"), losses)) {
        std::cerr << "已返回，未做任何更改。\n";
        return exit_failed;
    }
    auto records = real_data_folder();
    if (!records)
        return fail(records.error().text);
    ctx->partial_record_folder = *records;
    if (plan.destination) {
        // Shown above and confirmed (or --yes): the job may take these
        // losses, and only these.
        std::lock_guard lock(ctx->mutex);
        ctx->state.disclosed = DisclosedLosses{plan.source_path, plan.target_path, plan.destination->type,
                                               plan.destination->loss_kinds};
    }
    catch_interrupt();
    if (auto started = start_move(ctx); !started)
        return fail(started.error().text);
    const Job end = watch_job(ctx, WatchOptions{.total_bytes = u64_of(answer.at("plan"), "bytes")});
    wait_for_workers(ctx);
    const int status = exit_status_of(end);
    if (options.output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        write_job(w, end);
        std::cout << w.str() << '\n';
    } else if (status == exit_ok) {
        std::cout << job_notice(end) << '\n';
        print_move_report(end.result);
    }
    if (status != exit_ok)
        std::cerr << job_notice(end) << '\n';
    return status;
}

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
    // next start. The reader is blocked on the input, so the program ends
    // from the watching thread.
    catch_interrupt();
    // The watcher sleeps on a condition so that the end of input wakes it at
    // once instead of after its next poll.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread interrupt_watch([&ctx = *ctx, &done, &done_mutex, &done_changed] {
        for (;;) {
            {
                std::unique_lock lock(done_mutex);
                if (done_changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; }))
                    return;
            }
            if (!interrupt_requested())
                continue;
            ctx->cancel_requested.store(true);
            while (!wait_for_job_end(ctx, std::chrono::hours(1))) {
            }
            // Every answer line was flushed when written.
            std::_Exit(exit_interrupted);
        }
    });
    const int status = run_command_lines(
        *ctx, std::cin, std::cout, [&platform](std::optional<Path> pick) { platform.set_pick(std::move(pick)); },
        CommandLineOptions{});
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_changed.notify_all();
    interrupt_watch.join();
    wait_for_workers(*ctx);
    return status;
}

// ---- undo-trash ----

// The undo record and the history belong to the data folder, so this runs
// as its owner (like `commands`), never beside a window.
int run_undo_trash(Output output)
{
    CliPlatform platform;
    auto ctx = setup_app(platform);
    if (!ctx)
        return fail(ctx.error().text);
    auto lock = acquire_instance_lock((*ctx)->data_folder);
    if (!lock)
        return fail(lock.error().text);
    catch_interrupt();
    if (auto started = start_undo_trash(*ctx); !started)
        return fail(started.error().text);
    const Job end = watch_job(*ctx, WatchOptions{});
    wait_for_workers(*ctx);
    if (output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        write_job(w, end);
        std::cout << w.str() << '\n';
    } else {
        std::cout << job_notice(end) << '\n';
        if (!end.result.is_null())
            std::cout << "    " << compact(end.result) << '\n';
    }
    return exit_status_of(end);
}

// ---- discard-partial ----

// Like undo-trash: the job is recorded in the real history, so this runs as
// the data folder's owner.
int run_discard_partial(Output output)
{
    CliPlatform platform;
    auto ctx = setup_app(platform);
    if (!ctx)
        return fail(ctx.error().text);
    auto lock = acquire_instance_lock((*ctx)->data_folder);
    if (!lock)
        return fail(lock.error().text);
    catch_interrupt();
    if (auto started = start_discard_partial(*ctx); !started)
        return fail(started.error().text);
    const Job end = watch_job(*ctx, WatchOptions{});
    wait_for_workers(*ctx);
    if (output == Output::json) {
        JsonWriter w(JsonStyle::compact);
        write_job(w, end);
        std::cout << w.str() << '\n';
    } else {
        std::cout << job_notice(end) << '\n';
        if (!end.result.is_null()) {
            print_list(std::cout, texts_of(end.result, "moved"));
            print_list(std::cerr, texts_of(end.result, "errors"));
        }
    }
    int status = exit_status_of(end);
    // Nothing moved: the folder is still there, which a script must know.
    if (status == exit_ok && texts_of(end.result, "moved").empty())
        status = exit_failed;
    return status;
}

} // namespace roomwise::cli
