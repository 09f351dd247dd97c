// The stream of an HLS source: its channel reads a shared HLS file, which answers position, duration
// and length and reports stalls, network errors and finished segments itself. Everything else is the
// plain stream's.
#pragma once

#include <memory>

#include <QVariantMap>

#include "audio/Stream.h"

namespace Kelvra {
namespace Audio {

class HLStreamFile;

class HLStream : public Stream {
    Q_OBJECT

public:
    HLStream(std::shared_ptr<HLStreamFile> file, const QString& key);
    // The channel reads from the file, so it goes first.
    ~HLStream() override;

    double getCurrentTime() override;
    void setCurrentTime(double seconds) override;
    double getDuration() override;
    std::uint64_t getBytesBuffered() override;
    std::uint64_t getFileSize() override;
    void checkBufferComplete() override { }
    void clearPendingSegment() override;

    const std::shared_ptr<HLStreamFile>& file() const { return m_file; }

public slots:
    void hlsStreamStalled(bool playing);
    void networkError(QVariantMap errorParams);
    void dataReceived(UrlRequestStats stats) override;

private:
    std::shared_ptr<HLStreamFile> m_file;
};

} // namespace Audio
} // namespace Kelvra
