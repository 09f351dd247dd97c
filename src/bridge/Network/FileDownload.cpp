/*
 * Runs one HTTPS download and turns it into a single outcome. start() creates a
 * FileDownloadCefHandler, whose temporary file receives the body, and issues the request with that
 * handler as its client. The handler's signals come back to the worker slots, most of them queued.
 * When the body is complete, a job on Qt's global thread pool moves the temporary file to the
 * requested path, and its watcher calls downloadComplete, which either reports the result or runs
 * the job again. cancel() and killStaleTransfer() share m_active and the flags with the worker
 * slots, and reportFailure/reportSuccess let only the first outcome through.
 */
#include "bridge/Network/FileDownload.h"

#include <algorithm>
#include <iterator>

#include <QFileInfo>
#include <QRegExp>
#include <QtConcurrent/QtConcurrentRun>

#include "app/Ipc/ValueConversion.h"
#include "bridge/Network/CefErrorName.h"
#include "media/scan/FileMd5.h"
#include "native/Util/FileSystemUtility.h"
#include "native/Util/Logging.h"

namespace NetworkError {

// Values outside the four enumerators, such as an integer cast to ErrorType, fall through to
// "Unknown".
QString errorTypeName(ErrorType type)
{
    switch (type) {
    case Initialization:
        return QStringLiteral("Initialization");
    case File:
        return QStringLiteral("File");
    case Network:
        return QStringLiteral("Network");
    case Server:
        return QStringLiteral("Server");
    }
    return QStringLiteral("Unknown");
}

} // namespace NetworkError

namespace Kelvra {

namespace {

const char* const downloadCategory = "FileDownload";
const char* const handlerCategory = "FileDownloadCefHandler";
constexpr int maxRetries = 5;
constexpr qint64 progressIntervalMs = 250;

} // namespace

// For handle 1001 this gives " Handle=(1001).", which is appended to log records.
QString transferHandleText(uint handle)
{
    return QStringLiteral(" Handle=(") + QString::number(handle) + QStringLiteral(").");
}

// ---- FileTransfer

FileTransfer::FileTransfer(uint handle, Api::HTTPClient* owner)
    : m_handle(handle)
    , m_owner(owner)
{
}

void FileTransfer::reportFailure(NetworkError::ErrorType type, const QString& errorId)
{
    // The flag is set even when an outcome has already gone out, so after any failure attempt
    // cancel() does nothing.
    m_failureReported = true;
    // A second outcome, such as a late handler failure after a success, is dropped here; the first
    // report wins.
    if (m_outcomeReported)
        return;
    m_outcomeReported = true;
    emit failure(m_handle, QVariantMap{{"STATUS", "Error"},
                                       {"type", NetworkError::errorTypeName(type)},
                                       {"errorId", errorId}});
}

void FileTransfer::reportSuccess(const QVariantMap& successParameters)
{
    // A success that arrives after a failure or cancellation report is dropped silently.
    if (m_outcomeReported)
        return;
    m_outcomeReported = true;
    emit success(m_handle, successParameters);
}

// ---- FileDownloadCefHandler

FileDownloadCefHandler::FileDownloadCefHandler(const QDir& destination)
    : m_dir(destination)
{
    // Construction fails by throwing, so any handler that exists has an open temporary file;
    // start() catches the exception.
    if (!initializeDownloadFile())
        throw CreateException();
}

FileDownloadCefHandler::~FileDownloadCefHandler()
{
    // OnRequestComplete normally closes the file already; this covers a handler that is released
    // before its request finishes.
    if (m_file.isOpen())
        m_file.close();
}

bool FileDownloadCefHandler::initializeDownloadFile()
{
    const QString folder = m_dir.absolutePath();
    // mkpath creates every missing parent, so a nested destination is made in one call.
    if (!m_dir.exists()) {
        if (!m_dir.mkpath(folder)) {
            KELVRA_LOG(Logging::ERROR, handlerCategory, "CreateDestDirFailed") << " Dir: " << folder;
            emit failure(NetworkError::File, QStringLiteral("CreateDestDirFailed"));
            return false;
        }
        KELVRA_LOG(Logging::DEBUG, handlerCategory, "") << "Created directory: " << folder;
    }
    // The temporary file sits in the final file's own folder, so the rename in
    // processDownloadedFile moves it within that folder. An empty result means no name could be
    // made.
    const QString tempPath = FileSystemUtility::UniqueFileName(folder, QStringLiteral("tmp"));
    if (tempPath.isEmpty()) {
        KELVRA_LOG(Logging::ERROR, handlerCategory, "unableToCreateTmpFileName") << "Temporary download file path is empty";
        emit failure(NetworkError::File, QStringLiteral("CannotCreateTempFileName"));
        return false;
    }
    m_file.setFileName(tempPath);
    // The file stays open for writing until OnRequestComplete closes it.
    if (!m_file.isOpen() && !m_file.open(QIODevice::WriteOnly)) {
        KELVRA_LOG(Logging::ERROR, handlerCategory, "unableToOpenDownloadTmpFile") << " File=" << tempPath;
        KELVRA_LOG(Logging::DEBUG, handlerCategory, "") << "Could not open temp file: " << tempPath;
        emit failure(NetworkError::File, QStringLiteral("CannotCreateTempFile"));
        return false;
    }
    return true;
}

void FileDownloadCefHandler::OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t dataLength)
{
    // Chunks are appended in arrival order. A short write, with fewer bytes written than
    // dataLength, counts as a failure.
    const qint64 written = m_file.write(static_cast<const char*>(data), static_cast<qint64>(dataLength));
    if (written < static_cast<qint64>(dataLength)) {
        // The request is not cancelled here. FileDownload::workerFailure disconnects on this
        // signal, and the guard in reportFailure keeps it as the only outcome.
        emit failure(NetworkError::File, QStringLiteral("DownloadHandlerWriteFailed"));
        return;
    }
    // Flushing after each chunk keeps the file on disk in step with the data that has arrived.
    m_file.flush();
}

void FileDownloadCefHandler::OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total)
{
    // This is unthrottled; FileDownload::workerProgress limits how often progress is passed on.
    emit progress(current, total);
}

void FileDownloadCefHandler::OnRequestComplete(CefRefPtr<CefURLRequest> request)
{
    // The file is flushed and closed before any outcome is signalled, so the post-processing job
    // sees the complete body.
    m_file.flush();
    m_file.close();
    if (!request || !request->GetRequest()) {
        emit failure(NetworkError::Network, QStringLiteral("NoNetworkRequestFoundError"));
        return;
    }
    switch (request->GetRequestStatus()) {
    case UR_SUCCESS: {
        CefRefPtr<CefResponse> response = request->GetResponse();
        if (!response) {
            emit failure(NetworkError::Network, QStringLiteral("NoNetworkResponseReceived"));
        } else if (response->GetStatus() == 200) {
            emit success();
        } else {
            // For example, status 404 with the text "Not Found" becomes the errorId
            // "NotFound_404".
            QString statusText = Ipc::toQString(response->GetStatusText());
            statusText.remove(' ');
            emit failure(NetworkError::Network, statusText + '_' + QString::number(response->GetStatus()));
        }
        break;
    }
    case UR_CANCELED:
        // FileDownload decides whether this was a user cancel, a timeout or neither.
        emit cancelled();
        break;
    default:
        // Any other status takes the error's published name, or "ERR_UNKNOWN" for a code without
        // one.
        emit failure(NetworkError::Network, Network::cefErrorName(request->GetRequestError()));
        break;
    }
}

// ---- FileDownload

FileDownload::FileDownload(uint handle, const QString& url, const QString& filePath, const QString& downloadParentDir,
                           Api::HTTPClient* owner)
    : FileTransfer(handle, owner)
    , m_filePath(filePath)
    , m_downloadParentDir(downloadParentDir.isEmpty() ? QFileInfo(filePath).absolutePath() : downloadParentDir)
    , m_url(url)
{
}

FileDownload::~FileDownload()
{
    // The post-processing job reads this object's values.
    m_watcher.waitForFinished();
    // After a successful rename the temporary file no longer exists and this removal does nothing;
    // otherwise the leftover file is deleted.
    if (m_handler)
        QFile::remove(m_handler->fileName());
    m_request = nullptr;
    m_urlRequest = nullptr;
    m_handler = nullptr;
}

const QStringList& FileDownload::allowedUrlPatterns()
{
    // The list is built once, on the first call.
    static const QStringList patterns{QStringLiteral("https://*")};
    return patterns;
}

bool FileDownload::isUrlAllowed(const QString& url)
{
    for (const QString& pattern : allowedUrlPatterns()) {
        if (QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard).exactMatch(url))
            return true;
    }
    return false;
}

void FileDownload::start()
{
    // A blocked URL fails before any handler or temporary file exists. HTTPClient receives the
    // failure through a queued connection, so it arrives after the transfer is stored.
    if (!isUrlAllowed(m_url)) {
        KELVRA_LOG(Logging::ERROR, downloadCategory, "downloadBlockedBadURL") << transferHandleText(m_handle);
        KELVRA_LOG(Logging::INFO, downloadCategory, "") << "Block download from URL: " << m_url << "to path:" << m_filePath;
        reportFailure(NetworkError::Network, QStringLiteral("DownloadURLBlocked"));
        return;
    }
    try {
        // Assigning the raw pointer to the CefRefPtr takes the first reference. If the constructor
        // throws, m_handler stays null and the check below reports "InvalidOutputFile".
        m_handler = new FileDownloadCefHandler(QDir(QFileInfo(m_filePath).absolutePath()));
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, downloadCategory, "caughtExceptionCreatingFileDownloadCefHandler")
            << "Exeption: " << error.what() << ", Handle: " << m_handle;
    }
    if (!m_handler) {
        KELVRA_LOG(Logging::ERROR, downloadCategory, "unableToCreateFileDownloadCefHandler") << transferHandleText(m_handle);
        reportFailure(NetworkError::File, QStringLiteral("InvalidOutputFile"));
        return;
    }
    KELVRA_LOG(Logging::INFO, downloadCategory, "")
        << "TempFile: " << m_handler->fileName() << " is for transfer " << m_handle << " and file at final path "
        << m_filePath;
    // The signals are connected before the request exists, so none of its callbacks can be missed.
    connectCefUrlRequestClientSignals();
    m_request = CefRequest::Create();
    m_request->Set(Ipc::toCefString(m_url), "GET", nullptr, CefRequest::HeaderMap());
    // Skipping the cache makes each download read from the server.
    m_request->SetFlags(UR_FLAG_SKIP_CACHE);
    m_urlRequest = CefURLRequest::Create(m_request, m_handler.get(), nullptr);
    // The first timer measures the time until the first progress callback; the second spaces out
    // progress reports.
    m_firstDataTimer.start();
    m_progressTimer.start();
    // From here on, cancel() and killStaleTransfer() take effect.
    m_active = true;
}

// Each connection is made (and later broken) whatever became of the others.
void FileDownload::connectCefUrlRequestClientSignals()
{
    FileDownloadCefHandler* handler = m_handler.get();
    // success, failure and progress are queued, so the worker slots run from this object's event
    // loop after the handler's callback has returned. cancelled uses the default connection type,
    // and UniqueConnection keeps downloadComplete from being connected twice.
    const bool made[] = {
        bool(connect(handler, &FileDownloadCefHandler::success, this, &FileDownload::workerSuccess,
                     Qt::QueuedConnection)),
        bool(connect(handler, &FileDownloadCefHandler::failure, this, &FileDownload::workerFailure,
                     Qt::QueuedConnection)),
        bool(connect(handler, &FileDownloadCefHandler::progress, this, &FileDownload::workerProgress,
                     Qt::QueuedConnection)),
        bool(connect(handler, &FileDownloadCefHandler::cancelled, this, &FileDownload::workerCancelled)),
        bool(connect(&m_watcher, &QFutureWatcher<QVariantMap>::finished, this, &FileDownload::downloadComplete,
                     Qt::UniqueConnection)),
    };
    if (!std::all_of(std::begin(made), std::end(made), [](bool ok) { return ok; }))
        KELVRA_LOG(Logging::WARNING, downloadCategory, "connectDownloadSignalsFailed");
}

void FileDownload::disconnectCefUrlRequestClientSignals()
{
    FileDownloadCefHandler* handler = m_handler.get();
    // There is nothing to disconnect when start() never created a handler.
    if (!handler)
        return;
    // The watcher link is broken too, so downloadComplete no longer fires for this transfer.
    const bool broken[] = {
        disconnect(handler, &FileDownloadCefHandler::success, this, &FileDownload::workerSuccess),
        disconnect(handler, &FileDownloadCefHandler::failure, this, &FileDownload::workerFailure),
        disconnect(handler, &FileDownloadCefHandler::progress, this, &FileDownload::workerProgress),
        disconnect(handler, &FileDownloadCefHandler::cancelled, this, &FileDownload::workerCancelled),
        disconnect(&m_watcher, &QFutureWatcher<QVariantMap>::finished, this, &FileDownload::downloadComplete),
    };
    if (!std::all_of(std::begin(broken), std::end(broken), [](bool ok) { return ok; }))
        KELVRA_LOG(Logging::WARNING, downloadCategory, "disconnectDownloadSignalsFailed");
}

void FileDownload::workerProgress(qint64 bytesTransferred, qint64 totalRequestBytes)
{
    // On the first progress only, this logs the time since start() and then invalidates the timer
    // so the record is written once.
    if (m_firstDataTimer.isValid()) {
        KELVRA_LOG(Logging::INFO, downloadCategory, "msecToRecieveDownloadData")
                .field("msec", static_cast<qlonglong>(m_firstDataTimer.elapsed()))
            << transferHandleText(m_handle);
        m_firstDataTimer.invalidate();
    }
    // Throttling: a callback 100 ms after the last report is dropped, while one at 260 ms is
    // reported and restarts the interval. The last callback can therefore be dropped, and nothing
    // is reported after a cancel or a timeout.
    if (m_progressTimer.elapsed() < progressIntervalMs || !m_active)
        return;
    emit progress(m_handle, bytesTransferred, totalRequestBytes);
    m_progressTimer.restart();
}

void FileDownload::workerSuccess()
{
    // Once this is set, cancel() leaves the request alone and killStaleTransfer() does nothing.
    m_dataComplete = true;
    // HTTPClient removes the stall watchdog on this signal, so post-processing is never timed out.
    emit dataTransferComplete(m_handle);
    if (m_active) {
        startPostProcessing();
        return;
    }
    // Cancelled after the data was complete but before this report arrived: nothing will run the
    // post-processing, so the cancellation is the outcome.
    if (m_cancelRequested)
        reportFailure(NetworkError::File, QStringLiteral("UserCancelled"));
}

void FileDownload::startPostProcessing()
{
    // The paths are captured by value, so the job does not touch the handler from the pool thread.
    // It still uses this object, which the destructor waits for.
    const QString tempPath = m_handler->fileName();
    const QString finalPath = m_filePath;
    m_watcher.setFuture(
        QtConcurrent::run([this, tempPath, finalPath] { return processDownloadedFile(tempPath, finalPath); }));
}

QVariantMap FileDownload::processDownloadedFile(const QString& tempPath, const QString& finalPath) const
{
    const QFileInfo temp(tempPath);
    // A missing or empty temporary file gives DownloadWriteFailed, which downloadComplete reports
    // without a retry.
    if (!temp.exists() || temp.size() == 0)
        return {{"STATUS", "DownloadWriteFailed"}};
    const QFileInfo target(finalPath);
    // The free-space check is made on m_downloadParentDir's volume, for the temporary file's size.
    if (!FileSystemUtility::HasEnoughDiskSpace(m_downloadParentDir, static_cast<std::uint64_t>(temp.size()))) {
        KELVRA_LOG(Logging::ERROR, downloadCategory, "NotEnoughSpaceForDownload") << transferHandleText(m_handle);
        KELVRA_LOG(Logging::INFO, downloadCategory, "") << "Could not find disk space at: " << target.absoluteFilePath();
        return {{"STATUS", "NotEnoughSpaceForDownload"}};
    }
    // An existing file at the final path is removed first, because QFile::rename fails when its
    // destination exists.
    if (target.exists()) {
        KELVRA_LOG(Logging::INFO, downloadCategory, "downloadOverwrite") << transferHandleText(m_handle);
        KELVRA_LOG(Logging::DEBUG, downloadCategory, "") << "Download is overwriting file at: " << finalPath;
        QFile existing(finalPath);
        if (!existing.remove()) {
            KELVRA_LOG(Logging::ERROR, downloadCategory, "RemoveExistingFileFailed") << transferHandleText(m_handle);
            KELVRA_LOG(Logging::INFO, downloadCategory, "")
                << "Could not remove file at: " << finalPath << " and Permissions: "
                << static_cast<int>(existing.permissions()) << " with Error String: " << existing.errorString();
            return {{"STATUS", "RemoveExistingFileFailed"}};
        }
    }
    const QString absoluteFinal = target.absoluteFilePath();
    // On failure the temporary file stays where it is, so a retry can try the move again.
    if (!QFile::rename(temp.absoluteFilePath(), absoluteFinal)) {
        KELVRA_LOG(Logging::ERROR, downloadCategory, "CopyFileFailed") << transferHandleText(m_handle);
        KELVRA_LOG(Logging::INFO, downloadCategory, "")
            << "Could not copy file from: " << temp.absoluteFilePath() << " to: " << absoluteFinal;
        return {{"STATUS", "CopyFileFailed"}};
    }
    KELVRA_LOG(Logging::DEBUG, downloadCategory, "")
        << "Downloaded file saved for transfer " << m_handle << "\nfinalFilePath" << absoluteFinal;
    // The saved file takes the permissions of its folder's first entry, which is the folder itself.
    const QFileInfoList entries = QDir(target.absolutePath())
                                      .entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden,
                                                     QDir::Name | QDir::IgnoreCase);
    if (!entries.isEmpty())
        QFile::setPermissions(absoluteFinal, entries.first().permissions());
    // The digest is computed from the file at its final path.
    return {{"STATUS", "Success"}, {"savedFile", absoluteFinal}, {"md5", fileContentMd5(absoluteFinal)}};
}

void FileDownload::downloadComplete()
{
    // This reads the latest future, since each retry replaces it through setFuture.
    const QVariantMap result = m_watcher.result();
    const QString status = result.value("STATUS").toString();
    if (status == QLatin1String("Success")) {
        KELVRA_LOG(Logging::INFO, downloadCategory, "downloadCompletedSuccessfully") << transferHandleText(m_handle);
        reportSuccess(result);
        return;
    }
    if (status == QLatin1String("DownloadWriteFailed")) {
        reportFailure(NetworkError::File, status);
        return;
    }
    // The check uses a post-increment. Failing runs seen with counts 0 through 4 are retried
    // (Retry #1 to #5), so the job runs up to six times. The sixth failure, seen with count 5,
    // reports the last status, or "Unknown" when the status is empty.
    if (m_retryCount++ >= maxRetries) {
        reportFailure(NetworkError::File, status.isEmpty() ? QStringLiteral("Unknown") : status);
        return;
    }
    KELVRA_LOG(Logging::WARNING, downloadCategory, "downloadCompleteRetry").field("status", status)
        << " Retry #" << m_retryCount << " of " << maxRetries << " for Handle=(" << m_handle << ").";
    // A retry runs the whole job again, including the space check and the removal of an existing
    // file.
    startPostProcessing();
}

void FileDownload::workerFailure(NetworkError::ErrorType type, const QString& error)
{
    // Disconnecting first keeps later handler signals, such as a completion after a write failure,
    // from reaching this transfer.
    disconnectCefUrlRequestClientSignals();
    reportFailure(type, error);
}

void FileDownload::workerCancelled()
{
    disconnectCefUrlRequestClientSignals();
    if (m_timedOut)
        reportFailure(NetworkError::Network, QStringLiteral("ConnectionTimeout"));
    else if (m_cancelRequested)
        reportFailure(NetworkError::File, QStringLiteral("UserCancelled"));
    else
        reportFailure(NetworkError::Network, QStringLiteral("OperationCancelledError"));
}

void FileDownload::cancel()
{
    // This does nothing before start(), after an earlier cancel or timeout, or after a failure
    // report.
    if (m_failureReported || !m_active)
        return;
    KELVRA_LOG(Logging::INFO, downloadCategory, "downloadCancelled") << transferHandleText(m_handle);
    m_cancelRequested = true;
    m_active = false;
    // Once the body is complete the request is left alone, and a post-processing job that has
    // already started still reports its own result.
    if (!m_dataComplete && m_urlRequest)
        m_urlRequest->Cancel();
}

void FileDownload::killStaleTransfer()
{
    // Stalls are judged only while data is flowing.
    if (m_dataComplete || !m_active)
        return;
    m_active = false;
    m_timedOut = true;
    KELVRA_LOG(Logging::ERROR, downloadCategory, "downloadTimedOut") << transferHandleText(m_handle);
    // If the resulting cancellation reaches workerCancelled first, "ConnectionTimeout" is
    // reported; otherwise "DownloadTimedOut" from the line below. Only the first report counts.
    if (m_urlRequest)
        m_urlRequest->Cancel();
    workerFailure(NetworkError::Network, QStringLiteral("DownloadTimedOut"));
}

} // namespace Kelvra
