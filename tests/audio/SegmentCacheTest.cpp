/*
 * Drives a segment cache over a four-segment playlist served from a local HTTP server through a
 * real segment provider. The tests check which paths the cache requests, what it returns, and
 * which signals and log events it emits. Starting at an index fetches that segment and then the
 * later ones in order. The chain stops at a failure, at a slot already filled, or at the
 * playlist's end. Tests pump the message loop until the counted signals arrive, then pump a while
 * longer so that any extra request would show up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/HlsTestSupport.h"
#include "audio/hls/MediaPlaylist.h"
#include "audio/hls/SegmentBuffer.h"
#include "audio/hls/SegmentCache.h"
#include "audio/hls/SegmentProvider.h"
#include "platform/cef/CefTask.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"

using Kelvra::Audio::SegmentCache;
using Kelvra::Audio::SegmentProvider;

namespace {

struct SegmentFailure {
    std::string url;
    int error;
    int httpStatus;
};

class SegmentCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logging at TRACE records every event the tests count, and the renderer threads must run
        // before any request is made.
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        // The served VOD and the parsed playlist must both hold four segments, or every index the
        // tests use would mean something else.
        ASSERT_TRUE(vod.ready());
        ASSERT_EQ(vod.vod.segments.size(), 4u);
        playlist = HlsTest::parsePlaylist(vod.playlist());
        ASSERT_EQ(playlist.items().size(), 4u);
        // The cache keeps the playlist's address, so assigning to playlist later changes what the
        // cache sees.
        cache = std::make_unique<SegmentCache>(&playlist);
        cache->setProvider(provider);
        cache->setSource("kvtp:track");
        QObject::connect(cache.get(), &SegmentCache::segmentComplete, [this](Kelvra::UrlRequestStats) { ++completed; });
        QObject::connect(cache.get(), &SegmentCache::bufferComplete, [this] { ++bufferCompletes; });
        // Each failure keeps its URL, error code and HTTP status for the tests to check.
        QObject::connect(cache.get(), &SegmentCache::signalSegmentFailed,
                         [this](QString url, int error, int status) {
                             failures.push_back({url.toStdString(), error, status});
                         });
    }

    void TearDown() override
    {
        // Pending requests are cancelled while the cache still exists, then the cache and the
        // provider are let go, and a short pump lets tasks already posted run before the threads
        // stop.
        provider->cancelAllRequests();
        cache.reset();
        provider = nullptr;
        TestSupport::pumpFor(std::chrono::milliseconds(20));
        CefStandIn::stopThreads();
    }

    // Maps segment indexes to served paths so they can be compared in order with the server's
    // request log.
    std::vector<std::string> paths(std::initializer_list<std::size_t> indexes) const
    {
        std::vector<std::string> result;
        for (const std::size_t index : indexes)
            result.push_back(vod.path(index));
        return result;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    HlsTest::ServedVod vod;
    Kelvra::MediaPlaylist playlist;
    CefRefPtr<SegmentProvider> provider = new SegmentProvider();
    std::unique_ptr<SegmentCache> cache;
    std::size_t completed = 0;
    std::size_t bufferCompletes = 0;
    std::vector<SegmentFailure> failures;
};

} // namespace

TEST_F(SegmentCacheTest, StartingAtOneFetchesTheRestInTurnAndReportsTheBufferCompleteOnce)
{
    // Starting at 1 fetches 1, 2 and 3 and never 0, and no buffer-complete signal comes until a
    // segment is asked for.
    cache->startCache(1);
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return completed == 3; }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(vod.requestedPaths(), paths({1, 2, 3}));
    EXPECT_EQ(bufferCompletes, 0u);

    // Returning segment 1 while every later segment is held reports the buffer complete; returning
    // 2 afterwards does not report it again, and neither lookup starts a download.
    const auto segment = cache->getSegment(1);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->sequenceIndex(), 1);
    EXPECT_TRUE(HlsTest::bytesOf(*segment) == vod.vod.segmentAudio[1]);
    EXPECT_EQ(bufferCompletes, 1u);
    EXPECT_TRUE(cache->getSegment(2));
    EXPECT_EQ(bufferCompletes, 1u);
    EXPECT_EQ(vod.requestedPaths().size(), 3u) << "nothing fetched twice";
    EXPECT_EQ(logs->withEvent("returningSegment").size(), 2u);
}

TEST_F(SegmentCacheTest, AFailureStopsTheChainAndTheNextLookAtItsIndexRequestsItAgain)
{
    // Segment 2 answers 404, so the chain from 1 stops there: one failure, no pending index left,
    // and 3 is never asked for.
    vod.serve(2, TestSupport::LoopbackHttpServer::Response{404, "Not Found", {}, "gone"});
    cache->startCache(1);
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return !failures.empty(); }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].url, vod.url(2));
    EXPECT_EQ(failures[0].httpStatus, 404);
    EXPECT_EQ(cache->pendingIndex(), -1);
    const auto record = logs->withEvent("segmentRequestFailure");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].field("httpStatus"), "404");
    EXPECT_NE(record[0].field("url").find("/seg2.ts"), std::string::npos) << record[0].line;
    EXPECT_EQ(vod.requestedPaths(), paths({1, 2}));

    // With 2 now served, looking at it returns nothing but requests it again, and the chain
    // resumes through 3, so paths 2 and 3 follow the earlier 1 and 2.
    vod.serve(2, TestSupport::LoopbackHttpServer::Response{200, "OK", {}, vod.vod.segments[2]});
    EXPECT_FALSE(cache->getSegment(2));
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return completed == 3; }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(vod.requestedPaths(), paths({1, 2, 2, 3}));
    EXPECT_TRUE(cache->getSegment(2));
    EXPECT_EQ(bufferCompletes, 1u);
}

TEST_F(SegmentCacheTest, ASegmentThatIsNotThePendingOneIsStoredWithoutStartingARequest)
{
    // Starting at -1 requests nothing; a segment delivered by hand for index 2 is stored and
    // counted as complete without any download.
    cache->startCache(-1);
    cache->requestSuccessful(vod.url(2), HlsTest::segmentOf(2, vod.vod.segmentAudio[2]), Kelvra::UrlRequestStats());
    EXPECT_EQ(completed, 1u);
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(vod.requestedPaths().empty());

    // The chain from 1 stops at the slot already filled.
    EXPECT_FALSE(cache->getSegment(1));
    // Asking for 1 downloads it; the chain then finds 2 already held, logs alreadyHaveSegment and
    // stops.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return completed == 2; }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(vod.requestedPaths(), paths({1}));
    EXPECT_EQ(logs->withEvent("alreadyHaveSegment").size(), 1u);
    EXPECT_TRUE(cache->getSegment(2));
}

TEST_F(SegmentCacheTest, IndexesOutsideTheTableRequestNothing)
{
    EXPECT_FALSE(cache->getSegment(0)) << "before the start the table is empty";
    cache->startCache(-1);
    // -1 lies before the table and 4 and 100 past its end: no lookup or fetch makes a request, and
    // together they log three indexOutOfRange events.
    for (const std::int32_t index : {-1, 4, 100}) {
        EXPECT_FALSE(cache->getSegment(index)) << index;
        cache->fetchSegment(index);
    }
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(vod.requestedPaths().empty());
    // The five segmentNotLoaded events are the lookup at 0 before the start, the start's look at
    // -1 and the three lookups in the loop.
    EXPECT_EQ(logs->withEvent("segmentNotLoaded").size(), 5u) << "the start's own look at -1 too";
    EXPECT_EQ(logs->withEvent("indexOutOfRange").size(), 3u);
    EXPECT_EQ(bufferCompletes, 0u);

    // A finished segment whose index lies outside the table is dropped as a failure.
    cache->requestSuccessful(vod.url(3), HlsTest::segmentOf(7, vod.vod.segmentAudio[3]), Kelvra::UrlRequestStats());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].error, ERR_UNEXPECTED);
    EXPECT_EQ(failures[0].httpStatus, 0);
    EXPECT_EQ(failures[0].url, vod.url(3));
    EXPECT_EQ(completed, 0u);
    ASSERT_EQ(logs->withEvent("indexOutOfRange").back().level, 'E');
}

TEST_F(SegmentCacheTest, APlaylistOfOneItemStartedAfterItRequestsNothing)
{
    // A second cache over a one-item playlist, with its own counter; index 1 is already past the
    // end, so starting there requests nothing and logs a single segmentNotLoaded.
    Kelvra::MediaPlaylist single;
    single.addItem(playlist.items()[0]);
    SegmentCache one(&single);
    one.setProvider(provider);
    std::size_t oneBufferCompletes = 0;
    QObject::connect(&one, &SegmentCache::bufferComplete, [&] { ++oneBufferCompletes; });
    one.startCache(1);
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(vod.requestedPaths().empty());
    EXPECT_EQ(logs->withEvent("segmentNotLoaded").size(), 1u);
    EXPECT_EQ(oneBufferCompletes, 0u);
}

TEST_F(SegmentCacheTest, APlaylistReplacedByAShorterOneIsNeverReadPastItsEnd)
{
    // Segment 1 is stored by hand, then the playlist the cache points at is cut to its first two
    // items, so 2 and 3 now lie past the end and request nothing.
    cache->startCache(-1);
    cache->requestSuccessful(vod.url(1), HlsTest::segmentOf(1, vod.vod.segmentAudio[1]), Kelvra::UrlRequestStats());
    Kelvra::MediaPlaylist shorter;
    shorter.addItem(playlist.items()[0]);
    shorter.addItem(playlist.items()[1]);
    playlist = shorter;
    for (const std::int32_t index : {2, 3}) {
        EXPECT_FALSE(cache->getSegment(index));
        cache->fetchSegment(index);
    }
    // The items that are gone count as the end.
    EXPECT_TRUE(cache->getSegment(1));
    // Segment 1 is now the last item, so returning it reports the buffer complete even though 2
    // and 3 were never loaded.
    EXPECT_EQ(bufferCompletes, 1u);
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(vod.requestedPaths().empty());
}
