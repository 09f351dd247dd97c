/*
 * Backs the page's "Core" object: each invokable method answers a page call directly in the render
 * process, or hands the work to another part of the program. That part may be the desktop
 * services, the internationalization and experiment singletons, the updater proxy, or a
 * variant-map message to the browser process. The constructor makes the menu, message queue,
 * dialog and window proxies children of this object and forwards the updater's "update prepared"
 * signal as signalReadyToFinishUpdate. Two helper functions in the anonymous namespace cover the
 * case where no App instance, or no desktop services, exist; calls that need them then do nothing
 * or fall back.
 */
#include "bridge/Core.h"

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QThread>

#include "app/App.h"
#include "app/Gpu.h"
#include "app/Ipc/VariantMessages.h"
#include "app/Render/RenderProcess.h"
#include "desktop/ExternalDesktopServices.h"
#include "desktop/Internationalization.h"
#include "native/Util/FileSystemUtility.h"
#include "native/Util/Globalization.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/SystemInfo.h"
#include "services/Pivoras.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const coreCategory = "Core";

// Logs a warning and returns null when there is no App or it has no desktop services; callers then
// skip the action without telling the page.
CefRefPtr<ExternalDesktopServices> desktopServices()
{
    App* app = App::instance();
    CefRefPtr<ExternalDesktopServices> services = app ? app->getExternalDesktopServices() : nullptr;
    if (!services)
        KELVRA_LOG(Logging::WARNING, coreCategory, "noExternalDesktopServices");
    return services;
}

// Falls back to the built-in programVersion text when there is no App, so both version calls
// always return a string.
QString applicationVersion(QString (App::*getter)() const)
{
    App* app = App::instance();
    return app ? (app->*getter)() : QString::fromLatin1(programVersion);
}

} // namespace

Core::Core()
    : NativeQtApiObject(QStringLiteral("Core"))
    , m_menu(this)
    , m_messageQueue(this)
    , m_dialogs(this)
    , m_window(this)
{
    // The updater is not given this object as parent; only the signal is linked.
    connect(&m_updater, &UpdaterProxy::signalUpdatePrepared, this, &Core::signalReadyToFinishUpdate);
}

Core::~Core() = default;

CefRefPtr<CefV8Value> Core::bindToContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          CefRefPtr<CefV8Context> context)
{
    // The settings request goes out before the base class binds the object into the new context.
    m_window.requestSettings();
    return NativeQtApiObject::bindToContext(browser, frame, context);
}

void Core::reset()
{
    m_menu.resetMenus();
    // Drains the queue by taking one message at a time until none is left; the messages taken are
    // thrown away.
    while (m_messageQueue.messagesAvailable())
        m_messageQueue.takeMessage();
}

void Core::openUrlInBrowser(const QString& url)
{
    KELVRA_LOG(Logging::INFO, coreCategory, "openUrl").field("url", url);
    if (CefRefPtr<ExternalDesktopServices> services = desktopServices())
        services->openUrl(url);
}

void Core::openEncodedUrlInBrowser(const QString& encodedUrl)
{
    KELVRA_LOG(Logging::INFO, coreCategory, "openUrl").field("url", encodedUrl);
    if (CefRefPtr<ExternalDesktopServices> services = desktopServices())
        services->openEncodedUrl(encodedUrl);
}

QString Core::initializeUpdate()
{
    m_updater.initialize();
    return m_updater.getUpdaterPath();
}

void Core::prepareUpdate(const QString& UpdatePath)
{
    m_updater.prepareUpdate(UpdatePath);
}

bool Core::finishUpdateInstallation()
{
    // Returns true as soon as runUpdate returns, whatever its outcome.
    m_updater.runUpdate();
    return true;
}

bool Core::fileExists(const QString& filePath)
{
    return QFile::exists(filePath);
}

bool Core::isDirectory(const QString& path)
{
    // False for a path that names a regular file, since only a directory counts as existing for
    // QDir.
    return QDir(path).exists();
}

bool Core::revealFileSource(const QString& path)
{
    // Returns true even when there are no desktop services and nothing was revealed.
    if (CefRefPtr<ExternalDesktopServices> services = desktopServices())
        services->revealFileInOSExplorer(path);
    return true;
}

QStringList Core::browseForFilesInDirectory(bool recursive, const QStringList& nameFilters)
{
    // The walk starts at the process's current working directory. An empty filter list matches
    // every file, and the flags leave out folders, symbolic links and the "." and ".." entries.
    QDirIterator walk(QDir::currentPath(), nameFilters, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                      recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    QStringList files;
    while (walk.hasNext()) {
        walk.next();
        files.append(walk.fileInfo().absoluteFilePath());
    }
    return files;
}

QStringList Core::browseForFilesInDirectory(bool recursive)
{
    return browseForFilesInDirectory(recursive, QStringList());
}

bool Core::openLocalFile(const QString& path)
{
    if (CefRefPtr<ExternalDesktopServices> services = desktopServices())
        services->openLocalFileInDefaultApplication(path);
    return true;
}

void Core::startUpDomain(const QString& domain)
{
    KELVRA_LOG(Logging::INFO, coreCategory, "") << "Received startup domain from the web app: " << domain;
    // The domain and the locale below are both stored as UTF-16 strings in the
    // internationalization singleton.
    Internationalization::instance().setCurrentDomain(domain.toStdU16String());
}

void Core::changeLanguage(const QString& locale)
{
    KELVRA_LOG(Logging::INFO, coreCategory, "") << "Received locale from the web app: " << locale;
    Internationalization::instance().setCurrentLocale(locale.toStdU16String());
}

QString Core::getLanguage()
{
    // The stored locale is a number; it is turned into the name the marketplace uses before it
    // reaches the page.
    const int locale = Internationalization::instance().getCurrentLocale();
    return QString::fromStdU16String(Globalization::localeNameForMarketplace(locale));
}

QVariantMap Core::readVqjSettings()
{
    App* app = App::instance();
    // Returns an empty map when there is no App or no render process.
    CefRefPtr<RenderProcess> renderProcess = app ? app->renderProcess() : nullptr;
    return renderProcess ? renderProcess->vqjSettings() : QVariantMap();
}

void Core::changeTaskbarUI(const QString& playState)
{
    // The state text goes unchanged to the browser-side playback controller.
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("PlayToggle_NativePlaybackController"),
                                      {{QStringLiteral("playState"), playState}});
}

bool Core::sufficientDiskSpaceForFile(const QString& filePath, uint size)
{
    return FileSystemUtility::HasEnoughDiskSpace(filePath, size);
}

QString Core::timeSinceAppStart()
{
    return QString::number(App::msecsSinceStart());
}

void Core::setPlaybackCommandStrings(const QVariantMap& strings)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("PlaybackCommandStrings_NativePlaybackController"),
                                      {{QStringLiteral("commands"), strings}});
}

bool Core::isDirectoryWritable(const QString& path)
{
    return FileSystemUtility::DirectoryIsWritable(path);
}

void Core::setPivoraTreatments(const QVariantMap& PivoraMap)
{
    Pivoras::PivoraMap treatments;
    for (auto entry = PivoraMap.constBegin(); entry != PivoraMap.constEnd(); ++entry) {
        // Values are matched as UTF-8 text; anything that maps to NO_TREATMENT is skipped, so the
        // stored map holds only known treatments.
        const Pivoras::TREATMENT treatment = Pivoras::treatmentFromString(entry.value().toString().toStdString());
        if (treatment != Pivoras::NO_TREATMENT)
            treatments.emplace(entry.key().toStdString(), treatment);
    }
    Pivoras::instance().setPivoraMap(treatments);
}

QVariantMap Core::systemInfo()
{
    using namespace Orvane::SystemInfo;
    // The core count is the thread count Qt suggests, not a value from the system info module;
    // "diskSizeMB" is always reported as -1.
    return {
        {QStringLiteral("osType"), QString::fromStdString(getOSType())},
        {QStringLiteral("osVersion"), QString::fromStdString(getOSVersion())},
        {QStringLiteral("cpuType"), QString::fromStdString(getCPUType())},
        {QStringLiteral("cpuSpeed"), getCPUSpeedMHz()},
        {QStringLiteral("cpuCores"), QThread::idealThreadCount()},
        {QStringLiteral("systemRamMB"), getMBytesRAM()},
        {QStringLiteral("diskSizeMB"), -1},
    };
}

QString Core::kelvraVersion()
{
    return applicationVersion(&App::getVersion);
}

QString Core::kelvraShortVersion()
{
    return applicationVersion(&App::getShortVersion);
}

QString Core::copyToClipboard(const QString& data)
{
    // The clipboard exists only in a GUI application; otherwise an error is logged. The input is
    // returned either way, so the page cannot tell whether it was copied.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(data, QClipboard::Clipboard);
    else
        KELVRA_LOG(Logging::ERROR, coreCategory, "clipboardUnavailable");
    return data;
}

bool Core::backgroundHelperEnabled() const
{
    return isBackgroundHelperEnabled();
}

void Core::setBackgroundHelperEnabled(bool enabled)
{
    // Qualified so that it calls the free function of that name and not this member.
    Kelvra::setBackgroundHelperEnabled(enabled);
}

bool Core::gpuRenderingEnabled() const
{
    return Gpu::instance().isEnabled();
}

void Core::setGpuRenderingEnabled(bool enabled)
{
    Gpu::instance().setEnabled(enabled);
}

} // namespace Api
} // namespace Kelvra
