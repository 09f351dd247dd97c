// The one application object of a browser or render process: its Qt application (one browser process
// per user session; a second start hands its arguments over) and its embedded-browser application.
// It starts logging, the local storage and, in the browser process, the browser framework, and runs
// the ordered shut-down. Reached through QCoreApplication::instance.
#pragma once

#include <cstdint>
#include <string>

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "platform/cef/CefApp.h"
#include "platform/qtsingle/QtSingleCoreApplication.h"

class QTimer;

namespace Kelvra {

class BrowserProcess;
class CustomSchemeHandlerFactory;
class ExternalDesktopServices;
class RenderProcess;
class WindowManager;

class App : public QtSingleCoreApplication, public CefApp {
    Q_OBJECT

public:
    // The process kind's queries; safe on any thread once start-up has set the kind.
    static bool isBrowserProcess();
    static bool isRenderProcess();
    // "browser", "renderer", "gpu", "utility" or "crashpad-handler".
    static std::string processTypeName();

    // The arguments must outlive the object, as Qt requires.
    App(int& argc, char** argv);
    ~App() override;

    // The process's application object; null before it exists and after it has gone.
    static App* instance();

    bool init(const CefMainArgs& args);
    void initializeLogging();
    void initializeCef(const CefMainArgs& args);
    static CefString buildUserAgent();
    // The user agent for a Windows version and processor type; buildUserAgent keeps the first one.
    static std::string userAgentFor(std::int32_t majorVersion, std::int32_t minorVersion, const std::string& cpuType);

    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    void OnRegisterCustomSchemes(CefSchemeRegistrar* registrar) override;
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override;

    int run();
    void startShutdown();
    void shutdown();
    void reportMetric(const CefString& actionName, int timestamp, CefRefPtr<CefDictionaryValue> additionalInfo);
    static std::int64_t msecsSinceStart();
    bool isShuttingDown() const { return m_shutdownInProgress; }

    CefRefPtr<BrowserProcess> browserProcess() const;
    CefRefPtr<RenderProcess> renderProcess() const;
    // The browser process's window manager; null without one.
    CefRefPtr<WindowManager> getWindowManager() const;
    // The desktop services of this process (browser or render); null in other processes.
    CefRefPtr<ExternalDesktopServices> getExternalDesktopServices() const;
    QString getVersion() const { return m_version; }
    QString getShortVersion() const { return m_shortVersion; }
    QString buildNumber() const { return m_buildNumber; }
    QVariantMap options() const { return m_options; }

    // ---- one browser process per session
    bool alreadyRunning();
    QString crossInstanceMessage() const;
    // The message for an argument list whose first element may be this program's path.
    static QString crossInstanceMessageFor(QStringList arguments);
    bool sendArgsToRunningInstance();
    bool hasKillAllArgument() const;
    static bool containsKillAll(const QStringList& arguments);
    void waitForOtherInstanceToDie();
    static QStringList decodeCrossInstanceMessage(const QString& message);
    bool handleCrossInstanceKill(const QStringList& arguments);
    bool killOldProductInstance();
    void passArgs(const QStringList& arguments);
    bool sendArgsToRenderMessageQueue(const QStringList& arguments);

private slots:
    void messageReceivedFromOtherInstance(const QString& message);

private:
    void publishHelperMessages(const QStringList& arguments);
    void deliverHeldHelperMessages();

    CefRefPtr<BrowserProcess> m_browserProcess;
    CefRefPtr<RenderProcess> m_renderProcess;
    const QString m_version;
    const QString m_shortVersion;
    const QString m_buildNumber;
    const QString m_productName;
    QVariantMap m_options;
    bool m_shutdownInProgress = false;
    CefRefPtr<CustomSchemeHandlerFactory> m_schemeHandlerFactory;
    // Launch commands published before their handler subscribed; delivered once it has.
    QStringList m_heldHelperMessages;
    QTimer* m_heldHelperMessageTimer = nullptr;
    IMPLEMENT_REFCOUNTING(App);
};

} // namespace Kelvra
