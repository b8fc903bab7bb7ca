#include "shell_platform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#if defined(__APPLE__)
#include <QProcess>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#endif
#include <QFile>
#include <QFileDialog>
#include <QThread>

#include <fstream>
#include <memory>

namespace roomwise::shell {

std::optional<Path> ScriptedPicks::next()
{
    std::lock_guard lock(m_mutex);
    const size_t wanted = m_taken++;
    std::ifstream in(m_file, std::ios::binary);
    std::string line;
    for (size_t i = 0; i <= wanted; ++i) {
        if (!std::getline(in, line))
            return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    return Path(line);
}

ShellPlatform::ShellPlatform() : m_pool(new QThreadPool)
{
    // A relocation job, a preflight and the hand-off of a picked folder can all
    // be in flight at once; with one thread per core (two on small machines)
    // one of them would wait behind a job that runs for minutes.
    m_pool->setMaxThreadCount(std::max(16, QThread::idealThreadCount() * 2));
}

ShellPlatform::~ShellPlatform()
{
    // Only reached when no worker runs (see main); an idle pool is cheap to join.
    if (!workers_busy())
        delete m_pool;
}

void ShellPlatform::use_scripted_picks(std::string file) { m_scripted.emplace(std::move(file)); }

bool ShellPlatform::workers_busy() const { return m_running.load() > 0; }

void ShellPlatform::run_worker(std::function<void()> work)
{
    ++m_running;
    m_pool->start([this, work = std::move(work)] {
        struct Done {
            std::atomic<int>& running;
            ~Done() { --running; }
        } done{m_running};
        work();
    });
}

void ShellPlatform::pick_folder(std::string_view title, std::function<void(std::optional<Path>)> done)
{
    // What follows the choice (resolving the folder, checking it) touches the
    // file system, which may be a slow or stalled disk: hand it to a worker so
    // the window keeps drawing.
    auto finish = [this, done = std::move(done)](std::optional<Path> picked) mutable {
        run_worker([done = std::move(done), picked = std::move(picked)] { done(picked); });
    };
    if (m_scripted) {
        finish(m_scripted->next());
        return;
    }
    const QString qtitle = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        show_dialog(qtitle, std::move(finish));
        return;
    }
    QMetaObject::invokeMethod(
        app, [this, qtitle, finish = std::move(finish)]() mutable { show_dialog(qtitle, std::move(finish)); },
        Qt::QueuedConnection);
}

void ShellPlatform::show_dialog(const QString& title, std::function<void(std::optional<Path>)> done)
{
    // Non-blocking: open() returns at once and the event loop keeps serving
    // the page (and its snapshot polling) while the dialog is up.
    auto* dialog = new QFileDialog(m_dialog_parent.data(), title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    auto answer = std::make_shared<std::function<void(std::optional<Path>)>>(std::move(done));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
        std::optional<Path> picked;
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty())
            picked = Path(QFile::encodeName(chosen.first()).toStdString());
        dialog->deleteLater();
        if (*answer) {
            auto call = std::move(*answer);
            *answer = nullptr;
            call(std::move(picked));
        }
    });
    dialog->open();
}

relocate::Status ShellPlatform::reveal(const Path& path)
{
    const QString file = QFile::decodeName(QByteArray::fromStdString(path));
#if defined(__APPLE__)
    // The workspace call that selects files in the file manager, as the
    // system's own "open -R" makes it.
    if (!QProcess::startDetached(QStringLiteral("/usr/bin/open"), {QStringLiteral("-R"), file}))
        return relocate::failure(std::string(no_file_manager_text));
    return {};
#else
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (!QDesktopServices::openUrl(folder))
            return relocate::failure(std::string(no_file_manager_text));
        return {};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    // Answered later: a file manager that has to start first must not hold
    // up the command dispatcher. Without one, the folder is opened instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher* w) {
        if (w->isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
    return {};
#endif
}

} // namespace roomwise::shell
