#pragma once

// Platforms for tests of the application core, shared by the suites.
//
// TestPlatform: queued folder picks answered at once, workers on detached
// threads, and a Trash that refuses.

#include "roomwise/platform.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace roomwise_test {

class TestPlatform : public roomwise::BasicPlatform {
public:
    void queue_pick(std::optional<roomwise::Path> pick)
    {
        std::lock_guard lock(m_mutex);
        m_picks.push_back(std::move(pick));
    }
    void pick_folder(std::string_view, std::function<void(std::optional<roomwise::Path>)> done) override
    {
        std::optional<roomwise::Path> pick;
        {
            std::lock_guard lock(m_mutex);
            if (!m_picks.empty()) {
                pick = m_picks.front();
                m_picks.pop_front();
            }
        }
        if (before_answer)
            before_answer();
        done(pick);
    }
    // Runs while the "dialog" is open, before the answer is handed back.
    std::function<void()> before_answer;

private:
    std::mutex m_mutex;
    std::deque<std::optional<roomwise::Path>> m_picks;
};

// No mounted disks: source and destination both live under the test's home.
class NoVolumesPlatform final : public roomwise::BasicPlatform {
public:
    std::vector<roomwise::Path> volume_roots() const override { return {}; }
};

// Counts the workers started.
class CountingPlatform : public roomwise::BasicPlatform {
public:
    void run_worker(std::function<void()> work) override
    {
        ++workers;
        BasicPlatform::run_worker(std::move(work));
    }
    std::atomic<int> workers{0};
};

} // namespace roomwise_test
