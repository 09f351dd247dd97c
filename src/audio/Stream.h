// One playable channel of the audio library with the text it was requested with (its source), its
// cache key and the statistics of the transfer that fills it. The factory creates it and gives it its
// channel; the player drives it; the caches keep it. It turns the library's end and stall notifications
// into signals, decides whether playback ended because the data ran out early, and reports failures
// as error maps.
//
//   auto* stream = new Kelvra::Audio::Stream(source, key);
//   if (stream->setChannelSyncs(handle) == 0) stream->setHandle(handle);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "native/Util/UrlRequestStats.h"

namespace Kelvra {
namespace Audio {

class TransferRateMonitor;

class Stream : public QObject {
    Q_OBJECT

public:
    Stream(const QString& source, const QString& key);
    ~Stream() override;

    virtual double getCurrentTime();
    virtual void setCurrentTime(double seconds);
    virtual double getDuration();
    // The bytes downloaded (a file's size for a local file); 0 without channel.
    virtual std::uint64_t getBytesBuffered();
    // 0 without channel, and while the length is unknown.
    virtual std::uint64_t getFileSize();
    virtual void checkBufferComplete();
    virtual void clearPendingSegment();

    bool play();
    bool pause();
    // True in every case.
    bool stop();
    double getVolume();
    void setVolume(double value);
    // Bytes per second of the last reported transfer interval.
    std::uint32_t getTransferRate() const;
    void setTransferRateMonitor(TransferRateMonitor* monitor);
    // One sample of the current rate per whole ten seconds of audio.
    void reportTransferRate();

    QString getSource() const;
    QString getKey() const;
    std::uint32_t getHandle() const { return m_handle.load(); }
    // The factory stores the channel once its syncs are set.
    void setHandle(std::uint32_t handle) { m_handle.store(handle); }
    // A stream whose cache file failed: its key is "purge" followed by the key it was requested with.
    bool isCondemned() const;

    // 0 or the library's error code.
    int setChannelSyncs(std::uint32_t handle);
    int setEndedSync(std::uint32_t handle);
    int setStallSync(std::uint32_t handle);
    void freeStream();
    void postErrorEvent(int code, QVariantMap extra);

    // Run on the library's sync thread.
    void handleEnded();
    void handleStalled(bool playing);
    // On the factory's thread once the progressive download finished; false condemns the stream.
    bool handleDownloaded();
    // All but the last 8 KiB buffered; a local file is always complete.
    bool downloadComplete();

    // The library's sync procedures; user is the stream.
    struct Callbacks {
        static void ended(std::uint32_t sync, std::uint32_t channel, std::uint32_t data, void* user);
        static void stalled(std::uint32_t sync, std::uint32_t channel, std::uint32_t data, void* user);
    };

signals:
    void error(QVariantMap errorParams);
    void downloaded(bool success);
    void stalled(bool playing, uint32_t bandwidth);
    void ended(bool success);
    void bufferComplete();

public slots:
    void writeError(int fileError);
    virtual void dataReceived(UrlRequestStats stats);

protected:
    QString keyHash() const;
    TransferRateMonitor* transferRateMonitor() const { return m_transferRateMonitor; }
    std::atomic<std::uint64_t> m_transferBytes{0};
    std::atomic<std::int64_t> m_transferMs{0};

private:
    void condemn();

    std::atomic<std::uint32_t> m_handle{0};
    TransferRateMonitor* m_transferRateMonitor = nullptr;
    // The texts are read on the library's and the pool's threads while the factory may condemn.
    mutable std::mutex m_textLock;
    QString m_source;
    QString m_key;
    bool m_condemned = false;
};

} // namespace Audio
} // namespace Kelvra
