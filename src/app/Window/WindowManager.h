// The browser process's owner of the one main browser and of the native window that holds it: the
// browser's load handler, the receiver of its life-span callbacks, the server of the page's window
// commands ("..._WindowProxy"). It shows the window once the web application has loaded, replaces a
// failed load by an error page, and closes the browser at shut-down. Everything runs on the UI thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/cef/CefClient.h"
#include "platform/win/WinTypes.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class NativeWindow;

class WindowManager : public CefLoadHandler {
public:
    explicit WindowManager(const CefString& startUrl);
    ~WindowManager() override;

    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType transition) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;

    virtual HWND getNativeWindowHandle() = 0;
    virtual CefWindowInfo getWindowInfo() = 0;
    virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser);
    virtual bool DoClose(CefRefPtr<CefBrowser> browser);
    virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser);
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                               const CefString& targetFrameName, const CefPopupFeatures& popupFeatures,
                               CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                               bool* noJavascriptAccess);
    virtual void shutdown();
    virtual void switchToMiniPlayer();
    virtual void switchToFullPlayer();
    virtual void disableMiniPlayer(CefRefPtr<CefProcessMessage> message);

    CefRefPtr<CefBrowser> getBrowser();
    HWND getWindowHandle();
    void bringToForeground();
    void restoreFullSize();
    void closeBrowser();
    bool isWebAppUrl(const CefString& url) const;
    bool isSadCloudPageUrl(const CefString& url) const;
    bool isFileUrl(const CefString& url) const;
    CefString sadCloudPageUrl() const;
    void showSadCloudPage(CefRefPtr<CefBrowser> browser);
    void showCrashPage(CefRefPtr<CefBrowser> browser);
    NativeWindow* getNativeWindow() const { return nativeWindow.get(); }

    // The HTML of the two error pages, and the data URL a text is shown under.
    static std::string sadCloudPageHtml();
    static std::string crashPageHtml();
    static std::string makeDataUrl(const std::u16string& text);

protected:
    std::unique_ptr<NativeWindow> nativeWindow;
    CefWindowInfo windowInfo;

private:
    void onGetSettings();
    void onUpdateSettings(CefRefPtr<CefProcessMessage> message);

    std::vector<boost::shared_ptr<Event::Connection>> subscriptions;
    CefRefPtr<CefBrowser> browser;
    int browserId = 0;
    std::mutex browserLock;
    const CefString startUrl;
    IMPLEMENT_REFCOUNTING(WindowManager);
};

} // namespace Kelvra
