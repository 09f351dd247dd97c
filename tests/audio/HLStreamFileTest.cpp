/*
 * Tests how HLStreamFile starts, reads, seeks and reports errors, using a VOD served by a loopback
 * server and a playlist answered through the test's "kvtp" scheme. The fixture connects every
 * signal of one shared file to an HlsFileSignals record. Each test then calls startInit,
 * completeInit, read, seek, setCurrentTime or the network callbacks directly, and pumps the
 * message loop until the signal or log event it awaits appears. Gates on segment responses hold
 * bytes back, so a test can see the reader part-way through a segment or stalled, and then release
 * them. Log events named by the file show which branch ran.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QVariantMap>

#include "audio/HlsTestSupport.h"
#include "audio/hls/HLStreamFile.h"
#include "audio/hls/ManifestProvider.h"
#include "audio/hls/SegmentBuffer.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefURLRequest.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TestClock.h"

using Kelvra::Audio::HLStreamFile;
using Server = TestSupport::LoopbackHttpServer;

namespace {

// The source each test starts. The "kvtp" scheme registered in SetUp answers it with whatever
// `playlists` currently holds.
const char hlsFileSource[] = "kvtp://hls/track.m3u8";

// What one file signalled.
struct HlsFileSignals {
    // Sources passed by fileReady, in order; a good start expects exactly one entry.
    std::vector<std::string> ready;
    // Source and status of each fileInitFailed. An empty playlist reports status 0 and a refused
    // first segment reports its HTTP code.
    std::vector<std::pair<std::string, uint>> initFailures;
    // Maps passed by the error signal; the tests read the keys cefErrorCode, cefError, httpStatus
    // and sourceUrl.
    std::vector<QVariantMap> errors;
    std::size_t segmentsComplete = 0;
    std::size_t buffersComplete = 0;
    // The bool of each stalled signal. The read test expects false when the reader first waits on
    // a withheld segment and true after that segment is released.
    std::vector<bool> stalls;
};

class HLStreamFileTest : public ::testing::Test {
protected:
    // Logs are captured first so that events logged during startup are kept. The threads must run
    // before the scheme is registered. The default answer is the VOD playlist with status 200 and
    // no expire header.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::RendererWithSchemes);
        playlists = HlsTest::registerKvtpPlaylists();
        // ServedVod leaves its segments empty when the folder or the VOD cannot be made, so the
        // test stops here instead of waiting out a deadline.
        ASSERT_TRUE(vod.ready());
        playlists->set({200, vod.playlist(), false, ""});
        // Held in a shared_ptr so that TearDown can destroy the file before the threads stop.
        file = std::make_shared<HLStreamFile>();
        QObject::connect(file.get(), &HLStreamFile::fileReady, [this](const QString& s) { seen.ready.push_back(s.toStdString()); });
        QObject::connect(file.get(), &HLStreamFile::fileInitFailed, [this](const QString& s, uint status) {
            seen.initFailures.emplace_back(s.toStdString(), status);
        });
        QObject::connect(file.get(), &HLStreamFile::error, [this](QVariantMap map) { seen.errors.push_back(map); });
        QObject::connect(file.get(), &HLStreamFile::segmentComplete, [this](Kelvra::UrlRequestStats) { ++seen.segmentsComplete; });
        QObject::connect(file.get(), &HLStreamFile::bufferComplete, [this] { ++seen.buffersComplete; });
        QObject::connect(file.get(), &HLStreamFile::stalled, [this](bool playing) { seen.stalls.push_back(playing); });
    }

    void TearDown() override
    {
        // The file goes first, then 20 ms of pumping lets queued tasks run while the threads are
        // still up. Clearing the factories lets the next test register its own scheme.
        file.reset();
        TestSupport::pumpFor(std::chrono::milliseconds(20));
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    // Segment 0 stops after about 3.5 s of its audio until the gate opens.
    std::shared_ptr<TestSupport::BodyGate> holdFirstSegmentAfterPreBuffer()
    {
        auto gate = std::make_shared<TestSupport::BodyGate>();
        Server::Response response{200, "OK", {}, vod.vod.segments[0]};
        response.gate = gate;
        // The server sends 7/8 of segment 0 and then waits on the gate. With segments of about 4
        // s, that is the 3.5 s in the comment above, which is past the 3 s pre-buffer the read
        // test checks.
        response.gateAfter = vod.vod.segments[0].size() * 7 / 8;
        vod.serve(0, response);
        return gate;
    }

    std::shared_ptr<TestSupport::BodyGate> withholdSegment(std::size_t index)
    {
        auto gate = std::make_shared<TestSupport::BodyGate>();
        Server::Response response{200, "OK", {}, vod.vod.segments[index]};
        response.gate = gate;
        // A gateAfter of 0 means no body bytes leave until the caller opens the returned gate.
        response.gateAfter = 0;
        vod.serve(index, response);
        return gate;
    }

    void startAndWaitForReady()
    {
        ASSERT_TRUE(file->startInit(hlsFileSource));
        // The wait also ends on a failure, so a failed start stops at once instead of running to
        // the 20 s deadline. The next assert then shows which of the two happened.
        ASSERT_TRUE(TestSupport::pumpUntil([this] { return !seen.ready.empty() || !seen.initFailures.empty(); }));
        ASSERT_EQ(seen.ready, std::vector<std::string>{hlsFileSource});
    }

    // Reads as the library does, up to limit bytes or the end; 0-byte reads are retried while pumping.
    std::string readBytes(std::size_t limit, bool* ended = nullptr)
    {
        std::string bytes;
        char block[4096];
        // The 20 s deadline bounds the loop when no data ever comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bytes.size() < limit && std::chrono::steady_clock::now() < deadline) {
            // Each read asks for at most 4096 bytes and never more than is left. For example, a
            // limit of 10000 reads 4096, 4096 and then 1808.
            const std::uint32_t wanted = static_cast<std::uint32_t>(std::min<std::size_t>(sizeof block, limit - bytes.size()));
            const std::uint32_t got = file->read(block, wanted);
            // The endOfFile sentinel is never appended to the result. It ends the loop and sets
            // *ended when the caller asked for it.
            if (got == HLStreamFile::endOfFile) {
                if (ended)
                    *ended = true;
                break;
            }
            bytes.append(block, got);
            // A read of 0 means the data is not here yet. Pumping lets the network callbacks that
            // fill the buffers run on this thread.
            if (got == 0)
                TestSupport::pumpFor(std::chrono::milliseconds(2));
        }
        return bytes;
    }

    std::string allAudio() const
    {
        // Concatenates the audio payload of each segment (segmentAudio, not the served segment
        // bytes) in playlist order. This is the whole stream the reader should yield.
        std::string all;
        for (const std::string& audio : vod.vod.segmentAudio)
            all += audio;
        return all;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::shared_ptr<HlsTest::KvtpPlaylists> playlists;
    HlsTest::ServedVod vod;
    std::shared_ptr<HLStreamFile> file;
    HlsFileSignals seen;
};

} // namespace

TEST_F(HLStreamFileTest, OnlyHlsSchemesOnTheRenderThreadStartAndTamrikIsFetchedAsHttps)
{
    // The two refused kvtp-like sources, "TAMRIK" and "Kvtp", show that the scheme check is case
    // sensitive. Only the lowercase forms start.
    for (const char* source : {"https://host/a.m3u8", "file:///tmp/a.m3u8", "TAMRIK://host/a.m3u8", "Kvtp://a"}) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(file->startInit(source));
    }
    const auto refused = logs->withEvent("hlsUnexpectedScheme");
    ASSERT_EQ(refused.size(), 4u);
    // Log entries keep the order of the calls, and each names the scheme as it was given: entry 0
    // is https and entry 2 is TAMRIK.
    EXPECT_NE(refused[0].line.find(" scheme https"), std::string::npos) << refused[0].line;
    EXPECT_NE(refused[2].line.find(" scheme TAMRIK"), std::string::npos) << refused[2].line;

    bool offThread = true;
    // startInit runs on a new thread that is joined before the result is checked. A call off the
    // render thread returns false and logs mainThreadRequired.
    std::thread([&] { offThread = file->startInit(hlsFileSource); }).join();
    EXPECT_FALSE(offThread);
    EXPECT_EQ(logs->withEvent("mainThreadRequired").size(), 1u);
    // After 100 ms of pumping, no playlist URL has been requested and no signal has fired. This
    // shows the refused starts left nothing running.
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(playlists->urls().empty());
    EXPECT_TRUE(seen.ready.empty() && seen.initFailures.empty() && seen.errors.empty());

    struct UrlCase {
        const char* source;
        const char* url;
    };
    // The second case shows that every "tamrik:" is rewritten, in any letter case, including one
    // inside the path. kvtp URLs pass unchanged.
    for (const UrlCase& c : {UrlCase{"tamrik://host/p/a.m3u8", "https://host/p/a.m3u8"},
                             UrlCase{"tamrik://host/TAMRIK:x", "https://host/https:x"},
                             UrlCase{"kvtp://hls/a.m3u8", "kvtp://hls/a.m3u8"}})
        EXPECT_EQ(HLStreamFile::manifestUrl(c.source).toStdString(), c.url);
}

TEST_F(HLStreamFileTest, AnEmptyPlaylistOrAFailedFirstSegmentEndsTheStartWithItsStatus)
{
    // A playlist with no items but a valid ENDLIST fails the start with status 0 and logs
    // playlistEmpty.
    playlists->set({200, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n", false, ""});
    ASSERT_TRUE(file->startInit(hlsFileSource));
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return !seen.initFailures.empty(); }));
    EXPECT_EQ(seen.initFailures[0], std::make_pair(std::string(hlsFileSource), 0u));
    EXPECT_EQ(logs->withEvent("playlistEmpty").size(), 1u);

    for (const int status : {404, 403}) {
        SCOPED_TRACE(status);
        HlsFileSignals failed;
        // Restores the VOD playlist after the empty one set above.
        playlists->set({200, vod.playlist(), false, ""});
        vod.serve(0, Server::Response{status, "Refused", {}, "no"});
        // Each status uses a fresh file with its own signal record, since the fixture's file has
        // already failed.
        HLStreamFile other;
        QObject::connect(&other, &HLStreamFile::fileInitFailed,
                         [&](const QString& s, uint code) { failed.initFailures.emplace_back(s.toStdString(), code); });
        QObject::connect(&other, &HLStreamFile::fileReady, [&](const QString& s) { failed.ready.push_back(s.toStdString()); });
        ASSERT_TRUE(other.startInit(hlsFileSource));
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return !failed.initFailures.empty(); }));
        EXPECT_EQ(failed.initFailures[0].second, static_cast<uint>(status));
        EXPECT_TRUE(failed.ready.empty());
    }
    // One firstSegmentFailed is logged per status, so two across both rounds.
    EXPECT_EQ(logs->withEvent("firstSegmentFailed").size(), 2u);
}

TEST_F(HLStreamFileTest, ReadsRunFromThePreBufferAcrossEverySegmentToTheEnd)
{
    // Segment 0 stops after its pre-buffer and segment 2 sends nothing. The test therefore
    // controls both where the first read stops and where the reader stalls.
    auto gate = holdFirstSegmentAfterPreBuffer();
    auto withheld = withholdSegment(2);
    startAndWaitForReady();
    EXPECT_EQ(logs->withEvent("preBuffReady").size(), 1u);
    // length() returns this fixed value, the same number HLStream reports as file size in
    // HLStreamTest.
    EXPECT_EQ(file->length(), 68719476720ULL);
    const std::string audio = allAudio();

    // Before the start completes, the library may look into the pre-buffer and seek back.
    const std::string probe = readBytes(1000);
    EXPECT_TRUE(probe == audio.substr(0, 1000));
    // Before completeInit, seek(0) succeeds without setCurrentTime and puts currentTime back to 0.
    // After the start completes, a seek needs setCurrentTime, as the seek test shows.
    EXPECT_TRUE(file->seek(0));
    EXPECT_NEAR(file->currentTime(), 0.0, 1e-9);
    file->completeInit();

    // The snapshot read to its end: the reader stays in segment 0 until it is whole.
    std::string played;
    // The loop never pumps, so no new bytes arrive during it. 200 reads of 4096 bytes ask for far
    // more than segment 0 holds, yet each returns bytes or 0, never endOfFile, and the total stays
    // short of the segment.
    for (int i = 0; i < 200; ++i) {
        char block[4096];
        const std::uint32_t got = file->read(block, sizeof block);
        ASSERT_NE(got, HLStreamFile::endOfFile);
        played.append(block, got);
    }
    ASSERT_LT(played.size(), vod.vod.segmentAudio[0].size());
    // Reading stops inside the 3 s pre-buffer, not at the gate's 3.5 s.
    EXPECT_GT(file->currentTime(), 2.5) << "the pre-buffer spans 3 s";
    EXPECT_LE(file->currentTime(), 3.0);
    EXPECT_TRUE(seen.stalls.empty()) << "no stall inside the first segment";
    // Only segment 0 has been requested; nothing further is fetched while it is incomplete.
    EXPECT_TRUE(vod.requestedPaths() == std::vector<std::string>{vod.path(0)});
    gate->open();
    // Opening the gate lets segments 0 and 1 complete. Segment 2 is withheld, so the count stops
    // at 2.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return seen.segmentsComplete == 2; }));

    // Segment 1 is read whole, then the withheld segment 2 stalls the reader once.
    played += readBytes(vod.vod.segmentAudio[0].size() + vod.vod.segmentAudio[1].size() - played.size());
    // Waits until segment 2 has been requested and is held, so the zero reads below are the stall
    // on segment 2.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return vod.requestedPaths().size() >= 3; }));
    for (int i = 0; i < 5; ++i) {
        char block[512];
        EXPECT_EQ(file->read(block, sizeof block), 0u);
    }
    // Five zero reads raise a single stalled signal, not five.
    EXPECT_EQ(seen.stalls, std::vector<bool>{false});
    withheld->open();
    // The four requested paths below show the VOD is served as four segments. Releasing segment 2
    // lets all four complete.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return seen.segmentsComplete == 4; }));
    bool ended = false;
    // Asking for one byte more than the whole audio means the loop can only end at endOfFile or
    // the deadline; `ended` shows it was endOfFile.
    played += readBytes(audio.size() + 1, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen.stalls, (std::vector<bool>{false, true}));
    EXPECT_EQ(played.size(), audio.size());
    EXPECT_TRUE(played == audio) << "the segments' ADTS bytes in order";
    char block[16];
    // endOfFile is returned again on every read after the end.
    EXPECT_EQ(file->read(block, sizeof block), HLStreamFile::endOfFile);
    EXPECT_EQ(vod.requestedPaths(), (std::vector<std::string>{vod.path(0), vod.path(1), vod.path(2), vod.path(3)}));
    EXPECT_EQ(seen.segmentsComplete, 4u);
    EXPECT_EQ(seen.buffersComplete, 1u);
    // No wrongSegmentInPrebuff is logged, because the reader stayed in segment 0, the segment the
    // pre-buffer holds.
    EXPECT_EQ(logs->withEvent("wrongSegmentInPrebuff").size(), 0u);
    EXPECT_EQ(logs->withEvent("firstSegmentReady").size(), 1u);
    EXPECT_NEAR(file->currentTime(), file->duration(), 1e-9);
}

TEST_F(HLStreamFileTest, SeeksLandOnTheFrameHoldingTheTimeAndNeedSetCurrentTime)
{
    char block[4096];
    // Before any start there is no current segment, so seek fails and logs nullCurrentSegment.
    EXPECT_FALSE(file->seek(0));
    EXPECT_EQ(logs->withEvent("nullCurrentSegment").size(), 1u);
    startAndWaitForReady();
    file->completeInit();
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return seen.segmentsComplete == 4; }));

    // After the start completes, seek fails unless setCurrentTime has set a target time first.
    EXPECT_FALSE(file->seek(1234)) << "no setCurrentTime before";
    EXPECT_EQ(logs->withEvent("setCurrentTimeNotCalled").size(), 1u);
    // 60 s is past the VOD's end. It is logged as timePastEnd and sets no target, so the seek
    // after it still fails.
    file->setCurrentTime(60.0);
    EXPECT_EQ(logs->withEvent("timePastEnd").size(), 1u);
    EXPECT_FALSE(file->seek(1234));

    const Kelvra::MediaPlaylist playlist = HlsTest::parsePlaylist(vod.playlist());
    // A time 1.5 s into the third playlist item, which setCurrentTime maps to item index 2 in the
    // seekOverrideSet log.
    const double target = playlist.items()[2].startTime() + 1.5;
    file->setCurrentTime(target);
    EXPECT_EQ(logs->withEvent("seekOverrideSet").back().field("index"), "2");
    // The byte offset passed to seek is ignored once a target is set: currentTime becomes the
    // target time.
    EXPECT_TRUE(file->seek(987654));
    EXPECT_NEAR(file->currentTime(), target, 1e-9);
    const std::uint32_t got = file->read(block, sizeof block);
    ASSERT_GT(got, 0u);
    auto segment = HlsTest::segmentOf(2, vod.vod.segmentAudio[2]);
    std::uint32_t frame = 0;
    // The expected first bytes come from segment 2's own frame table. They start at the offset of
    // the frame that holds 1.5 s.
    ASSERT_TRUE(segment->frameIndexForTime(1.5, frame));
    const std::size_t offset = segment->frameOffsets().at(frame);
    EXPECT_TRUE(std::string(block, got) == vod.vod.segmentAudio[2].substr(offset, got));
    // The frame may begin slightly before the target, and one 4096-byte read moves less than half
    // a second.
    EXPECT_GT(file->currentTime(), target - 0.05);
    EXPECT_LT(file->currentTime(), target + 0.5);

    // Setting the time it already has logs upToDate and no new seek target.
    file->setCurrentTime(file->currentTime());
    EXPECT_EQ(logs->withEvent("upToDate").size(), 1u);
}

TEST_F(HLStreamFileTest, ForbiddenAnswersAreReportedFromTheSecondSincePlaylistUpdate)
{
    TestSupport::TestClock clock;
    // Every answer in this test carries the expire header. Each advance of the test clock by
    // refreshIntervalMs then brings a refresh, as the waits on the error and on
    // bitrateManifestReceived show.
    playlists->set({200, vod.playlist(), true, "900"});
    startAndWaitForReady();
    file->completeInit();
    // Called as the request layer would, with URL, CEF error and HTTP status. The first 403 since
    // the playlist arrived is not reported.
    file->networkFailure("https://cdn/seg1.ts", ERR_NONE, 403);
    EXPECT_TRUE(seen.errors.empty());

    // A refresh between two refusals starts the count again; one that does not parse is an error and
    // leaves the playlist in use.
    const double duration = file->duration();
    // A refresh body that does not parse is reported as ERR_INVALID_RESPONSE (-320) with
    // httpStatus 0. The unchanged duration shows the old playlist is still used.
    playlists->set({200, "not a playlist", true, ""});
    clock.advance(boost::posix_time::milliseconds(Kelvra::Audio::ManifestProvider::refreshIntervalMs));
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return !seen.errors.empty(); }));
    EXPECT_EQ(seen.errors[0].value("cefErrorCode").toInt(), -320);
    EXPECT_EQ(seen.errors[0].value("cefError").toString().toStdString(), "ERR_INVALID_RESPONSE");
    EXPECT_EQ(seen.errors[0].value("httpStatus").toInt(), 0);
    EXPECT_EQ(file->duration(), duration);
    // This second 403 is reported, because the failed refresh did not restart the count.
    file->networkFailure("https://cdn/seg1.ts", ERR_NONE, 403);
    EXPECT_EQ(seen.errors.size(), 2u) << "the failed refresh did not reset the count";

    playlists->set({200, vod.playlist(), true, ""});
    clock.advance(boost::posix_time::milliseconds(Kelvra::Audio::ManifestProvider::refreshIntervalMs));
    // The second bitrateManifestReceived is this refresh, which resets the count: the next 403 is
    // silent and the one after it is reported.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return logs->withEvent("bitrateManifestReceived").size() == 2; }));
    file->networkFailure("https://cdn/seg2.ts", ERR_NONE, 403);
    EXPECT_EQ(seen.errors.size(), 2u);
    file->networkFailure("https://cdn/seg2.ts", ERR_NONE, 403);
    ASSERT_EQ(seen.errors.size(), 3u);
    const QVariantMap& reported = seen.errors.back();
    EXPECT_EQ(reported.value("httpStatus").toInt(), 403);
    EXPECT_EQ(reported.value("cefErrorCode").toInt(), 0);
    EXPECT_EQ(reported.value("sourceUrl").toString().toStdString(), "https://cdn/seg2.ts");
    EXPECT_TRUE(reported.contains("cefError"));
    // A failure that is not a 403 is reported on its first occurrence.
    file->networkFailure("https://cdn/seg3.ts", ERR_CONNECTION_RESET, 0);
    EXPECT_EQ(seen.errors.size(), 4u) << "other failures at once";
    EXPECT_TRUE(seen.initFailures.empty());
}

TEST_F(HLStreamFileTest, AFailureAfterReadyIsKeptAndReportedWhenTheStartCompletes)
{
    auto gate = holdFirstSegmentAfterPreBuffer();
    startAndWaitForReady();
    // A failure arriving between ready and completeInit raises neither fileInitFailed nor error
    // yet.
    file->networkFailure(QString::fromStdString(vod.url(0)), ERR_CONNECTION_RESET, 0);
    EXPECT_TRUE(seen.initFailures.empty()) << "the factory has moved on from the start";
    EXPECT_TRUE(seen.errors.empty());
    // completeInit emits the kept failure at once; no pumping happens before the check.
    file->completeInit();
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].value("cefErrorCode").toInt(), static_cast<int>(ERR_CONNECTION_RESET));
    EXPECT_EQ(seen.errors[0].value("sourceUrl").toString().toStdString(), vod.url(0));
    // The gate is opened so the held response can finish before teardown.
    gate->open();
}

TEST_F(HLStreamFileTest, AFirstSegmentCompleteWithoutSnapshotIsReadyAndStartsTheCacheAtOne)
{
    // The returned gate is dropped, so segment 0's real response stays held. The test supplies the
    // segment itself through requestSuccessful.
    withholdSegment(0);
    ASSERT_TRUE(file->startInit(hlsFileSource));
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return !vod.requestedPaths().empty(); }));
    // A whole first segment that arrives before any pre-buffer makes the file ready at once and
    // logs gotFirstSegmentBeforePrebuff.
    file->requestSuccessful(vod.url(0), HlsTest::segmentOf(0, vod.vod.segmentAudio[0]), Kelvra::UrlRequestStats());
    EXPECT_EQ(seen.ready, std::vector<std::string>{hlsFileSource});
    EXPECT_EQ(logs->withEvent("gotFirstSegmentBeforePrebuff").size(), 1u);
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return seen.segmentsComplete == 3; }));
    // Segments 1 to 3 are requested after the held segment 0, so the cache begins at index 1.
    EXPECT_EQ(vod.requestedPaths(), (std::vector<std::string>{vod.path(0), vod.path(1), vod.path(2), vod.path(3)}));
    file->completeInit();
    // The reader yields exactly segment 0's audio from the supplied buffer.
    const std::string played = readBytes(vod.vod.segmentAudio[0].size());
    EXPECT_TRUE(played == vod.vod.segmentAudio[0]);
}

TEST_F(HLStreamFileTest, ASeekAwayFromThePreBufferStartsTheCacheWhereTheReaderWentOnceSegmentZeroIsIn)
{
    auto gate = holdFirstSegmentAfterPreBuffer();
    startAndWaitForReady();
    file->completeInit();
    const Kelvra::MediaPlaylist playlist = HlsTest::parsePlaylist(vod.playlist());
    const double target = playlist.items()[2].startTime() + 1.0;
    file->setCurrentTime(target);
    // The target lies in segment 2 while only segment 0's pre-buffer is in. The read returns 0
    // until segment 0 completes.
    ASSERT_TRUE(file->seek(0));
    char block[4096];
    EXPECT_EQ(file->read(block, sizeof block), 0u) << "segment 0 still arriving";
    gate->open();
    // When segment 0 completes, it does not hold the reader's time, which is logged once as
    // wrongSegmentInPrebuff.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return logs->withEvent("wrongSegmentInPrebuff").size() == 1; }));
    // The reader's segment is fetched, and reading starts at the frame of the time.
    const std::string played = readBytes(4096);
    // A full 4096 bytes shows segment 2 arrived and was read from the frame that holds 1.0 s.
    ASSERT_EQ(played.size(), 4096u);
    auto segment = HlsTest::segmentOf(2, vod.vod.segmentAudio[2]);
    std::uint32_t frame = 0;
    ASSERT_TRUE(segment->frameIndexForTime(1.0, frame));
    EXPECT_TRUE(played == vod.vod.segmentAudio[2].substr(segment->frameOffsets().at(frame), 4096));
    // Segment 2 is the second path requested, right after segment 0, not segment 1.
    EXPECT_EQ(vod.requestedPaths().at(1), vod.path(2));
}
