// The request base of the store's handlers against the loopback HTTPS server, reached under the
// store's own host names: the handler URL, what a request carries, how answers arrive and which of
// them are reported as events.
#include "services/Hoxley.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Strings.h"
#include "storage/DeviceCredentials.h"
#include "support/LoopbackHttpServer.h"
#include "web/SigningFixtures.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::Hoxley;
using Server = TestSupport::LoopbackHttpServer;
using TestSupport::LogEntry;
using Event = ServiceTestSupport::MetricRecorder::Event;
using Values = std::map<std::string, std::string>;

// A store host the server answers for besides the default store host. Tests make it the current
// domain to see requests follow it.
const std::u16string storeDomain = u"music.orvane-store.com.example";

std::u16string handlerPath()
{
    // The handler path under the deployment's compartment id ends in a slash, because
    // buildHandlerUrl joins path and name with no separator. A compartment "x" gives
    // "/hoxley/compartments/x/handlers/".
    return u"/hoxley/compartments/" + std::u16string(Kelvra::Deployment::handlerCompartmentId()) + u"/handlers/";
}

// The smallest concrete Hoxley: it adds only reference counting, so tests can call the base's
// makeRequest, cancelAllRequests and request callbacks directly.
class OffersService : public Hoxley {
public:
    explicit OffersService(CefRefPtr<Kelvra::HoxleyResponseClient> client)
        : Hoxley(std::move(client))
    {
    }
    IMPLEMENT_REFCOUNTING(OffersService);
};

class RecordingHoxleyClient : public Kelvra::HoxleyResponseClient {
public:
    // One entry per answer. response tells which callback ran; timeToLive is filled only by
    // responses and errorCode only by errors, and the other stays zero.
    struct Result {
        bool response = false;
        std::u16string requestId;
        bool parseError = false;
        std::string member; // the document's "offer" member, when it has one
        int httpStatus = 0;
        int timeToLive = 0;
        int errorCode = 0;
    };

    void OnHoxleyResponse(
        const std::u16string& requestId, const rapidjson::Document& document, int httpStatus, int timeToLive) override
    {
        results.push_back(
            Result{true, requestId, document.HasParseError(), member(document), httpStatus, timeToLive, 0});
    }
    void OnHoxleyError(
        const std::u16string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus) override
    {
        results.push_back(
            Result{false, requestId, document.HasParseError(), member(document), httpStatus, 0, errorCode});
    }

    std::vector<Result> results;

private:
    // Returns the "offer" member only when the document is an object whose "offer" is a string. A
    // parse failure, a non-object or a non-string member all give an empty string.
    static std::string member(const rapidjson::Document& document)
    {
        if (!document.IsObject() || !document.HasMember("offer") || !document["offer"].IsString())
            return std::string();
        return document["offer"].GetString();
    }
    IMPLEMENT_REFCOUNTING(RecordingHoxleyClient);
};

// An answered request's event: its load time is measured, so only its form is checked.
void hoxleyExpectRequestEvent(const Event& event, const std::string& apiName, const std::string& pageType)
{
    // The load time varies, so it only has to be all digits. It is erased before the comparison,
    // so any extra key, such as a url, makes the remaining map unequal.
    EXPECT_EQ(event.name, "pageLoaded");
    Values values = event.values;
    EXPECT_TRUE(std::regex_match(values["loadTimeMilliseconds"], std::regex("[0-9]+")))
        << values["loadTimeMilliseconds"];
    values.erase("loadTimeMilliseconds");
    EXPECT_EQ(values, (Values{{"platformName", apiName}, {"pageType", pageType}})) << "and no url";
}

class HoxleyTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        // One server serves both the store domain and the default store host, and both resolve to
        // its port. Whichever host the handler URL picks, this server answers and records the Host
        // header.
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(),
            std::vector<std::string>{
                Foundation::toUtf8(storeDomain), Foundation::toUtf8(Kelvra::Deployment::defaultStoreHost())});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        const std::string port = std::to_string(server->port());
        CefStandIn::setHostResolution({Foundation::toUtf8(storeDomain) + ":443:127.0.0.1:" + port,
            Foundation::toUtf8(Kelvra::Deployment::defaultStoreHost()) + ":443:127.0.0.1:" + port});
    }
    void TearDown() override
    {
        // The service is released first, then the request layer, and the server is stopped last.
        service = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    // A handler request as the offers service builds it: a JSON POST and nothing else.
    CefRefPtr<CefRequest> handlerRequest(const std::u16string& name, const std::string& body = R"({"want":"offers"})")
    {
        // The URL, and with it the host, is fixed from the current domain at this call. Changing
        // the domain afterwards does not move a request that is already built.
        CefRefPtr<CefRequest> request
            = Kelvra::createCefRequest(Hoxley::buildHandlerUrl(handlerPath(), name), 0, "POST");
        // The body is a single bytes element and no content-type is set, matching the header the
        // upload test expects to be absent.
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(body.size(), body.data());
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        postData->AddElement(element);
        request->SetPostData(postData);
        return request;
    }

    // Cumulative like the result list: pass the total number of answers expected so far.
    bool answered(std::size_t count = 1)
    {
        return TestSupport::pumpUntil([&] { return client->results.size() >= count; });
    }

    // A locale without a store leaves no domain to fill an empty one from.
    void chooseNoWebDomain()
    {
        // A locale with no store means the empty domain cannot be refilled from the locale. The
        // assert confirms it stays empty, so buildHandlerUrl has to fall back to the default store
        // host.
        Kelvra::Internationalization& internationalization = Kelvra::Internationalization::instance();
        internationalization.setCurrentLocale(u"no_SUCH");
        internationalization.setCurrentDomain(u"");
        ASSERT_EQ(internationalization.getCurrentDomain(), u"");
    }

    // Keeps Hoxley-category entries with the given event name. The log is not cleared, so counts
    // cover the whole test.
    std::vector<LogEntry> records(const std::string& event) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : logs->inCategory("Hoxley")) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    ServiceTestSupport::MetricRecorder metrics;
    std::unique_ptr<Server> server;
    CefRefPtr<RecordingHoxleyClient> client{new RecordingHoxleyClient};
    CefRefPtr<OffersService> service{new OffersService(client)};
};

// With no domain the URL is https, the default store host, then the path and the name joined
// verbatim: "/path" and "name" give "/pathname". Setting storeDomain moves the host to it.
TEST_F(HoxleyTest, HandlerUrlIsOnTheCurrentDomainOrElseTheDefaultStoreHost)
{
    const std::u16string defaultHost = Kelvra::Deployment::defaultStoreHost();
    chooseNoWebDomain();
    EXPECT_EQ(Hoxley::buildHandlerUrl(u"/hoxley/compartments/x/handlers/", u"getOffers").ToString16(),
        u"https://" + defaultHost + u"/hoxley/compartments/x/handlers/getOffers");
    EXPECT_EQ(Hoxley::buildHandlerUrl(u"/path", u"name").ToString16(), u"https://" + defaultHost + u"/pathname")
        << "path and name are joined without a slash";

    Kelvra::Internationalization::instance().setCurrentDomain(storeDomain);
    EXPECT_EQ(Hoxley::buildHandlerUrl(handlerPath(), u"getOffers").ToString16(),
        u"https://" + storeDomain + handlerPath() + u"getOffers");
}

// The same handler is requested twice, with the domain changed in between. Each answer is awaited
// before the next call, so the server's records are in call order. The paths match and only the
// Host header differs.
TEST_F(HoxleyTest, RequestsGoToTheDomainThatIsCurrentWhenTheyAreBuilt)
{
    const std::string path = Foundation::toUtf8(handlerPath()) + "getOffers";
    server->on(path, Server::Response{200, "OK", {}, R"({"offer":"trial"})"});
    const std::u16string hosts[] = {storeDomain, Kelvra::Deployment::defaultStoreHost()};
    std::u16string requestId;
    for (std::size_t i = 0; i < 2; ++i) {
        Kelvra::Internationalization::instance().setCurrentDomain(hosts[i]);
        service->makeRequest(requestId, handlerRequest(u"getOffers"), u"getOffers");
        ASSERT_TRUE(answered(i + 1));
    }
    ASSERT_EQ(server->requests().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(server->requests()[i].header("host"), Foundation::toUtf8(hosts[i]));
        EXPECT_EQ(server->requests()[i].path, path);
    }
}

// The compartment id must be exactly 16 hexadecimal characters, in either case.
TEST(HoxleyDeploymentTest, CompartmentIsSixteenHexadecimalDigits)
{
    const std::string compartment = Foundation::toUtf8(Kelvra::Deployment::handlerCompartmentId());
    EXPECT_EQ(compartment.size(), 16u);
    EXPECT_EQ(compartment.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << compartment;
}

TEST_F(HoxleyTest, RequestCarriesItsBodyAndSigningButNoServiceHeadersAndTheAnswerItsTimeToLive)
{
    // The saved key is a freshly generated plain PEM key. The request carries the token and a
    // non-empty signature, which are checked below.
    const SigningFixtures::TestKeys keys = SigningFixtures::makeKeys();
    ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("device-token", keys.plainPem));
    Kelvra::Internationalization::instance().setCurrentDomain(storeDomain);
    const std::string path = Foundation::toUtf8(handlerPath()) + "getOffers";
    // The spaces around '=' in max-age still give a time-to-live of 60.
    server->on(path, Server::Response{200, "OK", {{"Cache-Control", "private, max-age = 60"}}, R"({"offer":"trial"})"});

    std::u16string requestId;
    service->makeRequest(requestId, handlerRequest(u"getOffers"), u"getOffers");
    // The request counts as pending as soon as makeRequest returns, before any pumping, and stops
    // counting once it is answered.
    EXPECT_EQ(service->pendingRequestCount(), 1u);
    ASSERT_TRUE(answered());

    ASSERT_EQ(server->requests().size(), 1u);
    const Server::Request received = server->requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, path);
    EXPECT_EQ(received.header("host"), Foundation::toUtf8(storeDomain));
    EXPECT_EQ(received.body, R"({"want":"offers"})");
    // {"want":"offers"} is 17 bytes.
    EXPECT_EQ(received.header("content-length"), "17");
    EXPECT_EQ(received.header("x-qvz-token"), "device-token");
    EXPECT_FALSE(received.header("x-qvz-signature").empty());
    // Handler requests carry none of these service headers.
    for (const char* absent : {"content-type", "x-zqy-target", "x-orvn-requestid"})
        EXPECT_TRUE(received.headerValues(absent).empty()) << absent;

    ASSERT_EQ(client->results.size(), 1u);
    const auto& result = client->results[0];
    EXPECT_TRUE(result.response);
    EXPECT_EQ(result.requestId, requestId);
    EXPECT_EQ(result.member, "trial");
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_EQ(result.timeToLive, 60);
    EXPECT_EQ(service->pendingRequestCount(), 0u);

    // A single makeRequest record names the api and the request id, and its line contains no
    // "orvn" text.
    const auto sent = records("makeRequest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("function"), TestSupport::asFieldValue("Kelvra::Hoxley::makeRequest"));
    EXPECT_NE(sent[0].line.find(" apiName: getOffers Request id: " + Foundation::toUtf8(requestId)), std::string::npos)
        << sent[0].line;
    EXPECT_EQ(sent[0].line.find("orvn"), std::string::npos);

    const std::vector<Event> events = metrics.events();
    ASSERT_EQ(events.size(), 1u);
    hoxleyExpectRequestEvent(events[0], "getOffers", "Success_200");
}

// A 403 reaches only OnHoxleyError, with errorCode 0 and status 403, and its body is still parsed
// and passed on ("none"). The request is no longer pending and no metric event is produced.
TEST_F(HoxleyTest, ErrorAnswersReachTheErrorOperationOnly)
{
    const std::string path = Foundation::toUtf8(handlerPath()) + "getOffers";
    server->on(path, Server::Response{403, "Forbidden", {}, R"({"offer":"none"})"});
    chooseNoWebDomain();
    std::u16string requestId;
    service->makeRequest(requestId, handlerRequest(u"getOffers"), u"getOffers");
    ASSERT_TRUE(answered());
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("host"), Foundation::toUtf8(Kelvra::Deployment::defaultStoreHost()))
        << "without a web domain the default store host answers";
    ASSERT_EQ(client->results.size(), 1u);
    const auto& result = client->results[0];
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.requestId, requestId);
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_EQ(result.httpStatus, 403);
    EXPECT_EQ(result.member, "none");
    EXPECT_EQ(service->pendingRequestCount(), 0u);
    const auto errors = records("OnRequestError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].line.find(" Error Code : 0 HTTPStatus: 403"), std::string::npos) << errors[0].line;
    EXPECT_TRUE(metrics.events().empty()) << "a failed handler request is not reported";
}

TEST_F(HoxleyTest, UnreadableBodiesAreLoggedInTheHoxleyCategoryWithoutTheirText)
{
    const std::string path = Foundation::toUtf8(handlerPath()) + "getOffers";
    // The body ends inside a string, so it cannot be parsed. With no-cache in the header the
    // answer's time-to-live is 300, and one cannotGetTTL record is logged.
    server->on(path, Server::Response{200, "OK", {{"Cache-Control", "no-cache"}}, R"({"offer":"secret-offer-text)"});
    std::u16string requestId;
    service->makeRequest(requestId, handlerRequest(u"getOffers"), u"getOffers");
    ASSERT_TRUE(answered());
    // A response is still delivered, with parseError set.
    EXPECT_TRUE(client->results[0].parseError);
    EXPECT_EQ(client->results[0].timeToLive, 300);
    EXPECT_EQ(records("cannotGetTTL").size(), 1u);
    std::size_t parseErrors = 0;
    for (const LogEntry& entry : records("OnRequestComplete"))
        parseErrors += entry.level == 'E' && entry.line.find("Unable to parse JSON") != std::string::npos ? 1 : 0;
    EXPECT_EQ(parseErrors, 1u);
    // The body's text must not appear in any log line.
    for (const LogEntry& entry : logs->entries())
        EXPECT_EQ(entry.line.find("secret-offer-text"), std::string::npos) << entry.line;

    const std::vector<Event> events = metrics.events();
    // A parse-failure event under platformName "Hoxley" with load time "0" comes first, followed
    // by the normal request event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pageLoaded");
    EXPECT_EQ(events[0].values,
        (Values{{"platformName", "Hoxley"}, {"pageType", "rapidJsonError_11"}, {"loadTimeMilliseconds", "0"}}));
    hoxleyExpectRequestEvent(events[1], "getOffers", "Success_200");
}

TEST_F(HoxleyTest, NothingArrivesAfterCancelAllRequestsAndStrangersAreLogged)
{
    const std::string path = Foundation::toUtf8(handlerPath()) + "slow";
    // 48 spaces plus "{}" is 50 bytes, sent as seven 8-byte pieces with a 50 ms delay each. Both
    // answers are therefore still arriving when cancelAllRequests runs, once the server has seen
    // both requests.
    Server::Response slow{200, "OK", {}, std::string(48, ' ') + "{}"};
    slow.chunked = true;
    slow.chunkSize = 8;
    slow.pieceDelay = 50ms;
    server->on(path, slow);
    std::u16string first;
    std::u16string second;
    service->makeRequest(first, handlerRequest(u"slow"), u"slow");
    service->makeRequest(second, handlerRequest(u"slow"), u"slow");
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return server->requests().size() == 2; }));
    service->cancelAllRequests();
    EXPECT_EQ(service->pendingRequestCount(), 0u);
    // Longer than the slow answer takes, yet no result or event arrives.
    TestSupport::pumpFor(600ms);
    EXPECT_TRUE(client->results.empty());
    EXPECT_TRUE(metrics.events().empty());

    // A request made for a different client, which the service never issued. Feeding it to the
    // service's callbacks logs "Unknown Request Id" and "Invalid Request" and forwards nothing to
    // the service's client.
    auto other = CefRefPtr<ServiceTestSupport::RecordingRequestClient>(new ServiceTestSupport::RecordingRequestClient);
    CefRefPtr<Kelvra::URLRequest> stranger = Kelvra::URLRequest::create(
        Kelvra::createCefRequest(server->url("/x"), 0, "GET"), other, new Kelvra::NoRetryPolicy);
    service->OnRequestComplete(stranger, stranger->getResponseData());
    service->OnRequestError(stranger, 0, 500, stranger->getResponseData());
    EXPECT_TRUE(client->results.empty());
    const std::string id = Foundation::toUtf8(stranger->requestId());
    ASSERT_EQ(records("OnRequestComplete").size(), 1u);
    EXPECT_NE(records("OnRequestComplete")[0].line.find(" Unknown Request Id : " + id), std::string::npos);
    ASSERT_EQ(records("OnRequestError").size(), 1u);
    EXPECT_NE(records("OnRequestError")[0].line.find(" Invalid Request : " + id), std::string::npos);
    // The stranger's own client still receives its single answer, and no event is reported for it.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return other->count() == 1; }));
    EXPECT_TRUE(metrics.events().empty()) << "answers for strangers are not reported";
}

} // namespace
