// The JSON-lines adapter and the command table on arbitrary input: every
// non-blank line gets exactly one answer line, {"id":…,"ok":…} or
// {"id":…,"error":…}. The picker is always dismissed and the home folder is
// an empty temporary folder, so no folder is ever accepted and no command
// can start a job that touches the disk.
#include "roomwise/command_lines.h"
#include "roomwise/app_state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class InlinePlatform : public roomwise::Platform {
public:
    void pick_folder(std::string_view, std::function<void(std::optional<roomwise::Path>)> done) override
    {
        done(std::nullopt);
    }
    relocate::Result<roomwise::TrashPlace> move_to_trash(const roomwise::TrashTarget&,
                                                         const roomwise::BeforeTrashMove&) override
    {
        std::abort();
    }
    void run_worker(std::function<void()> work) override { work(); }
    std::vector<roomwise::Path> volume_roots() const override { return {}; }
};

std::string make_empty_folder()
{
    char tmpl[] = "/tmp/roomwise-fuzz-home-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        std::abort();
    return tmpl;
}

size_t answers_owed(std::string_view input)
{
    size_t owed = 0;
    while (!input.empty()) {
        size_t nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            ++owed;
        if (nl == std::string_view::npos)
            break;
        input.remove_prefix(nl + 1);
    }
    return owed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static InlinePlatform platform;
    static const std::string home = make_empty_folder();
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto ctx = std::make_shared<roomwise::AppContext>(home, std::vector<roomwise::Job>{}, platform);
    ctx->set_home_for_tests(home);
    ctx->set_volume_roots_for_tests({});
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    roomwise::run_command_lines(ctx, in, out, [](std::optional<roomwise::Path>) {}, {});

    {
        std::lock_guard lock(ctx->mutex);
        if (ctx->state.job.status != roomwise::JobStatus::none)
            std::abort(); // a job began
    }
    std::string text = out.str();
    size_t lines = 0;
    std::istringstream answers(text);
    for (std::string line; std::getline(answers, line); ++lines) {
        auto answer = nlohmann::json::parse(line, nullptr, false);
        if (!answer.is_object() || (answer.contains("ok") == answer.contains("error")))
            std::abort();
    }
    if (lines != answers_owed(input) || (!text.empty() && text.back() != '\n'))
        std::abort();
    return 0;
}
