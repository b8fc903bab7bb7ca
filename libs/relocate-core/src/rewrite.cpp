#include "relocate-core/rewrite.h"

#include "relocate-core/analysis.h"
#include "relocate-core/error.h"
#include "relocate-core/sys.h"
#include "relocate-core/tree.h"
#include "relocate-core/walk.h"

#include "attributes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <unistd.h>

namespace relocate {

namespace {

bool is_env_file(std::string_view name)
{
    return name == "pyvenv.cfg" || is_activation_script(name);
}

std::string without_trailing_slashes(std::string text)
{
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

// The byte paths that name the source: as given and canonical, trailing "/"
// removed, longest first so a longer alias is replaced before a shorter one
// that is a prefix of it could cut it apart.
std::vector<std::string> source_aliases(const Path& source)
{
    std::vector<std::string> out;
    std::string given = without_trailing_slashes(source);
    if (!given.empty() && given != "/")
        out.push_back(given);
    if (auto canon = sys::canonicalize(source)) {
        std::string text = without_trailing_slashes(*canon);
        if (!text.empty() && text != "/" && text != given)
            out.push_back(std::move(text));
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

// The "#!" line's first word as bytes, or nothing.
std::optional<std::string_view> raw_interpreter(std::string_view head)
{
    if (!head.starts_with("#!"))
        return std::nullopt;
    std::string_view line = head.substr(2);
    line = line.substr(0, line.find('\n'));
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t\r"));
}

// True when the interpreter is a source alias or lies below one.
bool interpreter_in_source(std::string_view interpreter, const std::vector<std::string>& aliases)
{
    return std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) {
        return interpreter.starts_with(a) && (interpreter.size() == a.size() || interpreter[a.size()] == '/');
    });
}

Result<std::string> read_at(int dir_fd, const std::string& name)
{
    auto fd = sys::open_read_at(dir_fd, name);
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return os_failure(EINVAL);
    return sys::read_all(fd->get());
}

Result<std::string> read_head_at(int dir_fd, const std::string& name)
{
    auto fd = sys::open_read_at(dir_fd, name);
    if (!fd)
        return std::unexpected(fd.error());
    std::array<char, head_size> buf{};
    auto n = sys::read(fd->get(), buf);
    if (!n)
        return std::unexpected(n.error());
    return std::string(buf.data(), *n);
}

std::atomic<uint64_t> temp_counter{0};

// A folder of the copy whose entries the rewriting changed: its mode and
// modification time as the copy made them, given back when it is done.
struct ChangedFolder {
    struct stat before {};
};

// Rewrites the files of one copy, relative to descriptors held from its root.
class Rewriter {
public:
    Rewriter(RewriteReport& report, const Path& root_text, std::vector<std::string> aliases, const RewriteOptions& options)
        : m_report(report), m_root_text(root_text), m_aliases(std::move(aliases)), m_options(options)
    {
    }

    void run(int root)
    {
        WalkCallbacks cb;
        cb.error = [&](const Path& relative, const Error& e) -> Status {
            m_report.errors.push_back(display_text(shown(relative)) + ": " + e.text);
            return {};
        };
        cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
            if (e.type == sys::FileType::regular)
                visit(e);
            else if (e.type != sys::FileType::directory && e.type != sys::FileType::symlink)
                m_report.errors.push_back("unsupported file type: " + display_text(shown(e.relative)));
            return WalkStep::go_on;
        };
        cb.leave = [&](int dir_fd, const Path& relative, sys::Fd&) -> Status {
            finish_folder(dir_fd, relative);
            return {};
        };
        (void)walk_at(root, sys::Fd(), cb);
        flush_all(root);
    }

private:
    Path shown(const Path& relative) const { return relative.empty() ? m_root_text : join(m_root_text, relative); }

    std::string replace_all(std::string text) const
    {
        for (const auto& alias : m_aliases)
            text = replace_path_bytes(text, alias, m_root_text);
        return text;
    }

    static bool has_prefix(std::string_view text, const std::vector<std::string>& prefixes)
    {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
    }

    void visit(const WalkEntry& e)
    {
        const std::string shown_path = display_text(shown(e.relative));
        const bool env_file = is_env_file(e.name);
        if (auto head = read_head_at(e.dir_fd, e.name)) {
            auto interpreter = raw_interpreter(*head);
            if (interpreter && has_prefix(*interpreter, m_aliases) && !interpreter->starts_with(m_root_text)) {
                auto data = read_at(e.dir_fd, e.name);
                if (data) {
                    // A script of one line without a line feed is left
                    // alone (the verification reports it if it still names
                    // the source).
                    size_t lf = data->find('\n');
                    if (lf == std::string::npos)
                        return;
                    // Only the "#!" line changes; every other byte stays,
                    // also bytes that are not UTF-8.
                    std::string content = replace_all(data->substr(0, lf));
                    content.append(*data, lf);
                    write(e, content);
                    return;
                }
                if (!env_file)
                    return;
            }
        } else if (env_file) {
            m_report.errors.push_back(shown_path + ": " + head.error().text);
            return;
        }
        if (!env_file)
            return;
        // A virtual environment that keeps naming the source would install
        // into the source: a file that cannot be read is an error, and one
        // that is not UTF-8 is rewritten byte for byte like any other.
        auto data = read_at(e.dir_fd, e.name);
        if (!data) {
            m_report.errors.push_back(shown_path + ": " + data.error().text);
            return;
        }
        bool names_source = std::any_of(m_aliases.begin(), m_aliases.end(),
                                        [&](const std::string& a) { return data->find(a) != std::string::npos; });
        if (names_source)
            write(e, replace_all(*data));
    }

    void write(const WalkEntry& e, std::string_view content)
    {
        if (auto done = replace_file(e, content); !done) {
            m_report.errors.push_back(display_text(shown(e.relative)) + ": " + done.error().text);
            return;
        }
        m_report.rewritten.push_back(display_text(e.relative));
        if (!m_rewriting_reached) {
            m_rewriting_reached = true;
            if (m_options.hooks)
                m_options.hooks->reach(HookPoint::rewriting);
        }
    }

    // Replaces a file's content without leaving it half-written: the new
    // content goes to a fresh file beside it, which takes the old file's
    // permission bits and extended attributes and is then renamed over the
    // old name. A folder without owner write permission (a read-only folder
    // copied from the source) gets it for that moment only. The new file is
    // flushed with the others in batches before the rewriting ends.
    Status replace_file(const WalkEntry& e, std::string_view content)
    {
        auto old = sys::open_read_at(e.dir_fd, e.name);
        if (!old)
            return std::unexpected(old.error());
        auto st = sys::fstat(old->get());
        if (!st)
            return std::unexpected(st.error());
        if (!S_ISREG(st->st_mode))
            return os_failure(EINVAL);

        auto folder = sys::fstat(e.dir_fd);
        if (!folder)
            return std::unexpected(folder.error());
        const mode_t folder_mode = folder->st_mode & 07777;
        // A read-only folder copied from the source gets owner write
        // permission for the moment of the rename, when the job owns it.
        const bool grant = (folder_mode & S_IWUSR) == 0 && owned(*folder);
        if (grant)
            if (auto g = sys::fchmod(e.dir_fd, folder_mode | S_IWUSR); !g)
                return g;
        Status done = write_and_rename(e, *old, *st, content);
        if (grant)
            if (auto r = sys::fchmod(e.dir_fd, folder_mode); !r && done)
                done = r;
        if (done)
            m_changed.try_emplace(parent_of(e.relative), ChangedFolder{*folder});
        return done;
    }

    // Folders the job made itself; others (a copy made by someone else) keep
    // whatever the system does to them.
    static bool owned(const struct stat& st)
    {
        uid_t me = ::geteuid();
        return me == 0 || st.st_uid == me;
    }

    Status write_and_rename(const WalkEntry& e, const sys::Fd& old, const struct stat& st, std::string_view content)
    {
        std::string temp;
        sys::Fd fd;
        for (int attempt = 0;; ++attempt) {
            // Short on purpose: a long original name must not push it past
            // the name length limit.
            temp = ".roomwise-rewrite-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
            auto created = sys::create_at(e.dir_fd, temp, 0600);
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
            if (auto x = copy_attributes(old.get(), fd.get(), AclRule::keep, m_options.accepted.xattrs); !x)
                return x;
            if (auto m = sys::fchmod(fd.get(), st.st_mode & 07777); !m && !m_options.accepted.permissions)
                return m;
            return sys::rename_at(e.dir_fd, temp, e.name);
        };
        if (auto done = fill(); !done) {
            (void)fd.close();
            (void)sys::unlink_at(e.dir_fd, temp);
            return done;
        }
        sys::start_writeback(fd.get());
        m_to_flush.push_back(e.relative);
        return fd.close();
    }

    // Every rewritten file and changed folder on stable storage before the
    // report claims anything, in one batch: one write-back of the whole file
    // system, then each one's own full flush, which finds little left to do.
    // They are opened again below the copy's root, one name at a time and
    // never through a link.
    void flush_all(int root)
    {
        if (m_to_flush.empty())
            return;
        sys::sync_filesystem(root);
        for (const Path& relative : m_to_flush) {
            auto fd = sys::open_beneath(root, relative);
            Status st = fd ? sys::full_flush(fd->get()) : Status(std::unexpected(fd.error()));
            if (!st)
                m_report.errors.push_back(display_text(shown(relative)) + ": " + st.error().text);
        }
    }

    // The folder's modification time as copied from the source, and its
    // entries on stable storage.
    void finish_folder(int dir_fd, const Path& relative)
    {
        auto it = m_changed.find(relative);
        if (it == m_changed.end())
            return;
        const struct stat& before = it->second.before;
        if (!owned(before)) {
            m_changed.erase(it);
            return;
        }
        struct timespec atime {};
        atime.tv_nsec = UTIME_OMIT;
        // A destination shown to lose something may be one (exFAT through
        // FUSE) that drops a modification time coming without an access
        // time: it gets the one the folder holds now.
        if (m_options.accepted.any())
            if (auto now = sys::fstat(dir_fd))
#if defined(__APPLE__)
                atime = now->st_atimespec;
#else
                atime = now->st_atim;
#endif
        const struct timespec& mtime = sys::mtime_of(before);
        if (auto t = sys::futimens_both(dir_fd, atime, mtime); !t)
            m_report.errors.push_back(display_text(shown(relative)) + ": " + t.error().text);
        m_to_flush.push_back(relative);
        m_changed.erase(it);
    }

    RewriteReport& m_report;
    const Path& m_root_text;
    const std::vector<std::string> m_aliases;
    const RewriteOptions& m_options;
    std::vector<Path> m_to_flush; // rewritten files and changed folders, relative
    std::map<Path, ChangedFolder> m_changed;
    bool m_rewriting_reached = false;
};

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
    Path root = copy;
    if (auto canon = sys::canonicalize(copy))
        root = std::move(*canon);
    auto fd = sys::open_dir_nofollow(root);
    if (!fd) {
        RewriteReport report;
        report.root = display_text(root);
        report.errors.push_back(display_text(root) + ": " + fd.error().text);
        return report;
    }
    return rewrite_references_at(source, fd->get(), root, RewriteOptions{});
}

RewriteReport rewrite_references_at(const Path& source, int copy_root, const Path& copy_text,
                                    const RewriteOptions& options)
{
    RewriteReport report;
    report.root = display_text(copy_text);
    Rewriter rewriter(report, copy_text, source_aliases(source), options);
    rewriter.run(copy_root);
    return report;
}

namespace {
VerifyReport verify_below(int copy_root, const Path& copy_text, const std::vector<std::string>& aliases,
                          const Path& source);
} // namespace

VerifyReport verify_paths(const Path& copy) { return verify_paths(copy, Path{}); }

VerifyReport verify_paths(const Path& copy, const Path& source)
{
    Path root = copy;
    if (auto canon = sys::canonicalize(copy))
        root = std::move(*canon);
    auto fd = sys::open_dir_nofollow(root);
    if (!fd) {
        VerifyReport report;
        report.root = display_text(root);
        report.errors.push_back(display_text(root) + ": " + fd.error().text);
        report.status = VerifyStatus::failed;
        return report;
    }
    return verify_below(fd->get(), root, root_aliases(copy), source);
}

VerifyReport verify_paths_at(int copy_root, const Path& copy_text, const Path& source)
{
    return verify_below(copy_root, copy_text, root_aliases(copy_text), source);
}

namespace {

VerifyReport verify_below(int copy_root, const Path& copy_text, const std::vector<std::string>& aliases,
                          const Path& source)
{
    VerifyReport report;
    report.root = display_text(copy_text);
    const std::vector<std::string> source_names = source.empty() ? std::vector<std::string>{} : source_aliases(source);
    auto shown = [&](const Path& relative) { return display_text(join(copy_text, relative)); };

    WalkCallbacks cb;
    cb.error = [&](const Path& relative, const Error& e) -> Status {
        report.errors.push_back((relative.empty() ? display_text(copy_text) : shown(relative)) + ": " + e.text);
        return {};
    };
    cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
        if (e.type == sys::FileType::directory || e.type == sys::FileType::symlink)
            return WalkStep::go_on;
        if (e.type != sys::FileType::regular) {
            report.errors.push_back("unsupported file type: " + shown(e.relative));
            return WalkStep::go_on;
        }
        auto head = read_head_at(e.dir_fd, e.name);
        if (!head) {
            report.errors.push_back("cannot read: " + shown(e.relative));
            return WalkStep::go_on;
        }
        const std::string relative = display_text(e.relative);
        // What the rewriting repoints must no longer name the source.
        if (!source_names.empty()) {
            auto raw = raw_interpreter(*head);
            if (raw && interpreter_in_source(*raw, source_names) && !interpreter_in_source(*raw, {copy_text}))
                report.errors.push_back(relative + ": still names the source: " + display_text(*raw));
            else if (is_env_file(e.name)) {
                auto data = read_at(e.dir_fd, e.name);
                if (!data)
                    report.errors.push_back("cannot read: " + shown(e.relative));
                else if (std::any_of(source_names.begin(), source_names.end(),
                                     [&](const std::string& a) { return names_path(*data, a); }))
                    report.errors.push_back(relative + ": still names the source");
            }
        }
        auto interpreter = parse_interpreter(*head);
        if (!interpreter)
            return WalkStep::go_on;
        if (!is_script_location(relative) || is_env_launcher(*interpreter))
            return WalkStep::go_on;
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
        return WalkStep::go_on;
    };
    (void)walk_at(copy_root, sys::Fd(), cb);

    if (!report.errors.empty() || !report.outside.empty())
        report.status = VerifyStatus::failed;
    else if (report.checked > 0)
        report.status = VerifyStatus::references_checked;
    else
        report.status = VerifyStatus::not_applicable;
    return report;
}

} // namespace

} // namespace relocate
