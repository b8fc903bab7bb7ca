/*
 * Turns engine results into the terminal's text: scans, plans, relocation reports, destination
 * checks and the history each have a printer, with columns padded through text_format's width
 * helpers and paths and messages passed through visible_text. Small JSON readers give 0, empty
 * text or an empty list when a key is missing or holds another type, so the printers need no
 * checks of their own. fail writes one error line and yields exit_failed, the status the callers
 * return.
 */
#include "printers.h"

#include "job_watch.h"
#include "text_format.h"

#include "roomwise/json_writer.h"

#include <algorithm>
#include <iostream>
#include <regex>

namespace roomwise::cli {

using nlohmann::json;

namespace {

// What a destination cannot hold or would lose, as the user reads it: the
// engine's English text ("<what>: <count> (first: <path>)") turned into
// Chinese where its form is known, count and first path kept; any other text
// is shown as it is.
std::string destination_text(const std::string& text)
{
    // One known phrase of the engine: a pattern and its Chinese template.
    struct Form {
        std::regex what;
        std::string chinese; // "$1" stands for the first part the pattern takes
    };
    // Compiled once, on the first call; the initialisation of a function-local static runs once
    // under the language's rules.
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
    // Splits "<what>: <count> (first: <path>)". For example, "extended attributes not kept: 3
    // (first: a/b)" gives the phrase "extended attributes not kept", count 3 and path a/b.
    static const std::regex counted(R"(^(.*): (\d+) \(first: (.*)\)$)");
    std::smatch whole;
    // Text without the counted form is shown unchanged.
    if (!std::regex_match(text, whole, counted))
        return text;
    const std::string what = whole[1].str();
    for (const Form& form : forms) {
        std::smatch m;
        if (std::regex_match(what, m, form.what))
            return m.format(form.chinese) + "：" + whole[2].str() + " 项，例如 " + whole[3].str();
    }
    // A counted text whose phrase matches no known form is also shown unchanged.
    return text;
}

std::string_view verify_status_text(std::string_view status)
{
    // Two verification words get their own text here; any other word goes to label_of.
    if (status == "references_checked")
        return "引用已检查";
    if (status == "not_applicable")
        return "没有需要检查的脚本";
    return label_of(status);
}

} // namespace

int fail(std::string_view text)
{
    std::cerr << "roomwise-cli: " << text << '\n';
    return exit_failed;
}

std::string job_notice(const Job& job)
{
    // Kind label, status label, then the job's message passed through visible_text.
    return std::string(label_of(job.kind.word())) + "：" + std::string(label_of(job.status.word())) + "。" +
           visible_text(message_word(job));
}

uint64_t u64_of(const json& object, std::string_view key)
{
    auto it = object.find(key);
    // Only unsigned numbers count; a negative number, a float or any other type reads as 0.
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
    // Each item is indented under a dash; an empty list prints nothing.
    for (const auto& line : lines)
        out << "  - " << visible_text(line) << '\n';
}

std::string compact(const json& value)
{
    JsonWriter w(JsonStyle::compact);
    w.value(value);
    // The compact writer's text, used for one-line result reports.
    return w.take();
}

void print_scan(const ScanResult& scan, size_t top)
{
    std::cout << "扫描文件夹：" << visible_text(scan.root) << '\n';
    std::cout << "共 " << format_count(scan.files) << " 个文件 · " << format_size(scan.bytes) << " · 清单 "
              << format_count(scan.items.size()) << " 项\n";
    if (!scan.warnings.empty()) {
        std::cout << "警告（" << scan.warnings.size() << "）：\n";
        print_list(std::cout, scan.warnings);
    }
    // Items are taken in their stored order; top 0, or an empty list, ends the output after the
    // warnings.
    const size_t shown = std::min(top, scan.items.size());
    if (shown == 0)
        return;
    std::cout << "最大的 " << shown << " 个文件：\n";
    std::vector<std::string> sizes;
    // Column widths start at the headers' own widths and grow with the shown rows only.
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

void print_plan(const relocate::RelocationPlan& plan)
{
    // The first line reports whether the plan is ready.
    std::cout << (relocate::is_ready(plan) ? "空间与路径预检通过" : "预检未通过") << '\n';
    std::cout << visible_text(relocate::display_text(plan.source_path)) << '\n'
              << "→ " << visible_text(relocate::display_text(plan.target_path)) << '\n';
    std::cout << plan.files << " 个文件 · " << format_size(plan.bytes) << " · 目标可用：";
    // Free space that could not be read is shown as unknown rather than as 0.
    if (plan.target_free)
        std::cout << format_size(*plan.target_free);
    else
        std::cout << "未知";
    std::cout << '\n';
    std::cout << (plan.same_volume ? "源目录与目标在同一磁盘" : "源目录与目标不在同一磁盘") << '\n';
    print_list(std::cout, plan.problems);
    // Outside references are listed only when some of them block; warnings are reported by count
    // alone.
    if (plan.blocking > 0) {
        std::cout << "发现 " << plan.blocking << " 个外部引用；副本可能无法通过路径验证。源目录将保留。\n";
        print_list(std::cout, plan.outside_refs);
    }
    if (plan.warnings > 0)
        std::cout << "另有 " << plan.warnings << " 个引用提示。\n";
}

void print_move_report(const RelocationReport& report)
{
    std::cout << "源目录：" << visible_text(report.source) << '\n';
    std::cout << "副本：" << visible_text(report.target) << '\n';
    std::cout << "已复制 " << format_count(report.copied_files) << " 个文件 · " << format_size(report.copied_bytes)
              << (report.content_verified ? "，内容比对一致" : "") << '\n';
    std::cout << "修复引用：" << report.fixed.rewritten.size() << " 个文件\n";
    print_list(std::cout, report.fixed.rewritten);
    const relocate::VerifyReport& verify = report.verify;
    std::cout << "路径验证：" << verify_status_text(relocate::status_text(verify.status));
    // The count of checked scripts is left out when verification did not apply.
    if (verify.status != relocate::VerifyStatus::not_applicable)
        std::cout << "，检查了 " << verify.checked << " 个脚本";
    std::cout << '\n';
    if (!report.pre_existing.empty()) {
        std::cout << "搬迁前已指向源目录之外的引用：\n";
        print_list(std::cout, report.pre_existing);
    }
    if (!report.problems.empty()) {
        std::cout << "问题：\n";
        print_list(std::cout, report.problems);
    }
    // The line is printed only when the report says the source was not removed.
    if (!report.source_removed)
        std::cout << "源目录已保留。\n";
}

// The destination's type and what it cannot keep; the blockers are already
// among the plan's problems above. Losses keep the contents: the relocation
// goes ahead once they are confirmed.
void print_destination(std::ostream& out, const std::optional<relocate::DestinationCheck>& check)
{
    // A missing check prints nothing.
    if (!check)
        return;
    out << "目标文件系统：" << visible_text(check->type) << (check->probed ? "" : "（未能实测，按类型推断）") << '\n';
    auto in_chinese = [](const std::vector<std::string>& texts) {
        std::vector<std::string> shown;
        for (const auto& text : texts)
            shown.push_back(destination_text(text));
        return shown;
    };
    // Blockers and losses are each printed only when present, every entry passed through
    // destination_text.
    if (!check->blockers.empty()) {
        out << "目标无法如实保存以下 " << check->blockers.size() << " 类内容，未开始复制：\n";
        print_list(out, in_chinese(check->blockers));
    }
    if (!check->losses.empty()) {
        out << "复制后会丢失（文件内容不受影响）：\n";
        print_list(out, in_chinese(check->losses));
    }
}

void print_history(const std::vector<Job>& jobs)
{
    // An empty history prints a one-line hint instead of a table.
    if (jobs.empty()) {
        std::cout << "完成扫描或操作后，记录会出现在这里。\n";
        return;
    }
    std::cout << "最近 30 次任务\n";
    std::vector<std::string> dates;
    // Widths come from the rows alone, as this table has no header row.
    size_t date_width = 0, kind_width = 0, status_width = 0;
    for (const Job& job : jobs) {
        // Dates are formatted from the job's id and kept, so that they are not formatted twice.
        dates.push_back(format_date(job.id));
        date_width = std::max(date_width, display_width(dates.back()));
        kind_width = std::max(kind_width, display_width(label_of(job.kind.word())));
        status_width = std::max(status_width, display_width(label_of(job.status.word())));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        std::cout << pad(dates[i], date_width, Align::left) << "  " << pad(label_of(job.kind.word()), kind_width, Align::left)
                  << "  " << pad(label_of(job.status.word()), status_width, Align::left) << "  " << visible_text(message_word(job))
                  << '\n';
        // A job with a result gets a second, indented line with that result as compact JSON.
        if (!job.result.is_null())
            std::cout << "    " << compact(job.result.to_json()) << '\n';
    }
}

} // namespace roomwise::cli
