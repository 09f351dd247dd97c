/*
 * Builds and runs the one application object of each process. The constructor sets the Qt
 * application identity and records the instance. init starts logging and local storage, and in the
 * browser process it also starts the browser framework, cross-instance messaging and signal
 * handling. The framework then calls OnBeforeCommandLineProcessing, which makes the browser or
 * render handler that the Get*Handler methods return. Shut-down has two steps: startShutdown lets
 * Qt and the thread pool finish and closes the browser, whose close ends run's loop; shutdown then
 * drops the handlers, stops the logger and shuts the framework down.
 */
#include "app/App.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThreadPool>

#include "app/BrowserProcess.h"
#include "app/Gpu.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Render/RenderProcess.h"
#include "app/Window/WindowManager.h"
#include "desktop/ExternalDesktopServices.h"
#include "native/Util/Deployment.h"
#include "native/Util/Globalization.h"
#include "native/Util/LogSinks/AppLogger.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramVersion.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinDamage.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/WindowsVersionUtil.h"
#include "storage/LocalStorage.h"
#include "web/CustomSchemeHandlerFactory.h"

namespace Kelvra {

namespace {

const char* const appCategory = "KelvraApp";
// Set during static initialization, so msecsSinceStart counts from about when the process loaded,
// not from when App was made.
const QDateTime processStartTime = QDateTime::currentDateTime();
// Atomic so that instance() can be read from any thread.
std::atomic<App*> g_instance{nullptr};
// Holds -1 until the pipe is made. A valid read end also marks the handlers as installed, so a
// second call installs nothing.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    // The handler only writes one byte. errno is restored because a failed write would otherwise
    // change it under the code the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP run the kill command's orderly shut-down (the log closed, the window
// placement stored, the socket and lock released); the handler only wakes the main thread for it.
void shutDownOnTerminationSignals(App& app)
{
    // If the pipe already exists or cannot be made, no handler is installed and the signals keep
    // their default action. Non-blocking keeps the handler's write from stalling on a full pipe
    // and lets the drain loop below stop once the pipe is empty.
    if (terminationPipe[0] >= 0 || ::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &app);
    // Runs on the main thread. Draining every byte folds several signals into one wake-up; any
    // repeat that still reaches startShutdown is turned away there by m_shutdownInProgress.
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char bytes[16];
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) { }
        KELVRA_LOG(Logging::INFO, appCategory, "terminationSignal");
        app.startShutdown();
    });
    struct sigaction action { };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by one of these signals resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

App::App(int& argc, char** argv)
    : QtSingleCoreApplication(QStringLiteral("Orvane Music"), argc, argv)
    , m_version(QString::fromLatin1(programVersion))
    , m_shortVersion(QString::fromLatin1(programVersion))
    , m_buildNumber(QStringLiteral("1350"))
    , m_productName(QStringLiteral("Orvane Music"))
    , m_schemeHandlerFactory(new CustomSchemeHandlerFactory())
{
    QCoreApplication::setOrganizationName(QString::fromStdU16String(Deployment::organisationName()));
    QCoreApplication::setOrganizationDomain(QString::fromStdU16String(Deployment::makerWebDomain()));
    QCoreApplication::setApplicationName(m_productName);
    QCoreApplication::setApplicationVersion(m_version);
    g_instance.store(this);
}

App::~App()
{
    // The handlers are released while instance() still returns this object.
    m_schemeHandlerFactory = nullptr;
    m_browserProcess = nullptr;
    m_renderProcess = nullptr;
    App* self = this;
    // Clears the pointer only if it still names this object, so a newer App stored since then
    // stays in place.
    g_instance.compare_exchange_strong(self, nullptr);
}

App* App::instance()
{
    return g_instance.load();
}

bool App::init(const CefMainArgs& args)
{
    KELVRA_SCOPED_TIMER("App::init", appCategory);
    // Logging comes first so the later steps can log; local storage is opened in every process
    // kind.
    initializeLogging();
    LocalStorage::instance().initialize(Storage::getLocalStorageDirectory().toStdU16String());
    if (isBrowserProcess()) {
        initializeCef(args);
        connect(this, &QtSingleCoreApplication::messageReceived, this, &App::messageReceivedFromOtherInstance);
        shutDownOnTerminationSignals(*this);
        connect(this, &QtSingleCoreApplication::messageRefused, this, [](const QString& reason) {
            KELVRA_LOG(Logging::ERROR, appCategory, "crossInstanceMessageRefused").field("reason", reason);
        });
    }
    // Runs in every process kind, after the browser process has initialized the framework. init
    // always returns true.
    m_schemeHandlerFactory->registerWithCef();
    return true;
}

void App::initializeLogging()
{
    Logging::instance().setProcessName(QString::fromStdString(processTypeName()));
    // Every process logs damaged store files, but only the browser process gets the browser
    // logger.
    WinStandIn::setDamageReporter([](const std::string& what) {
        KELVRA_LOG(Logging::ERROR, "KelvraStorage", "storeDamaged").field("file", QString::fromStdString(what));
    });
    if (isBrowserProcess())
        Logging::instance().setLogger(std::make_unique<BrowserLogger>());
}

void App::initializeCef(const CefMainArgs& args)
{
    CefSettings settings;
    settings.single_process = false;
    settings.no_sandbox = true;
    settings.windowless_rendering_enabled = false;
    settings.command_line_args_disabled = false;
    settings.cache_path = Ipc::toCefString(Storage::getAppCacheDirectory());
    settings.user_data_path = Ipc::toCefString(Storage::getUserDataDirectory());
    settings.user_agent = buildUserAgent();
    settings.locale = "en_US";
    settings.log_file = Ipc::toCefString(Storage::getLogsDirectory() + QDir::separator() + QStringLiteral("cef_log.txt"));
    settings.log_severity = LOGSEVERITY_INFO;
    settings.uncaught_exception_stack_size = 10;
    settings.background_color = 0xFF262626;
    CefInitialize(args, settings, this, nullptr);
    CefEnableHighDPISupport();

    const CefString imageHost{std::u16string(Deployment::imageContentHost())};
    for (const auto& entry : Globalization::knownHosts()) {
        const CefString origin(u"https://" + entry.first);
        CefAddCrossOriginWhitelistEntry(origin, "https", imageHost, false);
        CefAddCrossOriginWhitelistEntry(origin, "file", CefString(), false);
    }
}

std::string App::userAgentFor(std::int32_t majorVersion, std::int32_t minorVersion, const std::string& cpuType)
{
    // For example, 10, 0, "x64" gives "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36
    // (KHTML, like Gecko)  ", then the program's version token, then " Safari/537.36". Any cpuType
    // other than exactly "x64" leaves out "; WOW64".
    std::string agent = "Mozilla/5.0 ";
    agent += "(Windows NT " + std::to_string(majorVersion) + "." + std::to_string(minorVersion);
    if (cpuType == "x64")
        agent += "; WOW64";
    agent += ")";
    agent += " AppleWebKit/537.36 (KHTML, like Gecko)  ";
    agent += std::string("Kelvra/") + programVersion;
    agent += " Safari/537.36";
    return agent;
}

CefString App::buildUserAgent()
{
    // This is a function-local static, so the probes run once, on the first call, and every later
    // call returns that agent.
    static const CefString agent(userAgentFor(WindowsVersionUtil::probeMajorVersion(),
                                              WindowsVersionUtil::probeMinorVersion(), Orvane::SystemInfo::getCPUType()));
    return agent;
}

void App::OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine)
{
    KELVRA_LOG(Logging::INFO, appCategory, "commandLine") << processType.ToString();
    // Only browser and render processes get a handler object, so the Get*Handler methods return
    // null in every other process kind.
    if (isBrowserProcess()) {
        m_browserProcess = new BrowserProcess();
        if (!Gpu::instance().isEnabled())
            commandLine->AppendSwitch("--disable-gpu");
    } else if (isRenderProcess()) {
        m_renderProcess = new RenderProcess();
    }
}

void App::OnRegisterCustomSchemes(CefSchemeRegistrar* registrar)
{
    // Each scheme the factory names is registered with all six options false.
    for (const CefString& name : m_schemeHandlerFactory->schemeNames())
        registrar->AddCustomScheme(name, false, false, false, false, false, false);
}

CefRefPtr<CefBrowserProcessHandler> App::GetBrowserProcessHandler()
{
    return m_browserProcess.get();
}

CefRefPtr<CefRenderProcessHandler> App::GetRenderProcessHandler()
{
    return m_renderProcess.get();
}

CefRefPtr<BrowserProcess> App::browserProcess() const
{
    return m_browserProcess;
}

CefRefPtr<RenderProcess> App::renderProcess() const
{
    return m_renderProcess;
}

CefRefPtr<WindowManager> App::getWindowManager() const
{
    return m_browserProcess ? m_browserProcess->getWindowManager() : nullptr;
}

CefRefPtr<ExternalDesktopServices> App::getExternalDesktopServices() const
{
    // The browser side's services are preferred; a process with neither handler gets null.
    if (m_browserProcess)
        return m_browserProcess->getExternalDesktopServices();
    return m_renderProcess ? m_renderProcess->getExternalDesktopServices() : nullptr;
}

int App::run()
{
    // Only the browser process runs the framework's loop, which blocks until it is quit. Every
    // other process returns at once; the result is always 0.
    if (isBrowserProcess())
        CefRunMessageLoop();
    else
        KELVRA_LOG(Logging::INFO, appCategory, "skippingRunMessageLoop");
    KELVRA_LOG(Logging::INFO, appCategory, "exitedtRunMessageLoop");
    return 0;
}

void App::startShutdown()
{
    KELVRA_LOG(Logging::INFO, appCategory, "startShutdown");
    // Re-entry, for example from a second termination signal, only logs a warning.
    if (m_shutdownInProgress) {
        KELVRA_LOG(Logging::WARNING, appCategory, "shutdownInProgress");
        return;
    }
    m_shutdownInProgress = true;
    // Qt 5 keeps the signal private; the meta-object system may still emit it.
    QMetaObject::invokeMethod(this, "aboutToQuit", Qt::DirectConnection);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);

    QElapsedTimer timer;
    timer.start();
    // Waits at most 2000 ms for pool tasks; if they are still running, shut-down goes on with a
    // warning.
    if (!QThreadPool::globalInstance()->waitForDone(2000))
        KELVRA_LOG(Logging::WARNING, appCategory, "QThreadPoolNotDone");
    KELVRA_LOG(Logging::INFO, appCategory, "ShutdownThreadWait").field("msecs", static_cast<qlonglong>(timer.elapsed()));

    if (!isBrowserProcess())
        return;
    // The browser's close ends the loop through the handler's OnBeforeClose. Without a browser to
    // close (none made yet, or no handler) the loop is ended here, after the window was put away.
    CefRefPtr<WindowManager> manager = getWindowManager();
    // Read before closeBrowser, because whether a browser existed decides who ends the loop.
    const bool browserToClose = manager && manager->getBrowser();
    if (manager)
        manager->closeBrowser();
    if (browserToClose)
        return;
    // With no browser to close, the browser process object ends the loop itself; without that
    // object, the loop is quit directly.
    if (m_browserProcess)
        m_browserProcess->shutDownWithoutBrowser();
    else
        CefQuitMessageLoop();
}

void App::shutdown()
{
    // The handlers are released first, then queued events are flushed and the logger is stopped.
    m_browserProcess = nullptr;
    m_renderProcess = nullptr;
    KELVRA_LOG(Logging::INFO, appCategory, "cefShutdown");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    Logging::instance().stopLogger();
    // The render side's channel ends here, in order, rather than in the static destructors at exit,
    // when its I/O threads could still be writing into buffers that are already freed.
    if (isRenderProcess())
        Ipc::ProcessMessageRouter::instance().shutdown();
    // In the browser process the framework is shut down last, and the events it posted while
    // closing are then processed.
    if (isBrowserProcess()) {
        CefShutdown();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void App::reportMetric(const CefString& actionName, int timestamp, CefRefPtr<CefDictionaryValue> additionalInfo)
{
    // The browser side hands metrics to the metric reporter, which does not exist yet: they are dropped.
    if (!isRenderProcess())
        return;
    // The other process always receives all three keys: a null additionalInfo is sent as an empty
    // dictionary.
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("actionName", actionName);
    body->SetInt("timestamp", timestamp);
    body->SetDictionary("additionalInfo", additionalInfo ? additionalInfo : CefDictionaryValue::Create());
    Ipc::sendMessageToOtherProcess(body, "SendReportClientActionMetric_TavrenMetricReporter");
}

std::int64_t App::msecsSinceStart()
{
    // Measured on the wall clock from processStartTime, so a clock change since start shifts the
    // result.
    return processStartTime.msecsTo(QDateTime::currentDateTime());
}

} // namespace Kelvra
