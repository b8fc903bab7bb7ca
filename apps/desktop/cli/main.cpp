// roomwise-cli: the terminal front end of Roomwise AI. It drives the same
// engines and commands as the window; only the adapter differs.

#include "job_watch.h"
#include "subcommands.h"

#include "roomwise/version.h"

#include <charconv>
#include <cstring>
#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace roomwise::cli;

// Printed unchanged for "--help", "-h" or "help" given as the first argument; the per-subcommand
// texts are in the table below.
constexpr std::string_view overview_help = R"(roomwise-cli：Roomwise AI 的命令行界面

用法：roomwise-cli <子命令> [参数] [选项]

子命令：
  scan DIR [--top N] [--folders [--depth N]] [--json]
                                                扫描文件夹，列出占用最大的文件和文件夹
  plan SOURCE DESTINATION [--json]              检查复制搬迁计划（只读）
  relocate SOURCE DESTINATION [--yes] [--json]  复制搬迁：复制、比对内容、修复支持的引用；源目录始终保留
  history [--json]                              显示操作记录，最新的在前
  commands                                      逐行读入 JSON 命令，逐行回答（与窗口相同的命令）
  undo-trash [--json]                           撤销上一次移入废纸篓：把文件移回原位置
  discard-partial [--json]                      把失败、取消或中断的搬迁留下的部分副本移到废纸篓

每个子命令都接受 --help。
scan、plan 和 relocate 不写入操作记录；只有窗口和 commands 保存记录。
退出状态：0 成功，1 任务失败或被拒绝，2 用法错误，130 已用 Ctrl-C 取消。
)";

// What parse collects for one subcommand: every non-option argument in order, and the option
// values. The defaults (top 20, depth 2) hold when an option is absent.
struct ParsedArgs {
    std::vector<std::string> operands;
    size_t top = 20;
    bool folders = false;
    size_t depth = 2;
    bool yes = false;
    bool json = false;
    bool help = false;
};

// --json selects JSON output; anything else is text.
Output output_of(const ParsedArgs& a) { return a.json ? Output::json : Output::text; }

// One subcommand of the terminal: its name, what it accepts, its help and
// the function that runs it. The parser and the help read the same row, so
// a subcommand cannot be listed without being run or the other way round.
struct Subcommand {
    std::string_view name;
    // parse rejects any other operand count unless --help was given, so each run function may
    // index operands up to this count without a check.
    size_t positional;      // exact number of operands
    bool takes_top = false; // --top N
    bool takes_yes = false; // --yes
    bool takes_json = false;
    std::string_view usage;
    std::string_view help;
    bool takes_folders = false; // --folders, --depth N
    // Called only after a successful parse, and not when help was asked.
    int (*run)(const ParsedArgs&) = nullptr;
};

// operands[0] is the folder, present because scan's row asks for exactly one operand.
int run_scan_subcommand(const ParsedArgs& a)
{
    return run_scan(ScanOptions{
        .folder = a.operands[0], .top = a.top, .output = output_of(a), .folders = a.folders, .depth = a.depth});
}
int run_plan_subcommand(const ParsedArgs& a)
{
    // Source and destination are the first and second operands, present because plan's row asks
    // for exactly two.
    return run_plan(PlanOptions{.source = a.operands[0], .destination = a.operands[1], .output = output_of(a)});
}
int run_relocate_subcommand(const ParsedArgs& a)
{
    // Without --yes, the confirmation is left to be asked.
    return run_relocate(RelocateOptions{.source = a.operands[0],
                                        .destination = a.operands[1],
                                        .confirmation = a.yes ? Confirmation::given : Confirmation::ask,
                                        .output = output_of(a)});
}
int run_history_subcommand(const ParsedArgs& a) { return run_history(output_of(a)); }
int run_commands_subcommand(const ParsedArgs&) { return run_commands(); }
int run_undo_trash_subcommand(const ParsedArgs& a) { return run_undo_trash(output_of(a)); }
int run_discard_partial_subcommand(const ParsedArgs& a) { return run_discard_partial(output_of(a)); }

// Fields follow the declaration order of Subcommand: name, operand count, --top, --yes, --json,
// usage, help, --folders, run. Only scan takes --top and --folders, only relocate takes --yes, and
// commands takes no --json.
constexpr Subcommand subcommands[] = {
    {"scan", 1, true, false, true, "roomwise-cli scan DIR [--top N] [--folders [--depth N]] [--json]",
     R"(扫描 DIR（用户目录下或已挂载磁盘中的文件夹，规则与窗口相同），显示文件总数、总大小、
警告，以及最大的 N 个文件（默认 20）：大小、类别、路径。

  --top N      列出的文件数（0 表示不列出）
  --folders    再以缩进的树列出占用最大的文件夹：大小、占总量的比例和条形
  --depth N    文件夹树显示到 DIR 之下第 N 层（默认 2；包含 --folders）
  --json       输出完整的扫描结果（JSON，一行）；加 --folders 时第二行是文件夹与类别统计

不写入操作记录。按 Ctrl-C 取消扫描（退出状态 130）。
)", true, run_scan_subcommand},
    {"plan", 2, false, false, true, "roomwise-cli plan SOURCE DESTINATION [--json]",
     R"(检查把 SOURCE 复制到 DESTINATION 中同名新文件夹的计划：路径、文件数、大小、可用空间、
指向源目录之外的引用和所有问题。只读取，不写入任何东西。

  --json    输出预检结果 {"plan": ..., "ready": ...}（JSON，一行）

计划可以执行时退出状态为 0，否则为 1。
)", false, run_plan_subcommand},
    {"relocate", 2, false, true, true, "roomwise-cli relocate SOURCE DESTINATION [--yes] [--json]",
     R"(显示计划并在终端上确认后，把 SOURCE 复制到 DESTINATION 中的同名新文件夹，比对内容，
修复副本中支持的路径引用并验证副本。源目录不会被修改或删除。

  --yes     不询问，直接开始（没有终端时必须使用）
  --json    输出预检结果和结束时的任务记录（JSON，各一行）

在终端上显示进度。按 Ctrl-C 取消（退出状态 130）；已复制的部分副本会保留。
不写入操作记录。
)", false, run_relocate_subcommand},
    {"history", 0, false, false, true, "roomwise-cli history [--json]",
     R"(显示保存在数据文件夹中的操作记录，最新的在前：开始时间、类型、状态、消息和结果报告。

  --json    输出任务记录数组（JSON，一行）
)", false, run_history_subcommand},
    {"commands", 0, false, false, false, "roomwise-cli commands",
     R"(从标准输入逐行读取请求 {"cmd": 名称, "args": {...}, "id": 任意值, "pick": 路径}，
向标准输出逐行回答 {"id": ..., "ok": 结果} 或 {"id": ..., "error": 文本}。
命令与窗口相同：snapshot、choose_folder（用 "pick" 代替文件夹对话框）、start_scan、
start_trash、preflight、destination_check、start_move、cancel、undo_trash、discard_partial、breakdown；reveal 需要文件管理器，在终端中会被拒绝。
输入结束后等待正在进行的任务结束。

与窗口一样保存操作记录，因此同一时间只能有一个窗口或 commands 在运行。
)", false, run_commands_subcommand},
    {"undo-trash", 0, false, false, true, "roomwise-cli undo-trash [--json]",
     R"(撤销上一次移入废纸篓的任务：原位置空着、且废纸篓中的项目仍是当时移入的文件时，
把它移回原位置；其余文件留在废纸篓中并逐项说明原因。写入操作记录，
因此不能与窗口或 commands 同时运行。

  --json    输出结束时的任务记录（JSON，一行）
)", false, run_undo_trash_subcommand},
    {"discard-partial", 0, false, false, true, "roomwise-cli discard-partial [--json]",
     R"(把上一次失败、取消或中断的复制搬迁（窗口或 relocate 子命令）创建的目标文件夹移到废纸篓，
之后可以重新搬迁。移动前再次检查：该路径上仍是搬迁创建的那个文件夹（不经过符号链接），
且它不是源目录、不在源目录中、也不包含源目录；否则不移动并说明原因。源目录不会被改动。
写入操作记录，因此不能与窗口或 commands 同时运行。

  --json    输出结束时的任务记录（JSON，一行）

没有可移动的部分副本或未能移动时退出状态为 1。
)", false, run_discard_partial_subcommand},
};

// "--name" or "--name=VALUE".
bool option_named(std::string_view arg, std::string_view name)
{
    // For example, "--top" and "--top=5" match "--top", but "--topx" and "--to" do not.
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// The non-negative whole number of a counting option, given as "--name=N" or
// as the next argument (which `i` then steps over).
std::expected<size_t, std::string> count_value(std::string_view arg, std::string_view name, std::span<char*> args,
                                               size_t& i)
{
    // The value is a view into argv, so it stays valid for the whole parse.
    std::string_view value;
    // In the separate-argument form `i` is advanced, so the main loop does not read the value
    // again as an operand.
    if (arg == name) {
        // A trailing "--top" with nothing after it is an error rather than a default.
        if (i + 1 >= args.size())
            return std::unexpected(std::string(name) + " 需要一个数字");
        value = args[++i];
    } else {
        // "--depth=3" yields "3"; "--depth=" yields an empty value, which is rejected below.
        value = arg.substr(name.size() + 1);
    }
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars into an unsigned type accepts no sign, so "-1" and "+1" fail. Trailing text such
    // as "12a" fails the end check, and a value too large for size_t fails with an out-of-range
    // error.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
        return std::unexpected(std::string(name) + " 需要一个非负整数，而不是 " + std::string(value));
    return n;
}

std::expected<ParsedArgs, std::string> parse(const Subcommand& spec, std::span<char*> args)
{
    ParsedArgs out;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // An argument is an operand when it comes after "--", is empty, is exactly "-" or does not
        // start with '-'.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            out.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--json" && spec.takes_json) {
            out.json = true;
        } else if (arg == "--yes" && spec.takes_yes) {
            out.yes = true;
        } else if (option_named(arg, "--top") && spec.takes_top) {
            auto n = count_value(arg, "--top", args, i);
            if (!n)
                return std::unexpected(n.error());
            out.top = *n;
        } else if (arg == "--folders" && spec.takes_folders) {
            out.folders = true;
        } else if (option_named(arg, "--depth") && spec.takes_folders) {
            auto n = count_value(arg, "--depth", args, i);
            if (!n)
                return std::unexpected(n.error());
            out.depth = *n;
            out.folders = true;
        } else {
            return std::unexpected("未知选项 " + std::string(arg));
        }
    }
    // The count is checked only without help; the message for too many operands names the first
    // surplus one.
    if (!out.help && out.operands.size() != spec.positional)
        return std::unexpected(out.operands.size() < spec.positional ? std::string("缺少参数")
                                                                      : "多余的参数 " + out.operands[spec.positional]);
    return out;
}

int usage_error(std::string_view where, std::string_view text, std::string_view usage)
{
    // Three lines go to standard error: the problem, the usage and where to find help. An empty
    // `where` drops the separating space for errors that belong to no subcommand.
    std::cerr << "roomwise-cli" << (where.empty() ? "" : " ") << where << "：" << text << '\n'
              << "用法：" << usage << '\n'
              << "详见 roomwise-cli" << (where.empty() ? "" : " ") << where << " --help\n";
    // Every usage error exits with 2.
    return exit_usage;
}

// "<scan|plan|...>", from the table.
std::string subcommand_names()
{
    // Builds "roomwise-cli <scan|plan|...> ..." from the table; the '<' check keeps a '|' off the
    // front of the first name.
    std::string names = "roomwise-cli <";
    for (const Subcommand& sub : subcommands) {
        if (names.back() != '<')
            names += '|';
        names += sub.name;
    }
    return names + "> ...";
}

} // namespace

int main(int argc, char** argv)
{
    // argc may be 0, in which case the span is empty instead of having a negative length.
    std::span<char*> args(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0);
    if (args.empty())
        return usage_error("", "缺少子命令", subcommand_names());
    const std::string_view name = args[0];
    // The overview help and the version are checked before the table, so they are not looked up as
    // subcommands.
    if (name == "--help" || name == "-h" || name == "help") {
        std::cout << overview_help;
        return exit_ok;
    }
    if (name == "--version") {
        std::cout << "roomwise-cli " << roomwise::app_version << '\n';
        return exit_ok;
    }
    // Subcommands are found by exact name; the first row that matches is parsed and run.
    for (const Subcommand& spec : subcommands) {
        if (spec.name != name)
            continue;
        // The subcommand's name itself is not passed on to parse.
        auto parsed = parse(spec, args.subspan(1));
        if (!parsed)
            return usage_error(spec.name, parsed.error(), spec.usage);
        if (parsed->help) {
            // Subcommand help is shown only once parsing has succeeded, so a bad option next to
            // --help is still a usage error.
            std::cout << "用法：" << spec.usage << "\n\n" << spec.help;
            return exit_ok;
        }
        return spec.run(*parsed);
    }
    // No row matched the first argument.
    return usage_error("", "未知子命令 " + std::string(name), subcommand_names());
}
