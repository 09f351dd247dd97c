// The filter every https resource load of the embedded browser passes in the browser process: a few
// store pages are redirected to the US store (and go unsigned); the requests to the maker's web
// services are signed with the device's credentials; every request goes on. Signatures go only to
// the maker's own hosts, whatever the URL's path says.
#pragma once

#include <cstdint>

#include <QRegExp>
#include <QString>
#include <QStringList>
#include <QVector>

#include "app/RequestHandler.h"
#include "web/HTTPResourceProxy.h"

namespace Kelvra {

class HTTPResourceFilter : public ResourceLoadFilter {
public:
    HTTPResourceFilter();

    void setUrlPatterns(const QStringList& patterns);
    CefString scheme() const override;
    bool shouldFilter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) override;
    cef_return_value_t filter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                              CefRefPtr<CefRequestCallback> callback) override;

    // Whole-URL, case-insensitive wildcard match against the patterns, in list order.
    bool matchesUrlPattern(const QString& url) const;
    // The URL's host is one of the maker's: a store host of the deployment table, the maker's web
    // domain, or the web store's domain, or a sub-domain of one of them.
    static bool isMakerHost(const QString& url);
    // The URL goes to one of the maker's client-metrics logging hosts; such requests go unsigned.
    static bool isMetricsHostUrl(const QString& url);

private:
    HTTPResourceProxy m_proxy;
    QStringList m_patterns;
    QVector<QRegExp> m_compiled;
    std::uint64_t m_totalSigningNanos = 0;
    std::int32_t m_count = 0;
    IMPLEMENT_REFCOUNTING(HTTPResourceFilter);
};

} // namespace Kelvra
