// Embedded-browser stand-in: the cookie jar of the browser process, shared by its URL requests.
//
// Matching follows the web's rules: a cookie whose domain begins with a dot serves that domain and its
// sub-domains, one without a dot only its host (a cookie set with a named domain is stored with the dot,
// one set without a domain for the URL's host alone); its path serves that path and the paths below it; a
// secure cookie only https URLs; expired cookies none. Setting a cookie for a URL whose host the
// cookie's domain does not cover, or a secure cookie from a plain http URL, fails. Every operation runs
// on the IO thread (TID_IO) and answers there; a visitor is released when its visit is over, whether or
// not it saw a cookie. Without the browser's threads the operations answer false.
#pragma once

#include <vector>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"
#include "platform/cef/CefTime.h"

struct CefCookie {
    CefString name;
    CefString value;
    CefString domain;
    CefString path;
    int secure = 0;
    int httponly = 0;
    cef_time_t creation;
    cef_time_t last_access;
    int has_expires = 0;
    cef_time_t expires;
};

class CefCookieVisitor : public virtual CefBaseRefCounted {
public:
    // False stops the visit; deleteCookie set removes the cookie.
    virtual bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) = 0;
};

class CefSetCookieCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete(bool success) = 0;
};

class CefDeleteCookiesCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete(int numDeleted) = 0;
};

class CefCompletionCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete() = 0;
};

class CefCookieManager : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefCookieManager> GetGlobalManager(CefRefPtr<CefCompletionCallback> callback);

    bool SetCookie(const CefString& url, const CefCookie& cookie, CefRefPtr<CefSetCookieCallback> callback);
    // An empty URL deletes every cookie; an empty name every cookie of the URL.
    bool DeleteCookies(const CefString& url, const CefString& cookieName, CefRefPtr<CefDeleteCookiesCallback> callback);
    bool VisitUrlCookies(const CefString& url, bool includeHttpOnly, CefRefPtr<CefCookieVisitor> visitor);
    bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor);

private:
    CefCookieManager() = default;
    IMPLEMENT_REFCOUNTING(CefCookieManager);
};

namespace CefStandIn {

// The next SetCookie call answers false at once and sets nothing, as the browser does when its cookie
// store cannot be reached; for tests of the callers' failure paths.
void refuseNextSetCookie();

} // namespace CefStandIn
