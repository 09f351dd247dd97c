// The places where the factory keeps its streams: the lock, the memory cache, the downloads under way
// and the file cache, with the factory's start and shut-down.
#include <QDir>
#include <QFutureWatcher>

#include "audio/DownloadHandler.h"
#include "audio/Stream.h"
#include "audio/StreamFactoryCache.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/StringHash.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString streamCachesCategory = QStringLiteral("AudioStreamFactoryCache");
const QString cachesKeyField = QStringLiteral("key");
const QString cachedField = QStringLiteral("isCached");
// Error codes stored in Doomed for an unlocked stream whose download failed while its create was
// still pending.
constexpr int kDownloadIncomplete = 101;
constexpr int kCacheWriteError = 104;

// cacheDirectoryPath already ends in a separator, so the index sits inside the cache directory.
QString indexFileName()
{
    return StreamFactoryCache::cacheDirectoryPath() + QStringLiteral("cache.ini");
}

void logStream(const char* text, const Stream* stream)
{
    KELVRA_LOG(Logging::DEBUG, streamCachesCategory, "") << text << "source " << stream->getSource() << ", key "
                                             << stream->getKey() << ", handle " << stream->getHandle();
}

} // namespace

StreamFactoryCache::StreamFactoryCache(QObject* parent)
    : QObject(parent)
    , m_memCache(2)
{
    setObjectName(QStringLiteral("Cache"));
    qRegisterMetaType<Kelvra::UrlRequestStats>("UrlRequestStats");
}

StreamFactoryCache::~StreamFactoryCache()
{
    // Waiting first ensures no create job is still working on a stream that the steps below
    // delete.
    waitForCreates();
    m_memCache.clear();
    // A purged download still in use leaves no file behind.
    while (!m_doomed.empty())
        deleteDoomed(m_doomed.begin()->first);
    // Streams before handlers: a stream's channel calls its handler until the stream is freed.
    for (Stream* stream : findChildren<Stream*>(QString(), Qt::FindDirectChildrenOnly))
        delete stream;
}

QString StreamFactoryCache::cacheDirectoryPath()
{
    return Storage::getStreamingCacheDirectory() + QDir::separator();
}

// A doomed locked stream does not count, so isCached reports a purged key as absent even while its
// stream still plays.
bool StreamFactoryCache::lockedStreamFor(const QString& key) const
{
    return m_lockedStream && !m_doomed.count(m_lockedStream) && m_lockedStream->getKey() == key;
}

// Matched by pointer, not by key, because a condemned stream's key no longer equals the key of its
// download entry.
bool StreamFactoryCache::isDownloading(const Stream* stream) const
{
    for (const auto& entry : m_pendingDownloads) {
        if (entry.second.stream == stream)
            return true;
    }
    return false;
}

// Lets downloadFinished recognise a handler whose download was purged while its stream was in use.
bool StreamFactoryCache::isDoomedHandler(const DownloadHandler* handler) const
{
    for (const auto& entry : m_doomed) {
        if (entry.second.handler == handler)
            return true;
    }
    return false;
}

// A second doom of the same stream replaces the earlier entry.
void StreamFactoryCache::doom(Stream* stream, const Doomed& doomed)
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "deferringDeletionOfStreamInUse").field(cachesKeyField, stringHash(stream->getKey()));
    m_doomed[stream] = doomed;
}

// The stream must already be in m_doomed, because the found entry is used unchecked; every caller
// tests count first or iterates the map.
void StreamFactoryCache::deleteDoomed(Stream* stream)
{
    const auto found = m_doomed.find(stream);
    DownloadHandler* handler = found->second.handler;
    m_doomed.erase(found);
    deleteWithHandler(stream, handler);
}

// The handler is closed before its file is removed. A null handler means only the stream is
// deleted.
void StreamFactoryCache::deleteWithHandler(Stream* stream, DownloadHandler* handler)
{
    // The stream first: once its channel is freed, the library calls the handler no more.
    delete stream;
    if (handler) {
        handler->close();
        handler->remove();
        delete handler;
    }
}

// Locking takes the stream out of the memory cache, so eviction cannot touch the playing stream. A
// stream found neither in the cache nor among downloads returns early and leaves the current lock
// in place. The previous lock, if different, is deleted when doomed, left with its download while
// downloading, and otherwise returned to the memory cache. Passing null only releases the previous
// lock.
void StreamFactoryCache::lockStream(Stream* stream)
{
    Stream* newLock = nullptr;
    if (stream) {
        const QString key = stream->getKey();
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "locking").field(cachesKeyField, stringHash(key));
        logStream("", stream);
        if (!key.isEmpty() && m_memCache.contains(key) && m_memCache.object(key) == stream) {
            // Only an entry whose cached object is this very stream is taken. A different stream
            // cached under the same key falls through to the download check.
            m_memCache.take(key);
            newLock = stream;
        } else if (isDownloading(stream)) {
            // Found by itself, not by its key: a condemned stream's key no longer names its download.
            newLock = stream;
        } else {
            KELVRA_LOG(Logging::ERROR, streamCachesCategory, "lockUnknownStream").field(cachesKeyField, stringHash(key));
            return;
        }
    } else {
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "nullClearingLock");
    }
    Stream* previous = m_lockedStream;
    m_lockedStream = newLock;
    if (!previous) {
        KELVRA_LOG(Logging::DEBUG, streamCachesCategory, "") << "No locked stream";
    } else if (previous != newLock) {
        const QString key = previous->getKey();
        if (m_doomed.count(previous)) {
            KELVRA_LOG(Logging::INFO, streamCachesCategory, "deletingPurgedStream").field(cachesKeyField, stringHash(key));
            deleteDoomed(previous);
        } else if (isDownloading(previous)) {
            KELVRA_LOG(Logging::INFO, streamCachesCategory, "unlockInDLQueue").field(cachesKeyField, stringHash(key));
        } else {
            KELVRA_LOG(Logging::INFO, streamCachesCategory, "unlockingToMemCach").field(cachesKeyField, stringHash(key));
            logStream("", previous);
            addStreamToMemCache(previous);
        }
    }
}

// An empty key falls back to the source. A key already present is refused, so the stream already
// cached under it stays and this one is not inserted.
void StreamFactoryCache::addStreamToMemCache(Stream* stream)
{
    KELVRA_LOG(Logging::TRACE, streamCachesCategory, "") << "source " << stream->getSource() << ", key " << stream->getKey()
                                             << ", handle " << stream->getHandle();
    QString key = stream->getKey();
    if (key.isEmpty()) {
        KELVRA_LOG(Logging::WARNING, streamCachesCategory, "noKeyForStream");
        key = stream->getSource();
    }
    if (m_memCache.contains(key)) {
        KELVRA_LOG(Logging::ERROR, streamCachesCategory, "doubledAddToMemCache").field(cachesKeyField, stringHash(key));
        return;
    }
    m_memCache.insert(key, stream, 1);
}

// An empty key never matches. The out pointer is optional and is written only on a hit.
bool StreamFactoryCache::streamInMemCache(const QString& key, Stream** stream)
{
    if (key.isEmpty() || !m_memCache.contains(key))
        return false;
    if (stream)
        *stream = m_memCache.object(key);
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "streamFound").field(cachesKeyField, stringHash(key));
    return true;
}

// A key whose create is still pending does not count, even though its download entry exists.
bool StreamFactoryCache::streamPendingDownload(const QString& key, Stream** stream)
{
    if (m_pendingCreates.count(key))
        return false;
    const auto found = m_pendingDownloads.find(key);
    if (found == m_pendingDownloads.end())
        return false;
    if (stream)
        *stream = found->second.stream;
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "streamFound").field(cachesKeyField, stringHash(key));
    return true;
}

// The key holds an empty entry while the file is created, replacing any earlier entry for that
// key. On failure, the handler is deleted, the entry is erased, and the file error is only logged
// before null is returned.
DownloadHandler* StreamFactoryCache::createPendingDownloadEntry(const QString& key, Stream* stream)
{
    KELVRA_LOG(Logging::TRACE, streamCachesCategory, "") << "key " << stringHash(key);
    auto* handler = new DownloadHandler(key, m_timeUpdateInterval, this);
    m_pendingDownloads[key] = PendingDownload();
    if (handler->createFile(cacheDirectoryPath())) {
        m_pendingDownloads[key] = PendingDownload{stream, handler};
        return handler;
    }
    const int code = handler->takeFileError();
    delete handler;
    m_pendingDownloads.erase(key);
    KELVRA_LOG(Logging::ERROR, streamCachesCategory, "tempFileCreateFailed").field(QStringLiteral("code"), code);
    return nullptr;
}

// Past the early returns, the handler is always deleted and its key erased. On success, an
// unlocked stream joins the memory cache, and the file is recorded under the stream's current key
// before the index is saved. On failure, the file is removed. An unlocked stream is doomed when
// its create is pending and deleted otherwise; a locked one waits for its unlock.
void StreamFactoryCache::downloadFinished(DownloadHandler* handler)
{
    if (!handler || handler->key().isEmpty()) {
        KELVRA_LOG(Logging::WARNING, streamCachesCategory, "nullSender");
        return;
    }
    const QString key = handler->key();
    const auto found = m_pendingDownloads.find(key);
    // A purged download's handler waits with its stream; a newer download may hold the key by now.
    if (found == m_pendingDownloads.end() || isDoomedHandler(handler)) {
        KELVRA_LOG(Logging::ERROR, streamCachesCategory, "orphanedDownloadComplete").field(cachesKeyField, stringHash(key));
        return;
    }
    if (found->second.handler != handler)
        KELVRA_LOG(Logging::ERROR, streamCachesCategory, "logicErrorUnmatchedHandler").field(cachesKeyField, stringHash(key));
    Stream* stream = found->second.stream;
    PendingStreamCreate* create = createOf(stream);
    if (create) {
        // The end can overtake the create's report; the job has set the channel by the time it ends.
        create->watcher->waitForFinished();
        // The early return leaves the handler and its download entry in place.
        if (create->errorCode != 0) {
            KELVRA_LOG(Logging::INFO, streamCachesCategory, "downloadEndOfFailedCreate").field(cachesKeyField, stringHash(key));
            return;
        }
    }
    handler->close();
    // handleDownloaded runs first, so its signal and any condemnation happen even when the cache
    // write failed.
    const bool success = stream->handleDownloaded() && !handler->hasWriteFailed();
    if (success) {
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "downloadFinishedSuccess").field(cachesKeyField, stringHash(key));
        if (stream != m_lockedStream) {
            KELVRA_LOG(Logging::INFO, streamCachesCategory, "streamNotLocked").field(cachesKeyField, stringHash(key));
            addStreamToMemCache(stream);
        }
        m_fileCache.insert(stream->getKey(), handler->fileName());
        m_fileCache.saveIndex(indexFileName());
    } else {
        KELVRA_LOG(Logging::WARNING, streamCachesCategory, "downloadFinishedFailure").field(cachesKeyField, stringHash(key));
        if (stream != m_lockedStream) {
            if (create) {
                // A write failure takes precedence over a short download when the code is chosen.
                // The handler is passed as null because it is deleted below.
                doom(stream, Doomed{nullptr, handler->hasWriteFailed() ? kCacheWriteError : kDownloadIncomplete,
                                    handler->getHttpStatus()});
            } else {
                KELVRA_LOG(Logging::INFO, streamCachesCategory, "deleteUnlockedStream").field(cachesKeyField, stringHash(key));
                delete stream;
            }
        }
        handler->remove();
    }
    delete handler;
    m_pendingDownloads.erase(key);
}

// A key counts as cached when it is the locked stream's key, is in the memory cache, is in the
// file cache, or has a pending download whose create has finished.
bool StreamFactoryCache::isCached(const QString& key)
{
    return lockedStreamFor(key) || m_memCache.contains(key) || m_fileCache.contains(key)
        || streamPendingDownload(key);
}

// On a hit, the key itself is returned as the source; on a miss, an empty string.
QString StreamFactoryCache::getCachedSrc(const QString& key)
{
    if (isCached(key)) {
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "cacheHit").field(cachesKeyField, stringHash(key));
        return key;
    }
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "cacheMiss").field(cachesKeyField, stringHash(key));
    return QString();
}

// The entry is erased first, so a later downloadFinished for this handler finds no entry or finds
// the handler doomed.
void StreamFactoryCache::purgePendingDownload(const QString& key)
{
    const auto found = m_pendingDownloads.find(key);
    if (found == m_pendingDownloads.end())
        return;
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "deletingPendingDownload").field(cachesKeyField, stringHash(key));
    const PendingDownload download = found->second;
    m_pendingDownloads.erase(found);
    if (download.stream && (createOf(download.stream) || download.stream == m_lockedStream)) {
        // In use: deleted with its handler and file when its create is reported or its lock ends.
        doom(download.stream, Doomed{download.handler, 0, 0});
        return;
    }
    deleteWithHandler(download.stream, download.handler);
}

// This also drops the key's pending download and HLS init. The result is true only for a
// memory-cache hit.
bool StreamFactoryCache::purgeMem(const QString& key)
{
    purgePendingDownload(key);
    purgePendingHLSInit(key);
    if (m_memCache.contains(key)) {
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "memCacheHit").field(cachedField, true).field(cachesKeyField, stringHash(key));
        m_memCache.remove(key);
        return true;
    }
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "purgeMem").field(cachedField, false).field(cachesKeyField, stringHash(key));
    return false;
}

bool StreamFactoryCache::purgeFile(const QString& key)
{
    // Removal covers the index entry kept by m_fileCache.
    const bool cached = m_fileCache.contains(key);
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "purgeFile").field(cachedField, cached).field(cachesKeyField, stringHash(key));
    if (cached)
        m_fileCache.remove(key);
    return cached;
}

// The result is computed before anything is purged, so it reports whether the key was cached
// beforehand.
bool StreamFactoryCache::purgeAll(const QString& key)
{
    const bool cached = isCached(key);
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "purgeAll").field(cachesKeyField, stringHash(key)).field(cachedField, cached);
    purgeMem(key);
    purgeFile(key);
    return cached;
}

void StreamFactoryCache::clearMem()
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "clearMem");
    m_memCache.clear();
}

void StreamFactoryCache::clearFile()
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "clearFile");
    m_fileCache.clear();
}

void StreamFactoryCache::clearAll()
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "clearAll");
    clearMem();
    clearFile();
}

void StreamFactoryCache::setMemCacheSize(int size)
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "setMemCacheSize").field(QStringLiteral("size"), size);
    // Sizes below 2 are ignored; for example, 1 keeps the current limit.
    if (size < 2)
        return;
    m_memCache.setMaxCost(size);
}

void StreamFactoryCache::setFileCacheSize(quint64 size)
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "setFileCacheSize").field(QStringLiteral("size"), size);
    // The index is saved at once, so the new limit survives a restart.
    m_fileCache.setMaxCacheSize(size);
    m_fileCache.saveIndex(indexFileName());
}

void StreamFactoryCache::setTimeUpdateInterval(uint value)
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "setTimeUpdateInterval").field(QStringLiteral("value"), value);
    // Only handlers created after this call get the new interval.
    m_timeUpdateInterval = value;
}

// Creates the directory, loads the index and drops entries whose files are gone. The result is
// always true.
bool StreamFactoryCache::init()
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "");
    QDir().mkpath(Storage::getStreamingCacheDirectory());
    m_fileCache.loadIndex(indexFileName());
    // Purged or cleared files stay named in the index until its next write.
    if (const int dropped = m_fileCache.dropMissingFiles())
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "droppedMissingCacheFiles").field(QStringLiteral("count"), dropped);
    return true;
}

void StreamFactoryCache::shutdown()
{
    KELVRA_LOG(Logging::INFO, streamCachesCategory, "");
    // Releasing the lock first means no stream below counts as locked, so the final loop deletes
    // each purged download at once instead of dooming it.
    lockStream(nullptr);
    clearMem();
    while (!m_pendingCreates.empty()) {
        const auto first = m_pendingCreates.begin();
        KELVRA_LOG(Logging::INFO, streamCachesCategory, "blockingOnPendingCreate").field(cachesKeyField, stringHash(first->first));
        first->second.watcher->waitForFinished();
        // Disconnected so the job's finish report no longer reaches this object once its entry is
        // gone.
        first->second.watcher->disconnect(this);
        first->second.watcher->deleteLater();
        // Skipped when the guarded pointer is null. A stream still downloading is left for the
        // purge loop below, which deletes it with its handler.
        if (Stream* stream = first->second.stream.data()) {
            if (m_doomed.count(stream))
                deleteDoomed(stream);
            else if (!isDownloading(stream))
                delete stream;
        }
        m_pendingCreates.erase(first);
    }
    while (!m_pendingDownloads.empty())
        purgePendingDownload(m_pendingDownloads.begin()->first);
}

} // namespace Audio
} // namespace Kelvra
