// The browser-side handler of the "credentials" scheme: a request with both credential headers saves
// the device's credentials, any other clears them. Only the program's own requests and its trusted
// pages are served.
#pragma once

#include "platform/cef/CefScheme.h"

namespace Kelvra {

class CredentialsSchemeHandler : public CefResourceHandler {
public:
    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength,
                            CefString& redirectUrl) override;
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) override;
    bool CanGetCookie(const CefCookie&) override { return true; }
    bool CanSetCookie(const CefCookie&) override { return true; }
    void Cancel() override { }

    // The program's own requests come without a frame; a page must be a trusted top-level page.
    static bool isTrustedSender(CefRefPtr<CefFrame> frame);

private:
    IMPLEMENT_REFCOUNTING(CredentialsSchemeHandler);
};

} // namespace Kelvra
