/*
 * Lists a directory's entry names unsorted, in the order readdir returns them.
 */
#include "scan_env.h"

#include <dirent.h>

namespace scan_test {

std::vector<std::string> listing_order(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, not a failure.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Only "." and ".." are skipped; hidden names are kept.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

} // namespace scan_test
