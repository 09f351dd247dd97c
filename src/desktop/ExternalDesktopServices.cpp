/*
 * Splits the four outward requests between processes. The render side wraps each argument in a
 * one-field dictionary message to the browser process. There, subscriptions unwrap it on the UI
 * thread and call the matching virtual method. The browser side opens web and mail addresses
 * through Qt's desktop services, with a shell fallback for mail. It opens only a few file kinds
 * with their default program, and starts the system file browser to show a file.
 */
#include "desktop/ExternalDesktopServices.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/win/WinShell.h"

namespace Kelvra {

namespace {

const char* const externalDesktopServicesCategory = "BrowserExternalDesktopServices";

const QStringList& openableFileKinds()
{
    // Compared with QFileInfo::suffix regardless of case; any other kind is logged and left
    // unopened.
    static const QStringList kinds{QStringLiteral("m4v"), QStringLiteral("mp4"), QStringLiteral("wmv"),
                                   QStringLiteral("pdf")};
    return kinds;
}

void sendToBrowser(const char* name, const char* field, const QString& value)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    // The render side checks nothing; empty or missing values are dealt with on the browser side.
    Ipc::QtVariantMapToCefDictionaryValue(QVariantMap{{QString::fromLatin1(field), value}}, body);
    Ipc::sendMessage(body, name, PID_BROWSER);
}

} // namespace

QUrl ExternalDesktopServices::decodedUrl(const QString& encodedUrl)
{
    return QUrl(QUrl::fromPercentEncoding(encodedUrl.toLatin1()), QUrl::TolerantMode);
}

void RendererExternalDesktopServices::openUrl(const QString& url)
{
    sendToBrowser("OpenURLExternally_ExternalDesktopServices", "url", url);
}

void RendererExternalDesktopServices::openEncodedUrl(const QString& encodedUrl)
{
    sendToBrowser("OpenEncodedURLExternally_ExternalDesktopServices", "url", encodedUrl);
}

void RendererExternalDesktopServices::openLocalFileInDefaultApplication(const QString& path)
{
    sendToBrowser("OpenLocalFileExternally_ExternalDesktopServices", "path", path);
}

void RendererExternalDesktopServices::revealFileInOSExplorer(const QString& path)
{
    sendToBrowser("ShowLocalFileExternally_ExternalDesktopServices", "path", path);
}

BrowserExternalDesktopServices::BrowserExternalDesktopServices()
{
    const struct {
        const char* name;
        const char* field;
        // A pointer to a virtual member, so the call dispatches to the derived class;
        // revealFileInOSExplorer thus reaches the Windows override.
        void (ExternalDesktopServices::*operation)(const QString&);
    } handlers[] = {
        {"OpenURLExternally_ExternalDesktopServices", "url", &ExternalDesktopServices::openUrl},
        {"OpenEncodedURLExternally_ExternalDesktopServices", "url", &ExternalDesktopServices::openEncodedUrl},
        {"OpenLocalFileExternally_ExternalDesktopServices", "path",
         &ExternalDesktopServices::openLocalFileInDefaultApplication},
        {"ShowLocalFileExternally_ExternalDesktopServices", "path", &ExternalDesktopServices::revealFileInOSExplorer},
    };
    for (const auto& handler : handlers) {
        const QString field = QString::fromLatin1(handler.field);
        const auto operation = handler.operation;
        m_subscriptions.push_back(Event::subscribeOnThread(
            handler.name,
            [this, field, operation](const Event::Arguments& arguments) {
                QVariantMap body;
                // A message without the field gives an empty text. openUrl and openEncodedUrl then
                // do nothing, and an empty path fails the existence checks and is only logged.
                if (Ipc::messageVariantMap(arguments, body))
                    (this->*operation)(body.value(field).toString());
            },
            Event::UI_THREAD));
    }
}

BrowserExternalDesktopServices::~BrowserExternalDesktopServices()
{
    // Ends the subscriptions, whose handlers hold this, before the object is torn down.
    m_subscriptions.clear();
}

void BrowserExternalDesktopServices::openUrl(const QString& url)
{
    if (!url.isEmpty())
        openQUrl(QUrl(url, QUrl::TolerantMode));
}

void BrowserExternalDesktopServices::openEncodedUrl(const QString& encodedUrl)
{
    if (!encodedUrl.isEmpty())
        openQUrl(decodedUrl(encodedUrl));
}

void BrowserExternalDesktopServices::openQUrl(const QUrl& url)
{
    // Qt's desktop services come first; only a mail address they fail to open gets a second try.
    if (QDesktopServices::openUrl(url))
        return;
    if (url.isValid() && url.scheme() == QLatin1String("mailto")) {
        const std::u16string file = QString::fromUtf8(url.toEncoded()).toStdU16String();
        const auto result = reinterpret_cast<std::intptr_t>(
            ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW signals success by a value above 32; anything else falls through to the
        // error log.
        if (result > 32)
            return;
    }
    KELVRA_LOG(Logging::ERROR, externalDesktopServicesCategory, "FailedToOpenUrl").field("url", url.toString());
}

void BrowserExternalDesktopServices::openLocalFileInDefaultApplication(const QString& path)
{
    const QUrl fileUrl = QUrl::fromLocalFile(path);
    const QFileInfo file(path);
    // The warning leaves the path out; the path appears only in the trace line.
    if (!file.exists()) {
        KELVRA_LOG(Logging::WARNING, externalDesktopServicesCategory, "openLocalFileDoesNotExist");
        KELVRA_LOG(Logging::TRACE, externalDesktopServicesCategory, "") << "File path: " << path;
        return;
    }
    // For example, an existing "C:/Videos/Clip.MP4" matches "mp4" and is opened, while an existing
    // "song.mp3" is logged as ignored.
    if (fileUrl.isValid() && openableFileKinds().contains(file.suffix(), Qt::CaseInsensitive)) {
        KELVRA_LOG(Logging::DEBUG, externalDesktopServicesCategory, "") << "Open Local File: " << file.absoluteFilePath();
        if (!QDesktopServices::openUrl(fileUrl))
            KELVRA_LOG(Logging::ERROR, externalDesktopServicesCategory, "openLocalFileFailed").field("ext", file.suffix());
        return;
    }
    KELVRA_LOG(Logging::INFO, externalDesktopServicesCategory, "openLocalFileIgnoredFile").field("ext", file.suffix());
}

// The file browser is a separate program, started with the path as its own argument (never through
// a shell), and not waited for.
void BrowserExternalDesktopServicesWin::revealFileInOSExplorer(const QString& path)
{
    // Converted to backslash form before it is handed to explorer.
    const QString native = QDir::toNativeSeparators(path);
    if (QFileInfo::exists(path)) {
        QProcess::startDetached(QStringLiteral("explorer"), {QStringLiteral("/select,"), native});
        return;
    }
    KELVRA_LOG(Logging::WARNING, "BrowserExternalDesktopServicesWin", "revealFileDoesNotExist");
    KELVRA_LOG(Logging::TRACE, "BrowserExternalDesktopServicesWin", "") << "File path: " << path;
}

} // namespace Kelvra
