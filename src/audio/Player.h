// The page's way to sound: the native module "Player" under "Native", a bound Qt object whose
// playback calls and properties act on the current stream and whose one signal, emitEvent, tells the
// page every outcome as an event name and a map. Its children are "Config" (the engine's network
// settings), "Cache" (the stream factory with its caches, which owns every stream) and
// "TransferRateMonitor". It lives on the render thread; "pausePlayback" from the browser process
// pauses it.
//
//   player.load(path, key);   // later "loadeddata" for key, then player.play()
#pragma once

#include <cstdint>

#include <QStringList>
#include <QVariantMap>

#include <boost/shared_ptr.hpp>

#include "audio/PlayerConfig.h"
#include "audio/StreamFactoryCache.h"
#include "audio/TransferRateMonitor.h"
#include "bridge/NativeQtApiObject.h"

namespace Kelvra {
namespace Event {
class Connection;
}

namespace Api {

class Player : public NativeQtApiObject {
    Q_OBJECT
    Q_PROPERTY(QString src READ getSrc)
    Q_PROPERTY(QString currentSrc READ currentSrc)
    Q_PROPERTY(QString currentKey READ currentKey)
    Q_PROPERTY(double volume READ getVolume WRITE setVolume)
    Q_PROPERTY(double currentTime READ getCurrentTime WRITE setCurrentTime)
    Q_PROPERTY(uint transferRate READ getTransferRate)
    Q_PROPERTY(double duration READ getDuration)
    Q_PROPERTY(double buffered READ getBuffered)
    Q_PROPERTY(QStringList supportedExtensions READ getSupportedExtensions)

public:
    Player();
    ~Player() override;

    // Gives the engine its network defaults, starts it and then the factory; false when no output
    // device opens.
    bool init() override;
    // Ends playback, the factory and the engine.
    void shutdown() override;
    // Gives up the current stream, forgets the page's state (source, key, volume) and cuts every
    // connection to the player's signal.
    void reset() override;

    // Makes the stream of source current when it arrives; an empty key means the source is the key.
    Q_INVOKABLE void load(const QString& source, const QString& key);
    // Stops and releases the current stream when key is its key.
    Q_INVOKABLE void unload(const QString& key);
    // Prepares the stream of source in the caches without making it current.
    Q_INVOKABLE void queue(const QString& source, const QString& key);
    // False with an "error" 102 event when no stream is current.
    Q_INVOKABLE bool play();
    // Plays only when key is the current stream's key (the empty text without one).
    Q_INVOKABLE bool play(const QString& key);
    Q_INVOKABLE bool pause();
    Q_INVOKABLE bool stop();

    QString getSrc() const { return src; }
    QString currentSrc() const;
    QString currentKey() const;
    double getVolume() const;
    // A fraction, 1.0 full volume, kept for the next current stream; not limited to a range.
    void setVolume(double value);
    double getCurrentTime() const;
    void setCurrentTime(double seconds);
    uint getTransferRate() const;
    double getDuration() const;
    // The part of the duration whose bytes have arrived.
    double getBuffered() const;
    // The engine's playable extensions; empty until the engine has started.
    QStringList getSupportedExtensions();

    PlayerConfig& getConfig() { return config; }
    Audio::StreamFactoryCache& getStreamFactory() { return streamFactory; }
    Audio::TransferRateMonitor& getTransferRateMonitor() { return transferRateMonitor; }

signals:
    void emitEvent(const QString& eventName, const QVariantMap& eventObject);

private slots:
    void streamReady(QString source, QString key, Audio::Stream* newStream, Audio::StreamFactoryCache::Origin origin);
    void connectStreamSignals();
    void cleanUpCurrentStream();
    void disconnectStreamSignals();
    void streamRequestError(QString source, QString key, int errorCode, uint httpCode,
                            Audio::StreamFactoryCache::Origin origin);
    // The stream signals; each acts only when the sender is the current stream.
    void error(QVariantMap errorParams);
    void downloaded(bool success);
    void stalled(bool playing, uint32_t transferRate);
    void ended(bool success);
    void bufferComplete();

private:
    // The stream slots' work, given the stream that sent the signal (null: none, or deleted).
    void streamError(Audio::Stream* sender, QVariantMap errorParams);
    void streamDownloaded(Audio::Stream* sender, bool success);
    void streamStalled(Audio::Stream* sender, bool playing, uint32_t transferRate);
    void streamEnded(Audio::Stream* sender, bool success);
    // The sender of the slot being run, when it is a stream.
    Audio::Stream* signallingStream() const;
    void postMismatchedSignal();

    // Adds "type", and "source" and "key" of the current stream where the map lacks them.
    void postEvent(const QString& eventName, QVariantMap eventObject);
    void postLoadedData(const QString& eventName, const QString& source, const QString& key,
                        Audio::StreamFactoryCache::Origin origin);
    void postError(int code, const QVariantMap& map);
    void postError(int code, const QString& key, const QString& source, const QVariantMap& map);

    QString src;
    QString mPendingKey;
    double volume = 1.0;
    QStringList supportedExtensions;
    // Owned by the factory.
    Audio::Stream* currentStream = nullptr;
    // 0 no current stream, 1 a current stream ready or playing, 2 the current stream stalled.
    std::int32_t mState = 0;
    Audio::StreamFactoryCache streamFactory;
    PlayerConfig config;
    Audio::TransferRateMonitor transferRateMonitor;
    boost::shared_ptr<Event::Connection> pauseConnection;
};

} // namespace Api
} // namespace Kelvra
