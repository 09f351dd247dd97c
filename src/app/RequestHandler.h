// The main browser's request handler: which of the page's resource loads may proceed (by scheme,
// through a registered filter per scheme), which of them the program's own resource handlers serve,
// how much web storage a page may have, and what a render process's end means (the first shows the
// crash page, the second shuts the program down).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/cef/CefClient.h"

namespace Kelvra {

class ResourceHandlerFactory : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefResourceHandler> createResourceHandler(CefRefPtr<CefBrowser> browser,
                                                                CefRefPtr<CefFrame> frame,
                                                                CefRefPtr<CefRequest> request)
        = 0;
    virtual bool canHandle(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) = 0;
};

class ResourceLoadFilter : public virtual CefBaseRefCounted {
public:
    virtual CefString scheme() const = 0;
    virtual bool shouldFilter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request)
        = 0;
    virtual cef_return_value_t filter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback)
        = 0;
};

class RequestHandler : public CefRequestHandler {
public:
    // Web storage a page may use: 50 MiB.
    static constexpr std::int64_t maximumQuota = 52428800;

    RequestHandler();

    void addResourceHandlerFactory(CefRefPtr<ResourceHandlerFactory> factory);
    // The first filter registered for a scheme stays; a later one for the same scheme is dropped.
    void addResourceLoadFilter(CefRefPtr<ResourceLoadFilter> filter);
    void clearResourceHandlerFactories();

    ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback) override;
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                     CefRefPtr<CefRequest> request) override;
    bool OnQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& originUrl, std::int64_t newSize,
                        CefRefPtr<CefRequestCallback> callback) override;
    void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override;

    static const char* terminationStatusName(int status);
    bool hasCrashed() const { return crashed; }

private:
    std::vector<CefRefPtr<ResourceHandlerFactory>> resourceHandlerFactories;
    std::map<CefString, CefRefPtr<ResourceLoadFilter>> resourceLoadFilters;
    bool crashed = false;
    IMPLEMENT_REFCOUNTING(RequestHandler);
};

} // namespace Kelvra
