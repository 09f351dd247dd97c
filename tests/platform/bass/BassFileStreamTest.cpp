/*
 * Drives the BASS file-stream calls with tone files made for each test. It covers opening each
 * format, length and file positions, end syncs, pausing after the end, the byte position under a
 * stepped null clock, seeking, the volume attribute, failures to open with their error codes, and
 * that no sync runs once a stream is freed. Every test runs on EngineTest, which starts the engine
 * on the null output with all plug-ins loaded and frees it afterwards, so tests that unload
 * plug-ins or free the engine leave nothing behind.
 */
#include <fstream>

#include "BassTestSupport.h"
#include "native/Util/Strings.h"

using namespace BassTest;

namespace {

class BassFileStreamTest : public EngineTest { };

} // namespace

TEST_F(BassFileStreamTest, EachFormatOpensPlaysToOneEndAndKeepsItsLength)
{
    struct Case {
        const char* name;
        // Lossy encoders pad the start and end.
        double lengthTolerance;
    };
    // The last name has accented and CJK characters, to check that a wide path opened with
    // BASS_UNICODE reaches the file.
    const Case cases[] = {
        {"tone.wav", 0.001}, {"tone.mp3", 0.06}, {"tone.ogg", 0.03}, {"tone.flac", 0.001},
        {"tone.m4a", 0.06},  {"tone.opus", 0.03}, {"Tön – 曲.flac", 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tone(c.name);
        const Foundation::StringImpl wide = Foundation::toWide(path);
        // BASS_UNICODE tells BASS that the pointer is a wide string, which is why the UTF-8 path
        // is converted first.
        const HSTREAM stream = BASS_StreamCreateFile(FALSE, wide.c_str(), 0, 0, BASS_UNICODE);
        ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
        EXPECT_NEAR(length(stream), 1.0, c.lengthTolerance);
        // For a local file, the download position equals the end position, because the whole file
        // is already available.
        const QWORD fileSize = BASS_StreamGetFilePosition(stream, BASS_FILEPOS_END);
        EXPECT_EQ(fileSize, TestSupport::readFileBytes(path).size());
        EXPECT_EQ(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_DOWNLOAD), fileSize);

        SyncRecorder ends;
        ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
        ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
        ASSERT_TRUE(ends.waitFor(1));
        // The extra 100 ms lets any second end sync arrive before the calls are counted, so the
        // count of one is meaningful.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<SyncCall> calls = ends.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].channel, stream);
        // The end sync runs on a thread other than the test's own.
        EXPECT_NE(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), BASS_ChannelGetLength(stream, BASS_POS_BYTE));
        // A stream that has played to its end is no longer playing, so pausing it fails with
        // BASS_ERROR_NOPLAY.
        EXPECT_FALSE(BASS_ChannelPause(stream));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
        EXPECT_TRUE(BASS_StreamFree(stream));
    }
}

TEST_F(BassFileStreamTest, PositionFollowsTheFramesTheOutputConsumed)
{
    // With the clock stepped, the output consumes frames only when stepNullClock is called, so the
    // position stays at 0 until the first step.
    BassStandIn::setNullClockStepped(true);
    const HSTREAM stream = openFile(tone("two.wav", {2.0, 48000, 1}));
    ASSERT_NE(stream, 0u);
    // Bytes are 16-bit samples at the source's own rate and channel count.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 2u * 48000 * 2);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(position(stream), 0.0);

    // The output runs at 44100 Hz, so 22050 stepped frames are 0.5 s. The position is still
    // reported as 0.5 s of the 48000 Hz source, which is 24000 of its frames.
    BassStandIn::stepNullClock(44100 / 2);
    ASSERT_TRUE(waitForPosition(stream, 0.5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NEAR(position(stream), 0.5, 0.001);

    ASSERT_TRUE(BASS_ChannelPause(stream));
    BassStandIn::stepNullClock(44100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the pause, a further full second of steps leaves the position near 0.5 s.
    EXPECT_NEAR(position(stream), 0.5, 0.011);
    // The channel is already paused, so a second pause fails with BASS_ERROR_NOPLAY.
    EXPECT_FALSE(BASS_ChannelPause(stream));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
    EXPECT_TRUE(BASS_ChannelStop(stream));
}

TEST_F(BassFileStreamTest, SeekMovesThePositionAndPlaybackGoesOnFromThere)
{
    BassStandIn::setNullClockStepped(true);
    const HSTREAM stream = openFile(tone("seek.flac", {3.0, 44100, 2}));
    ASSERT_NE(stream, 0u);
    const QWORD target = BASS_ChannelSeconds2Bytes(stream, 2.0);
    // 2 s × 44100 frames × 4 bytes (16-bit stereo) = 352800 bytes.
    EXPECT_EQ(target, 2u * 44100 * 4);
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, target, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), target);

    SyncRecorder ends;
    BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    // A quarter-second step moves the position from 2.0 s to 2.25 s, short of the 3 s end, so no
    // end sync runs yet. The next full second passes the end.
    BassStandIn::stepNullClock(44100 / 4);
    ASSERT_TRUE(waitForPosition(stream, 2.25));
    EXPECT_TRUE(ends.calls().empty());
    BassStandIn::stepNullClock(44100);
    EXPECT_TRUE(ends.waitFor(1));

    // 3.5 s lies beyond the 3 s length, so the seek fails with BASS_ERROR_POSITION.
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, BASS_ChannelSeconds2Bytes(stream, 3.5), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
}

TEST_F(BassFileStreamTest, VolumeIsAnAttributeOfTheChannel)
{
    const HSTREAM stream = openFile(tone("volume.wav"));
    float volume = 0.0f;
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 1.0f);
    ASSERT_TRUE(BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, 0.5f));
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 0.5f);
    EXPECT_FALSE(BASS_ChannelSetAttribute(stream, BASS_ATTRIB_VOL, -1.0f));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

    // failNext makes only the next call fail; the call right after it succeeds again.
    BassStandIn::failNext("BASS_ChannelGetAttribute", BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &volume));
}

TEST_F(BassFileStreamTest, FilesThatCannotBeOpenedFailWithTheirCodes)
{
    // The file ends in .mp3 but holds text, so the extension alone does not get it decoded.
    const std::string text = tempHome.tempDir() + "/notes.mp3";
    std::ofstream(text) << "these are not audio frames\n";
    const std::string flac = tone("tone.flac");
    // With the plug-ins unloaded, a FLAC file is an unknown format until bassflac.dll is loaded
    // again below.
    BassStandIn::unloadPlugins();

    struct Case {
        const char* name;
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"missing", tempHome.tempDir() + "/missing.wav", BASS_ERROR_FILEOPEN},
        {"folder", tempHome.tempDir(), BASS_ERROR_FILEOPEN},
        {"undecodable", text, BASS_ERROR_FILEFORM},
        {"format of an absent plug-in", flac, BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openFile(c.path), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.code);
    }
    ASSERT_NE(BASS_PluginLoad("bassflac.dll", 0), 0u);
    EXPECT_NE(openFile(flac), 0u);

    BassStandIn::failNext("BASS_StreamCreateFile", BASS_ERROR_MEM);
    EXPECT_EQ(openFile(flac), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_MEM);

    // The code is the calling thread's own.
    int otherThreadCode = -2;
    // The new thread starts with BASS_OK, and its own failed open leaves the main thread's
    // BASS_ERROR_MEM untouched.
    std::thread([&] {
        otherThreadCode = BASS_ErrorGetCode();
        EXPECT_EQ(openFile(tempHome.tempDir() + "/missing.wav"), 0u);
    }).join();
    EXPECT_EQ(otherThreadCode, BASS_OK);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_MEM);

    // After BASS_Free, opening fails with BASS_ERROR_INIT. TearDown's BASS_Free then runs on an
    // engine that is already freed.
    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(openFile(flac), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}

TEST_F(BassFileStreamTest, NoSyncRunsOnceTheStreamIsFreed)
{
    // A 0.05 s file makes the end come soon. The wait before freeing grows by 0.5 ms each round,
    // up to 9.5 ms, so the frees fall before, around and after the end sync. The 1 ms sleep in
    // proc widens the window in which a sync could still be running.
    const std::string path = tone("short.wav", {0.05, 44100, 2});
    struct Watch {
        std::atomic<bool> freed{false};
        std::atomic<int> lateCalls{0};
        static void proc(HSYNC, DWORD, DWORD, void* user)
        {
            auto* watch = static_cast<Watch*>(user);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (watch->freed.load())
                ++watch->lateCalls;
        }
    };
    for (int round = 0; round < 20; ++round) {
        Watch watch;
        const HSTREAM stream = openFile(path);
        ASSERT_NE(stream, 0u);
        BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &Watch::proc, &watch);
        BASS_ChannelPlay(stream, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
        ASSERT_TRUE(BASS_StreamFree(stream));
        watch.freed.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(watch.lateCalls.load(), 0);
    }
    // A handle that was never created is refused with BASS_ERROR_HANDLE.
    EXPECT_FALSE(BASS_StreamFree(0x7fffffff));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}
