// Turns an MPEG-2 transport stream into the audio elementary stream it carries: finds the 188-byte
// packets, learns the audio stream's packet id from the program tables, strips the packet and PES
// headers and writes the ADTS frames to a segment builder. Checks no CRC, continuity or scrambling;
// handles sections and PES headers that lie within one packet. Reads a byte buffer; logs nothing.
//
//   auto filter = std::make_shared<MPEG2TSFilter>(builder);
//   int written = 0;
//   filter->write(body, length, &written);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "native/Util/StreamLockBuffer.h"

namespace Kelvra {
namespace Audio {

class SegmentBufferBuilder;

class MPEG2TSFilter : public StreamWriter {
public:
    explicit MPEG2TSFilter(std::shared_ptr<SegmentBufferBuilder> sink);
    ~MPEG2TSFilter() override;

    // Takes every byte; always 0.
    int write(const char* data, int length, int* written) override;
    void close() override { }
    bool isClosed() override { return false; }

private:
    void processPackets();
    bool syncToPacket();
    void skipAdaptationField();
    void handlePayload(std::int32_t pid, bool unitStart);
    void parsePat();
    void parsePmt();
    bool readTableHeader(std::uint32_t& tableId, std::int32_t& length);
    void handleAudioPayload(bool unitStart);
    void handleVideoPayload(bool unitStart);
    bool parsePesHeader(std::uint32_t& startCode, std::uint32_t& packetLength, std::int32_t& remaining);

    // Bounded by the bytes in the buffer and by the bytes left in the packet.
    bool readBytes(std::uint32_t count, std::uint32_t& value);
    bool skipBytes(std::uint32_t count);
    const std::uint8_t* takeBytes(std::uint32_t count);
    std::size_t available() const { return m_input.size() - m_position; }

    std::vector<std::uint8_t> m_input;
    // Where the unconsumed bytes start; consumed ones are dropped after each write.
    std::size_t m_position = 0;
    std::uint32_t m_packetBytesLeft = 0;
    std::int32_t m_pmtPid = -1;
    std::int32_t m_audioPid = -1;
    std::int32_t m_pesLength = 0;
    std::int32_t m_videoPid = -1;
    std::shared_ptr<SegmentBufferBuilder> m_sink;
};

} // namespace Audio
} // namespace Kelvra
