// The program's own URL schemes: their names for the browser to declare, the registration of one
// factory for all of them, and a fresh resource handler of the scheme's kind for each request.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "platform/cef/CefScheme.h"

namespace Kelvra {

class CustomSchemeHandlerFactory : public CefSchemeHandlerFactory {
public:
    template <typename T> struct ResourceHandlerMaker {
        CefRefPtr<CefResourceHandler> operator()() const { return new T(); }
    };

    CustomSchemeHandlerFactory();

    const std::vector<CefString>& schemeNames() const { return m_schemeNames; }
    // Browser process only; elsewhere nothing.
    void registerWithCef();
    // Null for an unknown scheme, and for a sender the scheme does not serve.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         const CefString& schemeName, CefRefPtr<CefRequest> request) override;

private:
    struct Scheme {
        std::function<CefRefPtr<CefResourceHandler>()> make;
        // Whether a request from this frame (none for the program's own requests) may be served.
        std::function<bool(CefRefPtr<CefFrame>)> acceptsSender;
    };

    std::map<CefString, Scheme> m_makers;
    std::vector<CefString> m_schemeNames;
    IMPLEMENT_REFCOUNTING(CustomSchemeHandlerFactory);
};

} // namespace Kelvra
