// The file-system type of an open folder: statfs, and on Linux the mount
// table, which names FUSE file systems by their subtype.

#include "relocate-core/sys.h"

#include "sys_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <sstream>

namespace relocate::sys {

namespace {

#ifndef __APPLE__
std::string name_of_magic(uint64_t magic)
{
    switch (magic) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x4d44: return "vfat";
    case 0x2011BAB0: return "exfat";
    case 0x5346544e: return "ntfs";
    case 0x7366746e: return "ntfs3";
    case 0x65735546: return "fuse";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb2";
    case 0x794c7630: return "overlay";
    case 0xF2F52010: return "f2fs";
    default: break;
    }
    std::ostringstream out;
    out << "0x" << std::hex << magic;
    return out.str();
}

// Undoes the mount table's octal escapes ("\040" for a space).
std::string unescape_octal(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// A block-device FUSE mount ("fuseblk") does not name its program; the
// device's boot sector names exFAT and NTFS volumes (bytes 3 to 10).
// ".exfat" or ".ntfs", or nothing when the device cannot be read.
std::string boot_sector_kind(const std::string& device)
{
    if (device.rfind("/dev/", 0) != 0)
        return {};
    auto fd = open_read_nonblocking(device);
    if (!fd)
        return {};
    char sector[11] = {};
    auto got = pread(fd->get(), sector, 0);
    if (!got || *got != sizeof sector)
        return {};
    const std::string oem(sector + 3, 8);
    if (oem == "EXFAT   ")
        return ".exfat";
    if (oem == "NTFS    ")
        return ".ntfs";
    return {};
}
#endif

} // namespace

Result<FileSystemType> filesystem_type(int fd)
{
#ifdef __APPLE__
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == -1)
        return os_failure(errno);
    FileSystemType out;
    out.name = fs.f_fstypename;
    out.source = fs.f_mntfromname;
    return out;
#else
    struct statfs fs {};
    if (detail::retry([&] { return ::fstatfs(fd, &fs); }) == -1)
        return os_failure(errno);
    auto st = fstat(fd);
    if (!st)
        return std::unexpected(st.error());
    FileSystemType out;
    out.magic = static_cast<uint64_t>(static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul);
    out.name = name_of_magic(out.magic);

    // Each line: id parent major:minor root mount-point options [optional
    // fields] - type source super-options. The last mount of the device wins
    // (bind mounts of one device share its type anyway).
    auto table = read_file_nonblocking("/proc/self/mountinfo");
    if (!table)
        return out;
    const std::string device =
        std::to_string(major(st->st_dev)) + ":" + std::to_string(minor(st->st_dev));
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev;
        if (!(fields >> id >> parent >> dev) || dev != device)
            continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        if (tail >> type) {
            out.name = unescape_octal(type);
            out.source = (tail >> source) ? unescape_octal(source) : std::string();
        }
    }
    if (out.name == "fuseblk")
        out.name += boot_sector_kind(out.source);
    return out;
#endif
}

Status rmdir_at(int dirfd, const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        detail::has_nul(name))
        return os_failure(EINVAL);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == -1)
        return os_failure(errno);
    return {};
}

} // namespace relocate::sys
