// Embedded-browser stand-in: the handler through which a render process hears of its thread, its
// browsers, its script contexts and messages from the browser process. The framework calls it on the
// render main thread (TID_RENDERER).
#pragma once

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefLoadHandler.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/cef/CefV8.h"

// A node of a page's document; the stand-in renders no documents, so the model carries no content.
class CefDOMNode : public virtual CefBaseRefCounted {
public:
    IMPLEMENT_REFCOUNTING(CefDOMNode);
};

class CefRenderProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnRenderThreadCreated(CefRefPtr<CefListValue>) { }
    virtual void OnWebKitInitialized() { }
    virtual void OnBrowserCreated(CefRefPtr<CefBrowser>) { }
    virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser>) { }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) { }
    virtual void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) { }
    virtual void OnUncaughtException(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>,
                                     CefRefPtr<CefV8Exception>, CefRefPtr<CefV8StackTrace>)
    {
    }
    virtual void OnFocusedNodeChanged(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefDOMNode>) { }
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>)
    {
        return false;
    }
};
