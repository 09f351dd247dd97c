/*
 * Forwards the three update steps to the other process as IPC variant-map messages: initializing
 * with the updater's staged path, preparing an update at a given location, and running it. It also
 * listens for the "UpdatePrepared_UpdaterProxy" event and re-emits its status as
 * signalUpdatePrepared. Each step returns true whatever happens to its message.
 */
#include "bridge/UpdaterProxy.h"

#include <QDir>

#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"

namespace Kelvra {

namespace {

const char* const updaterProxyCategory = "UpdaterProxy";
const QString installerFileName = QStringLiteral("Updater") + QStringLiteral(".exe");

} // namespace

UpdaterProxy::UpdaterProxy()
{
    // The handler runs on the render thread and calls this object, through a connection held in
    // m_preparedConnection.
    m_preparedConnection = Event::subscribeOnThread(
        "UpdatePrepared_UpdaterProxy", [this](const Event::Arguments& arguments) { onUpdatePrepared(arguments); },
        Event::RENDER_THREAD);
}

QString UpdaterProxy::getUpdaterPath() const
{
    // The updater directory joined with "Updater.exe" by the platform's separator.
    const QString path = Storage::getUpdaterDirectory() + QDir::separator() + installerFileName;
    KELVRA_LOG(Logging::INFO, updaterProxyCategory, "") << "Kelvra updater staging area path: " << path;
    return path;
}

bool UpdaterProxy::initialize()
{
    KELVRA_LOG(Logging::INFO, updaterProxyCategory, "updaterInit");
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("InitializeUpdate_UpdateInstaller"), {{"path", getUpdaterPath()}});
    return true;
}

bool UpdaterProxy::prepareUpdate(const QString& path)
{
    KELVRA_LOG(Logging::INFO, updaterProxyCategory, "updatePrepared") << " - Preparing the update at location: " << path;
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("PrepareUpdate_UpdateInstaller"), {{"path", path}});
    return true;
}

bool UpdaterProxy::runUpdate()
{
    KELVRA_LOG(Logging::INFO, updaterProxyCategory, "runUpdate") << " - Running Kelvra update installation";
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("RunUpdate_UpdateInstaller"), QVariantMap());
    return true;
}

void UpdaterProxy::onUpdatePrepared(const Event::Arguments& arguments)
{
    QVariantMap body;
    // A body that is not a variant map emits nothing; a missing "status" reads as false.
    if (Ipc::messageVariantMap(arguments, body))
        emit signalUpdatePrepared(body.value(QStringLiteral("status")).toBool());
}

} // namespace Kelvra
