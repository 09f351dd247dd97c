// The browser process's handler: when the framework is ready it builds the browser-side services in
// their fixed order, the request handler and the main window, and opens the main browser on the web
// application; it hands the program's arguments to each render process, forwards the browser's
// life-span callbacks to the window manager and, when the main browser goes, takes the services down
// and ends the message loop.
#pragma once

#include <QStringList>

#include <boost/shared_ptr.hpp>

#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class AccountManager;
class BrowserExternalDesktopServicesWin;
class ContextMenuHandler;
class DisplayHandler;
class ExternalDesktopServices;
class JSDialogHandler;
class RequestHandler;
class WindowManager;
class WindowManagerWin;

// The web application's start address.
CefString getStartupUrl();
// The web application's address on a store host.
CefString startUrlOnDomain(const QString& domain);
// The URLs whose requests are signed with the device's credentials (wildcard patterns).
QStringList signedUrlPatterns();

class BrowserProcess : public CefBrowserProcessHandler,
                       public CefClient,
                       public CefLifeSpanHandler,
                       public CefDragHandler {
public:
    BrowserProcess();
    ~BrowserProcess() override;

    void OnContextInitialized() override;
    void initializeMembers();
    void initializeRequestHandler();
    // On the upload thread: brings the audio engine up, timed.
    void initializeAudioParser();
    void createBrowser();
    void onInternationalizationUpdate();
    void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine) override;
    void OnRenderProcessThreadCreated(CefRefPtr<CefListValue> extraInfo) override;

    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override;
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override;
    CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override;
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override;
    CefRefPtr<CefRequestHandler> GetRequestHandler() override;

    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName, cef_window_open_disposition_t disposition, bool userGesture,
                       const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                       CefBrowserSettings& settings, bool* noJavascriptAccess) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
    bool OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> dragData,
                     cef_drag_operations_mask_t mask) override;

    // Shut-down when no window manager holds a browser to close: the services are taken down as at
    // the main browser's close, and the message loop ends.
    void shutDownWithoutBrowser();
    bool browserCreated() const { return m_browserCreated; }
    CefRefPtr<WindowManager> getWindowManager() const;
    CefRefPtr<ExternalDesktopServices> getExternalDesktopServices() const;
    CefRefPtr<RequestHandler> getRequestHandler() const;

private:
    void shutDownServices(CefRefPtr<CefBrowser> browser);
    void endRenderProcesses();

    CefRefPtr<RequestHandler> m_requestHandler;
    CefRefPtr<WindowManagerWin> m_windowManager;
    CefRefPtr<ContextMenuHandler> m_contextMenuHandler;
    CefRefPtr<DisplayHandler> m_displayHandler;
    CefRefPtr<JSDialogHandler> m_jsDialogHandler;
    CefRefPtr<BrowserExternalDesktopServicesWin> m_externalDesktopServices;
    boost::shared_ptr<Event::Connection> m_internationalizationConnection;
    bool m_browserCreated = false;
    CefRefPtr<AccountManager> m_accountManager;
    bool m_servicesShutDown = false;
    IMPLEMENT_REFCOUNTING(BrowserProcess);
};

} // namespace Kelvra
