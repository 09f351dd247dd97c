// Embedded-browser stand-in, internal: what the process start and the browser host share.
#pragma once

#include "platform/cef/CefScheme.h"
#include "platform/cef/CefURLRequest.h"

namespace CefStandIn {

// A load of a browser's frame: served by the handler when the page's request handler gave one, else
// as a URL request of the program would be, with the frame passed to a scheme's factory.
CefRefPtr<CefURLRequest> createPageRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                           CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                           CefRefPtr<CefResourceHandler> handler);

// Switches of a render process's command line that carry what the framework hands it.
constexpr const char* extraInfoSwitch = "stand-in-extra-info";
constexpr const char* urlSwitch = "stand-in-url";

// Drops the browsers and ends their render processes: their standard input is closed, and a process
// that has not ended after a few seconds is killed.
void endBrowsers();

} // namespace CefStandIn
