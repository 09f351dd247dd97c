/*
 * Builds and ends the browser process's part of the program. OnContextInitialized sets up the
 * shared services in a fixed order and opens the main browser once a web domain is known, at once
 * or later from an internationalisation update. createBrowser picks the start address, creates the
 * handlers that the CEF getters hand back, and starts the Qt loop manager. When the main browser
 * closes, or shutDownWithoutBrowser is called, shutDownServices runs once: render processes end
 * and their pipe drains before the router, event handlers and library are released, and then the
 * message loop quits.
 */
#include "app/BrowserProcess.h"

#include "app/Ipc/Worker.h"

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegExp>
#include <QStringList>
#include <QVariantList>

#include "app/App.h"
#include "app/BrowserHandlers.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Render/QtLoopManager.h"
#include "app/RequestHandler.h"
#include "app/Window/WindowManagerWin.h"
#include "audio/AudioEngine.h"
#include "bridge/HelperMonitor.h"
#include "desktop/ExternalDesktopServices.h"
#include "desktop/DragHandler.h"
#include "desktop/Internationalization.h"
#include "library/MusicLibrary.h"
#include "web/HTTPResourceFilter.h"
#include "web/HTTPResourceProxy.h"
#include "web/WebBundle.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/ShutdownHandler.h"
#include "native/Util/Globalization.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "storage/ContentCache.h"
#include "storage/LocalStorage.h"
#include "services/AccountManager.h"
#include "services/CookieExchangeClient.h"
#include "services/MarketplaceSettings.h"

namespace Kelvra {

namespace {

const char* const browserProcessCategory = "BrowserProcess";
// How long the render process is given to end at shut-down, and its pipe to be read to the end.
constexpr std::chrono::milliseconds renderProcessEndLimit{5000};
// Milliseconds the pipe may go on draining once the render processes have ended.
constexpr qint64 pipeDrainLimitMs = 1000;
const QString webAppPath = QStringLiteral("/kelvra/webapp/index.html");

// The text is converted by fromStdU16String, that is as UTF-16 code units.
QString toQString(const Foundation::StringImpl& text)
{
    return QString::fromStdU16String(text);
}

// The production domain for US English, used when no domain is stored.
Foundation::StringImpl defaultProductionDomain()
{
    return Globalization::GetDomain(Globalization::PRODUCTION, Globalization::en_US);
}

} // namespace

QStringList signedUrlPatterns()
{
    // Handed whole, in this order, to the HTTPS filter in initializeRequestHandler.
    return {
        QStringLiteral("*/tavren/*"),
        QStringLiteral("*/tavren/2011-06-01/*"),
        QStringLiteral("*/tavrenGamma/*"),
        QStringLiteral("*/tavrenGamma/2011-06-01/*"),
        QStringLiteral("*trackinsight.orvane*.*"),
        QStringLiteral("*trackinsight-preprod.orvane*.*"),
        QStringLiteral("*api.orvane*.*"),
        QStringLiteral("*/corvelle/accounts/*"),
        QStringLiteral("*/corvelle/accountsGamma/*"),
        QStringLiteral("*/corvelle/playlists/*"),
        QStringLiteral("*/kvtp/*"),
        QStringLiteral("*/quarn/*"),
        QStringLiteral("*/payments-portal/*"),
        QStringLiteral("*/brelt/compartments/*"),
        QStringLiteral("*/hoxley/compartments/*"),
        QStringLiteral("*/auth/token"),
        QStringLiteral("*/marrowbyratings/*"),
        QStringLiteral("*ratings-preprod.orvane*.*"),
        QStringLiteral("*music.orvane*.*"),
        QStringLiteral("*/music/subscriptions/*"),
        QStringLiteral("*/losk/*"),
    };
}

// KELVRA_START equal to exactly "preprod" selects the pre-production domain; any other value, or
// none, uses the current domain. When that is empty, the production default is stored as current
// and used, so a later start finds it.
CefString getStartupUrl()
{
    const QString start = qEnvironmentVariable("KELVRA_START");
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "") << "Startup Environment Variable: " << start;
    Internationalization& internationalization = Internationalization::instance();
    QString domain;
    if (start == QLatin1String("preprod")) {
        domain = toQString(internationalization.getPreProdDomain());
    } else {
        domain = toQString(internationalization.getCurrentDomain());
        if (domain.isEmpty()) {
            internationalization.setCurrentDomain(defaultProductionDomain());
            domain = toQString(defaultProductionDomain());
        }
    }
    return startUrlOnDomain(domain);
}

CefString startUrlOnDomain(const QString& domain)
{
    return Ipc::toCefString(QStringLiteral("https://") + domain + webAppPath);
}

BrowserProcess::BrowserProcess() = default;

BrowserProcess::~BrowserProcess() = default;

// The browser opens here only when a domain is known; otherwise initializeMembers has subscribed,
// and onInternationalizationUpdate opens it later.
void BrowserProcess::OnContextInitialized()
{
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "");
    initializeMembers();
    if (Internationalization::instance().isInitialized())
        createBrowser();
}

void BrowserProcess::initializeMembers()
{
    KELVRA_SCOPED_TIMER("BrowserProcess::initializeMembers", browserProcessCategory);
    // The instance calls whose results are dropped create each singleton here, so every one of
    // them exists before the browser opens.
    Ipc::ProcessMessageRouter::instance().init();
    MarketplaceSettings::instance();
    initializeRequestHandler();
    m_accountManager = new AccountManager();
    LocalStorage::instance();
    ContentCache::instance();
    MusicLibrary::instance()->initialize();
    // The task holds a counted reference, so this object outlives the queued call on the upload
    // thread.
    CefRefPtr<BrowserProcess> self(this);
    Event::Dispatcher::post(Event::UPLOAD_THREAD, Event::Task([self] { self->initializeAudioParser(); }));
    if (!Internationalization::instance().isInitialized()) {
        // The connection is kept in a member so that it can be dropped once the browser exists;
        // the handler runs on the UI thread.
        m_internationalizationConnection = Event::subscribeOnThread(
            Internationalization::updateTopic, [this](const Event::Arguments&) { onInternationalizationUpdate(); },
            Event::UI_THREAD);
    }
}

// Local files are decoded in this process too, so the audio engine comes up here once.
void BrowserProcess::initializeAudioParser()
{
    Logging::ScopedMicroTimer timer("Audio::Init()", KELVRA_FUNCTION.toStdString(), browserProcessCategory, __LINE__);
    Audio::Init();
}

// The browser waits for a web domain: the stored one, or the first start's choice.
void BrowserProcess::onInternationalizationUpdate()
{
    // Updates that still carry no domain, and any after the browser exists, are ignored. Resetting
    // the connection stops further calls.
    if (Internationalization::instance().getCurrentDomain().empty() || m_browserCreated)
        return;
    m_internationalizationConnection.reset();
    createBrowser();
}

// The program's own resource handlers: album art (with the image cache, asked first once it is
// there), then the web bundle, which serves the start page. The https filter signs the requests to
// the maker's services.
void BrowserProcess::initializeRequestHandler()
{
    CefRefPtr<RequestHandler> handler = new RequestHandler();
    WebBundleLocation::instance();
    handler->addResourceHandlerFactory(new WebBundleResourceHandler());
    CefRefPtr<HTTPResourceFilter> filter = new HTTPResourceFilter();
    filter->setUrlPatterns(signedUrlPatterns());
    handler->addResourceLoadFilter(filter.get());
    // Store pages sent to the US store get the account's sign-in cookies there first.
    HTTPResourceProxy::setCookieExchangeFactory([](std::function<void()> completion) {
        return CefRefPtr<HTTPResourceProxy::CookieExchange>(
            new Account::CookieExchangeClient([completion](bool) { completion(); }));
    });
    // Until this assignment GetRequestHandler returns a null pointer.
    m_requestHandler = handler;
}

void BrowserProcess::createBrowser()
{
    KELVRA_SCOPED_TIMER("BrowserProcess::createBrowser", browserProcessCategory);
    // Set first, so onInternationalizationUpdate, which checks this flag, does not open a second
    // browser.
    m_browserCreated = true;
    const CefString url = getStartupUrl();
    m_contextMenuHandler = new ContextMenuHandler();
    m_displayHandler = new DisplayHandler();
    m_jsDialogHandler = new JSDialogHandler();
    // The window manager also serves as the load handler and receives the life-span callbacks
    // forwarded below.
    m_windowManager = new WindowManagerWin(url);
    m_externalDesktopServices = new BrowserExternalDesktopServicesWin();

    CefBrowserSettings settings;
    settings.plugins = STATE_DISABLED;
    settings.web_security = STATE_DISABLED;
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "") << "Web security is disabled";
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "CreateBrowser")
        .field("url", Ipc::toQString(url))
        .field("mSecs", static_cast<qlonglong>(App::msecsSinceStart()));
    // CEF creates the browser asynchronously; OnAfterCreated later hands it to the window manager.
    CefBrowserHost::CreateBrowser(m_windowManager->getWindowInfo(), this, url, settings, nullptr);

    CefRefPtr<QtLoopManager> loopManager = new QtLoopManager();
    loopManager->startBrowserLoop();
}

void BrowserProcess::OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine)
{
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "");
    const QStringList arguments = QCoreApplication::arguments();
    // QStringList::indexOf with a QRegExp needs the whole argument to match, so
    // "--waitDebugger=render" is copied to the child's command line but "--waitDebugger=render2"
    // is not; only the first match is passed on.
    const int found = arguments.indexOf(QRegExp("--waitDebugger=([a-zA-Z]+)", Qt::CaseSensitive));
    if (found >= 0)
        commandLine->AppendArgument(Ipc::toCefString(arguments.at(found)));
}

// Each render process receives this program's arguments except the program path at index 0, as
// string values in extraInfo.
void BrowserProcess::OnRenderProcessThreadCreated(CefRefPtr<CefListValue> extraInfo)
{
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "");
    HelperMonitor::start();
    QVariantList arguments;
    const QStringList own = QCoreApplication::arguments();
    for (int index = 1; index < own.size(); ++index)
        arguments.append(own.at(index));
    Ipc::QtVariantListToCefValueList(arguments, extraInfo);
}

CefRefPtr<CefContextMenuHandler> BrowserProcess::GetContextMenuHandler()
{
    return m_contextMenuHandler.get();
}

CefRefPtr<CefDisplayHandler> BrowserProcess::GetDisplayHandler()
{
    return m_displayHandler.get();
}

CefRefPtr<CefJSDialogHandler> BrowserProcess::GetJSDialogHandler()
{
    return m_jsDialogHandler.get();
}

CefRefPtr<CefLoadHandler> BrowserProcess::GetLoadHandler()
{
    return m_windowManager.get();
}

CefRefPtr<CefRequestHandler> BrowserProcess::GetRequestHandler()
{
    return m_requestHandler.get();
}

CefRefPtr<WindowManager> BrowserProcess::getWindowManager() const
{
    return m_windowManager.get();
}

CefRefPtr<ExternalDesktopServices> BrowserProcess::getExternalDesktopServices() const
{
    return m_externalDesktopServices.get();
}

CefRefPtr<RequestHandler> BrowserProcess::getRequestHandler() const
{
    return m_requestHandler;
}

void BrowserProcess::OnAfterCreated(CefRefPtr<CefBrowser> browser)
{
    if (m_windowManager)
        m_windowManager->OnAfterCreated(browser);
}

// With no window manager, false is returned, which lets CEF go on with the close.
bool BrowserProcess::DoClose(CefRefPtr<CefBrowser> browser)
{
    return m_windowManager ? m_windowManager->DoClose(browser) : false;
}

// Without a window manager to take it, a popup is cancelled.
bool BrowserProcess::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   const CefString& targetUrl, const CefString& targetFrameName,
                                   cef_window_open_disposition_t, bool, const CefPopupFeatures& popupFeatures,
                                   CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                                   CefBrowserSettings& settings, bool* noJavascriptAccess)
{
    if (!m_windowManager)
        return true;
    return m_windowManager->OnBeforePopup(browser, frame, targetUrl, targetFrameName, popupFeatures, windowInfo,
                                          client, settings, noJavascriptAccess);
}

void BrowserProcess::OnBeforeClose(CefRefPtr<CefBrowser> browser)
{
    shutDownServices(browser);
    // Ends the CEF message loop once the services are down.
    CefQuitMessageLoop();
}

void BrowserProcess::shutDownWithoutBrowser()
{
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "shutdownWithoutBrowser");
    shutDownServices(nullptr);
    CefQuitMessageLoop();
}

void BrowserProcess::shutDownServices(CefRefPtr<CefBrowser> browser)
{
    // The flag keeps the shut-down to one run even if both the close callback and
    // shutDownWithoutBrowser reach it.
    if (m_servicesShutDown)
        return;
    m_servicesShutDown = true;
    endRenderProcesses();
    // The router stops only after the pipe has drained; the window manager hears of the close
    // last, and only when there is a browser.
    Ipc::ProcessMessageRouter::instance().shutdown();
    Event::ShutdownHandler::instance().shutdown();
    MusicLibrary::instance()->release();
    if (m_requestHandler)
        m_requestHandler->clearResourceHandlerFactories();
    // Passing nullptr replaces the factory set in initializeRequestHandler.
    HTTPResourceProxy::setCookieExchangeFactory(nullptr);
    if (m_windowManager && browser)
        m_windowManager->OnBeforeClose(browser);
    stopHelperIfDisabled();
}

// The render process ends first, while the pipe and the log still take its last records.
void BrowserProcess::endRenderProcesses()
{
    Ipc::Worker::expectPeerEnd(true);
    if (!CefStandIn::endRenderProcesses(renderProcessEndLimit))
        KELVRA_LOG(Logging::WARNING, browserProcessCategory, "renderProcessKilled")
            << "The render process did not end in time and was killed.";
    // Its last records may still be in the pipe: the channel is let go once it has read to the end.
    QElapsedTimer waited;
    waited.start();
    // Polls every 5 ms while the router stays connected, for at most 1000 ms; after that,
    // shut-down goes on regardless.
    while (Ipc::ProcessMessageRouter::instance().isConnected() && waited.elapsed() < pipeDrainLimitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The dragged files are recorded with DragHandler; a null dragData gives an empty list. Returning
// false lets CEF go on with its default drag handling.
bool BrowserProcess::OnDragEnter(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> dragData, cef_drag_operations_mask_t)
{
    std::vector<CefString> names;
    if (dragData)
        dragData->GetFileNames(names);
    DragHandler::Paths files;
    for (const CefString& name : names)
        files.emplace_back(name.ToString());
    DragHandler::instance().setFilesDraggedToBrowser(files);
    KELVRA_LOG(Logging::INFO, browserProcessCategory, "filesDraggedToApp").field("numFiles", static_cast<int>(names.size()));
    return false;
}

} // namespace Kelvra
