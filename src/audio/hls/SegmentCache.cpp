/*
 * Holds one slot per playlist item and fills the slots through the segment provider, one request
 * at a time, starting where a reader asks. A completed request stores the segment in the slot
 * named by its own sequence index and may chain a request for the next index. Failures are passed
 * on as signalSegmentFailed. When every slot from a requested index to the end is filled,
 * bufferComplete is emitted. m_nextIndex records the index most recently requested and is reset to
 * -1 on failure.
 */
#include "audio/hls/SegmentCache.h"

#include "audio/hls/MediaPlaylist.h"
#include "audio/hls/SegmentBuffer.h"
#include "audio/hls/SegmentProvider.h"
#include "bridge/Network/CefErrorName.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString segmentCacheCategory = QStringLiteral("AudioSegmentCache");
const QString indexField = QStringLiteral("index");
const QString listSizeField = QStringLiteral("listSize");

QString segmentUrlText(const CefString& url)
{
    return QString::fromStdU16String(url.ToString16());
}

} // namespace

SegmentCache::SegmentCache(const MediaPlaylist* playlist)
    : m_playlist(playlist)
{
}

SegmentCache::~SegmentCache() = default;

void SegmentCache::setProvider(CefRefPtr<SegmentProvider> provider)
{
    m_provider = std::move(provider);
}

void SegmentCache::startCache(std::int32_t index)
{
    Foundation::details::ScopedLock guard(m_lock);
    KELVRA_LOG(Logging::INFO, segmentCacheCategory, "") << "index = " << index << " source > " << m_source;
    // Resizing keeps segments already stored and adds empty slots for new items; getSegment then
    // starts loading from index.
    m_segments.resize(m_playlist->items().size());
    getSegment(index);
}

std::shared_ptr<SegmentBuffer> SegmentCache::getSegment(std::int32_t index)
{
    Foundation::details::ScopedLock guard(m_lock);
    // Prefetch runs before the slot is read, so asking for a missing segment is what starts its
    // load.
    prefetch(index);
    if (haveSegment(index)) {
        KELVRA_LOG(Logging::INFO, segmentCacheCategory, "returningSegment").field(indexField, index) << " source > " << m_source;
        return m_segments[static_cast<std::size_t>(index)];
    }
    KELVRA_LOG(Logging::INFO, segmentCacheCategory, "segmentNotLoaded").field(indexField, index) << " source > " << m_source;
    return nullptr;
}

void SegmentCache::prefetch(std::int32_t index)
{
    if (!isIndexValid(index))
        return;
    std::int32_t empty = index;
    // Finds the first empty slot at or after index. Example: with 5 items and slots 2 to 4 filled,
    // index 2 gives 5, which is invalid, so every segment from 2 on is loaded.
    while (haveSegment(empty))
        ++empty;
    if (!isIndexValid(empty)) {
        emitBufferComplete();
        return;
    }
    // An index already pending is not requested twice.
    if (!isPending(empty))
        fetchSegment(empty);
}

void SegmentCache::fetchSegment(std::int32_t index)
{
    Foundation::details::ScopedLock guard(m_lock);
    KELVRA_LOG(Logging::TRACE, segmentCacheCategory, "") << "playlistItemIndex = " << index;
    if (!m_provider)
        return;
    if (!isIndexValid(index)) {
        KELVRA_LOG(Logging::WARNING, segmentCacheCategory, "indexOutOfRange")
            .field(indexField, index)
            .field(listSizeField, static_cast<qulonglong>(m_playlist->items().size()))
            << " source > " << m_source;
        return;
    }
    if (haveSegment(index)) {
        KELVRA_LOG(Logging::WARNING, segmentCacheCategory, "alreadyHaveSegment").field(indexField, index)
            << " source > " << m_source;
        return;
    }
    makeSegmentRequest(index);
}

void SegmentCache::makeSegmentRequest(std::int32_t index)
{
    Foundation::details::ScopedLock guard(m_lock);
    KELVRA_LOG(Logging::INFO, segmentCacheCategory, "loadPending").field(indexField, index) << " source > " << m_source;
    // Only valid indexes come here, and those lie inside the current playlist.
    const CefString url(m_playlist->items().at(static_cast<std::size_t>(index)).uri().toStdU16String());
    // Marks this index as the pending request, which pendingIndex reports.
    m_nextIndex = index;
    // The callbacks capture this without ownership and pass the provider's results to
    // requestSuccessful or requestFailure.
    m_provider->requestSegment(
        url, index,
        [this](const CefString& done, std::shared_ptr<SegmentBuffer> segment, UrlRequestStats stats) {
            requestSuccessful(done, std::move(segment), stats);
        },
        [this](const CefString& failed, cef_errorcode_t error, int httpStatus) {
            requestFailure(failed, error, httpStatus);
        });
}

void SegmentCache::requestSuccessful(const CefString& url, std::shared_ptr<SegmentBuffer> segment,
                                     const UrlRequestStats& stats)
{
    KELVRA_LOG(Logging::TRACE, segmentCacheCategory, "");
    if (!segment)
        return;
    // The slot is chosen by the segment's own index, not by which request returned it.
    const std::int32_t index = segment->sequenceIndex();
    {
        Foundation::details::ScopedLock guard(m_lock);
        KELVRA_LOG(Logging::TRACE, segmentCacheCategory, "")
            << "result->sequenceIndex () = " << index << " mNextIndex() = " << m_nextIndex;
        if (index >= 0 && static_cast<std::size_t>(index) < m_segments.size()) {
            // segmentComplete is emitted before the segment is stored in its slot.
            emit segmentComplete(stats);
            m_segments[static_cast<std::size_t>(index)] = segment;
            // Chains the next request only when this segment was the pending one and is not the
            // last slot. Example: with 5 slots, segment 4 has next index 5, which equals the size,
            // so the chain ends.
            if (shouldFetchNext(*segment))
                fetchSegment(segment->nextSequenceIndex());
            KELVRA_LOG(Logging::INFO, segmentCacheCategory, "addingToQueue").field(indexField, index)
                << " source > " << stringHash(m_source);
            return;
        }
        KELVRA_LOG(Logging::ERROR, segmentCacheCategory, "indexOutOfRange")
            .field(indexField, index)
            .field(listSizeField, static_cast<qulonglong>(m_playlist->items().size()))
            << " source > " << stringHash(m_source);
    }
    // Outside the lock: the stream file takes its own lock for the failure, and its reader holds that
    // lock while it asks this cache for a segment.
    emit signalSegmentFailed(segmentUrlText(url), ERR_UNEXPECTED, 0);
}

void SegmentCache::requestFailure(const CefString& url, cef_errorcode_t error, int httpStatus)
{
    KELVRA_LOG(Logging::ERROR, segmentCacheCategory, "segmentRequestFailure")
        .field(QStringLiteral("errorCode"), static_cast<int>(error))
        .field(QStringLiteral("errorString"), Network::cefErrorName(error))
        .field(QStringLiteral("httpStatus"), httpStatus)
        .field(QStringLiteral("url"), segmentUrlText(url))
        << " source > " << stringHash(m_source);
    // The reset comes before the signal, so the pending index is already -1 when the failure is
    // emitted.
    clearPending();
    emit signalSegmentFailed(segmentUrlText(url), error, httpStatus);
}

void SegmentCache::clearPending()
{
    Foundation::details::ScopedLock guard(m_lock);
    m_nextIndex = -1;
}

std::int32_t SegmentCache::pendingIndex()
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_nextIndex;
}

bool SegmentCache::isIndexValid(std::int32_t index) const
{
    // A refreshed playlist may be shorter than the table: the items it no longer has count as the end.
    const auto unsignedIndex = static_cast<std::uint32_t>(index);
    return unsignedIndex < m_segments.size() && unsignedIndex < m_playlist->items().size();
}

bool SegmentCache::haveSegment(std::int32_t index) const
{
    return isIndexValid(index) && m_segments[static_cast<std::size_t>(index)] != nullptr;
}

bool SegmentCache::shouldFetchNext(const SegmentBuffer& segment) const
{
    return isPending(segment.sequenceIndex())
        && static_cast<std::size_t>(segment.nextSequenceIndex()) != m_segments.size();
}

void SegmentCache::emitBufferComplete()
{
    // Emitted at most once while the flag stays set; the flag is set only after the emit.
    if (m_bufferCompleteSent)
        return;
    emit bufferComplete();
    m_bufferCompleteSent = true;
}

} // namespace Audio
} // namespace Kelvra
