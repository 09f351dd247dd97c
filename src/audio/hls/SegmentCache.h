// The downloaded segments of one HLS media playlist, one slot per playlist item, fetched one after the
// other ahead of the reader: each success at the pending index starts the next request, until the end
// of the playlist, a failure or a segment already present. Segments stay until the cache goes.
//
//   SegmentCache cache(&playlist);
//   cache.setProvider(provider);
//   cache.startCache(1);                 // after segment 0 arrived
//   auto segment = cache.getSegment(i);  // empty while not loaded; never waits
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "native/Util/Lock.h"
#include "native/Util/UrlRequestStats.h"
#include "platform/cef/CefURLRequest.h"

namespace Kelvra {

class MediaPlaylist;

namespace Audio {

class SegmentBuffer;
class SegmentProvider;

class SegmentCache : public QObject {
    Q_OBJECT

public:
    // The playlist is not owned; its items give the URIs and the number of slots.
    explicit SegmentCache(const MediaPlaylist* playlist);
    ~SegmentCache() override;

    void setProvider(CefRefPtr<SegmentProvider> provider);
    void setSource(const QString& source) { m_source = source; }

    void startCache(std::int32_t index);
    std::shared_ptr<SegmentBuffer> getSegment(std::int32_t index);
    void fetchSegment(std::int32_t index);
    void clearPending();

    void requestSuccessful(const CefString& url, std::shared_ptr<SegmentBuffer> segment, const UrlRequestStats& stats);
    void requestFailure(const CefString& url, cef_errorcode_t error, int httpStatus);

    std::int32_t pendingIndex();

signals:
    // The URL of the failed segment, the framework's error and the HTTP status.
    void signalSegmentFailed(QString source, int cefError, int httpStatus);
    void segmentComplete(UrlRequestStats stats);
    void bufferComplete();

private:
    void prefetch(std::int32_t index);
    void makeSegmentRequest(std::int32_t index);
    bool isIndexValid(std::int32_t index) const;
    bool haveSegment(std::int32_t index) const;
    bool isPending(std::int32_t index) const { return index == m_nextIndex; }
    bool shouldFetchNext(const SegmentBuffer& segment) const;
    void emitBufferComplete();

    const MediaPlaylist* m_playlist;
    CefRefPtr<SegmentProvider> m_provider;
    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::vector<std::shared_ptr<SegmentBuffer>> m_segments;
    std::int32_t m_nextIndex = -1;
    bool m_bufferCompleteSent = false;
    QString m_source;
};

} // namespace Audio
} // namespace Kelvra
