/*
 * Wraps one audio-library channel. Position, length, volume and play state go straight to BASS
 * calls on the atomically held handle, and each failure is logged under the key's hash; seek and
 * play failures are also emitted as an error map that carries the source. The end and stall syncs
 * are set through setChannelSyncs before the handle is stored. They call back with this stream as
 * user data into handleEnded and handleStalled, which judge the download against an 8 KiB slack
 * and emit signals. Source, key and the condemned flag share one mutex because condemn rewrites
 * them while other threads read them. Transfer statistics arrive through dataReceived and feed
 * getTransferRate and the rate monitor.
 */
#include "audio/Stream.h"

#include "audio/ErrorCodes.h"
#include "audio/TransferRateMonitor.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString streamCategory = QStringLiteral("AudioStream");
// The failure value BASS returns from position, length and file-position queries, which are
// compared against it below.
constexpr QWORD allBits = ~0ULL;
// The end of a download may be short by this much and still count as complete.
constexpr std::uint64_t completeSlack = 8192;

// The record of a failed library call: the code's name as event, its description as text.
#define KELVRA_STREAM_FAILURE(level, code)                                                                             \
    KELVRA_LOG(level, streamCategory, errorName(code)).field(QStringLiteral("key"), keyHash()).field(QStringLiteral("code"), code) \
        << " - " << errorBrief(code) << " "

// The function-local static is initialised once, thread-safely, so every constructor can call this
// cheaply. Registering by name lets queued connections carry UrlRequestStats and uint32_t
// arguments.
void registerSignalTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<Kelvra::UrlRequestStats>("UrlRequestStats");
        qRegisterMetaType<uint32_t>("uint32_t");
        return true;
    }();
    (void)registered;
}

} // namespace

Stream::Stream(const QString& source, const QString& key)
    : m_source(source)
    , m_key(key)
{
    registerSignalTypes();
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << "source " << source << ", key " << key;
}

// Freeing the channel here matters because its syncs were registered with this object as user
// data.
Stream::~Stream()
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << "source " << getSource() << ", key " << getKey() << ", handle "
                                             << getHandle();
    freeStream();
}

QString Stream::getSource() const
{
    // Returned as a copy taken under the lock, because condemn may rewrite the text on another
    // thread.
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_source;
}

QString Stream::getKey() const
{
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_key;
}

bool Stream::isCondemned() const
{
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_condemned;
}

// Log records carry this hash rather than the key itself.
QString Stream::keyHash() const
{
    return stringHash(getKey());
}

// For example, key "abc" becomes "purgeabc" and source becomes "purge", so lookups by the original
// key no longer match this stream.
void Stream::condemn()
{
    std::lock_guard<std::mutex> guard(m_textLock);
    // Once: a second failure keeps the key that names the request.
    if (m_condemned)
        return;
    m_condemned = true;
    m_key = QStringLiteral("purge") + m_key;
    m_source = QStringLiteral("purge");
}

// Returns 0.0 both without a channel and on a failed query. The byte position is converted to
// seconds using the channel's format.
double Stream::getCurrentTime()
{
    const DWORD handle = getHandle();
    if (!handle)
        return 0.0;
    const QWORD bytes = BASS_ChannelGetPosition(handle, BASS_POS_BYTE);
    if (bytes == allBits) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::WARNING, code);
        return 0.0;
    }
    return BASS_ChannelBytes2Seconds(handle, bytes);
}

// A failure of either the seconds-to-bytes conversion or the set is logged and posted as an error
// event.
void Stream::setCurrentTime(double seconds)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << seconds;
    const DWORD handle = getHandle();
    if (!handle)
        return;
    const QWORD bytes = BASS_ChannelSeconds2Bytes(handle, seconds);
    if (bytes == allBits) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::ERROR, code);
        postErrorEvent(code, QVariantMap());
        return;
    }
    if (!BASS_ChannelSetPosition(handle, bytes, BASS_POS_BYTE)) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::ERROR, code);
        postErrorEvent(code, QVariantMap());
    }
    KELVRA_LOG(Logging::INFO, streamCategory, "scrub") << " Seconds> " << seconds;
}

// Like getCurrentTime, this answers 0.0 without a channel or on failure.
double Stream::getDuration()
{
    const DWORD handle = getHandle();
    if (!handle)
        return 0.0;
    const QWORD bytes = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    if (bytes == allBits) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::WARNING, code);
        return 0.0;
    }
    return BASS_ChannelBytes2Seconds(handle, bytes);
}

// If the download-position query fails, the file size stands in. downloadComplete and
// checkBufferComplete then treat the stream as fully buffered.
std::uint64_t Stream::getBytesBuffered()
{
    const DWORD handle = getHandle();
    if (!handle)
        return 0;
    const QWORD bytes = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_DOWNLOAD);
    return bytes == allBits ? getFileSize() : bytes;
}

std::uint64_t Stream::getFileSize()
{
    const DWORD handle = getHandle();
    if (!handle)
        return 0;
    const QWORD bytes = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_END);
    return bytes == allBits ? 0 : bytes;
}

// When the size is unknown (0), any buffered count satisfies the test, so the signal is emitted.
void Stream::checkBufferComplete()
{
    if (getBytesBuffered() >= getFileSize())
        emit bufferComplete();
}

void Stream::clearPendingSegment() { }

// A missing channel is reported as code 105, through the same log and error path as library
// failures. FALSE resumes from the current position instead of restarting.
bool Stream::play()
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "");
    const DWORD handle = getHandle();
    if (!handle) {
        const int code = 105;
        KELVRA_STREAM_FAILURE(Logging::ERROR, code);
        postErrorEvent(code, QVariantMap());
        return false;
    }
    if (BASS_ChannelPlay(handle, FALSE))
        return true;
    const int code = BASS_ErrorGetCode();
    KELVRA_STREAM_FAILURE(Logging::ERROR, code);
    postErrorEvent(code, QVariantMap());
    return false;
}

// Unlike play, failures here are only logged and never posted as error events.
bool Stream::pause()
{
    const DWORD handle = getHandle();
    if (!handle)
        return false;
    if (BASS_ChannelPause(handle))
        return true;
    const int code = BASS_ErrorGetCode();
    KELVRA_STREAM_FAILURE(Logging::WARNING, code);
    return false;
}

// A failed stop is logged, yet the result stays true.
bool Stream::stop()
{
    const DWORD handle = getHandle();
    if (handle && !BASS_ChannelStop(handle)) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::WARNING, code);
    }
    return true;
}

// A failed read and a missing channel both answer 0.0, the same value as silence.
double Stream::getVolume()
{
    const DWORD handle = getHandle();
    if (!handle)
        return 0.0;
    float volume = 1.0f;
    if (!BASS_ChannelGetAttribute(handle, BASS_ATTRIB_VOL, &volume)) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::WARNING, code);
        return 0.0;
    }
    return volume;
}

// The value is narrowed to float and passed on without clamping.
void Stream::setVolume(double value)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << value;
    const DWORD handle = getHandle();
    if (handle && !BASS_ChannelSetAttribute(handle, BASS_ATTRIB_VOL, static_cast<float>(value))) {
        const int code = BASS_ErrorGetCode();
        KELVRA_STREAM_FAILURE(Logging::WARNING, code);
    }
}

// For example, 500000 bytes over 2000 ms gives 250000 bytes per second. A non-positive interval
// answers 0 instead of dividing.
std::uint32_t Stream::getTransferRate() const
{
    const std::int64_t ms = m_transferMs.load();
    if (ms <= 0)
        return 0;
    return static_cast<std::uint32_t>(m_transferBytes.load() * 1000 / static_cast<std::uint64_t>(ms));
}

void Stream::setTransferRateMonitor(TransferRateMonitor* monitor)
{
    m_transferRateMonitor = monitor;
}

// The sample count truncates. For example, 95 s of audio gives 9 samples, and anything under 10 s,
// or no channel, gives 0.
void Stream::reportTransferRate()
{
    if (!m_transferRateMonitor)
        return;
    const auto samples = static_cast<unsigned>(getDuration() / 10.0);
    m_transferRateMonitor->addSamples(samples, getTransferRate());
}

// The stall sync is set only after the end sync succeeds, so the first failing code is returned
// and the second sync is not attempted.
int Stream::setChannelSyncs(std::uint32_t handle)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << " handle " << handle;
    const int code = setEndedSync(handle);
    return code ? code : setStallSync(handle);
}

int Stream::setEndedSync(std::uint32_t handle)
{
    if (BASS_ChannelSetSync(handle, BASS_SYNC_END, 0, &Callbacks::ended, this))
        return 0;
    const int code = BASS_ErrorGetCode();
    KELVRA_LOG(Logging::ERROR, streamCategory, "setEndedSyncFailed").field(QStringLiteral("error"), code);
    return code;
}

int Stream::setStallSync(std::uint32_t handle)
{
    if (BASS_ChannelSetSync(handle, BASS_SYNC_STALL, 0, &Callbacks::stalled, this))
        return 0;
    const int code = BASS_ErrorGetCode();
    KELVRA_LOG(Logging::ERROR, streamCategory, "setStallSyncFailed").field(QStringLiteral("error"), code);
    return code;
}

// exchange(0) lets only one caller free a given handle, so the destructor can call this again
// after an explicit free without effect.
void Stream::freeStream()
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "");
    const DWORD handle = m_handle.exchange(0);
    if (!handle) {
        KELVRA_LOG(Logging::DEBUG, streamCategory, "") << "Null Handle";
        return;
    }
    BASS_ChannelStop(handle);
    BASS_StreamFree(handle);
}

// extra is taken by value, and any "source" entry the caller put in it is overwritten.
void Stream::postErrorEvent(int code, QVariantMap extra)
{
    KELVRA_LOG(Logging::INFO, streamCategory, "postErrorEvent")
        .field(QStringLiteral("key"), keyHash())
        .field(QStringLiteral("error"), code);
    extra[QStringLiteral("source")] = getSource();
    emit error(makeErrorMap(code, extra));
}

// For example, with size 100000, buffered 95000 is short by 5000, which is under 8192, so the
// download counts as complete. Buffered 90000 is short by 10000, so it does not.
bool Stream::downloadComplete()
{
    const std::uint64_t buffered = getBytesBuffered();
    const std::uint64_t size = getFileSize();
    // Without wrapping: a file under 8 KiB, or of unknown length (0), is not short by definition.
    const bool complete = buffered >= size || size - buffered < completeSlack;
    if (!complete) {
        KELVRA_LOG(Logging::WARNING, streamCategory, "downloadIncomplete")
            .field(QStringLiteral("key"), keyHash())
            .field(QStringLiteral("bytesBuffered"), static_cast<qulonglong>(buffered))
            .field(QStringLiteral("fileSize"), static_cast<qulonglong>(size));
    }
    return complete;
}

// The percent is integer math; for example, 45000 of 90000 bytes logs 50.
void Stream::handleEnded()
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "");
    const bool success = downloadComplete();
    if (!success) {
        const std::uint64_t size = getFileSize();
        const std::uint64_t percent = size ? getBytesBuffered() * 100 / size : 0;
        KELVRA_LOG(Logging::ERROR, streamCategory, errorName(100))
                .field(QStringLiteral("percent"), static_cast<qulonglong>(percent))
            << " - " << errorBrief(100);
    }
    emit ended(success);
}

void Stream::handleStalled(bool playing)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << playing;
    // The rate of the last report is both logged and carried on the signal, so receivers need not
    // query it.
    const std::uint32_t rate = getTransferRate();
    KELVRA_LOG(Logging::WARNING, streamCategory, "handleStalledStream").field(QStringLiteral("transferRate"), rate);
    emit stalled(playing, rate);
}

// downloaded is emitted in both outcomes, before the rate report or the condemnation. An
// incomplete download condemns the stream so its key stops matching the caches.
bool Stream::handleDownloaded()
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "");
    const bool complete = downloadComplete();
    emit downloaded(complete);
    if (complete) {
        reportTransferRate();
        return true;
    }
    KELVRA_LOG(Logging::WARNING, streamCategory, "downloadIncomplete").field(QStringLiteral("key"), keyHash());
    condemn();
    return false;
}

// Posts the error before condemning, so the map still carries the original source.
void Stream::writeError(int fileError)
{
    KELVRA_LOG(Logging::WARNING, streamCategory, "cacheWriteError")
        .field(QStringLiteral("key"), keyHash())
        .field(QStringLiteral("fileError"), fileError);
    postErrorEvent(104, QVariantMap{{QStringLiteral("fileError"), fileError}});
    condemn();
}

// Each report overwrites the previous interval rather than adding to it.
void Stream::dataReceived(UrlRequestStats stats)
{
    m_transferMs.store(stats.elapsedMs());
    m_transferBytes.store(stats.byteCount());
}

// This runs on the library's thread, so signals emitted from here reach receivers that live on
// other threads through queued connections.
void Stream::Callbacks::ended(std::uint32_t, std::uint32_t channel, std::uint32_t, void* user)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << " handle " << channel;
    static_cast<Stream*>(user)->handleEnded();
}

void Stream::Callbacks::stalled(std::uint32_t, std::uint32_t channel, std::uint32_t data, void* user)
{
    KELVRA_LOG(Logging::TRACE, streamCategory, "") << " handle " << channel;
    // Only a data value of 1 maps to playing; any other value reports false.
    static_cast<Stream*>(user)->handleStalled(data == 1);
}

} // namespace Audio
} // namespace Kelvra
