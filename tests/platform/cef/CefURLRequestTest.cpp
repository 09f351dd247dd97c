/*
 * Tests CefURLRequest against a loopback HTTP server: what the server receives (method, target,
 * headers and a body built from byte and file elements), what the client is told (status, error,
 * response, body and progress), which thread callbacks arrive on, cancellation, transport
 * failures, CefStandIn's fault switches, host resolution with a trusted certificate, and a
 * renderer process without an IO thread. CefURLRequestRecordingClient records every callback with
 * the body bytes received before it and whether it ran on the creating thread, under a lock
 * because the test reads what framework threads write. The fixture starts browser threads and a
 * fresh server per test; run() creates the request on the main thread, pumps the main loop until
 * completion, then pumps 100 ms more so that any late callback shows up in expectOrderlyLife.
 */
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"

#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Server = TestSupport::LoopbackHttpServer;

// Bound for every pump-until and future wait in this file, so a request that never completes fails
// instead of hanging.
constexpr auto cefURLRequestDeadline = 20s;

// Delegates to TestSupport::pumpUntil, with the 20 s deadline unless a caller passes a shorter
// timeout.
bool cefURLRequestPumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = cefURLRequestDeadline)
{
    return TestSupport::pumpUntil(done, timeout);
}

using TestSupport::pumpFor;

// Records every callback in order, with whether it ran on the thread that created the request.
class CefURLRequestRecordingClient : public CefURLRequestClient {
public:
    // One kind per client callback; GetAuthCredentials is not recorded.
    enum class Kind { UploadProgress, DownloadProgress, Data, Complete };
    struct Event {
        Kind kind;
        std::int64_t current = 0;
        std::int64_t total = 0;
        std::size_t dataBefore = 0; // body bytes delivered before this event
        // Set from CefCurrentlyOn(m_thread) at the moment the callback is recorded.
        bool onCreatingThread = false;
    };

    // Pass the thread on which Create will be called; the default fits requests created on the
    // main thread.
    explicit CefURLRequestRecordingClient(CefThreadId creatingThread = TID_UI)
        : m_thread(creatingThread)
    {
    }

    // Status, error and response are captured when completion arrives, so tests can compare what
    // the client was told with the request's state afterwards.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_statusAtCompletion = request->GetRequestStatus();
        m_errorAtCompletion = request->GetRequestError();
        m_responseAtCompletion = request->GetResponse();
        add(Kind::Complete, 0, 0);
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        add(Kind::UploadProgress, current, total);
    }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        add(Kind::DownloadProgress, current, total);
    }
    // For Data events current holds the chunk length; the bytes are appended after the event is
    // recorded, so its dataBefore excludes this chunk.
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t dataLength) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        add(Kind::Data, static_cast<std::int64_t>(dataLength), 0);
        m_body.append(static_cast<const char*>(data), dataLength);
    }
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        // No credentials are supplied, so any authentication challenge goes unanswered.
        return false;
    }

    bool complete() const { return count(Kind::Complete) > 0; }
    std::size_t count(Kind kind) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<std::size_t>(
            std::count_if(m_events.begin(), m_events.end(), [kind](const Event& e) { return e.kind == kind; }));
    }
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Filters a single snapshot taken by events().
    std::vector<Event> events(Kind kind) const
    {
        std::vector<Event> chosen;
        for (const Event& e : events()) {
            if (e.kind == kind)
                chosen.push_back(e);
        }
        return chosen;
    }
    std::string body() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_body;
    }
    CefURLRequestStatus statusAtCompletion() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_statusAtCompletion;
    }
    CefErrorCode errorAtCompletion() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_errorAtCompletion;
    }
    CefRefPtr<CefResponse> responseAtCompletion() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_responseAtCompletion;
    }

    // Every callback ran on the creating thread, exactly one completion came, and it came last.
    void expectOrderlyLife() const
    {
        // Works on one snapshot; count() below takes another, which matches it because the test
        // only calls this after the pumping has ended.
        const std::vector<Event> all = events();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().kind, Kind::Complete) << "a callback arrived after completion";
        EXPECT_EQ(count(Kind::Complete), 1u);
        for (std::size_t i = 0; i < all.size(); ++i)
            EXPECT_TRUE(all[i].onCreatingThread) << "callback " << i << " ran on another thread";
    }

private:
    // The caller must already hold m_lock; each of the four recording callbacks takes it before
    // calling.
    void add(Kind kind, std::int64_t current, std::int64_t total)
    {
        m_events.push_back(Event{kind, current, total, m_body.size(), CefCurrentlyOn(m_thread)});
    }

    const CefThreadId m_thread;
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
    std::string m_body;
    // These keep UR_UNKNOWN, ERR_NONE and a null response until OnRequestComplete runs.
    CefURLRequestStatus m_statusAtCompletion = UR_UNKNOWN;
    CefErrorCode m_errorAtCompletion = ERR_NONE;
    CefRefPtr<CefResponse> m_responseAtCompletion;
    IMPLEMENT_REFCOUNTING(CefURLRequestRecordingClient);
};

using Kind = CefURLRequestRecordingClient::Kind;

// An empty body list leaves the request without post data; each part becomes its own bytes element
// and the server receives them concatenated, as in the POST case where "name=value&" and "other=2"
// arrive as "name=value&other=2".
CefRefPtr<CefRequest> cefURLRequestMakeRequest(const std::string& url, const std::string& method = "GET",
                                  const CefRequest::HeaderMap& headers = {}, const std::vector<std::string>& body = {})
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    request->SetHeaderMap(headers);
    if (!body.empty()) {
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        for (const std::string& part : body) {
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(part.size(), part.data());
            postData->AddElement(element);
        }
        request->SetPostData(postData);
    }
    return request;
}

// A body whose every position is recognisable, so a reordered or repeated piece shows.
std::string patternBody(std::size_t size)
{
    // Appends "0,", "1,", "2," and so on until the string reaches size, then trims: for size 7 the
    // loop stops at "0,1,2,3," (8 bytes) and the result is "0,1,2,3".
    std::string body;
    for (std::size_t i = 0; body.size() < size; ++i)
        body += std::to_string(i) + ',';
    body.resize(size);
    return body;
}

// A port that nothing listens on: a server's, after the server has gone.
unsigned short closedPort()
{
    // The server is destroyed on return, so its port is handed out after the server has gone; the
    // "nothing listening" case expects ERR_CONNECTION_REFUSED on it.
    Server gone;
    return gone.port();
}

class CefURLRequestTest : public ::testing::Test {
protected:
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    void TearDown() override { CefStandIn::stopThreads(); }

    // Starts the request on the main thread and runs the loop until the client saw completion.
    CefRefPtr<CefURLRequest> run(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestRecordingClient> client)
    {
        // Creation must happen on a framework thread; this runs on the test thread, which the
        // fixture's browser start makes the main thread.
        CefRefPtr<CefURLRequest> urlRequest = CefURLRequest::Create(request, client.get(), nullptr);
        if (!urlRequest) {
            ADD_FAILURE() << "Create answered null on the main thread";
            return nullptr;
        }
        // A missing completion is recorded as a failure, but the request is still returned so the
        // test can inspect it.
        EXPECT_TRUE(cefURLRequestPumpUntil([&] { return client->complete(); })) << "no completion for " << request->GetURL().ToString();
        // Whatever would come after completion gets its chance to show.
        pumpFor(100ms);
        return urlRequest;
    }

    // Each test gets its own server, so requests() counts only that test's traffic.
    Server server;
};

// ---- What the server receives

TEST_F(CefURLRequestTest, GetSendsTheRequestHeadersToTheServer)
{
    server.on("/hello", Server::Response{200, "OK", {}, "hi"});
    CefRequest::HeaderMap headers{{"X-Device", "abc-123"}, {"Accept", "application/json"}};
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/hello?x=1"), "GET", headers), client);

    const std::vector<Server::Request> received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/hello?x=1");
    // The server's lookup takes lower-case names, whatever spelling the request used.
    EXPECT_EQ(received[0].header("x-device"), "abc-123");
    EXPECT_EQ(received[0].header("accept"), "application/json");
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body(), "hi");
}

TEST_F(CefURLRequestTest, HeadersAreSentAsGivenEvenEmptyOrOverridingDefaults)
{
    server.on("/api", Server::Response{200, "OK", {}, ""});
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"Content-Type", "application/json"}, // replaces the default of a form post
        {"X-Empty", ""},
        {"User-Agent", "OrvaneTest/1.0"},
    };
    CefRequest::HeaderMap headers;
    for (const Case& c : cases)
        headers.emplace(c.name, c.value);
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/api"), "POST", headers, {"{\"a\":1}"}), client);

    ASSERT_EQ(server.requests().size(), 1u);
    const Server::Request received = server.requests()[0];
    EXPECT_EQ(received.body, "{\"a\":1}");
    for (const Case& c : cases) {
        std::string name = c.name;
        // The server keys received headers by lower-case name, so each case name is lowered before
        // the lookup.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        EXPECT_EQ(received.headers.count(name), 1u) << c.name << " was not sent";
        EXPECT_EQ(received.header(name), c.value) << c.name;
    }
}

struct MethodCase {
    const char* method;
    std::vector<std::string> bodyParts;
    const char* bodyReceived;
    const char* bodyDelivered; // what the client gets back from "/echo" (nothing for HEAD)
};

TEST_F(CefURLRequestTest, MethodsAndUploadBodiesReachTheServer)
{
    // The echo handler answers with the received body prefixed by "got:", so the client's body
    // shows what the server saw.
    server.on("/echo", [](const Server::Request& r) { return Server::Response{200, "OK", {}, "got:" + r.body}; });
    const MethodCase cases[] = {
        {"POST", {"name=value&", "other=2"}, "name=value&other=2", "got:name=value&other=2"},
        {"PUT", {"replacement"}, "replacement", "got:replacement"},
        {"DELETE", {}, "", "got:"},
        {"HEAD", {}, "", ""},
        {"GET", {}, "", "got:"},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.method);
        // Taken before the run so that each iteration checks only the one request it added.
        const std::size_t before = server.requests().size();
        CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
        CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/echo"), c.method, {}, c.bodyParts), client);
        const std::vector<Server::Request> received = server.requests();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().method, c.method);
        EXPECT_EQ(received.back().body, c.bodyReceived);
        EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
        EXPECT_EQ(client->body(), c.bodyDelivered);
    }
}

TEST_F(CefURLRequestTest, PostReportsUploadProgressUpToTheBodySize)
{
    server.on("/upload", Server::Response{200, "OK", {}, ""});
    // 200 × 1024 = 204800 bytes: every upload progress total must be 204800, current must never
    // fall, and the last current must reach 204800.
    const std::string payload = patternBody(200 * 1024);
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/upload"), "POST", {}, {payload}), client);

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, payload);
    const auto progress = client->events(Kind::UploadProgress);
    ASSERT_FALSE(progress.empty());
    std::int64_t last = 0;
    for (const auto& event : progress) {
        EXPECT_GE(event.current, last);
        EXPECT_EQ(event.total, static_cast<std::int64_t>(payload.size()));
        last = event.current;
    }
    EXPECT_EQ(progress.back().current, static_cast<std::int64_t>(payload.size()));
    client->expectOrderlyLife();
}

// ---- What the client receives

TEST_F(CefURLRequestTest, HttpErrorStatusStillCompletesAsSuccessWithTheResponse)
{
    // A 404 is still a response the transport delivered, so the request completes as UR_SUCCESS
    // with ERR_NONE and the body and headers intact.
    server.on("/missing", Server::Response{404, "Not Found",
                                          {{"Content-Type", "text/html; charset=UTF-8"}, {"X-Trace-Id", "t-77"}},
                                          "<p>gone</p>"});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/missing")), client);

    EXPECT_EQ(request->GetRequestStatus(), UR_SUCCESS);
    EXPECT_EQ(request->GetRequestError(), ERR_NONE);
    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body(), "<p>gone</p>");
    CefRefPtr<CefResponse> response = request->GetResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetStatus(), 404);
    EXPECT_EQ(response->GetStatusText().ToString(), "Not Found");
    EXPECT_EQ(response->GetMimeType().ToString(), "text/html");
    // Lookup by name ignores case: all three spellings find the same header.
    for (const char* name : {"X-Trace-Id", "x-trace-id", "X-TRACE-ID"}) {
        EXPECT_EQ(response->GetHeader(name).ToString(), "t-77") << name;
    }
    EXPECT_EQ(response->GetHeader("Content-Type").ToString(), "text/html; charset=UTF-8");
    EXPECT_EQ(response->GetHeader("X-Absent").ToString(), "");
    CefResponse::HeaderMap headers;
    response->GetHeaderMap(headers);
    // The header map keeps the spelling the server sent.
    EXPECT_EQ(headers.count("X-Trace-Id"), 1u);
    ASSERT_TRUE(client->responseAtCompletion());
    EXPECT_EQ(client->responseAtCompletion()->GetStatus(), 404);
    client->expectOrderlyLife();
}

TEST_F(CefURLRequestTest, MimeTypeIsTheContentTypeWithoutParameters)
{
    struct Case {
        const char* contentType; // null: no Content-Type header
        const char* mimeType;
    };
    // Parameters and the whitespace before ';' are stripped; with no Content-Type the mime type is
    // empty.
    const Case cases[] = {
        {"application/json", "application/json"},
        {"text/plain;charset=utf-8", "text/plain"},
        {"audio/mpeg ; rate=44100", "audio/mpeg"},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType ? c.contentType : "(none)");
        Server::Response response{200, "OK", {}, "x"};
        if (c.contentType)
            response.headers.emplace_back("Content-Type", c.contentType);
        // The same path is registered again on each iteration, and each case expects the latest
        // registration to answer.
        server.on("/typed", response);
        CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
        CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/typed")), client);
        ASSERT_TRUE(request->GetResponse());
        EXPECT_EQ(request->GetResponse()->GetMimeType().ToString(), c.mimeType);
    }
}

struct BodyCase {
    const char* name;
    bool chunked; // chunked bodies announce no length: their progress total is -1
};

void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.name;
}

class CefURLRequestBodyTest : public CefURLRequestTest, public ::testing::WithParamInterface<BodyCase> {
};

TEST_P(CefURLRequestBodyTest, SlowBodyArrivesWholeInOrderWithProgressEndingAtItsSize)
{
    // 48 × 1024 = 49152 bytes sent in 4 KiB pieces with 15 ms between them, twelve pieces over
    // roughly 180 ms, which is why at least two Data events are expected.
    const std::string payload = patternBody(48 * 1024);
    Server::Response response{200, "OK", {{"Content-Type", "application/octet-stream"}}, payload};
    response.chunked = GetParam().chunked;
    response.chunkSize = 4 * 1024;
    response.pieceDelay = 15ms;
    server.on("/body", response);
    // With Content-Length the progress total is 49152; a chunked body announces none, so it is -1.
    const std::int64_t expectedTotal = GetParam().chunked ? -1 : static_cast<std::int64_t>(payload.size());

    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/body")), client);

    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body().size(), payload.size());
    EXPECT_TRUE(client->body() == payload) << "the body arrived reordered or altered";
    EXPECT_GE(client->count(Kind::Data), 2u) << "a slow body should arrive in several pieces";

    const auto progress = client->events(Kind::DownloadProgress);
    ASSERT_FALSE(progress.empty()) << "no download progress reported";
    std::int64_t last = 0;
    for (const auto& event : progress) {
        EXPECT_GE(event.current, last) << "progress went backwards";
        // A progress event may not report more than the body bytes delivered before it, so
        // progress never runs ahead of the data the client holds.
        EXPECT_LE(event.current, static_cast<std::int64_t>(event.dataBefore)) << "progress ran ahead of the data";
        EXPECT_EQ(event.total, expectedTotal);
        last = event.current;
    }
    EXPECT_EQ(progress.back().current, static_cast<std::int64_t>(payload.size()));
    client->expectOrderlyLife();
}

INSTANTIATE_TEST_SUITE_P(Codings, CefURLRequestBodyTest,
                         ::testing::Values(BodyCase{"ContentLength", false}, BodyCase{"Chunked", true}),
                         [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(CefURLRequestTest, RedirectIsFollowedAndTheFinalResponseIsReported)
{
    // The 302 carries its own body and an X-Hop header; neither may reach the client, and the
    // server must see both hops.
    server.on("/old", Server::Response{302, "Found", {{"Location", "/new"}, {"X-Hop", "first"}}, "moved"});
    server.on("/new", Server::Response{200, "OK", {{"Content-Type", "text/plain"}, {"X-Final", "yes"}}, "arrived"});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/old")), client);

    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body(), "arrived") << "the redirect's own body must not reach the client";
    CefRefPtr<CefResponse> response = request->GetResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetStatus(), 200);
    EXPECT_EQ(response->GetStatusText().ToString(), "OK");
    EXPECT_EQ(response->GetHeader("X-Final").ToString(), "yes");
    EXPECT_EQ(response->GetHeader("X-Hop").ToString(), "") << "headers of the redirect leaked into the final response";
    EXPECT_EQ(response->GetHeader("Location").ToString(), "");
    const std::vector<Server::Request> received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/old");
    EXPECT_EQ(received[1].path, "/new");
}

// ---- Threads

TEST_F(CefURLRequestTest, RequestCreatedOnTheIoThreadCallsBackOnTheIoThread)
{
    server.on("/io", Server::Response{200, "OK", {}, patternBody(10000)});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient(TID_IO);
    std::promise<CefRefPtr<CefURLRequest>> created;
    std::future<CefRefPtr<CefURLRequest>> future = created.get_future();
    const std::string url = server.url("/io");
    // created is captured by reference; the test waits on its future before it can leave this
    // scope.
    ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([&created, client, url] {
        created.set_value(CefURLRequest::Create(cefURLRequestMakeRequest(url), client.get(), nullptr));
    })));
    ASSERT_EQ(future.wait_for(cefURLRequestDeadline), std::future_status::ready);
    CefRefPtr<CefURLRequest> request = future.get();
    ASSERT_TRUE(request) << "Create answered null on the IO thread";

    // The main loop runs too, so a callback wrongly sent to it would be seen.
    ASSERT_TRUE(cefURLRequestPumpUntil([&] { return client->complete(); }));
    pumpFor(100ms);
    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body(), patternBody(10000));
    client->expectOrderlyLife();
}

TEST_F(CefURLRequestTest, CreateOffTheFrameworkThreadsAnswersNull)
{
    server.on("/never", Server::Response{200, "OK", {}, "x"});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    bool answeredNull = false;
    const std::string url = server.url("/never");
    // A plain std::thread is not a framework thread, so Create must answer null; the following 300
    // ms of pumping confirms nothing was sent and no callback came.
    std::thread outsider([&] { answeredNull = !CefURLRequest::Create(cefURLRequestMakeRequest(url), client.get(), nullptr); });
    outsider.join();
    EXPECT_TRUE(answeredNull);
    pumpFor(300ms);
    EXPECT_TRUE(server.requests().empty()) << "a refused request was still sent";
    EXPECT_TRUE(client->events().empty());
}

// ---- Cancellation and failures

struct CefURLRequestCancelCase {
    const char* name;
    bool afterFirstData;
};

void PrintTo(const CefURLRequestCancelCase& c, std::ostream* out)
{
    *out << c.name;
}

class CefURLRequestCancelTest : public CefURLRequestTest, public ::testing::WithParamInterface<CefURLRequestCancelCase> {
};

TEST_P(CefURLRequestCancelTest, CancelDuringASlowBodyCompletesCanceledAndAborted)
{
    // 2000 bytes in 100-byte chunks every 250 ms makes 20 pieces over about five seconds, so
    // completion within 2 s of Cancel and a body shorter than 2000 show the transfer stopped.
    Server::Response slow{200, "OK", {}, patternBody(20 * 100)};
    slow.chunked = true;
    slow.chunkSize = 100;
    slow.pieceDelay = 250ms; // five seconds for the whole body
    server.on("/slow", slow);
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = CefURLRequest::Create(cefURLRequestMakeRequest(server.url("/slow")), client.get(), nullptr);
    ASSERT_TRUE(request);
    // RightAfterCreate cancels before the loop has been pumped at all; AfterFirstData waits until
    // at least one chunk has been delivered.
    if (GetParam().afterFirstData) {
        ASSERT_TRUE(cefURLRequestPumpUntil([&] { return client->count(Kind::Data) > 0; }));
    }

    const Clock::time_point canceledAt = Clock::now();
    request->Cancel();
    ASSERT_TRUE(cefURLRequestPumpUntil([&] { return client->complete(); }));
    EXPECT_LT(Clock::now() - canceledAt, 2s) << "the transfer ran on after Cancel";
    pumpFor(300ms);

    EXPECT_EQ(client->statusAtCompletion(), UR_CANCELED);
    EXPECT_EQ(client->errorAtCompletion(), ERR_ABORTED);
    EXPECT_EQ(request->GetRequestStatus(), UR_CANCELED);
    EXPECT_EQ(request->GetRequestError(), ERR_ABORTED);
    EXPECT_LT(client->body().size(), std::size_t(20 * 100));
    client->expectOrderlyLife();
}

INSTANTIATE_TEST_SUITE_P(Moments, CefURLRequestCancelTest,
                         ::testing::Values(CefURLRequestCancelCase{"RightAfterCreate", false}, CefURLRequestCancelCase{"AfterFirstData", true}),
                         [](const ::testing::TestParamInfo<CefURLRequestCancelCase>& info) { return std::string(info.param.name); });

TEST_F(CefURLRequestTest, CancelAfterCompletionChangesNothing)
{
    server.on("/done", Server::Response{200, "OK", {}, "finished"});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/done")), client);
    ASSERT_EQ(client->statusAtCompletion(), UR_SUCCESS);

    // Canceling a completed request must change neither status, error nor body, and
    // expectOrderlyLife confirms no second completion came.
    request->Cancel();
    pumpFor(200ms);
    EXPECT_EQ(request->GetRequestStatus(), UR_SUCCESS);
    EXPECT_EQ(request->GetRequestError(), ERR_NONE);
    EXPECT_EQ(client->body(), "finished");
    client->expectOrderlyLife();
}

TEST_F(CefURLRequestTest, TransportFailuresCompleteAsFailedWithTheirError)
{
    // The immediately called lambda builds a response that closes the connection without replying,
    // which the case below expects as ERR_EMPTY_RESPONSE.
    server.on("/drop", [] {
        Server::Response dropped;
        dropped.dropConnection = true;
        return dropped;
    }());
    struct Case {
        const char* name;
        std::string url;
        CefErrorCode error;
    };
    // Each case must complete as UR_FAILED with its own error and an empty body, and the request
    // must report the same error.
    const Case cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", ERR_CONNECTION_REFUSED},
        {"connection dropped before a response", server.url("/drop"), ERR_EMPTY_RESPONSE},
        {"unknown scheme", "nosuchscheme://127.0.0.1/x", ERR_UNKNOWN_URL_SCHEME},
        {"unknown scheme, host-less", "bogus:thing", ERR_UNKNOWN_URL_SCHEME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
        CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(c.url), client);
        ASSERT_TRUE(request);
        EXPECT_EQ(client->statusAtCompletion(), UR_FAILED);
        EXPECT_EQ(client->errorAtCompletion(), c.error);
        EXPECT_EQ(request->GetRequestStatus(), UR_FAILED);
        EXPECT_EQ(request->GetRequestError(), c.error);
        EXPECT_EQ(client->body(), "");
        client->expectOrderlyLife();
    }
}

TEST_F(CefURLRequestTest, TheFaultSwitchFailsOnlyTheNextHttpRequestWithoutAResponse)
{
    server.on("/ok", Server::Response{200, "OK", {}, "fine"});
    // The switch applies to the next request only: it completes as UR_FAILED with ERR_TIMED_OUT,
    // has no response, and nothing reaches the server.
    CefStandIn::failNextURLRequest(ERR_TIMED_OUT);
    CefRefPtr<CefURLRequestRecordingClient> failed = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = run(cefURLRequestMakeRequest(server.url("/ok")), failed);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetRequestStatus(), UR_FAILED);
    EXPECT_EQ(request->GetRequestError(), ERR_TIMED_OUT);
    EXPECT_FALSE(request->GetResponse());
    EXPECT_TRUE(server.requests().empty()) << "nothing was sent";
    failed->expectOrderlyLife();

    CefRefPtr<CefURLRequestRecordingClient> next = new CefURLRequestRecordingClient();
    request = run(cefURLRequestMakeRequest(server.url("/ok")), next);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetRequestStatus(), UR_SUCCESS);
    EXPECT_EQ(next->body(), "fine");

    // Faults queue up, one per request; a refused Create is one call only; flags are recorded.
    CefStandIn::failNextURLRequest(ERR_CONNECTION_ABORTED);
    CefStandIn::failNextURLRequest(ERR_CONNECTION_FAILED);
    for (CefErrorCode error : {ERR_CONNECTION_ABORTED, ERR_CONNECTION_FAILED}) {
        CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
        request = run(cefURLRequestMakeRequest(server.url("/ok")), client);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->GetRequestError(), error);
    }
    // This switch makes only the next Create answer null; the same request then succeeds, and its
    // UR_FLAG_SKIP_CACHE is the last entry in createdRequestFlags.
    CefStandIn::failNextURLRequestCreate();
    CefRefPtr<CefRequest> skipping = cefURLRequestMakeRequest(server.url("/ok"));
    skipping->SetFlags(UR_FLAG_SKIP_CACHE);
    EXPECT_FALSE(CefURLRequest::Create(skipping, new CefURLRequestRecordingClient(), nullptr));
    CefRefPtr<CefURLRequestRecordingClient> last = new CefURLRequestRecordingClient();
    ASSERT_TRUE(run(skipping, last));
    EXPECT_EQ(last->body(), "fine");
    const std::vector<int> flags = CefStandIn::createdRequestFlags();
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.back(), UR_FLAG_SKIP_CACHE);
    // Trace: the first faulted request sent nothing, the next one was sent (1), the two queued
    // faults sent nothing, the refused Create sent nothing, and the last run was sent (2).
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(CefURLRequestTest, CompletionOfAnUnknownSchemeIsPostedNotCalledInline)
{
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    CefRefPtr<CefURLRequest> request = CefURLRequest::Create(cefURLRequestMakeRequest("nosuchscheme://h/x"), client.get(), nullptr);
    ASSERT_TRUE(request);
    // Even a failure known at creation must be posted, so the client has seen nothing when Create
    // returns.
    EXPECT_FALSE(client->complete()) << "completion ran inside Create";
    ASSERT_TRUE(cefURLRequestPumpUntil([&] { return client->complete(); }));
    client->expectOrderlyLife();
}

TEST_F(CefURLRequestTest, UploadWithoutContentTypeIsSentWithoutOne)
{
    server.on("/upload", Server::Response{200, "OK", {}, ""});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    run(cefURLRequestMakeRequest(server.url("/upload"), "POST", {}, {R"({"a":1})"}), client);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].headerValues("content-type").empty()) << server.requests()[0].header("content-type");
    // {"a":1} is seven bytes, so Content-Length is sent although no Content-Type is.
    EXPECT_EQ(server.requests()[0].header("content-length"), "7");
    EXPECT_EQ(server.requests()[0].body, R"({"a":1})");
}

// ---- Files among the upload data

TEST(CefPostDataElementTest, IsBytesOrAFileAndTheLastSettingWins)
{
    CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
    // A new element is empty; a later SetToFile replaces its bytes (count 0), and a later
    // SetToBytes clears the file path.
    EXPECT_EQ(element->GetType(), PDE_TYPE_EMPTY);
    element->SetToBytes(3, "abc");
    element->SetToFile("/some/file.bin");
    EXPECT_EQ(element->GetType(), PDE_TYPE_FILE);
    EXPECT_EQ(element->GetFile().ToString(), "/some/file.bin");
    EXPECT_EQ(element->GetBytesCount(), 0u);
    element->SetToBytes(2, "xy");
    EXPECT_EQ(element->GetType(), PDE_TYPE_BYTES);
    EXPECT_TRUE(element->GetFile().empty());
    EXPECT_EQ(element->GetBytesCount(), 2u);
}

// A pair whose first is true names a file to send; otherwise second is sent as bytes.
CefRefPtr<CefRequest> uploadOf(const std::string& url, const std::vector<std::pair<bool, std::string>>& pieces)
{
    CefRefPtr<CefPostData> postData = CefPostData::Create();
    for (const auto& piece : pieces) {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        if (piece.first)
            element->SetToFile(piece.second);
        else
            element->SetToBytes(piece.second.size(), piece.second.data());
        postData->AddElement(element);
    }
    CefRefPtr<CefRequest> request = cefURLRequestMakeRequest(url, "POST");
    request->SetPostData(postData);
    return request;
}

TEST_F(CefURLRequestTest, FileElementsAreSentFromTheirFilesBetweenTheBytes)
{
    TestSupport::ScopedTempHome home;
    const std::string file = home.tempDir() + "/upload.bin";
    const std::string contents = patternBody(200000);
    TestSupport::writeFile(file, contents);
    server.on("/upload", Server::Response{200, "OK", {}, "stored"});

    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    run(uploadOf(server.url("/upload"), {{false, "head:"}, {true, file}, {false, ":tail"}}), client);
    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    // 200000 file bytes plus five for "head:" and five for ":tail" give a Content-Length of
    // 200010.
    EXPECT_EQ(server.requests()[0].header("content-length"), std::to_string(contents.size() + 10));
    EXPECT_TRUE(server.requests()[0].body == "head:" + contents + ":tail") << "the body differs";
}

TEST_F(CefURLRequestTest, AnUnreadableFileFailsTheRequestBeforeAnythingIsSent)
{
    TestSupport::ScopedTempHome home;
    server.on("/upload", Server::Response{200, "OK", {}, "stored"});
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    // The missing file must fail the request with ERR_FILE_NOT_FOUND before any byte, even the
    // leading "head:", reaches the server.
    run(uploadOf(server.url("/upload"), {{false, "head:"}, {true, home.tempDir() + "/missing.bin"}}), client);
    EXPECT_EQ(client->statusAtCompletion(), UR_FAILED);
    EXPECT_EQ(client->errorAtCompletion(), ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(server.requests().empty());
}

// ---- Invented hosts sent to a test's own server

TEST_F(CefURLRequestTest, HostResolutionSendsAnInventedHttpsHostToTheLoopbackServerWhichItsCertificateNames)
{
    // An HTTPS loopback server whose certificate names the invented host, trusted through
    // setTrustedCertificate below.
    Server secure(Server::Scheme::Https, std::string(), {"invented.example"});
    secure.on("/x", Server::Response{200, "OK", {}, "reached"});
    CefStandIn::setTrustedCertificate(secure.certificateFile());
    CefStandIn::setHostResolution({"invented.example:443:127.0.0.1:" + std::to_string(secure.port())});

    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient();
    run(cefURLRequestMakeRequest("https://invented.example/x"), client);
    EXPECT_EQ(client->statusAtCompletion(), UR_SUCCESS);
    EXPECT_EQ(client->body(), "reached");
    ASSERT_EQ(secure.requests().size(), 1u);
    // The Host header keeps the invented name rather than the loopback address.
    EXPECT_EQ(secure.requests()[0].header("host"), "invented.example");

    // A host the certificate does not name fails verification though it reaches the same server.
    CefStandIn::setHostResolution({"other.example:443:127.0.0.1:" + std::to_string(secure.port())});
    CefRefPtr<CefURLRequestRecordingClient> refused = new CefURLRequestRecordingClient();
    run(cefURLRequestMakeRequest("https://other.example/x"), refused);
    EXPECT_EQ(refused->statusAtCompletion(), UR_FAILED);

    CefStandIn::setHostResolution({});
    CefStandIn::setTrustedCertificate(std::string());
}

} // namespace

// ---- A render process

namespace {

// Counts calls to Create and answers null; the renderer test expects no call, since the request
// fails before any handler is asked.
class UnusedSchemeFactory : public CefSchemeHandlerFactory {
public:
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest>) override
    {
        ++created;
        return nullptr;
    }
    std::atomic<int> created{0};

private:
    IMPLEMENT_REFCOUNTING(UnusedSchemeFactory);
};

} // namespace

TEST(CefURLRequestRendererTest, ACustomSchemeRequestWithoutAnIoThreadCompletesAsFailed)
{
    // A renderer process has no IO thread, so a request for a registered custom scheme must still
    // complete, as UR_FAILED with ERR_FAILED, on TID_RENDERER.
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    CefRefPtr<UnusedSchemeFactory> factory = new UnusedSchemeFactory();
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("orvanetest", "", factory.get()));
    CefRefPtr<CefURLRequestRecordingClient> client = new CefURLRequestRecordingClient(TID_RENDERER);

    CefRefPtr<CefURLRequest> request = CefURLRequest::Create(cefURLRequestMakeRequest("orvanetest://host/x"), client.get(), nullptr);
    ASSERT_TRUE(request);
    EXPECT_TRUE(cefURLRequestPumpUntil([&] { return client->complete(); })) << "the client was never told";
    EXPECT_EQ(client->statusAtCompletion(), UR_FAILED);
    EXPECT_EQ(client->errorAtCompletion(), ERR_FAILED);
    EXPECT_EQ(factory->created.load(), 0);
    client->expectOrderlyLife();
    // This test has no fixture, so it clears the registration and stops the threads itself.
    CefClearSchemeHandlerFactories();
    CefStandIn::stopThreads();
}
