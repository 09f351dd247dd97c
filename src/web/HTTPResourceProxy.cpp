/*
 * Rewrites any request whose URL contains one of the redirect table's source URLs to that entry's
 * target. When the entry asks for it, the request is held until a cookie exchange for the target
 * host finishes. The exchange factory is shared by the whole process and guarded by a mutex. Each
 * proxy keeps a per-host list of waiting callbacks and the exchange running for each host.
 * onCookieExchangeDone releases every waiting request of a host, so a later request starts a new
 * exchange.
 */
#include "web/HTTPResourceProxy.h"

#include <mutex>
#include <utility>

#include <QString>

#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefParser.h"

namespace Kelvra {

namespace {

const char* const httpResourceProxyCategory = "HTTPResourceProxy";

std::mutex& exchangeFactoryLock()
{
    static std::mutex lock;
    return lock;
}

HTTPResourceProxy::CookieExchangeFactory& exchangeFactory()
{
    static HTTPResourceProxy::CookieExchangeFactory factory;
    return factory;
}

// Returns a copy taken under the lock, so the caller can run it without holding the lock while
// another thread replaces the factory.
HTTPResourceProxy::CookieExchangeFactory currentExchangeFactory()
{
    std::lock_guard<std::mutex> guard(exchangeFactoryLock());
    return exchangeFactory();
}

// The page on the Canadian, Indian and Australian stores, in that order, sent to the US store.
HTTPResourceProxy::RedirectEntry usStoreRedirect(Foundation::StringImpl (*pageUrl)(const Deployment::Store&))
{
    HTTPResourceProxy::RedirectEntry entry;
    // Each of the three stores adds one source URL; the US page becomes the single target.
    for (const char16_t* code : {u"CA", u"IN", u"AU"})
        entry.sourceUrls.push_back(Foundation::toUtf8(pageUrl(Deployment::store(code))));
    entry.targetUrl = Foundation::toUtf8(pageUrl(Deployment::store(u"US")));
    entry.exchangeCookies = true;
    return entry;
}

const HTTPResourceProxy::RedirectEntry* redirectEntryFor(const std::string& url)
{
    for (const HTTPResourceProxy::RedirectEntry& entry : HTTPResourceProxy::redirectTable()) {
        for (const std::string& source : entry.sourceUrls) {
            // A substring match: the first entry, in table order, with any source contained in the
            // URL wins.
            if (url.find(source) != std::string::npos)
                return &entry;
        }
    }
    return nullptr;
}

} // namespace

// The completion captures a weak copy of this pointer. Once the proxy and m_self are destroyed,
// lock fails and the completion does nothing.
HTTPResourceProxy::HTTPResourceProxy()
    : m_self(std::make_shared<HTTPResourceProxy*>(this))
{
}

HTTPResourceProxy::~HTTPResourceProxy() = default;

void HTTPResourceProxy::setCookieExchangeFactory(CookieExchangeFactory factory)
{
    std::lock_guard<std::mutex> guard(exchangeFactoryLock());
    exchangeFactory() = std::move(factory);
}

const std::vector<HTTPResourceProxy::RedirectEntry>& HTTPResourceProxy::redirectTable()
{
    static const std::vector<RedirectEntry> table{usStoreRedirect(&Deployment::storeSendFeedbackUrl),
                                                  usStoreRedirect(&Deployment::storeUpdateDocumentUrl)};
    return table;
}

bool HTTPResourceProxy::matchesRedirectTable(const std::string& url)
{
    return redirectEntryFor(url) != nullptr;
}

cef_return_value_t HTTPResourceProxy::proxyRequest(CefRefPtr<CefRequest> request,
                                                   CefRefPtr<CefRequestCallback> callback)
{
    const RedirectEntry* entry = redirectEntryFor(request->GetURL().ToString());
    if (!entry)
        return RV_CONTINUE;
    // The URL is rewritten whether or not cookies are exchanged.
    request->SetURL(CefString(entry->targetUrl));
    if (!entry->exchangeCookies)
        return RV_CONTINUE;

    const CookieExchangeFactory factory = currentExchangeFactory();
    if (!factory) {
        KELVRA_LOG(Logging::WARNING, httpResourceProxyCategory, "noCookieExchange")
            .field("url", QString::fromStdString(entry->targetUrl));
        return RV_CONTINUE;
    }
    CefURLParts parts;
    CefParseURL(CefString(entry->targetUrl), parts);
    const CefString host = parts.host;
    // The callback is queued before the running check, so a request that arrives while its host's
    // exchange runs just joins the list.
    m_waitingRequests[host].push_back(callback);
    if (m_runningExchanges.count(host))
        return RV_CONTINUE_ASYNC;

    const std::weak_ptr<HTTPResourceProxy*> self = m_self;
    CefRefPtr<CookieExchange> exchange = factory([self, host] {
        if (const std::shared_ptr<HTTPResourceProxy*> proxy = self.lock())
            (*proxy)->onCookieExchangeDone(host);
    });
    if (!exchange) {
        // When no exchange is made, the queue is flushed at once, continuing this request and any
        // others waiting for the host.
        onCookieExchangeDone(host);
        return RV_CONTINUE_ASYNC;
    }
    m_runningExchanges[host] = exchange;
    exchange->startTokenRefresh(host.ToString());
    return RV_CONTINUE_ASYNC;
}

void HTTPResourceProxy::onCookieExchangeDone(const CefString& host)
{
    const auto waiting = m_waitingRequests.find(host);
    std::list<CefRefPtr<CefRequestCallback>> callbacks;
    if (waiting != m_waitingRequests.end()) {
        // Taken out of the map first, so the host has no waiting list by the time the loop starts.
        callbacks.swap(waiting->second);
        m_waitingRequests.erase(waiting);
    }
    // Released after the callbacks have gone on: the exchange may be what is calling here.
    CefRefPtr<CookieExchange> finished;
    const auto running = m_runningExchanges.find(host);
    if (running != m_runningExchanges.end()) {
        finished = running->second;
        // Once the running exchange is erased, the next redirected request for this host starts a
        // new exchange.
        m_runningExchanges.erase(running);
    }
    for (const CefRefPtr<CefRequestCallback>& callback : callbacks)
        callback->Continue(true);
}

} // namespace Kelvra
