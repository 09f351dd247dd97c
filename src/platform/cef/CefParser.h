// Embedded-browser stand-in: splitting a URL into its parts and building one from them, backed by QUrl;
// the file extensions of a MIME type, backed by Qt's MIME database (the shared MIME-info database).
#pragma once

#include <vector>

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

// Builds the canonical URL text from a non-empty spec or, when the spec is empty, from scheme, host and
// the other parts (origin is not read). False, with url untouched, when the parts hold neither a spec nor
// a scheme and host, or when they make no valid absolute URL. Like CefParseURL, it decodes escapes of
// unreserved characters ("%2E" becomes ".") and keeps every other escape.
bool CefCreateURL(const CefURLParts& parts, CefString& url);

// Appends the extensions (without dots) of a lower-case MIME type; existing elements stay. An unknown
// type appends nothing. Wildcard types such as "text/*" are not modelled and append nothing.
void CefGetExtensionsForMimeType(const CefString& mime_type, std::vector<CefString>& extensions);

// The MIME type of a file extension (without its dot, any case) from the browser's fixed table of the
// types it serves itself; empty for an extension the table does not hold.
CefString CefGetMimeType(const CefString& extension);
