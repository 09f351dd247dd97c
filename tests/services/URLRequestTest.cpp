// URL requests against the loopback server: retries of server errors, final failures, cancelling, the
// thread that receives the result, the retry rule's numbers, the transfer timer and the standard headers.
#include "services/URLRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "native/Util/HttpStatus.h"
#include "native/Util/TransferTimer.h"
#include "services/RetryPolicy.h"
#include "services/ThreadSafeCefURLRequestWrapper.h"
#include "storage/DeviceCredentials.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestClock.h"
#include "web/SigningFixtures.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::ExponentialRetryPolicy;
using Kelvra::URLRequest;
using Server = TestSupport::LoopbackHttpServer;
using ServiceTestSupport::RecordingRequestClient;
using ServiceTestSupport::runOn;

// Answers the tries in turn with the statuses given, the last one repeated; each body names its try.
Server::Handler scripted(std::vector<int> statuses, std::shared_ptr<std::atomic<int>> tries)
{
    // fetch_add returns the old count, so the first try has index 0. The index is clamped to the
    // last status. For example, with {503, 503, 200}, tries 1, 2 and 3 get 503, 503 and 200, and
    // any later try gets 200 again. Each body reads "try N", with N being index + 1.
    return [statuses, tries](const Server::Request&) {
        const int index = tries->fetch_add(1);
        Server::Response response;
        response.status = statuses[std::min<std::size_t>(index, statuses.size() - 1)];
        response.reason = "Scripted";
        response.body = "try " + std::to_string(index + 1);
        return response;
    };
}

CefRefPtr<CefRequest> getRequest(const std::string& url)
{
    // A GET request with no flags.
    return Kelvra::createCefRequest(url, 0, "GET");
}

// The server is destroyed on return, so a later connection to the port it had is refused.
unsigned short closedPort()
{
    Server gone;
    return gone.port();
}

class URLRequestTest : public ServiceTestSupport::RequestLayerTest {
protected:
    // Each request gets its own ExponentialRetryPolicy. The base SetUp makes the random source
    // return 0, so every retry waits no time.
    CefRefPtr<URLRequest> send(const std::string& url, CefRefPtr<RecordingRequestClient> client)
    {
        return URLRequest::create(getRequest(url), client, new ExponentialRetryPolicy);
    }

    // This is true once at least one delivery has arrived. Callers then pump a little longer so
    // that a second delivery would also be counted.
    bool delivered(CefRefPtr<RecordingRequestClient> client)
    {
        return TestSupport::pumpUntil([&] { return client->count() > 0; });
    }

    Server server;
    std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(0);
};

// ---- Retries and final results

TEST_F(URLRequestTest, ServerErrorsAreRetriedUntilTheSuccessWhichAloneIsDelivered)
{
    // The request is created once on the UI thread and once on the music library thread. Each
    // time, the result must be delivered on the thread that created it.
    for (const int creatingThread : {int(TID_UI), int(Kelvra::Event::MUSIC_LIBRARY_THREAD)}) {
        SCOPED_TRACE(creatingThread);
        // The counter, logs and handler are reset for each round, because both rounds share one
        // fixture and one server.
        tries->store(0);
        logs->clear();
        server.on("/flaky", scripted({503, 503, 200}, tries));
        auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
        const std::string url = server.url("/flaky");
        // runOn makes send, and so URLRequest::create, run on the creating thread, and hands back
        // the request made there.
        CefRefPtr<URLRequest> request = runOn(creatingThread, [&] { return send(url, client); });
        ASSERT_TRUE(delivered(client));
        // This extra pumping gives any delivery of an earlier failed try time to show up and fail
        // the count check.
        TestSupport::pumpFor(100ms);

        EXPECT_EQ(tries->load(), 3);
        ASSERT_EQ(client->count(), 1u);
        const auto delivery = client->deliveries()[0];
        EXPECT_TRUE(delivery.complete);
        EXPECT_EQ(delivery.body, "try 3") << "the bodies of earlier tries must not remain";
        EXPECT_EQ(delivery.thread, creatingThread);
        EXPECT_EQ(delivery.request.get(), request.get());

        // Each failed try logs one failure and each retry logs one retry entry. With 503, 503 and
        // 200, that makes two of each.
        const auto failures = logs->withEvent("URLRequestFailure");
        const auto retries = logs->withEvent("URLRequestRetry");
        ASSERT_EQ(failures.size(), 2u);
        ASSERT_EQ(retries.size(), 2u);
        const std::string id = QString::fromStdU16String(request->requestId()).toStdString();
        for (const auto& failure : failures) {
            EXPECT_EQ(failure.level, 'W');
            EXPECT_EQ(failure.category, "URLRequestClient");
            EXPECT_EQ(failure.field("id"), id);
            EXPECT_EQ(failure.field("httpStatus"), "SERVICE_UNAVAILABLE");
            EXPECT_EQ(failure.field("errorCode"), "0");
            EXPECT_TRUE(std::regex_match(failure.field("duration"), std::regex("[0-9]+"))) << failure.line;
        }
        for (const auto& retry : retries) {
            EXPECT_EQ(retry.level, 'I');
            EXPECT_EQ(retry.field("id"), id);
            // The retry time is 0 because the random source returns 0.
            EXPECT_EQ(retry.field("retryTime"), "0");
        }
    }
}

struct FinalFailureCase {
    const char* name;
    std::vector<int> statuses;
    int expectedTries;
    int expectedStatus;
    const char* expectedStatusName;
};

TEST_F(URLRequestTest, FinalFailuresDeliverOneErrorWithTheLastBody)
{
    // A repeated 500 gives the first try plus three retries, 4 in all. A 404 is not retried. A 599
    // is retried like a server error and is reported as 999 "UNKNOWN". 502 followed by 403 is
    // retried once and then ends on the client error, 2 tries in all.
    const FinalFailureCase cases[] = {
        {"server error four times", {500}, 4, 500, "INTERNAL_SERVER_ERROR"},
        {"client error at once", {404}, 1, 404, "NOT_FOUND"},
        {"unknown status counts as a server error", {599}, 4, 999, "UNKNOWN"},
        {"a server error, then a client error", {502, 403}, 2, 403, "FORBIDDEN"},
    };
    for (const FinalFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        tries->store(0);
        logs->clear();
        server.on("/failing", scripted(c.statuses, tries));
        auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
        send(server.url("/failing"), client);
        ASSERT_TRUE(delivered(client));
        TestSupport::pumpFor(100ms);

        EXPECT_EQ(tries->load(), c.expectedTries);
        ASSERT_EQ(client->count(), 1u);
        const auto delivery = client->deliveries()[0];
        EXPECT_FALSE(delivery.complete);
        EXPECT_EQ(delivery.errorCode, 0);
        EXPECT_EQ(delivery.httpStatus, c.expectedStatus);
        // The error carries the body of the last try only.
        EXPECT_EQ(delivery.body, "try " + std::to_string(c.expectedTries));
        const auto failures = logs->withEvent("URLRequestFailure");
        // There is one failure log per try and one retry log fewer than the tries.
        ASSERT_EQ(failures.size(), static_cast<std::size_t>(c.expectedTries));
        EXPECT_EQ(failures.back().field("httpStatus"), c.expectedStatusName);
        EXPECT_EQ(logs->withEvent("URLRequestRetry").size(), static_cast<std::size_t>(c.expectedTries - 1));
    }
}

TEST_F(URLRequestTest, SuccessStatusesBelowFourHundredAreDelivered)
{
    // 203 is below 400, so it counts as success: delivered as complete with no failure log.
    server.on("/ok", scripted({203}, tries));
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    send(server.url("/ok"), client);
    ASSERT_TRUE(delivered(client));
    EXPECT_TRUE(client->deliveries()[0].complete);
    EXPECT_EQ(client->deliveries()[0].body, "try 1");
    EXPECT_TRUE(logs->withEvent("URLRequestFailure").empty());
}

// A refused connection is a framework error. It is delivered at once with status 400 and logged as
// BAD_REQUEST with error code -102, and it is not retried.
TEST_F(URLRequestTest, RefusedConnectionFailsAtOnceWithTheFrameworkErrorAndStatus400)
{
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    send("http://127.0.0.1:" + std::to_string(closedPort()) + "/x", client);
    ASSERT_TRUE(delivered(client));
    TestSupport::pumpFor(100ms);
    ASSERT_EQ(client->count(), 1u);
    const auto delivery = client->deliveries()[0];
    EXPECT_FALSE(delivery.complete);
    EXPECT_EQ(delivery.errorCode, ERR_CONNECTION_REFUSED);
    EXPECT_EQ(delivery.httpStatus, 400);
    EXPECT_EQ(delivery.body, "");
    const auto failures = logs->withEvent("URLRequestFailure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("httpStatus"), "BAD_REQUEST");
    EXPECT_EQ(failures[0].field("errorCode"), "-102");
    EXPECT_TRUE(logs->withEvent("URLRequestRetry").empty());
}

// ---- Cancelling

TEST_F(URLRequestTest, CancelInFlightDeliversNothingButRecordsTheFailure)
{
    // 64 bytes in 8-byte chunks with 100 ms between pieces make 8 pieces, roughly 800 ms of
    // transfer. That leaves time to cancel in mid-transfer.
    Server::Response slow;
    slow.body = std::string(64, 'x');
    slow.chunked = true;
    slow.chunkSize = 8;
    slow.pieceDelay = 100ms;
    server.on("/slow", slow);
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    CefRefPtr<URLRequest> request = send(server.url("/slow"), client);
    // The test waits until the server has the request, so the cancel hits a request in flight.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !server.requests().empty(); }));
    request->cancel();
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !logs->withEvent("URLRequestFailure").empty(); }));
    // This pumps a while longer, so a late delivery to the client would be caught.
    TestSupport::pumpFor(300ms);
    EXPECT_EQ(client->count(), 0u);
    EXPECT_EQ(logs->withEvent("URLRequestFailure")[0].field("errorCode"), std::to_string(ERR_ABORTED));
}

// TestClock holds delayed tasks until the test advances or runs them. With the random source at
// 32767, the first retry waits 2999 ms, so it sits as a held task.
TEST_F(URLRequestTest, CancelWhileARetryWaitsSendsNothingMore)
{
    TestSupport::TestClock clock;
    ExponentialRetryPolicy::setRandomSource([] { return 32767; });
    server.on("/unavailable", scripted({503}, tries));
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    CefRefPtr<URLRequest> request = send(server.url("/unavailable"), client);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !logs->withEvent("URLRequestRetry").empty(); }));
    // The single held task is the waiting retry.
    EXPECT_EQ(clock.waitingTasks(), 1u);
    request->cancel();
    // The held retry runs after the cancel and must send nothing, so the server's try count stays
    // at 1.
    clock.runDelayedTasksNow();
    TestSupport::pumpFor(300ms);
    EXPECT_EQ(tries->load(), 1) << "a cancelled request was sent again";
    EXPECT_EQ(client->count(), 0u);
}

TEST_F(URLRequestTest, EachRetryWaitsItsDelay)
{
    TestSupport::TestClock clock;
    ExponentialRetryPolicy::setRandomSource([] { return 32767; });
    server.on("/later", scripted({503, 503, 200}, tries));
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    send(server.url("/later"), client);
    // Each pair is the number of retries logged so far and that retry's delay in milliseconds. The
    // log gives retryTime in microseconds, hence the factor of 1000.
    const std::pair<int, std::int64_t> waits[] = {{1, 2999}, {2, 8999}};
    for (const auto& wait : waits) {
        ASSERT_TRUE(TestSupport::pumpUntil(
            [&] { return logs->withEvent("URLRequestRetry").size() == static_cast<std::size_t>(wait.first); }));
        EXPECT_EQ(logs->withEvent("URLRequestRetry").back().field("retryTime"), std::to_string(wait.second * 1000));
        // Advancing to one millisecond short of the delay must not release the retry. The last
        // millisecond, two lines below, must release it.
        clock.advance(boost::posix_time::milliseconds(wait.second - 1));
        TestSupport::pumpFor(100ms);
        EXPECT_EQ(tries->load(), wait.first) << "a retry went out before its time";
        clock.advance(boost::posix_time::milliseconds(1));
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return tries->load() == wait.first + 1; }));
    }
    ASSERT_TRUE(delivered(client));
    EXPECT_EQ(client->deliveries()[0].body, "try 3");
    EXPECT_EQ(logs->withEvent("URLRequestFailure").back().field("duration"), "2999")
        << "the second try's duration counts on the clock from the first try";
}

// ---- The retry rule

TEST(ExponentialRetryPolicyTest, NextDelaySpreadsTheRetriesOverGrowingSpans)
{
    struct Case {
        int random;
        std::vector<std::int64_t> delays; // microseconds, for the first, second and third retry
    };
    // A random value of 0 gives no wait at all. 32767 gives 2999000, 8999000 and 20999000
    // microseconds. 16384 gives about half of those. The spans grow from retry to retry, and the
    // random value places the delay within each span.
    const Case cases[] = {
        {0, {0, 0, 0}},
        {32767, {2999000, 8999000, 20999000}},
        {16384, {1500000, 4500000, 10500000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        ExponentialRetryPolicy::setRandomSource([&c] { return c.random; });
        ExponentialRetryPolicy policy;
        for (const std::int64_t expected : c.delays)
            EXPECT_EQ(policy.nextDelay(), expected);
    }
    // This is a plain TEST without the fixture's TearDown, so it resets the random source itself.
    ExponentialRetryPolicy::setRandomSource(nullptr);
}

TEST(ExponentialRetryPolicyTest, RetriesOnlyServerErrorsWithoutFrameworkErrorThreeTimes)
{
    struct Case {
        int errorCode;
        int httpStatus;
        bool retried;
    };
    // As the cases show, only statuses from 500 up are retried, and only without a framework
    // error. Statuses 499 and below, and any framework error, end the request, even with a 500.
    const Case cases[] = {
        {0, 500, true},
        {0, 503, true},
        {0, 999, true},
        {0, 499, false},
        {0, 400, false},
        {0, 200, false},
        {ERR_CONNECTION_REFUSED, 500, false},
        {ERR_NAME_NOT_RESOLVED, 400, false},
    };
    for (const Case& c : cases) {
        ExponentialRetryPolicy policy;
        EXPECT_EQ(policy.shouldRetry(nullptr, c.errorCode, c.httpStatus), c.retried)
            << c.errorCode << " " << c.httpStatus;
    }
    // After three rounds of shouldRetry and nextDelay, a fresh policy refuses the next retry.
    ExponentialRetryPolicy policy;
    for (int retry = 0; retry < 3; ++retry) {
        ASSERT_TRUE(policy.shouldRetry(nullptr, 0, 500));
        policy.nextDelay();
    }
    EXPECT_FALSE(policy.shouldRetry(nullptr, 0, 500)) << "a fourth retry";
}

TEST(ExponentialRetryPolicyTest, RetriesRunOnTheIoThreadInTheBrowserAndOnTheRenderThreadElsewhere)
{
    // The browser process, and a command line with no type, retry on TID_IO. A renderer retries on
    // TID_RENDERER.
    const std::pair<const char*, int> cases[]
        = {{"--type=browser", TID_IO}, {"", TID_IO}, {"--type=renderer", TID_RENDERER}};
    for (const auto& c : cases) {
        Kelvra::parseProcessType(QString::fromLatin1(c.first));
        EXPECT_EQ(ExponentialRetryPolicy().retryThreadId(), c.second) << c.first;
    }
    // The browser process type this test changed is restored before NoRetryPolicy is checked.
    // NoRetryPolicy never retries, has no delay and names TID_IO.
    Kelvra::parseProcessType("--type=browser");
    Kelvra::NoRetryPolicy none;
    EXPECT_FALSE(none.shouldRetry(nullptr, 0, 503));
    EXPECT_EQ(none.nextDelay(), 0);
    EXPECT_EQ(none.retryThreadId(), TID_IO);
}

// ---- Transfer timer

TEST(TransferTimerTest, CountsBytesAndTimesOnTheProgramsClock)
{
    // While the TestClock lives, the program's clock moves only when the test advances it.
    TestSupport::TestClock clock;
    const auto advanceMs = [&clock](int ms) { clock.advance(boost::posix_time::milliseconds(ms)); };
    Kelvra::TransferTimer timer;
    // With no elapsed time the rate reads 0 instead of dividing by zero.
    EXPECT_EQ(timer.bytesPerSecond(), 0) << "no time has passed";
    EXPECT_EQ(timer.elapsedMs(), 0);

    advanceMs(20);
    // Adding zero bytes changes neither the count nor the first-byte time.
    timer.addBytes(0);
    EXPECT_EQ(timer.byteCount(), 0u);
    EXPECT_EQ(timer.timeToFirstByteMs(), 0) << "no bytes, no first byte";
    timer.addBytes(300);
    EXPECT_EQ(timer.timeToFirstByteMs(), 20);
    advanceMs(30);
    timer.addBytes(200);
    EXPECT_EQ(timer.timeToFirstByteMs(), 20) << "later bytes keep the first byte's time";
    EXPECT_EQ(timer.byteCount(), 500u);
    EXPECT_EQ(timer.elapsedMs(), 50) << "running: up to now";
    // 500 bytes in 50 ms make 10000 bytes per second.
    EXPECT_EQ(timer.bytesPerSecond(), 10000);

    // Once stopped, the elapsed time and rate stay frozen at the stop, however far the clock
    // moves.
    timer.stop();
    advanceMs(1000);
    EXPECT_EQ(timer.elapsedMs(), 50) << "stopped: up to the end";
    EXPECT_EQ(timer.bytesPerSecond(), 10000);

    // start begins again from nothing, so the count and rate are back to 0.
    timer.start();
    EXPECT_EQ(timer.byteCount(), 0u);
    EXPECT_EQ(timer.bytesPerSecond(), 0);
}

TEST(TransferTimerTest, TakesItsClockAsAnArgument)
{
    // An advance of 3000000 clock units reads as 3 ms, so this clock counts in millionths of a
    // millisecond.
    std::int64_t now = 7000000;
    Kelvra::TransferTimer timer([&now] { return now; });
    now += 3000000;
    EXPECT_EQ(timer.elapsedMs(), 3);
}

TEST(TransferTimerTest, WithoutAClockItThrows)
{
    // Constructing with an empty Clock throws boost::bad_function_call at once.
    EXPECT_THROW(Kelvra::TransferTimer(Kelvra::TransferTimer::Clock()), boost::bad_function_call);
}

// ---- Names

TEST(HttpStatusNameTest, KnownStatusesHaveTheirNamesAndOthersAreUnknown)
{
    // Each of the 41 known statuses maps to its name and back to the same code. The size check
    // below notices any entry added to or dropped from the table.
    const std::pair<int, const char*> names[] = {
        {0, "NONE"},
        {100, "CONTINUE"},
        {101, "SWITCHING_PROTOCOLS"},
        {200, "OK"},
        {201, "CREATED"},
        {202, "ACCEPTED"},
        {203, "NON_AUTHORITATIVE_INFO"},
        {204, "NO_CONTENT"},
        {205, "RESET_CONTENT"},
        {206, "PARTIAL_CONTENT"},
        {300, "MULTIPLE_CHOICES"},
        {301, "MOVED_PERMANENTLY"},
        {302, "FOUND"},
        {303, "SEE_OTHER"},
        {304, "NOT_MODIFIED"},
        {305, "USE_PROXY"},
        {307, "TEMPORARY_REDIRECT"},
        {400, "BAD_REQUEST"},
        {401, "UNAUTHORIZED"},
        {402, "PAYMENT_REQUIRED"},
        {403, "FORBIDDEN"},
        {404, "NOT_FOUND"},
        {405, "METHOD_NOT_ALLOWED"},
        {406, "NOT_ACCEPTABLE"},
        {407, "PROXY_AUTHREQUIRED"},
        {408, "REQUEST_TIMEOUT"},
        {409, "CONFLICT"},
        {410, "GONE"},
        {411, "LENGTH_REQUIRED"},
        {412, "PRECONDITION_FAILED"},
        {413, "REQUEST_ENTITY_TOO_LARGE"},
        {414, "REQUEST_URI_TOO_LONG"},
        {415, "UNSUPPORTED_MEDIA_TYPE"},
        {416, "REQUESTED_RANGE_NOT_SATISFIABLE"},
        {417, "EXPECTATION_FAILED"},
        {500, "INTERNAL_SERVER_ERROR"},
        {501, "NOT_IMPLEMENTED"},
        {502, "BAD_GATEWAY"},
        {503, "SERVICE_UNAVAILABLE"},
        {504, "GATEWAY_TIMEOUT"},
        {505, "HTTP_VERSION_NOT_SUPPORTED"},
    };
    EXPECT_EQ(std::size(names), 41u);
    for (const auto& entry : names) {
        EXPECT_EQ(Kelvra::httpStatusName(entry.first).toStdString(), entry.second);
        EXPECT_EQ(Kelvra::httpStatusCode(entry.first), entry.first);
    }
    // 999 is named "UNKNOWN". Any other unknown status gets a prefix followed by its number, for
    // example 418 or -1.
    EXPECT_EQ(Kelvra::httpStatusName(999).toStdString(), "UNKNOWN");
    EXPECT_EQ(Kelvra::httpStatusName(418).toStdString(), "UKNOWN_418");
    EXPECT_EQ(Kelvra::httpStatusName(-1).toStdString(), "UKNOWN_-1");
    // Any status outside the table maps to code 999, including 306, which lies between known
    // codes.
    for (const int unknown : {306, 418, 599, 999, -1})
        EXPECT_EQ(Kelvra::httpStatusCode(unknown), 999) << unknown;
}

TEST(HttpStatusNameTest, MethodNames)
{
    // Methods are indexed 0, 1 and 2. Index 3 gets the unknown prefix with its number.
    EXPECT_EQ(Kelvra::httpMethodName(0), u"GET");
    EXPECT_EQ(Kelvra::httpMethodName(1), u"POST");
    EXPECT_EQ(Kelvra::httpMethodName(2), u"PUT");
    EXPECT_EQ(Kelvra::httpMethodName(3), u"UKNOWN_3");
}

// ---- Building requests

std::vector<std::pair<std::string, std::string>> headerList(CefRefPtr<CefRequest> request)
{
    // The header map is flattened in its own order, with duplicate names kept as separate entries.
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& header : headers)
        list.emplace_back(header.first.ToString(), header.second.ToString());
    return list;
}

TEST(StandardServiceHeadersTest, AddsTheSixHeadersAndKeepsEveryHeaderThatWasThere)
{
    CefRefPtr<CefRequest> request = Kelvra::createCefRequest("https://service.example/api", 0, "POST");
    request->SetHeaderMap({{"Content-Type", "text/plain"}, {"X-Own", "kept"}});
    // Six headers are added next to the two already set. The existing Content-Type stays, so that
    // name ends up with two values.
    Kelvra::setStandardServiceHeaders(request, "com.example.Service.operation");

    const auto headers = headerList(request);
    const auto values = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const auto& header : headers) {
            if (header.first == name)
                found.push_back(header.second);
        }
        return found;
    };
    // The two headers from before plus the six standard ones make eight.
    EXPECT_EQ(headers.size(), 8u);
    EXPECT_EQ(values("Content-Type"), (std::vector<std::string>{"text/plain", "application/json; charset=UTF-8"}));
    EXPECT_EQ(values("X-Own"), std::vector<std::string>{"kept"});
    EXPECT_EQ(values("Content-Encoding"), std::vector<std::string>{"zqy-1.0"});
    EXPECT_EQ(values("Accept"), std::vector<std::string>{" application/json, text/javascript, */*"});
    EXPECT_EQ(values("X-Zqy-Target"), std::vector<std::string>{"com.example.Service.operation"});
    EXPECT_EQ(values("X-Requested-With"), std::vector<std::string>{"XMLHttpRequest"});
    const auto requestIds = values("x-orvn-RequestId");
    ASSERT_EQ(requestIds.size(), 1u);
    // The request id is "kelvraN" followed by a lowercase version-4 UUID, with the version digit 4
    // and a variant digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(requestIds[0],
        std::regex("kelvraN[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12}")))
        << requestIds[0];

    CefRefPtr<CefRequest> other = Kelvra::createCefRequest("https://service.example/api", 0, "POST");
    Kelvra::setStandardServiceHeaders(other, "t");
    // The second request's id is read as the last header of its list. It must differ from the
    // first request's id.
    EXPECT_NE(headerList(other).back().second, requestIds[0]) << "each request gets its own id";
}

TEST(CreateCefRequestTest, SetsUrlMethodAndFlags)
{
    CefRefPtr<CefRequest> request = Kelvra::createCefRequest("https://stream.example/a.ts", UR_FLAG_SKIP_CACHE, "PUT");
    EXPECT_EQ(request->GetURL().ToString(), "https://stream.example/a.ts");
    EXPECT_EQ(request->GetMethod().ToString(), "PUT");
    EXPECT_EQ(request->GetFlags(), UR_FLAG_SKIP_CACHE);
}

TEST_F(URLRequestTest, SignedRequestsOfTheBrowserProcessCarryTheSigningHeaders)
{
    const SigningFixtures::TestKeys keys = SigningFixtures::makeKeys();
    // createSignedURLRequest reads these saved credentials: the token goes into "x-qvz-token", and
    // the key signs the request.
    ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("device-token", keys.plainPem));
    server.on("/signed", scripted({200}, tries));
    auto client = CefRefPtr<RecordingRequestClient>(new RecordingRequestClient);
    // NoRetryPolicy makes this a single try.
    Kelvra::createSignedURLRequest(getRequest(server.url("/signed")), client, new Kelvra::NoRetryPolicy);
    ASSERT_TRUE(delivered(client));
    ASSERT_EQ(server.requests().size(), 1u);
    const Server::Request received = server.requests()[0];
    EXPECT_EQ(received.header("x-qvz-token"), "device-token");
    EXPECT_EQ(received.header("x-qvz-alg"), "SHA256withRSA:1.0");
    EXPECT_FALSE(received.header("x-qvz-signature").empty());
}

// ---- The thread-safe wrapper

class FrameworkRecordingClient : public CefURLRequestClient {
public:
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        // done is stored last, so once the test sees it, the thread flag and status are already
        // set. The fields are atomic because the main thread reads them while the IO thread
        // writes.
        onIoThread = CefCurrentlyOn(TID_IO);
        status = request->GetRequestStatus();
        done = true;
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t) override { }
    bool GetAuthCredentials(
        bool, const CefString&, int, const CefString&, const CefString&, CefRefPtr<CefAuthCallback>) override
    {
        // Returning false supplies no credentials when asked.
        return false;
    }

    std::atomic<bool> done{false};
    std::atomic<bool> onIoThread{false};
    std::atomic<int> status{UR_UNKNOWN};
    IMPLEMENT_REFCOUNTING(FrameworkRecordingClient);
};

TEST_F(URLRequestTest, WrapperRunsStartAndCancelOnItsThread)
{
    server.on("/plain", scripted({200}, tries));
    Server::Response slow;
    slow.body = std::string(64, 'x');
    slow.chunked = true;
    slow.chunkSize = 8;
    slow.pieceDelay = 100ms;
    server.on("/slow", slow);

    // Each wrapper is bound to TID_IO, while start and cancel are called from the main thread. The
    // client's callbacks must still run on the IO thread.
    CefRefPtr<Kelvra::ThreadSafeCefURLRequestWrapper> plain(new Kelvra::ThreadSafeCefURLRequestWrapper(TID_IO));
    CefRefPtr<FrameworkRecordingClient> plainClient(new FrameworkRecordingClient);
    plain->start(getRequest(server.url("/plain")), plainClient);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return plainClient->done.load(); }));
    EXPECT_TRUE(plainClient->onIoThread.load());
    EXPECT_EQ(plainClient->status.load(), UR_SUCCESS);

    CefRefPtr<Kelvra::ThreadSafeCefURLRequestWrapper> cancelled(new Kelvra::ThreadSafeCefURLRequestWrapper(TID_IO));
    CefRefPtr<FrameworkRecordingClient> cancelledClient(new FrameworkRecordingClient);
    cancelled->start(getRequest(server.url("/slow")), cancelledClient);
    // Two requests on the server means the slow one has arrived after the plain one, so the cancel
    // hits a transfer in progress.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return server.requests().size() == 2; }));
    cancelled->cancel();
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return cancelledClient->done.load(); }));
    // A cancelled transfer still calls OnRequestComplete, with the status UR_CANCELED.
    EXPECT_EQ(cancelledClient->status.load(), UR_CANCELED);
}

} // namespace
