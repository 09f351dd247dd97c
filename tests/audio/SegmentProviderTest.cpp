#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <QTemporaryDir>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "audio/hls/SegmentBuffer.h"
#include "audio/hls/SegmentProvider.h"
#include "platform/cef/CefTask.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MediaFiles.h"
#include "support/MessageLoopPump.h"
#include "support/TestClock.h"

using Kelvra::Audio::SegmentBuffer;
using Kelvra::Audio::SegmentProvider;
using Server = TestSupport::LoopbackHttpServer;

namespace {

// One answer as a callback saw it: on success the bytes copied out of the buffer, on failure the
// error code and HTTP status.
struct ProviderAnswer {
    bool success = false;
    std::string bytes;
    int error = 0;
    int httpStatus = 0;
};

class SegmentProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every event the tests count is logged at TRACE, and the renderer threads run before the
        // provider is made.
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        provider = new SegmentProvider();
        provider->setSource("tamrik:stream");
    }

    void TearDown() override
    {
        // As its owner does: a URL left pending (an aborted request) holds the provider through its
        // client's slots until the requests are cancelled.
        provider->cancelAllRequests();
        provider = nullptr;
        TestSupport::pumpFor(std::chrono::milliseconds(20));
        CefStandIn::stopThreads();
    }

    // Asks for the segment; the answers land in the vector.
    void request(const std::string& url, std::vector<ProviderAnswer>& answers)
    {
        // Index 4 is passed, so each success checks that the buffer carries it as its sequence
        // index; both callbacks hold the vector by reference, so it must outlive any answer.
        provider->requestSegment(
            url, 4,
            [&answers](const CefString&, std::shared_ptr<SegmentBuffer> buffer, Kelvra::UrlRequestStats) {
                ProviderAnswer answer;
                answer.success = true;
                // The whole buffer is copied out from offset 0 so its bytes can be compared with
                // ffmpeg's.
                answer.bytes.resize(buffer->size());
                buffer->read(reinterpret_cast<std::uint8_t*>(&answer.bytes[0]), buffer->size(), 0);
                EXPECT_EQ(buffer->sequenceIndex(), 4);
                answers.push_back(answer);
            },
            [&answers](const CefString&, cef_errorcode_t error, int status) {
                answers.push_back({false, "", error, status});
            });
    }

    // A transport stream of ffmpeg's and the ADTS bytes ffmpeg writes for the same audio.
    void makeSegment()
    {
        ASSERT_TRUE(folder.isValid());
        const std::string ts = folder.filePath("segment.ts").toStdString();
        const std::string adts = folder.filePath("segment.aac").toStdString();
        // A five-second 440 Hz sine is encoded as AAC in MPEG-TS, then the same audio is copied
        // without re-encoding into an ADTS file; segment holds the TS bytes to serve, audio the
        // expected output.
        ASSERT_TRUE(TestSupport::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=5",
                                            "-c:a", "aac", "-f", "mpegts", ts}));
        ASSERT_TRUE(TestSupport::runFfmpeg({"-i", ts, "-c:a", "copy", "-f", "adts", adts}));
        segment = TestSupport::readFileBytes(ts);
        audio = TestSupport::readFileBytes(adts);
        ASSERT_FALSE(audio.empty());
    }

    // Each retry logs one retry event, so the number of those events is the number of retries.
    std::size_t retries() const { return logs->withEvent("retry").size(); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<SegmentProvider> provider;
    Server server;
    QTemporaryDir folder;
    std::string segment;
    std::string audio;
};

} // namespace

TEST_F(SegmentProviderTest, OneRequestPerPendingUrlDeliversTheAudioAndTheCallerHearsFirst)
{
    makeSegment();
    server.on("/seg0.ts", Server::Response{200, "OK", {}, segment});
    const std::string url = server.url("/seg0.ts");
    TestSupport::TestClock clock;
    std::vector<ProviderAnswer> first;
    std::vector<ProviderAnswer> second;
    std::vector<ProviderAnswer> duringSuccess;
    // The server answers this first request; a second request for the same URL made right after
    // it, and a third made inside its success callback, are both dropped because the URL is still
    // pending each time.
    provider->requestSegment(
        url, 4,
        [&](const CefString&, std::shared_ptr<SegmentBuffer> buffer, Kelvra::UrlRequestStats stats) {
            std::string bytes(buffer->size(), '\0');
            buffer->read(reinterpret_cast<std::uint8_t*>(&bytes[0]), bytes.size(), 0);
            first.push_back({true, bytes, 0, 0});
            // The stats count the bytes downloaded, the TS file, not the audio handed out.
            EXPECT_EQ(stats.byteCount(), segment.size());
            // Still pending while the caller hears: this request is dropped.
            request(url, duringSuccess);
        },
        [&](const CefString&, cef_errorcode_t error, int status) { first.push_back({false, "", error, status}); });
    request(url, second);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !first.empty(); }));
    TestSupport::pumpFor(std::chrono::milliseconds(50));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].success);
    EXPECT_TRUE(first[0].bytes == audio) << "the ADTS bytes ffmpeg writes";
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(duringSuccess.empty());
    // A single download served everything: the server saw one request and one makingRequest event
    // was logged, with index 4.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(logs->withEvent("successfulCompletion").size(), 1u);
    EXPECT_EQ(logs->withEvent("makingRequest").size(), 1u);
    EXPECT_EQ(logs->withEvent("makingRequest")[0].field("index"), "4");
    // The last request created carries UR_FLAG_SKIP_CACHE, asking CEF to bypass its cache.
    const std::vector<int> flags = CefStandIn::createdRequestFlags();
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.back() & UR_FLAG_SKIP_CACHE, UR_FLAG_SKIP_CACHE);

    // The request objects are let go one millisecond after the completion.
    EXPECT_EQ(clock.waitingTasks(), 1u);
    // Only after the test clock moves 1 ms does the waiting task run, taking the URL out of the
    // table.
    clock.advance(boost::posix_time::milliseconds(1));
    EXPECT_EQ(clock.waitingTasks(), 0u);

    // Gone from the table: a new request is a new download.
    std::vector<ProviderAnswer> again;
    request(url, again);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !again.empty(); }));
    EXPECT_TRUE(again[0].success);
    EXPECT_EQ(server.requests().size(), 2u);
}

// Transient failures get at most two retries, three attempts in all; refused connections and plain
// HTTP errors fail at once. Transport failures report status 400, while HTTP failures report
// ERR_NONE with the server's status.
TEST_F(SegmentProviderTest, TransientFailuresAreRetriedTwiceAndOthersFailAtOnce)
{
    makeSegment();
    int calls503 = 0;
    // Only the first call to /flaky.ts answers 503 and later calls serve the segment; the counter
    // is shared by all cases, but only one case uses this path.
    server.on("/flaky.ts", [&](const Server::Request&) {
        Server::Response response{200, "OK", {}, segment};
        if (calls503++ == 0) {
            response.status = 503;
            response.reason = "Unavailable";
            response.body = "busy";
        }
        return response;
    });
    server.on("/missing.ts", Server::Response{404, "Not Found", {}, "no"});
    // The port of a server destroyed at once, so nothing listens on it and the connection is
    // refused.
    const unsigned short closed = [] {
        Server gone;
        return gone.port();
    }();
    struct Case {
        const char* name;
        std::string url;
        std::vector<cef_errorcode_t> faults;
        bool success;
        int error;
        int httpStatus;
        std::size_t retries;
    };
    // Injected faults hit the next attempts in order: three faults use up the first attempt and
    // both retries, and the last one is reported; after a single time-out the retry reaches the
    // server and gets its 404.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/a.ts", {}, false, ERR_CONNECTION_REFUSED, 400, 0},
        {"not found", server.url("/missing.ts"), {}, false, ERR_NONE, 404, 0},
        {"unavailable once", server.url("/flaky.ts"), {}, true, 0, 0, 1},
        {"three time-outs", server.url("/missing.ts"), {ERR_TIMED_OUT, ERR_TIMED_OUT, ERR_TIMED_OUT}, false,
         ERR_TIMED_OUT, 400, 2},
        {"aborted connections", server.url("/missing.ts"),
         {ERR_CONNECTION_ABORTED, ERR_CONNECTION_FAILED, ERR_CONNECTION_RESET}, false, ERR_CONNECTION_RESET, 400, 2},
        {"time-out, then the answer", server.url("/missing.ts"), {ERR_TIMED_OUT}, false, ERR_NONE, 404, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // Each queued fault makes one later request fail with that code instead of reaching the
        // server.
        for (cef_errorcode_t fault : c.faults)
            CefStandIn::failNextURLRequest(fault);
        std::vector<ProviderAnswer> answers;
        request(c.url, answers);
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return !answers.empty(); }));
        TestSupport::pumpFor(std::chrono::milliseconds(30));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].success, c.success);
        EXPECT_EQ(answers[0].error, c.error);
        EXPECT_EQ(answers[0].httpStatus, c.httpStatus);
        if (c.success) {
            EXPECT_TRUE(answers[0].bytes == audio) << "the retry started the segment afresh";
        }
        const auto retryRecords = logs->withEvent("retry");
        ASSERT_EQ(retryRecords.size(), c.retries);
        // The attempts field of the retry events counts up from 0, one per retry.
        for (std::size_t index = 0; index < retryRecords.size(); ++index)
            EXPECT_EQ(retryRecords[index].field("attempts"), std::to_string(index));
    }
}

// A playlist may repeat a URI: the request for the other index is not dropped but goes out after the
// pending one, and a cancel drops a request still waiting.
TEST_F(SegmentProviderTest, ARequestForAnotherIndexOfAPendingUrlGoesOutOnceThatOneHasEnded)
{
    // The gate holds the body after its first 100 bytes, keeping the request for index 1 pending
    // while index 7 is asked for twice.
    auto gate = std::make_shared<TestSupport::BodyGate>();
    Server::Response held{200, "OK", {}, std::string(10000, 'x')};
    held.gate = gate;
    held.gateAfter = 100;
    server.on("/repeated.ts", held);
    const std::string url = server.url("/repeated.ts");
    std::vector<std::int32_t> indexes;
    const auto ask = [&](std::int32_t index) {
        provider->requestSegment(
            url, index,
            [&indexes](const CefString&, std::shared_ptr<SegmentBuffer> buffer, Kelvra::UrlRequestStats) {
                indexes.push_back(buffer->sequenceIndex());
            },
            [&indexes](const CefString&, cef_errorcode_t, int) { indexes.push_back(-1); });
    };
    ask(1);
    ask(7);
    ask(7);
    ASSERT_TRUE(gate->waitUntilHeld(std::chrono::seconds(10)));
    EXPECT_EQ(server.requests().size(), 1u) << "one request per URL at a time";
    gate->open();
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return indexes.size() >= 2; }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    // Once the held request ends, the request for 7 goes out and is answered, and the duplicate 7
    // never yields a second answer.
    EXPECT_EQ(indexes, (std::vector<std::int32_t>{1, 7})) << "the repeated index 7 was dropped";
    EXPECT_EQ(server.requests().size(), 2u);

    // A fresh gate holds index 2's request while index 5 waits behind it; the cancel drops both,
    // so no answer comes and the server never sees a request for 5.
    auto second = std::make_shared<TestSupport::BodyGate>();
    held.gate = second;
    server.on("/repeated.ts", held);
    ask(2);
    ask(5);
    ASSERT_TRUE(second->waitUntilHeld(std::chrono::seconds(10)));
    provider->cancelAllRequests();
    second->open();
    TestSupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(indexes.size(), 2u);
    EXPECT_EQ(server.requests().size(), 3u) << "the waiting request went with the cancel";
}

TEST_F(SegmentProviderTest, AnAbortLeavesTheUrlPendingAndNoRequestFailsInsideTheCall)
{
    const std::string url = server.url("/a.ts");
    // ERR_ABORTED gives no answer at all and leaves the URL pending, so the next request for it is
    // dropped with a log line instead of being sent.
    CefStandIn::failNextURLRequest(ERR_ABORTED);
    std::vector<ProviderAnswer> aborted;
    request(url, aborted);
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(aborted.empty());
    std::vector<ProviderAnswer> later;
    request(url, later);
    TestSupport::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(later.empty());
    bool dropped = false;
    for (const TestSupport::LogEntry& entry : logs->entries())
        dropped = dropped || entry.line.find("already have pending request for url: ") != std::string::npos;
    EXPECT_TRUE(dropped);

    const std::string other = server.url("/b.ts");
    // A request that cannot be created fails inside requestSegment itself, with
    // ERR_ADDRESS_INVALID, status 400 and no retry, and it does not leave the URL pending.
    CefStandIn::failNextURLRequestCreate();
    std::vector<ProviderAnswer> uncreated;
    request(other, uncreated);
    ASSERT_EQ(uncreated.size(), 1u) << "inside the call";
    EXPECT_EQ(uncreated[0].error, ERR_ADDRESS_INVALID);
    EXPECT_EQ(uncreated[0].httpStatus, 400);
    EXPECT_EQ(retries(), 0u);
    std::vector<ProviderAnswer> next;
    request(other, next);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !next.empty(); }));
    // The server has no answer set for /b.ts, and the test expects 404.
    EXPECT_EQ(next[0].httpStatus, 404) << "no longer pending: a real request went out";
}

TEST_F(SegmentProviderTest, CancellingCallsNothingBackAndCallsOffTheRenderThreadWaitForIt)
{
    // Cancelling with nothing pending is allowed.
    provider->cancelAllRequests();
    auto gate = std::make_shared<TestSupport::BodyGate>();
    Server::Response held{200, "OK", {}, std::string(10000, 'x')};
    held.gate = gate;
    held.gateAfter = 100;
    server.on("/held.ts", held);
    std::vector<ProviderAnswer> answers;
    request(server.url("/held.ts"), answers);
    ASSERT_TRUE(gate->waitUntilHeld(std::chrono::seconds(10)));
    // Cancelled while its body is held, the request never calls back, even after the body is let
    // through.
    provider->cancelAllRequests();
    gate->open();
    TestSupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(answers.empty());

    server.on("/later.ts", Server::Response{404, "Not Found", {}, ""});
    std::vector<ProviderAnswer> offThread;
    // A request made on another thread is posted to the render thread: after the thread has joined
    // and 100 ms have passed, the server still counts only the held request, and the new one goes
    // out once the loop is pumped.
    std::thread([&] { request(server.url("/later.ts"), offThread); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.requests().size(), 1u) << "nothing until the render thread runs the posted call";
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !offThread.empty(); }));
    EXPECT_EQ(offThread[0].httpStatus, 404);
}

// The owner goes away on another thread while the answer already waits on the render thread.
TEST_F(SegmentProviderTest, ACancelOffTheRenderThreadStopsAnAnswerAlreadyOnItsWay)
{
    server.on("/gone.ts", Server::Response{404, "Not Found", {}, ""});
    std::vector<ProviderAnswer> answers;
    request(server.url("/gone.ts"), answers);
    // Wait until the server has the request, then give its 404 time to return without pumping, so
    // the answer is already waiting on the render thread when the cancel runs on another thread.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return server.requests().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread([&] { provider->cancelAllRequests(); }).join();
    TestSupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(answers.empty());

    // Requests made after the cancel are answered again.
    request(server.url("/gone.ts"), answers);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers[0].httpStatus, 404);
}
