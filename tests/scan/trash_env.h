#pragma once

// What the Trash tests share: the real Trash of the platform layer with its
// home Trash in the test's folder, a look at the Trash on disk, and a restore
// done by the rules of the freedesktop.org Trash (not by the program), so a
// test proves that any conforming tool gets each file back.

#include "scan_env.h"

#include "qt_platform.h"
#include "relocate-core/paths.h"
#include "relocate-core/sys.h"
#include "roomwise/percent_encoding.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>

namespace scan_test {

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> names_in(const std::string& dir)
{
    auto names = listing_order(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct RealTrash {
    roomwise::QtCorePlatform real;
    HookPlatform platform; // passes every move on to the real Trash unless a test steps in
    Env env{platform};
    std::string xdg;

    RealTrash()
    {
        platform.trash = [this](const roomwise::TrashTarget& target, const roomwise::BeforeTrashMove& before) {
            return real.move_to_trash(target, before);
        };
        xdg = env.tree.mkdirp("xdg");
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    }
    std::string trash_files() const { return xdg + "/Trash/files"; }
    std::string trash_info() const { return xdg + "/Trash/info"; }

    // The id of the inventory item whose bytes are `path`.
    uint64_t id_of(const std::string& path)
    {
        auto scan = env.scan();
        EXPECT_TRUE(scan.has_value());
        if (scan)
            for (const auto& item : scan->items)
                if (roomwise::path_of(item) == path)
                    return item.id;
        ADD_FAILURE() << "not in the inventory: " << path;
        return 999999;
    }
};

// One entry of a Trash folder read by the rules of the Trash specification.
struct TrashEntry {
    std::string name;     // in files/ (the info file is name + ".trashinfo")
    std::string original; // Path= decoded (absolute, or joined to the top folder)
    std::string info;     // the whole info file
};

// Reads every info file of `trash` (a folder with files/ and info/). Each
// must start with "[Trash Info]", hold exactly one Path= and one
// DeletionDate= line, and name an existing item of files/.
inline std::vector<TrashEntry> read_trash(const std::string& trash, const std::string& top = "")
{
    std::vector<TrashEntry> out;
    for (const std::string& info_name : names_in(trash + "/info")) {
        EXPECT_TRUE(info_name.ends_with(".trashinfo")) << info_name;
        EXPECT_LE(info_name.size(), 255u);
        std::string text = testing_support::read_text(trash + "/info/" + info_name);
        EXPECT_TRUE(text.starts_with("[Trash Info]\n")) << text;
        TrashEntry e;
        e.name = info_name.substr(0, info_name.size() - 10);
        e.info = text;
        int paths = 0, dates = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (line.starts_with("Path=")) {
                ++paths;
                auto decoded = roomwise::percent_decode(line.substr(5));
                EXPECT_TRUE(decoded.has_value()) << line;
                e.original = decoded.value_or("");
                if (!e.original.starts_with("/"))
                    e.original = top + "/" + e.original;
            } else if (line.starts_with("DeletionDate=")) {
                ++dates;
                EXPECT_EQ(line.size(), 13u + 19u) << line; // YYYY-MM-DDThh:mm:ss
            }
            pos = end + 1;
        }
        EXPECT_EQ(paths, 1) << text;
        EXPECT_EQ(dates, 1) << text;
        EXPECT_TRUE(exists(trash + "/files/" + e.name)) << e.name;
        out.push_back(std::move(e));
    }
    return out;
}

// Restores every entry of `trash` to its Path= and removes its info file,
// as a file manager would. Returns the restored paths, sorted.
inline std::vector<std::string> restore_by_trash_rules(const std::string& trash, const std::string& top = "")
{
    std::vector<std::string> restored;
    for (const TrashEntry& e : read_trash(trash, top)) {
        EXPECT_FALSE(exists(e.original)) << e.original;
        EXPECT_EQ(::rename((trash + "/files/" + e.name).c_str(), e.original.c_str()), 0) << e.original;
        EXPECT_EQ(::unlink((trash + "/info/" + e.name + ".trashinfo").c_str()), 0);
        restored.push_back(e.original);
    }
    std::sort(restored.begin(), restored.end());
    return restored;
}

// A tmpfs mounted for one test (root only), unmounted at the end.
struct TmpfsMount {
    std::string dir;
    std::string why_not; // empty when mounted
    TmpfsMount(std::string folder, const std::string& options) : dir(std::move(folder))
    {
        if (::geteuid() != 0)
            why_not = "mounting a file system needs root";
        else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            why_not = "cannot mount a tmpfs here: " + relocate::os_error_text(errno);
    }
    ~TmpfsMount()
    {
        if (why_not.empty())
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
};

} // namespace scan_test
