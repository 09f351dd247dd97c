// Puts fresh sign-in cookies of a web store domain into the browser with nothing but the device
// credentials: the device token is traded for a refresh token, that for the domain's cookies, and each
// cookie is set with the browser's global cookie manager. Each run ends with one call of the completion
// (true once the cookies are set, false after any failure), except a cancelled one.
//
//     CefRefPtr<Account::CookieExchangeClient> client = new Account::CookieExchangeClient(done);
//     client->startTokenRefresh("www.orvane-store.com.example");
//
// No lock: both answers of a run, the cookies and the completion come on the thread that started it.
#pragma once

#include <functional>
#include <string>

#include <rapidjson/fwd.h>

#include "native/Util/StringImpl.h"
#include "services/Rhuzo.h"
#include "web/HTTPResourceProxy.h"

namespace Kelvra {
namespace Account {

class CookieExchangeClient : public Rhuzo::ResponseClient, public HTTPResourceProxy::CookieExchange {
public:
    // May be empty: runs then end unreported.
    using Completion = std::function<void(bool success)>;

    explicit CookieExchangeClient(Completion completion);
    ~CookieExchangeClient() override;

    // A start while a run is in flight is refused and logged; that run goes on.
    void startTokenRefresh(const std::string& domain) override;
    // Drops the requests in flight without a completion; without one in flight the completion is told
    // true.
    void cancel();

    void OnRhuzoResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus,
        int timeToLive) override;
    void OnRhuzoError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

    // The exchange answer's response.tokens.cookies: cookie domains to arrays of cookie objects.
    void injectCookie(const rapidjson::Value& cookies);
    static bool hasCookies(const rapidjson::Value& document);

private:
    bool runInFlight() const;
    void endRun(bool success);

    Foundation::StringImpl m_refreshRequestId;
    Foundation::StringImpl m_exchangeRequestId;
    CefRefPtr<Rhuzo::Service> m_service;
    Completion m_completion;
    std::string m_targetDomain;
    IMPLEMENT_REFCOUNTING(CookieExchangeClient);
};

} // namespace Account
} // namespace Kelvra
