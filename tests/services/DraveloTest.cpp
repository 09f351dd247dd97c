// The customer service against the loopback HTTPS server playing it: the body, path and target of each
// operation, the operations refused before sending, and the check that tells error bodies apart.
#include "services/Dravelo.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"
#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Server = TestSupport::LoopbackHttpServer;
namespace Dravelo = Kelvra::Dravelo;

// Turns each answer into one line, "response <id> <status>" or "error <id> <status>", so tests can
// compare answers as strings and count them. The document and the error's other integer are
// dropped.
class RecordingDraveloClient : public Dravelo::ResponseClient {
public:
    void OnDraveloResponse(const std::string& requestId, const rapidjson::Document&, int httpStatus) override
    {
        answers.push_back("response " + requestId + " " + std::to_string(httpStatus));
    }
    void OnDraveloError(const std::string& requestId, const rapidjson::Document&, int, int httpStatus) override
    {
        answers.push_back("error " + requestId + " " + std::to_string(httpStatus));
    }

    // Grows by one per answer, in arrival order. answered() waits on its size, which counts up
    // over the whole test.
    std::vector<std::string> answers;
    IMPLEMENT_REFCOUNTING(RecordingDraveloClient);
};

class DraveloServiceTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        // The server speaks HTTPS for the test's host name only and keeps its files under the
        // temporary home.
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        // Trusting the server's certificate and sending host:443 to the loopback port lets the
        // service use a normal https URL with the customer host name and still reach the local
        // server.
        CefStandIn::setTrustedCertificate(server->certificateFile());
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        Kelvra::Marketplace::MarketplaceInfo entry;
        // Points the default marketplace's draveloUrl at the server's /dravelo/ path. The
        // operations test then expects each request at "/dravelo/<operation>", so the operation
        // name is appended to this URL.
        entry.urls = {{u"draveloUrl", Foundation::toWide("https://" + host + "/dravelo/")}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        // Customer id and music territory are committed before any request, so every body's
        // standard block carries "C1" and "US".
        CustomerInfo::setCustomerId("C1");
        CustomerInfo::setMarketplaceId("M1");
        CustomerInfo::setMusicTerritory("US");
        CustomerInfo::commitChanges();
    }
    void TearDown() override
    {
        // The service goes first, then the request layer, and the server is stopped last.
        service = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    // The standard block of the test's customer, naming the operation, without its closing brace.
    static std::string standardBlock(const std::string& operation)
    {
        // Device id and type are read from CustomerInfo when called, because the test never sets
        // them. Example: "retrieveAccount" yields
        // {"customerId":"C1",...,"Operation":"retrieveAccount". Each case then appends its members
        // and the closing "}".
        return "{\"customerId\":\"C1\",\"deviceId\":\"" + CustomerInfo::getDeviceId() + "\",\"deviceType\":\""
            + CustomerInfo::getDeviceType() + "\",\"musicTerritory\":\"US\",\"Operation\":\"" + operation + "\"";
    }

    bool answered(std::size_t count)
    {
        // The count is cumulative, so callers pass the running total of answers expected so far,
        // not the count for one call.
        return TestSupport::pumpUntil([&] { return client->answers.size() >= count; });
    }

    ServiceTestSupport::MetricRecorder metrics;
    const std::string host = "dravelo.customer.example";
    std::unique_ptr<Server> server;
    CefRefPtr<RecordingDraveloClient> client{new RecordingDraveloClient};
    // The service is created with the recording client when the fixture is constructed, before
    // SetUp configures the marketplace URL.
    CefRefPtr<Dravelo::Service> service{new Dravelo::Service(client)};
};

TEST_F(DraveloServiceTest, EachOperationSendsItsBodyToItsPathUnderItsTarget)
{
    // The call returns the request id. operation is expected in the path, the target header and
    // the block. members is the text expected after the standard block and begins with a comma
    // when present.
    struct Case {
        std::function<std::string(Dravelo::Service&)> call;
        std::string operation;
        std::string members;
    };
    // The parental-control preference is sent as a JSON string that holds JSON, so its inner
    // quotes arrive escaped in the body.
    const std::string explicitTrue = R"("{\"hasExplicitLanguage\":true}")";
    const std::string explicitFalse = R"("{\"hasExplicitLanguage\":false}")";
    // Worked cases: retrieveAccount({}) leaves responseFilters out, while retrievePreferences({})
    // still sends "keys":[]. Keys are given by index: 1 is allowedParentalControls, 0 is
    // contentLanguagePreferences, and 7 becomes "". Language lists are sent sorted and
    // comma-joined, so {"fr","de"} becomes "de,fr" and an empty list becomes "". updatePreferences
    // writes contentLanguagePreferences first even when it is listed second, and escapes the quote
    // in "x\"y".
    const Case cases[] = {
        {[](Dravelo::Service& s) { return s.retrieveCustomerHome(); }, "retrieveCustomerHome", ""},
        {[](Dravelo::Service& s) { return s.retrieveAccount({}); }, "retrieveAccount", ""},
        {[](Dravelo::Service& s) { return s.retrieveAccount({"BENEFITS", "VERIFIED"}); }, "retrieveAccount",
            R"(,"responseFilters":["BENEFITS","VERIFIED"])"},
        {[](Dravelo::Service& s) { return s.retrieveTermsOfUse(); }, "retrieveTermsOfUse", R"(,"type":"MP3")"},
        {[](Dravelo::Service& s) { return s.retrievePreferences({}); }, "retrievePreferences",
            R"(,"namespace":"global","keys":[])"},
        {[](Dravelo::Service& s) { return s.retrievePreferences({1, 0, 7}); }, "retrievePreferences",
            R"(,"namespace":"global","keys":["allowedParentalControls","contentLanguagePreferences",""])"},
        {[](Dravelo::Service& s) { return s.setExplicitLanguagePreference(true); }, "updatePreferences",
            R"(,"namespace":"global","preferences":{"allowedParentalControls":)" + explicitTrue + "}"},
        {[](Dravelo::Service& s) { return s.setContentLanguagePreference({"fr", "de"}); }, "updatePreferences",
            R"(,"namespace":"global","preferences":{"contentLanguagePreferences":"de,fr"})"},
        {[](Dravelo::Service& s) { return s.setContentPreferences({"ja", "en"}, false); }, "updatePreferences",
            R"(,"namespace":"global","preferences":{"contentLanguagePreferences":"en,ja","allowedParentalControls":)"
                + explicitFalse + "}"},
        {[](Dravelo::Service& s) { return s.setContentPreferences({}, true); }, "updatePreferences",
            R"(,"namespace":"global","preferences":{"contentLanguagePreferences":"","allowedParentalControls":)"
                + explicitTrue + "}"},
        {[](Dravelo::Service& s) { return s.updatePreferences({{1, "x\"y"}, {0, "it"}}); }, "updatePreferences",
            R"(,"namespace":"global","preferences":{"contentLanguagePreferences":"it","allowedParentalControls":"x\"y"})"},
    };
    // Every route is registered before the first call, and each answers 200 with an empty object.
    // Operations that repeat simply register their path again.
    for (const Case& c : cases)
        server->on("/dravelo/" + c.operation, Server::Response{200, "OK", {}, "{}"});
    // sent is the number of calls made so far. Each step waits until that many answers exist and
    // checks the server holds exactly that many requests, which proves each call sends exactly one
    // request.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + c.members);
        const std::string requestId = c.call(*service);
        ++sent;
        ASSERT_TRUE(answered(sent));
        EXPECT_EQ(client->answers.back(), "response " + requestId + " 200");
        ASSERT_EQ(server->requests().size(), sent);
        const Server::Request received = server->requests().back();
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.target, "/dravelo/" + c.operation);
        EXPECT_EQ(received.header("host"), host);
        EXPECT_EQ(received.body, standardBlock(c.operation) + c.members + "}");
        // The declared length must equal the body's byte count.
        EXPECT_EQ(received.header("content-length"), std::to_string(received.body.size()));
        // The target header is a fixed service prefix joined with the operation name.
        EXPECT_EQ(received.header("x-zqy-target"), "com.orvane.dravelo.DraveloServiceExternal." + c.operation);
        // Reported under the operation's name.
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return metrics.events().size() >= sent; }));
        // The metric event for this call names the operation as its platformName.
        EXPECT_EQ(metrics.events().back().values["platformName"], c.operation);
    }
}

// Empty preference updates return "ErrorRequest" instead of a request id. The pump gives the
// request layer time to send, so an empty server log and no pending requests show nothing was ever
// queued.
TEST_F(DraveloServiceTest, EmptyPreferencesAreRefusedWithoutSending)
{
    EXPECT_EQ(service->updatePreferences({}), "ErrorRequest");
    EXPECT_EQ(service->setContentLanguagePreference({}), "ErrorRequest");
    TestSupport::pumpFor(300ms);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(service->pendingRequestCount(), 0u);
}

TEST_F(DraveloServiceTest, FailedRequestReachesTheErrorOperation)
{
    // A 403 whose body has the shape of a service error. The client must get exactly one error
    // answer, with this id and status, and no response answer.
    server->on("/dravelo/retrieveTermsOfUse", Server::Response{403, "Forbidden", {}, R"({"__type":"t","message":"m"})"});
    const std::string requestId = service->retrieveTermsOfUse();
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(client->answers, std::vector<std::string>{"error " + requestId + " 403"});
}

// Parse errors are not checked here, so bodies such as "null", a bare string or an array reach the
// check as they are.
rapidjson::Document draveloDocument(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

// No server or service is needed: only the error check and the customer state it changes.
class DraveloErrorCheckTest : public ServiceTestSupport::RequestLayerTest { };

TEST_F(DraveloErrorCheckTest, OnlyObjectsWithTypeAndMessageAreErrorBodies)
{
    // Only a JSON object with both "__type" and "message" counts as an error body, and extra
    // members are allowed. An array holding such an object, a string, null, or an object missing
    // either member does not count.
    const std::pair<const char*, bool> cases[] = {
        {R"({"__type":"com.example#Other","message":"went wrong"})", true},
        {R"({"__type":"com.example#Other","message":"m","extra":1})", true},
        {R"({"__type":"com.example#Other"})", false},
        {R"({"message":"m"})", false},
        {R"([{"__type":"t","message":"m"}])", false},
        {R"("text")", false},
        {"null", false},
        {R"({"customerId":"C1"})", false},
    };
    // A known starting state, so that after the loop the test can show an unrecognised __type left
    // the state and the exception list alone.
    CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
    CustomerInfo::commitChanges();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Logs are cleared for each case, so the DraveloError count belongs to this body only: one
        // record for an error body, none otherwise.
        logs->clear();
        EXPECT_EQ(Dravelo::checkForDraveloError(draveloDocument(c.first)), c.second);
        const auto records = logs->withEvent("DraveloError");
        ASSERT_EQ(records.size(), c.second ? 1u : 0u);
        if (c.second) {
            EXPECT_EQ(records[0].category, "DraveloService");
            EXPECT_EQ(records[0].field("__type"), TestSupport::asFieldValue("com.example#Other"));
            EXPECT_EQ(records[0].field("function"),
                TestSupport::asFieldValue("`anonymous-namespace'::checkForDraveloError"));
        }
    }
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::DeviceRegistered) << "an unknown type changes nothing";
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
}

TEST_F(DraveloErrorCheckTest, KnownExceptionsChangeTheCustomerWithoutCommitting)
{
    // Counts publications of the account exception on the file thread. The counter is atomic
    // because the handler runs on that thread rather than the test's.
    std::atomic<int> published{0};
    const auto subscription = Kelvra::Event::subscribeOnThread(
        "CustomerInfo.Exception.AccountNotFoundException",
        [&](const Kelvra::Event::Arguments&) { ++published; }, Kelvra::Event::FILE_THREAD);

    // A ResourceNotFoundException body records AccountNotFoundException and sets AuthFlowFailed
    // straight away, but publishes nothing yet.
    EXPECT_TRUE(Dravelo::checkForDraveloError(draveloDocument(
        R"({"__type":"com.orvane.tavren.shared.model.exception#ResourceNotFoundException","message":"no account"})")));
    EXPECT_TRUE(CustomerInfo::hasException("AccountNotFoundException"));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFlowFailed);
    // Nothing is published during the pause. Only after commitChanges does exactly one publication
    // follow.
    TestSupport::pumpFor(200ms);
    EXPECT_EQ(published.load(), 0) << "the caller commits";
    CustomerInfo::commitChanges();
    EXPECT_TRUE(TestSupport::eventually([&] { return published.load() == 1; }));

    // An AuthenticationException body deletes the saved device credentials and sets the state to
    // SignedIn.
    ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("token", "key"));
    ASSERT_TRUE(Kelvra::DeviceCredentials::hasCredentials());
    EXPECT_TRUE(Dravelo::checkForDraveloError(draveloDocument(
        R"({"__type":"com.orvane.tavren.shared.model.exception#AuthenticationException","message":"bad token"})")));
    EXPECT_FALSE(Kelvra::DeviceCredentials::hasCredentials());
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
}

} // namespace
