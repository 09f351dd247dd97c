/*
 * Appends the ADTS stream the filter writes and, after each append, indexes the frame headers
 * found since the last indexed one, so duration and frame lookup grow as data arrives. Times come
 * from the first header's sampling frequency index and 1024 samples per frame. Builders forward
 * writes to the buffer they hold; the pre-buffering builder also checks after each write whether
 * to hand out a copy.
 */
#include "audio/hls/SegmentBuffer.h"

#include <algorithm>
#include <cstring>

#include "native/Util/Time.h"

namespace Kelvra {
namespace Audio {

namespace {

constexpr std::size_t adtsHeaderSize = 7;
constexpr std::uint32_t samplesPerFrame = 1024;
// MPEG-4 Audio's sampling frequencies by index.
constexpr std::uint32_t sampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

SegmentBuffer::SegmentBuffer(std::int32_t sequenceIndex, std::size_t capacity)
    : m_sequenceIndex(sequenceIndex)
{
    m_data.reserve(capacity);
}

std::int32_t SegmentBuffer::write(const std::uint8_t* data, std::size_t length)
{
    if (data && length)
        m_data.insert(m_data.end(), data, data + length);
    indexFrames();
    return static_cast<std::int32_t>(length);
}

std::size_t SegmentBuffer::read(std::uint8_t* destination, std::size_t count, std::size_t offset) const
{
    if (offset >= size())
        return 0;
    const std::size_t copied = std::min(count, size() - offset);
    std::memcpy(destination, m_data.data() + offset, copied);
    return copied;
}

bool SegmentBuffer::isSyncWord(std::size_t offset) const
{
    return offset + 1 < size() && m_data[offset] == 0xFF && (m_data[offset + 1] & 0xF0) == 0xF0;
}

std::uint32_t SegmentBuffer::frameLength(std::size_t offset) const
{
    // The 13-bit frame length, which includes the header, from bytes 3 to 5. Example: bytes 0x00,
    // 0x2E, 0x20 give 368 + 1 = 369.
    return ((m_data[offset + 3] & 0x03u) << 11) | (std::uint32_t(m_data[offset + 4]) << 3) | (m_data[offset + 5] >> 5);
}

std::uint32_t SegmentBuffer::lastFrameOffset() const
{
    return m_frameOffsets.empty() ? 0 : m_frameOffsets.back();
}

void SegmentBuffer::addFrameOffset(std::uint32_t offset)
{
    if (m_frameOffsets.empty() || m_frameOffsets.back() != offset)
        m_frameOffsets.push_back(offset);
}

void SegmentBuffer::indexFrames()
{
    if (size() <= adtsHeaderSize)
        return;
    // A header counts once its seven bytes and one more are in.
    for (std::size_t position = lastFrameOffset(); position < size() - adtsHeaderSize;) {
        const std::uint32_t length = isSyncWord(position) ? frameLength(position) : 0;
        if (length == 0) {
            // No header, or a corrupt one of length 0: step on by one byte so the scan ends.
            ++position;
            continue;
        }
        addFrameOffset(static_cast<std::uint32_t>(position));
        // A jump past the end stops the scan; the next write resumes from this frame.
        position += length;
    }
}

bool SegmentBuffer::sampleRate(std::uint32_t& rate) const
{
    if (size() < 3 || !isSyncWord(0))
        return false;
    // The 4-bit sampling frequency index; values 13 to 15 have no rate in the table.
    const std::uint32_t index = (m_data[2] >> 2) & 0xF;
    if (index >= 13)
        return false;
    rate = sampleRates[index];
    return rate != 0;
}

bool SegmentBuffer::duration(double& seconds) const
{
    std::uint32_t rate = 0;
    if (!sampleRate(rate))
        return false;
    // Example: 43 frames at 44100 Hz give 44032 / 44100, about 0.998 s.
    seconds = static_cast<double>(m_frameOffsets.size() * samplesPerFrame) / rate;
    return true;
}

bool SegmentBuffer::frameIndexForTime(double seconds, std::uint32_t& index) const
{
    std::uint32_t rate = 0;
    if (!sampleRate(rate))
        return false;
    // Shifting by 10 divides by the 1024 samples per frame: 2.0 s at 44100 Hz gives 88200 >> 10 =
    // 86.
    index = static_cast<std::uint32_t>(rate * seconds) >> 10;
    return true;
}

SegmentBufferBuilder::SegmentBufferBuilder(std::shared_ptr<SegmentBuffer> buffer)
    : m_buffer(std::move(buffer))
{
}

std::int32_t SegmentBufferBuilder::write(const std::uint8_t* data, std::size_t length)
{
    return m_buffer ? m_buffer->write(data, length) : 0;
}

PreBuffSegmentBuilder::PreBuffSegmentBuilder(Callback callback, double thresholdSeconds)
    : m_callback(std::move(callback))
    , m_threshold(thresholdSeconds)
    , m_startTime(Foundation::Time::monotonicNanoseconds())
{
}

std::int32_t PreBuffSegmentBuilder::write(const std::uint8_t* data, std::size_t length)
{
    const std::int32_t written = SegmentBufferBuilder::write(data, length);
    checkPreBuffer();
    return written;
}

double PreBuffSegmentBuilder::secondsSinceStart() const
{
    return static_cast<double>(Foundation::Time::monotonicNanoseconds() - m_startTime) / 1000000000.0;
}

void PreBuffSegmentBuilder::checkPreBuffer()
{
    double buffered = 0.0;
    if (m_fired || !buffer() || !buffer()->duration(buffered))
        return;
    // Ahead of the threshold and of real time.
    if (!(buffered > m_threshold) || !(buffered > secondsSinceStart()))
        return;
    // Reached only when both conditions hold. With a 3 s threshold and 4 s elapsed, 3.5 s buffered
    // stops short of here, while 4.5 s gets here.
    m_fired = true;
    // The callback gets a copy, so later writes to the held buffer leave it unchanged.
    if (m_callback)
        m_callback(std::make_shared<SegmentBuffer>(*buffer()));
}

} // namespace Audio
} // namespace Kelvra
