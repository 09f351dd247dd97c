#include "audio/Player.h"

#include <algorithm>
#include <limits>

#include "audio/AudioEngine.h"
#include "audio/ErrorCodes.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/cef/CefTask.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const category = "Player";
constexpr int logicErrorCode = 102;

// The whole part of a value for a log field; a negative or too large value cannot be converted as it is.
uint wholeUnsigned(double value)
{
    constexpr double largest = std::numeric_limits<uint>::max();
    return static_cast<uint>(std::min(std::max(value, 0.0), largest));
}

} // namespace

Player::Player()
    : NativeQtApiObject(QStringLiteral("Player"))
    , config(this)
{
    pauseConnection = Event::subscribeOnThread(
        "pausePlayback", [this](const Event::Arguments&) { pause(); }, TID_RENDERER);
    KELVRA_LOG(Logging::TRACE, category, "");
}

Player::~Player()
{
    KELVRA_LOG(Logging::TRACE, category, "");
}

bool Player::init()
{
    config.setNetReadTimeout(60000);
    config.setNetConnectTimeout(60000);
    config.setNetPreBufferPercent(25);
    if (!Audio::Init()) {
        KELVRA_LOG(Logging::ERROR, category, "audioInitFailed");
        return false;
    }
    Audio::NetProxy("", nullptr, nullptr, nullptr);
    KELVRA_LOG(Logging::INFO, category, "audioInitSuccess");
    return true;
}

void Player::shutdown()
{
    KELVRA_LOG(Logging::INFO, category, "audioShutdown");
    reset();
    Audio::Shutdown();
}

void Player::reset()
{
    src.clear();
    volume = 1.0;
    // Every connection whose sender is the player, so the page's connections to emitEvent go.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    KELVRA_LOG(Logging::INFO, category, "reset");
}

bool Player::play()
{
    KELVRA_LOG(Logging::INFO, category, "play");
    postError(logicErrorCode, QVariantMap());
    KELVRA_LOG(Logging::ERROR, category, "stateMisMatch").field("code", logicErrorCode)
        << " - " << Audio::errorBrief(logicErrorCode) << " "
        << "mState indicates stream ready, but stream is NULL";
    return false;
}

bool Player::play(const QString& key)
{
    const QString current = currentKey();
    KELVRA_LOG(Logging::INFO, category, "playKeyCalled").field("key", stringHash(current));
    return key == current ? play() : false;
}

bool Player::pause()
{
    KELVRA_LOG(Logging::INFO, category, "pause");
    KELVRA_LOG(Logging::INFO, category, "pauseNoStream");
    return false;
}

bool Player::stop()
{
    KELVRA_LOG(Logging::INFO, category, "stop");
    KELVRA_LOG(Logging::INFO, category, "stopNoStream");
    return true;
}

QString Player::currentSrc() const
{
    return QString();
}

QString Player::currentKey() const
{
    return QString();
}

double Player::getVolume() const
{
    return volume;
}

void Player::setVolume(double value)
{
    KELVRA_LOG(Logging::INFO, category, "setVolume").field("percent", wholeUnsigned(value * 100));
    volume = value;
}

double Player::getCurrentTime() const
{
    return 0;
}

void Player::setCurrentTime(double seconds)
{
    KELVRA_LOG(Logging::INFO, category, "setCurrentTime").field("seconds", wholeUnsigned(seconds));
    KELVRA_LOG(Logging::WARNING, category, "setCurrentTimeNoStream");
}

uint Player::getTransferRate() const
{
    return 0;
}

double Player::getDuration() const
{
    return 0;
}

double Player::getBuffered() const
{
    return 0;
}

QStringList Player::getSupportedExtensions()
{
    if (supportedExtensions.isEmpty()) {
        for (const std::string& extension : Audio::getSupportedExtensions())
            supportedExtensions.append(QString::fromStdString(extension));
    }
    return supportedExtensions;
}

void Player::postEvent(const QString& eventName, QVariantMap eventObject)
{
    eventObject.insert(QStringLiteral("type"), eventName);
    KELVRA_LOG(Logging::INFO, category, "postEvent").field("type", eventName);
    emit emitEvent(eventName, eventObject);
}

void Player::postError(int code, const QVariantMap& map)
{
    postError(code, currentKey(), src, map);
}

void Player::postError(int code, const QString& key, const QString& source, const QVariantMap& map)
{
    QVariantMap error = Audio::makeErrorMap(code, map);
    error.insert(QStringLiteral("source"), source);
    error.insert(QStringLiteral("key"), key);
    postEvent(QStringLiteral("error"), error);
}

} // namespace Api
} // namespace Kelvra
