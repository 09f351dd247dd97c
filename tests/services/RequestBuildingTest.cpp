// The pieces every service request is built from: the URL with its encoded query, the body with its
// length, the standard block that names the customer and the device, the parental-controls block, and
// the remote-configuration query sent to the loopback HTTPS server.
#include "services/BaseService.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/Internationalization.h"
#include "native/Util/Strings.h"
#include "native/Util/UrlEncode.h"
#include "services/CustomerInfo.h"
#include "services/Feldo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using Kelvra::BaseService;
using Kelvra::CustomerInfo;
using Server = TestSupport::LoopbackHttpServer;

// Builds a dictionary of string values. Tests rely on the dictionary's own key order rather than
// the order in which entries were inserted.
CefRefPtr<CefDictionaryValue> buildingParameters(const std::vector<std::pair<std::string, std::string>>& entries)
{
    CefRefPtr<CefDictionaryValue> parameters = CefDictionaryValue::Create();
    for (const auto& entry : entries)
        parameters->SetString(entry.first, entry.second);
    return parameters;
}

// The members a body writer produced inside an object it opened and closed around them.
std::string buildingBody(const std::function<void(Kelvra::ServiceJSONWriter&)>& write)
{
    rapidjson::StringBuffer buffer;
    Kelvra::ServiceJSONWriter writer(buffer);
    // Opening the object here makes writers that emit only members produce complete JSON. If
    // nothing is written, the result is "{}".
    writer.StartObject();
    write(writer);
    writer.EndObject();
    return buffer.GetString();
}

// Sets the three values that the standard block reads, then commits them together.
void buildingCustomer(const std::string& customerId, const std::string& marketplaceId, const std::string& territory)
{
    CustomerInfo::setCustomerId(customerId);
    CustomerInfo::setMarketplaceId(marketplaceId);
    CustomerInfo::setMusicTerritory(territory);
    CustomerInfo::commitChanges();
}

// One feature of the territory's entry, which the lookup asks first.
void buildingFeature(const char16_t* territory, const char16_t* key, bool on)
{
    // The entry carries only this feature. It is merged for the territory, so calling again
    // replaces the previous setting for that key.
    Kelvra::Marketplace::MarketplaceInfo entry;
    entry.features = {{key, on}};
    Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{territory, entry}}, false);
}

using RequestBuildingTest = ServiceTestSupport::RequestLayerTest;

TEST(RequestBuildingEncoding, OnlyLettersDigitsAndThreeMarksStay)
{
    // Only letters, digits and "-_~" stay. A dot becomes %2E and a space becomes %20 rather than
    // "+". Each UTF-8 byte becomes its own uppercase escape, and an empty text stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-_~", "AZaz09-_~"},
        {"x y", "x%20y"},
        {"1.5", "1%2E5"},
        {"\xC3\xA9", "%C3%A9"},
        {"a/b?c&d=e+f", "a%2Fb%3Fc%26d%3De%2Bf"},
        {"\xF0\x9F\x8E\xB5", "%F0%9F%8E%B5"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kelvra::urlEncode(c.first), c.second) << c.first;
}

TEST_F(RequestBuildingTest, QueryListsTheEncodedValuesInTheDictionarysKeyOrder)
{
    EXPECT_EQ(BaseService::buildQuery(buildingParameters({{"a", "x y"}, {"b", "1.5"}})), "a=x%20y&b=1%2E5");
    EXPECT_EQ(BaseService::buildQuery(buildingParameters({{"name", "Caf\xC3\xA9"}})), "name=Caf%C3%A9");
    // The dictionary keeps its keys in order; the keys themselves are not encoded.
    EXPECT_EQ(BaseService::buildQuery(buildingParameters({{"z", "1"}, {"a.b", "2"}})), "a.b=2&z=1");
    EXPECT_EQ(BaseService::buildQuery(buildingParameters({})), "");
    // A null dictionary gives the same empty query as an empty one.
    EXPECT_EQ(BaseService::buildQuery(nullptr), "");
}

TEST_F(RequestBuildingTest, UrlFromTheBaseThePathPartsAndTheQuery)
{
    Kelvra::Internationalization::instance().setCurrentDomain(u"music.current.example");
    struct Case {
        const char* base;
        const char* first;
        const char* second;
        std::vector<std::pair<std::string, std::string>> parameters;
        const char* url;
    };
    const Case cases[] = {
        {"https://svc.example/api/", "", "retrieveAccount", {}, "https://svc.example/api/retrieveAccount"},
        {"https://svc.example/api/", "v1/", "get", {}, "https://svc.example/api/v1/get"},
        {"", "/dravelo/", "getCustomerHome", {}, "https://music.current.example/dravelo/getCustomerHome"},
        {"music.bare.example", "/x/", "y", {}, "https://music.bare.example/x/y"},
        {"http://plain.example/p/q", "", "", {}, "http://plain.example/p/q"},
        // The framework's canonical form shows escapes of unreserved characters decoded.
        {"https://svc.example/s", "", "", {{"a", "x y"}, {"b", "1.5"}}, "https://svc.example/s?a=x%20y&b=1.5"},
        {"https://svc.example/s", "", "", {{"k", "\xC3\xA9"}}, "https://svc.example/s?k=%C3%A9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BaseService::buildRequestUrl(
                      CefString(c.base), CefString(c.first), CefString(c.second), buildingParameters(c.parameters))
                      .ToString(),
            c.url)
            << c.base << " " << c.first << c.second;
    }
}

TEST_F(RequestBuildingTest, BodyBecomesPostDataAndEveryBodyItsLength)
{
    for (const std::string& body : {std::string(), std::string("{\"k\":\"\xC3\xA9\"}")}) {
        CefRefPtr<CefRequest> request = Kelvra::createCefRequest(CefString("https://svc.example/x"), 0, "POST");
        // A Content-Length of 99 is present beforehand to show that setting the body adds a second
        // header rather than replacing the first.
        CefRequest::HeaderMap headers{{CefString("Content-Length"), CefString("99")}};
        request->SetHeaderMap(headers);
        Kelvra::setRequestBody(request, body);

        request->GetHeaderMap(headers);
        std::vector<std::string> lengths;
        for (const auto& header : headers) {
            if (header.first.ToString() == "Content-Length")
                lengths.push_back(header.second.ToString());
        }
        // The added length counts bytes: the UTF-8 body `{"k":"é"}` is 10 bytes because "é" takes
        // two. An empty body adds "0".
        EXPECT_EQ(lengths, (std::vector<std::string>{"99", std::to_string(body.size())})) << "added, not replaced";
        CefRefPtr<CefPostData> postData = request->GetPostData();
        if (body.empty()) {
            // An empty body adds no post data at all, only the length header.
            EXPECT_FALSE(postData);
            continue;
        }
        ASSERT_TRUE(postData);
        CefPostData::ElementVector elements;
        postData->GetElements(elements);
        ASSERT_EQ(elements.size(), 1u);
        // The buffer is sized from the element's byte count so that the whole body is copied.
        std::string bytes(elements[0]->GetBytesCount(), '\0');
        elements[0]->GetBytes(bytes.size(), &bytes[0]);
        EXPECT_EQ(bytes, body);
    }
}

TEST_F(RequestBuildingTest, StandardBlockNamesTheCustomerTheDeviceAndTheOperation)
{
    const std::string deviceId = CustomerInfo::getDeviceId();
    // The device id is written into every block, so an empty id would hide what the cases check.
    ASSERT_FALSE(deviceId.empty());
    const std::string deviceType = CustomerInfo::getDeviceType();
    const std::string device = "\"deviceId\":\"" + deviceId + "\",\"deviceType\":\"" + deviceType + "\"";
    const std::string operation = "getCustomerHome";
    struct Case {
        const char* customerId;
        const char* marketplaceId;
        const char* territory;
        bool withOperation;
        std::string body;
        bool missingCustomer;
    };
    // Cases: a territory is written instead of the marketplace id, and the marketplace id appears
    // only when the territory is empty. A requested operation goes last, under "Operation". The
    // not-signed-in id drops customerId and logs MissingCustomerId. An empty id is still written,
    // with no log, and a quote in the marketplace id is escaped.
    const Case cases[] = {
        {"C1", "M1", "US", false, "{\"customerId\":\"C1\"," + device + ",\"musicTerritory\":\"US\"}", false},
        {"C1", "M1", "", false, "{\"customerId\":\"C1\"," + device + ",\"marketplaceId\":\"M1\"}", false},
        {"C1", "M1", "DE", true,
            "{\"customerId\":\"C1\"," + device + ",\"musicTerritory\":\"DE\",\"Operation\":\"getCustomerHome\"}", false},
        {CustomerInfo::notSignedIn, "M1", "", true,
            "{" + device + ",\"marketplaceId\":\"M1\",\"Operation\":\"getCustomerHome\"}", true},
        {"", "M\"2", "", false, "{\"customerId\":\"\"," + device + ",\"marketplaceId\":\"M\\\"2\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        buildingCustomer(c.customerId, c.marketplaceId, c.territory);
        // Clears the logs after setting up the customer so that only this build's records are
        // counted.
        logs->clear();
        EXPECT_EQ(buildingBody([&](Kelvra::ServiceJSONWriter& writer) {
            BaseService::writeStandardData(writer, c.withOperation ? &operation : nullptr);
        }),
            c.body);
        EXPECT_EQ(logs->withEvent("MissingCustomerId").size(), c.missingCustomer ? 1u : 0u);
        EXPECT_TRUE(logs->withEvent("invalidCustomerInfo").empty());
    }

    // Without a marketplace nothing is written, and the reasons are logged.
    buildingCustomer("C1", "", "US");
    logs->clear();
    EXPECT_EQ(buildingBody([&](Kelvra::ServiceJSONWriter& writer) {
        BaseService::writeStandardData(writer, &operation);
    }),
        "{}");
    const auto invalid = logs->withEvent("invalidCustomerInfo");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].category, "BaseService");
    EXPECT_EQ(invalid[0].field("hasValidCustomerId"), "true");
    EXPECT_EQ(invalid[0].field("hasValidMarketplaceId"), "false");
    // The device id is logged in field form, so it is compared through asFieldValue.
    EXPECT_EQ(invalid[0].field("deviceId"), TestSupport::asFieldValue(deviceId));
}

TEST_F(RequestBuildingTest, ParentalControlsOnlyWhereTheExplicitLanguageSettingIsOffered)
{
    buildingCustomer("C1", "M1", "US");
    struct Case {
        bool feature;
        bool filter;
        const char* body;
    };
    // Without the territory's enableELFSettings feature there is no block at all. With it,
    // hasExplicitLanguage is the negation of the customer's filter setting.
    const Case cases[] = {
        {false, true, "{}"},
        {false, false, "{}"},
        {true, false, "{\"allowedParentalControls\":{\"hasExplicitLanguage\":true}}"},
        {true, true, "{\"allowedParentalControls\":{\"hasExplicitLanguage\":false}}"},
    };
    for (const Case& c : cases) {
        buildingFeature(u"US", u"enableELFSettings", c.feature);
        CustomerInfo::setEnableExplicitLanguageFilter(c.filter);
        CustomerInfo::commitChanges();
        EXPECT_EQ(buildingBody([](Kelvra::ServiceJSONWriter& writer) { BaseService::writeParentalControls(writer); }),
            c.body)
            << c.feature << c.filter;
    }
}

// ---- The remote-configuration query

class RecordingFeldoClient : public Kelvra::Feldo::ResponseClient {
public:
    // Records the status and the answer's etag, or "-" when the document has none, so a test can
    // tell which server reply arrived.
    void OnFeldoResponse(const std::u16string& requestId, const rapidjson::Document& document, int httpStatus) override
    {
        answers.push_back("response " + Foundation::toUtf8(requestId) + " " + std::to_string(httpStatus) + " "
            + (document.IsObject() && document.HasMember("etag") ? document["etag"].GetString() : "-"));
    }
    // Errors record both the error code and the HTTP status, because a test checks only the status
    // at the end.
    void OnFeldoError(
        const std::u16string& requestId, const rapidjson::Document&, int errorCode, int httpStatus) override
    {
        answers.push_back("error " + Foundation::toUtf8(requestId) + " " + std::to_string(errorCode) + " "
            + std::to_string(httpStatus));
    }

    std::vector<std::string> answers;
    IMPLEMENT_REFCOUNTING(RecordingFeldoClient);
};

class FeldoQueryTest : public ServiceTestSupport::RequestLayerTest {
protected:
    // Points the default marketplace entry's feldoUrl at the loopback server. A full customer is
    // set so that the tests can show the query body leaves that customer data out.
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        Kelvra::Marketplace::MarketplaceInfo entry;
        entry.urls = {{u"feldoUrl", Foundation::toWide("https://" + host + path)}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        buildingCustomer("C9", "M9", "US");
    }
    void TearDown() override
    {
        service = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    // Waits until at least count answers have arrived and returns false if they never do.
    bool answered(std::size_t count = 1)
    {
        return TestSupport::pumpUntil([&] { return client->answers.size() >= count; });
    }

    // Collects the metric events the query emits, which the first test checks by platform name.
    ServiceTestSupport::MetricRecorder metrics;
    const std::string host = "feldo.config.example";
    const std::string path = "/remote/config";
    std::unique_ptr<Server> server;
    CefRefPtr<RecordingFeldoClient> client{new RecordingFeldoClient};
    CefRefPtr<Kelvra::Feldo::Service> service{new Kelvra::Feldo::Service(client)};
};

TEST_F(FeldoQueryTest, BodyHoldsTheThreeTextsAloneAndGoesToTheConfigurationUrl)
{
    server->on(path, Server::Response{200, "OK", {}, R"({"etag":"e2"})"});
    // The attributes are passed as one JSON text. In the body they become a string value, so every
    // quote and backslash gets escaped once more.
    const std::string attributes = R"({"os":"win","path":"C:\\x","q":"a\"b"})";
    const std::u16string requestId = service->queryConfiguration("apps/orvane/config", attributes, "");
    ASSERT_TRUE(answered());
    EXPECT_EQ(client->answers, std::vector<std::string>{"response " + Foundation::toUtf8(requestId) + " 200 e2"});

    ASSERT_EQ(server->requests().size(), 1u);
    const Server::Request received = server->requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, path);
    EXPECT_EQ(received.header("host"), host);
    EXPECT_EQ(received.body,
        R"({"appConfigId":"apps/orvane/config","clientAttributes":"{\"os\":\"win\",\"path\":\"C:\\\\x\",\"q\":\"a\\\"b\"}","lastSeenEntityTag":""})");
    EXPECT_EQ(received.header("content-length"), std::to_string(received.body.size()));
    // The target header names the operation, since the body itself carries no operation name.
    EXPECT_EQ(received.header("x-zqy-target"), "RemoteConfigurationDistributionService.QueryConfiguration");
    for (const char* absent : {"Operation", "customerId", "deviceId", "marketplaceId", "musicTerritory"})
        EXPECT_EQ(received.body.find(absent), std::string::npos) << absent;
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !metrics.events().empty(); }));
    EXPECT_EQ(metrics.events()[0].values["platformName"], "getRemoteConfig");
}

TEST_F(FeldoQueryTest, FailedQueryReachesTheErrorOperation)
{
    server->on(path, Server::Response{404, "Not Found", {}, R"({"message":"none"})"});
    const std::u16string requestId = service->queryConfiguration("apps/orvane/config", "{}", "etag-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(client->answers.size(), 1u);
    // rfind with position 0 returns 0 only when the answer starts with "error <id> ", so this is a
    // prefix test.
    EXPECT_EQ(client->answers[0].rfind("error " + Foundation::toUtf8(requestId) + " ", 0), 0u) << client->answers[0];
    EXPECT_EQ(client->answers[0].substr(client->answers[0].size() - 4), " 404");
    ASSERT_FALSE(server->requests().empty());
    // The etag passed to the query is sent as lastSeenEntityTag even though the request then
    // fails.
    EXPECT_NE(server->requests()[0].body.find(R"("lastSeenEntityTag":"etag-1")"), std::string::npos);
}

} // namespace
