// A relocation that stops at a named moment of the job: the program runs one
// "move" job in the data folder the terminal would use (HOME, XDG_DATA_HOME),
// and when the job reaches the named hook point it prints
// "reached <point>" and waits there until it is killed. With the point
// "never" it runs to the end and prints "ended <status>: <message>".
//
//   relocation-pause <source> <destination> <point>

#include "relocate-core/hooks.h"
#include "roomwise/app_state.h"
#include "roomwise/platform.h"
#include "roomwise/relocation.h"
#include "roomwise/startup.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: relocation-pause <source> <destination> <point>\n");
        return 2;
    }
    const std::string point = argv[3];
    roomwise::BasicPlatform platform;
    auto ctx = roomwise::setup_app(platform);
    if (!ctx) {
        std::fprintf(stderr, "setup: %s\n", ctx.error().text.c_str());
        return 1;
    }
    {
        std::lock_guard lock((*ctx)->mutex);
        (*ctx)->state.source = argv[1];
        (*ctx)->state.destination = argv[2];
    }
    relocate::RelocationHooks hooks;
    hooks.at = [point](relocate::HookPoint p) {
        if (relocate::hook_point_name(p) != point)
            return;
        std::printf("reached %s\n", point.c_str());
        std::fflush(stdout);
        for (;;)
            ::pause();
    };
    if (auto started = roomwise::start_move(*ctx, hooks); !started) {
        std::fprintf(stderr, "start_move: %s\n", started.error().text.c_str());
        return 1;
    }
    for (;;) {
        {
            std::lock_guard lock((*ctx)->mutex);
            if ((*ctx)->state.job.status != roomwise::JobStatus::running) {
                std::printf("ended %s: %s\n", std::string((*ctx)->state.job.status.word()).c_str(), (*ctx)->state.job.message.c_str());
                std::fflush(stdout);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The detached worker drops its reference right after finishing.
    for (int i = 0; i < 2000 && ctx->use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
