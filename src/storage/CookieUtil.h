// Keeps the sign-in cookies of the browser's jar in the secure stores across restarts: saves them
// after a refresh, restores them into the jar, clears them at sign-out. Runs on the IO thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "platform/cef/CefCookie.h"

namespace Kelvra {

class SecureStorage;

class CookieUtil {
public:
    // Serves every deletion of one clearCookies call: each completion refreshes the stored copy.
    class CookieRefresher : public CefDeleteCookiesCallback, public CefSetCookieCallback {
    public:
        CookieRefresher(const CefString& url, const std::shared_ptr<CookieUtil*>& owner);
        void OnComplete(int numDeleted) override;
        void OnComplete(bool success) override;

    private:
        void refresh();

        CefString m_url;
        // Empty once the owner has gone: a late completion then does nothing.
        std::weak_ptr<CookieUtil*> m_owner;
        IMPLEMENT_REFCOUNTING(CookieRefresher);
    };

    // Collects the cookies of one visit and hands them on when the browser lets it go.
    class CookieVisitor : public CefCookieVisitor {
    public:
        using Signal = boost::signals2::signal<void(const std::vector<CefCookie>&, const std::string&)>;

        CookieVisitor(const Signal::slot_type& slot, const std::string& url,
                      boost::signals2::scoped_connection& connection);
        CookieVisitor(const Signal::slot_type& slot, const std::string& url);
        ~CookieVisitor() override;

        bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) override;

    private:
        Signal m_signal;
        std::vector<CefCookie> m_cookies;
        std::string m_url;
        boost::signals2::scoped_connection m_connection;
        IMPLEMENT_REFCOUNTING(CookieVisitor);
    };

    CookieUtil();
    ~CookieUtil();
    CookieUtil(const CookieUtil&) = delete;
    CookieUtil& operator=(const CookieUtil&) = delete;

    bool addCookies(const std::vector<CefCookie>& cookies, const CefString& url,
                    CefRefPtr<CefSetCookieCallback> callback);
    void clearCookies(const std::vector<CefString>& names, const CefString& url);
    static void getCookie(const CefString& url, const CefString& name,
                          boost::function<void(CefCookie, bool)> callback);
    void restoreCookies(const CefString& url);
    void refreshCookies(const CefString& url);
    void saveCookies(const std::vector<CefCookie>& cookies, const CefString& url);
    std::vector<CefCookie> getCookiesFromStorage();
    void deleteCookiesFromStorage();
    void handleSecureStorageWriteFailure(const QByteArray& text);
    // Each byte of the texts' UTF-8 form becomes one character, as the sign-in service sends them.
    static CefCookie createCookie(const CefString& name, const CefString& value, const CefString& path,
                                  const CefString& expires, const CefString& domain, bool httponly, bool secure);

    // The stored form of a cookie list, and back (throws std::exception on unreadable text).
    static std::string serializeCookies(const std::vector<CefCookie>& cookies);
    static std::vector<CefCookie> deserializeCookies(const std::string& text);

private:
    boost::signals2::scoped_connection m_refreshConnection;
    boost::shared_ptr<SecureStorage> m_persistentStorage;
    boost::shared_ptr<SecureStorage> m_volatileStorage;
    std::shared_ptr<CookieUtil*> m_self;
};

} // namespace Kelvra
