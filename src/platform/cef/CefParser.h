// Embedded-browser stand-in: splitting a URL into its parts, backed by QUrl.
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
