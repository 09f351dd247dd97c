/*
 * Drives Stream directly against BASS channels. File channels come from generated tones, URL
 * channels from the fixture's local server, and BassStandIn forces single BASS calls to fail.
 * StreamSignals collects what a stream emits, and tests compare it with the logged records. The
 * cases cover play without a channel, volume, seeking, early ends of short downloads, stalls,
 * transfer-rate samples and condemning a stream. A condemned stream has source "purge" and a key
 * of "purge" plus its old key.
 */
#include "AudioStreamTestSupport.h"

#include <atomic>
#include <mutex>

#include "audio/TransferRateMonitor.h"

using namespace AudioStreamTest;
using Kelvra::Audio::Stream;
using Kelvra::Audio::TransferRateMonitor;

namespace {

// What one stream emitted, as delivered to the test's thread.
class StreamSignals {
public:
    // Every connection uses m_context as its context object, so the lambdas run on the thread that
    // owns it and are disconnected when it is destroyed.
    explicit StreamSignals(Stream& stream)
    {
        QObject::connect(&stream, &Stream::error, &m_context, [this](QVariantMap map) { errors.push_back(map); });
        QObject::connect(&stream, &Stream::ended, &m_context, [this](bool success) { ends.push_back(success); });
        QObject::connect(&stream, &Stream::downloaded, &m_context,
                         [this](bool success) { downloads.push_back(success); });
        QObject::connect(&stream, &Stream::stalled, &m_context,
                         [this](bool playing, uint32_t rate) { stalls.emplace_back(playing, rate); });
    }

    std::vector<QVariantMap> errors;
    std::vector<bool> ends;
    std::vector<bool> downloads;
    std::vector<std::pair<bool, uint32_t>> stalls;

private:
    // Declared last, so it is destroyed first; that cuts every connection before the vectors the
    // lambdas write to go away.
    QObject m_context;
};

// Statistics of bytes over milliseconds, measured on a clock of the test's own.
Kelvra::UrlRequestStats streamTestStats(std::uint32_t bytes, std::int64_t ms)
{
    // A shared counter serves as the clock in nanoseconds. Bytes are added at time 0 and stop is
    // taken at ms × 1,000,000, so 250 ms becomes 250,000,000.
    auto now = std::make_shared<std::int64_t>(0);
    Kelvra::UrlRequestStats stats([now] { return *now; });
    stats.addBytes(bytes);
    *now = ms * 1000000;
    stats.stop();
    return stats;
}

class StreamTest : public AudioStreamFixture {
protected:
    // A network channel over the body as served; returns once its download has ended.
    HSTREAM downloadedChannel(const std::string& path, const std::string& body, long long declaredLength = -1)
    {
        serve(path, body, declaredLength);
        const HSTREAM handle = BASS_StreamCreateURL(server.url(path).c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
        EXPECT_NE(handle, 0u) << BASS_ErrorGetCode();
        // proc runs on a BASS thread, hence the atomic flag. The one-time BASS_SYNC_DOWNLOAD sync
        // fires once the whole body has been downloaded.
        struct Ended {
            std::atomic<bool> done{false};
            static void proc(HSYNC, DWORD, DWORD, void* user) { static_cast<Ended*>(user)->done = true; }
        } ended;
        BASS_ChannelSetSync(handle, BASS_SYNC_DOWNLOAD | BASS_SYNC_ONETIME, 0, &Ended::proc, &ended);
        // Qt events keep being processed while waiting, so the server side can go on serving the
        // body.
        EXPECT_TRUE(pumpQtUntil([&] { return ended.done.load(); }));
        return handle;
    }

    HSTREAM fileChannel(const std::string& path)
    {
        // No flags are passed. A zero handle is reported with BASS's error code, but it is still
        // returned.
        const HSTREAM handle = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0);
        EXPECT_NE(handle, 0u) << BASS_ErrorGetCode();
        return handle;
    }
};

} // namespace

TEST_F(StreamTest, WithoutChannelPlayReportsNotInitializedAndPauseStopAndQueriesAnswerQuietly)
{
    Stream stream("/music/a.mp3", "a");
    StreamSignals seen(stream);
    // With no handle, play fails and emits one error with code 105, its name, its brief and the
    // source. The log record carries the hashed key, not the key.
    EXPECT_FALSE(stream.play());
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0]["errorCode"].toInt(), 105);
    EXPECT_EQ(seen.errors[0]["errorName"].toString(), "kError_StreamNotInitialized");
    EXPECT_EQ(seen.errors[0]["errorBrief"].toString(), "attempted to play an uninitialized stream");
    EXPECT_EQ(seen.errors[0]["source"].toString(), "/music/a.mp3");
    const auto failures = records("kError_StreamNotInitialized");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 'E');
    EXPECT_EQ(failures[0].category, "AudioStream");
    EXPECT_EQ(failures[0].field("code"), "105");
    EXPECT_EQ(failures[0].field("key"), Kelvra::stringHash("a").toStdString());

    // Without a handle pause fails and stop succeeds, and neither emits an error. Every query then
    // answers 0.
    EXPECT_FALSE(stream.pause());
    EXPECT_TRUE(stream.stop());
    EXPECT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(stream.getVolume(), 0.0);
    EXPECT_EQ(stream.getCurrentTime(), 0.0);
    EXPECT_EQ(stream.getDuration(), 0.0);
    EXPECT_EQ(stream.getBytesBuffered(), 0u);
    EXPECT_EQ(stream.getFileSize(), 0u);
}

TEST_F(StreamTest, VolumeReachesTheChannelAndARefusedReadGivesZero)
{
    Stream stream("tone.wav", "tone");
    stream.setHandle(fileChannel(toneFile("tone.wav", 1.0)));
    // setVolume writes BASS_ATTRIB_VOL on the channel, which is read back here straight from BASS.
    stream.setVolume(0.5);
    float volume = 0.0f;
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream.getHandle(), BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 0.5f);
    EXPECT_EQ(stream.getVolume(), 0.5);

    // A forced BASS_ERROR_HANDLE on the read makes getVolume return 0 and log one warning whose
    // line follows the error name with " - invalid handle".
    BassStandIn::failNext("BASS_ChannelGetAttribute", BASS_ERROR_HANDLE);
    EXPECT_EQ(stream.getVolume(), 0.0);
    const auto refusals = records("BASS_ERROR_HANDLE");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].level, 'W');
    EXPECT_NE(refusals[0].line.find(" - invalid handle"), std::string::npos) << refusals[0].line;

    // A refused write is logged and leaves the volume.
    BassStandIn::failNext("BASS_ChannelSetAttribute", BASS_ERROR_ILLPARAM);
    stream.setVolume(0.25);
    // 0.25 never reached the channel, so the earlier 0.5 is read back.
    EXPECT_EQ(stream.getVolume(), 0.5);
    EXPECT_EQ(records("BASS_ERROR_ILLPARAM").size(), 1u);
}

TEST_F(StreamTest, SeekingWritesScrubUnlessNoChannelOrNoBytePosition)
{
    const std::string path = toneFile("tone.wav", 2.0);
    struct Case {
        const char* name;
        bool channel;
        const char* failingCall;
        bool scrub;
        int errorCode;
    };
    // scrub is logged even when BASS_ChannelSetPosition is refused, but not when the
    // seconds-to-bytes conversion fails. Both failures emit BASS_ERROR_POSITION, while a stream
    // without a channel stays silent.
    const Case cases[] = {
        {"success", true, nullptr, true, 0},
        {"no channel", false, nullptr, false, 0},
        {"position refused", true, "BASS_ChannelSetPosition", true, BASS_ERROR_POSITION},
        {"no byte position", true, "BASS_ChannelSeconds2Bytes", false, BASS_ERROR_POSITION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records accumulate across cases, so each case starts from an empty log.
        logs->clear();
        Stream stream("tone.wav", "tone");
        if (c.channel)
            stream.setHandle(fileChannel(path));
        StreamSignals seen(stream);
        if (c.failingCall)
            BassStandIn::failNext(c.failingCall, c.errorCode);
        stream.setCurrentTime(1.0);
        EXPECT_EQ(records("scrub").size(), c.scrub ? 1u : 0u);
        if (c.scrub) {
            // The scrub line carries the requested seconds.
            EXPECT_NE(records("scrub")[0].line.find(" Seconds> 1"), std::string::npos);
        }
        ASSERT_EQ(seen.errors.size(), c.errorCode ? 1u : 0u);
        if (c.errorCode) {
            EXPECT_EQ(seen.errors[0]["errorCode"].toInt(), c.errorCode);
            EXPECT_EQ(seen.errors[0]["errorName"].toString(), "BASS_ERROR_POSITION");
            EXPECT_EQ(records("BASS_ERROR_POSITION")[0].level, 'E');
        }
        if (c.channel && !c.errorCode) {
            // After a successful seek the position reads back as 1 s within 10 ms.
            EXPECT_NEAR(stream.getCurrentTime(), 1.0, 0.01);
        }
        BassStandIn::clearFaults();
    }
}

TEST_F(StreamTest, PlaybackEndsEarlyWhenMoreThanTheLastEightKibibytesAreMissing)
{
    const std::string body = toneBytes("body.wav", 2.0);
    const long long size = static_cast<long long>(body.size());
    struct Case {
        const char* name;
        long long declared;
        bool success;
        long long percent; // -1: no early end
    };
    // With a body of S bytes, declaring S + 8192 ends early with percent S × 100 / (S + 8192).
    // Declaring S + 8191 stays within the slack and ends with success. Declaring S × 5 / 2 gives S
    // × 100 / (2.5 S) = 40.
    const Case cases[] = {
        {"8192 bytes short", size + 8192, false, size * 100 / (size + 8192)},
        {"8191 bytes short", size + 8191, true, -1},
        {"forty percent", size * 5 / 2, false, 40},
        // Shorter than the slack itself: complete, not a wrapped difference.
        {"whole and small", -1, true, -1},
    };
    // With an even size, S × 5 / 2 is exact, so the forty-percent case comes out at exactly 40.
    ASSERT_EQ(size % 2, 0);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // Each case gets its own server path, so no channel picks up an earlier case's body.
        const std::string path = "/body" + std::to_string(round++) + ".wav";
        // With no declared length, only the first 4000 bytes are served, which is less than the
        // 8192-byte slack.
        const std::string served = c.declared < 0 ? body.substr(0, 4000) : body;
        Stream stream(url(path), "k");
        StreamSignals seen(stream);
        const HSTREAM handle = downloadedChannel(path, served, c.declared);
        // setChannelSyncs must return 0 for the channel before the handle is handed to the stream.
        ASSERT_EQ(stream.setChannelSyncs(handle), 0);
        stream.setHandle(handle);
        ASSERT_TRUE(stream.play());
        ASSERT_TRUE(pumpQtUntil([&] { return !seen.ends.empty(); }));
        // ended carries false exactly in the two cases that end early.
        EXPECT_EQ(seen.ends, std::vector<bool>{c.success});
        const auto early = records("kError_PlayEndedEarly");
        ASSERT_EQ(early.size(), c.percent >= 0 ? 1u : 0u);
        if (c.percent >= 0) {
            EXPECT_EQ(early[0].level, 'E');
            EXPECT_EQ(early[0].field("percent"), std::to_string(c.percent));
            EXPECT_NE(early[0].line.find(" - playback ended before expected"), std::string::npos);
            // bytesBuffered is the full body in both early cases, since they differ only in the
            // declared length.
            EXPECT_EQ(records("downloadIncomplete")[0].field("bytesBuffered"), std::to_string(body.size()));
        }
        EXPECT_TRUE(seen.errors.empty()) << "the player decides about an early end";
    }
    // The old reckoning wrapped below 8 KiB; a stream of unknown length (size 0) is complete too.
    Stream unknown("u", "u");
    EXPECT_TRUE(unknown.downloadComplete());
}

TEST_F(StreamTest, StallsCarryTheRateOfTheLastReportedInterval)
{
    // BASS reads the buffer setting in milliseconds. The gate holds back the rest of the 30-second
    // body, so the playing channel runs dry and stalls.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 1000));
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    serve("/slow.wav", body, -1, gate, 250000);
    Stream stream(url("/slow.wav"), "slow");
    EXPECT_EQ(stream.getTransferRate(), 0u);
    // 50000 bytes in 250 ms is 50000 × 1000 / 250 = 200000 bytes per second.
    stream.dataReceived(streamTestStats(50000, 250));
    EXPECT_EQ(stream.getTransferRate(), 200000u);
    stream.dataReceived(streamTestStats(1000, 0));
    EXPECT_EQ(stream.getTransferRate(), 0u) << "no time, no rate";
    // The third report restores 200000, so the stalls below show the last interval's rate and not
    // the zero before it.
    stream.dataReceived(streamTestStats(50000, 250));

    StreamSignals seen(stream);
    const HSTREAM handle = BASS_StreamCreateURL(server.url("/slow.wav").c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(stream.setChannelSyncs(handle), 0);
    stream.setHandle(handle);
    ASSERT_TRUE(stream.play());
    // The first stall, while the gate is shut, carries false. After the gate opens, the next one
    // carries true; both carry 200000.
    ASSERT_TRUE(pumpQtUntil([&] { return !seen.stalls.empty(); }));
    EXPECT_EQ(seen.stalls[0], std::make_pair(false, uint32_t(200000)));
    gate->open();
    ASSERT_TRUE(pumpQtUntil([&] { return seen.stalls.size() >= 2; }));
    EXPECT_EQ(seen.stalls[1], std::make_pair(true, uint32_t(200000)));
    const auto warnings = records("handleStalledStream");
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].field("transferRate"), "200000");
    // Once the whole body has arrived, playback ends with success.
    ASSERT_TRUE(pumpQtUntil([&] { return !seen.ends.empty(); }));
    EXPECT_EQ(seen.ends, std::vector<bool>{true});
}

TEST_F(StreamTest, ACompleteDownloadAddsOneMonitorSamplePerTenSeconds)
{
    struct Case {
        double seconds;
        unsigned samples;
    };
    // One sample per whole ten seconds of audio: 200 s gives 20 and 9 s gives 0.
    for (const Case c : {Case{200.0, 20}, Case{9.0, 0}}) {
        SCOPED_TRACE(c.seconds);
        const std::string name = "long" + std::to_string(c.samples) + ".wav";
        Stream stream(url("/" + name), "k");
        StreamSignals seen(stream);
        stream.setHandle(downloadedChannel("/" + name, toneBytes(name, c.seconds)));
        // Gives the stream a rate of 200000 to add to the monitor.
        stream.dataReceived(streamTestStats(50000, 250));
        TransferRateMonitor monitor;
        // Filled with ones: the window's newest samples tell how many rates the stream added.
        monitor.addSamples(30, 1);
        stream.setTransferRateMonitor(&monitor);
        EXPECT_TRUE(stream.handleDownloaded());
        EXPECT_EQ(seen.downloads, std::vector<bool>{true});
        // A window of samples + 1 reaches back to a prefilled 1, while a window of exactly samples
        // holds only the added 200000s. For 9 s, the window of 1 still sees a prefilled 1.
        monitor.setWindow(c.samples + 1);
        EXPECT_EQ(monitor.getCurrent(), 1u);
        if (c.samples) {
            monitor.setWindow(c.samples);
            EXPECT_EQ(monitor.getCurrent(), 200000u);
        }
        // A complete download leaves the key as given.
        EXPECT_EQ(stream.getKey(), "k");
    }
}

TEST_F(StreamTest, AnIncompleteDownloadCondemnsTheStream)
{
    const std::string body = toneBytes("body.wav", 2.0);
    Stream stream(url("/short.wav"), "k");
    StreamSignals seen(stream);
    TransferRateMonitor monitor;
    stream.setTransferRateMonitor(&monitor);
    // Declaring twice the body's length leaves the download short by half.
    stream.setHandle(downloadedChannel("/short.wav", body, static_cast<long long>(body.size()) * 2));
    EXPECT_FALSE(stream.handleDownloaded());
    EXPECT_EQ(seen.downloads, std::vector<bool>{false});
    // The failed download condemns the stream: the key gets the "purge" prefix and the source
    // becomes "purge".
    EXPECT_EQ(stream.getKey(), "purgek");
    EXPECT_EQ(stream.getSource(), "purge");
    EXPECT_TRUE(stream.isCondemned());
    EXPECT_EQ(monitor.getCurrent(), 0u) << "no sample for an incomplete download";
    const auto incomplete = records("downloadIncomplete");
    // There are two downloadIncomplete records. The first carries the declared size, and the
    // second logs bytesBuffered as missing and the key as its hash.
    ASSERT_EQ(incomplete.size(), 2u);
    EXPECT_EQ(incomplete[0].field("fileSize"), std::to_string(body.size() * 2));
    EXPECT_EQ(incomplete[1].field("bytesBuffered"), "<missing>");
    EXPECT_EQ(incomplete[1].field("key"), Kelvra::stringHash("k").toStdString());
}

TEST_F(StreamTest, ACacheWriteErrorReportsTheOldSourceAndCondemnsOnce)
{
    Stream stream("http://host/a.mp3", "a");
    StreamSignals seen(stream);
    // File error 7 emits code 104 with the source from before the purge, and then condemns the
    // stream.
    stream.writeError(7);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0]["errorCode"].toInt(), 104);
    EXPECT_EQ(seen.errors[0]["errorName"].toString(), "kError_CacheWriteError");
    EXPECT_EQ(seen.errors[0]["fileError"].toInt(), 7);
    EXPECT_EQ(seen.errors[0]["source"].toString(), "http://host/a.mp3");
    EXPECT_EQ(stream.getSource(), "purge");
    EXPECT_EQ(stream.getKey(), "purgea");
    EXPECT_EQ(records("cacheWriteError")[0].field("fileError"), "7");
    EXPECT_EQ(records("postErrorEvent")[0].field("error"), "104");

    // A later failed block reports again but keeps the key that names the request.
    stream.writeError(7);
    EXPECT_EQ(seen.errors.size(), 2u);
    EXPECT_EQ(seen.errors[1]["source"].toString(), "purge");
    // Condemning happens once: the key is not prefixed a second time.
    EXPECT_EQ(stream.getKey(), "purgea");
}
