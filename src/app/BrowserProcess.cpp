#include "app/BrowserProcess.h"

#include <QCoreApplication>
#include <QRegExp>
#include <QStringList>
#include <QVariantList>

#include "app/App.h"
#include "app/BrowserHandlers.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Render/QtLoopManager.h"
#include "bridge/HelperMonitor.h"
#include "native/Util/Event/ShutdownHandler.h"
#include "native/Util/Globalization.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "storage/ContentCache.h"
#include "storage/LocalStorage.h"

namespace Kelvra {

namespace {

const char* const category = "BrowserProcess";
const QString webAppPath = QStringLiteral("/kelvra/webapp/index.html");

QString toQString(const Foundation::StringImpl& text)
{
    return QString::fromStdU16String(text);
}

// Until the internationalisation data exists, the current domain is the default production domain.
Foundation::StringImpl defaultProductionDomain()
{
    return Globalization::GetDomain(Globalization::PRODUCTION, Globalization::en_US);
}

} // namespace

CefString getStartupUrl()
{
    const QString start = qEnvironmentVariable("KELVRA_START");
    KELVRA_LOG(Logging::INFO, category, "") << "Startup Environment Variable: " << start;
    const QString domain = start == QLatin1String("preprod")
        ? toQString(Globalization::preProductionHost(defaultProductionDomain()))
        : toQString(defaultProductionDomain());
    return Ipc::toCefString(QStringLiteral("https://") + domain + webAppPath);
}

BrowserProcess::BrowserProcess() = default;

BrowserProcess::~BrowserProcess() = default;

void BrowserProcess::OnContextInitialized()
{
    KELVRA_LOG(Logging::INFO, category, "");
    initializeMembers();
    createBrowser();
}

void BrowserProcess::initializeMembers()
{
    KELVRA_SCOPED_TIMER("BrowserProcess::initializeMembers", category);
    Ipc::ProcessMessageRouter::instance().init();
    LocalStorage::instance();
    ContentCache::instance();
}

void BrowserProcess::createBrowser()
{
    KELVRA_SCOPED_TIMER("BrowserProcess::createBrowser", category);
    m_browserCreated = true;
    const CefString url = getStartupUrl();
    m_contextMenuHandler = new ContextMenuHandler();
    m_displayHandler = new DisplayHandler();
    m_jsDialogHandler = new JSDialogHandler();

    CefBrowserSettings settings;
    settings.plugins = STATE_DISABLED;
    settings.web_security = STATE_DISABLED;
    KELVRA_LOG(Logging::INFO, category, "") << "Web security is disabled";
    KELVRA_LOG(Logging::INFO, category, "CreateBrowser")
        .field("url", Ipc::toQString(url))
        .field("mSecs", static_cast<qlonglong>(App::msecsSinceStart()));
    CefBrowserHost::CreateBrowser(CefWindowInfo(), this, url, settings, nullptr);

    CefRefPtr<QtLoopManager> loopManager = new QtLoopManager();
    loopManager->startBrowserLoop();
}

void BrowserProcess::OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine)
{
    KELVRA_LOG(Logging::INFO, category, "");
    const QStringList arguments = QCoreApplication::arguments();
    const int found = arguments.indexOf(QRegExp("--waitDebugger=([a-zA-Z]+)", Qt::CaseSensitive));
    if (found >= 0)
        commandLine->AppendArgument(Ipc::toCefString(arguments.at(found)));
}

void BrowserProcess::OnRenderProcessThreadCreated(CefRefPtr<CefListValue> extraInfo)
{
    KELVRA_LOG(Logging::INFO, category, "");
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

// Without a window manager to take it, a popup is cancelled.
bool BrowserProcess::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                                   cef_window_open_disposition_t, bool, const CefPopupFeatures&, CefWindowInfo&,
                                   CefRefPtr<CefClient>&, CefBrowserSettings&, bool*)
{
    return true;
}

void BrowserProcess::OnBeforeClose(CefRefPtr<CefBrowser>)
{
    shutDownServices();
    CefQuitMessageLoop();
}

void BrowserProcess::shutDownWithoutBrowser()
{
    KELVRA_LOG(Logging::INFO, category, "shutdownWithoutBrowser");
    shutDownServices();
    CefQuitMessageLoop();
}

void BrowserProcess::shutDownServices()
{
    if (m_servicesShutDown)
        return;
    m_servicesShutDown = true;
    Ipc::ProcessMessageRouter::instance().shutdown();
    Event::ShutdownHandler::instance().shutdown();
    stopHelperIfDisabled();
}

bool BrowserProcess::OnDragEnter(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> dragData, cef_drag_operations_mask_t)
{
    std::vector<CefString> names;
    if (dragData)
        dragData->GetFileNames(names);
    KELVRA_LOG(Logging::INFO, category, "filesDraggedToApp").field("numFiles", static_cast<int>(names.size()));
    return false;
}

} // namespace Kelvra
