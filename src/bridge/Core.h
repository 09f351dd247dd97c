// "Core": the page's desktop services from native code (opening URLs and files outside the program,
// file queries, updates, locale and domain, taskbar buttons, experiment treatments, system and version
// information, the clipboard, two stored switches), and the parent of the page's Menu, MessageQueue,
// Dialogs and Window objects. Nothing here waits for the browser process.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "bridge/DialogProxy.h"
#include "bridge/MenuProxy.h"
#include "bridge/MessageProxy.h"
#include "bridge/NativeQtApiObject.h"
#include "bridge/UpdaterProxy.h"
#include "bridge/WindowProxy.h"

namespace Kelvra {
namespace Api {

class Core : public NativeQtApiObject {
    Q_OBJECT
    Q_PROPERTY(bool backgroundHelperEnabled READ backgroundHelperEnabled WRITE setBackgroundHelperEnabled)
    Q_PROPERTY(bool gpuRenderingEnabled READ gpuRenderingEnabled WRITE setGpuRenderingEnabled)

public:
    Core();
    ~Core() override;

    // Asks the browser for the window settings, so every page load refreshes them.
    CefRefPtr<CefV8Value> bindToContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefRefPtr<CefV8Context> context) override;
    // Empties the native menus and the page's message queue.
    void reset() override;

    Q_INVOKABLE void openUrlInBrowser(const QString& url);
    Q_INVOKABLE void openEncodedUrlInBrowser(const QString& encodedUrl);
    Q_INVOKABLE QString initializeUpdate();
    Q_INVOKABLE void prepareUpdate(const QString& UpdatePath);
    Q_INVOKABLE bool finishUpdateInstallation();
    Q_INVOKABLE bool fileExists(const QString& filePath);
    Q_INVOKABLE bool isDirectory(const QString& path);
    Q_INVOKABLE bool revealFileSource(const QString& path);
    // Files under the current folder, without symbolic links, in the order of the walk.
    Q_INVOKABLE QStringList browseForFilesInDirectory(bool recursive, const QStringList& nameFilters);
    Q_INVOKABLE QStringList browseForFilesInDirectory(bool recursive);
    Q_INVOKABLE bool openLocalFile(const QString& path);
    Q_INVOKABLE void startUpDomain(const QString& domain);
    Q_INVOKABLE void changeLanguage(const QString& locale);
    Q_INVOKABLE QString getLanguage();
    Q_INVOKABLE QVariantMap readVqjSettings();
    Q_INVOKABLE void changeTaskbarUI(const QString& playState);
    // Whole MiB on both sides, so a file under 1 MiB always fits; true when the volume cannot be asked.
    Q_INVOKABLE bool sufficientDiskSpaceForFile(const QString& filePath, uint size);
    Q_INVOKABLE QString timeSinceAppStart();
    Q_INVOKABLE void setPlaybackCommandStrings(const QVariantMap& strings);
    Q_INVOKABLE bool isDirectoryWritable(const QString& path);
    // Entries whose value is no treatment text are dropped.
    Q_INVOKABLE void setPivoraTreatments(const QVariantMap& PivoraMap);
    Q_INVOKABLE QVariantMap systemInfo();
    Q_INVOKABLE QString kelvraVersion();
    Q_INVOKABLE QString kelvraShortVersion();
    Q_INVOKABLE QString copyToClipboard(const QString& data);

    bool backgroundHelperEnabled() const;
    void setBackgroundHelperEnabled(bool enabled);
    bool gpuRenderingEnabled() const;
    void setGpuRenderingEnabled(bool enabled);

signals:
    void signalReadyToFinishUpdate(bool status);

private:
    MenuProxy m_menu;
    MessageProxy m_messageQueue;
    DialogProxy m_dialogs;
    UpdaterProxy m_updater;
    WindowProxy m_window;
};

} // namespace Api
} // namespace Kelvra
