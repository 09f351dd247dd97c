// The main browser's small handlers: no context menus, every script dialog accepted at once, and the
// web application's console messages in the program's log.
#pragma once

#include "platform/cef/CefClient.h"

namespace Kelvra {

class ContextMenuHandler : public CefContextMenuHandler {
public:
    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;

private:
    IMPLEMENT_REFCOUNTING(ContextMenuHandler);
};

class JSDialogHandler : public CefJSDialogHandler {
public:
    bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& originUrl, const CefString& acceptLang,
                    cef_jsdialog_type_t dialogType, const CefString& messageText, const CefString& defaultPromptText,
                    CefRefPtr<CefJSDialogCallback> callback, bool& suppressMessage) override;
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& messageText, bool isReload,
                              CefRefPtr<CefJSDialogCallback> callback) override;

private:
    IMPLEMENT_REFCOUNTING(JSDialogHandler);
};

class DisplayHandler : public CefDisplayHandler {
public:
    bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, const CefString& message, const CefString& source,
                          int line) override;

private:
    IMPLEMENT_REFCOUNTING(DisplayHandler);
};

} // namespace Kelvra
