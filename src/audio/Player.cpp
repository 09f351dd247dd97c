/*
 * Implements the page-facing audio player. It asks the stream factory for streams by key, adopts
 * the one whose key matches the pending load as the current stream, and reports every outcome
 * through emitEvent as a name plus a map. load records the source and pending key, then either
 * reuses the current stream or requests a new one; the factory answers through streamReady or
 * streamRequestError, which init connects. Each current stream's signals are wired in
 * connectStreamSignals, and a signal from any sender other than the current stream is reported as
 * a logic error. mState records no stream, ready or playing, or stalled, so a finished download
 * can announce that playback resumed.
 */
#include "audio/Player.h"

#include <algorithm>
#include <limits>

#include <QPointer>

#include "audio/AudioEngine.h"
#include "audio/ErrorCodes.h"
#include "audio/Stream.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/cef/CefTask.h"

namespace Kelvra {
namespace Api {

namespace {

using Audio::Stream;
using Audio::StreamFactoryCache;

const char* const playerCategory = "Player";
// 8 is the library's BASS_ERROR_INIT row; 100 to 102 are rows of the player's table.
constexpr int notInitializedCode = 8;
constexpr int endedEarlyCode = 100;
constexpr int downloadIncompleteCode = 101;
constexpr int logicErrorCode = 102;

// The whole part of a value for a log field; a negative or too large value cannot be converted as it is.
uint wholeUnsigned(double value)
{
    // Converting an out-of-range double to uint is undefined, so the value is clamped first: -5
    // gives 0, and anything above the uint maximum gives that maximum.
    constexpr double largest = std::numeric_limits<uint>::max();
    return static_cast<uint>(std::min(std::max(value, 0.0), largest));
}

// Returns an empty string for an unlisted value, which postLoadedData uses to leave out the
// "origin" field.
QString originText(StreamFactoryCache::Origin origin)
{
    switch (origin) {
    case StreamFactoryCache::Net:
        return QStringLiteral("Net");
    case StreamFactoryCache::HLS:
        return QStringLiteral("HLS");
    case StreamFactoryCache::File:
        return QStringLiteral("File");
    case StreamFactoryCache::CacheMem:
        return QStringLiteral("CacheMem");
    case StreamFactoryCache::CacheFile:
        return QStringLiteral("CacheFile");
    case StreamFactoryCache::Loaded:
        return QStringLiteral("Loaded");
    }
    return QString();
}

} // namespace

Player::Player()
    : NativeQtApiObject(QStringLiteral("Player"))
    , streamFactory(this)
    , config(this)
    , transferRateMonitor(this)
{
    // The returned connection is kept in pauseConnection for the player's lifetime.
    pauseConnection = Event::subscribeOnThread(
        "pausePlayback", [this](const Event::Arguments&) { pause(); }, TID_RENDERER);
    KELVRA_LOG(Logging::TRACE, playerCategory, "");
}

Player::~Player()
{
    KELVRA_LOG(Logging::TRACE, playerCategory, "");
}

bool Player::init()
{
    // The factory is the sender of these connections, so the disconnect in reset leaves them in
    // place.
    connect(&streamFactory, &StreamFactoryCache::streamReady, this, &Player::streamReady);
    connect(&streamFactory, &StreamFactoryCache::streamRequestError, this, &Player::streamRequestError);
    config.setNetReadTimeout(60000);
    config.setNetConnectTimeout(60000);
    config.setNetPreBufferPercent(25);
    // On failure the factory is never started.
    if (!Audio::Init()) {
        KELVRA_LOG(Logging::ERROR, playerCategory, "audioInitFailed");
        return false;
    }
    Audio::NetProxy("", nullptr, nullptr, nullptr);
    streamFactory.init();
    KELVRA_LOG(Logging::INFO, playerCategory, "audioInitSuccess");
    return true;
}

void Player::shutdown()
{
    KELVRA_LOG(Logging::INFO, playerCategory, "audioShutdown");
    reset();
    currentStream = nullptr;
    streamFactory.shutdown();
    Audio::Shutdown();
}

void Player::reset()
{
    cleanUpCurrentStream();
    src.clear();
    mPendingKey.clear();
    // Back to full volume; the next adopted stream receives this value.
    volume = 1.0;
    // Every connection whose sender is the player, so the page's connections to emitEvent go; the
    // factory's connections to the player have the factory as sender and stay.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    KELVRA_LOG(Logging::INFO, playerCategory, "reset");
}

void Player::load(const QString& source, const QString& requestedKey)
{
    // The error carries the key and src from before this call, because src is only updated after
    // this check.
    if (!Audio::isInitialized()) {
        postError(notInitializedCode, QVariantMap());
        KELVRA_LOG(Logging::ERROR, playerCategory, "audioSystemNotInitialized");
        return;
    }
    KELVRA_LOG(Logging::INFO, playerCategory, "load").field("key", stringHash(requestedKey));
    // Example: load("a.mp3", "") uses the key "a.mp3".
    const QString key = requestedKey.isEmpty() ? source : requestedKey;
    src = source;
    mPendingKey = key;
    // Only the key names the stream the page will play: the same source under another key is another
    // stream for the page, so the factory is asked for it.
    if (currentStream && currentStream->getKey() == key) {
        KELVRA_LOG(Logging::INFO, playerCategory, "loadStreamAlreadyLoaded")
            .field("key", stringHash(key))
            .field("source", stringHash(source));
        // streamReady runs its full adoption on the same stream: it is stopped, its signals are
        // rewired and its time is set back to 0, so a repeated load restarts it.
        streamReady(source, key, currentStream, StreamFactoryCache::Loaded);
        return;
    }
    KELVRA_LOG(Logging::INFO, playerCategory, "streamCreateRequest")
        .field("key", stringHash(key))
        .field("source", stringHash(source));
    // The answer arrives later through streamReady or streamRequestError.
    streamFactory.requestStream(source, key);
}

void Player::queue(const QString& source, const QString& key)
{
    KELVRA_LOG(Logging::INFO, playerCategory, "queue").field("key", stringHash(key));
    // A cached key answers "queueddata" at once with origin Loaded. A factory answer whose key
    // equals the pending key is made current by streamReady, just as a load would be.
    if (streamFactory.isCached(key)) {
        KELVRA_LOG(Logging::INFO, playerCategory, "queueCacheHit").field("key", stringHash(key));
        postLoadedData(QStringLiteral("queueddata"), source, key, StreamFactoryCache::Loaded);
        return;
    }
    KELVRA_LOG(Logging::INFO, playerCategory, "streamCreateRequest")
        .field("key", stringHash(key))
        .field("source", stringHash(source));
    streamFactory.requestStream(source, key);
}

void Player::unload(const QString& key)
{
    KELVRA_LOG(Logging::INFO, playerCategory, "unload").field("key", stringHash(key));
    // A key other than the current one changes nothing. With no current stream, currentKey is
    // empty, so only unload("") goes on.
    if (key != currentKey()) {
        KELVRA_LOG(Logging::INFO, playerCategory, "keyNotLoaded").field("key", stringHash(currentKey()));
        return;
    }
    stop();
    cleanUpCurrentStream();
    // Clears the factory's lock, the counterpart of the lock that streamReady places on an adopted
    // stream.
    streamFactory.lockStream(nullptr);
}

bool Player::play()
{
    KELVRA_LOG(Logging::INFO, playerCategory, "play");
    if (!currentStream) {
        postError(logicErrorCode, QVariantMap());
        KELVRA_LOG(Logging::ERROR, playerCategory, "stateMisMatch").field("code", logicErrorCode)
            << " - " << Audio::errorBrief(logicErrorCode) << " "
            << "mState indicates stream ready, but stream is NULL";
        return false;
    }
    // A failure here is only logged; no event reaches the page.
    if (!currentStream->play()) {
        KELVRA_LOG(Logging::WARNING, playerCategory, "playFailed");
        return false;
    }
    KELVRA_LOG(Logging::INFO, playerCategory, "playSuccessfull").field("key", stringHash(currentKey()));
    postEvent(QStringLiteral("playing"), QVariantMap());
    return true;
}

bool Player::play(const QString& key)
{
    const QString current = currentKey();
    KELVRA_LOG(Logging::INFO, playerCategory, "playKeyCalled").field("key", stringHash(current));
    // With no current stream, play("") reaches play(), which posts the 102 error.
    return key == current ? play() : false;
}

bool Player::pause()
{
    KELVRA_LOG(Logging::INFO, playerCategory, "pause");
    if (!currentStream) {
        KELVRA_LOG(Logging::INFO, playerCategory, "pauseNoStream");
        return false;
    }
    if (!currentStream->pause())
        return false;
    KELVRA_LOG(Logging::INFO, playerCategory, "pauseSuccess").field("key", stringHash(currentKey()));
    postEvent(QStringLiteral("paused"), QVariantMap());
    return true;
}

bool Player::stop()
{
    KELVRA_LOG(Logging::INFO, playerCategory, "stop");
    if (!currentStream) {
        KELVRA_LOG(Logging::INFO, playerCategory, "stopNoStream");
        // Having nothing to stop counts as success, so unload and cleanUpCurrentStream carry on.
        return true;
    }
    if (!currentStream->stop())
        return false;
    KELVRA_LOG(Logging::INFO, playerCategory, "stopSuccess").field("key", stringHash(currentKey()));
    return true;
}

QString Player::currentSrc() const
{
    return currentStream ? currentStream->getSource() : QString();
}

QString Player::currentKey() const
{
    return currentStream ? currentStream->getKey() : QString();
}

double Player::getVolume() const
{
    // With no stream, the remembered volume is reported.
    return currentStream ? currentStream->getVolume() : volume;
}

void Player::setVolume(double value)
{
    if (currentStream)
        currentStream->setVolume(value);
    // Logged as a whole percent: 0.5 logs 50.
    KELVRA_LOG(Logging::INFO, playerCategory, "setVolume").field("percent", wholeUnsigned(value * 100));
    // Stored even without a stream; streamReady applies it to the next stream it adopts.
    volume = value;
}

double Player::getCurrentTime() const
{
    return currentStream ? currentStream->getCurrentTime() : 0.0;
}

void Player::setCurrentTime(double seconds)
{
    KELVRA_LOG(Logging::INFO, playerCategory, "setCurrentTime").field("seconds", wholeUnsigned(seconds));
    if (!currentStream) {
        KELVRA_LOG(Logging::WARNING, playerCategory, "setCurrentTimeNoStream");
        return;
    }
    currentStream->setCurrentTime(seconds);
}

uint Player::getTransferRate() const
{
    return currentStream ? currentStream->getTransferRate() : 0;
}

double Player::getDuration() const
{
    return currentStream ? currentStream->getDuration() : 0.0;
}

double Player::getBuffered() const
{
    if (!currentStream)
        return 0.0;
    const std::uint64_t size = currentStream->getFileSize();
    // A zero size returns 0 rather than dividing by zero.
    if (size == 0)
        return 0.0;
    // Example: a duration of 200 s with 600,000 of 1,200,000 bytes buffered gives 100 s.
    return currentStream->getDuration() * static_cast<double>(currentStream->getBytesBuffered())
        / static_cast<double>(size);
}

QStringList Player::getSupportedExtensions()
{
    // The list is filled only once it is non-empty; while the engine returns nothing, each call
    // asks again.
    if (supportedExtensions.isEmpty()) {
        for (const std::string& extension : Audio::getSupportedExtensions())
            supportedExtensions.append(QString::fromStdString(extension));
    }
    return supportedExtensions;
}

void Player::streamReady(QString source, QString key, Stream* newStream, StreamFactoryCache::Origin origin)
{
    KELVRA_LOG(Logging::INFO, playerCategory, "streamReady").field("key", stringHash(key));
    KELVRA_LOG(Logging::DEBUG, playerCategory, "") << "pending key " << mPendingKey << ", key " << key;
    // A null stream is dropped without any event reaching the page.
    if (!newStream)
        return;
    // The monitor is attached even to a stream that is only queued.
    newStream->setTransferRateMonitor(&transferRateMonitor);
    if (key != mPendingKey) {
        // A stream the page no longer waits for stays with the factory.
        postLoadedData(QStringLiteral("queueddata"), source, key, origin);
        return;
    }
    // The old stream is stopped and disconnected before the new one is locked and wired. The new
    // stream then gets the remembered volume and starts at 0 before "loadeddata" is posted.
    cleanUpCurrentStream();
    currentStream = newStream;
    streamFactory.lockStream(newStream);
    mState = 1;
    connectStreamSignals();
    setVolume(volume);
    setCurrentTime(0);
    postLoadedData(QStringLiteral("loadeddata"), source, key, origin);
    // The stream may have been given up by a receiver of the event.
    if (currentStream)
        currentStream->checkBufferComplete();
}

void Player::streamRequestError(QString source, QString key, int errorCode, uint httpCode,
                                StreamFactoryCache::Origin origin)
{
    QString eventName = QStringLiteral("queuefailed");
    // Only a failure for the last loaded source counts as "loadfailed", and the match is by
    // source, not key. src then falls back to the current stream's source, which is empty when
    // there is none.
    if (source == src) {
        src = currentSrc();
        eventName = QStringLiteral("loadfailed");
    }
    QVariantMap map = Audio::makeErrorMap(errorCode, QVariantMap());
    map.insert(QStringLiteral("source"), source);
    map.insert(QStringLiteral("key"), key);
    map.insert(QStringLiteral("httpStatus"), httpCode);
    map.insert(QStringLiteral("origin"), originText(origin));
    Audio::HandleBufferLost(map);
    KELVRA_LOG(Logging::ERROR, playerCategory, "StreamRequestFailed")
            .field("code", errorCode)
            .field("errorName", Audio::errorName(errorCode))
            .field("httpStatus", httpCode)
            .field("key", stringHash(key))
        << " - " << Audio::errorBrief(errorCode);
    // The map already holds "source" and "key", so postEvent keeps the failed request's values
    // rather than the current stream's.
    postEvent(eventName, map);
}

// Qt forgets the sender of a queued call once its connection is cut, and the stream signals arrive
// queued from the engine's threads; so each connection carries the stream it was made for, and a
// stream deleted before the delivery reads as none.
void Player::connectStreamSignals()
{
    if (!currentStream)
        return;
    const QPointer<Stream> from(currentStream);
    // from.data() is null once the stream is deleted. bufferComplete is connected directly because
    // its handler does not look at the sender.
    connect(currentStream, &Stream::error, this, [this, from](QVariantMap map) { streamError(from.data(), map); });
    connect(currentStream, &Stream::downloaded, this,
            [this, from](bool success) { streamDownloaded(from.data(), success); });
    connect(currentStream, &Stream::stalled, this,
            [this, from](bool playing, uint32_t rate) { streamStalled(from.data(), playing, rate); });
    connect(currentStream, &Stream::ended, this, [this, from](bool success) { streamEnded(from.data(), success); });
    connect(currentStream, &Stream::bufferComplete, this, &Player::bufferComplete);
}

void Player::disconnectStreamSignals()
{
    // Cuts every connection from the stream to the player, including the lambdas, whose context
    // object is the player.
    if (currentStream)
        QObject::disconnect(currentStream, nullptr, this, nullptr);
}

void Player::cleanUpCurrentStream()
{
    if (!currentStream)
        return;
    KELVRA_LOG(Logging::INFO, playerCategory, "cleanUpCurrentStream").field("key", stringHash(currentKey()));
    stop();
    disconnectStreamSignals();
    currentStream->clearPendingSegment();
    // The stream is not deleted here; the factory still holds it.
    currentStream = nullptr;
    mState = 0;
}

void Player::error(QVariantMap errorParams)
{
    // Resolves the stream through sender(), which is null when the slot is called directly rather
    // than by a signal.
    streamError(signallingStream(), errorParams);
}

void Player::downloaded(bool success)
{
    streamDownloaded(signallingStream(), success);
}

void Player::stalled(bool playing, uint32_t transferRate)
{
    streamStalled(signallingStream(), playing, transferRate);
}

void Player::ended(bool success)
{
    streamEnded(signallingStream(), success);
}

void Player::bufferComplete()
{
    postEvent(QStringLiteral("bufferComplete"), QVariantMap());
}

Stream* Player::signallingStream() const
{
    // Null when there is no sender or the sender is not a Stream.
    return qobject_cast<Stream*>(sender());
}

void Player::postMismatchedSignal()
{
    postError(logicErrorCode, QVariantMap());
    KELVRA_LOG(Logging::ERROR, playerCategory, "misMatchedSignalSlot").field("code", logicErrorCode)
        << " - " << Audio::errorBrief(logicErrorCode) << " ";
}

void Player::streamError(Stream* sender, QVariantMap errorParams)
{
    // A null or no-longer-current sender posts error 102 instead of passing the stream's error on.
    if (!sender || sender != currentStream) {
        postMismatchedSignal();
        return;
    }
    Audio::HandleBufferLost(errorParams);
    postEvent(QStringLiteral("error"), errorParams);
}

void Player::streamStalled(Stream* sender, bool playing, uint32_t transferRate)
{
    if (!sender || sender != currentStream) {
        postMismatchedSignal();
        return;
    }
    // Example: a rate of 4096 gives {"transferSpeedBPS": 4096}.
    const QVariantMap map{{QStringLiteral("transferSpeedBPS"), static_cast<uint>(transferRate)}};
    if (playing) {
        mState = 1;
        postEvent(QStringLiteral("playing"), map);
        KELVRA_LOG(Logging::INFO, playerCategory, "playbackResumed").field("key", stringHash(currentKey()));
    } else {
        mState = 2;
        postEvent(QStringLiteral("waiting"), map);
        KELVRA_LOG(Logging::INFO, playerCategory, "playbackStalled").field("key", stringHash(currentKey()));
    }
}

void Player::streamEnded(Stream* sender, bool success)
{
    if (!sender || sender != currentStream) {
        postMismatchedSignal();
        return;
    }
    if (success) {
        KELVRA_LOG(Logging::INFO, playerCategory, "playbackEnded").field("key", stringHash(currentKey()));
        postEvent(QStringLiteral("ended"), QVariantMap());
        return;
    }
    KELVRA_LOG(Logging::WARNING, playerCategory, "playbackEndedEarly").field("key", stringHash(currentKey()));
    postError(endedEarlyCode, currentKey(), currentSrc(), QVariantMap());
}

void Player::streamDownloaded(Stream* sender, bool success)
{
    // Only a null sender is a logic error. A stream that stopped being current after signalling is
    // merely logged.
    if (!sender) {
        postError(logicErrorCode, QVariantMap());
        KELVRA_LOG(Logging::ERROR, playerCategory, "downloadedNullSender").field("code", logicErrorCode)
            << " - " << Audio::errorBrief(logicErrorCode) << " ";
        return;
    }
    if (sender != currentStream) {
        KELVRA_LOG(Logging::INFO, playerCategory, "otherStreamDownloaded").field("key", stringHash(currentKey()));
        return;
    }
    // While the stream is stalled, a finished download is taken as playback resuming: "playing" is
    // posted and mState becomes 1.
    if (mState == 2) {
        streamStalled(currentStream, true, currentStream->getTransferRate());
        KELVRA_LOG(Logging::INFO, playerCategory, "assumingPlaybackResumed");
    }
    // The page may give up the stream in a receiver of an event posted here.
    if (!currentStream)
        return;
    // Both sizes are read before any further event, so the report reflects the stream as it was at
    // this point.
    const qulonglong expected = currentStream->getFileSize();
    const qulonglong actual = currentStream->getBytesBuffered();
    if (success) {
        postEvent(QStringLiteral("bufferComplete"), QVariantMap());
        KELVRA_LOG(Logging::INFO, playerCategory, "streamDownloaded")
            .field("expected", expected)
            .field("actual", actual)
            .field("key", stringHash(currentKey()));
        return;
    }
    postError(downloadIncompleteCode,
              QVariantMap{{QStringLiteral("expected"), expected}, {QStringLiteral("actual"), actual}});
    // A receiver of the error event may also have given up the stream, so it is checked again
    // before logging its sizes.
    if (currentStream) {
        KELVRA_LOG(Logging::ERROR, playerCategory, "kError_DownloadIncomplete")
                .field("fileSize", static_cast<qulonglong>(currentStream->getFileSize()))
                .field("buffered", static_cast<qulonglong>(currentStream->getBytesBuffered()))
                .field("key", stringHash(currentKey()))
                .field("code", downloadIncompleteCode)
            << " - " << Audio::errorBrief(downloadIncompleteCode);
    } else {
        KELVRA_LOG(Logging::ERROR, playerCategory, "kError_DownloadIncomplete")
            .field("key", stringHash(QString()))
            .field("code", downloadIncompleteCode);
    }
}

void Player::postEvent(const QString& eventName, QVariantMap eventObject)
{
    // Always overwrites any "type" entry with the event name; the caller's map is a copy and stays
    // unchanged.
    eventObject.insert(QStringLiteral("type"), eventName);
    KELVRA_LOG(Logging::INFO, playerCategory, "postEvent").field("type", eventName);
    if (currentStream && !eventObject.contains(QStringLiteral("source")))
        eventObject.insert(QStringLiteral("source"), currentStream->getSource());
    if (currentStream && !eventObject.contains(QStringLiteral("key")))
        eventObject.insert(QStringLiteral("key"), currentStream->getKey());
    emit emitEvent(eventName, eventObject);
}

void Player::postLoadedData(const QString& eventName, const QString& source, const QString& key,
                            StreamFactoryCache::Origin origin)
{
    KELVRA_LOG(Logging::INFO, playerCategory, "postLoadedData");
    QVariantMap map{{QStringLiteral("source"), source}, {QStringLiteral("key"), key}};
    const QString origins = originText(origin);
    // An empty origin text leaves the "origin" key out entirely.
    if (!origins.isEmpty())
        map.insert(QStringLiteral("origin"), origins);
    postEvent(eventName, map);
}

void Player::postError(int code, const QVariantMap& map)
{
    // Uses the current key but src, the last requested source, which differs from the current
    // stream's source while a load is pending.
    postError(code, currentKey(), src, map);
}

void Player::postError(int code, const QString& key, const QString& source, const QVariantMap& map)
{
    // source and key are set after makeErrorMap, replacing any entries in map, so postEvent does
    // not fill them from the current stream.
    QVariantMap error = Audio::makeErrorMap(code, map);
    error.insert(QStringLiteral("source"), source);
    error.insert(QStringLiteral("key"), key);
    postEvent(QStringLiteral("error"), error);
}

} // namespace Api
} // namespace Kelvra
