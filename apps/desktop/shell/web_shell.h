#pragma once

// The embedded page: served from the program's resources under one private
// URL scheme, shown in a page that refuses to go anywhere else, in a browser
// profile that keeps nothing on disk and loads nothing from the network.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace roomwise::shell {

inline constexpr char page_scheme[] = "roomwise";
inline constexpr char page_host[] = "app";

// Must run before the application object exists.
void register_page_scheme();

// roomwise://app/index.html
QUrl start_url();

// True for a URL of the page's own origin.
bool is_page_url(const QUrl& url);

// Resource path and content type for a path of the page's origin, or an
// empty resource path when the program has no such file.
struct PageAsset {
    QString resource;
    QByteArray content_type;
};
PageAsset asset_for_path(const QString& url_path);

// False when one of the page's files is missing from the program's resources.
bool page_assets_present(QString* missing);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Last line of defence below the page: every request (subresources, fetches,
// navigations) that does not go to the page's own origin is blocked.
class LocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

class ShellPage : public QWebEnginePage {
public:
    ShellPage(QWebEngineProfile* profile, QObject* parent);

protected:
    // The first main-frame navigation loads the page; after it only a reload
    // of that page is let through. Anything else, even to the page's own
    // origin (a POST, a missing file, about:blank), would leave the window
    // on an error page that nothing in it can leave.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    // The engine commits a few navigations (about:blank) without asking
    // acceptNavigationRequest; when the window's address leaves the page
    // anyway, the page is loaded again in its place.
    void return_to_page(const QUrl& url);

    bool m_page_loaded = false;
    bool m_returning = false;
};

} // namespace roomwise::shell
