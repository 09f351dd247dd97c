/*
 * Keeps every running download by handle and relays its progress and its single outcome.
 * download() creates and starts a transfer, wires its signals back here with queued connections,
 * and tells the watchdog, which lives on its own thread, to watch the handle. Each progress report
 * resets the watchdog, a watchdog timeout calls killStaleTransfer, and slotCleanupTransfer removes
 * the transfer and forwards its outcome as signals and to the response client. The watchdog is
 * reached only through signals, plus one blocking call in the destructor.
 */
#include "bridge/Network/HTTPClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaType>

#include "bridge/Network/FileDownload.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const httpClientCategory = "HTTPClient";

} // namespace

void cleanUpTempDownloadDirectory()
{
    const QString folder = Storage::getDownloadDirectory();
    // An empty path returns early because a QDir built from an empty string is the current
    // directory, whose entries would otherwise be removed.
    if (folder.isEmpty())
        return;
    const QDir directory(folder);
    // Hidden and system entries are included; "." and ".." are not.
    for (const QString& name : directory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        QFile file(directory.filePath(name));
        // A failed removal is logged and the loop goes on.
        if (!file.remove()) {
            KELVRA_LOG(Logging::WARNING, httpClientCategory, "failureCleaningTempDownloadDirectory")
                    .field("error", static_cast<int>(file.error()))
                << "File " << name << " had error " << file.errorString();
        }
    }
}

HTTPClient::HTTPClient(CefRefPtr<HTTPResponseClient> responseClient, QObject* parent)
    : QObject(parent)
    , m_responseClient(responseClient)
{
    setObjectName(QStringLiteral("HTTP"));
    // Registering the type lets ErrorType travel through the handler's queued failure signal.
    qRegisterMetaType<NetworkError::ErrorType>("NetworkError::ErrorType");
    // Leftover temporary files are removed before any download of this client can start.
    cleanUpTempDownloadDirectory();
    // The watchdog is moved before its thread starts. The connections below therefore cross
    // threads, and each watchdog slot runs on the watchdog thread.
    m_watchDog.moveToThread(&m_watchDogThread);
    connect(&m_watchDog, &NetworkRequestWatchDog::watchDogTimeOut, this, &HTTPClient::slotRequestWatchDogTimeout);
    connect(this, &HTTPClient::networkRequestStarted, &m_watchDog, &NetworkRequestWatchDog::startWatchDog);
    connect(this, &HTTPClient::networkRequestStopped, &m_watchDog, &NetworkRequestWatchDog::removeWatchDog);
    connect(this, &HTTPClient::networkRequestActive, &m_watchDog, &NetworkRequestWatchDog::petWatchDog);
    // Inherits the creating thread's priority.
    m_watchDogThread.start();
}

// The watchdog's thread is ended before the watchdog and the thread object go: its timers are
// stopped on that thread, where they run, and the watchdog comes back to this thread to be destroyed.
HTTPClient::~HTTPClient()
{
    m_responseClient = nullptr;
    QThread* here = QThread::currentThread();
    // The current thread is captured before the call so the watchdog can be moved back to the
    // thread that destroys it. The blocking call waits until the lambda has run.
    QMetaObject::invokeMethod(
        &m_watchDog,
        [this, here] {
            m_watchDog.removeAllWatchDogs();
            m_watchDog.moveToThread(here);
        },
        Qt::BlockingQueuedConnection);
    // quit followed by wait makes sure the thread has stopped before m_watchDog and
    // m_watchDogThread are destroyed.
    m_watchDogThread.quit();
    m_watchDogThread.wait();
    // Destroying the transfers waits for any running post-processing job and deletes leftover
    // temporary files.
    m_transfers.clear();
}

uint HTTPClient::downloadFile(const QString& url, const QString& filePath)
{
    return download(url, filePath, QVariantMap());
}

uint HTTPClient::downloadFile(const QString& url, const QString& filePath, const QVariantMap& parameters)
{
    return download(url, filePath, parameters);
}

uint HTTPClient::download(const QString& url, const QString& filePath, const QVariantMap& parameters)
{
    // Handles start at 1001 and rise by one for each download made through this object.
    const uint handle = ++m_lastHandle;
    const QString parentFolder = parameters.value(QStringLiteral("downloadParentDir")).toString();
    auto transfer = std::make_shared<FileDownload>(handle, url, filePath, parentFolder, this);
    transfer->setParent(this);
    // These connections are queued, so an outcome that start() reports at once reaches
    // slotCleanupTransfer only after the transfer is stored below; otherwise the lookup there
    // would miss it.
    connect(transfer.get(), &FileTransfer::progress, this, &HTTPClient::slotProgress, Qt::QueuedConnection);
    connect(transfer.get(), &FileTransfer::success, this, &HTTPClient::slotCleanupTransfer, Qt::QueuedConnection);
    connect(transfer.get(), &FileTransfer::failure, this, &HTTPClient::slotCleanupTransfer, Qt::QueuedConnection);
    // This connection crosses threads: once the body is complete, the watchdog stops watching the
    // handle.
    connect(transfer.get(), &FileTransfer::dataTransferComplete, &m_watchDog, &NetworkRequestWatchDog::removeWatchDog);
    transfer->start();
    m_transfers[handle] = transfer;
    // The timeout is set after start() but before the watchdog hears of the handle. For example,
    // {"timeout": 30} gives 30 seconds, and leaving out the key keeps 15.
    if (parameters.contains(QStringLiteral("timeout")))
        transfer->setTimeout(parameters.value(QStringLiteral("timeout")).toUInt());
    // This is emitted even when start() has already failed; the cleanup then sends
    // networkRequestStopped.
    emit networkRequestStarted(handle, transfer->timeout());
    KELVRA_LOG(Logging::INFO, httpClientCategory, "fileDownloadStart") << transferHandleText(handle);
    KELVRA_LOG(Logging::DEBUG, httpClientCategory, "") << "Downloading Local File from URL: " << url << " to file: " << filePath;
    return handle;
}

void HTTPClient::slotProgress(uint ID, qint64 bytesSent, qint64 totalBytes)
{
    // Each progress report that FileDownload passes on, at most one per 250 ms, resets the
    // watchdog.
    emit networkRequestActive(ID);
    emit progress(ID, bytesSent, totalBytes);
    if (m_responseClient)
        m_responseClient->progress(ID, bytesSent, totalBytes);
}

void HTTPClient::slotRequestWatchDogTimeout(uint id)
{
    const auto found = m_transfers.find(id);
    // A timeout for a handle that has already been cleaned up is ignored.
    if (found != m_transfers.end())
        found->second->killStaleTransfer();
}

bool HTTPClient::cancelTransfer(uint handle)
{
    // The watchdog is stopped first, even for unknown handles.
    emit networkRequestStopped(handle);
    const auto found = m_transfers.find(handle);
    if (found == m_transfers.end()) {
        KELVRA_LOG(Logging::WARNING, httpClientCategory, "cancelUnknownNetworkTransfer") << transferHandleText(handle);
        return false;
    }
    // The entry stays in the table until the transfer's outcome reaches slotCleanupTransfer.
    found->second->cancel();
    return true;
}

bool HTTPClient::abortTransfer(uint handle)
{
    return cancelTransfer(handle);
}

void HTTPClient::abortAllTransfers()
{
    KELVRA_LOG(Logging::INFO, httpClientCategory, "abortAllNetworkTransfers");
    // The handles are copied first because sendPostedEvents below can run slotCleanupTransfer,
    // which erases entries from m_transfers.
    std::vector<uint> handles;
    for (const auto& entry : m_transfers)
        handles.push_back(entry.first);
    for (uint handle : handles) {
        cancelTransfer(handle);
        // This delivers the events already posted to objects on this thread, so queued outcomes
        // are handled between cancellations.
        QCoreApplication::sendPostedEvents();
    }
}

void HTTPClient::pauseDownloads()
{
    KELVRA_LOG(Logging::INFO, httpClientCategory, "pauseAllDownloads");
    for (const auto& entry : m_transfers) {
        // FileDownload's pause() does nothing, so pausing only stops the watchdog for each handle.
        entry.second->pause();
        KELVRA_LOG(Logging::INFO, httpClientCategory, "pauseDownload") << transferHandleText(entry.first);
        emit networkRequestStopped(entry.first);
    }
}

void HTTPClient::resumeDownloads()
{
    KELVRA_LOG(Logging::INFO, httpClientCategory, "resumeAllDownloads");
    for (const auto& entry : m_transfers) {
        entry.second->resume();
        KELVRA_LOG(Logging::INFO, httpClientCategory, "resumeDownload") << transferHandleText(entry.first);
        emit networkRequestStarted(entry.first, entry.second->timeout());
    }
}

void HTTPClient::slotCleanupTransfer(uint ID, const QVariantMap& status)
{
    KELVRA_LOG(Logging::INFO, httpClientCategory, "") << "Cleaning up network transfer (" << ID << ")";
    const auto found = m_transfers.find(ID);
    // A second outcome for the same handle, or an outcome for an unknown handle, finds no entry
    // and is dropped.
    if (found == m_transfers.end())
        return;
    // This copy keeps the transfer alive for the rest of the slot after its table entry is erased.
    const std::shared_ptr<FileTransfer> transfer = found->second;
    m_transfers.erase(found);
    emit networkRequestStopped(ID);
    // Success is decided by STATUS alone; the map from processDownloadedFile carries "Success",
    // "savedFile" and "md5".
    if (status.value(QStringLiteral("STATUS")).toString() == QLatin1String("Success")) {
        KELVRA_LOG(Logging::INFO, httpClientCategory, "") << "Successful network transfer (" << ID << ")";
        emit success(ID, status);
        if (m_responseClient) {
            m_responseClient->success(ID, status.value(QStringLiteral("savedFile")).toString().toStdU16String(),
                                      status.value(QStringLiteral("md5")).toString().toStdString());
        }
        return;
    }
    const QString errorId = status.value(QStringLiteral("errorId")).toString();
    KELVRA_LOG(Logging::INFO, httpClientCategory, "") << "Failed network transfer (" << ID << "), errorId: " << errorId;
    emit failure(ID, status);
    if (m_responseClient)
        m_responseClient->failure(ID, errorId.toStdU16String());
}

} // namespace Api
} // namespace Kelvra
