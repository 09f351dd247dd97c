/*
 * Builds MPEG-2 transport streams by hand (packets with stuffing, PAT and PMT sections, PES
 * headers) and checks which bytes MPEG2TSFilter passes to a SegmentBufferBuilder sink. The helper
 * filtered() runs a stream through a new filter, either in one write or in fixed-size pieces, and
 * reads back everything the buffer received. This lets each test compare whole outputs and repeat
 * them at several piece sizes. The last test compares the filter's output on an ffmpeg-made
 * segment with ffmpeg's own ADTS extraction of the same audio, and checks the duration
 * SegmentBuffer derives from it.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "audio/ByteStrings.h"
#include "audio/hls/MPEG2TSFilter.h"
#include "audio/hls/SegmentBuffer.h"
#include "support/MediaFiles.h"

using Kelvra::Audio::MPEG2TSFilter;
using Kelvra::Audio::SegmentBuffer;
using Kelvra::Audio::SegmentBufferBuilder;
using AudioTestBytes::Bytes;
using AudioTestBytes::operator+;

namespace {

constexpr int tsPmtPid = 0x100;
constexpr int tsAudioPid = 0x101;
constexpr int tsVideoPid = 0x102;

// A 188-byte packet; a payload shorter than 184 bytes is preceded by an adaptation field of stuffing.
Bytes tsPacket(int pid, bool unitStart, const Bytes& payload, bool forceAdaptation = false)
{
    // 0x47 is the sync byte. 0x40 is the payload_unit_start_indicator, above the PID's top five
    // bits. 0x10 marks "payload only" with continuity counter 0.
    Bytes packet{0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F)),
                 static_cast<std::uint8_t>(pid & 0xFF), 0x10};
    if (payload.size() < 184 || forceAdaptation) {
        packet[3] |= 0x20;
        // The adaptation length excludes its own length byte. For a 100-byte payload it is 83: one
        // flags byte of 0x00 plus 82 stuffing bytes, so 4 + 1 + 83 + 100 = 188. A 183-byte payload
        // gets only the length byte, 0.
        const std::size_t adaptation = 184 - payload.size() - 1;
        packet.push_back(static_cast<std::uint8_t>(adaptation));
        if (adaptation > 0) {
            packet.push_back(0x00);
            packet.insert(packet.end(), adaptation - 1, 0xFF);
        }
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    EXPECT_EQ(packet.size(), 188u);
    return packet;
}

// A section after pointer_field 0, with its 5 bytes after the length and a dummy CRC.
Bytes tsSection(std::uint8_t tableId, const Bytes& body)
{
    // section_length counts the five bytes after it (table id extension 1, version/current_next,
    // section and last section numbers), the body and the four CRC bytes. A PAT of two programs
    // has an 8-byte body and so a length of 17. The 0x03 mask keeps the two high length bits
    // beside the fixed flag bits.
    const std::size_t length = 5 + body.size() + 4;
    Bytes section{0x00, tableId, static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x03)),
                  static_cast<std::uint8_t>(length & 0xFF), 0x00, 0x01, 0xC1, 0x00, 0x00};
    section.insert(section.end(), body.begin(), body.end());
    section.insert(section.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return section;
}

Bytes tsPat(const std::vector<int>& pmtPids)
{
    Bytes body;
    for (std::size_t index = 0; index < pmtPids.size(); ++index) {
        // Each program takes four bytes: program_number index + 1, then the PMT PID with the three
        // reserved high bits set.
        body.insert(body.end(), {0x00, static_cast<std::uint8_t>(index + 1),
                                 static_cast<std::uint8_t>(0xE0 | (pmtPids[index] >> 8)),
                                 static_cast<std::uint8_t>(pmtPids[index] & 0xFF)});
    }
    return tsPacket(0, true, tsSection(0x00, body));
}

Bytes tsPmt(const std::vector<std::pair<std::uint8_t, int>>& streams)
{
    // The PCR PID (0x101, which is tsAudioPid) with reserved bits set, then a program_info_length
    // of 0. Each stream adds its type, its elementary PID and an ES_info_length of 0.
    Bytes body{0xE1, 0x01, 0xF0, 0x00};
    for (const auto& stream : streams) {
        body.insert(body.end(), {stream.first, static_cast<std::uint8_t>(0xE0 | (stream.second >> 8)),
                                 static_cast<std::uint8_t>(stream.second & 0xFF), 0xF0, 0x00});
    }
    return tsPacket(tsPmtPid, true, tsSection(0x02, body));
}

// A PES header with a PTS before the payload.
Bytes tsPes(std::uint8_t streamId, std::uint16_t declaredLength, const Bytes& payload)
{
    // After the start code, stream id and length come the flag byte 0x80, the PTS-only flag 0x80
    // and a header data length of 5 with five PTS bytes. The header is 14 bytes, so a 170-byte
    // payload fills a 184-byte packet exactly.
    Bytes pes{0x00, 0x00, 0x01, streamId, static_cast<std::uint8_t>(declaredLength >> 8),
              static_cast<std::uint8_t>(declaredLength & 0xFF), 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
    pes.insert(pes.end(), payload.begin(), payload.end());
    return pes;
}

Bytes tsBytes(std::size_t count, std::uint8_t first)
{
    Bytes bytes(count);
    // Counting bytes, wrapping past 0xFF, make each payload's position in the output recognisable.
    for (std::size_t index = 0; index < count; ++index)
        bytes[index] = static_cast<std::uint8_t>(first + index);
    return bytes;
}

// What the filter hands its sink for the stream, written in pieces of the size (0: whole).
Bytes filtered(const Bytes& stream, std::size_t piece = 0)
{
    auto buffer = std::make_shared<SegmentBuffer>(0, 0);
    MPEG2TSFilter filter(std::make_shared<SegmentBufferBuilder>(buffer));
    // A piece size of 0 means one write of the whole stream. The max keeps the step at least 1.
    const std::size_t step = piece ? piece : std::max<std::size_t>(stream.size(), 1);
    for (std::size_t offset = 0; offset < stream.size(); offset += step) {
        const int length = static_cast<int>(std::min(step, stream.size() - offset));
        int written = -1;
        // Each write must return 0 and report every byte of its piece as taken, even when the
        // piece ends inside a packet.
        EXPECT_EQ(filter.write(reinterpret_cast<const char*>(stream.data() + offset), length, &written), 0);
        EXPECT_EQ(written, length);
    }
    Bytes out(buffer->size());
    buffer->read(out.data(), out.size(), 0);
    return out;
}

} // namespace

TEST(MPEG2TSFilterTest, AudioPayloadReachesTheSinkAndEverythingElseIsDropped)
{
    const Bytes first = tsBytes(100, 0x10);
    const Bytes continuation = tsBytes(184, 0x80);
    const Bytes afterAdaptation = tsBytes(150, 0x30);
    const Bytes unboundedContinuation = tsBytes(184, 0x40);
    // The declared length 8 + 100 + 184 counts, as the standard does, the 3 flag bytes and 5 PTS
    // bytes after the length field, plus the first packet's 100 payload bytes and the
    // continuation's 184. The video packet between the audio packets uses the video PID.
    const Bytes stream = Bytes{0x00, 0x13, 0x99}                                   // garbage before the first sync
        + tsPacket(tsAudioPid, true, tsPes(0xC0, 200, tsBytes(50, 0x01)))          // audio before the PMT
        + tsPat({0x333, tsPmtPid})                                                  // the second program wins
        + tsPmt({{27, tsVideoPid}, {15, tsAudioPid}, {6, 0x1FF}})
        + tsPacket(tsAudioPid, true, tsPes(0xC0, 8 + 100 + 184, first))
        + tsPacket(tsAudioPid, false, continuation)
        + tsPacket(tsVideoPid, true, tsPes(0xE0, 0, tsBytes(100, 0x50)))
        + tsPacket(tsAudioPid, false, afterAdaptation, true)
        + tsPacket(tsAudioPid, true, tsPes(0xE0, 200, tsBytes(60, 0x70)))          // not an audio stream id
        + tsPacket(tsAudioPid, true, tsPes(0xC0, 0, tsBytes(60, 0x75)))            // unbounded PES
        + tsPacket(tsAudioPid, false, unboundedContinuation)
        + tsPacket(0x1FF, true, tsBytes(184, 0x00));
    // Only these four audio payloads are expected. The PES on the audio PID before the PMT, the
    // video PES, the PES with a video stream id on the audio PID and the packet of the 0x1FF
    // stream contribute nothing.
    const Bytes expected = first + continuation + afterAdaptation + unboundedContinuation;
    EXPECT_EQ(filtered(stream), expected);
    // Pieces of 1 and 7 bytes split headers; 188 and 200 bytes cut packets at and across their
    // boundaries.
    for (std::size_t piece : {1u, 7u, 188u, 200u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(filtered(stream, piece), expected);
    }
}

TEST(MPEG2TSFilterTest, BytesWithoutPacketsAreDroppedAndAnIncompletePacketWaits)
{
    // A thousand bytes with no sync byte, and an empty stream, both produce no output.
    EXPECT_TRUE(filtered(Bytes(1000, 0x12)).empty());
    EXPECT_TRUE(filtered(Bytes{}).empty());
    const Bytes header = tsPat({tsPmtPid}) + tsPmt({{15, tsAudioPid}});
    const Bytes audio = tsPacket(tsAudioPid, true, tsPes(0xC0, 1000, tsBytes(170, 0x20)));
    // A buffer without a sync byte is emptied: the packet that follows is read from its own start.
    auto buffer = std::make_shared<SegmentBuffer>(0, 0);
    MPEG2TSFilter filter(std::make_shared<SegmentBufferBuilder>(buffer));
    int written = 0;
    filter.write(reinterpret_cast<const char*>(header.data()), static_cast<int>(header.size()), &written);
    const Bytes noise(500, 0x00);
    filter.write(reinterpret_cast<const char*>(noise.data()), static_cast<int>(noise.size()), &written);
    // The first 100 bytes of the audio packet produce nothing until the remaining 88 complete it.
    // The 170 bytes then arrive together.
    filter.write(reinterpret_cast<const char*>(audio.data()), 100, &written);
    EXPECT_EQ(buffer->size(), 0u);
    filter.write(reinterpret_cast<const char*>(audio.data() + 100), static_cast<int>(audio.size() - 100), &written);
    EXPECT_EQ(buffer->size(), 170u);
    EXPECT_FALSE(filter.isClosed());
    // Without a sink the audio is only consumed.
    MPEG2TSFilter sinkless(nullptr);
    const Bytes all = header + audio;
    // Without a sink the write still reports success.
    EXPECT_EQ(sinkless.write(reinterpret_cast<const char*>(all.data()), static_cast<int>(all.size()), &written), 0);
}

TEST(MPEG2TSFilterTest, AnFfmpegSegmentYieldsTheAdtsBytesFfmpegWritesForTheSameAudio)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string segment = folder.filePath("segment.ts").toStdString();
    const std::string adts = folder.filePath("segment.aac").toStdString();
    ASSERT_TRUE(TestSupport::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
                                        "-c:a", "aac", "-f", "mpegts", segment}));
    // ffmpeg copies the same AAC frames into an ADTS file, which becomes the byte-exact reference
    // for the filter's output.
    ASSERT_TRUE(TestSupport::runFfmpeg({"-i", segment, "-c:a", "copy", "-f", "adts", adts}));
    const std::string ts = TestSupport::readFileBytes(segment);
    const std::string expected = TestSupport::readFileBytes(adts);
    ASSERT_FALSE(expected.empty());
    const Bytes stream(ts.begin(), ts.end());
    const Bytes out = filtered(stream);
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == Bytes(expected.begin(), expected.end()));
    // Single-byte and 1000-byte pieces must give the same bytes as the one-write pass.
    EXPECT_TRUE(filtered(stream, 1) == out);
    EXPECT_TRUE(filtered(stream, 1000) == out);

    // The frames the segment buffer finds are those of three seconds at 44.1 kHz.
    SegmentBuffer buffer(0, 0);
    buffer.write(out.data(), out.size());
    double seconds = 0.0;
    ASSERT_TRUE(buffer.duration(seconds));
    EXPECT_NEAR(seconds, 3.0, 0.1);
}
