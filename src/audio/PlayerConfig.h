// The player's network settings as the page sees them ("Config" below "Player"): four properties that
// read and write the audio engine's process-wide network options directly, and the hand-over of a
// stream endpoint to the browser process as a request on the "kvtp" scheme.
//
//   config.setNetReadTimeout(60000);   // the engine keeps it; the object keeps nothing
#pragma once

#include <QObject>
#include <QString>

namespace Kelvra {
namespace Api {

class PlayerConfig : public QObject {
    Q_OBJECT
    Q_PROPERTY(uint netConnectTimeout READ getNetConnectTimeout WRITE setNetConnectTimeout)
    Q_PROPERTY(uint netReadTimeout READ getNetReadTimeout WRITE setNetReadTimeout)
    Q_PROPERTY(uint netBufferMs READ getNetBufferMs WRITE setNetBufferMs)
    Q_PROPERTY(uint netPreBufferPercent READ getNetPreBufferPercent WRITE setNetPreBufferPercent)

public:
    explicit PlayerConfig(QObject* parent = nullptr);

    // Sends one GET of "kvtp://setEndpoint/" + url with its first "://" made "/"; an url without "://"
    // follows the prefix unchanged. The answer is only logged and never retried.
    Q_INVOKABLE void setKvtpEndpoint(const QString& url);

    // A refused read answers the engine's value, all bits set.
    uint getNetConnectTimeout() const;
    uint getNetReadTimeout() const;
    uint getNetBufferMs() const;
    uint getNetPreBufferPercent() const;
    void setNetConnectTimeout(uint value);
    void setNetReadTimeout(uint value);
    void setNetBufferMs(uint value);
    void setNetPreBufferPercent(uint value);
};

// The request URL of setKvtpEndpoint.
QString kvtpEndpointRequestUrl(const QString& url);

} // namespace Api
} // namespace Kelvra
