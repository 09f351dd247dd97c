/*
 * Tests custom-scheme handling end to end: each test registers a scheme handler factory, issues a
 * URL request from the main thread through the fixture's run, pumps the message loop until the
 * recording client sees completion, then checks both sides. ScriptedFactory and ScriptedHandler
 * act out a Script and log every call, with its thread, into a HandlerLog that the test owns.
 * CefSchemeRecordingClient records the requester's events, body and final status. Factories keep a
 * reference to their HandlerLog, so the log has to outlive any request the factory can serve.
 * ForwardingHandler covers a handler that makes its own request to a loopback HTTP server from the
 * IO thread.
 */
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"

#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Server = TestSupport::LoopbackHttpServer;

// Upper bound for every wait on completion or on a handler call; when it passes, pumpUntil answers
// false, which the callers turn into a failed expectation or assertion.
constexpr auto cefSchemeDeadline = 20s;

// Delegates to TestSupport::pumpUntil and only adds the default timeout, so every wait in this
// file shares one limit unless a caller passes its own.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = cefSchemeDeadline)
{
    return TestSupport::pumpUntil(done, timeout);
}

using TestSupport::pumpFor;

// The requester's side: what reached it, in order, and on which thread.
class CefSchemeRecordingClient : public CefURLRequestClient {
public:
    // Snapshots status, error and response under the lock before recording the "complete" event
    // that complete() polls for, so a caller that sees complete() true also sees the final values.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status = request->GetRequestStatus();
        m_error = request->GetRequestError();
        m_response = request->GetResponse();
        note("complete");
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    // Keeps only the latest current byte count and ignores the total, so a 300-byte body reported
    // in three steps ends with 300.
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastProgress = current;
        note("progress");
    }
    // Appends each piece in arrival order, so body() is the concatenation of every OnDownloadData
    // call.
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t length) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_body.append(static_cast<const char*>(data), length);
        note("data");
    }
    // Answering false offers no credentials, so any authentication challenge is left unanswered.
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

    // Like each accessor, reads under m_lock, the same lock every callback holds while recording.
    bool complete() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::count(m_events.begin(), m_events.end(), "complete") > 0;
    }
    std::string body() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_body;
    }
    CefURLRequestStatus status() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_status;
    }
    CefErrorCode error() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_error;
    }
    CefRefPtr<CefResponse> response() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_response;
    }
    std::int64_t lastProgress() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastProgress;
    }

    // Every callback on the main thread, which created the request; one completion, last.
    void expectOrderlyLife() const
    {
        // ASSERT_FALSE returns from this void method on an empty event list, so back() below is
        // never called on an empty vector.
        std::lock_guard<std::mutex> guard(m_lock);
        ASSERT_FALSE(m_events.empty());
        EXPECT_EQ(m_events.back(), "complete") << "a callback arrived after completion";
        EXPECT_EQ(std::count(m_events.begin(), m_events.end(), "complete"), 1);
        EXPECT_TRUE(m_allOnMain) << "a callback ran off the thread that created the request";
    }

private:
    // Called only while the callback holds m_lock; the flag latches to false once any callback
    // runs where TID_UI is not current and never returns to true.
    void note(const char* event)
    {
        m_events.emplace_back(event);
        m_allOnMain = m_allOnMain && CefCurrentlyOn(TID_UI);
    }

    mutable std::mutex m_lock;
    // Event names in arrival order: "progress", "data" and "complete"; upload progress is not
    // recorded.
    std::vector<std::string> m_events;
    bool m_allOnMain = true;
    std::string m_body;
    CefURLRequestStatus m_status = UR_UNKNOWN;
    CefErrorCode m_error = ERR_NONE;
    CefRefPtr<CefResponse> m_response;
    // Last current value from OnDownloadProgress; stays 0 if no progress was reported.
    std::int64_t m_lastProgress = 0;
    IMPLEMENT_REFCOUNTING(CefSchemeRecordingClient);
};

// How a scripted handler behaves.
struct Script {
    bool handle = true; // ProcessRequest's answer
    // AtOnce continues the ProcessRequest callback inside the call, Later from a delayed IO task,
    // Never holds it so the request waits until cancelled, and HandlerCancels cancels it so the
    // request ends canceled before any headers.
    enum class Start { AtOnce, Later, Never, HandlerCancels } start = Start::AtOnce;
    // AtOnce copies a piece on every read; Later answers each piece's first read with no data and
    // continues from a task, so every piece costs two ReadResponse calls; StallAfterHeaders holds
    // the first read's callback and never delivers data.
    enum class Reading { AtOnce, Later, StallAfterHeaders } reading = Reading::AtOnce;
    int status = 200;
    std::string mimeType = "text/plain";
    CefResponse::HeaderMap headers{{"X-Handler", "scripted"}};
    std::string body;
    // Reads are also capped by bytesToRead and by the bytes left; the default of 5 splits a
    // 42-byte body into eight 5-byte pieces and one of 2.
    int pieceSize = 5; // at most this much per ReadResponse
};

// What a handler and its factory saw; kept by the test while the framework owns the handler.
struct HandlerLog {
    mutable std::mutex lock;
    // The factory also logs "Create" into this list, so the first entry for a served request is
    // "Create", not "ProcessRequest".
    std::vector<std::string> calls; // "ProcessRequest", "GetResponseHeaders", "ReadResponse", "ReadResponse:end", "Cancel"
    // Latches false once any note runs off the IO thread, and covers the factory's Create as well
    // as the handler.
    bool allOnIo = true;
    std::string factoryTag;
    std::string schemeName;
    // Overwritten by each Create: true only when both browser and frame were null; the serve test
    // expects true for requests made with CefURLRequest::Create.
    bool browserAndFrameNull = true;
    std::string method;
    std::string url;
    CefRequest::HeaderMap headers;
    std::string postBody;

    // Every call is noted as the first step of the handler method, so a call that then stalls,
    // refuses or cancels still shows in the order.
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        allOnIo = allOnIo && CefCurrentlyOn(TID_IO);
    }
    std::vector<std::string> callsSoFar() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Copies the list under the lock and counts outside it, so a test polling count never holds
    // the lock for long while the IO thread records.
    std::size_t count(const std::string& call) const
    {
        const std::vector<std::string> all = callsSoFar();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
};

// Concatenates the bytes of every post-data element in order, each read into a buffer sized by
// GetBytesCount; a request with no post data, or only empty elements, gives an empty string.
std::string postBodyOf(CefRefPtr<CefRequest> request)
{
    std::string body;
    if (CefRefPtr<CefPostData> postData = request->GetPostData()) {
        CefPostData::ElementVector elements;
        postData->GetElements(elements);
        for (const auto& element : elements) {
            std::string part(element->GetBytesCount(), '\0');
            element->GetBytes(part.size(), part.data());
            body += part;
        }
    }
    return body;
}

// Posts work to the IO thread 10 ms later, so a callback continued here runs from a separate task
// after the handler method has returned rather than inside it.
void later(std::function<void()> work)
{
    CefPostDelayedTask(TID_IO, CefCreateClosureTask(std::move(work)), 10);
}

// Plays back one Script for one request, logging each call to the shared HandlerLog; it keeps its
// own read offset and any callback it is holding.
class ScriptedHandler : public CefResourceHandler {
public:
    ScriptedHandler(const Script& script, HandlerLog& log)
        : m_script(script)
        , m_log(log)
    {
    }

    // Records method, URL, headers and post body under the log's lock before deciding, so a
    // refused request still shows what was asked. With handle false it answers false without
    // touching the callback; otherwise it answers true and the start mode decides when, or
    // whether, the callback continues.
    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override
    {
        m_log.note("ProcessRequest");
        {
            std::lock_guard<std::mutex> guard(m_log.lock);
            m_log.method = request->GetMethod().ToString();
            m_log.url = request->GetURL().ToString();
            request->GetHeaderMap(m_log.headers);
            m_log.postBody = postBodyOf(request);
        }
        if (!m_script.handle)
            return false;
        switch (m_script.start) {
        case Script::Start::AtOnce:
            callback->Continue();
            break;
        case Script::Start::Later:
            later([callback] { callback->Continue(); });
            break;
        case Script::Start::Never:
            // Keeping the callback without calling it leaves the request waiting for headers until
            // the requester cancels; Cancel drops it.
            m_held = callback;
            break;
        case Script::Start::HandlerCancels:
            callback->Cancel();
            break;
        }
        return true;
    }

    // Declares the full body size as the length, 0 for an empty body; the last argument is left
    // unset.
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        m_log.note("GetResponseHeaders");
        response->SetStatus(m_script.status);
        response->SetMimeType(m_script.mimeType);
        response->SetHeaderMap(m_script.headers);
        responseLength = static_cast<std::int64_t>(m_script.body.size());
    }

    // Sets bytesRead to 0 first so every path that copies nothing reports so. True with data
    // delivers a piece, true without data means a held or scheduled callback continues the read,
    // false ends the body. Later mode with body "abc" logs ReadResponse (none), ReadResponse (3
    // bytes), ReadResponse (none), ReadResponse:end.
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) override
    {
        bytesRead = 0;
        if (m_script.reading == Script::Reading::StallAfterHeaders) {
            m_log.note("ReadResponse");
            m_held = callback;
            return true;
        }
        if (m_script.reading == Script::Reading::Later && !m_ready) {
            // Nothing yet: the handler says so and continues when the next piece is "ready".
            m_log.note("ReadResponse");
            m_ready = true;
            later([callback] { callback->Continue(); });
            return true;
        }
        // Clearing the flag makes the next read wait again, so in Later mode even the end of the
        // body is reported only after a scheduled continue.
        m_ready = false;
        if (m_offset >= m_script.body.size()) {
            m_log.note("ReadResponse:end");
            return false;
        }
        m_log.note("ReadResponse");
        // Example: bytesToRead 65536, pieceSize 5 and a 42-byte body with 40 already sent gives
        // min(65536, 5, 2) = 2.
        const std::size_t count = std::min({static_cast<std::size_t>(bytesToRead),
                                            static_cast<std::size_t>(m_script.pieceSize),
                                            m_script.body.size() - m_offset});
        std::memcpy(dataOut, m_script.body.data() + m_offset, count);
        m_offset += count;
        bytesRead = static_cast<int>(count);
        return true;
    }

    bool CanGetCookie(const CefCookie&) override { return true; }
    bool CanSetCookie(const CefCookie&) override { return true; }
    // Drops any held callback so a stalled request no longer keeps it; logging lets the cancel
    // tests check it came exactly once and last.
    void Cancel() override
    {
        m_log.note("Cancel");
        m_held = nullptr;
    }

private:
    const Script m_script;
    HandlerLog& m_log;
    std::size_t m_offset = 0;
    // Alternates in Later mode: false means the next read must first schedule a continue, true
    // means it may deliver or end.
    bool m_ready = false;
    // Callback kept by Start::Never or Reading::StallAfterHeaders until Cancel releases it.
    CefRefPtr<CefCallback> m_held;
    IMPLEMENT_REFCOUNTING(ScriptedHandler);
};

// Gives every request a fresh ScriptedHandler with its own copy of the Script, so each starts at
// offset 0; with makeHandler false it answers null after logging, which refuses the request before
// any handler call.
class ScriptedFactory : public CefSchemeHandlerFactory {
public:
    ScriptedFactory(std::string tag, Script script, HandlerLog& log, bool makeHandler = true)
        : m_tag(std::move(tag))
        , m_script(std::move(script))
        , m_log(log)
        , m_makeHandler(makeHandler)
    {
    }

    // Overwrites the tag, scheme name and null-ness of browser and frame on each call, so tests
    // read the values of the latest request only.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         const CefString& schemeName, CefRefPtr<CefRequest>) override
    {
        m_log.note("Create");
        {
            std::lock_guard<std::mutex> guard(m_log.lock);
            m_log.factoryTag = m_tag;
            m_log.schemeName = schemeName.ToString();
            m_log.browserAndFrameNull = !browser && !frame;
        }
        if (!m_makeHandler)
            return nullptr;
        return new ScriptedHandler(m_script, m_log);
    }

private:
    const std::string m_tag;
    const Script m_script;
    HandlerLog& m_log;
    const bool m_makeHandler;
    IMPLEMENT_REFCOUNTING(ScriptedFactory);
};

// Adds post data, as a single byte element, only when body is non-empty; with the default
// arguments the request is a GET with no headers and no post data.
CefRefPtr<CefRequest> makeRequest(const std::string& url, const std::string& method = "GET",
                                  const CefRequest::HeaderMap& headers = {}, const std::string& body = {})
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    request->SetHeaderMap(headers);
    if (!body.empty()) {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(body.size(), body.data());
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        postData->AddElement(element);
        request->SetPostData(postData);
    }
    return request;
}

class CefSchemeTest : public ::testing::Test {
protected:
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    // Threads are stopped before the factories are cleared, so no IO task is still calling a
    // factory while the registrations go away.
    void TearDown() override
    {
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    // Starts the request with no request context and pumps until completion; 100 ms more pumping
    // lets any callback that arrives after completion be recorded, so expectOrderlyLife can catch
    // it. Answers null, after recording a failure, when Create gives no request.
    CefRefPtr<CefURLRequest> run(CefRefPtr<CefRequest> request, CefRefPtr<CefSchemeRecordingClient> client)
    {
        CefRefPtr<CefURLRequest> urlRequest = CefURLRequest::Create(request, client.get(), nullptr);
        if (!urlRequest) {
            ADD_FAILURE() << "Create answered null on the main thread";
            return nullptr;
        }
        EXPECT_TRUE(pumpUntil([&] { return client->complete(); })) << "no completion for " << request->GetURL().ToString();
        pumpFor(100ms);
        return urlRequest;
    }
};

// ---- Serving a request

struct ServeCase {
    // Used as the generated test-name suffix, so it must stay letters and digits only.
    const char* name;
    Script::Start start;
    Script::Reading reading;
    std::string body;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const ServeCase& c, std::ostream* out)
{
    *out << c.name;
}

class CefSchemeServeTest : public CefSchemeTest, public ::testing::WithParamInterface<ServeCase> {
};

// The size check allows the shortest log: for the empty body it is exactly Create, ProcessRequest,
// GetResponseHeaders, ReadResponse:end.
TEST_P(CefSchemeServeTest, HandlerServesTheRequestOnTheIoThreadAndTheClientGetsItsResponse)
{
    Script script;
    script.start = GetParam().start;
    script.reading = GetParam().reading;
    script.body = GetParam().body;
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log)));

    // Mixed-case header names must reach ProcessRequest unchanged; the whole map is compared.
    const CefRequest::HeaderMap headers{{"qvzToken", "token-1"}, {"signingKey", "key-2"}};
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request =
        run(makeRequest("credentials://device/store?x=1", "POST", headers, "payload"), client);

    // The handler's side.
    {
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_TRUE(log.allOnIo) << "the factory or the handler was called off the IO thread";
        EXPECT_EQ(log.schemeName, "credentials");
        EXPECT_TRUE(log.browserAndFrameNull);
        EXPECT_EQ(log.method, "POST");
        EXPECT_EQ(log.url, "credentials://device/store?x=1");
        EXPECT_EQ(log.headers, headers);
        EXPECT_EQ(log.postBody, "payload");
    }
    const std::vector<std::string> calls = log.callsSoFar();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "Create");
    EXPECT_EQ(calls[1], "ProcessRequest");
    EXPECT_EQ(calls[2], "GetResponseHeaders");
    EXPECT_EQ(calls.back(), "ReadResponse:end") << "reading stopped before the handler said the body had ended";
    // Every entry between the headers call and the final end marker must be a read, so a Cancel or
    // a second headers call in between fails the test.
    for (std::size_t i = 3; i + 1 < calls.size(); ++i)
        EXPECT_EQ(calls[i], "ReadResponse") << "call " << i;
    EXPECT_EQ(log.count("Cancel"), 0u);

    // The requester's side.
    EXPECT_EQ(client->status(), UR_SUCCESS);
    EXPECT_EQ(client->error(), ERR_NONE);
    EXPECT_EQ(client->body(), GetParam().body);
    // Reads the response from the URL request object; the lower-case lookup of the handler's
    // "X-Handler" relies on case-insensitive header lookup.
    CefRefPtr<CefResponse> response = request->GetResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetStatus(), 200);
    EXPECT_EQ(response->GetMimeType().ToString(), "text/plain");
    EXPECT_EQ(response->GetHeader("x-handler").ToString(), "scripted");
    client->expectOrderlyLife();
}

// EverythingLater pairs Start::Later with Reading::Later, so the headers and each piece wait for a
// 10 ms IO task.
INSTANTIATE_TEST_SUITE_P(
    Handlers, CefSchemeServeTest,
    ::testing::Values(ServeCase{"EmptyBodyAtOnce", Script::Start::AtOnce, Script::Reading::AtOnce, ""},
                      ServeCase{"PiecesAtOnce", Script::Start::AtOnce, Script::Reading::AtOnce,
                                "a body read five bytes at a time, in order"},
                      ServeCase{"EverythingLater", Script::Start::Later, Script::Reading::Later,
                                "headers and every piece come from later tasks"}),
    [](const ::testing::TestParamInfo<ServeCase>& info) { return std::string(info.param.name); });

// A 404 from the handler still ends the request as UR_SUCCESS: the request status reports
// delivery, while the HTTP code travels in the response.
TEST_F(CefSchemeTest, HandlerResponseStatusAndHeadersReachTheClient)
{
    Script script;
    script.status = 404;
    script.mimeType = "application/json";
    script.headers = {{"X-Reason", "unknown device"}, {"Cache-Control", "no-store"}};
    script.body = "{}";
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log)));
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request = run(makeRequest("credentials://device/x"), client);

    EXPECT_EQ(client->status(), UR_SUCCESS);
    ASSERT_TRUE(client->response());
    EXPECT_EQ(client->response()->GetStatus(), 404);
    EXPECT_EQ(client->response()->GetMimeType().ToString(), "application/json");
    EXPECT_EQ(client->response()->GetHeader("X-REASON").ToString(), "unknown device");
    EXPECT_EQ(client->response()->GetHeader("cache-control").ToString(), "no-store");
    EXPECT_EQ(client->body(), "{}");
}

// 300 bytes in 100-byte pieces: the final progress must equal the whole body, 300.
TEST_F(CefSchemeTest, SchemeResponsesReportDownloadProgress)
{
    Script script;
    script.body = std::string(300, 'p');
    script.pieceSize = 100;
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log)));
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request = run(makeRequest("credentials://device/x"), client);

    EXPECT_EQ(client->body().size(), 300u);
    EXPECT_EQ(client->lastProgress(), 300) << "no download progress for a body served by a scheme handler";
}

// ---- Which factory serves

TEST_F(CefSchemeTest, DomainRegistrationWinsOverTheEmptyDomain)
{
    // Each case checks which log gained a "Create", so the two factories need separate logs.
    HandlerLog anyLog;
    HandlerLog specialLog;
    Script script;
    script.body = "ok";
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, anyLog)));
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "special.host", new ScriptedFactory("special", script, specialLog)));

    struct Case {
        const char* url;
        const char* servedBy;
    };
    // The domain must match the host exactly, so sub.special.host falls back to the empty domain,
    // while scheme and host are matched regardless of case.
    const Case cases[] = {
        {"credentials://special.host/path", "special"},
        {"credentials://other.host/path", "any"},
        {"credentials://sub.special.host/path", "any"},
        {"CREDENTIALS://Special.Host/path", "special"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Counting before each request keeps every case independent of the earlier ones in the
        // loop.
        const std::size_t anyBefore = anyLog.count("Create");
        const std::size_t specialBefore = specialLog.count("Create");
        CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
        CefRefPtr<CefURLRequest> request = run(makeRequest(c.url), client);
        EXPECT_EQ(client->status(), UR_SUCCESS);
        EXPECT_EQ(client->body(), "ok");
        const bool special = std::string(c.servedBy) == "special";
        EXPECT_EQ(specialLog.count("Create") - specialBefore, special ? 1u : 0u);
        EXPECT_EQ(anyLog.count("Create") - anyBefore, special ? 0u : 1u);
    }
}

// URL schemes are case-insensitive; a factory that dispatches on the name it is given sees one spelling.
TEST_F(CefSchemeTest, FactoryGetsTheSchemeNameInLowerCase)
{
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", Script{}, log)));
    for (const char* url : {"credentials://device/x", "Credentials://device/x", "CREDENTIALS://DEVICE/x"}) {
        SCOPED_TRACE(url);
        CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
        CefRefPtr<CefURLRequest> request = run(makeRequest(url), client);
        EXPECT_EQ(client->status(), UR_SUCCESS);
        // The lock is held for the read because Create writes schemeName on the IO thread.
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_EQ(log.schemeName, "credentials");
    }
}

TEST_F(CefSchemeTest, RegistrationCanBeRemovedOneByOneOrAllAtOnce)
{
    HandlerLog log;
    Script script;
    // The same factory object is registered under two schemes, so removing one registration must
    // leave the other in place.
    CefRefPtr<CefSchemeHandlerFactory> anyHost = new ScriptedFactory("any", script, log);
    CefRefPtr<CefSchemeHandlerFactory> special = new ScriptedFactory("special", script, log);
    EXPECT_FALSE(CefRegisterSchemeHandlerFactory("", "", anyHost)) << "a registration needs a scheme";
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", anyHost));
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "special.host", special));
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("reqsign", "", anyHost));
    // Looks up the factory for a URL directly, without running a request.
    EXPECT_EQ(CefStandIn::schemeHandlerFactoryFor("credentials://special.host/").get(), special.get());

    // A null factory removes that one registration; the empty domain serves the host again.
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "special.host", nullptr));
    EXPECT_EQ(CefStandIn::schemeHandlerFactoryFor("credentials://special.host/").get(), anyHost.get());

    ASSERT_TRUE(CefClearSchemeHandlerFactories());
    EXPECT_FALSE(CefStandIn::schemeHandlerFactoryFor("credentials://special.host/"));
    EXPECT_FALSE(CefStandIn::schemeHandlerFactoryFor("reqsign://host/"));

    // With nothing registered the request fails with ERR_UNKNOWN_URL_SCHEME and still completes
    // exactly once, last.
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request = run(makeRequest("credentials://device/x"), client);
    EXPECT_EQ(client->status(), UR_FAILED);
    EXPECT_EQ(client->error(), ERR_UNKNOWN_URL_SCHEME);
    EXPECT_EQ(log.count("Create"), 0u) << "a cleared factory was still used";
    client->expectOrderlyLife();
}

// ---- Refusal and cancellation

TEST_F(CefSchemeTest, RefusedRequestFailsWithoutReadingTheHandler)
{
    // Covers both ways of refusing: ProcessRequest answering false, and the factory answering
    // null. Either way there must be a failed completion with no headers or reads; the exact error
    // code is not pinned.
    struct Case {
        const char* name;
        bool makeHandler;
    };
    for (const Case c : {Case{"ProcessRequest answers false", true}, Case{"factory makes no handler", false}}) {
        SCOPED_TRACE(c.name);
        // Removes the previous iteration's factory, whose HandlerLog reference points at a log
        // that went out of scope at the end of that iteration.
        CefClearSchemeHandlerFactories();
        HandlerLog log;
        Script script;
        script.handle = false;
        script.body = "never read";
        ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log, c.makeHandler)));
        CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
        CefRefPtr<CefURLRequest> request = run(makeRequest("credentials://device/x"), client);
        EXPECT_EQ(client->status(), UR_FAILED);
        EXPECT_EQ(request->GetRequestStatus(), UR_FAILED);
        EXPECT_NE(client->error(), ERR_NONE);
        EXPECT_EQ(client->body(), "");
        EXPECT_EQ(log.count("GetResponseHeaders"), 0u);
        EXPECT_EQ(log.count("ReadResponse") + log.count("ReadResponse:end"), 0u);
        client->expectOrderlyLife();
    }
}

struct CancelCase {
    const char* name;
    Script::Start start;
    Script::Reading reading;
};

void PrintTo(const CancelCase& c, std::ostream* out)
{
    *out << c.name;
}

class CefSchemeCancelTest : public CefSchemeTest, public ::testing::WithParamInterface<CancelCase> {
};

// Waits for the handler to reach its stall, pumps 50 ms more to show it stays stalled, then
// cancels from the requester and expects one handler Cancel, as the last logged call, and a
// canceled completion.
TEST_P(CefSchemeCancelTest, CancelFromTheRequesterCancelsTheHandlerAndCompletesCanceled)
{
    Script script;
    script.start = GetParam().start;
    script.reading = GetParam().reading;
    script.body = "never finished";
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log)));
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request = CefURLRequest::Create(makeRequest("credentials://device/x"), client.get(), nullptr);
    ASSERT_TRUE(request);
    // BeforeHeaders stalls in ProcessRequest holding the callback; DuringTheBody gets past the
    // headers and stalls in the first ReadResponse.
    const std::string waitFor = GetParam().reading == Script::Reading::StallAfterHeaders ? "ReadResponse" : "ProcessRequest";
    ASSERT_TRUE(pumpUntil([&] { return log.count(waitFor) > 0; }));
    pumpFor(50ms);
    ASSERT_FALSE(client->complete()) << "the stalled handler completed on its own";

    request->Cancel();
    ASSERT_TRUE(pumpUntil([&] { return client->complete(); }));
    pumpFor(100ms);
    EXPECT_EQ(client->status(), UR_CANCELED);
    EXPECT_EQ(client->error(), ERR_ABORTED);
    EXPECT_EQ(request->GetRequestStatus(), UR_CANCELED);
    EXPECT_EQ(request->GetRequestError(), ERR_ABORTED);
    EXPECT_EQ(log.count("Cancel"), 1u) << "the handler was not told of the cancellation exactly once";
    const std::vector<std::string> calls = log.callsSoFar();
    EXPECT_EQ(calls.back(), "Cancel") << "the handler was used after its cancellation";
    {
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_TRUE(log.allOnIo) << "the handler's Cancel ran off the IO thread";
    }
    client->expectOrderlyLife();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CefSchemeCancelTest,
    ::testing::Values(CancelCase{"BeforeHeaders", Script::Start::Never, Script::Reading::AtOnce},
                      CancelCase{"DuringTheBody", Script::Start::AtOnce, Script::Reading::StallAfterHeaders}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// A handler that cancels its own ProcessRequest callback must end the request canceled with
// ERR_ABORTED, and GetResponseHeaders is never called.
TEST_F(CefSchemeTest, HandlerCancellingItsCallbackEndsTheRequestCanceled)
{
    Script script;
    script.start = Script::Start::HandlerCancels;
    HandlerLog log;
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new ScriptedFactory("any", script, log)));
    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    CefRefPtr<CefURLRequest> request = run(makeRequest("credentials://device/x"), client);
    EXPECT_EQ(client->status(), UR_CANCELED);
    EXPECT_EQ(client->error(), ERR_ABORTED);
    EXPECT_EQ(log.count("GetResponseHeaders"), 0u);
    client->expectOrderlyLife();
}

// ---- A handler that forwards to the network from the IO thread

// Serves "forward://host:port/path" with the response of "http://host:port/path", fetched by a URL
// request that the handler creates on the IO thread.
class ForwardingHandler : public CefResourceHandler, public CefURLRequestClient {
public:
    // The flag is shared with the test and latches false if any callback of the inner request runs
    // off the IO thread.
    explicit ForwardingHandler(std::atomic<bool>& innerCallbacksOnIo)
        : m_innerOnIo(innerCallbacksOnIo)
    {
    }

    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override
    {
        const std::string url = request->GetURL().ToString();
        CefRefPtr<CefRequest> forward = CefRequest::Create();
        forward->SetURL("http" + url.substr(std::strlen("forward")));
        forward->SetMethod(request->GetMethod());
        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        forward->SetHeaderMap(headers);
        m_callback = callback;
        m_outgoing = CefURLRequest::Create(forward, this, nullptr);
        return m_outgoing != nullptr;
    }
    // Runs after the inner request completed, so status, mime type, headers and the full length
    // come from the inner response.
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        response->SetStatus(m_status);
        response->SetMimeType(m_mimeType);
        response->SetHeaderMap(m_headers);
        responseLength = static_cast<std::int64_t>(m_body.size());
    }
    // Serves from the body already gathered, so it never waits: each call copies up to
    // bytesToRead, and the first call that finds nothing left answers false to end the body.
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        const std::size_t count = std::min(static_cast<std::size_t>(bytesToRead), m_body.size() - m_offset);
        std::memcpy(dataOut, m_body.data() + m_offset, count);
        m_offset += count;
        bytesRead = static_cast<int>(count);
        return count > 0;
    }
    bool CanGetCookie(const CefCookie&) override { return true; }
    bool CanSetCookie(const CefCookie&) override { return true; }
    // Cancels the inner request and drops the held callback, so a later completion of the inner
    // request cannot continue this canceled handler.
    void Cancel() override
    {
        if (m_outgoing)
            m_outgoing->Cancel();
        m_outgoing = nullptr;
        m_callback = nullptr;
    }

    // Copies the inner response when there is one, then continues the held callback once and drops
    // it; the body gathered by OnDownloadData is what ReadResponse then serves.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        noteThread();
        if (CefRefPtr<CefResponse> response = request->GetResponse()) {
            m_status = response->GetStatus();
            m_mimeType = response->GetMimeType();
            response->GetHeaderMap(m_headers);
        }
        m_outgoing = nullptr;
        if (m_callback)
            m_callback->Continue();
        m_callback = nullptr;
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { noteThread(); }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { noteThread(); }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t length) override
    {
        noteThread();
        m_body.append(static_cast<const char*>(data), length);
    }
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    // Only ever clears the flag, so one off-thread callback is enough to fail the test.
    void noteThread()
    {
        if (!CefCurrentlyOn(TID_IO))
            m_innerOnIo = false;
    }

    std::atomic<bool>& m_innerOnIo;
    CefRefPtr<CefURLRequest> m_outgoing;
    CefRefPtr<CefCallback> m_callback;
    int m_status = 0;
    CefString m_mimeType;
    CefResponse::HeaderMap m_headers;
    std::string m_body;
    std::size_t m_offset = 0;
    IMPLEMENT_REFCOUNTING(ForwardingHandler);
};

class ForwardingFactory : public CefSchemeHandlerFactory {
public:
    explicit ForwardingFactory(std::atomic<bool>& innerCallbacksOnIo)
        : m_innerOnIo(innerCallbacksOnIo)
    {
    }
    // Each request gets its own handler; all share the one flag.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest>) override
    {
        return new ForwardingHandler(m_innerOnIo);
    }

private:
    std::atomic<bool>& m_innerOnIo;
    IMPLEMENT_REFCOUNTING(ForwardingFactory);
};

// The 20000-byte body crosses two requests: server to the handler's inner request on the IO
// thread, then handler to the client. The query and X-Signed must reach the server, and the
// server's Content-Type carries a charset that the client's mime type is expected to lack.
TEST_F(CefSchemeTest, HandlerForwardsThroughAUrlRequestMadeOnTheIoThread)
{
    Server server;
    const std::string body(20000, 'f');
    server.on("/api/items", Server::Response{201, "Created", {{"Content-Type", "application/json; charset=utf-8"}, {"X-Origin", "loopback"}}, body});
    std::atomic<bool> innerOnIo{true};
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("forward", "", new ForwardingFactory(innerOnIo)));

    CefRefPtr<CefSchemeRecordingClient> client = new CefSchemeRecordingClient();
    const std::string url = "forward://127.0.0.1:" + std::to_string(server.port()) + "/api/items?page=2";
    CefRefPtr<CefURLRequest> request = run(makeRequest(url, "GET", {{"X-Signed", "sig"}}), client);

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/items?page=2");
    EXPECT_EQ(server.requests()[0].header("x-signed"), "sig");
    EXPECT_TRUE(innerOnIo) << "the forwarded request's callbacks ran off the IO thread that created it";
    EXPECT_EQ(client->status(), UR_SUCCESS);
    EXPECT_EQ(client->body(), body);
    ASSERT_TRUE(client->response());
    EXPECT_EQ(client->response()->GetStatus(), 201);
    EXPECT_EQ(client->response()->GetMimeType().ToString(), "application/json");
    EXPECT_EQ(client->response()->GetHeader("x-origin").ToString(), "loopback");
    client->expectOrderlyLife();
}

} // namespace
