/*
 * Builds the fixed list of sign-in cookie names and drives CookieUtil from three CustomerInfo
 * events delivered on the IO thread. Only m_lastAuthenticationUrl carries state between calls: it
 * tells whether a URL is the first one seen, which restores cookies, or a different one, which
 * wipes and refreshes them. Sign-in and sign-out always act on the URL currently held in
 * CustomerInfo.
 */
#include "services/AuthCookiesManager.h"

#include <QString>

#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"

namespace Kelvra {

namespace {

const char* const authCookiesManagerCategory = "AuthCookiesManager";
// The browser's IO thread, where the cookie store answers.
constexpr int ioThread = 6;

// The marketplaces of the sign-in token cookies, the main one first.
const char16_t* const tokenCookieStores[] = {u"US", u"UK", u"DE", u"JP", u"FR", u"IT", u"ES", u"CA", u"IN", u"AU"};

// Lower-cases only ASCII A–Z in the store's territory and appends it to the cookie prefix; a
// territory "AB" gives the prefix followed by "ab".
Foundation::StringImpl tokenCookieName(const char16_t* storeCode)
{
    Foundation::StringImpl name = Deployment::authCookiePrefix();
    for (const char16_t* c = Deployment::store(storeCode).territory; *c; ++c)
        name.push_back(*c >= u'A' && *c <= u'Z' ? static_cast<char16_t>(*c - u'A' + u'a') : *c);
    return name;
}

std::vector<CefString> buildSignInCookieNames()
{
    // "session-id" first, then each store's token name, then each of those with the session
    // prefix: 1 + 10 + 10 = 21 names.
    std::vector<CefString> names{CefString("session-id")};
    for (const char16_t* code : tokenCookieStores)
        names.emplace_back(Foundation::toUtf8(tokenCookieName(code)));
    for (const char16_t* code : tokenCookieStores)
        names.emplace_back(Foundation::toUtf8(Deployment::sessionCookiePrefix() + tokenCookieName(code)));
    return names;
}

} // namespace

const std::vector<CefString>& AuthCookiesManager::signInCookieNames()
{
    // A function-local static, so the list is built once, on the first call, and the same vector
    // is returned after that.
    static const std::vector<CefString> names = buildSignInCookieNames();
    return names;
}

AuthCookiesManager::AuthCookiesManager()
{
    // Each lambda holds this, so the destructor resets the connections before the members go.
    m_authenticationUrlConnection = Event::subscribeOnThread(
        CustomerInfo::authenticationUrlTopic, [this](const Event::Arguments&) { onCustomerAuthUrlChanged(); }, ioThread);
    m_signedInConnection = Event::subscribeOnThread(CustomerInfo::authenticationStateEventName(CustomerInfo::SignedIn),
        [this](const Event::Arguments&) { onSignedIn(); }, ioThread);
    m_signedOutConnection
        = Event::subscribeOnThread(CustomerInfo::authenticationStateEventName(CustomerInfo::SignedOut),
            [this](const Event::Arguments&) { onSignedOut(); }, ioThread);
}

AuthCookiesManager::~AuthCookiesManager()
{
    KELVRA_LOG(Logging::TRACE, authCookiesManagerCategory, "");
    // A handler running now is waited for; none starts once the connections are gone.
    m_signedOutConnection.reset();
    m_signedInConnection.reset();
    m_authenticationUrlConnection.reset();
}

void AuthCookiesManager::onCustomerAuthUrlChanged()
{
    KELVRA_LOG(Logging::INFO, authCookiesManagerCategory, "");
    const std::string url = CustomerInfo::getAuthenticationUrl();
    if (url.empty())
        return;
    // An empty field means this is the first URL. It is stored once and not replaced later, so
    // every later URL is compared with this first one.
    if (m_lastAuthenticationUrl.empty()) {
        m_lastAuthenticationUrl = url;
        m_cookieUtil.restoreCookies(CefString(url));
        CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    } else if (url != m_lastAuthenticationUrl) {
        // For a different URL the stored cookies are deleted, the new URL's cookies are fetched,
        // and the state goes to None rather than SignedIn.
        m_cookieUtil.deleteCookiesFromStorage();
        m_cookieUtil.refreshCookies(CefString(url));
        CustomerInfo::setAuthenticationState(CustomerInfo::None);
    }
    // Committed for every non-empty URL, including one equal to the stored one.
    CustomerInfo::commitChanges();
}

void AuthCookiesManager::onSignedIn()
{
    m_cookieUtil.refreshCookies(CefString(CustomerInfo::getAuthenticationUrl()));
}

void AuthCookiesManager::onSignedOut()
{
    m_cookieUtil.clearCookies(signInCookieNames(), CefString(CustomerInfo::getAuthenticationUrl()));
}

} // namespace Kelvra
