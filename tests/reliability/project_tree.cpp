/*
 * Builds a fixed test project and checks a copy of it against the source. make_project fills its
 * files from a generator with a fixed seed, so every build holds the same bytes.
 * check_partial_copy walks the target folder by folder and compares each entry with the source
 * entry at the same relative path. Each regular file is counted as complete or partial, or noted
 * as a problem.
 */
#include "project_tree.h"

#include "relocate-core/sys.h"

#include <random>
#include <sys/stat.h>
#include <vector>

namespace reliability {

std::string make_project(const testing_support::TempTree& tree, const std::string& rel, const ProjectShape& shape)
{
    const std::string root = tree.mkdirp(rel);
    // A fixed seed gives the same content on every run, so two builds of the same shape are equal
    // byte for byte.
    std::mt19937_64 rng(7);
    for (int i = 0; i < shape.small_files; ++i) {
        std::string content(shape.small_size, '\0');
        for (auto& c : content)
            c = static_cast<char>(rng());
        tree.write(rel + "/files/f" + std::to_string(i), content);
    }
    std::string big(shape.big_size, '\0');
    // Takes 8 bytes per draw; the last chunk is cut to what is left, e.g. a size of 20 takes 8, 8,
    // then 4 bytes.
    for (size_t i = 0; i < big.size(); i += 8) {
        uint64_t v = rng();
        big.replace(i, std::min<size_t>(8, big.size() - i), reinterpret_cast<const char*>(&v),
                    std::min<size_t>(8, big.size() - i));
    }
    tree.write(rel + "/big/big.bin", big);
    // A program, not a script: its content names no interpreter.
    tree.write(rel + "/tools/interp", std::string("\x7f" "ELF", 4) + std::string(100, '\0'), 0755);
    // The shebang holds the absolute root path, so a copy elsewhere must rewrite it;
    // check_partial_copy accepts that rewritten form.
    for (int i = 0; i < shape.scripts; ++i)
        tree.write(rel + "/bin/s" + std::to_string(i), "#!" + root + "/tools/interp\necho " + std::to_string(i) + "\n",
                   0755);
    tree.symlink(rel + "/links/relative", "../files/f0");
    tree.symlink(rel + "/links/dangling", "../nowhere/at/all");
    tree.symlink(rel + "/links/to-dir", "../files");
    tree.set_xattr(rel + "/files/f1", "user.note", "kept with the copy");
    tree.set_mtime(rel + "/files/f2", -86400 * 365, 123456789);
    tree.chmod(rel + "/files/f3", 0444);
    return root;
}

namespace {
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // Moving past the inserted text means a replacement that contains `from` is not matched again,
    // e.g. "/a" to "/a/b".
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}
} // namespace

PartialCheck check_partial_copy(const std::string& source, const std::string& target)
{
    PartialCheck check;
    // The empty path stands for the target root itself.
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = stack.back();
        stack.pop_back();
        auto entries = relocate::sys::list_dir(rel.empty() ? target : target + "/" + rel);
        // A folder that cannot be listed is reported, and nothing below it is checked.
        if (!entries) {
            check.problems += "cannot list " + rel + ": " + entries.error().text + "\n";
            continue;
        }
        for (const auto& e : *entries) {
            std::string r = rel.empty() ? e.name : rel + "/" + e.name;
            // The rewriting's own temporary file, when killed mid-rewrite.
            if (e.name.starts_with(".roomwise-rewrite-"))
                continue;
            struct stat s {}, t {};
            // lstat does not follow links, so a dangling link still counts as present.
            if (::lstat((source + "/" + r).c_str(), &s) != 0) {
                ++check.foreign_entries;
                check.problems += "no source entry for " + r + "\n";
                continue;
            }
            ::lstat((target + "/" + r).c_str(), &t);
            if ((s.st_mode & S_IFMT) != (t.st_mode & S_IFMT)) {
                check.problems += "type differs: " + r + "\n";
                continue;
            }
            // Only real folders are descended into; a link to a folder is compared by its text.
            if (S_ISDIR(t.st_mode)) {
                stack.push_back(r);
            } else if (S_ISLNK(t.st_mode)) {
                auto a = relocate::sys::readlink(source + "/" + r);
                auto b = relocate::sys::readlink(target + "/" + r);
                if (!a || !b || *a != *b)
                    check.problems += "link text differs: " + r + "\n";
            } else if (S_ISREG(t.st_mode)) {
                auto src = relocate::sys::read_file(source + "/" + r);
                auto dst = relocate::sys::read_file(target + "/" + r);
                if (!src || !dst) {
                    check.problems += "unreadable: " + r + "\n";
                    continue;
                }
                std::string repointed = *src;
                replace_all(repointed, source, target);
                // With source "abc", a target "ab" is partial, "abd" is a problem, and an empty
                // target is partial.
                if (*dst == *src || *dst == repointed)
                    ++check.complete_files;
                else if (dst->size() < src->size() && src->compare(0, dst->size(), *dst) == 0)
                    ++check.partial_files;
                else
                    check.problems += "content is not a prefix of the source: " + r + "\n";
            }
        }
    }
    return check;
}

} // namespace reliability
