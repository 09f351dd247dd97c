/*
 * Adapts an HLS source to the Stream interface by handing position, duration and size to a shared
 * HLStreamFile. Each getter returns zero when no file was given. A seek moves the file first and
 * then the channel, scaling seconds to a byte position within the channel's length. Network
 * failures go out as the stream's error signal, and a 403 stops playback first.
 */
#include "audio/HLStream.h"

#include "audio/ErrorCodes.h"
#include "audio/TransferRateMonitor.h"
#include "audio/hls/HLStreamFile.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString hlStreamCategory = QStringLiteral("AudioHLStream");
constexpr int forbidden = 403;

} // namespace

// A null file gives the base an empty source; every member then checks m_file before using it.
HLStream::HLStream(std::shared_ptr<HLStreamFile> file, const QString& key)
    : Stream(file ? file->source() : QString(), key)
    , m_file(std::move(file))
{
}

HLStream::~HLStream()
{
    // Runs before m_file is destroyed, because members are destroyed only after the destructor
    // body finishes.
    freeStream();
}

double HLStream::getCurrentTime()
{
    return m_file ? m_file->currentTime() : 0.0;
}

void HLStream::setCurrentTime(double seconds)
{
    if (!m_file)
        return;
    m_file->setCurrentTime(seconds);
    const DWORD handle = getHandle();
    const QWORD length = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    // Example: with a length of 1,000,000 bytes and a duration of 200 s, a seek to 50 s sets byte
    // 250,000.
    const double duration = m_file->duration();
    // Without a duration there is nothing to scale by: the start is the one position known to exist.
    const QWORD position = duration > 0.0
        ? static_cast<QWORD>((static_cast<double>(length) * seconds) / duration)
        : 0;
    // On failure the library code is logged and posted as an error event; the "scrub" log below is
    // written either way.
    if (!BASS_ChannelSetPosition(handle, position, BASS_POS_BYTE)) {
        const int code = BASS_ErrorGetCode();
        KELVRA_LOG(Logging::ERROR, hlStreamCategory, errorName(code))
                .field(QStringLiteral("key"), keyHash())
                .field(QStringLiteral("code"), code)
            << " - " << errorBrief(code) << " ";
        postErrorEvent(code, QVariantMap());
    }
    KELVRA_LOG(Logging::INFO, hlStreamCategory, "scrub") << " Seconds> " << seconds;
}

double HLStream::getDuration()
{
    return m_file ? m_file->duration() : 0.0;
}

std::uint64_t HLStream::getBytesBuffered()
{
    // The whole known length counts as buffered, so Player::getBuffered reports the full duration
    // for an HLS stream with a nonzero length.
    return getFileSize();
}

std::uint64_t HLStream::getFileSize()
{
    return m_file ? m_file->length() : 0;
}

void HLStream::clearPendingSegment()
{
    if (m_file)
        m_file->clearPendingSegment();
}

void HLStream::hlsStreamStalled(bool playing)
{
    handleStalled(playing);
}

void HLStream::networkError(QVariantMap errorParams)
{
    // A refused segment ends playback before the page hears of it.
    if (errorParams.contains(QStringLiteral("httpStatus")) && errorParams.value(QStringLiteral("httpStatus")).toInt() == forbidden)
        stop();
    // The error is emitted whether or not playback was stopped, so the page always hears of it.
    emit error(errorParams);
}

void HLStream::dataReceived(UrlRequestStats stats)
{
    // Keeps running totals of time and bytes, and gives the monitor one sample of this request's
    // rate, truncated to unsigned.
    m_transferMs += stats.elapsedMs();
    m_transferBytes += stats.byteCount();
    if (TransferRateMonitor* monitor = transferRateMonitor())
        monitor->addSamples(1, static_cast<unsigned>(stats.bytesPerSecond()));
}

} // namespace Audio
} // namespace Kelvra
