// Embedded-browser stand-in, internal: the cookie jar behind CefCookieManager and the URL requests.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cef/CefCookie.h"

namespace CefStandIn {

class CookieJar {
public:
    static CookieJar& instance();

    // False when the cookie's domain does not cover the URL's host, or a secure cookie comes from
    // plain http.
    bool set(const std::string& url, CefCookie cookie);
    int remove(const std::string& url, const CefString& name);
    std::vector<CefCookie> matching(const std::string& url, bool includeHttpOnly);
    std::vector<CefCookie> all();
    void erase(const CefCookie& cookie);

    // The jar in the cookie-file form of the transfer library, and the changes a transfer made to it.
    // A plain http transfer neither sees nor sets secure cookies (the library would on loopback hosts).
    std::vector<std::string> fileLines(bool secureTransfer);
    void applyTransfer(const std::vector<std::string>& before, const std::vector<std::string>& after,
                       bool secureTransfer);

private:
    // The caller holds the lock. A cookie replaces the stored one of its name, domain and path.
    void eraseLocked(const CefCookie& cookie);
    void replaceLocked(const CefCookie& cookie);

    std::mutex m_lock;
    std::vector<CefCookie> m_cookies;
};

} // namespace CefStandIn
