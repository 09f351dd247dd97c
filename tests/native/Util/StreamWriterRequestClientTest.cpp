/*
 * Tests a URL request client that passes each downloaded chunk to a stream writer and reports
 * upload and download progress and the request's outcome to an observer. The first group calls the
 * client's callbacks directly, using scripted writers and captured log records to see what it
 * writes, logs and reports. The second group starts the framework's browser threads, sends real
 * requests to a loopback HTTP server, and pumps the message loop until the observer hears an
 * outcome. It then checks the outcome's kind, error, HTTP status, calling thread and the buffer's
 * content. `RecordingObserver` keeps every call with its thread under a mutex, and it can close a
 * writer on the outcome so that a reader thread learns the stream has ended. A last test checks
 * the status-code mapping directly.
 */
#include "native/Util/HttpStatus.h"
#include "native/Util/StreamLockBuffer.h"
#include "native/Util/StreamWriterRequestClient.h"

#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"

#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Server = TestSupport::LoopbackHttpServer;
using Kelvra::StreamLockBuffer;
using Kelvra::StreamWriterRequestClient;

// Upper bound for every pump loop and for the reader thread.
constexpr auto deadline = 20s;
// Log category and function names that captured records are matched against.
const char* const category = "StreamWriterRequestClient";
// Function names as a log line writes them ("::" becomes ">").
const char* const completeFunction = "Kelvra>StreamWriterRequestClient>OnRequestComplete";
const char* const dataFunction = "Kelvra>StreamWriterRequestClient>OnDownloadData";

// Wraps the shared pump with this file's default deadline.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = deadline)
{
    return TestSupport::pumpUntil(done, timeout);
}

using TestSupport::pumpFor;

bool endsWith(const std::string& text, const std::string& tail)
{
    // Used because a log line carries fields before its comment text, so only its end is compared.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A body whose every position is recognisable, so a reordered or repeated piece shows.
std::string patternBody(std::size_t size)
{
    // Decimal counters joined by commas; size 11 builds "0,1,2,3,4,5," and cuts it to
    // "0,1,2,3,4,5".
    std::string body;
    for (std::size_t i = 0; body.size() < size; ++i)
        body += std::to_string(i) + ',';
    body.resize(size);
    return body;
}

std::string drain(StreamLockBuffer& buffer)
{
    std::vector<char> out;
    int count = 0;
    // The result is not checked; a count of 0 gives an empty string.
    buffer.read(out, 1u << 30, &count);
    return count > 0 ? std::string(out.begin(), out.end()) : std::string();
}

// A port that nothing listens on: a server's, after the server has gone.
unsigned short closedPort()
{
    // The port is read while this server lives; the server goes away on return, so the port is
    // used after nothing listens on it.
    Server gone;
    return gone.port();
}

// Everything the observer is told, in order, with the thread it was told on.
class RecordingObserver : public Kelvra::StreamWriterRequestClientObserver {
public:
    enum class Kind { SendProgress, ReceiveProgress, Successful, Canceled, Failure };
    // One recorded callback; `request` is kept as a raw pointer only to compare identities, and
    // `httpStatus` starts at -12345 so a call that never set it shows.
    struct Call {
        Kind kind = Kind::SendProgress;
        CefURLRequest* request = nullptr;
        std::int64_t current = 0;
        std::int64_t total = 0;
        int error = 0;
        CefRefPtr<CefResponse> response;
        int httpStatus = -12345;
        bool onUiThread = false;
    };

    // When set, the observer closes this writer on any outcome, as a consumer of the stream would.
    Kelvra::StreamWriter* closeOnOutcome = nullptr;

    void sendProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override
    {
        add(call(Kind::SendProgress, request, current, total));
    }
    void receiveProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override
    {
        add(call(Kind::ReceiveProgress, request, current, total));
    }
    void requestSuccessful(CefRefPtr<CefURLRequest> request, CefErrorCode error, CefRefPtr<CefResponse> response,
                           int httpStatus) override
    {
        // The call is recorded before `outcome` closes the writer, so a reader that sees the close
        // finds the outcome already recorded.
        Call made = call(Kind::Successful, request, 0, 0, error);
        made.response = response;
        made.httpStatus = httpStatus;
        add(std::move(made));
        outcome();
    }
    void requestCanceled(CefRefPtr<CefURLRequest> request, CefErrorCode error) override
    {
        add(call(Kind::Canceled, request, 0, 0, error));
        outcome();
    }
    void requestFailure(CefRefPtr<CefURLRequest> request, CefErrorCode error) override
    {
        add(call(Kind::Failure, request, 0, 0, error));
        outcome();
    }

    // Returns a copy taken under the lock, so callers can go through it while network callbacks
    // keep adding.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<Call> calls(Kind kind) const
    {
        std::vector<Call> chosen;
        for (const Call& call : calls()) {
            if (call.kind == kind)
                chosen.push_back(call);
        }
        return chosen;
    }
    // The calls that tell how the request ended.
    std::vector<Call> outcomes() const
    {
        std::vector<Call> chosen;
        for (const Call& call : calls()) {
            if (call.kind == Kind::Successful || call.kind == Kind::Canceled || call.kind == Kind::Failure)
                chosen.push_back(call);
        }
        return chosen;
    }
    // True once any success, cancel or failure has been recorded.
    bool ended() const { return !outcomes().empty(); }

private:
    static Call call(Kind kind, CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total,
                     int error = 0)
    {
        Call made;
        made.kind = kind;
        // Only the raw pointer is stored, so recording a call does not keep the request alive.
        made.request = request.get();
        made.current = current;
        made.total = total;
        made.error = error;
        return made;
    }
    void add(Call entry)
    {
        // The thread is sampled at the moment of the callback, before the lock is taken.
        entry.onUiThread = CefCurrentlyOn(TID_UI);
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(entry));
    }
    void outcome()
    {
        if (closeOnOutcome)
            closeOnOutcome->close();
    }

    // Mutable so the const accessors can lock it.
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

using Kind = RecordingObserver::Kind;

// Gives readable names for `Kind` values in failure messages.
const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::SendProgress:
        return "sendProgress";
    case Kind::ReceiveProgress:
        return "receiveProgress";
    case Kind::Successful:
        return "requestSuccessful";
    case Kind::Canceled:
        return "requestCanceled";
    case Kind::Failure:
        return "requestFailure";
    }
    return "?";
}

// A writer that answers with a chosen result and count, and keeps what it was given.
class ScriptedWriter : public Kelvra::StreamWriter {
public:
    // Answers every write with the fixed result and count, whatever the chunk's length.
    ScriptedWriter(int result, int reportWritten)
        : m_result(result)
        , m_reportWritten(reportWritten)
    {
    }
    int write(const char* data, int length, int* written) override
    {
        // Copies with the explicit length so embedded NULs are kept.
        chunks.emplace_back(data, static_cast<std::size_t>(length));
        *written = m_reportWritten;
        return m_result;
    }
    void close() override { closed = true; }
    bool isClosed() override { return closed; }

    std::vector<std::string> chunks;
    bool closed = false;

private:
    const int m_result;
    const int m_reportWritten;
};

// Passes every write on to a buffer and counts the writes (thread-safe: the buffer is).
class CountingWriter : public Kelvra::StreamWriter {
public:
    // Forwards to the buffer and counts attempts, so refused writes are counted too.
    explicit CountingWriter(StreamLockBuffer& target)
        : m_target(target)
    {
    }
    int write(const char* data, int length, int* written) override
    {
        ++writes;
        return m_target.write(data, length, written);
    }
    void close() override { m_target.close(); }
    bool isClosed() override { return m_target.isClosed(); }

    // Atomic because writes come from the request's thread while the test reads the count on the
    // main thread.
    std::atomic<int> writes{0};

private:
    StreamLockBuffer& m_target;
};

CefRefPtr<CefRequest> makeRequest(const std::string& url, const std::string& method = "GET",
                                  const std::string& body = std::string())
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    // Post data is attached only for a non-empty body, so a plain GET sends none.
    if (!body.empty()) {
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(body.size(), body.data());
        postData->AddElement(element);
        request->SetPostData(postData);
    }
    return request;
}

// ---- The client alone: callbacks called directly

class StreamWriterRequestClientTest : public ::testing::Test {
protected:
    // Fresh log capture per test, so records from earlier tests never count.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(StreamWriterRequestClientTest, CompletionWithoutRequestObjectIsAFailureWithGenericError)
{
    StreamLockBuffer buffer;
    RecordingObserver observer;
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(&buffer, &observer);

    // A null request must still yield exactly one failure call with the generic error.
    client->OnRequestComplete(nullptr);

    const auto calls = observer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Failure) << kindName(calls[0].kind);
    EXPECT_EQ(calls[0].request, nullptr);
    EXPECT_EQ(calls[0].error, -2);
    // Checks both the number -2 and the named constant, so both stay in step.
    EXPECT_EQ(calls[0].error, ERR_FAILED);

    const auto records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "RequestCompleteWithNoRequestObject");
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].field("function"), completeFunction);
    // The client leaves the stream to its owner.
    EXPECT_FALSE(buffer.isClosed());
}

TEST_F(StreamWriterRequestClientTest, WithoutObserverCompletionOnlyLogsAndProgressIsDropped)
{
    StreamLockBuffer buffer;
    // Runs once with a real writer and once with none; neither may close the buffer or log more.
    for (Kelvra::StreamWriter* writer : {static_cast<Kelvra::StreamWriter*>(&buffer),
                                         static_cast<Kelvra::StreamWriter*>(nullptr)}) {
        SCOPED_TRACE(writer ? "with writer" : "without writer");
        // Cleared per pass so each pass counts only its own records.
        logs->clear();
        CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(writer, nullptr);
        client->OnUploadProgress(nullptr, 10, 20);
        client->OnDownloadProgress(nullptr, 30, 40);
        client->OnRequestComplete(nullptr);

        const auto records = logs->inCategory(category);
        // The two progress calls must leave no record at all.
        ASSERT_EQ(records.size(), 1u) << "only the completion is reported, and without an observer only logged";
        EXPECT_EQ(records[0].event, "RequestCompleteWithNoObserver");
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].field("function"), completeFunction);
        EXPECT_FALSE(buffer.isClosed());
    }
}

TEST_F(StreamWriterRequestClientTest, WithoutWriterDataIsIgnoredButTheObserverStillHearsProgress)
{
    RecordingObserver observer;
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(nullptr, &observer);

    // With no writer the data is dropped quietly: no log and no observer call.
    client->OnDownloadData(nullptr, "ignored", 7);
    client->OnDownloadProgress(nullptr, 7, 7);

    EXPECT_TRUE(logs->inCategory(category).empty());
    const auto calls = observer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::ReceiveProgress);
}

TEST_F(StreamWriterRequestClientTest, EveryChunkGoesToTheWriterAsItIs)
{
    // Answers 0 with 0 written; the client must not treat this as a refusal.
    ScriptedWriter writer(0, 0);
    RecordingObserver observer;
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(&writer, &observer);

    const std::string binary("\0\x01\xff payload \0", 13);
    client->OnDownloadData(nullptr, "first", 5);
    // Passed with its full length of 13, NULs included.
    client->OnDownloadData(nullptr, binary.data(), binary.size());
    client->OnDownloadData(nullptr, "x", 1);

    EXPECT_EQ(writer.chunks, (std::vector<std::string>{"first", binary, "x"}));
    EXPECT_TRUE(logs->inCategory(category).empty()) << "a write answering 0 is no failure";
    EXPECT_TRUE(observer.calls().empty()) << "data itself is not reported to the observer";
    EXPECT_FALSE(writer.closed);
}

// Each case pairs a writer with the exact text the client must log, carrying the writer's own
// result and count.
TEST_F(StreamWriterRequestClientTest, RefusedWriteIsLoggedWithTheWritersAnswerOncePerChunk)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Kelvra::StreamWriter>()> make;
        const char* text;
    };
    const Case cases[] = {
        {"closed buffer",
         [] {
             auto buffer = std::make_unique<StreamLockBuffer>();
             buffer->close();
             return std::unique_ptr<Kelvra::StreamWriter>(std::move(buffer));
         },
         "Failed to write to stream writer error: 1 wrote: 0"},
        {"writer taking part of a chunk",
         [] { return std::unique_ptr<Kelvra::StreamWriter>(std::make_unique<ScriptedWriter>(7, 3)); },
         "Failed to write to stream writer error: 7 wrote: 3"},
        {"writer answering a negative value",
         [] { return std::unique_ptr<Kelvra::StreamWriter>(std::make_unique<ScriptedWriter>(-5, 0)); },
         "Failed to write to stream writer error: -5 wrote: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::unique_ptr<Kelvra::StreamWriter> writer = c.make();
        RecordingObserver observer;
        CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(writer.get(), &observer);

        client->OnDownloadData(nullptr, "chunk one", 9);
        client->OnDownloadData(nullptr, "chunk two", 9);

        const auto records = logs->inCategory(category);
        // Two refused chunks must give exactly two records, not one per transfer.
        ASSERT_EQ(records.size(), 2u) << "one record per refused chunk";
        for (const TestSupport::LogEntry& record : records) {
            EXPECT_EQ(record.event, "StreamWriterWriteFailed");
            EXPECT_EQ(record.level, 'E');
            EXPECT_EQ(record.field("function"), dataFunction);
            // The comment field comes last in the line, so a suffix match checks the whole
            // message.
            EXPECT_TRUE(endsWith(record.line, std::string("Comment In Log:     ") + c.text)) << record.line;
        }
        // The transfer is the observer's business: a refused write neither ends nor reports it.
        EXPECT_TRUE(observer.calls().empty());
    }
}

TEST_F(StreamWriterRequestClientTest, RefusedWriteDropsTheChunkFromAClosedBuffer)
{
    StreamLockBuffer buffer;
    buffer.close();
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(&buffer, nullptr);
    // The refused chunk must not appear in the closed buffer.
    client->OnDownloadData(nullptr, "lost", 4);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.isClosed());
}

TEST_F(StreamWriterRequestClientTest, DeclinesToGiveCredentials)
{
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(nullptr, nullptr);
    // Credentials are declined for both a host and a proxy challenge, even with a null callback.
    EXPECT_FALSE(client->GetAuthCredentials(false, "host", 80, "realm", "basic", nullptr));
    EXPECT_FALSE(client->GetAuthCredentials(true, "proxy", 3128, "", "digest", nullptr));
}

// ---- With the framework's threads and real requests over the loopback server

class StreamWriterRequestClientRequestTest : public StreamWriterRequestClientTest {
protected:
    void SetUp() override
    {
        // Logs are captured before threads start, so no early record is missed.
        StreamWriterRequestClientTest::SetUp();
        // Starts the framework's threads for a browser process before each request test.
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    }
    // Threads stop after each test so the next starts fresh.
    void TearDown() override { CefStandIn::stopThreads(); }

    // Starts a request on the main thread with a client of its own; null on failure.
    CefRefPtr<CefURLRequest> start(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client)
    {
        // Must be called on the main thread; a null result fails the test but is still returned so
        // callers can stop.
        CefRefPtr<CefURLRequest> urlRequest = CefURLRequest::Create(request, client, nullptr);
        if (!urlRequest)
            ADD_FAILURE() << "Create answered null on the main thread";
        return urlRequest;
    }

    // Starts the request and runs the loop until the observer heard how it ended.
    CefRefPtr<CefURLRequest> run(const std::string& url, Kelvra::StreamWriter* writer, RecordingObserver& observer,
                                 const std::string& method = "GET", const std::string& body = std::string())
    {
        // Each run makes its own client, held through the request's reference.
        CefRefPtr<CefURLRequest> request
            = start(makeRequest(url, method, body), new StreamWriterRequestClient(writer, &observer));
        if (!request)
            return nullptr;
        EXPECT_TRUE(pumpUntil([&] { return observer.ended(); })) << "no outcome for " << url;
        // Whatever would come after the outcome gets its chance to show.
        pumpFor(100ms);
        return request;
    }

    // The one outcome the observer heard, checked to belong to the request and the main thread.
    RecordingObserver::Call onlyOutcome(const RecordingObserver& observer, CefRefPtr<CefURLRequest> request)
    {
        // Takes the outcome calls and checks there was exactly one, naming this request, made on
        // the UI thread and recorded last.
        const auto outcomes = observer.outcomes();
        EXPECT_EQ(outcomes.size(), 1u) << "exactly one outcome per request";
        if (outcomes.empty())
            return RecordingObserver::Call{};
        EXPECT_EQ(outcomes[0].request, request.get()) << "the outcome names the request itself";
        EXPECT_TRUE(outcomes[0].onUiThread) << "outcome off the thread that created the request";
        // The last recorded call must be the outcome itself, so no progress came after it.
        EXPECT_EQ(observer.calls().back().kind, outcomes[0].kind) << "a call came after the outcome";
        return outcomes[0];
    }

    Server server;
};

struct StatusCase {
    int status;
    const char* body;
    Kind outcome;
    // Error value the outcome call must carry.
    int error;      // as the observer is told
    int httpStatus; // requestSuccessful only
};

TEST_F(StreamWriterRequestClientRequestTest, FinishedTransferIsJudgedByItsHttpStatus)
{
    // 2xx and 3xx succeed with `httpStatusCode` of the status, so unknown ones such as 207 or 399
    // become 999; 4xx and 5xx fail with ERR_FAILED.
    const StatusCase cases[] = {
        {200, "fine", Kind::Successful, ERR_NONE, 200},
        {204, "", Kind::Successful, ERR_NONE, 204},
        {206, "part", Kind::Successful, ERR_NONE, 206},
        {207, "multi", Kind::Successful, ERR_NONE, 999},
        {299, "odd", Kind::Successful, ERR_NONE, 999},
        {304, "", Kind::Successful, ERR_NONE, 304},
        {306, "unused", Kind::Successful, ERR_NONE, 999},
        {399, "odd", Kind::Successful, ERR_NONE, 999},
        {400, "bad", Kind::Failure, ERR_FAILED, 0},
        {404, "not here", Kind::Failure, ERR_FAILED, 0},
        {418, "teapot", Kind::Failure, ERR_FAILED, 0},
        {499, "odd", Kind::Failure, ERR_FAILED, 0},
        {500, "broken", Kind::Failure, ERR_FAILED, 0},
        {503, "later", Kind::Failure, ERR_FAILED, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE("HTTP " + std::to_string(c.status));
        // The route is replaced for each case, so every request sees its own status.
        server.on("/status", Server::Response{c.status, "Reason", {}, c.body});
        StreamLockBuffer buffer;
        RecordingObserver observer;
        CefRefPtr<CefURLRequest> request = run(server.url("/status"), &buffer, observer);
        ASSERT_TRUE(request);
        // UR_SUCCESS here means the transfer worked even when the status is judged a failure.
        ASSERT_EQ(request->GetRequestStatus(), UR_SUCCESS) << "the transfer itself went through";
        ASSERT_TRUE(request->GetResponse());
        ASSERT_EQ(request->GetResponse()->GetStatus(), c.status);

        const RecordingObserver::Call outcome = onlyOutcome(observer, request);
        EXPECT_EQ(outcome.kind, c.outcome) << kindName(outcome.kind);
        EXPECT_EQ(outcome.error, c.error);
        if (c.outcome == Kind::Successful) {
            EXPECT_EQ(outcome.httpStatus, c.httpStatus);
            // The success call must pass on the request's own response object.
            EXPECT_EQ(outcome.response.get(), request->GetResponse().get());
        }
        // The body goes to the writer whatever the status; the stream is left open for its owner.
        EXPECT_EQ(drain(buffer), c.body);
        EXPECT_FALSE(buffer.isClosed());
        EXPECT_TRUE(logs->inCategory(category).empty());
    }
}

TEST_F(StreamWriterRequestClientRequestTest, TransferThatFailedPassesOnTheRequestsOwnError)
{
    // This route closes the connection without sending any response.
    server.on("/drop", [](const Server::Request&) {
        Server::Response response;
        response.dropConnection = true;
        return response;
    });
    struct Case {
        const char* name;
        std::string url;
        CefErrorCode error;
    };
    const Case cases[] = {
        {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", ERR_CONNECTION_REFUSED},
        {"connection dropped without response", server.url("/drop"), ERR_EMPTY_RESPONSE},
        {"scheme nobody serves", "nosuchscheme://host/x", ERR_UNKNOWN_URL_SCHEME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamLockBuffer buffer;
        RecordingObserver observer;
        CefRefPtr<CefURLRequest> request = run(c.url, &buffer, observer);
        ASSERT_TRUE(request);
        ASSERT_EQ(request->GetRequestStatus(), UR_FAILED);
        ASSERT_EQ(request->GetRequestError(), c.error);

        const RecordingObserver::Call outcome = onlyOutcome(observer, request);
        EXPECT_EQ(outcome.kind, Kind::Failure) << kindName(outcome.kind);
        EXPECT_EQ(outcome.error, c.error);
        // A failed transfer must leave nothing in the buffer.
        EXPECT_EQ(buffer.size(), 0u);
    }
}

// A custom scheme whose response ends up without a status: the response headers are filled in
// as usual, then the status is taken back before the body is read.
class StatuslessHandler : public CefResourceHandler {
public:
    // Continues at once; the headers and body come from the other methods.
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override
    {
        callback->Continue();
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        m_response = response;
        // Announces 4 bytes, matching "body".
        responseLength = 4;
    }
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        // Sets the status to 0 on every read, after the headers were filled, so the request ends
        // with no status.
        if (m_response)
            m_response->SetStatus(0);
        // A second call, or room for fewer than 4 bytes, ends the body.
        if (m_sent || bytesToRead < 4) {
            bytesRead = 0;
            return false;
        }
        std::memcpy(dataOut, "body", 4);
        bytesRead = 4;
        m_sent = true;
        return true;
    }
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

private:
    CefRefPtr<CefResponse> m_response;
    bool m_sent = false;
    IMPLEMENT_REFCOUNTING(StatuslessHandler);
};

class StatuslessFactory : public CefSchemeHandlerFactory {
public:
    // Makes a new handler per request, since each handler sends its body only once.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest>) override
    {
        return new StatuslessHandler();
    }
    IMPLEMENT_REFCOUNTING(StatuslessFactory);
};

TEST_F(StreamWriterRequestClientRequestTest, SuccessWithoutHttpStatusIsReportedAsStatusZero)
{
    // Registers the scheme for every domain, and the factory is cleared at the end of the test.
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("statusless", "", new StatuslessFactory()));
    StreamLockBuffer buffer;
    RecordingObserver observer;
    CefRefPtr<CefURLRequest> request = run("statusless://host/x", &buffer, observer);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->GetRequestStatus(), UR_SUCCESS);
    ASSERT_TRUE(request->GetResponse());
    ASSERT_EQ(request->GetResponse()->GetStatus(), 0);

    const RecordingObserver::Call outcome = onlyOutcome(observer, request);
    EXPECT_EQ(outcome.kind, Kind::Successful) << kindName(outcome.kind);
    EXPECT_EQ(outcome.error, ERR_NONE);
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_EQ(drain(buffer), "body");
    CefClearSchemeHandlerFactories();
}

// A body slow enough that the request is surely still running when the test acts on it.
Server::Response slowBody(const std::string& body)
{
    // Sends 1024-byte chunks 20 ms apart; a 200 KB body then takes about 4 seconds and a 100 KB
    // body about 2.
    Server::Response response{200, "OK", {}, body};
    response.chunked = true;
    response.chunkSize = 1024;
    response.pieceDelay = 20ms;
    return response;
}

TEST_F(StreamWriterRequestClientRequestTest, CancelDuringTheBodyIsReportedAsCanceledWithTheRequestsError)
{
    const std::string body = patternBody(200 * 1024);
    server.on("/slow", slowBody(body));
    StreamLockBuffer buffer;
    RecordingObserver observer;
    CefRefPtr<CefURLRequest> request
        = start(makeRequest(server.url("/slow")), new StreamWriterRequestClient(&buffer, &observer));
    ASSERT_TRUE(request);
    // Waiting for the first bytes makes the cancel land in the middle of the body.
    ASSERT_TRUE(pumpUntil([&] { return buffer.size() > 0; })) << "no body arrived";
    request->Cancel();
    ASSERT_TRUE(pumpUntil([&] { return observer.ended(); })) << "no outcome after Cancel";
    pumpFor(100ms);

    ASSERT_EQ(request->GetRequestStatus(), UR_CANCELED);
    const RecordingObserver::Call outcome = onlyOutcome(observer, request);
    EXPECT_EQ(outcome.kind, Kind::Canceled) << kindName(outcome.kind);
    // The cancel outcome carries the request's own error, which must be ERR_ABORTED, i.e. -3.
    EXPECT_EQ(outcome.error, request->GetRequestError());
    EXPECT_EQ(outcome.error, ERR_ABORTED);
    EXPECT_EQ(outcome.error, -3);
    // What arrived before the cancel is the start of the body, in order.
    const std::string received = drain(buffer);
    EXPECT_LT(received.size(), body.size());
    // The bytes received must be a prefix of the body with nothing reordered.
    EXPECT_EQ(received, body.substr(0, received.size()));
    EXPECT_FALSE(buffer.isClosed());
}

TEST_F(StreamWriterRequestClientRequestTest, CompletionOfARequestStillRunningIsAFailureWithItsError)
{
    server.on("/slow", slowBody(patternBody(100 * 1024)));
    StreamLockBuffer buffer;
    RecordingObserver owner;
    CefRefPtr<CefURLRequest> request
        = start(makeRequest(server.url("/slow")), new StreamWriterRequestClient(&buffer, &owner));
    ASSERT_TRUE(request);
    ASSERT_TRUE(pumpUntil([&] { return buffer.size() > 0; })) << "no body arrived";
    // UR_IO_PENDING shows the request is still running when the other client is told it completed.
    ASSERT_EQ(request->GetRequestStatus(), UR_IO_PENDING);

    // A second client told of completion while the request is pending: neither success nor cancel.
    RecordingObserver observer;
    // A second client with no writer is told of completion for the same request.
    CefRefPtr<StreamWriterRequestClient> other = new StreamWriterRequestClient(nullptr, &observer);
    other->OnRequestComplete(request);
    const auto calls = observer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::Failure) << kindName(calls[0].kind);
    EXPECT_EQ(calls[0].request, request.get());
    EXPECT_EQ(calls[0].error, request->GetRequestError());
    // While pending, the request's error is ERR_NONE, and the failure passes that on.
    EXPECT_EQ(calls[0].error, ERR_NONE);

    // Cancelled so the owner's request ends before the test returns.
    request->Cancel();
    EXPECT_TRUE(pumpUntil([&] { return owner.ended(); }));
}

TEST_F(StreamWriterRequestClientRequestTest, ChunkedBodyArrivesWholeInTheBuffer)
{
    const std::string body = patternBody(200 * 1024 + 5);
    Server::Response response{200, "OK", {{"Content-Type", "application/octet-stream"}}, body};
    response.chunked = true;
    // 204805 bytes in 4000-byte chunks makes 51 full chunks and a last one of 805.
    response.chunkSize = 4000;
    server.on("/snapshot", response);
    StreamLockBuffer buffer;
    RecordingObserver observer;
    CefRefPtr<CefURLRequest> request = run(server.url("/snapshot"), &buffer, observer);
    ASSERT_TRUE(request);

    const RecordingObserver::Call outcome = onlyOutcome(observer, request);
    EXPECT_EQ(outcome.kind, Kind::Successful) << kindName(outcome.kind);
    EXPECT_EQ(outcome.error, ERR_NONE);
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_EQ(buffer.size(), body.size());
    EXPECT_TRUE(drain(buffer) == body) << "the body came out changed or out of order";
    EXPECT_FALSE(buffer.isClosed()) << "closing the stream is left to the observer";
    EXPECT_TRUE(logs->inCategory(category).empty());
}

TEST_F(StreamWriterRequestClientRequestTest, ReaderOnAnotherThreadConsumesTheDownloadWhileItArrives)
{
    const std::string body = patternBody(2 * 1024 * 1024 + 77);
    Server::Response response{200, "OK", {}, body};
    response.chunked = true;
    response.chunkSize = 16 * 1024;
    server.on("/big", response);
    StreamLockBuffer buffer;
    RecordingObserver observer;
    // Closing on the outcome marks the end for the reader thread.
    observer.closeOnOutcome = &buffer;

    std::string received;
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        std::vector<char> out;
        const Clock::time_point end = Clock::now() + deadline;
        while (Clock::now() < end) {
            // Closed is checked before reading, so an empty read after the close really is the
            // end.
            const bool closedBefore = buffer.isClosed();
            int count = 0;
            buffer.read(out, 3000, &count);
            // `count` bounds the append, so an empty read adds nothing from old content.
            received.append(out.data(), static_cast<std::size_t>(count));
            if (count == 0 && closedBefore)
                break;
            // Sleeps briefly on an empty read rather than spin.
            if (count == 0)
                std::this_thread::sleep_for(1ms);
        }
        readerDone = true;
    });
    // The main thread pumps the request while the reader drains the buffer at the same time.
    CefRefPtr<CefURLRequest> request = run(server.url("/big"), &buffer, observer);
    // Keeps pumping until the reader has seen the close and finished.
    EXPECT_TRUE(pumpUntil([&] { return readerDone.load(); }));
    reader.join();

    ASSERT_TRUE(request);
    EXPECT_EQ(onlyOutcome(observer, request).kind, Kind::Successful);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body) << "the reader saw the body changed or out of order";
}

TEST_F(StreamWriterRequestClientRequestTest, RefusingWriterLogsEveryChunkAndTheTransferGoesOn)
{
    const std::string body = patternBody(200 * 1024);
    Server::Response response{200, "OK", {}, body};
    response.chunked = true;
    response.chunkSize = 8 * 1024;
    response.pieceDelay = 2ms;
    server.on("/closed", response);
    StreamLockBuffer buffer;
    // Closed before the transfer, so the buffer refuses every chunk.
    buffer.close();
    CountingWriter writer(buffer);
    RecordingObserver observer;
    CefRefPtr<CefURLRequest> request = run(server.url("/closed"), &writer, observer);
    ASSERT_TRUE(request);

    const RecordingObserver::Call outcome = onlyOutcome(observer, request);
    EXPECT_EQ(outcome.kind, Kind::Successful) << kindName(outcome.kind);
    EXPECT_EQ(outcome.httpStatus, 200);
    const auto progress = observer.calls(Kind::ReceiveProgress);
    ASSERT_FALSE(progress.empty());
    // The last download progress must equal the body size: refused writes did not stop the
    // transfer.
    EXPECT_EQ(progress.back().current, static_cast<std::int64_t>(body.size())) << "the whole body was fetched";

    ASSERT_GE(writer.writes.load(), 2) << "the body came in one piece; the test needs several";
    const auto records = logs->inCategory(category);
    // One log record for each attempted write.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(writer.writes.load()));
    for (const TestSupport::LogEntry& record : records) {
        EXPECT_EQ(record.event, "StreamWriterWriteFailed");
        EXPECT_TRUE(endsWith(record.line, "Comment In Log:     Failed to write to stream writer error: 1 wrote: 0"))
            << record.line;
    }
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(StreamWriterRequestClientRequestTest, ProgressOfBothDirectionsReachesTheObserverOnTheMainThread)
{
    const std::string download = patternBody(300 * 1024);
    const std::string upload = patternBody(150 * 1024);
    server.on("/both", Server::Response{200, "OK", {}, download});
    StreamLockBuffer buffer;
    RecordingObserver observer;
    // POSTs 150 KB and receives 300 KB, so both directions report progress.
    CefRefPtr<CefURLRequest> request = run(server.url("/both"), &buffer, observer, "POST", upload);
    ASSERT_TRUE(request);
    EXPECT_EQ(onlyOutcome(observer, request).kind, Kind::Successful);
    ASSERT_EQ(server.requests().size(), 1u);
    // The server must have received the upload unchanged.
    EXPECT_EQ(server.requests()[0].body, upload);

    struct Direction {
        Kind kind;
        std::size_t size;
    };
    // In each direction, progress must name this request, come on the UI thread, never go down,
    // carry the full size as total and end at that size.
    for (const Direction& d : {Direction{Kind::SendProgress, upload.size()},
                               Direction{Kind::ReceiveProgress, download.size()}}) {
        SCOPED_TRACE(kindName(d.kind));
        const auto progress = observer.calls(d.kind);
        ASSERT_FALSE(progress.empty());
        std::int64_t last = 0;
        for (const RecordingObserver::Call& call : progress) {
            EXPECT_EQ(call.request, request.get());
            EXPECT_TRUE(call.onUiThread);
            EXPECT_GE(call.current, last);
            EXPECT_EQ(call.total, static_cast<std::int64_t>(d.size));
            last = call.current;
        }
        EXPECT_EQ(last, static_cast<std::int64_t>(d.size));
    }
    EXPECT_TRUE(drain(buffer) == download);
}

TEST_F(StreamWriterRequestClientRequestTest, ProgressCountsArePassedOnUnchanged)
{
    // Any request will do as the one the progress is about.
    RecordingObserver unused;
    // An unknown scheme is used because this request serves only as the one the progress calls
    // name.
    CefRefPtr<CefURLRequest> request
        = start(makeRequest("nosuchscheme://host/x"), new StreamWriterRequestClient(nullptr, &unused));
    ASSERT_TRUE(request);

    struct Case {
        std::int64_t current;
        std::int64_t total;
    };
    // Includes -1 totals and values above 2^32, about 4.29e9, so any narrowing or sign change
    // would show.
    const Case cases[] = {{0, -1}, {1, 2}, {5'000'000'000LL, 6'000'000'000LL}, {-1, -1}};
    RecordingObserver observer;
    CefRefPtr<StreamWriterRequestClient> client = new StreamWriterRequestClient(nullptr, &observer);
    for (const Case& c : cases) {
        client->OnUploadProgress(request, c.current, c.total);
        client->OnDownloadProgress(request, c.current, c.total);
    }

    const auto calls = observer.calls();
    // Each case adds two calls: upload first, then download.
    ASSERT_EQ(calls.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const RecordingObserver::Call& upload = calls[2 * i];
        const RecordingObserver::Call& download = calls[2 * i + 1];
        EXPECT_EQ(upload.kind, Kind::SendProgress) << kindName(upload.kind);
        EXPECT_EQ(download.kind, Kind::ReceiveProgress) << kindName(download.kind);
        for (const RecordingObserver::Call* call : {&upload, &download}) {
            EXPECT_EQ(call->request, request.get());
            EXPECT_EQ(call->current, cases[i].current);
            EXPECT_EQ(call->total, cases[i].total);
        }
    }
    // Waits for the first request to end before the test tears down.
    pumpUntil([&] { return unused.ended(); });
}

TEST_F(StreamWriterRequestClientRequestTest, WithoutObserverARealTransferStillFillsTheBufferAndOnlyLogs)
{
    server.on("/data", Server::Response{200, "OK", {}, "streamed without anyone listening"});
    StreamLockBuffer buffer;
    CefRefPtr<CefURLRequest> request
        = start(makeRequest(server.url("/data")), new StreamWriterRequestClient(&buffer, nullptr));
    ASSERT_TRUE(request);
    // With no observer, the only sign the request ended is this log event.
    ASSERT_TRUE(pumpUntil([&] { return !logs->withEvent("RequestCompleteWithNoObserver").empty(); }));
    pumpFor(100ms);

    // Exactly one record in the category: the missing observer alone is logged.
    EXPECT_EQ(logs->events(category), std::vector<std::string>{"RequestCompleteWithNoObserver"});
    EXPECT_EQ(drain(buffer), "streamed without anyone listening");
    EXPECT_FALSE(buffer.isClosed());
}

// ---- The HTTP status enumeration

TEST(HttpStatusCodeTest, KnownStatusesAreThemselvesAndEveryOtherIs999)
{
    struct Case {
        int status;
        int expected;
    };
    // Listed statuses outside the known set map to 999, while 0, 100 and 101 and 307 map to
    // themselves; 306 and 308 map to 999.
    std::vector<Case> cases = {
        {0, 0}, {-1, 999}, {99, 999}, {100, 100}, {101, 101}, {102, 999}, {199, 999},
        {207, 999}, {299, 999}, {306, 999}, {307, 307}, {308, 999}, {399, 999},
        {418, 999}, {499, 999}, {506, 999}, {999, 999}, {1000, 999},
    };
    // The loops add ranges that map to themselves: 200 to 206, 300 to 305, 400 to 417 and 500 to
    // 505.
    for (int status = 200; status <= 206; ++status)
        cases.push_back({status, status});
    for (int status = 300; status <= 305; ++status)
        cases.push_back({status, status});
    for (int status = 400; status <= 417; ++status)
        cases.push_back({status, status});
    for (int status = 500; status <= 505; ++status)
        cases.push_back({status, status});
    for (const Case& c : cases)
        EXPECT_EQ(Kelvra::httpStatusCode(c.status), c.expected) << "status " << c.status;
}

} // namespace
