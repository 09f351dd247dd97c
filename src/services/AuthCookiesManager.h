// Keeps the browser's sign-in cookies in step with the account. The sign-in page's first URL puts the
// stored cookies back into the browser and counts as signed in; each sign-in stores the URL's cookies;
// a change to another site's URL replaces the stored cookies and starts over; sign-out deletes the
// sign-in cookies. Acts only on the customer information's events, on the browser's IO thread.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/cef/CefString.h"
#include "storage/CookieUtil.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class AuthCookiesManager {
public:
    // "session-id", the sign-in token cookies of the main marketplace and then of the United Kingdom,
    // Germany, Japan, France, Italy, Spain, Canada, India and Australia, then their session variants in
    // the same order.
    static const std::vector<CefString>& signInCookieNames();

    AuthCookiesManager();
    virtual ~AuthCookiesManager();
    AuthCookiesManager(const AuthCookiesManager&) = delete;
    AuthCookiesManager& operator=(const AuthCookiesManager&) = delete;

    void onCustomerAuthUrlChanged();
    void onSignedIn();
    void onSignedOut();

private:
    // The first non-empty URL seen; later ones are compared with it.
    std::string m_lastAuthenticationUrl;
    CookieUtil m_cookieUtil;
    boost::shared_ptr<Event::Connection> m_authenticationUrlConnection;
    boost::shared_ptr<Event::Connection> m_signedInConnection;
    boost::shared_ptr<Event::Connection> m_signedOutConnection;
};

} // namespace Kelvra
