/*
 * Buffers the bytes written to it and walks them one 188-byte transport packet at a time. The PAT
 * on PID 0 yields the PMT's PID, and the PMT yields the AAC and H.264 PIDs. Payloads on the audio
 * PID go to the sink with their PES headers removed. All read helpers share one cursor,
 * m_position, and one budget, m_packetBytesLeft, so no read runs past the end of a packet. An
 * incomplete packet at the end stays buffered for the next write.
 */
#include "audio/hls/MPEG2TSFilter.h"

#include <algorithm>

#include "audio/hls/SegmentBuffer.h"

namespace Kelvra {
namespace Audio {

namespace {

constexpr std::uint8_t syncByte = 0x47;
constexpr std::uint32_t packetSize = 188;
constexpr std::uint32_t streamTypeAdtsAac = 15;
constexpr std::uint32_t streamTypeH264 = 27;

} // namespace

MPEG2TSFilter::MPEG2TSFilter(std::shared_ptr<SegmentBufferBuilder> sink)
    : m_sink(std::move(sink))
{
}

MPEG2TSFilter::~MPEG2TSFilter() = default;

int MPEG2TSFilter::write(const char* data, int length, int* written)
{
    if (data && length > 0)
        m_input.insert(m_input.end(), data, data + length);
    if (written)
        *written = length;
    processPackets();
    // Everything before m_position has been consumed. A packet cut off by the end of this chunk
    // starts at m_position, so it survives the erase and is completed by the next write.
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_position));
    m_position = 0;
    return 0;
}

// Reads count bytes big-endian, at most four: bytes 0x01 0xC0 give 0x01C0. On failure nothing is
// consumed and value is left untouched.
bool MPEG2TSFilter::readBytes(std::uint32_t count, std::uint32_t& value)
{
    if (count > available() || count > m_packetBytesLeft)
        return false;
    value = 0;
    for (std::uint32_t index = 0; index < count; ++index)
        value = (value << 8) | m_input[m_position + index];
    m_position += count;
    m_packetBytesLeft -= count;
    return true;
}

bool MPEG2TSFilter::skipBytes(std::uint32_t count)
{
    if (count > available() || count > m_packetBytesLeft)
        return false;
    m_position += count;
    m_packetBytesLeft -= count;
    return true;
}

const std::uint8_t* MPEG2TSFilter::takeBytes(std::uint32_t count)
{
    // Points into m_input, so the caller must use the bytes before the next write erases or
    // appends. The pointer is taken before skipBytes moves the cursor.
    const std::uint8_t* bytes = m_input.data() + m_position;
    return skipBytes(count) ? bytes : nullptr;
}

void MPEG2TSFilter::processPackets()
{
    while (syncToPacket()) {
        std::uint32_t b1 = 0;
        std::uint32_t b2 = 0;
        std::uint32_t b3 = 0;
        // These reads cannot fail: syncToPacket found a full packet ahead and left 187 bytes in
        // the budget.
        readBytes(1, b1);
        readBytes(1, b2);
        readBytes(1, b3);
        const bool unitStart = (b1 & 0x40) != 0;
        // Example: b1 0x41 and b2 0x00 give unitStart true and PID 0x100 (256). The 0x20 and 0x10
        // bits of b3 say whether an adaptation field and a payload follow.
        const auto pid = static_cast<std::int32_t>((b1 & 0x1F) * 256 + b2);
        if (b3 & 0x20)
            skipAdaptationField();
        // A packet without payload is passed over by the next search for a sync byte.
        if (b3 & 0x10)
            handlePayload(pid, unitStart);
    }
}

bool MPEG2TSFilter::syncToPacket()
{
    const auto begin = m_input.begin() + static_cast<std::ptrdiff_t>(m_position);
    const auto found = std::find(begin, m_input.end(), syncByte);
    // Bytes before the sync byte are passed over for good. When fewer than 188 bytes remain from
    // the sync byte, the cursor stays on it so a later write can complete the packet.
    m_position = static_cast<std::size_t>(found - m_input.begin());
    if (found == m_input.end() || available() < packetSize)
        return false;
    ++m_position;
    m_packetBytesLeft = packetSize - 1;
    return true;
}

void MPEG2TSFilter::skipAdaptationField()
{
    std::uint32_t length = 0;
    if (readBytes(1, length))
        skipBytes(length);
}

void MPEG2TSFilter::handlePayload(std::int32_t pid, bool unitStart)
{
    // The PAT and PMT are parsed only where a section begins. m_pmtPid, m_audioPid and m_videoPid
    // start at -1 and match no PID until the tables set them.
    if (pid == 0 && unitStart)
        parsePat();
    else if (pid == m_pmtPid && unitStart)
        parsePmt();
    else if (pid == m_audioPid)
        handleAudioPayload(unitStart);
    else if (pid == m_videoPid)
        handleVideoPayload(unitStart);
    // Whatever the handlers left of the packet is skipped, so the next sync search starts at the
    // following packet.
    skipBytes(m_packetBytesLeft);
}

bool MPEG2TSFilter::readTableHeader(std::uint32_t& tableId, std::int32_t& length)
{
    std::uint32_t pointer = 0;
    std::uint32_t sectionLength = 0;
    if (!readBytes(1, pointer) || !skipBytes(pointer) || !readBytes(1, tableId) || !readBytes(2, sectionLength)
        || !skipBytes(5)) {
        return false;
    }
    // The 5 bytes after the section length are subtracted, leaving the entries and the 4-byte CRC.
    // Example: a field of 0xB00D gives 13 - 5 = 8, which is one 4-byte PAT entry plus the CRC.
    length = static_cast<std::int32_t>(sectionLength & 0x3FF) - 5;
    return true;
}

void MPEG2TSFilter::parsePat()
{
    std::uint32_t tableId = 0;
    std::int32_t remaining = 0;
    if (!readTableHeader(tableId, remaining) || tableId != 0)
        return;
    if (static_cast<std::int64_t>(m_packetBytesLeft) < remaining)
        return;
    // The last program before the CRC wins.
    do {
        std::uint32_t pid = 0;
        if (!skipBytes(2) || !readBytes(2, pid))
            return;
        m_pmtPid = static_cast<std::int32_t>(pid & 0x1FFF);
        remaining -= 4;
    } while (remaining > 4);
}

void MPEG2TSFilter::parsePmt()
{
    std::uint32_t tableId = 0;
    std::int32_t length = 0;
    if (!readTableHeader(tableId, length) || tableId != 2)
        return;
    std::uint32_t programInfoLength = 0;
    if (length <= 1 || !skipBytes(2) || length - 2 <= 1 || !readBytes(2, programInfoLength))
        return;
    programInfoLength &= 0xFFF;
    if (length - 4 < static_cast<std::int32_t>(programInfoLength) || !skipBytes(programInfoLength))
        return;
    // Example: length 18 with no program info leaves 14. One stream of 5 bytes plus 5 bytes of
    // info then leaves 4, the CRC, and the loop ends.
    std::int32_t left = length - static_cast<std::int32_t>(programInfoLength) - 4;
    do {
        std::uint32_t streamType = 0;
        std::uint32_t pid = 0;
        std::uint32_t infoLength = 0;
        if (left == 0 || !readBytes(1, streamType) || left - 1 < 2 || !readBytes(2, pid) || left - 3 < 2
            || !readBytes(2, infoLength)) {
            return;
        }
        infoLength &= 0xFFF;
        if (left - 5 < static_cast<std::int32_t>(infoLength) || !skipBytes(infoLength))
            return;
        if (streamType == streamTypeAdtsAac)
            m_audioPid = static_cast<std::int32_t>(pid & 0x1FFF);
        else if (streamType == streamTypeH264)
            m_videoPid = static_cast<std::int32_t>(pid & 0x1FFF);
        left -= static_cast<std::int32_t>(infoLength) + 5;
    } while (left > 4);
}

bool MPEG2TSFilter::parsePesHeader(std::uint32_t& startCode, std::uint32_t& packetLength, std::int32_t& remaining)
{
    if (!readBytes(4, startCode) || (startCode >> 8) != 0x000001)
        return false;
    if (!readBytes(2, packetLength))
        return false;
    remaining = static_cast<std::int32_t>(packetLength);
    const std::uint32_t streamId = startCode & 0xFF;
    // Stream IDs from 0xC0 up carry the optional header: two flag bytes and a length byte come
    // before the header data. Lower IDs return with remaining equal to the PES length.
    if ((streamId & 0xE0) < 0xC0)
        return true;
    std::uint32_t headerDataLength = 0;
    if (!skipBytes(2) || !readBytes(1, headerDataLength) || !skipBytes(headerDataLength))
        return false;
    remaining -= 3 + static_cast<std::int32_t>(headerDataLength);
    return true;
}

void MPEG2TSFilter::handleAudioPayload(bool unitStart)
{
    if (unitStart) {
        std::uint32_t startCode = 0;
        std::uint32_t packetLength = 0;
        if (!parsePesHeader(startCode, packetLength, m_pesLength))
            return;
        // A PES of unbounded length, or one that is not audio, is dropped with its first packet.
        if (packetLength == 0 || ((startCode & 0xFF) & 0xE0) != 0xC0)
            return;
    }
    if (!m_sink)
        return;
    const std::uint32_t count = m_packetBytesLeft;
    if (const std::uint8_t* payload = takeBytes(count))
        m_sink->write(payload, count);
}

void MPEG2TSFilter::handleVideoPayload(bool unitStart)
{
    if (!unitStart)
        return;
    std::uint32_t startCode = 0;
    std::uint32_t packetLength = 0;
    std::int32_t remaining = 0;
    // Only the PES header is consumed here. handlePayload skips the rest of the packet, and
    // nothing reaches the sink.
    parsePesHeader(startCode, packetLength, remaining);
}

} // namespace Audio
} // namespace Kelvra
