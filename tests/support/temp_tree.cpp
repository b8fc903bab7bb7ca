/*
 * Implements the per-test temporary folder and the helpers tests use to inspect trees and to run
 * code under other identities. TempTree creates a unique folder under TMPDIR or /tmp and stores
 * its canonical path. Every helper resolves a relative name against that path, creates missing
 * parents, and reports failures through gtest expectations rather than exceptions. describe_tree
 * walks a tree through the relocate::sys functions and turns each entry's metadata, extended
 * attributes and content hash into a sorted text, so two snapshots can be compared as strings.
 * run_unprivileged and run_shell reduce wait statuses to one integer: the exit code, or 128 plus
 * the signal.
 */
#include "temp_tree.h"

#include "relocate-core/paths.h"
#include "relocate-core/sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <cerrno>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {
// Errors are ignored here; a missing parent then shows up as the failure of the caller's own
// create call.
void make_parents(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
}

// Returns the hex SHA-256 of the file's contents, or "unreadable:" plus the error text, so a
// description still gets a line for the file. Each byte gives two lowercase digits, high nibble
// first: 0xa5 becomes "a5".
std::string sha256_of(const std::string& path)
{
    auto data = relocate::sys::read_file(path);
    if (!data)
        return "unreadable:" + data.error().text;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data->data(), data->size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}
} // namespace

TempTree::TempTree()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the trailing XXXXXX in place, which is why
    // a writable copy with a terminating NUL is used.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/roomwise-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // Others must be able to enter it when a test drops privileges.
    ::chmod(buf.data(), 0755);
    // Canonicalizing makes root() comparable with paths resolved by the code under test, for
    // example when the temporary folder lies under a link. If it fails, the path as created is
    // kept.
    auto canon = relocate::sys::canonicalize(buf.data());
    m_root = canon ? *canon : std::string(buf.data());
}

TempTree::~TempTree()
{
    // Make everything removable again (tests lock folders and files).
    std::string cmd = "chmod -R u+rwx '" + m_root + "' 2>/dev/null; rm -rf '" + m_root + "'";
    (void)std::system(cmd.c_str());
}

// An empty rel means the root itself, so no trailing slash is added.
std::string TempTree::path(const std::string& rel) const { return rel.empty() ? m_root : m_root + "/" + rel; }

std::string TempTree::mkdirp(const std::string& rel, mode_t mode) const
{
    std::string p = path(rel);
    std::error_code ec;
    // Errors from create_directories are ignored. The chmod runs even when the folder already
    // existed, and it sets the mode of the last component only.
    std::filesystem::create_directories(p, ec);
    ::chmod(p.c_str(), mode);
    return p;
}

std::string TempTree::write(const std::string& rel, const std::string& content, mode_t mode) const
{
    std::string p = path(rel);
    make_parents(p);
    // O_TRUNC empties an existing file. The fchmod afterwards sets mode exactly, because the mode
    // given to open is reduced by the umask and has no effect on a file that already exists.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0) << "cannot create " << p;
    if (fd >= 0) {
        EXPECT_TRUE(relocate::sys::write_all(fd, content).has_value());
        ::fchmod(fd, mode);
        ::close(fd);
    }
    return p;
}

std::string TempTree::symlink(const std::string& rel, const std::string& target) const
{
    std::string p = path(rel);
    make_parents(p);
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    return p;
}

std::string TempTree::fifo(const std::string& rel) const
{
    std::string p = path(rel);
    make_parents(p);
    EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    return p;
}

// ftruncate extends the empty file without writing data, so the length can exceed the free space.
std::string TempTree::sparse(const std::string& rel, uint64_t length) const
{
    std::string p = path(rel);
    make_parents(p);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        ::close(fd);
    }
    return p;
}

void TempTree::chmod(const std::string& rel, mode_t mode) const { EXPECT_EQ(::chmod(path(rel).c_str(), mode), 0); }

void TempTree::set_xattr(const std::string& rel, const std::string& name, const std::string& value) const
{
    // lsetxattr sets the attribute on a symbolic link itself rather than on its target.
    EXPECT_EQ(::lsetxattr(path(rel).c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// Each entry is 8 bytes: a 2-byte tag, 2-byte permission bits (only the low three are kept) and a
// 4-byte id. The owner, group, mask and other entries copy rwx triples of the current mode by
// shifting. For example, mode 0750 gives 7 for the owner, 5 for the group and the mask, and 0 for
// others.
void TempTree::grant_user_acl(const std::string& rel, uid_t uid, unsigned perms) const
{
    struct stat st {};
    ASSERT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    // The kernel's form of a list: a version word, then (tag, permissions,
    // id) entries ordered by tag, all little-endian.
    std::string value;
    auto put = [&](uint32_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto entry = [&](uint16_t tag, unsigned bits, uint32_t id) {
        put(tag, 2);
        put(bits & 7, 2);
        put(id, 4);
    };
    constexpr uint32_t no_id = 0xffffffff;
    put(2, 4);
    entry(0x01, st.st_mode >> 6, no_id); // owner
    entry(0x02, perms, uid);             // the named user
    entry(0x04, st.st_mode >> 3, no_id); // owning group
    entry(0x10, st.st_mode >> 3, no_id); // mask
    entry(0x20, st.st_mode, no_id);      // others
    set_xattr(rel, "system.posix_acl_access", value);
}

void TempTree::set_mtime(const std::string& rel, int64_t sec, long nsec) const
{
    struct timespec ts[2];
    // UTIME_OMIT leaves the access time unchanged; only the modification time in ts[1] is set.
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(sec);
    ts[1].tv_nsec = nsec;
    EXPECT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::string read_text(const std::string& path)
{
    auto r = relocate::sys::read_file(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().text);
    return r ? *r : std::string{};
}

bool running_as_root() { return ::geteuid() == 0; }

// Child exit codes: 125 when the privilege drop fails, 124 when body throws, otherwise body's
// return value as _exit passes it, which keeps only the low 8 bits.
int run_unprivileged(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(125);
        }
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 124;
        }
        ::_exit(rc);
    }
    int status = 0;
    // waitpid is retried on EINTR; any other failure returns -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_shell(const std::string& command)
{
    // system returns a wait status, or -1 when no shell could be run. A shell ended by SIGKILL
    // gives 137.
    int rc = std::system(command.c_str());
    if (rc == -1)
        return -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

std::string describe_tree(const std::string& root)
{
    std::vector<std::string> lines;
    // An iterative depth-first walk over a stack of relative folder paths. The final sort makes
    // the output independent of listing order and stack order.
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = stack.back();
        stack.pop_back();
        std::string dir = rel.empty() ? root : root + "/" + rel;
        auto entries = relocate::sys::list_dir(dir);
        if (!entries) {
            // A folder that cannot be listed gets one marker line, and the walk goes on.
            lines.push_back(rel + " <unlistable " + entries.error().text + ">");
            continue;
        }
        for (auto& e : *entries) {
            std::string r = rel.empty() ? e.name : rel + "/" + e.name;
            std::string p = root + "/" + r;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                lines.push_back(r + " <gone>");
                continue;
            }
            // The mode is printed in decimal, and mtime and ctime to the nanosecond, so even a
            // chmod or a change of metadata alone alters the description.
            std::string line = r + " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
                               "." + std::to_string(st.st_mtim.tv_nsec) + " ctime=" + std::to_string(st.st_ctim.tv_sec) +
                               "." + std::to_string(st.st_ctim.tv_nsec);
            if (S_ISREG(st.st_mode))
                line += " size=" + std::to_string(st.st_size) + " sha=" + sha256_of(p);
            if (S_ISLNK(st.st_mode)) {
                auto t = relocate::sys::readlink(p);
                line += " link=" + (t ? *t : std::string("?"));
            }
            auto names = relocate::sys::list_xattrs(p);
            if (names) {
                std::sort(names->begin(), names->end());
                for (auto& n : *names) {
                    auto v = relocate::sys::get_xattr(p, n);
                    // Attribute names are sorted first so the line is stable. "?" is printed when
                    // the lookup fails or returns no value.
                    line += " xattr:" + n + "=" + (v && *v ? **v : std::string("?"));
                }
            }
            lines.push_back(line);
            // Entries come from lstat and links are never followed, so only real folders are
            // descended into.
            if (S_ISDIR(st.st_mode))
                stack.push_back(r);
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines)
        out += l + "\n";
    return out;
}

} // namespace testing_support
