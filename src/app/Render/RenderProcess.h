// The render process's anchor: starts its side of the pipe and the Qt pump, installs the log sink,
// passes script contexts to the binding manager and owns the per-process objects the page reaches.
#pragma once

#include <string>
#include <vector>

#include <QVariantMap>

#include "app/Render/NativeBindingManager.h"
#include "app/Render/NativeMessageQueue.h"
#include "desktop/ExternalDesktopServices.h"
#include "platform/cef/CefRenderProcessHandler.h"

namespace Kelvra {

class RenderProcess : public CefRenderProcessHandler {
public:
    RenderProcess();
    ~RenderProcess() override;

    // Null in a process without one.
    static RenderProcess* instance();

    QVariantMap vqjSettings() const { return m_vqjSettings; }
    NativeMessageQueue& nativeMessageQueue() { return m_nativeMessageQueue; }
    CefRefPtr<ExternalDesktopServices> getExternalDesktopServices() const { return m_externalDesktopServices; }
    Api::NativeBindingManager& bindingManager() { return m_bindingManager; }

    void OnRenderThreadCreated(CefRefPtr<CefListValue> extraInfo) override;
    void OnWebKitInitialized() override;
    void OnBrowserCreated(CefRefPtr<CefBrowser> browser) override;
    void OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) override;
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return nullptr; }
    void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context) override;
    void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefV8Context> context) override;
    void OnUncaughtException(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Exception> exception,
                             CefRefPtr<CefV8StackTrace> stackTrace) override;
    void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefDOMNode> node) override;
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId sourceProcess,
                                  CefRefPtr<CefProcessMessage> message) override;

    // The report of an uncaught script exception as the log shows it.
    static std::string exceptionReport(CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> stackTrace);

private:
    Api::NativeBindingManager m_bindingManager;
    QVariantMap m_vqjSettings;
    NativeMessageQueue m_nativeMessageQueue;
    CefRefPtr<ExternalDesktopServices> m_externalDesktopServices;
    std::vector<std::string> m_pendingStartArguments;
    IMPLEMENT_REFCOUNTING(RenderProcess);
};

} // namespace Kelvra
