#include "web_shell.h"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <cstdio>

namespace roomwise::shell {

namespace {

struct AssetEntry {
    const char* url_path;
    const char* resource;
    const char* content_type;
};

// The page's whole world. qwebchannel.js is the toolkit's own copy, compiled
// into its web-channel library, served from our origin so that the page's
// policy can stay at "script-src 'self'".
constexpr AssetEntry assets[] = {
    {"/index.html", ":/roomwise/web/index.html", "text/html"},
    {"/style.css", ":/roomwise/web/style.css", "text/css"},
    {"/app.js", ":/roomwise/web/app.js", "text/javascript"},
    {"/qwebchannel.js", ":/qtwebchannel/qwebchannel.js", "text/javascript"},
    {"/d3-hierarchy.min.js", ":/roomwise/web/d3-hierarchy.min.js", "text/javascript"},
};

} // namespace

void register_page_scheme()
{
    QWebEngineUrlScheme scheme(page_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl start_url()
{
    QUrl url;
    url.setScheme(page_scheme);
    url.setHost(page_host);
    url.setPath("/index.html");
    return url;
}

bool is_page_url(const QUrl& url)
{
    return url.scheme() == QLatin1String(page_scheme) && url.host() == QLatin1String(page_host) &&
           url.port() == -1 && url.userInfo().isEmpty();
}

PageAsset asset_for_path(const QString& url_path)
{
    const QString path = (url_path.isEmpty() || url_path == "/") ? QStringLiteral("/index.html") : url_path;
    for (const auto& entry : assets)
        if (path == QLatin1String(entry.url_path))
            return {QString::fromLatin1(entry.resource), QByteArray(entry.content_type)};
    return {};
}

bool page_assets_present(QString* missing)
{
    for (const auto& entry : assets) {
        if (!QFile::exists(QString::fromLatin1(entry.resource))) {
            if (missing)
                *missing = QString::fromLatin1(entry.url_path).mid(1);
            return false;
        }
    }
    return true;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_page_url(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const PageAsset asset = asset_for_path(url.path());
    if (asset.resource.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile file(asset.resource);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job owns the buffer and frees it when the request ends.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    body->open(QIODevice::ReadOnly);
    job->reply(asset.content_type, body);
}

void LocalOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme();
    // data: images are allowed by the page's policy; devtools: only exists
    // when tests opened the debugging endpoint.
    const bool allowed = is_page_url(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob") ||
                         scheme == QLatin1String("devtools");
    if (!allowed)
        info.block(true);
}

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::urlChanged, this, &ShellPage::return_to_page);
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame)
{
    if (!is_page_url(url))
        return false;
    if (!is_main_frame)
        return true;
    if (!m_page_loaded || m_returning) {
        const bool start = url == start_url();
        m_page_loaded = m_page_loaded || start;
        m_returning = m_returning && !start;
        return start;
    }
    // A reload asks for the page the window shows, which is always the start
    // page: nothing else ever gets past this point.
    return type == NavigationTypeReload && url == start_url();
}

void ShellPage::return_to_page(const QUrl& url)
{
    if (!m_page_loaded || url == start_url() || m_returning)
        return;
    m_returning = true;
    load(start_url());
}

QWebEnginePage* ShellPage::createWindow(WebWindowType)
{
    // One window only: links with targets and window.open() go nowhere.
    return nullptr;
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source)
{
    // Script errors of the page end up on stderr, where a bug report can find them.
    if (level != ErrorMessageLevel)
        return;
    std::fprintf(stderr, "roomwise page: %s:%d: %s\n", qUtf8Printable(source), line, qUtf8Printable(message));
}

} // namespace roomwise::shell
