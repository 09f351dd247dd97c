// What both service bases do with an answer: its body as a JSON document and its time-to-live.
#pragma once

#include <rapidjson/fwd.h>

#include "platform/cef/CefRequest.h"
#include "services/URLRequest.h"

namespace Kelvra {

// An empty body gives a null document silently. Otherwise one JSON value is read and whatever follows
// it is ignored; when that fails the document stays null, carries the parse error, and an ERROR
// "OnRequestComplete" record in the category names the error code, its offset and the body's length,
// and a "pageLoaded" event with the category as its platform reports "rapidJsonError_<code>".
// The body itself is never logged: answers carry device keys, tokens and cookies.
void makeJsonDocument(const ResponseData& data, const char* category, rapidjson::Document& document);

// 300 seconds unless the first "Cache-Control" header holds "max-age = <digits>"; a header that does
// not match, or whose number does not fit an int, is logged as "cannotGetTTL" in the category.
int timeToLive(CefRefPtr<CefResponse> response, const char* category);

} // namespace Kelvra
