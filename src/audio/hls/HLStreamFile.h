// Turns an HLS source ("tamrik:" or "kvtp:") into the byte stream the audio library reads as a user
// file: fetches the media playlist, pre-buffers the first segment (ready once more than 3 s of its
// audio arrived faster than real time, or when it is whole), then hands out the AAC bytes of one
// segment after the other while the segment cache fetches ahead. Reads never wait: a segment not there
// yet gives a short read and one stall report, its arrival one end-of-stall report.
//
//   auto file = std::make_shared<HLStreamFile>();
//   connect(file.get(), &HLStreamFile::fileReady, ...);   // then create the channel, then:
//   file->startInit(source);                               // ... file->completeInit();
//
// Runs on the render thread (7); the library's threads call read, length and seek.
#pragma once

#include <cstdint>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QVariantMap>

#include <boost/signals2/connection.hpp>

#include "audio/hls/CustomStreamFile.h"
#include "audio/hls/MediaPlaylist.h"
#include "audio/hls/SegmentCache.h"
#include "native/Util/UrlRequestStats.h"
#include "platform/cef/CefURLRequest.h"

namespace Kelvra {
namespace Audio {

class ManifestProvider;
class SegmentBuffer;
class SegmentProvider;

class HLStreamFile : public QObject, public CustomStreamFile {
    Q_OBJECT

public:
    static constexpr std::uint64_t unknownLength = 0xFFFFFFFF0ULL;

    HLStreamFile();
    ~HLStreamFile() override;

    // False when refused (off the render thread, or not an HLS source); nothing is signalled then.
    bool startInit(const QString& source);
    void completeInit();

    std::uint32_t read(void* buffer, std::uint32_t length) override;
    std::uint64_t length() override { return unknownLength; }
    bool seek(std::uint64_t offset) override;

    virtual double currentTime();
    // Where the next seek of the library lands in the playlist.
    virtual void setCurrentTime(double seconds);
    virtual double duration();
    virtual void requestSuccessful(const CefString& url, std::shared_ptr<SegmentBuffer> buffer,
                                   const UrlRequestStats& stats);
    virtual void preBuffReady(const CefString& url, std::shared_ptr<SegmentBuffer> snapshot);
    virtual void requestFailure(const CefString& url, cef_errorcode_t error, int httpStatus);

    void manifestUpdated(const MediaPlaylist& playlist);
    QString source();
    void clearPendingSegment() { m_segmentCache.clearPending(); }

    // "tamrik:" becomes "https:" wherever it stands, in any case.
    static QString manifestUrl(const QString& source);

signals:
    void fileReady(const QString& source);
    void fileInitFailed(const QString& source, uint httpStatus);
    void error(QVariantMap errorParams);
    void segmentComplete(UrlRequestStats stats);
    void bufferComplete();
    void stalled(bool playing);

public slots:
    void networkFailure(QString url, int error, int httpStatus);

private:
    struct HeldFailure {
        bool held = false;
        QString url;
        int error = 0;
        int httpStatus = 0;
    };

    void setSource(const QString& source);
    void fetchManifest();
    void getPreBuff();
    void emitNetworkError(const QString& url, int error, int httpStatus);

    bool isAtEnd() const;
    std::uint32_t readFromCurrentSegment(std::uint8_t* buffer, std::uint32_t length);
    void updateReadIndex();
    bool shouldAdvanceSegment() const;
    bool advanceSegment();
    void enterStall();
    void leaveStall();
    bool seekInCurrentSegment(std::uint64_t offset);
    void applyPendingSeek();
    void setReadOffsetForSeek();
    // The playlist's item, null past the end of a playlist that a refresh shortened.
    const PlaylistItem* itemAt(std::uint32_t index) const;
    double lastItemEndTime() const;

    QString m_source;
    MediaPlaylist m_playlist;
    std::uint64_t m_readOffset = 0;
    std::uint32_t m_readIndex = 0xFFFFFFFFu;
    bool m_initComplete = false;
    std::shared_ptr<SegmentBuffer> m_currentSegment;
    CefRefPtr<SegmentProvider> m_segmentProvider;
    CefRefPtr<ManifestProvider> m_manifestProvider;
    boost::signals2::scoped_connection m_playlistConnection;
    boost::signals2::scoped_connection m_errorConnection;
    SegmentCache m_segmentCache;
    QElapsedTimer m_initTimer;
    bool m_inPreBuff = false;
    mutable QRecursiveMutex m_mutex;
    double m_pendingSeekTime = -1.0;
    std::uint32_t m_pendingSeekIndex = 0xFFFFFFFFu;
    double m_seekTime = -1.0;
    std::int32_t m_stallState = 1;
    std::uint32_t m_forbiddenCount = 0;
    // fileReady went out: a failure before completeInit is kept for it instead of being lost.
    bool m_readySent = false;
    HeldFailure m_heldFailure;
};

} // namespace Audio
} // namespace Kelvra
