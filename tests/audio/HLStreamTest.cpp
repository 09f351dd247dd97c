/*
 * Tests HLStream and the HLS path of StreamFactoryCache. A "kvtp" source requested from the
 * factory starts an HLStreamFile, and once that file is ready the factory answers with an HLStream
 * whose BASS channel reads from it. FactoryAnswers records each answer, and requestReady waits for
 * a new one and returns the stream only when it is ready. The fixture's pump runs both CEF tasks
 * and Qt events, because network callbacks and factory signals need both. Tests set BASS behaviour
 * through BassStandIn (user stream length, stepped clock, failed calls) and check channel
 * positions, error maps and logged events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QVariantMap>

#include "audio/AudioStreamTestSupport.h"
#include "audio/HLStream.h"
#include "audio/HlsTestSupport.h"
#include "audio/StreamFactoryCache.h"
#include "audio/TransferRateMonitor.h"
#include "audio/hls/HLStreamFile.h"
#include "platform/bass/Bass.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefScheme.h"

using Kelvra::Audio::HLStream;
using Kelvra::Audio::StreamFactoryCache;
using Server = TestSupport::LoopbackHttpServer;

namespace {

// The default source; each request in the failure test adds a query so it does not match an
// earlier one.
const char hlsStreamSource[] = "kvtp://hls/stream.m3u8";

// A playlist of `count` items of 4 s over the served segments in turn.
std::string longHlsPlaylist(const HlsTest::ServedVod& vod, int count)
{
    // Each item is 4.0 s and cycles over segments 0, 1 and 2 by i % 3. For example, 30 items give
    // the 120 s duration the seek test expects.
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:4.0,\n" + vod.url(static_cast<std::size_t>(i) % 3) + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

class HLStreamTest : public AudioStreamTest::AudioStreamFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and, in TearDown, torn down last.
        AudioStreamTest::AudioStreamFixture::SetUp();
        CefStandIn::startThreads(CefStandIn::ProcessKind::RendererWithSchemes);
        playlists = HlsTest::registerKvtpPlaylists();
        ASSERT_TRUE(vod.ready());
        playlists->set({200, vod.playlist(), false, ""});
        factory = std::make_unique<StreamFactoryCache>();
        // FactoryAnswers is attached to the factory, so it is destroyed before it in TearDown.
        answers = std::make_unique<AudioStreamTest::FactoryAnswers>(*factory);
    }

    void TearDown() override
    {
        // Puts the user stream length back to ~0ULL so that a length set by one test does not
        // carry into the next.
        BassStandIn::setUserStreamLength(~0ULL);
        answers.reset();
        factory.reset();
        // Lets tasks queued by the destroyed factory run before the threads stop.
        pumpFor(std::chrono::milliseconds(20));
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
        AudioStreamTest::AudioStreamFixture::TearDown();
    }

    // The render thread's tasks and Qt's events.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The condition is checked before each round, so a condition already met returns true
        // without pumping. A miss past the deadline returns false.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Each round runs CEF's pending work, then up to 2 ms of Qt events, then sleeps 1 ms.
            CefDoMessageLoopWork();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static void pumpFor(std::chrono::milliseconds duration)
    {
        // The condition is never true, so this always pumps until the duration ends.
        pumpUntil([] { return false; }, duration);
    }

    HLStream* requestReady(const std::string& source, const std::string& key)
    {
        // Counting answers beforehand means only a new answer ends the wait.
        const std::size_t before = answers->size();
        factory->requestStream(QString::fromStdString(source), QString::fromStdString(key));
        EXPECT_TRUE(pumpUntil([&] { return answers->size() > before; }));
        // Returns nullptr on a timeout or a not-ready answer. The dynamic_cast also gives nullptr
        // when the stream is not an HLStream.
        if (answers->size() <= before || !answers->last().ready)
            return nullptr;
        return dynamic_cast<HLStream*>(answers->last().stream);
    }

    std::shared_ptr<HlsTest::KvtpPlaylists> playlists;
    HlsTest::ServedVod vod;
    std::unique_ptr<StreamFactoryCache> factory;
    std::unique_ptr<AudioStreamTest::FactoryAnswers> answers;
};

} // namespace

TEST_F(HLStreamTest, AnHlsSourceBecomesAnHlsStreamOverItsFileWithThePreScanOffOnlyForTheCreate)
{
    factory->requestStream(hlsStreamSource, "keyA");
    // Before the file is ready the same source or the same key waits for the start under way.
    factory->requestStream(hlsStreamSource, "keyB");
    // A second key for the same source, or the same key for another source, waits on the start
    // already under way. Both log createPending, and only one answer follows.
    factory->requestStream("kvtp://hls/other.m3u8", "keyA");
    EXPECT_EQ(records("createPending").size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return answers->size() >= 1; }));
    pumpFor(std::chrono::milliseconds(100));
    ASSERT_EQ(answers->size(), 1u);
    const AudioStreamTest::FactoryAnswer answer = answers->last();
    ASSERT_TRUE(answer.ready);
    EXPECT_EQ(answer.origin, StreamFactoryCache::HLS);
    EXPECT_EQ(answer.key.toStdString(), "keyA");
    EXPECT_EQ(answer.source.toStdString(), hlsStreamSource);
    auto* stream = dynamic_cast<HLStream*>(answer.stream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->getSource().toStdString(), hlsStreamSource);
    EXPECT_NE(stream->getHandle(), 0u);
    // The AAC pre-scan option reads 1 again once the create is done.
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_AAC_PRESCAN), 1u);
    EXPECT_EQ(stream->getFileSize(), 68719476720ULL);
    // Buffered bytes equal the file size and downloadComplete is true, both without reading the
    // file.
    EXPECT_EQ(stream->getBytesBuffered(), stream->getFileSize());
    EXPECT_TRUE(stream->downloadComplete());
    const Kelvra::MediaPlaylist playlist = HlsTest::parsePlaylist(vod.playlist());
    EXPECT_DOUBLE_EQ(stream->getDuration(), playlist.totalDuration());
    EXPECT_EQ(records("hlsInitComplete").size(), 1u);

    // Asking again with the same source and key hits the memory cache and returns the same stream
    // object.
    factory->requestStream(hlsStreamSource, "keyA");
    EXPECT_EQ(records("memCacheHit").size(), 1u);
    EXPECT_EQ(answers->last().stream, stream);
}

TEST_F(HLStreamTest, ASeekScalesTheChannelLengthByTheTimeAndTheFileReadsOnFromThatSegment)
{
    playlists->set({200, longHlsPlaylist(vod, 30), false, ""});
    HLStream* stream = requestReady(hlsStreamSource, "seek");
    ASSERT_TRUE(stream);
    EXPECT_DOUBLE_EQ(stream->getDuration(), 120.0);
    BassStandIn::setNullClockStepped(true);
    // With a user stream length of 1,000,000 bytes and 120 s, 30 s is 30/120 of the length, which
    // is the 250000 byte position checked below.
    BassStandIn::setUserStreamLength(1000000);
    stream->setCurrentTime(30.0);
    EXPECT_EQ(BASS_ChannelGetPosition(stream->getHandle(), BASS_POS_BYTE), 250000u);
    // 30 s falls in item 7, which runs from 28 s to 32 s, since items are 4 s each.
    EXPECT_EQ(records("seekOverrideSet").back().field("index"), "7");
    EXPECT_EQ(records("scrub").size(), 1u);
    // The reader asks for the segment of 30 s next.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& entry : records("loadPending"))
            if (entry.field("index") == "7")
                return true;
        return false;
    }));

    // Past the end the file refuses the library's seek, which the stream reports.
    QVariantMap reported;
    QObject::connect(stream, &Kelvra::Audio::Stream::error, [&](QVariantMap map) { reported = map; });
    // 500 s is past the end, so the file sets no target. The library's seek is then refused with
    // setCurrentTimeNotCalled, and a second scrub is logged.
    stream->setCurrentTime(500.0);
    EXPECT_EQ(records("timePastEnd").size(), 1u);
    EXPECT_EQ(records("setCurrentTimeNotCalled").size(), 1u);
    EXPECT_EQ(records("scrub").size(), 2u);
    BassStandIn::setNullClockStepped(false);
}

TEST_F(HLStreamTest, WithADurationOfZeroASeekGoesToTheStart)
{
    // One item with a 0 duration gives the stream a duration of 0.
    playlists->set({200, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:0,\n" + vod.url(0) + "\n#EXT-X-ENDLIST\n", false, ""});
    HLStream* stream = requestReady(hlsStreamSource, "zero");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getDuration(), 0.0);
    BassStandIn::setNullClockStepped(true);
    BassStandIn::setUserStreamLength(1000000);
    stream->setCurrentTime(5.0);
    // With a duration of 0, setCurrentTime puts the channel at byte 0, not at a scaled position.
    EXPECT_EQ(BASS_ChannelGetPosition(stream->getHandle(), BASS_POS_BYTE), 0u);
    BassStandIn::setNullClockStepped(false);
}

TEST_F(HLStreamTest, AForbiddenNetworkErrorStopsTheChannelBeforeItIsReported)
{
    HLStream* stream = requestReady(hlsStreamSource, "errors");
    ASSERT_TRUE(stream);
    BassStandIn::setNullClockStepped(true);
    ASSERT_TRUE(stream->play());
    struct Case {
        const char* name;
        QVariantMap map;
        bool stopped;
    };
    const Case cases[] = {
        {"403", {{"httpStatus", 403}, {"cefErrorCode", 0}}, true},
        {"404", {{"httpStatus", 404}}, false},
        {"no status", {{"cefErrorCode", -101}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe in the slot pauses the channel, so each case starts playing it again first.
        ASSERT_TRUE(BASS_ChannelPlay(stream->getHandle(), FALSE));
        std::vector<bool> playingWhenReported;
        std::vector<QVariantMap> emitted;
        auto connection = QObject::connect(stream, &Kelvra::Audio::Stream::error, [&](QVariantMap map) {
            // Pausing succeeds only while the channel plays.
            const bool playing = BASS_ChannelPause(stream->getHandle()) == TRUE;
            playingWhenReported.push_back(playing);
            emitted.push_back(map);
        });
        // The emitted map equals the one passed in. Only the 403 case stops the channel before the
        // signal fires.
        stream->networkError(c.map);
        QObject::disconnect(connection);
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0], c.map);
        EXPECT_EQ(playingWhenReported[0], !c.stopped);
    }
    BassStandIn::setNullClockStepped(false);
}

TEST_F(HLStreamTest, FinishedSegmentsAddUpToTheStreamsRateAndOneMonitorSampleEach)
{
    Kelvra::Audio::TransferRateMonitor monitor;
    std::int64_t nowNs = 0;
    auto finished = [&nowNs](std::uint32_t bytes, std::int64_t ms) {
        // The stats read the time from nowNs, so each call records exactly its bytes over the
        // given milliseconds.
        Kelvra::UrlRequestStats stats([&nowNs] { return nowNs; });
        stats.start();
        stats.addBytes(bytes);
        nowNs += ms * 1000000;
        stats.stop();
        return stats;
    };
    HLStream fresh(nullptr, "fresh");
    fresh.setTransferRateMonitor(&monitor);
    fresh.dataReceived(finished(100000, 500));
    fresh.dataReceived(finished(300000, 1000));
    // The total of 400000 bytes over 1500 ms, in integer bytes per second, is 266666.
    EXPECT_EQ(fresh.getTransferRate(), 400000u * 1000 / 1500);
    EXPECT_EQ(monitor.getCurrent(), 200000u) << "one sample per segment: 200000 and 300000";
    // A stream made with a null first argument and no file reports 0 for duration, time and size.
    EXPECT_EQ(fresh.getDuration(), 0.0);
    EXPECT_EQ(fresh.getCurrentTime(), 0.0);
    EXPECT_EQ(fresh.getFileSize(), 0u);
}

TEST_F(HLStreamTest, FailedStartsAndCreatesAnswerWithErrorsOfOriginHls)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int code;
        uint httpCode;
        const char* event;
    };
    const Case cases[] = {
        {"first segment 403", [&] { vod.serve(0, Server::Response{403, "Forbidden", {}, "no"}); }, 106, 403, "initHLSFailed"},
        {"first segment 404", [&] { vod.serve(0, Server::Response{404, "Not Found", {}, "no"}); }, 106, 404, "initHLSFailed"},
        {"empty playlist", [&] { playlists->set({200, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n", false, ""}); },
         106, 0, "initHLSFailed"},
        {"channel create", [] { BassStandIn::failNext("BASS_AAC_StreamCreateFileUser", BASS_ERROR_MEM); },
         BASS_ERROR_MEM, 0, "createHandleFailed"},
        {"ended sync", [] { BassStandIn::failNext("BASS_ChannelSetSync", BASS_ERROR_HANDLE); }, BASS_ERROR_HANDLE, 0,
         "setSyncsFailure"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Segment 0 and the playlist are reset before each case, so only its own arrange step
        // differs.
        vod.serve(0, Server::Response{200, "OK", {}, vod.vod.segments[0]});
        playlists->set({200, vod.playlist(), false, ""});
        c.arrange();
        const std::string key = "failing" + std::to_string(++round);
        // A distinct source and key per round prevent a cache hit or a wait on an earlier start.
        const std::string source = std::string(hlsStreamSource) + "?" + key;
        const std::size_t before = answers->size();
        factory->requestStream(QString::fromStdString(source), QString::fromStdString(key));
        ASSERT_TRUE(pumpUntil([&] { return answers->size() > before; }));
        const AudioStreamTest::FactoryAnswer answer = answers->last();
        EXPECT_FALSE(answer.ready);
        // Start failures expect code 106, and the HTTP code is the status of segment 0 or 0 for an
        // empty playlist. Create and sync failures carry the BASS error code with HTTP code 0.
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.httpCode, c.httpCode);
        EXPECT_EQ(answer.origin, StreamFactoryCache::HLS);
        EXPECT_EQ(answer.key.toStdString(), key);
        EXPECT_FALSE(records(c.event).empty());
        // The pre-scan option reads 1 again after a failed create as well.
        EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_AAC_PRESCAN), 1u);
    }
}

TEST_F(HLStreamTest, APrescanOptionThatCannotBeSetIsLoggedAndTheStreamStillComes)
{
    // Only the next BASS_SetConfig fails. It is logged at level E, naming the setting, and the
    // stream is still created.
    BassStandIn::failNext("BASS_SetConfig", BASS_ERROR_ILLTYPE);
    ASSERT_TRUE(requestReady(hlsStreamSource, "prescan"));
    const auto failed = records("BASS_ERROR_ILLTYPE");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].line.find(" setting BASS_CONFIG_AAC_PRESCAN"), std::string::npos) << failed[0].line;
    EXPECT_EQ(failed[0].level, 'E');
}

TEST_F(HLStreamTest, APurgedStartIsDroppedWithoutAnAnswer)
{
    factory->requestStream(hlsStreamSource, "purged");
    // Purging a start that is still pending returns false and logs pendingHLSInit. Its answer is
    // never sent, even after 500 ms.
    EXPECT_FALSE(factory->purgeMem("purged"));
    EXPECT_EQ(records("pendingHLSInit").size(), 1u);
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(answers->size(), 0u);
    // The source can be asked for again.
    EXPECT_TRUE(requestReady(hlsStreamSource, "purged"));
}
