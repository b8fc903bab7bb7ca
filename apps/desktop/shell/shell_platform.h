#pragma once

// The platform services of the window: the system Trash (from the shared Qt
// platform), the folder dialog on the GUI thread, a thread pool for workers,
// and (tests only) a scripted picker.

#include "qt_platform.h"
#include "roomwise/platform.h"

#include <QPointer>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace roomwise::shell {

// Answers pick requests from the lines of a file, in order: line k answers the
// k-th pick. An empty line, or a pick past the end of the file, is a dismissed
// dialog. The file is read again at every pick, so a test may append lines
// while the program runs.
class ScriptedPicks {
public:
    explicit ScriptedPicks(std::string file) : m_file(std::move(file)) {}
    std::optional<Path> next();

private:
    std::string m_file;
    std::mutex m_mutex;
    size_t m_taken = 0;
};

class ShellPlatform : public QtCorePlatform {
public:
    ShellPlatform();
    ~ShellPlatform() override;

    void pick_folder(std::string_view title, std::function<void(std::optional<Path>)> done) override;
    void run_worker(std::function<void()> work) override;
    // The file manager's own "show items" call, which selects the file; where
    // no file manager answers it, the folder holding the file is opened.
    relocate::Status reveal(const Path& path) override;

    // The window the dialog is modal to; set once the window exists.
    void set_dialog_parent(QWidget* parent) { m_dialog_parent = parent; }
    void use_scripted_picks(std::string file);

    // True while any worker (job, preflight, picker hand-off) still runs.
    bool workers_busy() const;

private:
    void show_dialog(const QString& title, std::function<void(std::optional<Path>)> done);

    // Never joined: quitting must not wait for a running job, so the pool is
    // deliberately left alive when the process ends.
    QThreadPool* m_pool;
    std::atomic<int> m_running{0};
    QPointer<QWidget> m_dialog_parent;
    std::optional<ScriptedPicks> m_scripted;
};

} // namespace roomwise::shell
