#pragma once

// Checks shared by the copy and job tests: a guard that proves a source tree
// was not written, and a side-by-side comparison of a source and its copy.

#include "relocate-core/manifest.h"
#include "relocate-core/sys.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace core_copy_tests {

// The paths described in `after` that `before` does not describe.
inline std::vector<std::string> new_entries(const std::string& before, const std::string& after)
{
    auto paths = [](const std::string& description) {
        std::vector<std::string> out;
        size_t i = 0;
        while (i < description.size()) {
            size_t end = description.find('\n', i);
            if (end == std::string::npos)
                end = description.size();
            std::string line = description.substr(i, end - i);
            out.push_back(line.substr(0, line.find(" mode=")));
            i = end + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> a = paths(before), b = paths(after), added;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    return added;
}

// Describes the tree when created and fails the test when the description
// differs at the end of the scope (or at check()): nothing in a source may
// ever be written, and nothing may appear in it.
class SourceGuard {
public:
    explicit SourceGuard(std::string root) : m_root(std::move(root)), m_before(describe(m_root)) {}
    ~SourceGuard() { check(); }
    void check() const
    {
        const std::string after = describe(m_root);
        EXPECT_EQ(new_entries(m_before, after), std::vector<std::string>{}) << "entries appeared in the source";
        EXPECT_EQ(m_before, after) << "source written: " << m_root;
    }

private:
    // The whole tree, and the root's own mode and times: an entry created
    // and removed again inside it still shows.
    static std::string describe(const std::string& root)
    {
        std::string out = testing_support::describe_tree(root);
        struct stat top {};
        if (::lstat(root.c_str(), &top) == 0)
            out = ". mode=" + std::to_string(top.st_mode) + " mtime=" + std::to_string(top.st_mtim.tv_sec) + "." +
                  std::to_string(top.st_mtim.tv_nsec) + "\n" + out;
        return out;
    }

    std::string m_root;
    std::string m_before;
};

inline relocate::TreeManifest manifest_of(const std::string& root)
{
    relocate::TreeManifest m;
    relocate::NoProgress quiet;
    auto st = relocate::build_manifest(root, root, m, quiet);
    EXPECT_TRUE(st.has_value()) << root << ": " << (st ? "" : st.error().text);
    return m;
}

inline std::vector<std::pair<std::string, std::string>> xattrs_of(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto names = relocate::sys::list_xattrs(path);
    EXPECT_TRUE(names.has_value()) << path;
    if (!names)
        return out;
    for (const auto& n : *names) {
        auto v = relocate::sys::get_xattr(path, n);
        out.emplace_back(n, v && *v ? **v : std::string("<missing>"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Walks the source and checks every entry of the copy: same type, content,
// link text, permission bits, modification time (to the nanosecond) and
// extended attributes (links carry none of their own), and no extra entries.
inline void expect_faithful_copy(const std::string& source, const std::string& copy)
{
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = stack.back();
        stack.pop_back();
        std::string sdir = rel.empty() ? source : source + "/" + rel;
        std::string cdir = rel.empty() ? copy : copy + "/" + rel;
        auto se = relocate::sys::list_dir(sdir);
        auto ce = relocate::sys::list_dir(cdir);
        ASSERT_TRUE(se && ce) << rel;
        EXPECT_EQ(se->size(), ce->size()) << "entries of '" << rel << "'";
        for (const auto& e : *se) {
            std::string r = rel.empty() ? e.name : rel + "/" + e.name;
            auto s = relocate::sys::lstat(source + "/" + r);
            auto c = relocate::sys::lstat(copy + "/" + r);
            ASSERT_TRUE(s.has_value()) << r;
            ASSERT_TRUE(c.has_value()) << "missing in copy: " << r;
            EXPECT_EQ(s->st_mode & S_IFMT, c->st_mode & S_IFMT) << r;
            if (S_ISLNK(s->st_mode)) {
                EXPECT_EQ(relocate::sys::readlink(source + "/" + r).value_or("?"),
                          relocate::sys::readlink(copy + "/" + r).value_or("!"))
                    << r;
                continue;
            }
            EXPECT_EQ(s->st_mode & 07777, c->st_mode & 07777) << r;
            EXPECT_EQ(s->st_mtim.tv_sec, c->st_mtim.tv_sec) << r;
            EXPECT_EQ(s->st_mtim.tv_nsec, c->st_mtim.tv_nsec) << r;
            EXPECT_EQ(xattrs_of(source + "/" + r), xattrs_of(copy + "/" + r)) << r;
            if (S_ISREG(s->st_mode)) {
                EXPECT_EQ(c->st_nlink, 1u) << "hard links must become separate files: " << r;
                EXPECT_EQ(testing_support::read_text(source + "/" + r), testing_support::read_text(copy + "/" + r)) << r;
            }
            if (S_ISDIR(s->st_mode))
                stack.push_back(r);
        }
    }
}

} // namespace core_copy_tests
