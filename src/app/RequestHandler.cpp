/*
 * Decides, for the main browser, which resource loads go ahead, who serves them, how much storage
 * a page gets and what a render-process end leads to. A load proceeds only through the filter
 * registered for its URL scheme. The factories, tried in registration order, supply the program's
 * own resource handlers. The crashed flag turns the first render-process end into the crash page
 * and any later one into shutdown.
 */
#include "app/RequestHandler.h"

#include "app/App.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Metric.h"
#include "app/Window/WindowManager.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefParser.h"

namespace Kelvra {

namespace {

const char* const requestHandlerCategory = "RequestHandler";

} // namespace

RequestHandler::RequestHandler() = default;

void RequestHandler::addResourceHandlerFactory(CefRefPtr<ResourceHandlerFactory> factory)
{
    // Null factories and filters are ignored, so both containers hold only usable entries.
    if (factory)
        resourceHandlerFactories.push_back(factory);
}

void RequestHandler::addResourceLoadFilter(CefRefPtr<ResourceLoadFilter> filter)
{
    if (filter)
        resourceLoadFilters.emplace(filter->scheme(), filter);
}

void RequestHandler::clearResourceHandlerFactories()
{
    resourceHandlerFactories.clear();
}

// Every scheme without a filter is refused here.
CefRequestHandler::ReturnValue RequestHandler::OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser,
                                                                    CefRefPtr<CefFrame> frame,
                                                                    CefRefPtr<CefRequest> request,
                                                                    CefRefPtr<CefRequestCallback> callback)
{
    CefURLParts parts;
    CefParseURL(request->GetURL(), parts);
    // A request whose scheme has a filter goes on only if that filter's shouldFilter returns true,
    // and then the filter's own return value decides. A filter that declines ends, like a missing
    // one, in the warning and RV_CANCEL.
    const auto found = resourceLoadFilters.find(parts.scheme);
    if (found != resourceLoadFilters.end() && found->second->shouldFilter(browser, frame, request))
        return found->second->filter(browser, frame, request, callback);
    KELVRA_LOG(Logging::WARNING, requestHandlerCategory, "disallowedResourceLoad").field("url", Ipc::toQString(request->GetURL()));
    return RV_CANCEL;
}

CefRefPtr<CefResourceHandler> RequestHandler::GetResourceHandler(CefRefPtr<CefBrowser> browser,
                                                                 CefRefPtr<CefFrame> frame,
                                                                 CefRefPtr<CefRequest> request)
{
    for (const CefRefPtr<ResourceHandlerFactory>& factory : resourceHandlerFactories) {
        // The first factory that can handle the request serves it; later factories are not asked.
        if (factory->canHandle(browser, frame, request))
            return factory->createResourceHandler(browser, frame, request);
    }
    // When no factory matches, the null handler leaves the request to the browser's default
    // handling.
    return nullptr;
}

bool RequestHandler::OnQuotaRequest(CefRefPtr<CefBrowser>, const CefString&, std::int64_t newSize,
                                    CefRefPtr<CefRequestCallback> callback)
{
    // The request is always answered through the callback. With the 50 MiB limit, a request for
    // 52428800 bytes is granted and one for 52428801 is refused.
    callback->Continue(newSize <= maximumQuota);
    return true;
}

const char* RequestHandler::terminationStatusName(int status)
{
    switch (status) {
    case TS_ABNORMAL_TERMINATION:
        return "TS_ABNORMAL_TERMINATION";
    case TS_PROCESS_WAS_KILLED:
        return "TS_PROCESS_WAS_KILLED";
    case TS_PROCESS_CRASHED:
        return "TS_PROCESS_CRASHED";
    default:
        // Any other status, normal termination included, gets this name.
        return "TS_UNDEFINED";
    }
}

// The first end of a render process shows the crash page; a second one, at any later time, shuts the
// program down rather than loop through crashes.
void RequestHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status)
{
    // The browser or its main frame may be missing; the log then carries an empty URL.
    const CefString url = browser && browser->GetMainFrame() ? browser->GetMainFrame()->GetURL() : CefString();
    const char* name = terminationStatusName(status);
    KELVRA_LOG(Logging::ERROR, requestHandlerCategory, "rendererTerminated")
        .field("url", Ipc::toQString(url))
        .field("status", QString::fromLatin1(name));
    App* app = App::instance();
    if (crashed) {
        KELVRA_LOG(Logging::ERROR, requestHandlerCategory, "shutdownDueToMultipleRendererCrashes")
            << "Received multiple crashes from render process, shutting down to avoid crash loop";
        if (app)
            app->startShutdown();
        return;
    }
    // The flag is never reset, so every later termination of any render process leads to shutdown.
    crashed = true;
    // The crash metric is sent only for the first termination.
    OpsClientCrashMetric(QString::fromLatin1(name).toStdU16String()).send();
    // Without an App or a window manager, no crash page is shown.
    if (CefRefPtr<WindowManager> manager = app ? app->getWindowManager() : nullptr)
        manager->showCrashPage(browser);
}

} // namespace Kelvra
