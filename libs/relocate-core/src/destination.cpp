/*
 * Finds what a destination folder's file system can keep and checks a source tree against it.
 * probe_destination starts from what the file system's type name implies. Where it can make a
 * uniquely named scratch folder, it replaces most of those guesses with tests run inside that
 * folder, then removes it. compare_source walks the source once and counts, per kind, the entries
 * that would be blocked or would lose metadata, storing each count with its first path as text.
 * check_destination resolves both paths and refuses overlapping ones before either step runs.
 */
#include "relocate-core/destination.h"

#include "relocate-core/sys.h"
#include "relocate-core/walk.h"

#include <atomic>
#include <map>
#include <set>
#include <unistd.h>

namespace relocate {

namespace {

// Largest file FAT32 stores; used as the blocker limit because run_probes never measures file
// size.
constexpr uint64_t fat32_largest_file = 4'294'967'295; // 4 GiB - 1
// Name characters Windows refuses; known_keeps and run_probes pair them with the control
// characters 1 to 31.
constexpr std::string_view windows_refused = "\"*:<>?\\|";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Kinds of file system whose limits are known from the type name alone; any other type keeps the
// DestinationKeeps defaults until probed.
enum class Family { other, fat, exfat, ntfs };

// FUSE mounts are named "fuse.<program>", or "fuseblk" with the kind its
// device's boot sector names ("fuseblk.exfat").
Family family_of(const sys::FileSystemType& fs)
{
    const std::string& n = fs.name;
    const bool fuse = starts_with(n, "fuse");
    // For a bare "fuseblk" the kind is also looked for in the mount source; other FUSE names are
    // matched on the name alone.
    auto names = [&](std::string_view part) { return contains(n, part) || (n == "fuseblk" && contains(fs.source, part)); };
    // FAT is tested first but excludes any name holding "exfat", since "exfat" also contains
    // "fat": "fuse.exfat" skips this branch and matches the next.
    if (n == "vfat" || n == "msdos" || n == "msdosfs" || (fuse && names("fat") && !names("exfat")))
        return Family::fat;
    if (n == "exfat" || (fuse && names("exfat")))
        return Family::exfat;
    if (n == "ntfs" || n == "ntfs3" || (fuse && names("ntfs")))
        return Family::ntfs;
    return Family::other;
}

// Bytes 1 to 31; NUL is left out because it can never be part of a name.
std::string control_characters()
{
    std::string out;
    for (char c = 1; c < 0x20; ++c)
        out.push_back(c);
    return out;
}

// What a file system of the family keeps, as far as its type tells.
DestinationKeeps known_keeps(Family family)
{
    DestinationKeeps k;
    // FAT falls through to share exFAT's rules; the family test below keeps FAT's 2 s step from
    // being replaced by exFAT's 10 ms.
    switch (family) {
    case Family::fat:
        k.largest_file = fat32_largest_file;
        k.time_precision_ns = 2'000'000'000;
        [[fallthrough]];
    case Family::exfat:
        if (family == Family::exfat)
            k.time_precision_ns = 10'000'000;
        k.symlinks = false;
        k.permissions = false;
        k.fixed_mode = 0777;
        k.xattrs = false;
        k.case_sensitive = false;
        k.refused_characters = std::string(windows_refused) + control_characters();
        break;
    case Family::ntfs:
        k.permissions = false;
        k.fixed_mode = 0777;
        k.time_precision_ns = 100;
        k.refused_characters = std::string(windows_refused) + control_characters();
        break;
    case Family::other: break;
    }
    return k;
}

std::string probe_name()
{
    // The atomic counter gives concurrent probes in one process distinct names, and the pid
    // separates processes, e.g. "412-0", then "412-1".
    static std::atomic<uint64_t> counter{0};
    return std::string(probe_folder_prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool lists_name(int dir_fd, const std::string& name)
{
    // A listing that fails counts as the name not being there.
    auto entries = sys::list_dir_fd(dir_fd);
    if (!entries)
        return false;
    for (const auto& e : *entries)
        if (e.name == name)
            return true;
    return false;
}

// Creates and removes a file of that name; true when the folder then listed
// it under exactly that name.
bool holds_name(int dir_fd, const std::string& name)
{
    // Any failure to create, whether from a refused character, an overlong name or anything else,
    // counts as the name not being held.
    auto f = sys::create_at(dir_fd, name, 0600);
    if (!f)
        return false;
    (void)f->close();
    // The listing is checked rather than opening by name, so a name the system stored in altered
    // form counts as not held.
    const bool listed = lists_name(dir_fd, name);
    (void)sys::unlink_at(dir_fd, name);
    return listed;
}

uint64_t total_ns(const struct timespec& t)
{
    // E.g. {2, 5} gives 2,000,000,005; tv_nsec must lie in 0 to 999,999,999.
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The coarsest step of the usual ones that explains how `set` was stored.
uint64_t precision_from(uint64_t set, uint64_t stored)
{
    // An exact read-back means nanosecond precision.
    if (set == stored)
        return 1;
    // The steps run from fine to coarse. The first step that `stored` is a multiple of and that
    // lies within one step of `set` wins. E.g. set ...123,456,789 stored as ...123,456,700 differs
    // by 89: step 10 fails (89 ≥ 10) and step 100 succeeds.
    for (uint64_t step : {10ull, 100ull, 1'000ull, 1'000'000ull, 10'000'000ull, 1'000'000'000ull, 2'000'000'000ull}) {
        const uint64_t diff = set > stored ? set - stored : stored - set;
        if (stored % step == 0 && diff < step)
            return step;
    }
    // A stored value that fits no listed step is taken as the coarsest, 2 s.
    return 2'000'000'000;
}

// Removes everything the probe left in its folder (one level: it only makes
// files and links), then the folder itself.
void remove_probe(int dest_fd, int probe_fd, const std::string& name)
{
    if (auto entries = sys::list_dir_fd(probe_fd))
        for (const auto& e : *entries)
            (void)sys::unlink_at(probe_fd, e.name);
    (void)sys::rmdir_at(dest_fd, name);
}

void run_probes(int probe_fd, DestinationKeeps& k)
{
    // Permission bits, time precision and extended attributes on one file.
    if (auto file = sys::create_at(probe_fd, "m", 0600)) {
        // This differs from the 0600 the file is made with, so reading 0640 back shows that the
        // chmod was kept.
        constexpr mode_t wanted = 0640;
        (void)sys::fchmod(file->get(), wanted);
        // An odd second with a nine-digit fraction, so storing it to each step of precision_from
        // gives a different value: 100 ns leaves ...700, and 2 s leaves an even second.
        const struct timespec mtime{1'600'000'001, 123'456'789};
        const bool times_set = static_cast<bool>(sys::futimens_both(file->get(), mtime, mtime));
        bool xattr_kept = false;
        if (sys::set_xattr_fd(file->get(), "user.roomwise-probe", "1")) {
            auto value = sys::get_xattr_fd(file->get(), "user.roomwise-probe");
            xattr_kept = value && *value && **value == "1";
        }
        k.xattrs = xattr_kept;
        (void)file->close();
        if (auto st = sys::fstatat(probe_fd, "m", false)) {
            // Only the permission bits are compared; when they differ, whatever mode the system
            // imposed becomes the fixed mode that compare_source expects.
            k.permissions = (st->st_mode & 07777) == wanted;
            k.fixed_mode = k.permissions ? 0 : (st->st_mode & 07777);
            // Precision is measured only when the time could be set; otherwise the value from
            // known_keeps stays.
            if (times_set)
                k.time_precision_ns = precision_from(total_ns(mtime), total_ns(sys::mtime_of(*st)));
        }
    }

    // Symbolic links: made, read back as a link with the same text.
    k.symlinks = false;
    if (sys::symlink_at("m", probe_fd, "l")) {
        auto st = sys::fstatat(probe_fd, "l", false);
        auto text = sys::readlink_at(probe_fd, "l");
        // Counts only when the entry is a link and its text reads back as "m", the probe file made
        // above.
        k.symlinks = st && S_ISLNK(st->st_mode) && text && *text == "m";
        (void)sys::unlink_at(probe_fd, "l");
    }

    // Case: a file made as "Case" is found as "CASE".
    if (auto f = sys::create_at(probe_fd, "Case", 0600)) {
        (void)f->close();
        // Finding the file under the other case means the system folds case; if the create fails,
        // the earlier value stays.
        k.case_sensitive = !sys::fstatat(probe_fd, "CASE", false);
        (void)sys::unlink_at(probe_fd, "Case");
    }

    // Characters: each of the set other systems refuse; control characters
    // go together with the first of them.
    k.refused_characters.clear();
    // Each character is tried alone in the name "c" plus that character; a refusal, or a stored
    // name that differs, adds it to the set.
    for (char c : windows_refused)
        if (!holds_name(probe_fd, std::string("c") + c))
            k.refused_characters.push_back(c);
    // Only \x01 is tried; if it is refused, all of 1 to 31 are taken as refused together.
    if (!holds_name(probe_fd, "c\x01"))
        k.refused_characters += control_characters();

    // The longest name (in bytes): the system's usual 255, or the longest a
    // search finds.
    if (holds_name(probe_fd, std::string(255, 'n'))) {
        // Holding 255 bytes is taken as the limit without trying longer names.
        k.longest_name = 255;
    } else {
        // Binary search; with a 143-byte limit, 127 holds, 191 and 159 fail, 143 holds, then 151,
        // 147, 145 and 144 fail, ending at lo 143.
        uint64_t lo = 0, hi = 255; // lo holds, hi does not
        while (hi - lo > 1) {
            const uint64_t mid = (lo + hi) / 2;
            if (holds_name(probe_fd, std::string(mid, 'n')))
                lo = mid;
            else
                hi = mid;
        }
        k.longest_name = lo;
    }
}

// Counts entries of one problem kind and keeps the first one's path as the example for the report.
struct Tally {
    uint64_t count = 0;
    Path first;
    void add(const Path& relative)
    {
        if (count++ == 0)
            first = relative;
    }
};

// Adds nothing when the count is zero; otherwise a line such as "...: 3 (first: a/b)".
void report(std::vector<std::string>& out, const Tally& tally, const std::string& what)
{
    if (tally.count > 0)
        out.push_back(what + ": " + std::to_string(tally.count) + " (first: " + display_text(tally.first) + ")");
}

// Picks the largest unit that divides exactly: 2,000,000,000 gives "2 s", 10,000,000 gives "10
// ms", 100 gives "100 ns".
std::string duration_text(uint64_t ns)
{
    if (ns % 1'000'000'000 == 0)
        return std::to_string(ns / 1'000'000'000) + " s";
    if (ns % 1'000'000 == 0)
        return std::to_string(ns / 1'000'000) + " ms";
    if (ns % 1'000 == 0)
        return std::to_string(ns / 1'000) + " us";
    return std::to_string(ns) + " ns";
}

std::string octal(mode_t mode)
{
    char buf[8];
    // At least four octal digits, so 0777 gives "0777"; the eight-byte buffer holds up to seven
    // digits and the terminator.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
    return buf;
}

// Folds only A to Z; other bytes, including those of multi-byte letters, stay as they are, so such
// names are compared exactly.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// E.g. "a/b/c" gives "a/b", while a top-level "c" gives the empty path, the key used for the
// source folder itself.
Path parent_relative(const Path& relative)
{
    const size_t slash = relative.rfind('/');
    return slash == Path::npos ? Path() : relative.substr(0, slash);
}

} // namespace

nlohmann::json DestinationKeeps::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["case_sensitive"] = case_sensitive;
    j["extended_attributes"] = xattrs;
    // A destination with no size limit is written as null.
    j["largest_file"] = largest_file ? nlohmann::json(*largest_file) : nlohmann::json(nullptr);
    j["longest_name"] = longest_name;
    j["permissions"] = permissions;
    j["refused_characters"] = refused_characters;
    j["symbolic_links"] = symlinks;
    j["time_precision_ns"] = time_precision_ns;
    return j;
}

nlohmann::json DestinationCheck::to_json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["type"] = type;
    j["keeps"] = keeps.to_json();
    j["probed"] = probed;
    j["blockers"] = blockers;
    j["losses"] = losses;
    return j;
}

// The destination is opened without following a final link, and its type is read. If no scratch
// folder can be made or opened, the result holds only the type's known limits with probed left
// false.
Result<DestinationCheck> probe_destination(const Path& destination)
{
    auto dest = sys::open_dir_nofollow(destination);
    if (!dest)
        return std::unexpected(dest.error());
    auto fs = sys::filesystem_type(dest->get());
    if (!fs)
        return std::unexpected(fs.error());

    DestinationCheck check;
    check.type = fs->name;
    const Family family = family_of(*fs);
    check.keeps = known_keeps(family);

    std::string name;
    // Up to eight names are tried, moving on only while the name already exists.
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = probe_name();
        auto made = sys::mkdir_at(dest->get(), name, 0700);
        if (made)
            break;
        name.clear();
        if (made.error().code != EEXIST)
            return check; // not writable here: what the type tells
    }
    // All eight names were already taken.
    if (name.empty())
        return check;
    auto probe = sys::open_dir_at(dest->get(), name);
    if (!probe) {
        (void)sys::rmdir_at(dest->get(), name);
        return check;
    }
    const std::optional<uint64_t> largest = check.keeps.largest_file;
    run_probes(probe->get(), check.keeps);
    // A file of the limit's size would take gigabytes: the limit comes from
    // the type.
    check.keeps.largest_file = largest;
    // Marks the limits as measured rather than only derived from the type.
    check.probed = true;
    remove_probe(dest->get(), probe->get(), name);
    return check;
}

// check.keeps must already be filled by probe_destination; the walk adds lines to check's blockers
// and losses and sets loss_kinds.
Status compare_source(const Path& source, DestinationCheck& check)
{
    auto root = sys::open_dir_nofollow(source);
    if (!root)
        return std::unexpected(root.error());
    const DestinationKeeps& k = check.keeps;

    Tally links, large, collisions, refused, too_long, modes, times, xattrs;
    // Folded names of each folder still being walked.
    std::map<Path, std::set<std::string>> folded;

    auto metadata_losses = [&](const struct stat& st, const Path& relative) {
        // Modes are compared only where the destination imposes a fixed mode: a 0644 file against
        // a fixed 0777 counts.
        if (!k.permissions && (st.st_mode & 07777) != k.fixed_mode)
            modes.add(relative);
        // A time already on a step survives. With 2 s precision, an mtime of 1,600,000,001 s
        // leaves a remainder of 1,000,000,000 and counts, while 1,600,000,002 s does not.
        if (k.time_precision_ns > 1 && total_ns(sys::mtime_of(st)) % k.time_precision_ns != 0)
            times.add(relative);
    };

    WalkCallbacks cb;
    // Every walk error is accepted as success, so entries that cannot be read do not fail the
    // comparison.
    cb.error = [](const Path&, const Error&) -> Status { return {}; };
    cb.leave = [&](int, const Path& relative, sys::Fd&) -> Status {
        // Dropping a folder's set once it is left keeps memory from growing with the whole tree.
        folded.erase(relative);
        return {};
    };
    cb.entry = [&](const WalkEntry& e) -> Result<WalkStep> {
        const std::string& name = e.name;
        // A single refused byte anywhere in the name blocks it.
        if (name.find_first_of(k.refused_characters) != std::string::npos)
            refused.add(e.relative);
        if (name.size() > k.longest_name)
            too_long.add(e.relative);
        if (!k.case_sensitive) {
            std::string f(name);
            for (char& c : f)
                c = fold_ascii(c);
            // Names are grouped by parent folder. A failed insert means a sibling already folds
            // the same way, e.g. "README" after "Readme", and only the later one is counted.
            if (!folded[parent_relative(e.relative)].insert(std::move(f)).second)
                collisions.add(e.relative);
        }
        // Links are judged only on whether the destination can hold them; they are neither stat'ed
        // nor followed.
        if (e.type == sys::FileType::symlink) {
            if (!k.symlinks)
                links.add(e.relative);
            return WalkStep::go_on;
        }
        // Devices, pipes and sockets are skipped here, with no metadata check.
        if (e.type != sys::FileType::regular && e.type != sys::FileType::directory)
            return WalkStep::go_on;
        auto st = sys::fstatat(e.dir_fd, name, false);
        // An entry that vanished or cannot be stat'ed is skipped without a report.
        if (!st)
            return WalkStep::go_on;
        if (e.type == sys::FileType::regular && k.largest_file && static_cast<uint64_t>(st->st_size) > *k.largest_file)
            large.add(e.relative);
        // Folders get their bits, time and attributes from the copy too.
        metadata_losses(*st, e.relative);
        // An entry that cannot be opened for reading is not counted as losing attributes.
        if (!k.xattrs)
            if (auto f = sys::open_read_at(e.dir_fd, name))
                if (auto names = sys::list_xattrs_fd(f->get()); names && !names->empty())
                    xattrs.add(e.relative);
        return WalkStep::go_on;
    };
    if (auto walked = walk_at(root->get(), sys::Fd(), cb); !walked)
        return walked;
    // The copy's top folder takes the source folder's own bits and time.
    if (auto st = sys::fstat(root->get()))
        metadata_losses(*st, ".");

    // Blockers are reported before losses, each kind in a fixed order; the size line appears only
    // when a limit is known.
    report(check.blockers, links, "symbolic links the destination cannot hold");
    if (k.largest_file)
        report(check.blockers, large, "files larger than the destination allows (" + std::to_string(*k.largest_file) + " bytes)");
    report(check.blockers, collisions, "names that collide once case is folded");
    report(check.blockers, refused, "names holding characters the destination refuses");
    report(check.blockers, too_long, "names longer than the destination allows (" + std::to_string(k.longest_name) + " bytes)");
    report(check.losses, modes, "permission bits not kept (files become " + octal(k.fixed_mode) + ")");
    report(check.losses, times, "modification times kept only to " + duration_text(k.time_precision_ns));
    report(check.losses, xattrs, "extended attributes not kept");
    check.loss_kinds.permissions = modes.count > 0;
    // Zero when no modification time fell off the destination's step.
    check.loss_kinds.time_precision_ns = times.count > 0 ? k.time_precision_ns : 0;
    check.loss_kinds.xattrs = xattrs.count > 0;
    return {};
}

// Declared ahead so check_destination can call it; it stays internal to this file.
static Result<DestinationCheck> check_resolved(const Path& source, const Path& destination);

Result<DestinationCheck> check_destination(const Path& source, const Path& destination)
{
    // The probe writes into the destination: never when that is the source
    // or inside it, by path or by identity (a bind mount or another alias),
    // with every link on the way resolved.
    auto real_source = sys::canonicalize(source);
    if (!real_source)
        return std::unexpected(real_source.error());
    // A destination that cannot be resolved fails the whole check before anything is written.
    auto real_destination = sys::canonicalize(destination);
    if (!real_destination)
        return std::unexpected(real_destination.error());
    return check_resolved(*real_source, *real_destination);
}

static Result<DestinationCheck> check_resolved(const Path& source, const Path& destination)
{
    // First by path, then by comparing the device and inode of the destination and of each of its
    // ancestors with the source's.
    bool inside = is_inside(destination, source);
    // If the source cannot be stat'ed, only the path test applies.
    if (auto src = sys::stat(source); src && !inside) {
        for (Path p = destination; !p.empty() && !inside; p = parent_of(p))
            if (auto st = sys::stat(p); st && st->st_dev == src->st_dev && st->st_ino == src->st_ino)
                inside = true;
    }
    if (inside)
        return failure("source and target overlap (including symlink aliases)");
    // Probing runs only once overlap is ruled out. A probe that could not write still returns a
    // check that the source is compared against.
    auto check = probe_destination(destination);
    if (!check)
        return check;
    if (auto compared = compare_source(source, *check); !compared)
        return std::unexpected(compared.error());
    return check;
}

} // namespace relocate
