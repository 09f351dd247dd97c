// Embedded-browser stand-in: splitting a URL into its parts and composing one from them, backed by QUrl.
#pragma once

#include "platform/cef/CefString.h"

struct CefURLParts {
    CefString spec;
    CefString scheme;
    CefString username;
    CefString password;
    CefString host;
    CefString port;
    CefString origin;
    CefString path;
    CefString query;
    CefString fragment;
};

// False, with the parts left empty, when the text is not an absolute URL.
bool CefParseURL(const CefString& url, CefURLParts& parts);

// The URL of the parts: spec when it is set, else scheme "://" [username[":" password]"@"] host
// [":" port] path ["?" query] ["#" fragment], with the path "/" when empty and a "/" put before a
// relative one. False, with url unchanged, without spec and without scheme or host, or when the text
// does not parse as an absolute URL.
bool CefCreateURL(const CefURLParts& parts, CefString& url);
