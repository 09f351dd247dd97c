// The service base against the loopback server: both send paths, the pending table, the decoding of
// answer bodies, the time-to-live, the result words of finished requests and the events reporting them.
#include "services/BaseService.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::BaseService;
using Server = TestSupport::LoopbackHttpServer;
using TestSupport::asFieldValue;
using TestSupport::LogEntry;
using Event = ServiceTestSupport::MetricRecorder::Event;
using Values = std::map<std::string, std::string>;

// What a document holds, in one comparable text: "null", "error <code>" or its JSON.
std::string describe(const rapidjson::Document& document)
{
    // Parse errors are checked first, because a failed RapidJSON parse also leaves the document
    // null. The number is the library's ParseErrorCode value.
    if (document.HasParseError())
        return "error " + std::to_string(static_cast<int>(document.GetParseError()));
    if (document.IsNull())
        return "null";
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

// Records each callback as one Result. errorCode stays 0 for responses and timeToLive stays 0 for
// errors, because those callbacks do not carry them.
class RecordingServiceClient : public Kelvra::ServiceResponseClient {
public:
    struct Result {
        bool response = false;
        std::u16string requestId;
        std::string document;
        int httpStatus = 0;
        int timeToLive = 0;
        int errorCode = 0;
    };

    void onServiceResponse(
        const std::u16string& requestId, const rapidjson::Document& document, int httpStatus, int timeToLive) override
    {
        results.push_back(Result{true, requestId, describe(document), httpStatus, timeToLive, 0});
    }
    void onServiceError(
        const std::u16string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus) override
    {
        results.push_back(Result{false, requestId, describe(document), httpStatus, 0, errorCode});
    }

    // Written and read on the main thread only.
    std::vector<Result> results;
    IMPLEMENT_REFCOUNTING(RecordingServiceClient);
};

// Sets no content type of its own; only the listed headers go out with the body.
Server::Response jsonAnswer(
    int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    Server::Response response;
    response.status = status;
    response.reason = "Answer";
    response.body = body;
    response.headers = std::move(headers);
    return response;
}

// A request's own event: its load time is measured, so only its form is checked.
void expectRequestEvent(const Event& event, const std::string& apiName, const std::string& pageType)
{
    EXPECT_EQ(event.name, "pageLoaded");
    Values values = event.values;
    // The load time must be digits only, so a negative or fractional value fails.
    EXPECT_TRUE(std::regex_match(values["loadTimeMilliseconds"], std::regex("[0-9]+")))
        << values["loadTimeMilliseconds"];
    values.erase("loadTimeMilliseconds");
    // With the load time removed, exactly platformName and pageType must remain.
    EXPECT_EQ(values, (Values{{"platformName", apiName}, {"pageType", pageType}})) << "and no url";
}

class BaseServiceTest : public ServiceTestSupport::RequestLayerTest {
protected:
    // The request has flags 0 and method POST. The signed test expects the content type twice:
    // once from these standard headers and once added by the signed path.
    CefRefPtr<CefRequest> serviceRequest(const std::string& path)
    {
        CefRefPtr<CefRequest> request = Kelvra::createCefRequest(server.url(path), 0, "POST");
        Kelvra::setStandardServiceHeaders(request, "com.example.TestService.operation");
        return request;
    }

    bool answered(std::size_t count = 1)
    {
        // Waits until at least count results exist. A result left over from an earlier step would
        // also satisfy it, which is why the loops clear results first.
        return TestSupport::pumpUntil([&] { return client->results.size() >= count; });
    }

    std::vector<LogEntry> records(const std::string& event) const
    {
        std::vector<LogEntry> found;
        // Only entries in the BaseService category count, so log lines from the request layer or
        // the server are ignored.
        for (const LogEntry& entry : logs->inCategory("BaseService")) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    // metrics is declared before server and service, so it is destroyed after them and records
    // everything they report. The service is built with client and calls it back.
    ServiceTestSupport::MetricRecorder metrics;
    Server server;
    CefRefPtr<RecordingServiceClient> client{new RecordingServiceClient};
    CefRefPtr<BaseService> service{new BaseService(client)};
};

// A lower-case version-4 UUID: the third group starts with 4, and the fourth group starts with 8,
// 9, a or b.
const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// ---- Sending

TEST_F(BaseServiceTest, SignedRequestAddsContentTypeAgainAndLogsBothRequestIds)
{
    // max-age=120 gives the 120-second time-to-live checked below.
    server.on("/signed", jsonAnswer(200, R"({"ok":true})", {{"Cache-Control", "max-age=120"}}));
    CefRefPtr<CefRequest> request = serviceRequest("/signed");
    std::u16string requestId;
    service->makeSignedRequest(requestId, request, "getThing");
    // The request counts as pending as soon as it is sent, before any answer arrives.
    EXPECT_EQ(service->pendingRequestCount(), 1u);
    ASSERT_TRUE(answered());

    ASSERT_EQ(client->results.size(), 1u);
    const auto& result = client->results[0];
    EXPECT_TRUE(result.response);
    EXPECT_EQ(result.requestId, requestId);
    EXPECT_EQ(result.document, R"({"ok":true})");
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_EQ(result.timeToLive, 120);
    EXPECT_EQ(service->pendingRequestCount(), 0u);

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headerValues("content-type"),
        (std::vector<std::string>{"application/json; charset=UTF-8", "application/json; charset=UTF-8"}));
    EXPECT_EQ(request->GetFlags(), 0) << "the signed path leaves the flags as the caller set them";

    const auto sent = records("makeRequest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, 'I');
    const std::string id = QString::fromStdU16String(requestId).toStdString();
    // The send log carries the caller's request id and a second id made of kelvraN and a UUID. The
    // caller's id is itself a bare UUID, so the two never match.
    EXPECT_TRUE(std::regex_search(
        sent[0].line, std::regex(" apiName: getThing Request id: " + id + " orvn request id: kelvraN" + uuid)))
        << sent[0].line;
    EXPECT_TRUE(std::regex_match(id, std::regex(uuid)));
    EXPECT_EQ(id.find("kelvraN"), std::string::npos) << "the two ids differ";
    const auto completed = records("OnRequestComplete");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(
        std::regex_search(completed[0].line, std::regex(" Request completed successfully: " + id + " took [0-9]+ ms")))
        << completed[0].line;
}

TEST_F(BaseServiceTest, UnsignedRequestSetsFlagsFourAndAddsNoHeader)
{
    server.on("/register", jsonAnswer(200, "{}"));
    CefRefPtr<CefRequest> request = Kelvra::createCefRequest(server.url("/register"), 0, "POST");
    std::u16string requestId;
    service->makeRequest(requestId, request, "registerDevice");
    ASSERT_TRUE(answered());
    // The unsigned path changes the flags from the 0 given at creation to exactly 4.
    EXPECT_EQ(request->GetFlags(), 4);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].headerValues("content-type").empty());
    // No signature header is added on this path.
    EXPECT_TRUE(server.requests()[0].header("x-qvz-signature").empty());
    const auto sent = records("makeRequest");
    ASSERT_EQ(sent.size(), 1u);
    const std::string id = QString::fromStdU16String(requestId).toStdString();
    EXPECT_TRUE(std::regex_search(sent[0].line, std::regex(" apiName: registerDevice Request id: " + id)));
    EXPECT_EQ(sent[0].line.find("orvn request id"), std::string::npos) << sent[0].line;
    EXPECT_TRUE(logs->withEvent("noCredentialsFoundForSigning").empty()) << "nothing was signed";
}

// ---- Answers

TEST_F(BaseServiceTest, BodiesBecomeDocumentsAndUnreadableOnesNeverReachTheLog)
{
    struct Case {
        const char* name;
        std::string body;
        std::string document;
        bool errorLogged;
    };
    // A marker inside an unparsable body: no log line may ever contain it.
    const std::string secret = "device-private-key-SECRET";
    // Each case gives a body, the document the client must see and whether an error is logged. An
    // empty body yields a null document with no error. Blanks give error 1. Text after a complete
    // object is ignored. The unclosed object gives error 6 and carries the secret.
    const Case cases[] = {
        {"empty", "", "null", false},
        {"blanks", "  \n ", "error 1", true},
        {"an object, then text", R"({"a":1} and more)", R"({"a":1})", false},
        {"unclosed object", R"({"deviceKey":")" + secret + R"(")", "error 6", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs, metrics and results are cleared per case, so each case counts only its own
        // entries.
        logs->clear();
        metrics.clear();
        client->results.clear();
        // A new path per case keeps each case's answer separate on the server.
        const std::string path = "/body" + std::to_string(index++);
        server.on(path, jsonAnswer(200, c.body));
        std::u16string requestId;
        service->makeSignedRequest(requestId, serviceRequest(path), "getBody");
        ASSERT_TRUE(answered());
        ASSERT_EQ(client->results.size(), 1u);
        // Even an unparsable body reaches the response operation, with a null document.
        EXPECT_TRUE(client->results[0].response);
        EXPECT_EQ(client->results[0].document, c.document);

        std::vector<LogEntry> errors;
        for (const LogEntry& entry : records("OnRequestComplete")) {
            if (entry.level == 'E')
                errors.push_back(entry);
        }
        ASSERT_EQ(errors.size(), c.errorLogged ? 1u : 0u);
        if (c.errorLogged) {
            EXPECT_EQ(errors[0].field("function"), asFieldValue("`anonymous-namespace'::makeJsonDocument"));
            // substr(6) strips "error " and leaves the code, so "error 6" becomes "6", which the
            // log message must contain.
            EXPECT_NE(errors[0].line.find("Unable to parse JSON" + c.document.substr(6)), std::string::npos)
                << errors[0].line;
            // The body's length is logged in place of the body. For example, the blanks body "  \n
            // " logs 4.
            EXPECT_EQ(errors[0].field("bodyLength"), std::to_string(c.body.size()));
        }
        for (const LogEntry& entry : logs->entries())
            EXPECT_EQ(entry.line.find(secret), std::string::npos) << "the body was logged: " << entry.line;

        // A parse error is its own event, before the request's.
        const std::vector<Event> events = metrics.events();
        ASSERT_EQ(events.size(), c.errorLogged ? 2u : 1u);
        if (c.errorLogged) {
            EXPECT_EQ(events[0].name, "pageLoaded");
            // The parse-error event names BaseService as the platform and has a fixed load time of
            // 0. For the unclosed object its pageType is rapidJsonError_6.
            EXPECT_EQ(events[0].values,
                (Values{{"platformName", "BaseService"}, {"pageType", "rapidJsonError_" + c.document.substr(6)},
                    {"loadTimeMilliseconds", "0"}}));
        }
        // The request itself is still reported as Success_200, since the HTTP status was 200.
        expectRequestEvent(events.back(), "getBody", "Success_200");
    }
}

TEST_F(BaseServiceTest, ErrorAnswersReachTheErrorOperationWithTheirDocument)
{
    server.on("/missing", jsonAnswer(404, R"({"__type":"com.example#NotFound","message":"no such thing"})"));
    std::u16string requestId;
    service->makeSignedRequest(requestId, serviceRequest("/missing"), "getMissing");
    ASSERT_TRUE(answered());
    const auto& result = client->results[0];
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.requestId, requestId);
    // An HTTP error answer carries error code 0; only the status, 404 here, marks the failure.
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_EQ(result.httpStatus, 404);
    EXPECT_EQ(result.document, R"({"__type":"com.example#NotFound","message":"no such thing"})");
    EXPECT_EQ(service->pendingRequestCount(), 0u);
    const auto errors = records("OnRequestError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 'E');
    EXPECT_NE(errors[0].line.find(" Error Code : 0 HTTPStatus: 404"), std::string::npos) << errors[0].line;
}

TEST_F(BaseServiceTest, ResultsForRequestsThatAreNotPendingAreLoggedAndDropped)
{
    server.on("/other", jsonAnswer(200, "{}"));
    auto other = CefRefPtr<ServiceTestSupport::RecordingRequestClient>(new ServiceTestSupport::RecordingRequestClient);
    // This request is made outside the service, so its id is not in the service's pending table.
    CefRefPtr<Kelvra::URLRequest> stranger = Kelvra::URLRequest::create(
        Kelvra::createCefRequest(server.url("/other"), 0, "GET"), other, new Kelvra::NoRetryPolicy);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return other->count() == 1; }));

    // Both handlers are called directly with the stranger. Each one logs and drops the result,
    // with no client callback and no metric event.
    service->OnRequestComplete(stranger, stranger->getResponseData());
    service->OnRequestError(stranger, 0, 500, stranger->getResponseData());
    EXPECT_TRUE(client->results.empty());
    const std::string id = QString::fromStdU16String(stranger->requestId()).toStdString();
    const auto completions = records("OnRequestComplete");
    const auto errors = records("OnRequestError");
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(completions[0].level, 'E');
    EXPECT_NE(completions[0].line.find(" Unknown Request Id : " + id), std::string::npos) << completions[0].line;
    EXPECT_NE(errors[0].line.find(" Invalid Request : " + id), std::string::npos) << errors[0].line;
    EXPECT_TRUE(metrics.events().empty());
}

TEST_F(BaseServiceTest, WithoutAResponseClientResultsAreOnlyLoggedAndErased)
{
    server.on("/quiet", jsonAnswer(200, "{}"));
    CefRefPtr<BaseService> quiet(new BaseService(nullptr));
    std::u16string requestId;
    quiet->makeSignedRequest(requestId, serviceRequest("/quiet"), "getQuiet");
    // Without a client, the only sign that the answer arrived is the table emptying.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return quiet->pendingRequestCount() == 0; }));
    EXPECT_EQ(records("OnRequestComplete").size(), 1u);
    const std::vector<Event> events = metrics.events();
    ASSERT_EQ(events.size(), 1u);
    expectRequestEvent(events[0], "getQuiet", "Success_200");
}

TEST_F(BaseServiceTest, CancelAllRequestsEmptiesTheTableAndNothingIsDelivered)
{
    // 64 blanks and then {} make 66 bytes. Sent in 8-byte chunks 50 ms apart, that is nine chunks
    // and about 0.4 s, long enough to cancel in mid-answer.
    Server::Response slow = jsonAnswer(200, std::string(64, ' ') + "{}");
    slow.chunked = true;
    slow.chunkSize = 8;
    slow.pieceDelay = 50ms;
    server.on("/slow", slow);
    for (int i = 0; i < 3; ++i) {
        std::u16string requestId;
        service->makeSignedRequest(requestId, serviceRequest("/slow"), "getSlow");
    }
    EXPECT_EQ(service->pendingRequestCount(), 3u);
    // Waiting until the server holds all three requests makes the cancel hit requests that are
    // already in flight.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return server.requests().size() == 3; }));
    service->cancelAllRequests();
    EXPECT_EQ(service->pendingRequestCount(), 0u);
    // 800 ms is about twice the answer's length, so any late delivery would show up.
    TestSupport::pumpFor(800ms);
    EXPECT_TRUE(client->results.empty());
    EXPECT_TRUE(records("OnRequestComplete").empty());
    EXPECT_TRUE(records("OnRequestError").empty());
    EXPECT_TRUE(metrics.events().empty());
}

// ---- Events

TEST_F(BaseServiceTest, EveryFinishedRequestIsOneEventWithItsApiNameAndResultWord)
{
    server.on("/found", jsonAnswer(200, "{}"));
    server.on("/gone", jsonAnswer(404, R"({"__type":"x#NotFound","message":"gone"})"));
    struct Case {
        std::string url;
        bool signedRequest;
        std::string apiName;
        std::string pageType;
    };
    // Signed and unsigned successes, an HTTP failure and an unresolvable host each give exactly
    // one event. The host failure's word is CefFailure_ followed by the framework's error number.
    const Case cases[] = {
        {server.url("/found"), true, "getFound", "Success_200"},
        {server.url("/found"), false, "registerDevice", "Success_200"},
        {server.url("/gone"), true, "getGone", "Failure_404"},
        {"http://no-such-host.invalid/", true, "getNowhere", "CefFailure_-105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apiName);
        metrics.clear();
        client->results.clear();
        // Built here rather than with serviceRequest, so that the URL can also be the unresolvable
        // host.
        CefRefPtr<CefRequest> request = Kelvra::createCefRequest(c.url, 0, "POST");
        Kelvra::setStandardServiceHeaders(request, "com.example.TestService.operation");
        std::u16string requestId;
        if (c.signedRequest)
            service->makeSignedRequest(requestId, request, c.apiName);
        else
            service->makeRequest(requestId, request, c.apiName);
        ASSERT_TRUE(answered());
        const std::vector<Event> events = metrics.events();
        ASSERT_EQ(events.size(), 1u);
        expectRequestEvent(events[0], c.apiName, c.pageType);
    }
}

// A client that stops using the service from within its callback.
class CancellingServiceClient : public Kelvra::ServiceResponseClient {
public:
    void onServiceResponse(const std::u16string&, const rapidjson::Document&, int, int) override { cancel(); }
    void onServiceError(const std::u16string&, const rapidjson::Document&, int, int) override { cancel(); }

    // Set by the test after both objects exist, because the service needs the client at
    // construction.
    BaseService* service = nullptr;
    int calls = 0;

private:
    void cancel()
    {
        ++calls;
        service->cancelAllRequests();
    }
    IMPLEMENT_REFCOUNTING(CancellingServiceClient);
};

TEST_F(BaseServiceTest, ARequestIsReportedEvenWhenItsClientCancelsEverythingFromItsCallback)
{
    server.on("/found", jsonAnswer(200, "{}"));
    server.on("/gone", jsonAnswer(404, "{}"));
    CefRefPtr<CancellingServiceClient> cancelling(new CancellingServiceClient);
    CefRefPtr<BaseService> cancellable(new BaseService(cancelling));
    cancelling->service = cancellable.get();
    int expectedCalls = 0;
    for (const char* path : {"/found", "/gone"}) {
        SCOPED_TRACE(path);
        metrics.clear();
        std::u16string requestId;
        cancellable->makeSignedRequest(requestId, serviceRequest(path), "getOnce");
        // Waits for one callback more than before, since calls keeps counting across the loop.
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return cancelling->calls == expectedCalls + 1; }));
        ++expectedCalls;
        // Cancelling from inside the callback leaves the table empty, and the request is still
        // reported by exactly one event.
        EXPECT_EQ(cancellable->pendingRequestCount(), 0u);
        const std::vector<Event> events = metrics.events();
        ASSERT_EQ(events.size(), 1u);
        expectRequestEvent(events[0], "getOnce", std::string(path) == "/found" ? "Success_200" : "Failure_404");
    }
    // Cleared so that the client holds no pointer to a service that is about to go away.
    cancelling->service = nullptr;
}

TEST(ServiceErrorMetricTest, PageTypeIsTheErrorTypeAfterItsFirstHash)
{
    struct Case {
        std::u16string type;
        std::string pageType;
    };
    // Everything after the first '#' is kept whole: outer#inner#last gives inner#last. A type with
    // no '#' is kept entirely, and a trailing '#' gives an empty pageType.
    const Case cases[] = {
        {u"com.example.cloud#NotFoundException", "NotFoundException"},
        {u"PlainError", "PlainError"},
        {u"outer#inner#last", "inner#last"},
        {u"TrailingHash#", ""},
        {u"", ""},
    };
    for (const Case& c : cases) {
        // A recorder per case, so each case sees only its own event.
        ServiceTestSupport::MetricRecorder metrics;
        Kelvra::reportServiceErrorMetric(u"CloudLibrary", c.type);
        const std::vector<Event> events = metrics.events();
        ASSERT_EQ(events.size(), 1u) << Foundation::toUtf8(c.type);
        EXPECT_EQ(events[0].name, "pageLoaded");
        EXPECT_EQ(events[0].values,
            (Values{{"platformName", "CloudLibrary"}, {"pageType", c.pageType}, {"loadTimeMilliseconds", "0"}}))
            << Foundation::toUtf8(c.type);
    }
}

// ---- Time-to-live

TEST_F(BaseServiceTest, TimeToLiveComesFromTheFirstCacheControlMaxAge)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int expected;
        bool logged;
        bool exceptionLogged;
    };
    // The time-to-live defaults to 300. Spaces around '=' are accepted, and 60 is read from
    // "private, max-age = 60". no-cache is logged. An overflowing number is logged with its
    // exception. Only the first header is read, so no-store wins over a later max-age. A
    // lower-case header name is not found and nothing is logged.
    const Case cases[] = {
        {{{"Cache-Control", "max-age=86400"}}, 86400, false, false},
        {{{"Cache-Control", "private, max-age = 60"}}, 60, false, false},
        {{{"Cache-Control", "no-cache"}}, 300, true, false},
        {{{"Cache-Control", "max-age=99999999999"}}, 300, true, true},
        {{{"Cache-Control", "no-store"}, {"Cache-Control", "max-age=60"}}, 300, true, false},
        {{{"cache-control", "max-age=60"}}, 300, false, false},
        {{}, 300, false, false},
    };
    for (const Case& c : cases) {
        logs->clear();
        CefRefPtr<CefResponse> response = CefResponse::Create();
        CefResponse::HeaderMap headers;
        for (const auto& header : c.headers)
            headers.emplace(header.first, header.second);
        response->SetHeaderMap(headers);
        const std::string label = c.headers.empty() ? "none" : c.headers[0].second;
        EXPECT_EQ(BaseService::getTTL(response), c.expected) << label;
        const auto logged = records("cannotGetTTL");
        ASSERT_EQ(logged.size(), c.logged ? 1u : 0u) << label;
        if (c.logged) {
            EXPECT_EQ(logged[0].level, 'E');
            EXPECT_EQ(logged[0].field("ttlHeader"), c.headers[0].second);
            // Only the overflowing value adds an exception field to the log entry.
            EXPECT_EQ(logged[0].fields.count("exception"), c.exceptionLogged ? 1u : 0u) << logged[0].line;
        }
    }
    // A missing response falls back to the same 300.
    EXPECT_EQ(BaseService::getTTL(nullptr), 300);
}

// ---- Result words

TEST_F(BaseServiceTest, RequestResultCodeNamesFrameworkFailuresHttpFailuresAndSuccesses)
{
    server.on("/found", jsonAnswer(200, "{}"));
    server.on("/gone", jsonAnswer(404, "{}"));
    struct Case {
        std::string url;
        std::u16string expected;
    };
    const Case cases[] = {
        {server.url("/found"), u"Success_200"},
        {server.url("/gone"), u"Failure_404"},
        {"http://no-such-host.invalid/", u"CefFailure_-105"},
    };
    for (const Case& c : cases) {
        // Each case has its own recorder and a no-retry policy, so the single result comes from
        // the first attempt.
        auto recorder
            = CefRefPtr<ServiceTestSupport::RecordingRequestClient>(new ServiceTestSupport::RecordingRequestClient);
        CefRefPtr<Kelvra::URLRequest> request = Kelvra::URLRequest::create(
            Kelvra::createCefRequest(c.url, 0, "GET"), recorder, new Kelvra::NoRetryPolicy);
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return recorder->count() == 1; })) << c.url;
        EXPECT_EQ(Kelvra::requestResultCode(request), c.expected) << c.url;
    }
}

} // namespace
