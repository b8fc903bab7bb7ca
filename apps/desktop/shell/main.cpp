// The program a user starts: one window showing the embedded page, whose
// commands reach the application core over the web channel.

#include "bridge.h"
#include "launch_options.h"
#include "shell_platform.h"
#include "web_shell.h"

#include "roomwise/instance_lock.h"
#include "roomwise/startup.h"
#include "roomwise/version.h"

#include <QApplication>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr char failed_to_start[] = "Roomwise AI failed to start";
constexpr char window_title[] = "Roomwise AI · 内测版";

std::atomic<bool> g_starting{true};
QtMessageHandler g_toolkit_handler = nullptr;

// Until the window is up, a fatal toolkit error (no display, no platform
// plugin) is a failed start and says so.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && g_starting.load()) {
        std::fprintf(stderr, "%s: %s\n", failed_to_start, qUtf8Printable(message));
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_toolkit_handler != nullptr)
        g_toolkit_handler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

bool can_show_dialogs()
{
    // Headless runs (CI, tests) have no one to click a message box away.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int fail(const QString& title, const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
    std::fflush(stderr);
    if (can_show_dialogs())
        QMessageBox::critical(nullptr, title, text);
    return 1;
}

QString to_qstring(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

int main(int argc, char** argv)
{
    using namespace roomwise::shell;

    // Answered before the toolkit starts, so it works without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("roomwise %.*s\n", static_cast<int>(roomwise::app_version.size()), roomwise::app_version.data());
        return 0;
    }

    LaunchOptions options;
    if (auto error = parse_launch_options(std::vector<std::string>(argv, argv + argc), options)) {
        std::fprintf(stderr, "roomwise: %s\n", error->text.c_str());
        return 2;
    }
    apply_debugging_environment(options);

    // The toolkit keeps pointers into argv for the whole run.
    std::vector<char*> toolkit_argv;
    for (auto& arg : options.toolkit_args)
        toolkit_argv.push_back(arg.data());
    toolkit_argv.push_back(nullptr);
    int toolkit_argc = static_cast<int>(toolkit_argv.size()) - 1;

    g_toolkit_handler = qInstallMessageHandler(startup_message_handler);
    register_page_scheme();
    // The web view shares the toolkit's GL contexts; asking for it before the
    // application object exists avoids the engine's late-initialisation path.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The toolkit would otherwise keep compiled shaders under ~/.cache; the
    // program writes nothing outside its data folder.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);

    QApplication app(toolkit_argc, toolkit_argv.data());
    QApplication::setApplicationName(QString::fromUtf8(roomwise::app_name.data(), static_cast<qsizetype>(roomwise::app_name.size())));
    QApplication::setApplicationVersion(QString::fromUtf8(roomwise::app_version.data(), static_cast<qsizetype>(roomwise::app_version.size())));
    QApplication::setDesktopFileName(QString::fromLatin1(roomwise::app_identifier.data(),
                                                         static_cast<qsizetype>(roomwise::app_identifier.size())));

    QString missing;
    if (!page_assets_present(&missing))
        return fail(failed_to_start, QStringLiteral("the page file %1 is missing from the program").arg(missing));

    // Intentionally never destroyed while a worker runs: see the end of main.
    auto* platform = new ShellPlatform;
    if (options.test_picks_file)
        platform->use_scripted_picks(*options.test_picks_file);

    auto setup = roomwise::setup_app(*platform);
    if (!setup)
        return fail(failed_to_start, to_qstring(setup.error().text));
    std::shared_ptr<roomwise::AppContext> ctx = std::move(*setup);

    auto instance_lock = roomwise::acquire_instance_lock(ctx->data_folder);
    if (!instance_lock)
        return fail(QApplication::applicationName(), to_qstring(instance_lock.error().text));

    // Off the record: the page has no cookies, cache or storage worth keeping,
    // and start-up must not write anything but the data folder.
    auto* profile = new QWebEngineProfile(&app);
    profile->installUrlSchemeHandler(page_scheme, new PageSchemeHandler(profile));
    profile->setUrlRequestInterceptor(new LocalOnlyInterceptor(profile));
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);

    auto* view = new QWebEngineView;
    view->setObjectName(QStringLiteral("main"));
    view->setWindowTitle(QString::fromUtf8(window_title));
    view->resize(1180, 790);
    view->setMinimumSize(940, 680);
    // The browser's context menu offers reload, back and "view source",
    // none of which belongs in this window.
    view->setContextMenuPolicy(Qt::NoContextMenu);

    auto* page = new ShellPage(profile, view);
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);

    auto* bridge = new Bridge(ctx);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("roomwise"), bridge);
    page->setWebChannel(channel);
    view->setPage(page);
    platform->set_dialog_parent(view);
    // window.close() from the page closes the window, as the user can.
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);

    bool first_load = true;
    QObject::connect(page, &QWebEnginePage::loadFinished, view, [&first_load](bool ok) {
        if (!first_load)
            return;
        first_load = false;
        if (!ok) {
            fail(failed_to_start, QStringLiteral("the page could not be loaded"));
            QApplication::exit(1);
        }
    });

    view->load(start_url());
    view->show();
    g_starting.store(false);

    const int rc = app.exec();

    // A job still running is ended with the process: its worker is not
    // waited for, and nothing is saved (the history file already records it
    // as running, which the next start reports as interrupted).
    if (platform->workers_busy()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(rc);
    }
    delete view;
    delete bridge;
    delete profile;
    delete platform;
    return rc;
}
