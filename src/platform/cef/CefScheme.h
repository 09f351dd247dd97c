// Embedded-browser stand-in: custom schemes. Handler factories are registered per scheme and domain
// (an empty domain serves every host); a URL request for such a scheme is handed to a new handler from
// the factory on the IO thread (TID_IO): ProcessRequest, then the response headers, then the body.
#pragma once

#include <cstdint>

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefCookie.h"
#include "platform/cef/CefRequest.h"

class CefCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue() = 0;
    virtual void Cancel() = 0;
};

class CefResourceHandler : public virtual CefBaseRefCounted {
public:
    // True to handle the request; the handler calls Continue on the callback when headers are ready.
    virtual bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) = 0;
    // responseLength -1 when unknown.
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength,
                                    CefString& redirectUrl)
        = 0;
    // False when the body has ended.
    virtual bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) = 0;
    // Whether cookies may go with the request and come from its response. Requests served here carry
    // no cookies, so the stand-in never asks.
    virtual bool CanGetCookie(const CefCookie& cookie) = 0;
    virtual bool CanSetCookie(const CefCookie& cookie) = 0;
    virtual void Cancel() = 0;
};

class CefSchemeHandlerFactory : public virtual CefBaseRefCounted {
public:
    // browser and frame are null for requests made by the program's own code.
    virtual CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                 const CefString& schemeName, CefRefPtr<CefRequest> request)
        = 0;
};

bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory);
bool CefClearSchemeHandlerFactories();

namespace CefStandIn {

// The factory for a URL (scheme and host), null when none is registered.
CefRefPtr<CefSchemeHandlerFactory> schemeHandlerFactoryFor(const CefString& url);

} // namespace CefStandIn
