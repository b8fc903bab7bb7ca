/*
 * Finds the references in a tree that would break once it is moved: interpreter lines naming an
 * absolute program outside the tree, virtual-environment files naming the tree's own path, and
 * small configuration files naming a home folder. analyze_references walks the canonical root once
 * and sorts each entry into one of these checks. The remaining small regular files become
 * candidates for a second pass, which reads only those with a text suffix. Findings, blocking or
 * warning, go to one list; walk errors and unreadable entries go to the errors.
 */
#include "relocate-core/analysis.h"

#include "relocate-core/sys.h"
#include "relocate-core/tree.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace relocate {

namespace {

constexpr std::array<std::string_view, 7> excluded_components = {
    "site-packages", "node_modules", ".git", "__pycache__", "dist", "dist-ssr", "target"};
constexpr std::array<std::string_view, 9> text_suffixes = {".cfg", ".yaml", ".yml", ".json", ".toml",
                                                           ".ini", ".sh",   ".bat", ".ps1"};
constexpr std::array<std::string_view, 3> home_prefixes = {"/Users/", "/Volumes/", "/home/"};

bool contains_any(std::string_view text, const std::vector<std::string>& needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

// Tests each "/"-separated piece against the list, so "lib/node_modules/x.json" matches while
// "my_dist/a" does not; an empty piece, as from "" or a doubled slash, never matches.
bool has_excluded_component(std::string_view relative)
{
    size_t i = 0;
    for (;;) {
        size_t j = relative.find('/', i);
        std::string_view piece = relative.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (std::find(excluded_components.begin(), excluded_components.end(), piece) != excluded_components.end())
            return true;
        if (j == std::string_view::npos)
            return false;
        i = j + 1;
    }
}

bool has_text_suffix(std::string_view name)
{
    return std::any_of(text_suffixes.begin(), text_suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

// The whole file as text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const Path& path)
{
    auto data = sys::read_file_nonblocking(path);
    if (!data || !is_valid_utf8(*data))
        return std::nullopt;
    return std::move(*data);
}

// Lines split at line feeds, one carriage return before a line feed dropped.
template <class F>
void for_each_line(std::string_view text, F f)
{
    // A final line feed ends the text without an empty last line: "a\r\nb\n" gives "a" and "b",
    // and empty text gives no call at all.
    size_t i = 0;
    while (i < text.size()) {
        size_t lf = text.find('\n', i);
        if (lf == std::string_view::npos) {
            f(text.substr(i));
            return;
        }
        std::string_view line = text.substr(i, lf - i);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        f(line);
        i = lf + 1;
    }
}

ReferenceFinding warning(std::string relative)
{
    return ReferenceFinding{std::move(relative), FindingSeverity::Warning, std::nullopt};
}

} // namespace

// Warnings carry no interpreter, so they read as "path -> ".
std::string ReferenceFinding::display() const { return path + " -> " + interpreter.value_or(std::string{}); }

uint64_t ReferenceAnalysis::count(FindingSeverity severity) const
{
    return static_cast<uint64_t>(std::count_if(findings.begin(), findings.end(),
                                               [&](const ReferenceFinding& f) { return f.severity == severity; }));
}

ReferenceAnalysis analyze_references(const Path& source)
{
    ReferenceAnalysis out;
    // The walk runs on the canonical root, so relative paths and root_text follow the resolved
    // location. The aliases keep both the given and the canonical spelling for the tests of what
    // lies inside the tree.
    Path root = source;
    if (auto canon = sys::canonicalize(source))
        root = std::move(*canon);
    const std::string root_text = display_text(root);
    const std::vector<std::string> aliases = root_aliases(source);

    TreeWalk walk = walk_tree(root);
    out.errors = std::move(walk.errors);

    struct Candidate {
        // Points into walk.entries, which is not changed after the first loop, so the pointers
        // stay valid for the second.
        const Path* entry;
        std::string relative;
    };
    std::vector<Candidate> candidates;

    for (const Path& entry : walk.entries) {
        std::string relative = relative_text(root, entry);

        // Links are never read: their target may lie anywhere, or nowhere.
        if (auto st = sys::lstat(entry); st && S_ISLNK(st->st_mode))
            continue;

        auto head = read_head(entry);
        if (!head) {
            out.errors.push_back("cannot read: " + display_text(entry));
            continue;
        }

        if (auto interpreter = parse_interpreter(*head)) {
            // Only an absolute interpreter in a script location counts. An env launcher finds its
            // program by search, and one under a root alias moves with the tree. A file reported
            // here is not examined further.
            if (is_script_location(relative) && !is_env_launcher(*interpreter) && interpreter->starts_with('/') &&
                !is_under_any(*interpreter, aliases)) {
                out.findings.push_back(ReferenceFinding{std::move(relative), FindingSeverity::Blocking, std::move(*interpreter)});
                continue;
            }
        }

        const std::string name = display_text(last_name(entry));
        if (name == "pyvenv.cfg") {
            if (auto text = read_utf8(entry)) {
                // Each matching line adds its own warning, so one file may be reported several
                // times.
                for_each_line(*text, [&](std::string_view line) {
                    if (line.find('/') != std::string_view::npos && !contains_any(line, aliases) &&
                        trim_start_space(line).starts_with("command"))
                        out.findings.push_back(warning(relative));
                });
            }
            continue;
        }
        if (is_activation_script(name)) {
            // Searches for the canonical root text only, not for the other aliases.
            if (auto text = read_utf8(entry); text && text->find(root_text) != std::string::npos)
                out.findings.push_back(warning(std::move(relative)));
            continue;
        }
        // Excluded folders are tested only here, so interpreter lines and virtual-environment
        // files inside them were still examined above.
        if (has_excluded_component(relative))
            continue;
        // Only regular files up to text_search_limit bytes are kept for the reading pass.
        auto st = sys::stat(entry);
        if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) <= text_search_limit)
            candidates.push_back(Candidate{&entry, std::move(relative)});
    }

    for (const Candidate& c : candidates) {
        // Checked before reading: the outcome is the same and most
        // candidates are not text files worth reading.
        if (!has_text_suffix(display_text(last_name(*c.entry))))
            continue;
        auto data = sys::read_file_nonblocking(*c.entry);
        if (!data)
            continue;
        const std::string text = display_text(*data);
        bool names_home = std::any_of(home_prefixes.begin(), home_prefixes.end(),
                                      [&](std::string_view p) { return text.find(p) != std::string::npos; });
        // A file that names a home folder is reported only when it names no alias of the tree.
        if (names_home && !contains_any(text, aliases))
            out.findings.push_back(warning(c.relative));
    }
    return out;
}

} // namespace relocate
