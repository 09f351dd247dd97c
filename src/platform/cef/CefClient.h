// Embedded-browser stand-in: the client of a browser with its handler interfaces, and the creation of
// a browser.
//
// CefBrowserHost::CreateBrowser (browser process, UI thread) returns at once; on the UI thread it then
// makes the browser, launches its render process as a child (the same executable with
// --type=renderer; the browser-process handler may add to its command line and fills the
// extra-information list the child receives) and calls the life-span handler's OnAfterCreated. The
// child loads the page as the render-process model does: thread created, WebKit initialised, browser
// created, a script context for the main frame. It ends when the browser process closes its end of
// the child's standard input, or when the browser process ends.
#pragma once

#include <chrono>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefLoadHandler.h"
#include "platform/cef/CefRenderProcessHandler.h"
#include "platform/cef/CefRequestContext.h"
#include "platform/cef/CefRequestHandler.h"
#include "platform/cef/CefString.h"
#include "platform/win/WinTypes.h"

enum cef_state_t { STATE_DEFAULT = 0, STATE_ENABLED, STATE_DISABLED };

struct CefBrowserSettings {
    cef_state_t plugins = STATE_DEFAULT;
    cef_state_t web_security = STATE_DEFAULT;
    cef_state_t javascript = STATE_DEFAULT;
    cef_state_t local_storage = STATE_DEFAULT;
};

// Where the browser's view goes: a window of this style inside the parent window, with these bounds.
// Without a parent the stand-in makes no window for the browser.
struct CefWindowInfo {
    DWORD style = 0;
    HWND parent_window = nullptr;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct CefPopupFeatures {
    int x = 0, y = 0, width = 0, height = 0;
};

enum cef_window_open_disposition_t {
    WOD_UNKNOWN = 0,
    WOD_CURRENT_TAB,
    WOD_SINGLETON_TAB,
    WOD_NEW_FOREGROUND_TAB,
    WOD_NEW_BACKGROUND_TAB,
    WOD_NEW_POPUP,
    WOD_NEW_WINDOW,
};

class CefClient;

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*targetUrl*/,
                               const CefString& /*targetFrameName*/, cef_window_open_disposition_t,
                               bool /*userGesture*/, const CefPopupFeatures&, CefWindowInfo&,
                               CefRefPtr<CefClient>&, CefBrowserSettings&, bool* /*noJavascriptAccess*/)
    {
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) { }
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) { }
};

class CefDragData : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefDragData> Create() { return new CefDragData(); }
    bool GetFileNames(std::vector<CefString>& names) const
    {
        names = m_fileNames;
        return !names.empty();
    }
    void AddFile(const CefString& path, const CefString&) { m_fileNames.push_back(path); }

private:
    std::vector<CefString> m_fileNames;
    IMPLEMENT_REFCOUNTING(CefDragData);
};

enum cef_drag_operations_mask_t { DRAG_OPERATION_NONE = 0, DRAG_OPERATION_COPY = 1, DRAG_OPERATION_EVERY = ~0 };

class CefDragHandler : public virtual CefBaseRefCounted {
public:
    virtual bool OnDragEnter(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, cef_drag_operations_mask_t)
    {
        return false;
    }
};

class CefContextMenuParams : public virtual CefBaseRefCounted {
public:
    IMPLEMENT_REFCOUNTING(CefContextMenuParams);
};

// The entries of a context menu: command identifiers and labels.
class CefMenuModel : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefMenuModel> Create() { return new CefMenuModel(); }
    bool Clear()
    {
        m_items.clear();
        return true;
    }
    int GetCount() const { return static_cast<int>(m_items.size()); }
    bool AddItem(int commandId, const CefString& label)
    {
        m_items.push_back({commandId, label});
        return true;
    }

private:
    struct Item {
        int commandId;
        CefString label;
    };
    std::vector<Item> m_items;
    IMPLEMENT_REFCOUNTING(CefMenuModel);
};

class CefContextMenuHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                     CefRefPtr<CefMenuModel>)
    {
    }
};

enum cef_jsdialog_type_t { JSDIALOGTYPE_ALERT = 0, JSDIALOGTYPE_CONFIRM, JSDIALOGTYPE_PROMPT };

class CefJSDialogCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(bool success, const CefString& userInput) = 0;
};

class CefJSDialogHandler : public virtual CefBaseRefCounted {
public:
    virtual bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString& /*originUrl*/, const CefString& /*acceptLang*/,
                            cef_jsdialog_type_t, const CefString& /*messageText*/,
                            const CefString& /*defaultPromptText*/, CefRefPtr<CefJSDialogCallback>,
                            bool& /*suppressMessage*/)
    {
        return false;
    }
    virtual bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString& /*messageText*/, bool /*isReload*/,
                                      CefRefPtr<CefJSDialogCallback>)
    {
        return false;
    }
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
public:
    virtual bool OnConsoleMessage(CefRefPtr<CefBrowser>, const CefString& /*message*/, const CefString& /*source*/,
                                  int /*line*/)
    {
        return false;
    }
};

class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
    virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>)
    {
        return false;
    }
};

// The browser process's side of a browser. CloseBrowser asks the life-span handler's DoClose on the UI
// thread; unless the handler takes the close over (true), the browser's window is destroyed, its
// render process is told to end and OnBeforeClose follows. (The framework would first send WM_CLOSE to
// the top-level window; the stand-in closes the browser at once.)
class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                              const CefBrowserSettings& settings, CefRefPtr<CefRequestContext> requestContext);

    CefRefPtr<CefBrowser> GetBrowser() const { return m_browser; }
    CefRefPtr<CefClient> GetClient() const { return m_client; }
    HWND GetWindowHandle() const { return m_window; }
    void CloseBrowser(bool forceClose);

private:
    friend struct CefStandInHosts;
    CefBrowserHost(CefBrowser* browser, CefRefPtr<CefClient> client, HWND window)
        : m_browser(browser)
        , m_client(client)
        , m_window(window)
    {
    }

    CefBrowser* const m_browser; // the browser owns its host
    const CefRefPtr<CefClient> m_client;
    const HWND m_window;
    IMPLEMENT_REFCOUNTING(CefBrowserHost);
};

namespace CefStandIn {

// The browsers made by CreateBrowser that CefShutdown has not ended yet.
int openBrowserCount();
// The process ids of the render processes launched and not yet ended.
std::vector<int> renderProcessIds();
// The program a render process runs: this process's own executable unless set; empty launches none
// (for tests that make browsers without a render process).
void setRenderProcessProgram(const std::string& program);
// The settings of the last CreateBrowser.
CefBrowserSettings lastBrowserSettings();
// Tells every render process to finish and waits for them up to the limit; those still running then
// are killed. False when one had to be killed.
bool endRenderProcesses(std::chrono::milliseconds limit);

} // namespace CefStandIn
