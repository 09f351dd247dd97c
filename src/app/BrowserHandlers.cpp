/*
 * Implements the main browser's small handlers: context menus are emptied before they can show,
 * every script alert, confirm, prompt and leave-page dialog is answered at once as accepted, and
 * the page's console messages become records in the program's log.
 */
#include "app/BrowserHandlers.h"

#include <QString>

#include "app/Ipc/ValueConversion.h"
#include "native/Util/Logging.h"

namespace Kelvra {

void ContextMenuHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                             CefRefPtr<CefMenuModel> model)
{
    // With every item removed, the model is left empty and no menu is shown.
    if (model)
        model->Clear();
}

bool JSDialogHandler::OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, const CefString&, cef_jsdialog_type_t,
                                 const CefString&, const CefString&, CefRefPtr<CefJSDialogCallback> callback, bool&)
{
    // Accepts with empty input text; returning true tells CEF the dialog is already handled, so
    // none appears.
    if (callback)
        callback->Continue(true, CefString());
    return true;
}

bool JSDialogHandler::OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString&, bool,
                                           CefRefPtr<CefJSDialogCallback> callback)
{
    if (callback)
        callback->Continue(true, CefString());
    return true;
}

// The record speaks for the script, so it has no function field.
bool DisplayHandler::OnConsoleMessage(CefRefPtr<CefBrowser>, const CefString& message, const CefString& source, int line)
{
    const QString text = Ipc::toQString(message);
    Logging::LogRecord record(0);
    record.setCategory("JSUnknown").setMessage(text);
    // A message without a source file is logged as a plain record with its line. Otherwise the
    // level is chosen by a case-sensitive search for "Error" in the text, and the category is
    // taken from the source file.
    if (source.empty()) {
        record.setLevel(Logging::INFO).setEvent("JSMessage").setLine(line);
    } else {
        const bool isError = text.contains(QLatin1String("Error"));
        record.setLevel(isError ? Logging::ERROR : Logging::INFO)
            .setEvent(isError ? "JsError" : "JsConsole")
            .setCategoryFromFile(Ipc::toQString(source))
            .addField("line", line);
    }
    Logging::instance().write(record);
    return true;
}

} // namespace Kelvra
