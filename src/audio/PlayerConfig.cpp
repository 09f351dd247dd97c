/*
 * Exposes the audio engine's four network options as Qt properties. Each getter and setter goes
 * through one read or write helper that takes an engine function pointer and logs any nonzero code
 * the engine returns, so the object itself stores nothing. setKvtpEndpoint instead builds a GET on
 * the kvtp scheme and sends it with a client that only logs the outcome and a policy that never
 * retries.
 */
#include "audio/PlayerConfig.h"

#include "audio/AudioEngine.h"
#include "audio/ErrorCodes.h"
#include "native/Util/Logging.h"
#include "services/RetryPolicy.h"
#include "services/URLRequest.h"

namespace Kelvra {
namespace Api {

namespace {

const char* const playerConfigCategory = "PlayerConfig";

// The record of an option the engine refused, written on behalf of the getter or setter.
void logRefusedOption(const QString& function, int code)
{
    KELVRA_LOG_IN(function, Logging::WARNING, playerConfigCategory, Audio::errorName(code)).field("code", code)
        << " - " << Audio::errorBrief(code) << " ";
}

// The value starts at 0, and whatever the reader left in it is returned even when the code is
// nonzero. The caller gets no failure signal beyond the warning in the log.
uint readOption(const QString& function, int (*read)(std::uint32_t&))
{
    std::uint32_t value = 0;
    if (const int code = read(value))
        logRefusedOption(function, code);
    return value;
}

// The value is logged before the write, so the log shows the attempted value even when the engine
// refuses it.
void writeOption(const QString& function, const char* event, int (*write)(std::uint32_t), uint value)
{
    KELVRA_LOG_IN(function, Logging::INFO, playerConfigCategory, event).field("value", value);
    if (const int code = write(value))
        logRefusedOption(function, code);
}

// Only logs the browser's answer: the page is not told, and nothing is retried.
class NullRequestClient : public URLRequestClient {
public:
    void OnRequestComplete(CefRefPtr<URLRequest>, ResponseData) override
    {
        KELVRA_LOG(Logging::INFO, playerConfigCategory, "success");
    }
    void OnRequestError(CefRefPtr<URLRequest>, int, int, ResponseData) override
    {
        KELVRA_LOG(Logging::WARNING, playerConfigCategory, "error");
    }

private:
    IMPLEMENT_REFCOUNTING(NullRequestClient);
};

} // namespace

PlayerConfig::PlayerConfig(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("Config"));
}

uint PlayerConfig::getNetConnectTimeout() const
{
    return readOption(KELVRA_FUNCTION, &Audio::getNetTimeout);
}

uint PlayerConfig::getNetReadTimeout() const
{
    return readOption(KELVRA_FUNCTION, &Audio::getNetReadTimeout);
}

uint PlayerConfig::getNetBufferMs() const
{
    return readOption(KELVRA_FUNCTION, &Audio::getNetBuffer);
}

uint PlayerConfig::getNetPreBufferPercent() const
{
    return readOption(KELVRA_FUNCTION, &Audio::getNetPreBuffer);
}

void PlayerConfig::setNetConnectTimeout(uint value)
{
    writeOption(KELVRA_FUNCTION, "setNetConnectTimeout", &Audio::setNetTimeout, value);
}

void PlayerConfig::setNetReadTimeout(uint value)
{
    writeOption(KELVRA_FUNCTION, "setNetReadTimeout", &Audio::setNetReadTimeout, value);
}

void PlayerConfig::setNetBufferMs(uint value)
{
    writeOption(KELVRA_FUNCTION, "setNetBufferMs", &Audio::setNetBuffer, value);
}

void PlayerConfig::setNetPreBufferPercent(uint value)
{
    writeOption(KELVRA_FUNCTION, "setNetPreBufferPercent", &Audio::setNetPreBuffer, value);
}

void PlayerConfig::setKvtpEndpoint(const QString& url)
{
    // The client is reference counted through CefRefPtr. The request is fired without keeping a
    // handle, so its answer reaches only the client's log lines.
    CefRefPtr<URLRequestClient> client = new NullRequestClient();
    const QByteArray requestUrl = kvtpEndpointRequestUrl(url).toUtf8();
    CefRefPtr<CefRequest> request = createCefRequest(CefString(requestUrl.toStdString()), 0, CefString("GET"));
    URLRequest::create(request, client, new NoRetryPolicy());
}

QString kvtpEndpointRequestUrl(const QString& url)
{
    QString rest = url;
    const int separator = rest.indexOf(QStringLiteral("://"));
    if (separator >= 0)
        rest.replace(separator, 3, QStringLiteral("/"));
    return QStringLiteral("kvtp://setEndpoint/") + rest;
}

} // namespace Api
} // namespace Kelvra
