// The application object: its user agent, the command-line and scheme callbacks of the framework, the
// framework's initialisation (settings, high DPI, whitelist), the message loop and the ordered
// shut-down.

#include "app/App.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/BrowserProcess.h"
#include "app/Gpu.h"
#include "app/ProcessType.h"
#include "app/Render/RenderProcess.h"
#include "native/Util/Deployment.h"
#include "native/Util/Globalization.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/SystemInfo.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinVersion.h"
#include "web/CustomSchemeHandlerFactory.h"

namespace {

using AppTestSupport::AppFixture;
using Kelvra::App;

// Copies the argv of the command line, program first, into UTF-8 strings, so that whole command
// lines can be compared with EXPECT_EQ.
std::vector<std::string> argvOf(CefRefPtr<CefCommandLine> commandLine)
{
    std::vector<CefString> argv;
    commandLine->GetArgv(argv);
    std::vector<std::string> texts;
    for (const CefString& element : argv)
        texts.push_back(element.ToString());
    return texts;
}

// Holds a program, one switch with a value and one plain argument, so a change to any kind of
// element shows up when argv is compared.
CefRefPtr<CefCommandLine> childLikeCommandLine()
{
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->SetProgram("/opt/orvane/orvane-music");
    commandLine->AppendSwitchWithValue("lang", "en-US");
    commandLine->AppendArgument("play:123");
    return commandLine;
}

// ---- User agent

struct UserAgentCase {
    std::int32_t major;
    std::int32_t minor;
    std::string cpuType;
    std::string expected;
};

// Only the exact lower-case "x64" adds "; WOW64"; "X64" and any other CPU name do not. The version
// appears as major.minor, and the double space before the product token is part of the expected
// text.
TEST(UserAgentTest, NamesTheWindowsVersionAndMarksOnlyX64AsWow64)
{
    const UserAgentCase cases[] = {
        {10, 0, "x64",
         "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko)  Kelvra/6.6.1.1350 Safari/537.36"},
        {10, 0, "x86",
         "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko)  Kelvra/6.6.1.1350 Safari/537.36"},
        {6, 1, "x64",
         "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko)  Kelvra/6.6.1.1350 Safari/537.36"},
        {6, 3, "X64",
         "Mozilla/5.0 (Windows NT 6.3) AppleWebKit/537.36 (KHTML, like Gecko)  Kelvra/6.6.1.1350 Safari/537.36"},
        {10, 0, "Intel Itanium",
         "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko)  Kelvra/6.6.1.1350 Safari/537.36"},
    };
    for (const UserAgentCase& c : cases)
        EXPECT_EQ(App::userAgentFor(c.major, c.minor, c.cpuType), c.expected)
            << c.major << "." << c.minor << " " << c.cpuType;
}

// The first call reads the reported Windows version (6.1 here). A later call returns the same text
// even after the version changes to 10.0, so the first expectation holds only if nothing earlier
// in this process built the agent.
TEST(UserAgentTest, BuiltOnceForTheLifeOfTheProcess)
{
    WinStandIn::setReportedVersion(6, 1, VER_NT_WORKSTATION);
    const std::string first = App::buildUserAgent().ToString();
    // The CPU part comes from getCPUType, so the comparison holds on any machine.
    EXPECT_EQ(first, App::userAgentFor(6, 1, Orvane::SystemInfo::getCPUType()));

    WinStandIn::setReportedVersion(10, 0, VER_NT_WORKSTATION);
    EXPECT_EQ(App::buildUserAgent().ToString(), first) << "a later call must not probe the version again";
}

// ---- Command-line processing

class CommandLineProcessingTest : public AppFixture { };

// In the browser process with the GPU on, the command line is left as it was. A browser handler is
// created and returned by GetBrowserProcessHandler, and no render handler exists.
TEST_F(CommandLineProcessingTest, BrowserProcessGetsItsHandlerAndKeepsTheCommandLineWhileTheGpuIsOn)
{
    startApp();
    ASSERT_TRUE(Kelvra::Gpu::instance().isEnabled());
    CefRefPtr<CefCommandLine> commandLine = childLikeCommandLine();
    // Snapshot of argv taken before the callback, for comparison afterwards.
    const std::vector<std::string> before = argvOf(commandLine);

    app->OnBeforeCommandLineProcessing(CefString(), commandLine);

    EXPECT_EQ(argvOf(commandLine), before);
    ASSERT_NE(app->browserProcess(), nullptr);
    // The framework must receive the same object the app keeps, compared as
    // CefBrowserProcessHandler pointers.
    EXPECT_EQ(app->GetBrowserProcessHandler().get(),
              static_cast<CefBrowserProcessHandler*>(app->browserProcess().get()));
    EXPECT_EQ(app->renderProcess(), nullptr);
    EXPECT_EQ(app->GetRenderProcessHandler(), nullptr);

    // Exactly one info entry for the command line, from the callback.
    const std::vector<TestSupport::LogEntry> records = logs->withEvent("commandLine");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].category, "KelvraApp");
    EXPECT_EQ(records[0].field("function"), "Kelvra>App>OnBeforeCommandLineProcessing");
}

// With the GPU setting off, "--disable-gpu" is appended after all the existing elements.
TEST_F(CommandLineProcessingTest, BrowserProcessDisablesTheGpuWhenTheSettingIsOff)
{
    startApp();
    Kelvra::Gpu::instance().setEnabled(false);
    CefRefPtr<CefCommandLine> commandLine = childLikeCommandLine();
    std::vector<std::string> expected = argvOf(commandLine);
    expected.push_back("--disable-gpu");

    app->OnBeforeCommandLineProcessing(CefString(), commandLine);

    EXPECT_EQ(argvOf(commandLine), expected);
    EXPECT_TRUE(commandLine->HasSwitch("disable-gpu"));
    EXPECT_NE(app->browserProcess(), nullptr);
}

// Each call builds a new handler, and the App keeps no reference to the one it replaced.
TEST_F(CommandLineProcessingTest, ALaterCallReplacesTheBrowserProcessHandler)
{
    startApp();
    app->OnBeforeCommandLineProcessing(CefString(), CefCommandLine::CreateCommandLine());
    CefRefPtr<Kelvra::BrowserProcess> first = app->browserProcess();
    ASSERT_NE(first, nullptr);

    app->OnBeforeCommandLineProcessing(CefString(), CefCommandLine::CreateCommandLine());

    EXPECT_NE(app->browserProcess(), first);
    EXPECT_NE(app->browserProcess(), nullptr);
    // HasOneRef is true when the test's own pointer is the last reference.
    EXPECT_TRUE(first->HasOneRef()) << "the application must let the earlier handler go";
}

// In a render process, even with the GPU off, the command line is never changed. Only a render
// handler exists.
TEST_F(CommandLineProcessingTest, RenderProcessGetsItsHandlerAndNeverAChangedCommandLine)
{
    // The process type is set before startApp, so the app starts as a render process.
    Kelvra::parseProcessType("--type=renderer");
    startApp({"/opt/orvane/orvane-music", "--type=renderer"});
    Kelvra::Gpu::instance().setEnabled(false);
    CefRefPtr<CefCommandLine> commandLine = childLikeCommandLine();
    commandLine->AppendSwitchWithValue("type", "renderer");
    const std::vector<std::string> before = argvOf(commandLine);

    app->OnBeforeCommandLineProcessing("renderer", commandLine);

    EXPECT_EQ(argvOf(commandLine), before);
    EXPECT_FALSE(commandLine->HasSwitch("disable-gpu"));
    ASSERT_NE(app->renderProcess(), nullptr);
    EXPECT_EQ(app->GetRenderProcessHandler().get(),
              static_cast<CefRenderProcessHandler*>(app->renderProcess().get()));
    EXPECT_EQ(app->browserProcess(), nullptr);
    EXPECT_EQ(app->GetBrowserProcessHandler(), nullptr);

    const std::vector<TestSupport::LogEntry> records = logs->withEvent("commandLine");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].category, "KelvraApp");
    EXPECT_EQ(records[0].field("function"), "Kelvra>App>OnBeforeCommandLineProcessing");
    // The log comment carries the process type.
    EXPECT_NE(records[0].line.find("Comment In Log:     renderer"), std::string::npos) << records[0].line;
}

// ---- Custom schemes

TEST_F(CommandLineProcessingTest, EverySchemeOfTheFactoryIsRegisteredWithAllFlagsOff)
{
    // Every scheme name of the factory is registered, in the factory's order and with no extras,
    // and each option flag is false.
    startApp();
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> factory = new Kelvra::CustomSchemeHandlerFactory();
    std::vector<std::string> expected;
    for (const CefString& name : factory->schemeNames())
        expected.push_back(name.ToString());
    // Confirms that the list is not empty and holds at least one known scheme, so the name
    // comparison below cannot pass vacuously.
    ASSERT_NE(std::find(expected.begin(), expected.end(), "credentials"), expected.end());

    CefSchemeRegistrar registrar;
    // Registrations are read back afterwards from CefStandIn::registeredCustomSchemes, not from
    // the registrar.
    app->OnRegisterCustomSchemes(&registrar);

    const std::vector<CefStandIn::CustomScheme> schemes = CefStandIn::registeredCustomSchemes();
    std::vector<std::string> names;
    for (const CefStandIn::CustomScheme& scheme : schemes) {
        names.push_back(scheme.name);
        EXPECT_FALSE(scheme.isStandard) << scheme.name;
        EXPECT_FALSE(scheme.isLocal) << scheme.name;
        EXPECT_FALSE(scheme.isDisplayIsolated) << scheme.name;
        EXPECT_FALSE(scheme.isSecure) << scheme.name;
        EXPECT_FALSE(scheme.isCorsEnabled) << scheme.name;
        EXPECT_FALSE(scheme.isCspBypassing) << scheme.name;
    }
    EXPECT_EQ(names, expected);
}

// ---- Framework initialisation

// Notes what the framework had been asked for when it called back during its initialisation.
class ObservedApp : public App {
public:
    using App::App;
    // Records, at the moment the framework calls back during its initialisation, whether high DPI
    // support is on and how many whitelist entries exist, then hands over to App.
    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override
    {
        ++commandLineCalls;
        highDpiDuringInitialize = CefStandIn::highDpiSupportEnabled();
        whitelistDuringInitialize = CefStandIn::crossOriginWhitelist().size();
        App::OnBeforeCommandLineProcessing(processType, commandLine);
    }

    int commandLineCalls = 0;
    // These start out opposite to the expected results, so a callback that never comes cannot pass
    // the checks.
    bool highDpiDuringInitialize = true;
    std::size_t whitelistDuringInitialize = 99;
};

class InitializeCefTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // Storage locations must exist before initializeCef reads the cache, user-data and log
        // paths.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        CefStandIn::setRenderProcessProgram("");
        observed = AppTestSupport::makeApp<ObservedApp>();
        // Points the fixture's app at the observed subclass, so the shared helpers act on it.
        app = observed.get();
    }
    void TearDown() override
    {
        // Shuts the framework down before the app object it holds is released.
        CefShutdown();
        observed = nullptr;
        AppFixture::TearDown();
    }

    CefRefPtr<ObservedApp> observed;
};

TEST_F(InitializeCefTest, SettingsAreTheProgramsOwn)
{
    // The options and paths the program sets must come through; the fields it leaves alone keep
    // the framework's defaults.
    app->initializeCef(AppTestSupport::mainArgs());

    ASSERT_TRUE(CefStandIn::isInitialized());
    const CefSettings settings = CefStandIn::initializedSettings();
    EXPECT_FALSE(settings.single_process);
    EXPECT_TRUE(settings.no_sandbox);
    EXPECT_FALSE(settings.windowless_rendering_enabled);
    EXPECT_FALSE(settings.command_line_args_disabled);
    EXPECT_FALSE(settings.multi_threaded_message_loop);

    const QString appCache = Kelvra::Storage::getAppCacheDirectory();
    const QString userData = Kelvra::Storage::getUserDataDirectory();
    ASSERT_TRUE(appCache.endsWith("/App Cache")) << appCache.toStdString();
    ASSERT_TRUE(userData.endsWith("/User Data")) << userData.toStdString();
    EXPECT_EQ(settings.cache_path.ToString(), appCache.toStdString());
    EXPECT_EQ(settings.user_data_path.ToString(), userData.toStdString());
    EXPECT_EQ(settings.user_agent.ToString(), App::buildUserAgent().ToString());
    // The locale uses the underscore form.
    EXPECT_EQ(settings.locale.ToString(), "en_US");
    EXPECT_EQ(settings.log_file.ToString(),
              (Kelvra::Storage::getLogsDirectory() + QDir::separator() + "cef_log.txt").toStdString());
    EXPECT_EQ(settings.log_severity, LOGSEVERITY_INFO);
    EXPECT_EQ(settings.uncaught_exception_stack_size, 10);
    EXPECT_EQ(settings.background_color, 0xFF262626u);

    // Everything else keeps the framework's default.
    EXPECT_TRUE(settings.browser_subprocess_path.empty());
    EXPECT_TRUE(settings.product_version.empty());
    EXPECT_TRUE(settings.accept_language_list.empty());
    EXPECT_EQ(settings.remote_debugging_port, 0);

    // The app object itself is handed to the framework as its CefApp.
    EXPECT_EQ(CefStandIn::application().get(), static_cast<CefApp*>(app.get()));
    // Initialisation makes exactly one command-line callback.
    EXPECT_EQ(observed->commandLineCalls, 1);
}

// During the callback, high DPI is still off and the whitelist is empty; both are set up only
// after the initialisation, and high DPI is on afterwards.
TEST_F(InitializeCefTest, HighDpiAndWhitelistFollowTheInitialisation)
{
    app->initializeCef(AppTestSupport::mainArgs());

    ASSERT_EQ(observed->commandLineCalls, 1);
    EXPECT_FALSE(observed->highDpiDuringInitialize);
    EXPECT_EQ(observed->whitelistDuringInitialize, 0u);
    EXPECT_TRUE(CefStandIn::highDpiSupportEnabled());
}

// For each known host, in sorted order, there are two entries from its https origin. The first
// allows the image host over https, the second the file protocol with an empty domain, and neither
// allows subdomains.
TEST_F(InitializeCefTest, WhitelistHasTwoEntriesPerKnownHostInSortedOrder)
{
    app->initializeCef(AppTestSupport::mainArgs());

    const std::string imageHost = QString::fromUtf16(Kelvra::Deployment::imageContentHost()).toStdString();
    ASSERT_EQ(imageHost, "images.orvane-content.example");
    std::vector<std::string> hosts;
    for (const auto& entry : Kelvra::Globalization::knownHosts())
        hosts.push_back(QString::fromStdU16String(entry.first).toStdString());
    ASSERT_FALSE(hosts.empty());
    // The index pairing in the loop relies on the hosts being sorted, with the whitelist following
    // that order.
    ASSERT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));

    const std::vector<CefStandIn::WhitelistEntry> whitelist = CefStandIn::crossOriginWhitelist();
    // Exactly two entries per host, with nothing else in the whitelist.
    ASSERT_EQ(whitelist.size(), 2 * hosts.size());
    for (std::size_t index = 0; index < hosts.size(); ++index) {
        const CefStandIn::WhitelistEntry& image = whitelist[2 * index];
        const CefStandIn::WhitelistEntry& file = whitelist[2 * index + 1];
        EXPECT_EQ(image.sourceOrigin, "https://" + hosts[index]);
        EXPECT_EQ(image.targetProtocol, "https");
        EXPECT_EQ(image.targetDomain, imageHost);
        EXPECT_FALSE(image.allowTargetSubdomains);
        EXPECT_EQ(file.sourceOrigin, "https://" + hosts[index]);
        EXPECT_EQ(file.targetProtocol, "file");
        EXPECT_EQ(file.targetDomain, "");
        EXPECT_FALSE(file.allowTargetSubdomains);
    }
}

// ---- Start-up with the stored GPU setting

class InitTest : public AppFixture {
protected:
    void TearDown() override
    {
        // Shuts down any started app, so it does not outlive the test.
        if (app)
            app->shutdown();
        AppFixture::TearDown();
    }

    // Storage is set up first, then the app starts, and init must succeed.
    void startAndInit()
    {
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        CefStandIn::setRenderProcessProgram("");
        startApp();
        ASSERT_TRUE(app->init(AppTestSupport::mainArgs()));
    }
};

// A stored gpuEnabled of false is read by init at the same start. It turns the GPU off and puts
// "--disable-gpu" on the global command line.
TEST_F(InitTest, SettingsEntryWithGpuOffDisablesTheGpuAtTheSameStart)
{
    {
        // Scoped, so the settings object is synced and destroyed before the app starts.
        Kelvra::KelvraSettings settings;
        settings.setValue("gpuEnabled", false);
        settings.sync();
    }
    startAndInit();

    EXPECT_FALSE(Kelvra::Gpu::instance().isEnabled());
    EXPECT_TRUE(CefCommandLine::GetGlobalCommandLine()->HasSwitch("disable-gpu"));
    EXPECT_NE(app->browserProcess(), nullptr);
}

// With no stored entry, the GPU setting is loaded and stays on, and the switch is absent.
TEST_F(InitTest, FreshInstallationKeepsTheGpu)
{
    startAndInit();

    EXPECT_TRUE(Kelvra::Gpu::instance().isLoaded());
    EXPECT_TRUE(Kelvra::Gpu::instance().isEnabled());
    EXPECT_FALSE(CefCommandLine::GetGlobalCommandLine()->HasSwitch("disable-gpu"));
    EXPECT_NE(app->browserProcess(), nullptr);
}

// ---- Shut-down and the message loop

class ShutdownTest : public AppFixture {
protected:
    // KelvraApp events in the order they were logged.
    std::vector<std::string> appEvents() const { return logs->events("KelvraApp"); }

    long long waitedMsecs() const
    {
        const std::vector<TestSupport::LogEntry> waits = logs->withEvent("ShutdownThreadWait");
        // -1 when the entry is missing or repeated, which fails the range checks below.
        return waits.size() == 1 ? std::stoll(waits[0].field("msecs")) : -1;
    }
};

// The first call sets the flag, emits aboutToQuit once, delivers events already posted and logs
// two events. A second call only logs the shutdownInProgress warning.
TEST_F(ShutdownTest, RunsOnceAndASecondCallOnlyWarns)
{
    startApp();
    int aboutToQuit = 0;
    QObject::connect(app.get(), &QCoreApplication::aboutToQuit, [&aboutToQuit] { ++aboutToQuit; });
    bool postedEventDelivered = false;
    // Queued, so it runs only if the shutdown processes pending events.
    QMetaObject::invokeMethod(
        app.get(), [&postedEventDelivered] { postedEventDelivered = true; }, Qt::QueuedConnection);
    EXPECT_FALSE(app->isShuttingDown());

    app->startShutdown();

    EXPECT_TRUE(app->isShuttingDown());
    EXPECT_EQ(aboutToQuit, 1);
    EXPECT_TRUE(postedEventDelivered) << "events posted before the shut-down are delivered by it";
    EXPECT_EQ(appEvents(), (std::vector<std::string>{"startShutdown", "ShutdownThreadWait"}));
    const std::vector<TestSupport::LogEntry> waits = logs->withEvent("ShutdownThreadWait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].level, 'I');
    EXPECT_EQ(waits[0].field("function"), "Kelvra>App>startShutdown");
    EXPECT_GE(waitedMsecs(), 0);
    EXPECT_LT(waitedMsecs(), 1000);

    // Cleared, so that only the second call's events are checked.
    logs->clear();
    app->startShutdown();

    EXPECT_EQ(aboutToQuit, 1);
    EXPECT_TRUE(app->isShuttingDown());
    EXPECT_EQ(appEvents(), (std::vector<std::string>{"startShutdown", "shutdownInProgress"}));
    const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("shutdownInProgress");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].category, "KelvraApp");
}

// A 300 ms task in the global pool must have finished before startShutdown returns. The 250 ms
// lower bound leaves room for timer granularity, and no not-done warning may appear.
TEST_F(ShutdownTest, WaitsForQtsThreadPool)
{
    startApp();
    std::atomic<bool> finished{false};
    QThreadPool::globalInstance()->start([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    });

    app->startShutdown();

    EXPECT_TRUE(finished);
    EXPECT_GE(waitedMsecs(), 250);
    EXPECT_LT(waitedMsecs(), 2000);
    EXPECT_TRUE(logs->withEvent("QThreadPoolNotDone").empty());
}

// The task blocks for up to 20 s. The shutdown gives up after about two seconds, logs
// QThreadPoolNotDone before ShutdownThreadWait, and carries on.
TEST_F(ShutdownTest, ThreadPoolStillBusyAfterTwoSecondsIsReportedAndShutdownGoesOn)
{
    startApp();
    QSemaphore release;
    QThreadPool::globalInstance()->start([&release] { release.tryAcquire(1, 20000); });

    app->startShutdown();
    // Released only after startShutdown returns, so the wait must have timed out on its own.
    release.release();

    EXPECT_EQ(appEvents(), (std::vector<std::string>{"startShutdown", "QThreadPoolNotDone", "ShutdownThreadWait"}));
    const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("QThreadPoolNotDone");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_GE(waitedMsecs(), 1900);
    EXPECT_LT(waitedMsecs(), 4000);
    // Waiting here stops the task, which captures the local semaphore, from outliving the test.
    QThreadPool::globalInstance()->waitForDone();
}

// In a render process, run returns 0 without entering the loop and logs only info entries from
// run.
TEST_F(ShutdownTest, RunInARenderProcessSkipsTheMessageLoop)
{
    Kelvra::parseProcessType("--type=renderer");
    startApp({"/opt/orvane/orvane-music", "--type=renderer"});

    EXPECT_EQ(app->run(), 0);

    EXPECT_EQ(appEvents(), (std::vector<std::string>{"skippingRunMessageLoop", "exitedtRunMessageLoop"}));
    for (const TestSupport::LogEntry& entry : logs->inCategory("KelvraApp")) {
        EXPECT_EQ(entry.level, 'I') << entry.line;
        EXPECT_EQ(entry.field("function"), "Kelvra>App>run") << entry.line;
    }
}

// A UI-thread task posted with a 50 ms delay calls startShutdown, which must end the message loop
// so that run returns 0.
TEST_F(ShutdownTest, RunInTheBrowserProcessEndsWhenShutdownStarts)
{
    startApp();
    app->OnBeforeCommandLineProcessing(CefString(), CefCommandLine::CreateCommandLine());
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    // The closure holds its own reference, so the app lives until the task runs.
    CefRefPtr<App> target = app;
    CefPostDelayedTask(TID_UI, CefCreateClosureTask([target] { target->startShutdown(); }), 50);

    EXPECT_EQ(app->run(), 0);
    CefStandIn::stopThreads();

    EXPECT_TRUE(app->isShuttingDown());
    const std::vector<std::string> events = appEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "exitedtRunMessageLoop");
    EXPECT_EQ(std::count(events.begin(), events.end(), "skippingRunMessageLoop"), 0);
    // The test opens no browser, and exactly one shutdownWithoutBrowser entry is expected.
    EXPECT_EQ(logs->withEvent("shutdownWithoutBrowser").size(), 1u);
}

// shutdown drops the browser handler and logs one cefShutdown info entry.
TEST_F(ShutdownTest, ShutdownReleasesTheHandlers)
{
    startApp();
    app->OnBeforeCommandLineProcessing(CefString(), CefCommandLine::CreateCommandLine());
    CefRefPtr<Kelvra::BrowserProcess> handler = app->browserProcess();
    ASSERT_NE(handler, nullptr);

    app->shutdown();

    EXPECT_EQ(app->browserProcess(), nullptr);
    EXPECT_EQ(app->GetBrowserProcessHandler(), nullptr);
    // The test's copy is the last reference left.
    EXPECT_TRUE(handler->HasOneRef());
    const std::vector<TestSupport::LogEntry> records = logs->withEvent("cefShutdown");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].category, "KelvraApp");
}

} // namespace
