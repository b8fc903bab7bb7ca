#include "relocate-core/tree.h"

#include "relocate-core/error.h"
#include "relocate-core/sys.h"

#include <array>
#include <cerrno>

namespace relocate {

namespace {

// One directory being walked: its listing is read in full up front (the
// directory is closed again at once), so a deep tree costs memory for the
// names only, never one open descriptor per level.
struct WalkFrame {
    Path dir;
    std::vector<sys::DirEntry> names;
    size_t next = 0;
};

Result<std::vector<sys::DirEntry>> list_checked(const Path& dir)
{
    if (has_nul(dir))
        return os_failure(EINVAL);
    return sys::list_dir(dir);
}

} // namespace

TreeWalk walk_tree(const Path& root)
{
    TreeWalk out;
    auto top = list_checked(root);
    if (!top) {
        out.errors.push_back(display_text(root) + ": " + top.error().text);
        return out;
    }
    std::vector<WalkFrame> stack;
    stack.push_back(WalkFrame{root, std::move(*top)});
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        const sys::DirEntry& entry = frame.names[frame.next++];
        Path full = join(frame.dir, entry.name);
        sys::FileType type = entry.type;
        if (type == sys::FileType::unknown) {
            auto st = sys::lstat(full);
            if (!st) {
                // The rest of this directory is not walked.
                out.errors.push_back(display_text(frame.dir) + ": " + st.error().text);
                stack.pop_back();
                continue;
            }
            type = sys::type_of_mode(st->st_mode);
        }
        switch (type) {
        case sys::FileType::directory: {
            auto sub = list_checked(full);
            if (!sub) {
                out.errors.push_back(display_text(full) + ": " + sub.error().text);
                break;
            }
            // `frame` dangles after this push; it is not used again.
            stack.push_back(WalkFrame{std::move(full), std::move(*sub)});
            break;
        }
        case sys::FileType::regular:
        case sys::FileType::symlink:
            out.entries.push_back(std::move(full));
            break;
        default:
            out.errors.push_back("unsupported file type: " + display_text(full));
            break;
        }
    }
    return out;
}

std::optional<std::string> read_head(const Path& path)
{
    if (has_nul(path))
        return std::nullopt;
    auto fd = sys::open_read_nonblocking(path);
    if (!fd)
        return std::nullopt;
    std::array<char, head_size> buf{};
    auto n = sys::read(fd->get(), buf);
    if (!n)
        return std::nullopt;
    return std::string(buf.data(), *n);
}

std::string relative_text(const Path& root, const Path& path)
{
    auto r = components(root);
    auto p = components(path);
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

std::vector<std::string> root_aliases(const Path& path)
{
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
