/*
 * Runs the engine on a real ALSA output instead of the null output. The device is chosen through
 * an asound.conf written into the temporary home and named by ALSA_CONFIG_PATH. One test sends the
 * default PCM to a raw file and compares what arrived with an ffmpeg decode of the same source.
 * Another points the default PCM at a device that cannot open and checks the fallback to the null
 * output and its one warning. The last covers device 0, a second init and injected init faults.
 */
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "BassTestSupport.h"
#include "support/LogCapture.h"

using namespace BassTest;

namespace {

double rmsOf(const std::string& samples)
{
    // Reads the bytes as native-endian 16-bit samples; an odd trailing byte is ignored, and an
    // empty string gives 0 rather than dividing by zero.
    const auto* values = reinterpret_cast<const std::int16_t*>(samples.data());
    const std::size_t count = samples.size() / 2;
    double sum = 0.0;
    for (std::size_t index = 0; index < count; ++index)
        sum += double(values[index]) * values[index];
    return count ? std::sqrt(sum / count) : 0.0;
}

// The engine on a real device, whose "default" PCM is what the test's own ALSA configuration says.
class BassOutputTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        BassStandIn::clearFaults();
        BassStandIn::useNullOutput(false);
        BassStandIn::setNullClockStepped(false);
        BassStandIn::setNullClockRate(50.0);
        // Removed so that a value inherited from the environment does not reach the engine in
        // these tests.
        unsetenv("ORVANE_NULL_AUDIO");
    }

    void TearDown() override
    {
        BASS_Free();
        unsetenv("ALSA_CONFIG_PATH");
    }

    void useAlsaConfiguration(const std::string& text)
    {
        const std::string path = tempHome.tempDir() + "/asound.conf";
        std::ofstream(path) << text;
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }

    // Plays the file to its end; false when it did not end.
    static bool playToEnd(const std::string& path)
    {
        const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0);
        if (!stream)
            return false;
        SyncRecorder ends;
        BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends);
        BASS_ChannelPlay(stream, FALSE);
        return ends.waitFor(1);
    }
};

} // namespace

TEST_F(BassOutputTest, TheDecodedSamplesReachTheDeviceResampledAndInStereo)
{
    const std::string written = tempHome.tempDir() + "/device.raw";
    // The file PCM writes raw everything it is given to the named file and passes it on to a null
    // PCM.
    useAlsaConfiguration("pcm.!default {\n  type file\n  slave.pcm \"sink\"\n  file \"" + written
                         + "\"\n  format \"raw\"\n}\npcm.sink {\n  type null\n}\n");
    const std::string source = tempHome.tempDir() + "/sine.wav";
    ASSERT_TRUE(TestSupport::makeToneFile(source, {1.0, 48000, 1}));
    const std::string decoded = tempHome.tempDir() + "/decoded.raw";
    ASSERT_TRUE(TestSupport::runFfmpeg({"-i", source, "-f", "s16le", "-ac", "1", decoded}));

    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_FALSE(BassStandIn::nullOutputActive());
    ASSERT_TRUE(playToEnd(source));
    // Closing the device writes out what the file plugin still holds.
    ASSERT_TRUE(BASS_Free());

    const std::string samples = TestSupport::readFileBytes(written);
    // 4 bytes per frame (16-bit stereo). One second of 48000 Hz source resampled for the 44100 Hz
    // output should give about 44100 frames, within 8.
    const long frames = static_cast<long>(samples.size() / 4);
    EXPECT_NEAR(frames, 44100, 8);
    const double expected = rmsOf(TestSupport::readFileBytes(decoded));
    // Guards against a silent decode, against which the RMS comparison would prove nothing.
    ASSERT_GT(expected, 1000.0);
    EXPECT_NEAR(rmsOf(samples), expected, expected * 0.01);
    // Mono reaches both sides alike.
    const auto* values = reinterpret_cast<const std::int16_t*>(samples.data());
    // Checks every 997th frame and requires the left and right samples to match.
    for (long frame = 0; frame < frames; frame += 997)
        EXPECT_EQ(values[frame * 2], values[frame * 2 + 1]) << frame;
}

TEST_F(BassOutputTest, ADefaultDeviceThatCannotOpenGivesTheNullOutputAndOneWarning)
{
    // The default PCM becomes a hw device on card 99, which the test expects cannot be opened.
    useAlsaConfiguration("pcm.!default {\n  type hw\n  card 99\n  device 0\n}\n");
    const auto logs = TestSupport::captureLogs();
    Kelvra::Logging::instance().setMinLogLevel("debug");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // The sound library's own messages go to the log, not to the terminal.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(logs->withEvent("alsaLibraryMessage").empty());
    Kelvra::Logging::instance().setMinLogLevel("info");
    EXPECT_TRUE(BassStandIn::nullOutputActive());
    const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("outputDeviceUnavailable");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_NE(warnings[0].line.find("\"default\""), std::string::npos) << warnings[0].line;

    const std::string source = tempHome.tempDir() + "/sine.wav";
    ASSERT_TRUE(TestSupport::makeToneFile(source, {0.5, 44100, 2}));
    EXPECT_TRUE(playToEnd(source));
    // Playing on the fallback output adds no second warning.
    EXPECT_EQ(logs->withEvent("outputDeviceUnavailable").size(), 1u);
}

TEST_F(BassOutputTest, DeviceZeroAndTheFaultSwitchNeverTouchTheDevice)
{
    const auto logs = TestSupport::captureLogs();
    // Device 0 gives the null output without opening any device. A second BASS_Init while one is
    // active fails with BASS_ERROR_ALREADY.
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    EXPECT_TRUE(BassStandIn::nullOutputActive());
    EXPECT_FALSE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    ASSERT_TRUE(BASS_Free());
    // Once the engine is freed, calls that need it fail with BASS_ERROR_INIT.
    EXPECT_FALSE(BASS_GetInfo(nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);

    BassStandIn::failNext("BASS_Init", BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_FALSE(BASS_GetInfo(nullptr));
    // An unknown device number also fails with BASS_ERROR_DEVICE.
    EXPECT_FALSE(BASS_Init(7, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    // None of these failures fell back to the null output, so no unavailable-device warning was
    // logged.
    EXPECT_TRUE(logs->withEvent("outputDeviceUnavailable").empty());
}
