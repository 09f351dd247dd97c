// The page's way to sound: the native module "Player" under "Native", a bound Qt object whose
// playback calls and properties act on the current stream and whose one signal, emitEvent, tells the
// page every outcome as an event name and a map. Its child "Config" holds the engine's network
// settings. It lives on the render thread; "pausePlayback" from the browser process pauses it.
//
// The streams themselves (the stream factory with its caches, the transfer-rate monitor, and the load,
// queue and unload calls that ask it for a stream) join this object with the stream factory; until
// then no stream can become current, so every call here answers as it does without one.
#pragma once

#include <QStringList>
#include <QVariantMap>

#include <boost/shared_ptr.hpp>

#include "audio/PlayerConfig.h"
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

    // Gives the engine its network defaults and starts it; false when no output device opens.
    bool init() override;
    // Ends playback and the engine.
    void shutdown() override;
    // Forgets the page's state (source, volume) and cuts every connection to the player's signal.
    void reset() override;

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
    double getBuffered() const;
    // The engine's playable extensions; empty until the engine has started.
    QStringList getSupportedExtensions();

    PlayerConfig& getConfig() { return config; }

signals:
    void emitEvent(const QString& eventName, const QVariantMap& eventObject);

private:
    // Adds "type", and "source" and "key" of the current stream where the map lacks them.
    void postEvent(const QString& eventName, QVariantMap eventObject);
    void postError(int code, const QVariantMap& map);
    void postError(int code, const QString& key, const QString& source, const QVariantMap& map);

    QString src;
    double volume = 1.0;
    QStringList supportedExtensions;
    PlayerConfig config;
    boost::shared_ptr<Event::Connection> pauseConnection;
};

} // namespace Api
} // namespace Kelvra
