#include "relocate-core/rewrite.h"

#include "relocate-core/analysis.h"
#include "relocate-core/error.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace relocate {

namespace {

constexpr std::array<std::string_view, 4> activation_names = {"activate", "activate.fish", "activate.csh",
                                                              "activate.ps1"};

std::string without_trailing_slashes(std::string text)
{
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

// The texts that name the source: as given and canonical, trailing "/"
// removed, longest first so a longer alias is replaced before a shorter one
// that is a prefix of it could cut it apart.
std::vector<std::string> rewrite_aliases(const Path& source)
{
    std::vector<std::string> out;
    std::string given = without_trailing_slashes(display_text(source));
    if (!given.empty())
        out.push_back(given);
    if (auto canon = sys::canonicalize(source)) {
        std::string text = without_trailing_slashes(display_text(*canon));
        if (!text.empty() && text != given)
            out.push_back(std::move(text));
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

Status copy_xattrs(const Path& from, int to_fd)
{
    auto names = sys::list_xattrs(from);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        auto value = sys::get_xattr(from, name);
        if (!value)
            return std::unexpected(value.error());
        if (!*value)
            continue; // removed meanwhile
        if (auto set = sys::set_xattr_fd(to_fd, name, **value); !set)
            return set;
    }
    return {};
}

std::atomic<uint64_t> temp_counter{0};

// Replaces a file's content without ever leaving it half-written: the new
// content goes to a fresh file beside it, which takes the old file's
// permission bits and extended attributes, reaches stable storage, and only
// then is renamed over the old name. Any failure leaves the old file as it was.
Status replace_file(const Path& path, std::string_view content)
{
    auto st = sys::lstat(path);
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return os_failure(EINVAL);
    const Path dir = parent_of(path);

    Path temp;
    sys::Fd fd;
    for (int attempt = 0;; ++attempt) {
        // Short on purpose: a long original name must not push it past the
        // name length limit.
        temp = join(dir, ".roomwise-rewrite-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++));
        auto created = sys::create_exclusive(temp, 0600);
        if (created) {
            fd = std::move(*created);
            break;
        }
        if (created.error().code != EEXIST || attempt >= 100)
            return std::unexpected(created.error());
    }

    auto fill = [&]() -> Status {
        if (auto w = sys::write_all(fd.get(), content); !w)
            return w;
        if (auto x = copy_xattrs(path, fd.get()); !x)
            return x;
        if (auto m = sys::fchmod(fd.get(), st->st_mode & 07777); !m)
            return m;
        if (auto f = sys::full_flush(fd.get()); !f)
            return f;
        if (auto c = fd.close(); !c)
            return c;
        return sys::rename(temp, path);
    };
    if (auto done = fill(); !done) {
        (void)fd.close();
        (void)sys::unlink(temp);
        return done;
    }
    // The content is in place; making the new name durable is best effort.
    (void)sys::flush_dir(dir);
    return {};
}

} // namespace

std::string_view status_text(VerifyStatus status)
{
    switch (status) {
    case VerifyStatus::references_checked: return "references_checked";
    case VerifyStatus::not_applicable: return "not_applicable";
    case VerifyStatus::failed: return "failed";
    }
    return "failed";
}

nlohmann::json RewriteReport::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["root"] = root;
    j["rewritten"] = rewritten;
    j["errors"] = errors;
    return j;
}

nlohmann::json VerifyReport::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["root"] = root;
    j["checked"] = checked;
    j["errors"] = errors;
    j["outside"] = outside;
    j["status"] = std::string(status_text(status));
    return j;
}

RewriteReport rewrite_references(const Path& source, const Path& copy)
{
    RewriteReport report;
    Path root = copy;
    if (auto canon = sys::canonicalize(copy))
        root = std::move(*canon);
    report.root = display_text(root);
    const std::string& target_text = report.root;
    const std::vector<std::string> aliases = rewrite_aliases(source);

    auto replace_all = [&](std::string text) {
        for (const auto& alias : aliases)
            text = replace_path_prefix(text, alias, target_text);
        return text;
    };
    auto write = [&](const Path& entry, std::string_view content) {
        if (auto done = replace_file(entry, content))
            report.rewritten.push_back(relative_text(root, entry));
        else
            report.errors.push_back(display_text(entry) + ": " + done.error().text);
    };

    TreeWalk walk = walk_tree(root);
    report.errors = std::move(walk.errors);

    for (const Path& entry : walk.entries) {
        auto st = sys::lstat(entry);
        if (!st || !S_ISREG(st->st_mode))
            continue;

        if (auto head = read_head(entry)) {
            auto interpreter = parse_interpreter(*head);
            if (interpreter && !interpreter->starts_with(target_text) &&
                std::any_of(aliases.begin(), aliases.end(),
                            [&](const std::string& a) { return interpreter->starts_with(a); })) {
                if (auto data = sys::read_file_nonblocking(entry)) {
                    size_t lf = data->find('\n');
                    if (lf == std::string::npos)
                        continue;
                    std::string content = replace_all(display_text(std::string_view(*data).substr(0, lf)));
                    content.append(*data, lf);
                    write(entry, content);
                    continue;
                }
            }
        }

        const std::string name = display_text(last_name(entry));
        bool env_file = name == "pyvenv.cfg" ||
                        std::find(activation_names.begin(), activation_names.end(), name) != activation_names.end();
        if (!env_file)
            continue;
        auto data = sys::read_file_nonblocking(entry);
        if (!data || !is_valid_utf8(*data))
            continue;
        bool names_source = std::any_of(aliases.begin(), aliases.end(),
                                        [&](const std::string& a) { return data->find(a) != std::string::npos; });
        if (names_source)
            write(entry, replace_all(std::move(*data)));
    }
    return report;
}

VerifyReport verify_paths(const Path& copy)
{
    VerifyReport report;
    Path root = copy;
    if (auto canon = sys::canonicalize(copy))
        root = std::move(*canon);
    report.root = display_text(root);
    const std::vector<std::string> aliases = root_aliases(copy);

    TreeWalk walk = walk_tree(root);
    report.errors = std::move(walk.errors);

    for (const Path& entry : walk.entries) {
        auto st = sys::lstat(entry);
        if (!st) {
            report.errors.push_back(display_text(entry) + ": " + st.error().text);
            continue;
        }
        if (S_ISLNK(st->st_mode))
            continue;
        auto head = read_head(entry);
        if (!head) {
            report.errors.push_back("cannot read: " + display_text(entry));
            continue;
        }
        auto interpreter = parse_interpreter(*head);
        if (!interpreter)
            continue;
        std::string relative = relative_text(root, entry);
        if (!is_script_location(relative) || is_env_launcher(*interpreter))
            continue;
        ++report.checked;
        if (interpreter->starts_with('/') && is_under_any(*interpreter, aliases)) {
            Result<struct stat> target = has_nul(*interpreter) ? os_failure(EINVAL) : sys::stat(*interpreter);
            if (!target || !S_ISREG(target->st_mode))
                report.errors.push_back(relative + ": interpreter missing or not a file: " + *interpreter);
            else if ((target->st_mode & 0111) == 0)
                report.errors.push_back(relative + ": interpreter is not executable");
        } else {
            report.outside.push_back(relative + " -> " + *interpreter);
        }
    }

    if (!report.errors.empty() || !report.outside.empty())
        report.status = VerifyStatus::failed;
    else if (report.checked > 0)
        report.status = VerifyStatus::references_checked;
    else
        report.status = VerifyStatus::not_applicable;
    return report;
}

} // namespace relocate
