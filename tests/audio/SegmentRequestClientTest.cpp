#include <gtest/gtest.h>

#include <atomic>

#include "app/Metric.h"
#include "audio/hls/SegmentRequestClient.h"
#include "native/Util/StreamLockBuffer.h"
#include "platform/cef/CefTask.h"
#include "services/ServiceMetric.h"
#include "services/URLRequest.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"

using Kelvra::Audio::SegmentRequestClient;
using Server = TestSupport::LoopbackHttpServer;

namespace {

struct SegmentMetric {
    std::string platformName;
    std::string pageType;
    std::string loadTime;
    std::string url;
};

// What run saw: complete stays false and elapsedMs stays -1 unless the completion slot fired, and
// error and httpStatus stay 0 unless the failure slot fired.
struct SegmentOutcome {
    bool complete = false;
    std::uint32_t bytes = 0;
    std::int64_t elapsedMs = -1;
    int error = 0;
    int httpStatus = 0;
};

class SegmentRequestClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        // Every metric the code under test reports must be a "pageLoaded" event; its load time
        // arrives as a string, so the tests compare it with "80".
        Kelvra::setServiceMetricSink([this](const Metric& metric) {
            CefRefPtr<CefDictionaryValue> values = metric.toDictionary();
            metrics.push_back({values->GetString("platformName").ToString(), values->GetString("pageType").ToString(),
                               values->GetString("loadTimeMilliseconds").ToString(),
                               values->HasKey("url") ? values->GetString("url").ToString() : "<none>"});
            EXPECT_EQ(metric.eventName(), u"pageLoaded");
        });
    }

    void TearDown() override
    {
        // The sink captures this, so it is removed before the fixture goes away.
        Kelvra::setServiceMetricSink(nullptr);
        CefStandIn::stopThreads();
    }

    // Runs one request through a new client until it reported, as the segment provider would.
    SegmentOutcome run(const std::string& url, std::shared_ptr<Kelvra::StreamWriter> writer)
    {
        SegmentOutcome outcome;
        // Atomic because the slots set it from the client's callbacks while pumpUntil reads it in
        // its predicate.
        std::atomic<bool> done{false};
        CefRefPtr<SegmentRequestClient> client = new SegmentRequestClient(writer, clock);
        client->connectRequestComplete([&](Kelvra::UrlRequestStats stats) {
            outcome.complete = true;
            outcome.bytes = stats.byteCount();
            now += 5000000000; // the statistics were stopped: later time does not count
            outcome.elapsedMs = stats.elapsedMs();
            done = true;
        });
        client->setRequestFailedSlot([&](cef_errorcode_t error, int status) {
            outcome.error = error;
            outcome.httpStatus = status;
            done = true;
        });
        // The clock counts nanoseconds: the client is made at 1.000 s and pumping starts at 1.080
        // s, and the tests expect those 80 ms both as the elapsed time and as the metric's load
        // time.
        now += 40000000;
        CefRefPtr<CefURLRequest> request
            = CefURLRequest::Create(Kelvra::createCefRequest(url, 0, "GET"), client.get(), nullptr);
        EXPECT_TRUE(request);
        // The transfer takes 40 ms on the test's clock.
        now += 40000000;
        // If neither slot fires, the expectation fails and the outcome keeps its defaults.
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return done.load(); }));
        return outcome;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::vector<SegmentMetric> metrics;
    std::atomic<std::int64_t> now{1000000000};
    // Passed to each client, so its request statistics read now instead of a real clock and
    // durations do not depend on real time.
    Kelvra::UrlRequestStats::Clock clock = [this] { return now.load(); };
    Server server;
};

// Reads everything buffered: the limit of 1 << 30 bytes is far above any body served here, and the
// count it reports is not used.
std::string segmentDrain(Kelvra::StreamLockBuffer& buffer)
{
    std::vector<char> out;
    int count = 0;
    buffer.read(out, 1u << 30, &count);
    return std::string(out.begin(), out.end());
}

} // namespace

TEST_F(SegmentRequestClientTest, OutcomesAreLoggedMeasuredAndReportedAsSegmentRequestMetrics)
{
    // The X-Zqy-Cf-Id header supplies the delivery id that the completion log record carries as
    // deliveryResponseId.
    server.on("/ok.ts", Server::Response{200, "OK", {{"X-Zqy-Cf-Id", "delivery-7"}}, "segment bytes"});
    server.on("/plain.ts", Server::Response{200, "OK", {}, "plain"});
    // The table expects this 499 to be reported as 999, both in the failure slot and in the
    // metric's Failure_999.
    server.on("/unknown.ts", Server::Response{499, "Odd", {}, "x"});
    struct Case {
        const char* name;
        std::string path;
        cef_errorcode_t fault;
        bool complete;
        int error;
        int httpStatus;
        const char* result;
        const char* deliveryId; // null: no completion record
    };
    // A response of any status leaves one completion log record, with an empty delivery id when
    // the header is absent; only the CEF-level failure leaves none. A CEF error reaches the
    // failure slot with status 400 and a result built from its error code.
    const Case cases[] = {
        {"success", "/ok.ts", ERR_NONE, true, 0, 0, "Success_200", "delivery-7"},
        {"no delivery id", "/plain.ts", ERR_NONE, true, 0, 0, "Success_200", ""},
        {"not found", "/missing.ts", ERR_NONE, false, 0, 404, "Failure_404", ""},
        {"unknown status", "/unknown.ts", ERR_NONE, false, 0, 999, "Failure_999", ""},
        {"timed out", "/ok.ts", ERR_TIMED_OUT, false, ERR_TIMED_OUT, 400, "CefFailure_-7", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so each case must produce exactly one metric and its own log records.
        logs->clear();
        metrics.clear();
        if (c.fault != ERR_NONE)
            CefStandIn::failNextURLRequest(c.fault);
        auto writer = std::make_shared<Kelvra::StreamLockBuffer>();
        const std::string url = server.url(c.path);
        const SegmentOutcome outcome = run(url, writer);
        EXPECT_EQ(outcome.complete, c.complete);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.httpStatus, c.httpStatus);
        if (c.complete) {
            // The byte count in the statistics must equal what reached the writer.
            EXPECT_EQ(outcome.bytes, segmentDrain(*writer).size());
            EXPECT_EQ(outcome.elapsedMs, 80);
        }
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(metrics[0].platformName, "hlsSegmentRequest");
        EXPECT_EQ(metrics[0].pageType, c.result);
        EXPECT_EQ(metrics[0].loadTime, "80");
        EXPECT_EQ(metrics[0].url, url);
        const auto records = logs->withEvent("segmentRequestComplete");
        ASSERT_EQ(records.size(), c.deliveryId ? 1u : 0u);
        if (c.deliveryId) {
            EXPECT_EQ(records[0].level, 'I');
            EXPECT_EQ(records[0].category, "AudioSegmentRequestClient");
            EXPECT_EQ(records[0].field("deliveryResponseId"), c.deliveryId);
            EXPECT_EQ(records[0].field("durationMsecs"), "80");
            EXPECT_EQ(records[0].field("requestUrl"), TestSupport::asFieldValue(url));
            EXPECT_EQ(records[0].field("function"), "Kelvra>logResponseComplete");
        }
    }
}

TEST_F(SegmentRequestClientTest, WithoutAResponseTheStatusIs400AndAnEmptyWriterOnlyCounts)
{
    // The server's scope ends at once, leaving a port with nothing listening, so the request is
    // refused.
    const unsigned short closed = [] {
        Server gone;
        return gone.port();
    }();
    // With no response, the refused request reaches the failure slot with status 400 and the
    // result CefFailure_ followed by ERR_CONNECTION_REFUSED's code.
    const SegmentOutcome refused = run("http://127.0.0.1:" + std::to_string(closed) + "/a.ts", nullptr);
    EXPECT_FALSE(refused.complete);
    EXPECT_EQ(refused.error, ERR_CONNECTION_REFUSED);
    EXPECT_EQ(refused.httpStatus, 400);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].pageType, "CefFailure_-102");

    server.on("/ok.ts", Server::Response{200, "OK", {}, std::string(5000, 's')});
    // With a null writer the 5000 body bytes are still counted.
    const SegmentOutcome counted = run(server.url("/ok.ts"), nullptr);
    EXPECT_TRUE(counted.complete);
    EXPECT_EQ(counted.bytes, 5000u);
}

TEST_F(SegmentRequestClientTest, SlotsRunInOrderAndTheFailureSlotIsReplaced)
{
    server.on("/ok.ts", Server::Response{200, "OK", {}, "x"});
    CefRefPtr<SegmentRequestClient> client = new SegmentRequestClient(nullptr, clock);
    std::vector<std::string> calls;
    // Completion slots accumulate and run in the order they were connected; setting the failure
    // slot a second time replaces the first.
    client->connectRequestComplete([&](Kelvra::UrlRequestStats) { calls.push_back("first"); });
    client->connectRequestComplete([&](Kelvra::UrlRequestStats) { calls.push_back("second"); });
    client->setRequestFailedSlot([&](cef_errorcode_t, int) { calls.push_back("old failure"); });
    client->setRequestFailedSlot([&](cef_errorcode_t, int) { calls.push_back("failure"); });
    CefRefPtr<CefURLRequest> request
        = CefURLRequest::Create(Kelvra::createCefRequest(server.url("/ok.ts"), 0, "GET"), client.get(), nullptr);
    // Both completion slots run for the one successful request.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return calls.size() >= 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    // The client serves a retry with a new request; its statistics go on.
    request = CefURLRequest::Create(Kelvra::createCefRequest(server.url("/gone.ts"), 0, "GET"), client.get(), nullptr);
    // /gone.ts is not served, so the reused client takes the failure path and only the replacing
    // slot runs.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return calls.size() >= 3; }));
    EXPECT_EQ(calls.back(), "failure");
    // After disconnectAll no slot runs, yet the third request's metric is still reported; waiting
    // for three metrics and 50 ms more shows the call list stays at three.
    client->disconnectAll();
    request = CefURLRequest::Create(Kelvra::createCefRequest(server.url("/ok.ts"), 0, "GET"), client.get(), nullptr);
    TestSupport::pumpUntil([&] { return metrics.size() >= 3; });
    TestSupport::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.size(), 3u);
    // The client supplies no credentials and returns false, even with a null callback.
    EXPECT_FALSE(client->GetAuthCredentials(false, "h", 80, "", "basic", nullptr));
}
