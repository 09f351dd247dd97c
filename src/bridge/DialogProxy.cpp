/*
 * Backs the page's "Dialogs" object. Each browse call sends a variant-map message to the
 * browser-side dialog manager. The constructor subscribes four handlers on the render thread, and
 * each turns a browser answer into a Qt signal. The connections are kept in m_connections, so
 * answers stop arriving once the proxy is destroyed. Nothing here tracks a pending request, so a
 * second browse call before an answer gets no separate reply.
 */
#include "bridge/DialogProxy.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const dialogProxyCategory = "DialogProxy";

} // namespace

DialogProxy::DialogProxy(QObject* parent)
    : QObject(parent)
{
    // Each subscription runs on the render thread, so the signals are emitted there.
    const auto subscribe = [this](const char* name, Event::Slot slot) {
        m_connections.push_back(Event::subscribeOnThread(name, std::move(slot), Event::RENDER_THREAD));
    };
    subscribe("FilesSelected_DialogProxy", [this](const Event::Arguments& arguments) { onFilesSelected(arguments); });
    subscribe("DirectorySelected_DialogProxy",
              [this](const Event::Arguments& arguments) { onDirectorySelected(arguments); });
    subscribe("FileSelectCancelled_DialogProxy", [this](const Event::Arguments& arguments) {
        // The cancel signals fire only when the event really carries a process message; any other
        // event is dropped.
        if (Ipc::getMessage(arguments))
            emit signalFileSelectionCancelled();
    });
    subscribe("DirectorySelectCancelled_DialogProxy", [this](const Event::Arguments& arguments) {
        if (Ipc::getMessage(arguments))
            emit signalDirectorySelectionCancelled();
    });
    setObjectName(QStringLiteral("Dialogs"));
}

void DialogProxy::browseForDirectory(const QString& description)
{
    KELVRA_LOG(Logging::INFO, dialogProxyCategory, "browseForDirectory");
    // Logs once here and once more in the two-argument overload, which does the sending.
    browseForDirectory(description, true);
}

void DialogProxy::browseForDirectory()
{
    // An empty description, with folder creation allowed through the one-argument overload.
    browseForDirectory(QString());
}

void DialogProxy::browseForDirectory(const QString& description, bool allowDirCreation)
{
    KELVRA_LOG(Logging::INFO, dialogProxyCategory, "browseForDirectoryCreationFlag");
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("BrowseForDirectory_DialogManager"),
                                      {{"description", description}, {"allowDirCreation", allowDirCreation}});
}

void DialogProxy::browseForFiles(const QString& description, const QStringList& extensions, bool browseForMultipleFiles)
{
    KELVRA_LOG(Logging::INFO, dialogProxyCategory, "browseForFiles");
    // One log line per extension, so the list sent can be seen in the log.
    for (const QString& extension : extensions)
        KELVRA_LOG(Logging::INFO, dialogProxyCategory, "browseForFilesExtension").field("extension", extension);
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("BrowseForFiles_DialogManager"),
                                      {{"description", description},
                                       {"browseForMultipleFiles", browseForMultipleFiles},
                                       {"extensions", extensions}});
}

void DialogProxy::onFilesSelected(const Event::Arguments& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    QVariantList paths;
    // Every entry of the message's argument list becomes one path, in order.
    Ipc::CefValueListToQtVariantList(message->GetArgumentList(), paths);
    emit signalFilesSelected(paths);
}

void DialogProxy::onDirectorySelected(const Event::Arguments& arguments)
{
    QVariantMap body;
    // When the "directory" key is missing, the signal carries an empty string.
    if (Ipc::messageVariantMap(arguments, body))
        emit signalDirectorySelected(body.value(QStringLiteral("directory")).toString());
}

} // namespace Kelvra
