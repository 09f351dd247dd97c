/*
 * Checks how a segment buffer indexes ADTS frames as bytes arrive, how it reads the sampling rate,
 * duration and a frame for a time from the buffer's first header, how reads clip at its end and
 * how copies stay apart. It also checks how the two builders pass writes on to the buffer. Frames
 * are built by hand from the ADTS header layout, so each offset the tests expect follows from the
 * lengths chosen. The pre-buffer test drives a test clock, so each case sets how far the audio
 * runs ahead of elapsed time.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "audio/ByteStrings.h"
#include "audio/hls/SegmentBuffer.h"
#include "support/TestClock.h"

using Kelvra::Audio::PreBuffSegmentBuilder;
using Kelvra::Audio::SegmentBuffer;
using Kelvra::Audio::SegmentBufferBuilder;
using AudioTestBytes::Bytes;
using AudioTestBytes::operator+;

namespace {

// One ADTS frame of the length (header included) at the sampling-frequency index, in mono.
Bytes segmentTestFrame(std::uint32_t length, std::uint8_t rateIndex = 4)
{
    // The vector is never shorter than the seven-byte header, so a length below 7 still yields a
    // full header whose length field holds the smaller value; the bytes after the header are
    // filler 0x11.
    Bytes frame(std::max<std::uint32_t>(length, 7), 0x11);
    // 0xFF and 0xF1 form the 12-bit sync word followed by MPEG-4, layer 0 and protection absent,
    // so no CRC follows and the header is exactly 7 bytes.
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    // Profile bits 01 (AAC LC), then the four-bit sampling-frequency index in bits 5 to 2; the low
    // bit is the top bit of the channel configuration, left 0.
    frame[2] = static_cast<std::uint8_t>((1 << 6) | (rateIndex << 2));
    // The top two bits finish channel configuration 1 (mono); the low two bits carry bits 12 and
    // 11 of the 13-bit frame length.
    frame[3] = static_cast<std::uint8_t>((1 << 6) | ((length >> 11) & 0x03));
    // Length bits 10 to 3: for length 12 this is 1, and the next byte becomes (4 << 5) | 0x1F =
    // 0x9F.
    frame[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
    // The top three bits end the frame length and the low five begin the 11-bit buffer fullness
    // 0x7FF.
    frame[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
    // The rest of the fullness, then 00 for a single raw data block in the frame.
    frame[6] = 0xFC;
    return frame;
}

// Concatenates count identical frames, so frame k starts at k * length; with the default 12 the
// offsets run 0, 12, 24.
Bytes segmentTestFrames(std::size_t count, std::uint32_t length = 12, std::uint8_t rateIndex = 4)
{
    Bytes all;
    for (std::size_t index = 0; index < count; ++index) {
        const Bytes frame = segmentTestFrame(length, rateIndex);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

} // namespace

// Each case is written once whole and once a byte at a time, and both must give the same offsets,
// so indexing cannot depend on how the writes are split.
TEST(SegmentBufferTest, FramesAreIndexedOnceTheirHeaderAndOneMoreByteAreIn)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::uint32_t> offsets;
    };
    const Bytes frame = segmentTestFrame(12);
    // A header alone is not enough: the byte after it must be in. Garbage shifts the offsets by
    // its 3 bytes, and the 7-byte frame that declares length 0 is skipped, so the search resumes
    // right after it at 7.
    const Case cases[] = {
        {"seven bytes", Bytes(frame.begin(), frame.begin() + 7), {}},
        {"eight bytes", Bytes(frame.begin(), frame.begin() + 8), {0}},
        {"two frames and a header", segmentTestFrames(2) + Bytes(frame.begin(), frame.begin() + 8), {0, 12, 24}},
        {"a header without the byte after it", segmentTestFrames(1) + Bytes(frame.begin(), frame.begin() + 7), {0}},
        {"garbage before the first frame", Bytes{0x00, 0x47, 0x12} + segmentTestFrames(2), {3, 15}},
        {"a frame of length 0 is stepped over", segmentTestFrame(0) + segmentTestFrames(2), {7, 19}},
        {"not audio", Bytes(40, 0x00), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentBuffer whole(0, 0);
        // write reports the whole count as taken even when nothing in it is indexed.
        EXPECT_EQ(whole.write(c.bytes.data(), c.bytes.size()), static_cast<std::int32_t>(c.bytes.size()));
        EXPECT_EQ(whole.frameOffsets(), c.offsets);
        SegmentBuffer bytewise(0, 0);
        for (std::uint8_t byte : c.bytes)
            bytewise.write(&byte, 1);
        EXPECT_EQ(bytewise.frameOffsets(), c.offsets);
    }
}

// The first 16 bytes hold frame 0 and four bytes of frame 1's header; the next four (to 20) finish
// that header and add the byte after it, so offset 12 appears only then, and only once.
TEST(SegmentBufferTest, AHeaderSplitOverTwoWritesIsRecordedOnce)
{
    const Bytes bytes = segmentTestFrames(3);
    SegmentBuffer buffer(5, 0);
    buffer.write(bytes.data(), 16);
    EXPECT_EQ(buffer.frameOffsets(), std::vector<std::uint32_t>{0});
    buffer.write(bytes.data() + 16, 4);
    EXPECT_EQ(buffer.frameOffsets(), (std::vector<std::uint32_t>{0, 12}));
    buffer.write(bytes.data() + 20, bytes.size() - 20);
    EXPECT_EQ(buffer.frameOffsets(), (std::vector<std::uint32_t>{0, 12, 24}));
    // The first constructor argument becomes the sequence index, and the next index follows it by
    // one.
    EXPECT_EQ(buffer.sequenceIndex(), 5);
    EXPECT_EQ(buffer.nextSequenceIndex(), 6);
}

TEST(SegmentBufferTest, RateDurationAndFrameForTimeComeFromTheFirstHeader)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool known;
        std::uint32_t rate;
        double duration;
        double time;
        std::uint32_t frame;
    };
    // Every frame counts 1024 samples, so 100 frames at 48 kHz last 100*1024/48000 ≈ 2.133 s and
    // 2.0 s falls in frame 2.0*48000/1024 = 93.75, rounded down to 93; at 44.1 kHz 1.0 s gives
    // 43.07, so 43. Index 13 has no rate, and a leading 0x00 leaves the rate unknown even though
    // frames follow it.
    const Case cases[] = {
        {"48 kHz", segmentTestFrames(100, 12, 3), true, 48000, 100 * 1024 / 48000.0, 2.0, 93},
        {"44.1 kHz", segmentTestFrames(130, 12, 4), true, 44100, 130 * 1024 / 44100.0, 1.0, 43},
        {"7350 Hz", segmentTestFrames(1, 12, 12), true, 7350, 1024 / 7350.0, 0.0, 0},
        {"index 13", segmentTestFrames(2, 12, 13), false, 0, 0, 1.0, 0},
        {"two bytes", Bytes{0xFF, 0xF1}, false, 0, 0, 1.0, 0},
        {"no header first", Bytes{0x00} + segmentTestFrames(3), false, 0, 0, 1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentBuffer buffer(0, 0);
        buffer.write(c.bytes.data(), c.bytes.size());
        // Start values that no answer would produce, so an unknown case can be seen to leave
        // duration alone.
        std::uint32_t rate = 0;
        double duration = -1.0;
        std::uint32_t frame = 7777;
        EXPECT_EQ(buffer.sampleRate(rate), c.known);
        EXPECT_EQ(buffer.duration(duration), c.known);
        EXPECT_EQ(buffer.frameIndexForTime(c.time, frame), c.known);
        if (c.known) {
            EXPECT_EQ(rate, c.rate);
            EXPECT_DOUBLE_EQ(duration, c.duration);
            EXPECT_EQ(frame, c.frame);
        } else {
            EXPECT_EQ(duration, -1.0) << "left unchanged";
        }
    }
}

TEST(SegmentBufferTest, ReadsStopAtTheEndAndCopiesShareNothing)
{
    const Bytes bytes = segmentTestFrames(2);
    SegmentBuffer buffer(1, 64);
    buffer.write(bytes.data(), bytes.size());
    // Two 12-byte frames fill offsets 0 to 23; offset 24 is not held but counts as the end.
    EXPECT_TRUE(buffer.contains(23));
    EXPECT_FALSE(buffer.contains(24));
    EXPECT_TRUE(buffer.isEnd(24));
    EXPECT_FALSE(buffer.isEnd(23));
    Bytes out(10, 0);
    // Asking for 10 bytes at 20 returns only the 4 that remain; at or past the end nothing is
    // read.
    EXPECT_EQ(buffer.read(out.data(), 10, 20), 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(bytes.begin() + 20, bytes.end()));
    EXPECT_EQ(buffer.read(out.data(), 10, 24), 0u);
    EXPECT_EQ(buffer.read(out.data(), 10, 99), 0u);

    // The copy keeps its own bytes and offsets: writing 24 more bytes to the original leaves the
    // copy at 24 bytes and 2 frames, while the original reaches 4 frames.
    SegmentBuffer copy(buffer);
    buffer.write(bytes.data(), bytes.size());
    EXPECT_EQ(copy.size(), 24u);
    EXPECT_EQ(copy.frameOffsets().size(), 2u);
    EXPECT_EQ(buffer.frameOffsets().size(), 4u);

    SegmentBufferBuilder builder;
    // Without a target buffer the builder takes nothing; once one is set, its writes land there.
    EXPECT_EQ(builder.write(bytes.data(), bytes.size()), 0) << "no buffer yet";
    auto target = std::make_shared<SegmentBuffer>(0, 0);
    builder.setBuffer(target);
    EXPECT_EQ(builder.write(bytes.data(), bytes.size()), 24);
    EXPECT_EQ(target->size(), 24u);
}

TEST(SegmentBufferTest, ThePreBufferFiresOnceWhenMoreThanTheThresholdIsAheadOfRealTime)
{
    struct Case {
        const char* name;
        std::size_t frames;
        long elapsedMs; // before the frames arrive
        bool fires;
    };
    // 130 frames at 44.1 kHz last 130*1024/44100 ≈ 3.019 s, above the 3.0 s threshold, while 129
    // last ≈ 2.995 s, below it. With 3000 ms elapsed the audio still runs ahead of the clock; with
    // 3100 ms it lags and nothing fires.
    const Case cases[] = {
        {"130 frames at once", 130, 0, true},
        {"129 frames", 129, 0, false},
        {"130 frames after three seconds", 130, 3000, true},
        {"130 frames slower than real time", 130, 3100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TestClock clock;
        std::vector<std::shared_ptr<SegmentBuffer>> delivered;
        PreBuffSegmentBuilder builder([&](std::shared_ptr<SegmentBuffer> copy) { delivered.push_back(copy); }, 3.0);
        auto buffer = std::make_shared<SegmentBuffer>(2, 0);
        builder.setBuffer(buffer);
        // The clock moves before any bytes arrive, as if the frames came that late.
        clock.advance(boost::posix_time::milliseconds(c.elapsedMs));
        // A frame and one more header byte index the frame; the last frame's header waits for its next byte.
        const Bytes frames = segmentTestFrames(c.frames) + Bytes{0xFF};
        // Writes go in 12-byte pieces, one frame each, and the single 0xFF comes last.
        for (std::size_t offset = 0; offset < frames.size(); offset += 12)
            builder.write(frames.data() + offset, std::min<std::size_t>(12, frames.size() - offset));
        ASSERT_EQ(delivered.size(), c.fires ? 1u : 0u);
        if (!c.fires)
            continue;
        // After firing, 200 more frames reach the live buffer but neither fire the callback again
        // nor change the delivered copy, which keeps the source's sequence index and its 130
        // frames.
        const std::size_t snapshot = delivered[0]->size();
        const Bytes more = segmentTestFrames(200);
        builder.write(more.data(), more.size());
        EXPECT_EQ(delivered.size(), 1u) << "never twice";
        EXPECT_EQ(delivered[0]->size(), snapshot) << "the copy does not grow";
        EXPECT_EQ(delivered[0]->sequenceIndex(), 2);
        EXPECT_EQ(delivered[0]->frameOffsets().size(), 130u);
    }
}
