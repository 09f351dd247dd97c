/*
 * Drives one HLS stream from its source to the bytes the audio library reads. startInit, on the
 * render thread, fetches the playlist, and the playlist starts a pre-buffer request whose snapshot
 * callback emits fileReady; completeInit ends start-up. The library's threads then call read and
 * seek under the recursive mutex: read serves m_currentSegment's bytes at m_readIndex and
 * m_readOffset and, once a segment's end moves m_readIndex on, takes the next segment from the
 * SegmentCache or reports a stall. setCurrentTime only records a target; the library's next seek
 * applies it, and the byte offset inside the segment comes from its frame table once that segment
 * is at hand. Network failures become fileInitFailed before fileReady, are held between fileReady
 * and completeInit, and become error afterwards.
 */
#include "audio/hls/HLStreamFile.h"

#include <algorithm>

#include <QMutexLocker>

#include "audio/hls/ManifestProvider.h"
#include "audio/hls/SegmentBuffer.h"
#include "audio/hls/SegmentProvider.h"
#include "bridge/Network/CefErrorName.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/cef/CefTask.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString hlStreamFileCategory = QStringLiteral("AudioHLStreamFile");
const QString elapsedField = QStringLiteral("elapsed");
const QString streamFileIndexField = QStringLiteral("index");
// Marks an unset read index or pending seek index; the members start with the same value.
constexpr std::uint32_t noIndex = 0xFFFFFFFFu;
// While only the pre-buffer snapshot is there, the position moves over this span.
constexpr double preBuffSpan = 3.0;
// HTTP 403 Forbidden; after start-up the first one since the last playlist refresh is not
// reported.
constexpr int forbidden = 403;

// Only these two schemes pass startInit, and the match is case-sensitive, unlike the replacement
// in manifestUrl.
bool isHlsSource(const QString& source)
{
    return source.startsWith(QLatin1String("tamrik:")) || source.startsWith(QLatin1String("kvtp:"));
}

// Text before the first colon, or the whole source when there is none; only this is logged for a
// refused source.
QString schemeOf(const QString& source)
{
    return source.section(QLatin1Char(':'), 0, 0);
}

CefString cefText(const QString& text)
{
    return CefString(text.toStdU16String());
}

} // namespace

// The cache reads the playlist through m_playlist's address, so a playlist assigned in
// manifestUrl's later refreshes is the one it sees; its failures take this file's failure path and
// its progress signals are forwarded unchanged.
HLStreamFile::HLStreamFile()
    : m_segmentProvider(new SegmentProvider())
    , m_segmentCache(&m_playlist)
{
    m_segmentCache.setProvider(m_segmentProvider);
    connect(&m_segmentCache, &SegmentCache::signalSegmentFailed, this, &HLStreamFile::networkFailure);
    connect(&m_segmentCache, &SegmentCache::segmentComplete, this, &HLStreamFile::segmentComplete);
    connect(&m_segmentCache, &SegmentCache::bufferComplete, this, &HLStreamFile::bufferComplete);
}

HLStreamFile::~HLStreamFile()
{
    // First: the requests' answers come on the render thread and call into this file and its cache.
    m_segmentProvider->cancelAllRequests();
    // Cuts the cache's three connections to this object before the members, the cache among them,
    // are destroyed.
    m_segmentCache.disconnect(this);
}

QString HLStreamFile::manifestUrl(const QString& source)
{
    QString url = source;
    return url.replace(QStringLiteral("tamrik:"), QStringLiteral("https:"), Qt::CaseInsensitive);
}

bool HLStreamFile::startInit(const QString& source)
{
    // The full source goes only to trace level; info level gets its hash.
    KELVRA_LOG(Logging::TRACE, hlStreamFileCategory, "") << "sourceUrl = " << source;
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "hlsTrackStartInit") << " source > " << stringHash(source);
    // Both refusals return before setSource, so no source is stored.
    if (!CefCurrentlyOn(TID_RENDERER)) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "mainThreadRequired");
        return false;
    }
    if (!isHlsSource(source)) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "hlsUnexpectedScheme") << " scheme " << schemeOf(source);
        return false;
    }
    setSource(source);
    // Start of the elapsed fields in the later start-up logs: playlist, pre-buffer, first segment
    // and completeInit.
    m_initTimer.start();
    fetchManifest();
    return true;
}

void HLStreamFile::setSource(const QString& source)
{
    {
        QMutexLocker guard(&m_mutex);
        m_source = source;
    }
    m_segmentCache.setSource(source);
    m_segmentProvider->setSource(source);
}

QString HLStreamFile::source()
{
    QMutexLocker guard(&m_mutex);
    return m_source;
}

void HLStreamFile::fetchManifest()
{
    // The handler connections are kept in the two scoped_connection members, which disconnect when
    // this object is destroyed.
    m_manifestProvider = new ManifestProvider(cefText(manifestUrl(m_source)));
    m_manifestProvider->connectHandlers(
        [this](const MediaPlaylist& playlist) { manifestUpdated(playlist); },
        [this](cef_errorcode_t error, int httpStatus) { networkFailure(source(), error, httpStatus); },
        m_playlistConnection, m_errorConnection);
    m_manifestProvider->fetch();
}

void HLStreamFile::manifestUpdated(const MediaPlaylist& playlist)
{
    QMutexLocker guard(&m_mutex);
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "bitrateManifestReceived")
        .field(elapsedField, static_cast<qlonglong>(m_initTimer.elapsed()))
        << " source > " << m_source;
    // Each playlist replaces the last one whole; a refresh also restarts the 403 allowance.
    m_playlist = playlist;
    m_forbiddenCount = 0;
    // Each playlist that arrives before completeInit sends a pre-buffer request for the first
    // item.
    if (!m_initComplete)
        getPreBuff();
}

void HLStreamFile::getPreBuff()
{
    QMutexLocker guard(&m_mutex);
    // An empty playlist goes through networkFailure with status 0, which before fileReady becomes
    // fileInitFailed.
    if (m_playlist.items().empty()) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "playlistEmpty") << " source > " << m_source;
        networkFailure(source(), ERR_INVALID_RESPONSE, 0);
        return;
    }
    // Asks for item 0 as sequence 0 with three callbacks: a first snapshot goes to preBuffReady,
    // the whole segment to requestSuccessful, a failure to requestFailure.
    m_segmentProvider->requestPreBuffSegment(
        cefText(m_playlist.items()[0].uri()), 0,
        [this](const CefString& url, std::shared_ptr<SegmentBuffer> snapshot) { preBuffReady(url, snapshot); },
        [this](const CefString& url, std::shared_ptr<SegmentBuffer> buffer, UrlRequestStats stats) {
            requestSuccessful(url, buffer, stats);
        },
        [this](const CefString& url, cef_errorcode_t error, int httpStatus) { requestFailure(url, error, httpStatus); });
}

void HLStreamFile::preBuffReady(const CefString&, std::shared_ptr<SegmentBuffer> snapshot)
{
    // The snapshot becomes the read segment, so reads and byte seeks before completeInit work on
    // its bytes while the rest downloads.
    m_currentSegment = snapshot;
    m_inPreBuff = true;
    m_readIndex = static_cast<std::uint32_t>(snapshot->sequenceIndex());
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "preBuffReady")
        .field(elapsedField, static_cast<qlonglong>(m_initTimer.elapsed()))
        << " source > " << m_source;
    // From state 0, the first read that cannot advance emits stalled(false) once.
    m_stallState = 0;
    m_readySent = true;
    emit fileReady(source());
}

void HLStreamFile::requestSuccessful(const CefString& url, std::shared_ptr<SegmentBuffer> buffer,
                                     const UrlRequestStats& stats)
{
    // A null buffer is dropped without touching any state.
    if (!buffer)
        return;
    QMutexLocker guard(&m_mutex);
    // The whole segment arrived with no snapshot before it: it serves as the pre-buffer (fileReady
    // goes out) and caching starts right after it.
    if (!m_currentSegment || m_currentSegment->size() == 0) {
        KELVRA_LOG(Logging::WARNING, hlStreamFileCategory, "gotFirstSegmentBeforePrebuff") << " source > " << m_source;
        preBuffReady(url, buffer);
        m_inPreBuff = false;
        m_segmentCache.startCache(m_currentSegment->nextSequenceIndex());
        return;
    }
    // Once the pre-buffer phase has ended, a later completion is only logged.
    if (!m_inPreBuff) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "unexpectedRequestCompleted").field(streamFileIndexField, buffer->sequenceIndex())
            << " source > " << m_source;
        return;
    }
    const std::int32_t index = buffer->sequenceIndex();
    // The whole segment replaces the snapshot only if it is the snapshot's segment and the reader
    // is still in it.
    if (m_currentSegment->sequenceIndex() == index && static_cast<std::uint32_t>(index) == m_readIndex) {
        emit segmentComplete(stats);
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "firstSegmentReady")
            .field(elapsedField, static_cast<qlonglong>(m_initTimer.elapsed()))
            << " source > " << m_source;
        // The whole segment begins with the snapshot's bytes, so the read offset stays valid.
        m_currentSegment = buffer;
        m_segmentCache.startCache(index + 1);
        // From here updateReadIndex and shouldAdvanceSegment let the reader leave this segment.
        m_inPreBuff = false;
        return;
    }
    KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "wrongSegmentInPrebuff")
        .field(QStringLiteral("mReadIndex"), static_cast<qulonglong>(m_readIndex))
        .field(streamFileIndexField, index)
        << " source > " << m_source;
    m_inPreBuff = false;
    // A seek left the first segment meanwhile: the reader asks the cache for its own segment next, so
    // the cache starts there rather than never.
    if (m_readIndex != noIndex)
        m_segmentCache.startCache(static_cast<std::int32_t>(m_readIndex));
}

void HLStreamFile::requestFailure(const CefString& url, cef_errorcode_t error, int httpStatus)
{
    KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "firstSegmentFailed")
        .field(QStringLiteral("httpStatus"), httpStatus)
        .field(QStringLiteral("errorString"), Network::cefErrorName(error))
        .field(QStringLiteral("errorCode"), static_cast<int>(error))
        << " source > " << m_source;
    // Reported under the failed request's URL, not the source.
    networkFailure(QString::fromStdU16String(url.ToString16()), error, httpStatus);
}

void HLStreamFile::completeInit()
{
    // Taken out under the lock but emitted after it, so receivers of error run while the library's
    // threads can still take the mutex.
    HeldFailure held;
    {
        QMutexLocker guard(&m_mutex);
        m_initComplete = true;
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "hlsInitComplete")
            .field(elapsedField, static_cast<qlonglong>(m_initTimer.elapsed()))
            << " source > " << m_source;
        std::swap(held, m_heldFailure);
    }
    // The start-up has moved on: a failure that came after fileReady is the playing stream's error.
    if (held.held)
        emitNetworkError(held.url, held.error, held.httpStatus);
}

// The outcome depends on the phase: before fileReady it fails start-up, between fileReady and
// completeInit only the first failure is kept, and after completeInit it reaches error, except for
// the first 403 since the last playlist.
void HLStreamFile::networkFailure(QString url, int error, int httpStatus)
{
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "") << " source > " << source();
    QMutexLocker guard(&m_mutex);
    if (!m_initComplete) {
        if (m_readySent) {
            if (!m_heldFailure.held)
                m_heldFailure = HeldFailure{true, url, error, httpStatus};
            return;
        }
        // Unlocked first so fileInitFailed's receivers run without holding the mutex the library's
        // threads need.
        guard.unlock();
        emit fileInitFailed(source(), static_cast<uint>(httpStatus));
        return;
    }
    // Example: m_forbiddenCount goes from 0 to 1 and this 403 is dropped; the next 403 makes it 2
    // and is reported, as is each one after until a playlist resets it.
    if (httpStatus == forbidden && ++m_forbiddenCount < 2)
        return;
    // Unlocked for the same reason before error goes out.
    guard.unlock();
    emitNetworkError(url, error, httpStatus);
}

void HLStreamFile::emitNetworkError(const QString& url, int error, int httpStatus)
{
    QVariantMap parameters;
    parameters.insert(QStringLiteral("cefErrorCode"), error);
    parameters.insert(QStringLiteral("cefError"), Network::cefErrorName(error));
    parameters.insert(QStringLiteral("httpStatus"), httpStatus);
    parameters.insert(QStringLiteral("sourceUrl"), url);
    emit this->error(parameters);
}

// ---- reading

bool HLStreamFile::isAtEnd() const
{
    // True before the pre-buffer arrives, while m_readIndex is unset, and once it reaches the item
    // count, for example index 12 of a 12-item playlist.
    return !m_currentSegment || m_readIndex >= m_playlist.items().size();
}

std::uint32_t HLStreamFile::read(void* buffer, std::uint32_t length)
{
    QMutexLocker guard(&m_mutex);
    // So a read before fileReady, or after the last segment, gets endOfFile rather than 0.
    if (isAtEnd()) {
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "readAtEndOfFile") << " source > " << m_source;
        return endOfFile;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    // Example: 4096 bytes are asked with 1000 left in the segment; 1000 come from it, its end
    // moves m_readIndex on, and if the cache has the next segment up to 3096 more come from that,
    // otherwise the read returns 1000 and a stall is entered.
    std::uint32_t count = readFromCurrentSegment(bytes, length);
    // Only one segment change happens per read; a second segment end inside the same read is
    // handled by the next call.
    if (shouldAdvanceSegment()) {
        if (advanceSegment()) {
            KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "newSegment").field(streamFileIndexField, m_currentSegment->sequenceIndex())
                << " source > " << m_source;
            count += readFromCurrentSegment(bytes + count, length - count);
            leaveStall();
        } else {
            enterStall();
        }
    }
    // 0 here means nothing yet, which CustomStreamFile keeps apart from endOfFile.
    return count;
}

std::uint32_t HLStreamFile::readFromCurrentSegment(std::uint8_t* buffer, std::uint32_t length)
{
    const auto offset = static_cast<std::uint32_t>(m_readOffset);
    // Nothing is read while the held segment is not the reader's (a segment end or a seek moved
    // m_readIndex) or the offset lies outside its bytes.
    if (!m_currentSegment || static_cast<std::uint32_t>(m_currentSegment->sequenceIndex()) != m_readIndex
        || !m_currentSegment->contains(offset))
        return 0;
    const auto count = static_cast<std::uint32_t>(m_currentSegment->read(buffer, length, offset));
    m_readOffset += count;
    // May move m_readIndex to the next segment, which read then notices through
    // shouldAdvanceSegment.
    updateReadIndex();
    return count;
}

void HLStreamFile::updateReadIndex()
{
    // The snapshot's end is not the segment's: the reader stays in it until the whole segment is in.
    if (!m_initComplete || m_inPreBuff || !m_currentSegment || !m_currentSegment->isEnd(m_readOffset))
        return;
    // Reached only when the read index is already past the playlist, as after a refresh that
    // shortened it.
    if (isAtEnd()) {
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "hitEndOfLastSegment") << " source > " << m_source;
        return;
    }
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "hitEndOfSegment").field(streamFileIndexField, static_cast<qulonglong>(m_readIndex))
        << " source > " << m_source;
    // Example: at the end of the last of 12 items, index 11 becomes the next index; once that is
    // 12, isAtEnd holds and the next read returns endOfFile.
    m_readIndex = static_cast<std::uint32_t>(m_currentSegment->nextSequenceIndex());
    m_readOffset = 0;
}

bool HLStreamFile::shouldAdvanceSegment() const
{
    // True once m_readIndex has left the held segment, after its end or a seek elsewhere.
    return m_initComplete && !m_inPreBuff && !isAtEnd()
        && static_cast<std::uint32_t>(m_currentSegment->sequenceIndex()) != m_readIndex;
}

bool HLStreamFile::advanceSegment()
{
    // A null result leaves the old segment held with m_readIndex ahead of it, so each later read
    // asks the cache again.
    std::shared_ptr<SegmentBuffer> segment = m_segmentCache.getSegment(static_cast<std::int32_t>(m_readIndex));
    if (!segment)
        return false;
    m_currentSegment = segment;
    m_readOffset = 0;
    // A seek that targeted this segment before it was loaded places the offset now; without one
    // the segment plays from its start.
    setReadOffsetForSeek();
    return true;
}

void HLStreamFile::enterStall()
{
    // Stall state 0 is flowing and 1 stalled; stalled(false) reports a stall and stalled(true) its
    // end, each once per change.
    if (m_stallState == 0)
        emit stalled(false);
    m_stallState = 1;
}

void HLStreamFile::leaveStall()
{
    if (m_stallState == 1)
        emit stalled(true);
    m_stallState = 0;
}

// ---- position and seeking

const PlaylistItem* HLStreamFile::itemAt(std::uint32_t index) const
{
    return index < m_playlist.items().size() ? &m_playlist.items()[index] : nullptr;
}

double HLStreamFile::lastItemEndTime() const
{
    // 0 for an empty playlist.
    return m_playlist.items().empty() ? 0.0 : m_playlist.items().back().endTime();
}

double HLStreamFile::currentTime()
{
    QMutexLocker guard(&m_mutex);
    // Example: an item from 20 s lasting 10 s, at offset 25000 of a 100000-byte segment, gives
    // 22.5 s; during the pre-buffer the size is the snapshot's and the span 3 s, so halfway
    // through the snapshot reads as start plus 1.5 s.
    const PlaylistItem* item = itemAt(m_readIndex);
    if (m_currentSegment && static_cast<std::uint32_t>(m_currentSegment->sequenceIndex()) == m_readIndex
        && m_currentSegment->size() > 0 && item) {
        const double span = m_inPreBuff ? preBuffSpan : item->duration();
        return item->startTime()
            + span * (static_cast<double>(m_readOffset) / static_cast<double>(m_currentSegment->size()));
    }
    // A seek applied to a segment that is not loaded yet reports its target time until the segment
    // arrives.
    if (m_seekTime != -1.0)
        return m_seekTime;
    if (isAtEnd())
        return lastItemEndTime();
    // At the start of a segment that is not held yet, its start time.
    if (m_readOffset == 0 && item)
        return item->startTime();
    return 0.0;
}

void HLStreamFile::setCurrentTime(double seconds)
{
    QMutexLocker guard(&m_mutex);
    // A time equal to the current position records nothing, and any pending target stays as it
    // was.
    if (seconds == currentTime()) {
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "upToDate") << " source > " << m_source;
        return;
    }
    const auto found = m_playlist.findItemAt(seconds);
    if (found == m_playlist.items().end()) {
        KELVRA_LOG(Logging::WARNING, hlStreamFileCategory, "timePastEnd")
            .field(QStringLiteral("duration"), lastItemEndTime())
            .field(QStringLiteral("time"), seconds)
            << " source > " << m_source;
        return;
    }
    // Only recorded here: the library's next seek applies it, whatever byte offset that seek
    // passes.
    m_pendingSeekTime = seconds;
    m_pendingSeekIndex = static_cast<std::uint32_t>(found - m_playlist.items().begin());
    KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "seekOverrideSet")
        .field(streamFileIndexField, static_cast<qulonglong>(m_pendingSeekIndex))
        .field(QStringLiteral("time"), seconds)
        << " source > " << m_source;
}

double HLStreamFile::duration()
{
    QMutexLocker guard(&m_mutex);
    return m_playlist.totalDuration();
}

bool HLStreamFile::seek(std::uint64_t offset)
{
    QMutexLocker guard(&m_mutex);
    // Without even a snapshot there is nothing to seek in.
    if (!m_currentSegment) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "nullCurrentSegment") << " source > " << m_source;
        return false;
    }
    // Before completeInit the offset is a byte offset inside the pre-buffered segment.
    if (!m_initComplete)
        return seekInCurrentSegment(offset);
    // Once playing, the library's byte offset means nothing here: setCurrentTime said where to go.
    if (m_pendingSeekIndex != noIndex) {
        applyPendingSeek();
        return true;
    }
    // A seek after start-up with no recorded target fails and leaves the position alone.
    KELVRA_LOG(Logging::WARNING, hlStreamFileCategory, "setCurrentTimeNotCalled") << " source > " << m_source;
    return false;
}

bool HLStreamFile::seekInCurrentSegment(std::uint64_t offset)
{
    // The offset is cut to 32 bits for the range check; an offset outside leaves the position
    // unchanged, and the result says whether it now equals the request, which is also true when it
    // already did.
    if (m_currentSegment->contains(static_cast<std::uint32_t>(offset)))
        m_readOffset = offset;
    return m_readOffset == offset;
}

void HLStreamFile::applyPendingSeek()
{
    // The target time stays in m_seekTime until an offset inside the target segment is found.
    m_seekTime = m_pendingSeekTime;
    m_readIndex = m_pendingSeekIndex;
    m_pendingSeekTime = -1.0;
    m_pendingSeekIndex = noIndex;
    // If the reader already holds the target segment the offset is set now; otherwise the next
    // read finds the held segment is not m_readIndex's, and advanceSegment sets the offset once
    // the cache has the segment.
    if (static_cast<std::uint32_t>(m_currentSegment->sequenceIndex()) == m_readIndex)
        setReadOffsetForSeek();
}

void HLStreamFile::setReadOffsetForSeek()
{
    if (m_seekTime == -1.0)
        return;
    const PlaylistItem* item = m_currentSegment ? itemAt(static_cast<std::uint32_t>(m_currentSegment->sequenceIndex())) : nullptr;
    std::uint32_t frame = 0;
    // Every branch ends the seek, since m_seekTime is cleared even when no offset is found; the
    // offset then stays where it was, which is 0 after advanceSegment.
    if (!m_currentSegment || m_currentSegment->size() == 0) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "curBufferInvalid") << " source > " << m_source;
    } else if (!item || m_seekTime < item->startTime() || m_seekTime >= item->startTime() + item->duration()) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "seekTimeNotInCurSegment") << " source > " << m_source;
    } else if (!m_currentSegment->frameIndexForTime(m_seekTime - item->startTime(), frame)) {
        KELVRA_LOG(Logging::ERROR, hlStreamFileCategory, "bufferCurrupt") << " source > " << m_source;
    } else if (frame < m_currentSegment->frameOffsets().size()) {
        m_readOffset = m_currentSegment->frameOffsets()[frame];
    } else if (!m_inPreBuff) {
        KELVRA_LOG(Logging::WARNING, hlStreamFileCategory, "seekPastEndOfSegment") << " source > " << m_source;
        m_readOffset = m_currentSegment->size();
        updateReadIndex();
    } else {
        // In a snapshot the frame may not have arrived yet, so the position is left unchanged.
        KELVRA_LOG(Logging::INFO, hlStreamFileCategory, "seekPastEndOfPreBuff") << " source > " << m_source;
    }
    m_seekTime = -1.0;
}

} // namespace Audio
} // namespace Kelvra
