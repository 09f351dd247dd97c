/*
 * Manages the one main browser and its native window. The constructor subscribes one UI-thread
 * handler per page command, and each handler forwards to the native window. The life-span
 * callbacks record the first browser created under a mutex and clear it when it closes. The load
 * callbacks, for main-frame loads under the start URL, either show the window or replace the page
 * with an error page built from a shared HTML template. Most calls check nativeWindow for null
 * first, so they do nothing while no window exists.
 */
#include "app/Window/WindowManager.h"

#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "app/App.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Window/NativeWindow.h"
#include "desktop/ExternalDesktopServices.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "services/MarketplaceSettings.h"

namespace Kelvra {

namespace {

// Category attached to every log record written in this file.
const char* const windowManagerCategory = "WindowManager";

// A sad face, 198 x 136 pixels.
const char* const sadFacePng = "iVBORw0KGgoAAAANSUhEUgAAAMYAAACICAQAAAAWwFzKAAABy0lEQVR42u3bS2pDMRBFQa1Ki8ymk3EgmMSRnq6662je4C5seB+PIUmSJEmSJEmSJEnH+vi0g2Or/82xpwAEKKEQQKIYkARCAAmDABJHgSMIAkgcBY4oChxBEEDiKHBEUeCIosARRYEDBgocF1C058iiaM4BAwWOOyiacsBAgQMGChwwYMCos/wWHDcylMS4F6IUx+0MhTBqUBSgqQlxJUp9imtAulDEg/SCiAbpSRHJ0ZcikKM3RhQIihgODDEcCII4AMRgWH8Mh9UHcVh8EIe1x2BYehCHlcdgWHgQx5MfbIbNaYoxv53zcyI5TlC8v8ZVcxpjzB/PuTkwYMC4iuMUxd/XuGpOawzfDBgwYFxw9X33dUapb8btV+DlMO69N1Xwh8qdWxgwYMCAAQNG1UevVg0DBQyvJMCA4UW2Jc/uTt2dbfmC53zzwIhgOEVS9k8Bc+EpjbGfYy4+hSl2Y7y32NMcJf9k+d91nuEYZ0t+O+RpjnG+ZygSZsVTPIGRNi8YYz3H+tXtxxg57cNInhlJsRpkN8asTrGSY8/S9mCM3LphjPT6YIwbysRYO3fclCd5MGDAgAEDBgwYMGDAkCRJkiRJkiRJkl71BQLXX028jECtAAAAAElFTkSuQmCC";

// Identifier handed to MarketplaceSettings::getUrl to fetch the customer-service link; its value
// is not interpreted here.
const int customerServiceLinkUrl = 12;

// Fetches a localized string by id, substituting the named parameters, and converts the UTF-16
// result to a QString.
QString localized(const char* id, const Marketplace::TextMap& parameters = {})
{
    return QString::fromStdU16String(MarketplaceSettings::getLocalizedString(id, parameters));
}

QString customerServiceLink()
{
    return QString::fromStdU16String(MarketplaceSettings::getUrl(customerServiceLinkUrl));
}

// Builds the shared head of both error pages and stops inside an open headline paragraph, so each
// caller must append its headline and close the paragraph and both divs, the body and the html
// element. Only the crash page asks for the UTF-16 charset declaration, because only it is
// delivered as UTF-16 bytes.
QString pageTemplate(bool declaresCharset)
{
    return QStringLiteral("<html><head>") + (declaresCharset ? QStringLiteral("<meta charset=\"UTF-16\">") : QString())
        + QStringLiteral("<style>"
                         "div, p, a { margin: 0; padding: 0; } "
                         "a, a:hover, a:visited { color: #6DAEE1; text-decoration: none; } "
                         ".noNetworkPage { background: #363636; color: #fff; "
                         "font-family: Helvetica, Arial, Tahoma, sans-serif; } "
                         ".message { position: absolute; height: 50%; text-align: center; font-size: 20px; "
                         "line-height: 24px; font-weight: bold; margin: auto; padding: 0 20px; "
                         "top: 0; left: 0; right: 0; bottom: 0; } "
                         ".message .subText { color: #A0A0A0; font-size: 14px; font-weight: normal; } "
                         ".sadFaceInYourGrill { width: 198px; height: 136px; background: url(data:image/png;base64,")
        + QString::fromLatin1(sadFacePng)
        + QStringLiteral(") 50% 40% no-repeat; margin: auto; padding-bottom: 30px; }"
                         "</style><script></script></head>"
                         "<body class='noNetworkPage'><div class='message'><div class='sadFaceInYourGrill'></div>"
                         "<p class='headline'>");
}

// Copies the UTF-16 code units one by one into a wstring; on Windows, where wchar_t is 16 bits,
// each unit maps unchanged.
std::wstring wide(const CefString& text)
{
    const std::u16string& units = text.ToString16();
    return std::wstring(units.begin(), units.end());
}

// Case-insensitive by the global locale's case conversion; a failure of the string library counts
// as no.
template <typename Test>
bool urlTest(const CefString& url, const char* failureEvent, const char* function, Test test)
{
    // Any std::exception thrown by the test is logged with the function name and URL and yields
    // false. A failing isWebAppUrl therefore makes OnLoadEnd skip both the error page and showing
    // the window.
    try {
        return test(wide(url));
    } catch (const std::exception& error) {
        Logging::LogStream(KELVRA_LOG_RECORD_IN(QString::fromLatin1(function), Logging::ERROR, windowManagerCategory, failureEvent))
            .field("error", QString::fromLocal8Bit(error.what()))
            .field("url", Ipc::toQString(url));
        return false;
    }
}

// Accepts only http and https, in any letter case: "HTTPS" passes, while "file", "mailto" or an
// empty scheme fail.
bool isOpenableUrl(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Each table entry pairs a page command name with the member it calls; handlers that need no
// message body ignore it.
WindowManager::WindowManager(const CefString& url)
    : startUrl(url)
{
    const struct {
        const char* name;
        std::function<void(CefRefPtr<CefProcessMessage>)> handler;
    } handlers[] = {
        {"DisableMiniPlayer_WindowProxy", [this](CefRefPtr<CefProcessMessage> m) { disableMiniPlayer(m); }},
        {"SwitchToMiniPlayer_WindowProxy", [this](CefRefPtr<CefProcessMessage>) { switchToMiniPlayer(); }},
        {"SwitchToFullPlayer_WindowProxy", [this](CefRefPtr<CefProcessMessage>) { switchToFullPlayer(); }},
        {"Shutdown_WindowProxy", [this](CefRefPtr<CefProcessMessage>) { shutdown(); }},
        {"UpdateSettings_WindowProxy", [this](CefRefPtr<CefProcessMessage> m) { onUpdateSettings(m); }},
        {"MinimizeToTray_WindowProxy",
         [this](CefRefPtr<CefProcessMessage>) {
             // The tray command is ignored while no native window exists.
             if (nativeWindow)
                 nativeWindow->minimizeToTray();
         }},
        {"GetSettings_WindowProxy", [this](CefRefPtr<CefProcessMessage>) { onGetSettings(); }},
    };
    // The handler is copied out of the table because the table is a local array that dies when the
    // constructor ends; the subscribed lambda captures that copy by value.
    for (const auto& entry : handlers) {
        auto handler = entry.handler;
        // Each subscription delivers on the UI thread, and its connection is held in subscriptions
        // until the destructor clears it.
        subscriptions.push_back(Event::subscribeOnThread(
            entry.name,
            [handler](const Event::Arguments& arguments) {
                // Events whose arguments carry no process message are dropped, so no handler ever
                // sees a null message.
                if (CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments))
                    handler(message);
            },
            Event::UI_THREAD));
    }
}

WindowManager::~WindowManager()
{
    // subscriptions is declared before browser, browserLock and startUrl, so it would otherwise be
    // destroyed after them. Clearing it first releases the handlers that capture this while those
    // members still exist.
    subscriptions.clear();
}

// Answers a settings request by sending the three current flags back to the other process under
// the same message name, UpdateSettings_WindowProxy. Nothing is sent while no native window
// exists.
void WindowManager::onGetSettings()
{
    if (!nativeWindow)
        return;
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetBool("closeToTray", nativeWindow->getCloseToTray());
    body->SetBool("miniAlwaysOnTop", nativeWindow->getMiniAlwaysOnTop());
    body->SetBool("isUpgrade", nativeWindow->getIsUpgrade());
    Ipc::sendMessageToOtherProcess(body, "UpdateSettings_WindowProxy");
}

// Applies only the keys that are present, so an update carrying just closeToTray leaves
// miniAlwaysOnTop unchanged. isUpgrade is reported by onGetSettings but never written here.
void WindowManager::onUpdateSettings(CefRefPtr<CefProcessMessage> message)
{
    CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    if (!body || !nativeWindow)
        return;
    if (body->HasKey("closeToTray"))
        nativeWindow->setCloseToTray(body->GetBool("closeToTray"));
    if (body->HasKey("miniAlwaysOnTop"))
        nativeWindow->setMiniAlwaysOnTop(body->GetBool("miniAlwaysOnTop"));
}

// Returns a copy of the reference taken under the lock, because OnAfterCreated and OnBeforeClose
// change it. The result is null before creation and after close.
CefRefPtr<CefBrowser> WindowManager::getBrowser()
{
    std::lock_guard<std::mutex> guard(browserLock);
    return browser;
}

// Null when there is no browser or no host.
HWND WindowManager::getWindowHandle()
{
    CefRefPtr<CefBrowser> current = getBrowser();
    CefRefPtr<CefBrowserHost> host = current ? current->GetHost() : nullptr;
    return host ? host->GetWindowHandle() : nullptr;
}

void WindowManager::bringToForeground()
{
    if (nativeWindow)
        nativeWindow->bringToForeground();
}

void WindowManager::restoreFullSize()
{
    if (nativeWindow)
        nativeWindow->restoreFullSize();
}

void WindowManager::OnAfterCreated(CefRefPtr<CefBrowser> created)
{
    // Only the first browser of the run is the main browser; browser identifiers start at 1.
    std::lock_guard<std::mutex> guard(browserLock);
    // browserId keeps the first identifier even after OnBeforeClose clears browser, so no later
    // browser is ever adopted. For example, the first browser with id 1 sets browserId to 1; after
    // it closes, browser is null but browserId is still 1, so the call returns.
    if (browser || browserId != 0)
        return;
    browser = created;
    browserId = created->GetIdentifier();
}

bool WindowManager::DoClose(CefRefPtr<CefBrowser> closing)
{
    // A mismatch is only logged; returning false lets the default close go ahead.
    if (closing->GetIdentifier() != browserId)
        KELVRA_LOG(Logging::WARNING, windowManagerCategory, "wrongBrowserIdEvent")
            .field("actual", closing->GetIdentifier())
            .field("expected", browserId);
    return false;
}

void WindowManager::OnBeforeClose(CefRefPtr<CefBrowser> closing)
{
    if (closing->GetIdentifier() != browserId)
        KELVRA_LOG(Logging::WARNING, windowManagerCategory, "wrongBrowserIdEvent")
            .field("actual", closing->GetIdentifier())
            .field("expected", browserId);
    // After this, getBrowser returns null, so a later closeBrowser only asks the window to quit.
    std::lock_guard<std::mutex> guard(browserLock);
    browser = nullptr;
}

// No popup browser is ever made: a web address goes to the system browser, anything else is refused.
bool WindowManager::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& targetUrl,
                                  const CefString&, const CefPopupFeatures&, CefWindowInfo&, CefRefPtr<CefClient>&,
                                  CefBrowserSettings&, bool*)
{
    const QString url = Ipc::toQString(targetUrl);
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "") << "Popup window requested to open url: " << url;
    // Returning true cancels the popup in every case; an empty URL is cancelled without any log
    // beyond the request.
    if (url.isEmpty())
        return true;
    // The scheme test runs on the decoded URL, while the original encoded text is what goes to
    // openEncodedUrl.
    if (!isOpenableUrl(ExternalDesktopServices::decodedUrl(url))) {
        KELVRA_LOG(Logging::WARNING, windowManagerCategory, "popupUrlRefused").field("url", url);
        return true;
    }
    App* app = App::instance();
    // If there is no App or no desktop services, the URL is dropped and the popup is still
    // cancelled.
    if (CefRefPtr<ExternalDesktopServices> services = app ? app->getExternalDesktopServices() : nullptr)
        services->openEncodedUrl(url);
    return true;
}

void WindowManager::OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, TransitionType)
{
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "startLoadingWebAppTimestamp")
        .field("mSecs", static_cast<qlonglong>(App::msecsSinceStart()));
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "") << "OnLoadStart URL: " << Ipc::toQString(frame->GetURL());
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "") << "OnLoadStart is main frame: " << (frame->IsMain() ? 1 : 0);
}

void WindowManager::OnLoadEnd(CefRefPtr<CefBrowser> loaded, CefRefPtr<CefFrame> frame, int httpStatusCode)
{
    const CefString url = frame->GetURL();
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "loadWebAppStatusCode").field("httpStatusCode", httpStatusCode);
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "") << "OnLoadEnd URL: " << Ipc::toQString(url);
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "") << "OnLoadEnd is main frame: " << (frame->IsMain() ? 1 : 0);
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "finishedLoadingWebAppTimestamp")
        .field("msecs", static_cast<qlonglong>(App::msecsSinceStart()));
    // Only the main frame of pages under the start URL affects the window; subframes and other
    // sites are ignored.
    if (!isWebAppUrl(url) || !frame->IsMain())
        return;
    // The sad-cloud page and file URLs are exempt from the status check, so loading the error page
    // cannot trigger another error page. For example, a 404 for the start URL shows the error
    // page, while a file URL is never treated as failed whatever its status.
    const bool failed = !isSadCloudPageUrl(url) && httpStatusCode != 200 && !isFileUrl(url);
    if (failed) {
        showSadCloudPage(loaded);
        return;
    }
    // The window is created hidden and first shown here, once the web application has loaded.
    restoreFullSize();
    bringToForeground();
}

void WindowManager::OnLoadError(CefRefPtr<CefBrowser> failedBrowser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                                const CefString& errorText, const CefString& failedUrl)
{
    KELVRA_LOG(Logging::ERROR, windowManagerCategory, "ResourceLoadError")
        .field("errorCode", static_cast<int>(errorCode))
        .field("errorText", Ipc::toQString(errorText))
        .field("url", Ipc::toQString(failedUrl));
    // Uses the same filter as OnLoadEnd. The error page's own URL also begins with the start URL,
    // so it passes this test.
    if (isWebAppUrl(failedUrl) && frame->IsMain())
        showSadCloudPage(failedBrowser);
}

bool WindowManager::isWebAppUrl(const CefString& url) const
{
    return urlTest(url, "exceptionCheckingWebAppUrl", "Kelvra::WindowManager::isWebAppUrl",
                   [this](const std::wstring& text) { return boost::algorithm::istarts_with(text, wide(startUrl)); });
}

bool WindowManager::isSadCloudPageUrl(const CefString& url) const
{
    // Case-insensitive match anywhere in the URL, not just at the end.
    return urlTest(url, "exceptionCheckingSadCloudUrl", "Kelvra::WindowManager::isSadCloudPageUrl",
                   [](const std::wstring& text) { return boost::algorithm::icontains(text, L"?sadCloud=true"); });
}

bool WindowManager::isFileUrl(const CefString& url) const
{
    return urlTest(url, "exceptionCheckingWebAppUrl", "Kelvra::WindowManager::isFileUrl",
                   [](const std::wstring& text) { return boost::algorithm::istarts_with(text, L"file://"); });
}

CefString WindowManager::sadCloudPageUrl() const
{
    // Plain concatenation, so the result always begins with startUrl and passes isWebAppUrl.
    return CefString(startUrl.ToString16() + u"?sadCloud=true");
}

std::string WindowManager::sadCloudPageHtml()
{
    // The link's target='_blank' makes a click request a popup, and OnBeforePopup passes http and
    // https links on to the system browser.
    const QString startLink = QStringLiteral("<a href='") + customerServiceLink() + QStringLiteral("' target='_blank'>");
    // The startLink and endLink parameters wrap part of the localized sentence in the link.
    const QString subText = localized("OnLoadError_SubText",
        {{u"startLink", startLink.toStdU16String()}, {u"endLink", u"</a>"}});
    return (pageTemplate(false) + localized("OnLoadError_Text") + QStringLiteral("</p><p class='subText'>") + subText
            + QStringLiteral("</p></div></div></body></html>"))
        .toStdString();
}

std::string WindowManager::crashPageHtml()
{
    // Declares the UTF-16 charset because showCrashPage delivers this text as UTF-16 bytes in a
    // data URL.
    return (pageTemplate(true) + localized("Renderer_Crash_Text") + QStringLiteral("</p><p class='subText'>")
            + localized("Renderer_Crash_Subtext") + QStringLiteral("<a href='") + customerServiceLink()
            + QStringLiteral("' target='_blank'>&nbsp") + localized("Crash_ContactUs")
            + QStringLiteral("</a></p></div></div></body></html>"))
        .toStdString();
}

// The text's UTF-16 code units in little-endian order, Base64-encoded.
std::string WindowManager::makeDataUrl(const std::u16string& text)
{
    // Worked example: the text "A" (unit 0x0041) becomes the bytes 0x41 0x00, which Base64 encodes
    // as "QQA=".
    QByteArray bytes;
    bytes.reserve(static_cast<int>(text.size() * 2));
    for (char16_t unit : text) {
        bytes.append(static_cast<char>(unit & 0xFF));
        bytes.append(static_cast<char>((unit >> 8) & 0xFF));
    }
    return "data:text/html;charset=utf-16;base64," + bytes.toBase64().toStdString();
}

void WindowManager::showSadCloudPage(CefRefPtr<CefBrowser> target)
{
    // The HTML is loaded under sadCloudPageUrl, so the OnLoadEnd that follows recognises it by its
    // marker and does not treat it as a failure. The mini size is disabled while the error page is
    // shown.
    if (target)
        target->GetMainFrame()->LoadString(CefString(sadCloudPageHtml()), sadCloudPageUrl());
    if (nativeWindow)
        nativeWindow->disableMiniSize();
}

void WindowManager::showCrashPage(CefRefPtr<CefBrowser> target)
{
    // crashPageHtml returns UTF-8 text, so it is passed back through QString to get the UTF-16
    // units that makeDataUrl encodes.
    const std::u16string html = QString::fromStdString(crashPageHtml()).toStdU16String();
    if (target)
        target->GetMainFrame()->LoadURL(CefString(makeDataUrl(html)));
    if (nativeWindow)
        nativeWindow->disableMiniSize();
}

void WindowManager::switchToMiniPlayer()
{
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "goToMiniPlayerCmd");
    if (!nativeWindow)
        return;
    // When the mini size is disabled, the command is only logged.
    if (nativeWindow->isMiniSizeEnabled())
        nativeWindow->showMiniSize();
    else
        KELVRA_LOG(Logging::INFO, windowManagerCategory, "gotToMiniBlockedDueToMiniDisabled");
}

void WindowManager::switchToFullPlayer()
{
    // Does nothing unless the window size is known and currently in mini mode.
    if (!nativeWindow || !nativeWindow->getWindowSize() || !nativeWindow->getWindowSize()->isMiniMode)
        return;
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "goToFullPlayerCmd");
    nativeWindow->showFullSize(true);
}

void WindowManager::disableMiniPlayer(CefRefPtr<CefProcessMessage> message)
{
    CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    // A missing dictionary or a false flag enables the mini size, so only an explicit true
    // disables it.
    const bool disabled = body && body->GetBool("disabled");
    KELVRA_LOG(Logging::INFO, windowManagerCategory, "disableMiniPlayerCmd").field("disableFlag", disabled);
    if (!nativeWindow)
        return;
    if (disabled)
        nativeWindow->disableMiniSize();
    else
        nativeWindow->enableMiniSize();
}

void WindowManager::shutdown()
{
    closeBrowser();
}

void WindowManager::closeBrowser()
{
    // CloseBrowser(false) lets the page run its unload handling rather than forcing the close.
    // closeAndQuit is then called at once, without waiting for OnBeforeClose.
    if (CefRefPtr<CefBrowser> current = getBrowser()) {
        if (CefRefPtr<CefBrowserHost> host = current->GetHost())
            host->CloseBrowser(false);
    }
    if (nativeWindow)
        nativeWindow->closeAndQuit();
}

} // namespace Kelvra
