#include "roomwise/history.h"

#include "relocate-core/sys.h"
#include "roomwise/jobs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace roomwise {

namespace {

namespace sys = relocate::sys;

// Results nest a few levels at most; a file nested deeper than this was not
// written by the program and is treated as malformed rather than risking
// deep recursion anywhere it is later copied or written.
constexpr size_t max_history_depth = 64;

// Far beyond 30 jobs with their reports; a bigger file was not written by
// the program and would only exhaust memory.
constexpr off_t max_history_bytes = off_t{256} << 20;

// The parsed document may take at most this many times the text's size (on
// top of the text itself). The program's own pretty layout needs about ten;
// a hand-made file of tiny values (`[[],[],...]`) would need far more.
constexpr uint64_t max_parse_cost_per_byte = 16;
constexpr uint64_t parse_cost_allowance = 64 << 10;

// Walks the text once without building anything and adds up what the
// in-memory document would take, so that a hostile file is refused before
// it is built. Also refuses nesting deeper than max_history_depth. The
// figures follow the JSON library's layout: a 16-byte value; objects are
// ordered maps (a node per member), arrays vectors (counted twice for their
// spare capacity), strings separate allocations; 16 bytes of heap overhead
// per allocation.
class ParseCost {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit ParseCost(uint64_t limit) : m_limit(limit) {}

    bool null() { return value(0); }
    bool boolean(bool) { return value(0); }
    bool number_integer(number_integer_t) { return value(0); }
    bool number_unsigned(number_unsigned_t) { return value(0); }
    bool number_float(number_float_t, const string_t&) { return value(0); }
    bool string(string_t& s) { return value(48 + heap_text(s.size())); }
    bool binary(binary_t&) { return false; }
    bool start_object(size_t) { return open(64, /*is_object=*/true); }
    bool key(string_t& k) { return add(96 + heap_text(k.size())); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(40, /*is_object=*/false); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    static uint64_t heap_text(size_t n) { return n > 15 ? n + 1 + 16 : 0; }
    bool add(uint64_t bytes)
    {
        m_cost += bytes;
        return m_cost <= m_limit;
    }
    // A value's own slot lives in its array's vector; an object's member
    // node was counted with its key.
    bool value(uint64_t extra) { return add(extra + (m_in_object.empty() || m_in_object.back() ? 0 : 32)); }
    bool open(uint64_t bytes, bool is_object)
    {
        if (!value(bytes))
            return false;
        if (m_in_object.size() >= max_history_depth)
            return false;
        m_in_object.push_back(is_object);
        return true;
    }
    bool close()
    {
        if (!m_in_object.empty())
            m_in_object.pop_back();
        return true;
    }

    uint64_t m_limit;
    uint64_t m_cost = 0;
    std::vector<bool> m_in_object;
};

// True when the text is JSON whose document stays within the cost limit.
bool affordable(std::string_view text)
{
    ParseCost cost(max_parse_cost_per_byte * text.size() + parse_cost_allowance);
    return nlohmann::json::sax_parse(text.begin(), text.end(), &cost, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
}

// Takes the result out of `v` rather than copying it: a copy would hold a
// second whole document while the first is still alive.
std::optional<Job> job_from_json(nlohmann::json& v)
{
    if (!v.is_object())
        return std::nullopt;
    Job job;
    auto text = [&](const char* key, std::string& out) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string())
            return false;
        out = it->get<std::string>();
        return true;
    };
    auto number = [&](const char* key, uint64_t& out) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number_unsigned())
            return false;
        out = it->get<uint64_t>();
        return true;
    };
    std::string kind;
    std::string status;
    if (!number("id", job.id) || !text("kind", kind) || !text("status", status) || !text("message", job.message) ||
        !number("files", job.files) || !number("bytes", job.bytes) || !text("path", job.path))
        return std::nullopt;
    // Words this version does not know are kept as read (see JobWord).
    job.kind = JobKindWord::from_word(kind);
    job.status = JobStatusWord::from_word(status);
    // A phase word is the phase it names, as in the job it was written from.
    if ((job.phase = relocate::phase_from_word(job.message)))
        job.message.clear();
    if (auto it = v.find("result"); it != v.end())
        job.result = JobResult(std::move(*it));
    return job;
}

// Removes a file of the data folder; a missing one is fine.
relocate::Status remove_entry(int dirfd, std::string_view name)
{
    auto removed = sys::remove_in(dirfd, std::string(name));
    if (!removed && removed.error().code != ENOENT)
        return removed;
    return {};
}

relocate::Status write_history_once(DataFolder& folder, int dirfd, const std::string& text, bool keep_bad_file)
{
    const std::string tmp(history_tmp_name);
    // A stale history.tmp (a failed save, or something planted there, a
    // link included) is removed, never written through.
    if (auto r = remove_entry(dirfd, tmp); !r)
        return r;
    auto file = sys::create_new_in(dirfd, tmp, 0600);
    if (!file)
        return std::unexpected(file.error());
    auto written = [&]() -> relocate::Status {
        if (auto w = sys::write_all(file->get(), text); !w)
            return w;
        if (folder.during_history_flush)
            folder.during_history_flush();
        // Flushed before the rename, so a power cut leaves the old or the
        // new file, never an empty or truncated one.
        if (auto f = sys::full_flush(file->get()); !f)
            return f;
        return file->close();
    }();
    if (written && keep_bad_file) {
        auto moved = sys::rename_in(dirfd, std::string(history_file_name), std::string(history_bad_name));
        if (!moved && moved.error().code != ENOENT)
            written = moved;
    }
    if (written)
        written = sys::rename_in(dirfd, tmp, std::string(history_file_name));
    if (!written) {
        // A half-written file only takes space a retry may need.
        (void)remove_entry(dirfd, tmp);
        return written;
    }
    // The rename itself reaches the disk only when the folder is flushed.
    // The new file is in place at this point, so a failure here is not an
    // error of the save.
    (void)sys::full_flush(dirfd);
    return {};
}

// The space the reserve keeps for the next save: this one's size with room
// to grow, in whole 64 KiB steps.
uint64_t reserve_for(size_t text_size)
{
    constexpr uint64_t step = 64 << 10;
    return (static_cast<uint64_t>(text_size) + step + step - 1) / step * step;
}

relocate::Status write_history_file(DataFolder& folder, const std::string& text, bool keep_bad_file)
{
    auto dirfd = folder.fd();
    if (!dirfd)
        return std::unexpected(dirfd.error());
    auto saved = write_history_once(folder, *dirfd, text, keep_bad_file);
    // A full disk: the reserve gives its space back for this save, and is
    // made again by a later save once there is room.
    if (!saved && is_out_of_space(saved.error()) && release_history_reserve(*dirfd))
        saved = write_history_once(folder, *dirfd, text, keep_bad_file);
    if (saved)
        keep_history_reserve(*dirfd, reserve_for(text.size()));
    return saved;
}
} // namespace

relocate::Result<std::string> read_history_text(const Path& data_folder)
{
    auto dir = sys::open_dir_fd(data_folder);
    if (!dir)
        return std::unexpected(dir.error());
    // Never through a link: the data folder's files are its own.
    auto fd = sys::open_read_in(dir->get(), std::string(history_file_name));
    if (!fd)
        return std::unexpected(fd.error());
    auto st = sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return relocate::failure("history file is not a regular file", EINVAL);
    if (st->st_size > max_history_bytes)
        return relocate::os_failure(EFBIG);
    // Read into a buffer of the file's size, so that reading costs the size
    // once (a growing read would hold up to twice that); a file that grows
    // meanwhile is still cut off at the limit.
    std::string text;
    text.reserve(static_cast<size_t>(st->st_size) + 1);
    char buf[65536];
    for (;;) {
        auto n = sys::read(fd->get(), buf);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return text;
        if (text.size() + *n > static_cast<size_t>(max_history_bytes))
            return relocate::os_failure(EFBIG);
        text.append(buf, *n);
    }
}

std::string serialize_history(const std::vector<Job>& jobs)
{
    JsonWriter w(JsonStyle::pretty);
    w.begin_array();
    for (const auto& job : jobs)
        write_job(w, job);
    w.end_array();
    return w.take();
}

std::optional<std::vector<Job>> parse_history(std::string_view text)
{
    if (!affordable(text))
        return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array())
        return std::nullopt;
    // No reserve from the entry count: a job takes ten times the memory of
    // a value, and a file of two million zeros is two million entries.
    std::vector<Job> jobs;
    for (auto& entry : doc) {
        auto job = job_from_json(entry);
        if (!job)
            return std::nullopt;
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

relocate::Status save_history(AppContext& ctx)
{
    // A context without a data folder keeps its jobs in the state's list
    // alone; there is nothing to write.
    if (ctx.history_store == HistoryStore::memory)
        return {};
    // The state lock guards memory only: the list is copied under it and
    // numbered, and written outside it, so snapshots never wait for the disk.
    std::vector<Job> list;
    uint64_t number;
    bool keep_bad_file;
    {
        std::lock_guard lock(ctx.mutex);
        list.reserve(ctx.state.history.size() + 1);
        if (ctx.state.job.status == JobStatus::running)
            list.push_back(ctx.state.job);
        for (const auto& job : ctx.state.history) {
            if (list.size() >= history_limit)
                break;
            list.push_back(job);
        }
        number = ++ctx.folder.saves_begun;
        keep_bad_file = ctx.history_file_bad;
    }
    const std::string text = serialize_history(list);
    if (ctx.folder.before_history_write)
        ctx.folder.before_history_write(number);

    // One writer at a time, and never an older list over a newer one: a save
    // that finds a later one already written has nothing left to do, as the
    // later list holds everything it would have written.
    std::lock_guard writer(ctx.folder.write_mutex);
    if (ctx.folder.saves_written >= number)
        return {};
    auto saved = write_history_file(ctx.folder, text, keep_bad_file);
    if (!saved)
        return saved;
    ctx.folder.saves_written = number;
    if (keep_bad_file) {
        std::lock_guard lock(ctx.mutex);
        ctx.history_file_bad = false;
    }
    return {};
}

LoadedHistory load_history(const Path& data_folder)
{
    LoadedHistory loaded;
    auto text = read_history_text(data_folder);
    if (!text) {
        loaded.file_was_bad = text.error().code != ENOENT;
        return loaded;
    }
    auto jobs = parse_history(*text);
    if (!jobs) {
        loaded.file_was_bad = true;
        return loaded;
    }
    for (auto& job : *jobs) {
        if (job.status == JobStatus::running) {
            job.status = JobStatus::interrupted;
            job.message = std::string(msg_interrupted);
            job.phase.reset();
        }
    }
    loaded.jobs = std::move(*jobs);
    return loaded;
}

} // namespace roomwise
