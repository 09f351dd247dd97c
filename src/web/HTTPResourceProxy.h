// Store pages that only the US store serves well (the send-feedback page and the update document) are
// opened there from the Canadian, Indian and Australian stores. A redirected request is held until a
// cookie exchange for the US host has run, so that it goes out with the account's cookies there; one
// exchange per host serves every request that arrives while it runs.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cef/CefRequest.h"
#include "platform/cef/CefRequestHandler.h"

namespace Kelvra {

class HTTPResourceProxy {
public:
    HTTPResourceProxy();
    ~HTTPResourceProxy();
    HTTPResourceProxy(const HTTPResourceProxy&) = delete;
    HTTPResourceProxy& operator=(const HTTPResourceProxy&) = delete;

    struct RedirectEntry {
        std::vector<std::string> sourceUrls;
        std::string targetUrl;
        bool exchangeCookies;
    };

    // One cookie exchange for one host: started once; it calls the completion it was made with once
    // the exchange has ended, whether it succeeded or not.
    class CookieExchange : public virtual CefBaseRefCounted {
    public:
        virtual void startTokenRefresh(const std::string& host) = 0;
    };
    using CookieExchangeFactory = std::function<CefRefPtr<CookieExchange>(std::function<void()> completion)>;

    // The browser process sets the account's exchange; without one a redirected request goes on at once.
    static void setCookieExchangeFactory(CookieExchangeFactory factory);

    static const std::vector<RedirectEntry>& redirectTable();
    static bool matchesRedirectTable(const std::string& url);

    // RV_CONTINUE to go on now, RV_CONTINUE_ASYNC when the callback continues the request later.
    cef_return_value_t proxyRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback);
    void onCookieExchangeDone(const CefString& host);

private:
    // An exchange that ends after the proxy has gone finds it gone.
    std::shared_ptr<HTTPResourceProxy*> m_self;
    std::map<CefString, CefRefPtr<CookieExchange>> m_runningExchanges;
    std::map<CefString, std::list<CefRefPtr<CefRequestCallback>>> m_waitingRequests;
};

} // namespace Kelvra
