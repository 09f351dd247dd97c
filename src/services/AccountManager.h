// The browser-side controller of the signed-in account. It owns what must live as long as the browser
// process (the sign-in cookie watcher, the benefits facade, device registration), asks the customer
// service for the customer's home data once the device is registered or the page asks for an account
// sync, and writes the sign-in page's URL that the page reports into the customer information. Its
// handlers and its requests run on the IO thread.
#pragma once

#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "services/AuthCookiesManager.h"
#include "services/Dravelo.h"

namespace Kelvra {

namespace Event {
class Connection;
}

namespace Account {
class BenefitsFacade;
}

class DeviceRegistrationHandler;

class AccountManager : public Dravelo::ResponseClient {
public:
    AccountManager();
    ~AccountManager() override;

    // Asks for the customer home, unless a request is pending.
    void onCustomerInfoChanged();
    void handleStartAccountSyncMsg(const std::vector<boost::any>& arguments);
    void handleChangeAuthenticationUrlMsg(const std::vector<boost::any>& arguments);
    void onContentCacheLoaded();

    void OnDraveloResponse(const std::string& requestId, const rapidjson::Document& document, int httpStatus) override;
    void OnDraveloError(
        const std::string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus) override;

    bool isRequestPending() const { return !customerHomeRequestId.empty(); }
    bool holdsService() const { return draveloService != nullptr; }

private:
    void releaseServiceWhenIdle();

    AuthCookiesManager authCookiesManager;
    CefRefPtr<Account::BenefitsFacade> benefitsFacade;
    CefRefPtr<DeviceRegistrationHandler> deviceRegistrationHandler;
    boost::shared_ptr<Event::Connection> m_deviceRegisteredConnection;
    boost::shared_ptr<Event::Connection> m_startAccountSyncConnection;
    boost::shared_ptr<Event::Connection> m_changeAuthenticationUrlConnection;
    boost::shared_ptr<Event::Connection> m_contentCacheLoadedConnection;
    CefRefPtr<Dravelo::Service> draveloService;
    std::string customerHomeRequestId;
    IMPLEMENT_REFCOUNTING(AccountManager);
};

} // namespace Kelvra
