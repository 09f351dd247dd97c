// Turns a request for a source and a key into a ready stream, or into an error, and keeps the streams
// it made for replay: the locked stream the player plays, a memory cache of idle streams, the
// progressive downloads under way, and on disk the file cache of finished downloads with its index
// "cache.ini". File and network channels are opened on Qt's global thread pool; the answers arrive as
// the two signals on the factory's thread, possibly before requestStream returns.
//
//   connect(&factory, &StreamFactoryCache::streamReady, player, &Player::streamReady);
//   factory.requestStream(url, key);   // later: factory.lockStream(stream) to play it
//
// Every stream has exactly one holder at a time (a create under way, the lock, the memory cache or a
// download); a stream purged or condemned while its create runs or while it is locked is deleted when
// that ends, never while in use and never twice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <QCache>
#include <QObject>
#include <QPointer>
#include <QString>

#include "audio/Stream.h"
#include "native/Util/FileCache.h"

template <typename T> class QFutureWatcher;

namespace Kelvra {
namespace Audio {

class DownloadHandler;
class HLStreamFile;

class StreamFactoryCache : public QObject {
    Q_OBJECT
    Q_PROPERTY(uint timeUpdateInterval READ getTimeUpdateInterval WRITE setTimeUpdateInterval)
    Q_PROPERTY(int memCacheSize READ getMemCacheSize WRITE setMemCacheSize)
    Q_PROPERTY(quint64 fileCacheSize READ getFileCacheSize WRITE setFileCacheSize)

public:
    enum Origin { Net = 0, HLS = 1, File = 2, CacheMem = 3, CacheFile = 4, Loaded = 5 };
    Q_ENUM(Origin)

    explicit StreamFactoryCache(QObject* parent = nullptr);
    ~StreamFactoryCache() override;

    void requestStream(const QString& source, const QString& key);
    // The stream the player plays, or null; the previous one returns to the memory cache or its download.
    void lockStream(Stream* stream);
    // Creates the streaming cache folder and loads the file cache's index. Always true.
    bool init();
    // Unlocks, empties the memory cache, waits for the creates under way and drops the downloads,
    // without a signal.
    void shutdown();

    Q_INVOKABLE bool isCached(const QString& key);
    // The key when it is cached, else an empty text.
    Q_INVOKABLE QString getCachedSrc(const QString& key);
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE void clearMem();
    Q_INVOKABLE void clearFile();
    Q_INVOKABLE bool purgeAll(const QString& key);
    Q_INVOKABLE bool purgeMem(const QString& key);
    Q_INVOKABLE bool purgeFile(const QString& key);

    uint getTimeUpdateInterval() const { return m_timeUpdateInterval; }
    void setTimeUpdateInterval(uint value);
    int getMemCacheSize() const { return m_memCache.maxCost(); }
    // Below 2 is ignored.
    void setMemCacheSize(int size);
    quint64 getFileCacheSize() const { return m_fileCache.getMaxCacheSize(); }
    // Also writes the index.
    void setFileCacheSize(quint64 size);

    // The streaming cache folder followed by the separator.
    static QString cacheDirectoryPath();

signals:
    void streamReady(QString source, QString key, Audio::Stream* stream, Audio::StreamFactoryCache::Origin origin);
    void streamRequestError(QString source, QString key, int errorCode, uint httpCode,
                            Audio::StreamFactoryCache::Origin origin);

private slots:
    void initStreamFinished();
    void initHLStreamFileFinished(QString source);
    void initHLStreamFileFailed(QString source, uint httpStatus);

private:
    struct PendingStreamCreate {
        // Null once the memory cache deleted the stream (a download that ended before its create was
        // reported put it there).
        QPointer<Stream> stream;
        // The request's source, for the answer when the stream no longer carries it.
        QString source;
        QFutureWatcher<QString>* watcher = nullptr;
        int errorCode = 0;
        bool fromFileCache = false;
    };
    struct PendingDownload {
        Stream* stream = nullptr;
        DownloadHandler* handler = nullptr;
    };
    // A stream whose deletion waits for its create's report or for its lock to end.
    struct Doomed {
        DownloadHandler* handler = nullptr;
        // The answer its create still owes (0: none, the request was dropped by a purge).
        int errorCode = 0;
        uint httpStatus = 0;
    };

    // An HLS file that is starting; the entry keeps it alive until its stream takes it over.
    struct PendingHLSInit {
        std::shared_ptr<HLStreamFile> file;
        QString key;
        QMetaObject::Connection ready;
        QMetaObject::Connection failed;
    };

    void createNewStream(const QString& source, const QString& key);
    void initHLStreamFile(const QString& source, const QString& key);
    bool streamPendingHLSInit(const QString& source, const QString& key) const;
    void removePendingHLSInit(std::map<QString, PendingHLSInit>::iterator entry);
    void purgePendingHLSInit(const QString& key);
    bool streamPendingCreate(const QString& key, Stream** stream = nullptr);
    bool streamInMemCache(const QString& key, Stream** stream = nullptr);
    bool streamPendingDownload(const QString& key, Stream** stream = nullptr);
    DownloadHandler* createPendingDownloadEntry(const QString& key, Stream* stream);
    void downloadFinished(DownloadHandler* handler);
    void addStreamToMemCache(Stream* stream);
    void purgePendingDownload(const QString& key);

    void reportCreate(const QString& key, PendingStreamCreate& entry);
    void reportFailedCreate(const QString& key, PendingStreamCreate& entry, Stream* stream);
    // Held by a create whose report has not run yet.
    PendingStreamCreate* createOf(Stream* stream);
    bool isDownloading(const Stream* stream) const;
    bool isDoomedHandler(const DownloadHandler* handler) const;
    bool lockedStreamFor(const QString& key) const;
    void doom(Stream* stream, const Doomed& doomed);
    // Deletes a doomed stream, then its handler and file.
    void deleteDoomed(Stream* stream);
    void deleteWithHandler(Stream* stream, DownloadHandler* handler);
    void waitForCreates();

    QCache<QString, Stream> m_memCache;
    std::map<QString, PendingStreamCreate> m_pendingCreates;
    std::map<QString, PendingDownload> m_pendingDownloads;
    std::map<QString, PendingHLSInit> m_pendingHLSInits;
    FileCache m_fileCache;
    Stream* m_lockedStream = nullptr;
    std::uint32_t m_timeUpdateInterval = 250;
    std::map<Stream*, Doomed> m_doomed;
};

// Net for a text beginning with "http", HLS for "tamrik:" or "kvtp:", otherwise File (a local path);
// case-sensitive.
StreamFactoryCache::Origin sourceOrigin(const QString& source);

} // namespace Audio
} // namespace Kelvra
