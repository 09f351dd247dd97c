// The authentication service's three requests as the loopback HTTPS server receives them: the
// registration body byte for byte, the signed token refresh, the exchange form and its host; and how
// answers and failures reach the response client.
#include "services/Rhuzo.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>

#include "bridge/JSONUtils.h"
#include "native/Util/Strings.h"
#include "native/Util/SystemInfo.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"
#include "support/LoopbackHttpServer.h"
#include "web/SigningFixtures.h"

#include "ServiceTestSupport.h"

namespace {

using Kelvra::CustomerInfo;
using Server = TestSupport::LoopbackHttpServer;
namespace Rhuzo = Kelvra::Rhuzo;

// Records each callback as an Answer, in arrival order. Tests find their answer by index or with
// back(), and count answers to know when a request has finished.
class RecordingRhuzoClient : public Rhuzo::ResponseClient {
public:
    // response is true for OnRhuzoResponse and false for OnRhuzoError. errorCode stays -1 on
    // responses, and body is the document turned back into JSON text.
    struct Answer {
        bool response = false;
        std::string requestId;
        std::string body;
        int errorCode = -1;
        int httpStatus = 0;
    };

    // The trailing int parameter is ignored; only the status and the document text are kept.
    void OnRhuzoResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int) override
    {
        answers.push_back({true, Foundation::toUtf8(requestId), Kelvra::JS::toJSONText(document), -1, httpStatus});
    }
    void OnRhuzoError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override
    {
        answers.push_back(
            {false, Foundation::toUtf8(requestId), Kelvra::JS::toJSONText(document), errorCode, httpStatus});
    }

    std::vector<Answer> answers;
    // CEF-style reference counting, so the fixture and the service can share the client through
    // CefRefPtr.
    IMPLEMENT_REFCOUNTING(RecordingRhuzoClient);
};

// Builds the sign-in cookie that registerDevice takes. Its value reappears as "atmain" in the
// registration body.
CefCookie rhuzoSignInCookie(const std::string& value)
{
    CefCookie cookie;
    cookie.name = CefString("orvsidus");
    cookie.value = CefString(value);
    return cookie;
}

class RhuzoServiceTest : public ServiceTestSupport::RequestLayerTest {
protected:
    // The order of steps matters. The server must exist before its certificate can be trusted and
    // its port known. Host resolution then points every test host at that loopback port, and the
    // URL and routes are set before any test sends a request.
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), hosts);
        CefStandIn::setTrustedCertificate(server->certificateFile());
        std::vector<std::string> resolution;
        for (const std::string& host : hosts)
            resolution.push_back(host + ":443:127.0.0.1:" + std::to_string(server->port()));
        CefStandIn::setHostResolution(resolution);
        setRhuzoUrl("https://" + authHost + "/");
        for (const char* path : {"/auth/register", "/auth/token", "/v2/auth/token", "/ap/exchangetoken/cookie"})
            server->on(path, Server::Response{200, "OK", {}, R"({"answer":"yes"})"});
    }
    // The service is released first and the server last, so the loopback server is still up while
    // the service and the request layer are torn down.
    void TearDown() override
    {
        service = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    // Merges a "default" marketplace entry whose urls hold only rhuzoUrl. The service takes its
    // base URL from this setting, so later calls can redirect it mid-test.
    static void setRhuzoUrl(const std::string& url)
    {
        Kelvra::Marketplace::MarketplaceInfo entry;
        entry.urls = {{u"rhuzoUrl", Foundation::toWide(url)}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
    }

    // Pumps events until at least count answers have been recorded. Tests assert on the result, so
    // a request that never answers fails the test instead of hanging it.
    bool answered(std::size_t count)
    {
        return TestSupport::pumpUntil([&] { return client->answers.size() >= count; });
    }

    const std::string authHost = "rhuzo.auth.example";
    const std::vector<std::string> hosts{authHost, "www.store.example", "store.example", "wwwstore.example"};
    std::unique_ptr<Server> server;
    // Members are built in declaration order, so the client exists before the service that is
    // given it.
    CefRefPtr<RecordingRhuzoClient> client{new RecordingRhuzoClient};
    CefRefPtr<Rhuzo::Service> service{new Rhuzo::Service(client)};
};

TEST_F(RhuzoServiceTest, RegistrationSendsItsBodyByteForByteUnsignedAndWithoutContentType)
{
    // The first cookie carries quotes, '|', '&', '=' and a space, to show that only the quotes get
    // escaped in the body. The second is empty.
    for (const std::string& cookieValue : {std::string("atn|x=1&y \"q\""), std::string()}) {
        SCOPED_TRACE(cookieValue);
        // The request count is taken before each iteration, so each iteration checks only the
        // request it sent itself.
        const std::size_t before = server->requests().size();
        const std::string requestId
            = Foundation::toUtf8(service->registerDevice("Ann's device", rhuzoSignInCookie(cookieValue)));
        ASSERT_TRUE(answered(before + 1));
        EXPECT_TRUE(client->answers.back().response);
        EXPECT_EQ(client->answers.back().requestId, requestId);
        EXPECT_EQ(client->answers.back().httpStatus, 200);
        EXPECT_EQ(client->answers.back().body, R"({"answer":"yes"})");

        ASSERT_EQ(server->requests().size(), before + 1);
        const Server::Request received = server->requests().back();
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.target, "/auth/register");
        EXPECT_EQ(received.header("host"), authHost);
        const std::string deviceType = CustomerInfo::getDeviceType();
        std::string escapedCookie = cookieValue;
        // Each '"' becomes '\"', and the search resumes two characters on, past the inserted
        // backslash and quote. For example, atn|x=1&y "q" becomes atn|x=1&y \"q\", and no other
        // character is changed.
        for (std::size_t at = escapedCookie.find('"'); at != std::string::npos; at = escapedCookie.find('"', at + 2))
            escapedCookie.replace(at, 1, "\\\"");
        // The expected body is exact text with a fixed key order and no spaces. The device type
        // fills both device_model and device_type, and the serial and OS version come from the
        // same helpers the service uses.
        EXPECT_EQ(received.body,
            R"({"auth_data":{"auth_token":{"atmain":")" + escapedCookie
                + R"(","max_age":3600,"client_context":"KelvraAuth"}},)"
                  R"("registration_data":{"domain":"Device","device_name":"Ann's device","device_model":")"
                + deviceType + R"(","app_name":"Orvane Music","app_version":"6.6.1.1350","device_type":")"
                + deviceType + R"(","device_serial":")" + CustomerInfo::getDeviceId() + R"(","os_version":")"
                + Orvane::SystemInfo::getOSVersion()
                + R"("},"requested_token_type":["bearer","mac_dms"],"requested_extensions":["customer_info"]})");
        EXPECT_EQ(received.header("content-length"), std::to_string(received.body.size()));
        // headerValues is empty here, which shows that no Content-Type header was sent at all, not
        // merely an empty one.
        EXPECT_TRUE(received.headerValues("content-type").empty());
        EXPECT_TRUE(received.header("x-qvz-signature").empty());
        EXPECT_TRUE(received.header("x-qvz-token").empty());
        ASSERT_FALSE(CefStandIn::createdRequestFlags().empty());
        // The registration request is created with flag value 4, and the exchange test expects the
        // same value.
        EXPECT_EQ(CefStandIn::createdRequestFlags().back(), 4);
    }
    // The device type reported by the helper is 14 characters long.
    EXPECT_EQ(CustomerInfo::getDeviceType().size(), 14u);
}

TEST_F(RhuzoServiceTest, TokenRefreshIsSignedOverTheRefreshBody)
{
    const SigningFixtures::TestKeys keys = SigningFixtures::makeKeys();
    // The token holds '/', '+' and '=', which must reach both the body and the x-qvz-token header
    // unchanged.
    const std::string token = "dms-token/7+=";
    ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials(token, keys.plainPem));
    const std::string requestId = Foundation::toUtf8(service->requestTokenRefresh());
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(client->answers[0].requestId, requestId);

    ASSERT_EQ(server->requests().size(), 1u);
    const Server::Request received = server->requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, "/auth/token");
    EXPECT_EQ(received.header("content-type"), "application/json; charset=UTF-8");
    // Unlike registration, this body uses ", " and ": " with spaces and is wrapped in "{ " and "
    // }". The signature check depends on these exact bytes.
    const std::string body = "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
                             "\"source_token\": \""
        + token + "\", \"app_name\": \"Kelvra\", \"app_version\": \"6.6.1.1350\" }";
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.header("x-qvz-token"), token);
    const std::string signatureHeader = received.header("x-qvz-signature");
    // The header has the form "<base64 signature>:<timestamp>", split at the first colon.
    const std::size_t colon = signatureHeader.find(':');
    ASSERT_NE(colon, std::string::npos);
    const std::string signature
        = QByteArray::fromBase64(QByteArray::fromStdString(signatureHeader.substr(0, colon))).toStdString();
    const std::string timeStamp = signatureHeader.substr(colon + 1);
    // The signed text is method, path, timestamp, body and token joined by newlines. Checking it
    // against the public key proves the signature covers this exact body and token.
    EXPECT_TRUE(SigningFixtures::verifiesSignature(
        keys.publicKey.get(), signature, "POST\n/auth/token\n" + timeStamp + "\n" + body + "\n" + token));
    // The signed path leaves the flags as the request was made.
    ASSERT_FALSE(CefStandIn::createdRequestFlags().empty());
    EXPECT_EQ(CefStandIn::createdRequestFlags().back(), 0);
    EXPECT_TRUE(logs->withEvent("noCredentialsFoundForSigning").empty());
    // No log line may contain the token.
    for (const TestSupport::LogEntry& entry : logs->entries())
        EXPECT_EQ(entry.line.find(token), std::string::npos) << entry.line;
}

TEST_F(RhuzoServiceTest, TokenRefreshGoesWithoutBodyWhenItCannotBeGivenOne)
{
    struct Case {
        const char* name;
        bool storeCredentials;
        std::string rhuzoUrl;
        std::string target;
        bool isSigned;
        const char* loggedEvent;
    };
    // Without credentials the request goes out unsigned and one noCredentialsFoundForSigning event
    // is logged. With the /v2/ base path the target follows the path and the request is signed. In
    // both cases the body arrives empty.
    const Case cases[] = {
        {"no stored credentials", false, "https://rhuzo.auth.example/", "/auth/token", false,
            "noCredentialsFoundForSigning"},
        {"a base path longer than /", true, "https://rhuzo.auth.example/v2/", "/v2/auth/token", true, nullptr},
    };
    const SigningFixtures::TestKeys keys = SigningFixtures::makeKeys();
    // The server and the client persist across cases, so sent counts requests cumulatively and
    // each case checks the last one.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Credentials are cleared every case so that the first case really has none stored.
        Kelvra::DeviceCredentials::clearCredentials();
        if (c.storeCredentials) {
            ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("dms-token", keys.plainPem));
        }
        setRhuzoUrl(c.rhuzoUrl);
        // Logs are cleared so that the event count belongs to this case alone.
        logs->clear();
        service->requestTokenRefresh();
        ASSERT_TRUE(answered(++sent));
        ASSERT_EQ(server->requests().size(), sent);
        const Server::Request received = server->requests().back();
        EXPECT_EQ(received.target, c.target);
        EXPECT_EQ(received.body, "");
        EXPECT_EQ(received.header("x-qvz-signature").empty(), !c.isSigned);
        if (c.loggedEvent) {
            EXPECT_EQ(logs->withEvent(c.loggedEvent).size(), 1u);
        }
    }
}

TEST_F(RhuzoServiceTest, ExchangeSendsTheFormToTheDomainAsGiven)
{
    struct Case {
        std::string domain;
        std::string formDomain;
    };
    const Case cases[] = {
        {"www.store.example", ".store.example"},
        {"store.example", "store.example"},
        {"wwwstore.example", "store.example"},
    };
    // The token contains '&' and '='. The expected form body holds it verbatim, with nothing
    // encoded.
    const std::string refreshToken = "rt&source_token=evil=1";
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string requestId = Foundation::toUtf8(service->exchangeTokenForCookies(refreshToken, c.domain));
        ASSERT_TRUE(answered(++sent));
        EXPECT_EQ(client->answers.back().requestId, requestId);
        ASSERT_EQ(server->requests().size(), sent);
        const Server::Request received = server->requests().back();
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.target, "/ap/exchangetoken/cookie");
        // The request goes to the domain passed in, which SetUp resolves to the loopback server.
        // The form's domain field is the value after exchangeDomain.
        EXPECT_EQ(received.header("host"), c.domain);
        EXPECT_EQ(received.body,
            "source_token_type=refresh_token&requested_token_type=auth_cookies&domain=" + c.formDomain
                + "&source_token=" + refreshToken + "&app_name=Kelvra&app_version=6.6.1.1350");
        EXPECT_TRUE(received.headerValues("content-type").empty());
        EXPECT_TRUE(received.header("x-qvz-signature").empty());
        ASSERT_FALSE(CefStandIn::createdRequestFlags().empty());
        EXPECT_EQ(CefStandIn::createdRequestFlags().back(), 4);
    }
}

TEST(RhuzoExchangeDomainTest, ALeadingWwwIsRemoved)
{
    const std::pair<const char*, const char*> cases[] = {
        {"www.store.example", ".store.example"},
        {"wwwx", "x"},
        {"www", ""},
        {"ww", "ww"},
        {"w", "w"},
        {"", ""},
        {"store.www.example", "store.www.example"},
        {"WWW.store.example", "WWW.store.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rhuzo::Service::exchangeDomain(c.first), c.second) << c.first;
}

TEST_F(RhuzoServiceTest, FailuresReachTheErrorOperationWithTheirStatus)
{
    // Overriding the route makes registration answer 403 with an error document.
    server->on("/auth/register", Server::Response{403, "Forbidden", {}, R"({"response":{"error":{"code":"E"}}})"});
    const std::string requestId = Foundation::toUtf8(service->registerDevice("d", rhuzoSignInCookie("v")));
    ASSERT_TRUE(answered(1));
    EXPECT_FALSE(client->answers[0].response);
    EXPECT_EQ(client->answers[0].requestId, requestId);
    // A non-success status reaches OnRhuzoError with errorCode 0, the real status, and the body
    // parsed as sent.
    EXPECT_EQ(client->answers[0].errorCode, 0);
    EXPECT_EQ(client->answers[0].httpStatus, 403);
    EXPECT_EQ(client->answers[0].body, R"({"response":{"error":{"code":"E"}}})");
}

TEST_F(RhuzoServiceTest, ASuccessStatusOtherThan200IsAResponseAndCancelledRequestsAnswerNothing)
{
    // A 204 with no body still counts as a response. Its empty document becomes "" as text.
    server->on("/auth/register", Server::Response{204, "No Content", {}, ""});
    service->registerDevice("d", rhuzoSignInCookie("v"));
    ASSERT_TRUE(answered(1));
    EXPECT_TRUE(client->answers[0].response);
    EXPECT_EQ(client->answers[0].httpStatus, 204);
    EXPECT_EQ(client->answers[0].body, "");

    service->registerDevice("d", rhuzoSignInCookie("v"));
    // Cancelling right after sending must drop the request. After pumping for 500 ms no second
    // answer exists and no request is still pending.
    service->cancelAllRequests();
    TestSupport::pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(client->answers.size(), 1u);
    EXPECT_EQ(service->pendingRequestCount(), 0u);
}

} // namespace
