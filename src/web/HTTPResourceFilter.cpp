/*
 * Decides for each https request whether to redirect it, sign it or just pass it on. URLs in the
 * redirect table go to the proxy, and URLs that match a pattern are signed only when their host is
 * the maker's; all others continue untouched. setUrlPatterns must run before any signing can
 * happen, since with no compiled patterns nothing matches. Signing time is summed and logged once
 * every perfWindow signed requests.
 */
#include "web/HTTPResourceFilter.h"

#include <chrono>

#include <QUrl>

#include "app/Ipc/ValueConversion.h"
#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "web/RequestSigning.h"

namespace Kelvra {

namespace {

const char* const httpResourceFilterCategory = "HTTPResourceFilter";
// The average below divides by shifting right five bits, which equals dividing by this value only
// while it is 32.
constexpr std::int32_t perfWindow = 32;

bool isOrUnder(const QString& host, const QString& domain)
{
    // The dot before the domain makes "a.x.test" count as under "x.test" while "ax.test" does not;
    // an empty domain never matches.
    return !domain.isEmpty()
        && (host.compare(domain, Qt::CaseInsensitive) == 0
            || host.endsWith(QLatin1Char('.') + domain, Qt::CaseInsensitive));
}

QStringList makerDomains()
{
    QStringList domains{QString::fromStdU16String(Deployment::makerWebDomain())};
    for (const Deployment::Store& store : Deployment::stores()) {
        for (const char16_t* host : {store.productionHost, store.preProductionHost, store.secondPreProductionHost,
                                     store.stagingHost, store.testHost})
            domains.append(QString::fromStdU16String(host));
    }
    const QString storeLabel = QString::fromStdU16String(Deployment::webStoreDomainLabel());
    for (const char16_t* ending : Deployment::webStoreEndings())
        domains.append(storeLabel + QLatin1Char('.') + QString::fromStdU16String(ending));
    // Drops empty names, so a blank host in the deployment tables cannot join the list.
    domains.removeAll(QString());
    return domains;
}

} // namespace

HTTPResourceFilter::HTTPResourceFilter() = default;

void HTTPResourceFilter::setUrlPatterns(const QStringList& patterns)
{
    // The raw patterns are kept alongside, but only the compiled list is used for matching.
    m_patterns = patterns;
    m_compiled.clear();
    for (const QString& pattern : patterns)
        m_compiled.append(QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard));
}

CefString HTTPResourceFilter::scheme() const
{
    return CefString("https");
}

bool HTTPResourceFilter::shouldFilter(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>)
{
    return true;
}

bool HTTPResourceFilter::matchesUrlPattern(const QString& url) const
{
    for (const QRegExp& pattern : m_compiled) {
        if (pattern.exactMatch(url))
            return true;
    }
    return false;
}

bool HTTPResourceFilter::isMakerHost(const QString& url)
{
    // Built once, on the first call, and kept for the life of the process.
    static const QStringList domains = makerDomains();
    const QUrl parsed(url);
    // A URL that does not parse, or any scheme other than https, gets no signature.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("https"))
        return false;
    const QString host = parsed.host();
    for (const QString& domain : domains) {
        if (isOrUnder(host, domain))
            return true;
    }
    return false;
}

bool HTTPResourceFilter::isMetricsHostUrl(const QString& url)
{
    static const QRegExp metricsHost(QStringLiteral("^https://(client-log|metrics)\\.orvane[a-z-]*\\.example[/:]"),
                                     Qt::CaseInsensitive);
    // indexIn searches the whole string, but the pattern's leading caret anchors the match at the
    // start of the URL.
    return metricsHost.indexIn(url) >= 0;
}

// Nothing is cancelled here: every request goes on, signed or not, at once or after the cookie
// exchange its redirect waits for.
cef_return_value_t HTTPResourceFilter::filter(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                              CefRefPtr<CefRequestCallback> callback)
{
    // Checked before the patterns, so a redirected request is rewritten and never signed.
    if (HTTPResourceProxy::matchesRedirectTable(request->GetURL().ToString()))
        return m_proxy.proxyRequest(request, callback);
    const QString url = Ipc::toQString(request->GetURL());
    if (matchesUrlPattern(url)) {
        if (!isMakerHost(url)) {
            KELVRA_LOG(Logging::WARNING, httpResourceFilterCategory, "signingRefusedForForeignHost").field("url", url);
            return RV_CONTINUE;
        }
        const auto started = std::chrono::steady_clock::now();
        RequestSigning::SignRequest(request);
        m_totalSigningNanos += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
        // For example, the 32nd signed request logs count 32, the summed nanoseconds and their
        // average (total >> 5, that is total / 32). Both counters then restart from zero.
        if (++m_count % perfWindow == 0) {
            KELVRA_LOG(Logging::INFO, httpResourceFilterCategory, "requestSignPerf")
                .field("count", m_count)
                .field("total", static_cast<qulonglong>(m_totalSigningNanos))
                .field("avg", static_cast<qulonglong>(m_totalSigningNanos >> 5));
            m_totalSigningNanos = 0;
            m_count = 0;
        }
        return RV_CONTINUE;
    }
    // Requests to the metrics hosts are left out of the trace log.
    if (!isMetricsHostUrl(url))
        KELVRA_LOG(Logging::TRACE, httpResourceFilterCategory, "") << "noSigningNeededForRequest: " << url;
    return RV_CONTINUE;
}

} // namespace Kelvra
