#include "roomwise/history.h"

#include "relocate-core/sys.h"
#include "roomwise/jobs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace roomwise {

namespace {
// Results nest a few levels at most; a file nested deeper than this was not
// written by the program and is treated as malformed rather than risking
// deep recursion anywhere it is later copied or written.
constexpr size_t max_history_depth = 64;

bool nesting_within(std::string_view text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Far beyond 30 jobs with their reports; a bigger file was not written by
// the program and would only exhaust memory.
constexpr off_t max_history_bytes = off_t{1} << 30;

std::optional<Job> job_from_json(const nlohmann::json& v)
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
    if (!number("id", job.id) || !text("kind", job.kind) || !text("status", job.status) ||
        !text("message", job.message) || !number("files", job.files) || !number("bytes", job.bytes) ||
        !text("path", job.path))
        return std::nullopt;
    if (auto it = v.find("result"); it != v.end())
        job.result = *it;
    return job;
}

relocate::Status write_history_file(const Path& data_folder, const std::string& text, bool keep_bad_file)
{
    const Path tmp = relocate::join(data_folder, history_tmp_name);
    const Path json = relocate::join(data_folder, history_file_name);
    {
        int fd;
        do {
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } while (fd == -1 && errno == EINTR);
        if (fd == -1)
            return relocate::os_failure(errno);
        relocate::sys::Fd file(fd);
        if (auto w = relocate::sys::write_all(file.get(), text); !w)
            return w;
        // Flushed before the rename, so a power cut leaves the old or the new
        // file, never an empty or truncated one.
        if (auto f = relocate::sys::full_flush(file.get()); !f)
            return f;
        if (auto c = file.close(); !c)
            return c;
    }
    if (keep_bad_file) {
        auto moved = relocate::sys::rename(json, relocate::join(data_folder, history_bad_name));
        if (!moved && moved.error().code != ENOENT)
            return moved;
    }
    if (auto r = relocate::sys::rename(tmp, json); !r)
        return r;
    // The rename itself reaches the disk only when the folder is flushed.
    // The new file is in place at this point, so a failure here is not an
    // error of the save.
    (void)relocate::sys::flush_dir(data_folder);
    return {};
}
} // namespace

relocate::Result<std::string> read_history_text(const Path& data_folder)
{
    auto fd = relocate::sys::open_read_nonblocking(relocate::join(data_folder, history_file_name));
    if (!fd)
        return std::unexpected(fd.error());
    auto st = relocate::sys::fstat(fd->get());
    if (!st)
        return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
        return relocate::failure("history file is not a regular file", EINVAL);
    if (st->st_size > max_history_bytes)
        return relocate::os_failure(EFBIG);
    return relocate::sys::read_all(fd->get());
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
    if (!nesting_within(text, max_history_depth))
        return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array())
        return std::nullopt;
    std::vector<Job> jobs;
    jobs.reserve(doc.size());
    for (const auto& entry : doc) {
        auto job = job_from_json(entry);
        if (!job)
            return std::nullopt;
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

relocate::Status save_history(AppContext& ctx)
{
    // The lock is held for the whole save so two saves never interleave and
    // each writes the list as it stood when it began.
    std::lock_guard lock(ctx.mutex);
    std::vector<Job> list;
    list.reserve(ctx.state.history.size() + 1);
    if (ctx.state.job.status == "running")
        list.push_back(ctx.state.job);
    for (const auto& job : ctx.state.history) {
        if (list.size() >= history_limit)
            break;
        list.push_back(job);
    }
    auto saved = write_history_file(ctx.data_folder, serialize_history(list), ctx.history_file_bad);
    if (saved)
        ctx.history_file_bad = false;
    return saved;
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
        if (job.status == "running") {
            job.status = "interrupted";
            job.message = std::string(msg_interrupted);
        }
    }
    loaded.jobs = std::move(*jobs);
    return loaded;
}

} // namespace roomwise
