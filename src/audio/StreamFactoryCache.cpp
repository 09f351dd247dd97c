// Requests, creates on the pool and their reports; the caches are in StreamCaches.cpp.
#include "audio/StreamFactoryCache.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include "audio/DownloadHandler.h"
#include "audio/Stream.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"

namespace Kelvra {
namespace Audio {

namespace {

// Log category for every message in this file; keyField names the field under which most messages
// log stringHash(key) rather than the key text.
const QString streamFactoryCacheCategory = QStringLiteral("AudioStreamFactoryCache");
const QString keyField = QStringLiteral("key");

// These codes travel in the same int as library error codes: kLogicError marks a missing stream,
// and kNoSuchFile marks a file-open failure on a path that does not exist.
constexpr int kLogicError = 102;
constexpr int kNoSuchFile = 103;

// Codes that say the file itself cannot be played; other failures (an engine not started, say) leave
// a good cache file where it is.
bool cacheFileUnusable(int code)
{
    // Only these four codes make reportFailedCreate drop the key from m_fileCache. For example,
    // BASS_ERROR_FILEOPEN or kNoSuchFile removes the entry, while any other code keeps it.
    return code == BASS_ERROR_FILEOPEN || code == kNoSuchFile || code == BASS_ERROR_FILEFORM
        || code == BASS_ERROR_CODEC;
}

// Opens the whole file (offset 0, length 0) and passes the UTF-16 path with BASS_UNICODE. On
// failure it returns 0 and writes the error through code, which must be non-null.
HSTREAM createFileHandle(const QString& path, int* code)
{
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, path.utf16(), 0, 0, BASS_UNICODE);
    if (handle)
        return handle;
    *code = BASS_ErrorGetCode();
    // A file-open failure on a path that is gone becomes kNoSuchFile, so a deleted cache file can
    // be told apart from one that exists but failed to open.
    if (*code == BASS_ERROR_FILEOPEN && !QFileInfo::exists(path))
        *code = kNoSuchFile;
    KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "streamCreateFailed").field(QStringLiteral("error"), *code);
    KELVRA_LOG(Logging::DEBUG, streamFactoryCacheCategory, "") << "Source " << path;
    return 0;
}

// Download callback that forwards each received chunk, with its length, to the handler passed as
// user data.
void downloadDataProc(const void* buffer, DWORD length, void* user)
{
    static_cast<DownloadHandler*>(user)->handleData(buffer, length);
}

// One-time sync for the end of the download; it emits the handler's downloadFinished, which
// createNewStream connects to the factory.
void downloadEndSyncProc(HSYNC, DWORD, DWORD, void* user)
{
    emit static_cast<DownloadHandler*>(user)->downloadFinished();
}

// Opens the URL with status reporting. Only when a handler is given does downloadDataProc receive
// the data and a sync report the end. On open failure it returns 0 with code set.
HSTREAM createNetHandle(const QString& url, DownloadHandler* handler, int* code)
{
    const HSTREAM handle = BASS_StreamCreateURL(url.toUtf8().constData(), 0, BASS_STREAM_STATUS,
                                                handler ? &downloadDataProc : nullptr, handler);
    if (!handle) {
        *code = BASS_ErrorGetCode();
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "streamCreateFailed").field(QStringLiteral("error"), *code);
        KELVRA_LOG(Logging::DEBUG, streamFactoryCacheCategory, "") << "Source " << url;
        return 0;
    }
    // A failed end sync is logged and its code written, but the handle is still returned;
    // initStream then overwrites that code with setChannelSyncs' result.
    if (handler
        && !BASS_ChannelSetSync(handle, BASS_SYNC_DOWNLOAD | BASS_SYNC_ONETIME, 0, &downloadEndSyncProc,
                                handler)) {
        *code = BASS_ErrorGetCode();
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "setDownloadSyncFailed").field(QStringLiteral("error"), *code);
        KELVRA_LOG(Logging::DEBUG, streamFactoryCacheCategory, "") << "Source " << url;
    }
    return handle;
}

// The pool job: it touches only its stream, its handler and its entry's code. The key and source are
// the request's copies, since the factory may condemn the stream meanwhile.
QString initStream(Stream* stream, const QString& key, const QString& source, const QString& realSource,
                   DownloadHandler* handler, int* errorCode)
{
    // Key and source appear in plain text only in this TRACE message; the later messages log the
    // key's hash.
    KELVRA_LOG(Logging::TRACE, streamFactoryCacheCategory, "")
        << " key: " << key << " source: " << source << " real source: " << realSource;
    // With no stream it returns "NULL" instead of the request's key, so initStreamFinished looks
    // up that text.
    if (!stream) {
        if (errorCode)
            *errorCode = kLogicError;
        return QStringLiteral("NULL");
    }
    int code = 0;
    HSTREAM handle;
    // Anything not Net, HLS included, is opened as a file. On a file-cache hit realSource is the
    // cache file's path, so a finished download reopens locally.
    if (sourceOrigin(realSource) != StreamFactoryCache::Net) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "createFileHandle");
        handle = createFileHandle(realSource, &code);
    } else {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "createNetHandle");
        handle = createNetHandle(realSource, handler, &code);
    }
    // The stream takes the handle only once its syncs are set. Otherwise the handle is freed here,
    // and the sync code becomes the entry's error.
    if (handle) {
        code = stream->setChannelSyncs(handle);
        if (code == 0) {
            stream->setHandle(handle);
        } else {
            BASS_StreamFree(handle);
            KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "setSyncsFailure").field(keyField, stringHash(key)).field(
                QStringLiteral("code"), code);
        }
    } else {
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "createHandleFailed").field(keyField, stringHash(key)).field(
            QStringLiteral("code"), code);
    }
    // errorCode points into the create's node in m_pendingCreates. std::map keeps node addresses
    // stable across other inserts and erases, and the node is erased only after its report.
    if (errorCode)
        *errorCode = code;
    // The returned key is how initStreamFinished finds the entry again.
    return key;
}

} // namespace

StreamFactoryCache::Origin sourceOrigin(const QString& source)
{
    if (source.startsWith(QLatin1String("http")))
        return StreamFactoryCache::Net;
    if (source.startsWith(QLatin1String("tamrik:")) || source.startsWith(QLatin1String("kvtp:")))
        return StreamFactoryCache::HLS;
    return StreamFactoryCache::File;
}

// Tries the holders in turn and stops at the first that has the key: locked stream, memory cache,
// a create or HLS start under way, a download, then a new HLS start or create. Each answer given
// here is emitted before requestStream returns.
void StreamFactoryCache::requestStream(const QString& source, const QString& requestedKey)
{
    KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "")
        << " key > " << stringHash(requestedKey) << " source > " << stringHash(source);
    QString key = requestedKey;
    // An empty key falls back to the source, so requestStream("a.mp3", "") and
    // requestStream("a.mp3", "a.mp3") share one stream.
    if (key.isEmpty()) {
        key = source;
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "") << " using: " << key << " as key";
    }
    if (lockedStreamFor(key)) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "lockedStreamRequested").field(keyField, stringHash(key));
        // The locked stream itself is handed out, reported as CacheMem.
        emit streamReady(source, key, m_lockedStream, CacheMem);
        return;
    }
    Stream* stream = nullptr;
    if (streamInMemCache(key, &stream)) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "memCacheHit").field(keyField, stringHash(key));
        emit streamReady(source, key, stream, CacheMem);
        return;
    }
    // No signal here: the create or HLS start under way answers for the key when it ends. An HLS
    // start matches by source or by key.
    if (streamPendingCreate(key) || streamPendingHLSInit(source, key)) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "createPending").field(keyField, stringHash(key));
        return;
    }
    // A stream still downloading is handed out as it is, reported as CacheMem like a memory hit.
    if (streamPendingDownload(key, &stream)) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "pendingDownload").field(keyField, stringHash(key));
        emit streamReady(source, key, stream, CacheMem);
        return;
    }
    if (sourceOrigin(source) == HLS) {
        initHLStreamFile(source, key);
        return;
    }
    KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "createNewStream").field(keyField, stringHash(key));
    createNewStream(source, key);
}

// The out-parameter may receive null once the entry's QPointer has lost its stream.
bool StreamFactoryCache::streamPendingCreate(const QString& key, Stream** stream)
{
    const auto found = m_pendingCreates.find(key);
    if (found == m_pendingCreates.end())
        return false;
    if (stream)
        *stream = found->second.stream.data();
    KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "streamFound").field(keyField, stringHash(key));
    return true;
}

// touch gives the cache file's path when the key is in the file cache. The stream itself always
// keeps the request's source and key.
void StreamFactoryCache::createNewStream(const QString& source, const QString& key)
{
    QString realSource = source;
    if (m_fileCache.contains(key)) {
        realSource = m_fileCache.touch(key);
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "fileCacheHit")
            .field(QStringLiteral("cacheFile"), QFileInfo(realSource).fileName())
            .field(keyField, stringHash(key));
    }
    auto* stream = new Stream(source, key);
    DownloadHandler* handler = nullptr;
    if (sourceOrigin(realSource) != Net) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "newLocalStream").field(keyField, stringHash(key));
    } else {
        // createPendingDownloadEntry may return null; without a handler the channel opens with no
        // data callback or end sync.
        if (!key.isEmpty())
            handler = createPendingDownloadEntry(key, stream);
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "newNetStream").field(keyField, stringHash(key));
        if (handler) {
            // The handler may be gone (purged) by the time its queued end arrives.
            connect(handler, &DownloadHandler::downloadFinished, this,
                    [this, guarded = QPointer<DownloadHandler>(handler)] { downloadFinished(guarded.data()); });
            connect(handler, &DownloadHandler::writeError, stream, &Stream::writeError);
            connect(handler, &DownloadHandler::dataReceived, stream, &Stream::dataReceived);
        }
    }
    // As a child of the factory, a stream still held anywhere is deleted with the factory by Qt's
    // parent ownership.
    stream->setParent(this);
    PendingStreamCreate& entry = m_pendingCreates[key];
    entry.stream = stream;
    entry.source = source;
    entry.watcher = new QFutureWatcher<QString>(this);
    entry.errorCode = 0;
    // A file-cache hit is remembered so the report gives CacheFile instead of the source's own
    // origin.
    entry.fromFileCache = realSource != source;
    connect(entry.watcher, &QFutureWatcher<QString>::finished, this, &StreamFactoryCache::initStreamFinished);
    int* errorCode = &entry.errorCode;
    // The lambda captures the strings by value, so the job never reads the request's or the
    // entry's texts while they change on the factory's thread.
    entry.watcher->setFuture(QtConcurrent::run([stream, key, source, realSource, handler, errorCode] {
        return initStream(stream, key, source, realSource, handler, errorCode);
    }));
}

void StreamFactoryCache::initStreamFinished()
{
    // sender() is the watcher whose job ended; a call from anything else is only logged.
    auto* watcher = dynamic_cast<QFutureWatcher<QString>*>(sender());
    if (!watcher) {
        KELVRA_LOG(Logging::WARNING, streamFactoryCacheCategory, "nullSender");
        return;
    }
    // result() is initStream's return value: the key, or "NULL" for a missing stream.
    const QString key = watcher->result();
    const auto found = m_pendingCreates.find(key);
    // A watcher that is not the entry's own returns without any report.
    if (found == m_pendingCreates.end() || found->second.watcher != watcher) {
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "OrphanedStreamCreate") << "stream create finished without Create Map entry";
        return;
    }
    // Disconnecting before deleteLater keeps any later finished signal from this watcher out of
    // initStreamFinished.
    watcher->disconnect(this);
    watcher->deleteLater();
    // The entry stays while the answer is given: a request for the key meanwhile waits for it.
    reportCreate(key, found->second);
    m_pendingCreates.erase(key);
}

void StreamFactoryCache::reportCreate(const QString& key, PendingStreamCreate& entry)
{
    const QString source = entry.source;
    // For example, a Net request served from its cache file reports CacheFile.
    const Origin origin = entry.fromFileCache ? CacheFile : sourceOrigin(source);
    Stream* stream = entry.stream.data();
    // A null QPointer means the stream was deleted while its create ran; the request still gets an
    // error.
    if (!stream) {
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "streamDeletedBeforeReport").field(keyField, stringHash(key));
        emit streamRequestError(source, key, kLogicError, 0, origin);
        return;
    }
    // A stream condemned while its create ran is deleted now. Its stored error is emitted only
    // when nonzero, so a purge that stored 0 leaves the request unanswered.
    const auto doomed = m_doomed.find(stream);
    if (doomed != m_doomed.end()) {
        const Doomed dropped = doomed->second;
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "deletingDroppedCreate").field(keyField, stringHash(key));
        deleteDoomed(stream);
        if (dropped.errorCode)
            emit streamRequestError(source, key, dropped.errorCode, dropped.httpStatus, origin);
        return;
    }
    if (entry.errorCode != 0) {
        reportFailedCreate(key, entry, stream);
        return;
    }
    KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "initStreamFinishedSuccess").field(keyField, stringHash(key));
    // A finished local stream joins the memory cache. A stream still downloading stays with its
    // download, and the locked stream stays locked.
    if (!isDownloading(stream) && stream != m_lockedStream) {
        KELVRA_LOG(Logging::INFO, streamFactoryCacheCategory, "initStreamFinishedAddLocalToMem").field(keyField, stringHash(key));
        addStreamToMemCache(stream);
    }
    // The request's texts: a stream whose cache file failed meanwhile no longer carries them.
    emit streamReady(source, key, stream, origin);
}

void StreamFactoryCache::reportFailedCreate(const QString& key, PendingStreamCreate& entry, Stream* stream)
{
    // The HTTP status comes only from a pending download with a handler. The download entry is
    // erased either way, and the stream is deleted together with any handler.
    const int code = entry.errorCode;
    uint httpStatus = 0;
    DownloadHandler* handler = nullptr;
    const auto download = m_pendingDownloads.find(key);
    if (download != m_pendingDownloads.end()) {
        handler = download->second.handler;
        if (handler) {
            httpStatus = handler->getHttpStatus();
            KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "initNetStreamFinishedError")
                .field(keyField, stringHash(key))
                .field(QStringLiteral("httpStatus"), httpStatus)
                .field(QStringLiteral("error"), code);
        }
        m_pendingDownloads.erase(download);
    } else {
        KELVRA_LOG(Logging::ERROR, streamFactoryCacheCategory, "initLocalStreamFinishedError")
            .field(keyField, stringHash(key))
            .field(QStringLiteral("error"), code);
    }
    deleteWithHandler(stream, handler);
    // After an unusable file, the next request for the key finds no file-cache entry, so
    // realSource equals the source and the stream is fetched again.
    if (cacheFileUnusable(code))
        m_fileCache.remove(key);
    emit streamRequestError(entry.source, key, code, httpStatus,
                            entry.fromFileCache ? CacheFile : sourceOrigin(entry.source));
}

// Linear scan comparing each entry's QPointer target; returns null if no create holds stream.
StreamFactoryCache::PendingStreamCreate* StreamFactoryCache::createOf(Stream* stream)
{
    for (auto& entry : m_pendingCreates) {
        if (entry.second.stream.data() == stream)
            return &entry.second;
    }
    return nullptr;
}

// Blocks the calling thread until each pending create's pool job has returned, so none still
// writes into an entry.
void StreamFactoryCache::waitForCreates()
{
    for (auto& entry : m_pendingCreates)
        entry.second.watcher->waitForFinished();
}

} // namespace Audio
} // namespace Kelvra
