/*
 * Gathers what relocation works on. walk_tree lists a tree's regular files and links and collects
 * problems as text instead of stopping. read_head returns a file's first bytes. The other helpers
 * judge relative paths, script folders, env launchers, activation script names and the spellings
 * of a root.
 */
#include "relocate-core/tree.h"

#include "relocate-core/error.h"
#include "relocate-core/sys.h"
#include "relocate-core/walk.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace relocate {

TreeWalk walk_tree(const Path& root)
{
    TreeWalk out;
    auto top = sys::open_dir_nofollow(root);
    if (!top) {
        out.errors.push_back(display_text(root) + ": " + top.error().text);
        return out;
    }
    WalkCallbacks cb;
    // Returning success lets the walk go on after each error. An error at the top level, with an
    // empty relative path, is shown under root's own name.
    cb.error = [&](const Path& relative, const Error& e) -> Status {
        out.errors.push_back(display_text(relative.empty() ? root : join(root, relative)) + ": " + e.text);
        return {};
    };
    cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
        switch (e.type) {
        // Folders are not listed as entries, but the walk still descends into them.
        case sys::FileType::directory:
            break;
        case sys::FileType::regular:
        case sys::FileType::symlink:
            out.entries.push_back(join(root, e.relative));
            break;
        default:
            out.errors.push_back("unsupported file type: " + display_text(join(root, e.relative)));
            break;
        }
        return WalkStep::go_on;
    };
    (void)walk_at(top->get(), sys::Fd(), cb);
    return out;
}

std::optional<std::string> read_head(const Path& path)
{
    auto fd = sys::open_read_nonblocking(path);
    if (!fd)
        return std::nullopt;
    std::array<char, head_size> buf{};
    // This is a single read of at most head_size bytes. A short read returns only the bytes it
    // got.
    auto n = sys::read(fd->get(), buf);
    if (!n)
        return std::nullopt;
    return std::string(buf.data(), *n);
}

std::string relative_text(const Path& root, const Path& path)
{
    auto r = components(root);
    auto p = components(path);
    // For example, root "/a" and path "/a/b/c" give "b/c". A path outside root, or an empty root,
    // comes back whole.
    if (r.empty() || !is_inside(path, root))
        return display_text(path);
    std::string out;
    for (size_t k = r.size(); k < p.size(); ++k) {
        if (!out.empty())
            out += '/';
        out.append(p[k]);
    }
    return display_text(out);
}

bool is_script_location(std::string_view relative)
{
    size_t last = relative.rfind('/');
    // Only folder names count, never the file name. "tool" at the top level and "lib/.bin/tool"
    // give true, while "lib/bin" gives false because there "bin" is the file.
    if (last == std::string_view::npos)
        return true;
    std::string_view dirs = relative.substr(0, last);
    size_t i = 0;
    for (;;) {
        size_t j = dirs.find('/', i);
        std::string_view piece = dirs.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (piece == "bin" || piece == ".bin" || piece == "Scripts")
            return true;
        if (j == std::string_view::npos)
            return false;
        i = j + 1;
    }
}

bool is_env_launcher(std::string_view interpreter)
{
    return interpreter == "/usr/bin/env" || interpreter == "/bin/env";
}

bool is_activation_script(std::string_view name)
{
    static constexpr std::array<std::string_view, 4> names = {"activate", "activate.fish", "activate.csh",
                                                              "activate.ps1"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> root_aliases(const Path& path)
{
    // The path as given comes first. Its canonical form is added only when it differs, and a
    // failed canonicalize leaves just the one.
    std::vector<std::string> out{display_text(path)};
    if (auto canon = sys::canonicalize(path)) {
        std::string text = display_text(*canon);
        if (text != out.front())
            out.push_back(std::move(text));
    }
    return out;
}

bool is_under_any(std::string_view path, const std::vector<std::string>& aliases)
{
    for (const auto& alias : aliases)
        if (is_inside(path, alias))
            return true;
    return false;
}

} // namespace relocate
