#pragma once

// A temporary folder for one test, removed afterwards, with small helpers to
// build awkward trees in it (links, FIFOs, modes, xattrs, non-UTF-8 names).

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace testing_support {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // Canonical path of the folder (links resolved), no trailing slash.
    const std::string& root() const { return m_root; }
    // root()/rel
    std::string path(const std::string& rel) const;

    // All helpers take paths relative to root() and create missing parents.
    std::string mkdirp(const std::string& rel, mode_t mode = 0755) const;
    std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
    std::string symlink(const std::string& rel, const std::string& target) const;
    std::string fifo(const std::string& rel) const;
    // A sparse file of the given length (reads as zeros, uses no space).
    std::string sparse(const std::string& rel, uint64_t length) const;
    void chmod(const std::string& rel, mode_t mode) const;
    void set_xattr(const std::string& rel, const std::string& name, const std::string& value) const;
    // Gives the user `uid` the permissions `perms` (4 read, 2 write, 1 execute)
    // through an access control list ("system.posix_acl_access" on Linux).
    // The mode stays: the list's mask is the group's bits.
    void grant_user_acl(const std::string& rel, uid_t uid, unsigned perms) const;
    // Sets the modification time (seconds, nanoseconds) without following links.
    void set_mtime(const std::string& rel, int64_t sec, long nsec) const;

private:
    std::string m_root;
};

// Reads a whole file; fails the current test when it cannot.
std::string read_text(const std::string& path);

// True when the process runs as root (root ignores permission bits, so
// permission tests then run their body under an unprivileged user).
bool running_as_root();

// Runs `body` in a forked child and returns its exit status (or 128 + the
// signal). As root the child first drops to uid/gid 65534 (nobody), so
// permission bits apply to it; otherwise it keeps the caller's identity.
int run_unprivileged(const std::function<int()>& body);

// Runs a shell command; returns its exit status.
int run_shell(const std::string& command);

// A recursive description of a tree: paths, types, sizes, modes, nanosecond
// mtimes, xattrs, link texts and content hashes, one line per entry, sorted.
// Two equal descriptions mean the tree was not written.
std::string describe_tree(const std::string& root);

} // namespace testing_support
