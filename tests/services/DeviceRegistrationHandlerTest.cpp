// Device registration on the browser's IO thread with its real neighbours: the customer information
// and its topics, the browser's cookie jar, the secure credential stores and the loopback HTTPS server
// playing the authentication service. Every outcome is read back from the customer information and
// the stores, and no log line may hold a token, a key or a cookie value.
#include "services/DeviceRegistrationHandler.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>

#include "native/Util/DeviceIdDigest.h"
#include "native/Util/Globalization.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefTask.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"
#include "support/BrowserCookies.h"
#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::DeviceCredentials;
using Kelvra::DeviceRegistrationHandler;
using Server = TestSupport::LoopbackHttpServer;

// The secret values are distinct, so expectNoSecretLogged can search every log line for each one.
const char* const registrationAuthUrl = "https://www.store.example/ap/signin";
const char* const registrationCookieValue = "COOKIE-value-9d3f";
const char* const registrationNewToken = "TOKEN-new-5a2b";
const char* const registrationNewKey = "KEY-new-7c1e";
const char* const registrationOldToken = "TOKEN-old-1f0c";
const char* const registrationOldKey = "KEY-old-33aa";
const char* const notRegistered = "DeviceNotRegisteredException";
const char* const registrationFailed = "DeviceRegistrationFailedException";

// The customerInfo text is spliced in raw, so it must itself be JSON. The bearer access token is
// one more secret that must never reach the log.
std::string registrationAnswer(const std::string& token, const std::string& key, const std::string& customerInfo)
{
    return R"({"request_id":"r1","response":{"success":{"tokens":{"mac_dms":{"device_private_key":")" + key
        + R"(","qvz_token":")" + token + R"("},"bearer":{"access_token":"ACCESS-secret-42"}},)"
        + R"("extensions":{"customer_info":)" + customerInfo + "}}}}";
}

// Only the token is returned. The key is read because getCredentials fills both.
std::string storedRegistrationToken()
{
    QByteArray token;
    QByteArray key;
    DeviceCredentials::getCredentials(token, key);
    return token.toStdString();
}

class DeviceRegistrationHandlerTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        // The service of the customer's marketplace, which the sign-in page's URL decides, is played here.
        resetCustomer(true);
        const std::string rhuzoUrl = Foundation::toUtf8(Kelvra::MarketplaceSettings::getUrl(17));
        ASSERT_EQ(rhuzoUrl.compare(0, 8, "https://"), 0) << rhuzoUrl;
        host = rhuzoUrl.substr(8, rhuzoUrl.find('/', 8) - 8);
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        // Trusting the server's certificate and resolving host:443 to the loopback port sends the
        // handler's requests for the real URL to this server.
        CefStandIn::setTrustedCertificate(server->certificateFile());
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        // By default the server answers the register path with a success that carries the new pair
        // and the given name Ann.
        answerRegistration(Server::Response{
            200, "OK", {}, registrationAnswer(registrationNewToken, registrationNewKey, R"({"given_name":"Ann"})")});
        handler = new DeviceRegistrationHandler();
    }
    void TearDown() override
    {
        // The handler reference is dropped before the base teardown, and the server is stopped
        // only after it.
        handler = nullptr;
        RequestLayerTest::TearDown();
        server.reset();
    }

    void answerRegistration(const Server::Response& response) { server->on("/auth/register", response); }

    // A customer who has not signed in yet, with the sign-in page's URL known.
    void resetCustomer(bool validIds)
    {
        CustomerInfo::clearAllExceptions();
        CustomerInfo::setAuthenticationState(CustomerInfo::None);
        CustomerInfo::setName("");
        CustomerInfo::setDeviceTokenId("");
        // Without valid ids the customer id is the not-signed-in value, which the registration
        // checks.
        CustomerInfo::setCustomerId(validIds ? "C7" : CustomerInfo::notSignedIn);
        CustomerInfo::setAuthenticationUrl(registrationAuthUrl);
        // The URL names the marketplace only when it changes: the id is put back by hand.
        CustomerInfo::setMarketplaceId(
            Foundation::toUtf8(Kelvra::Globalization::marketplaceIdForUrl(Foundation::toWide(registrationAuthUrl))));
        CustomerInfo::commitChanges();
    }

    // Named by the setting of the customer's marketplace, which the sign-in page's URL decides.
    static void setSignInCookie(bool present)
    {
        // The cookie's name is read from the marketplace setting. An empty name fails the test,
        // because the cookie could not be found under it.
        const std::string cookieName = Foundation::toUtf8(Kelvra::MarketplaceSettings::getSetting(1));
        ASSERT_FALSE(cookieName.empty());
        // The jar is emptied first, so a cookie from an earlier case cannot satisfy the lookup. A
        // negative result fails.
        ASSERT_GE(TestSupport::emptyBrowserCookies(), 0);
        if (present) {
            ASSERT_TRUE(TestSupport::putBrowserCookie(
                registrationAuthUrl, TestSupport::browserCookie(cookieName, registrationCookieValue, ".store.example")));
        }
    }

    static void commitState(int state)
    {
        CustomerInfo::setAuthenticationState(state);
        CustomerInfo::commitChanges();
    }

    void expectNoSecretLogged()
    {
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            // Every log line is searched for every secret, the bearer access token included.
            for (const char* secret : {registrationCookieValue, registrationNewToken, registrationNewKey,
                     registrationOldToken, registrationOldKey, "ACCESS-secret-42"})
                EXPECT_EQ(entry.line.find(secret), std::string::npos) << entry.line;
        }
    }

    std::string host;
    std::unique_ptr<Server> server;
    CefRefPtr<DeviceRegistrationHandler> handler;
};

TEST_F(DeviceRegistrationHandlerTest, EachTriggerAndAnswerEndsInItsOutcome)
{
    // SignIn only commits SignedIn. RaiseNotRegistered first waits for registration from the
    // stored pair, then raises DeviceNotRegisteredException.
    enum Trigger { SignIn, RaiseNotRegistered };
    enum Stored { OldPair, NoPair, NewPair };
    struct Case {
        const char* name;
        bool storedCredentials;
        bool validIds;
        bool cookie;
        Trigger trigger;
        Server::Response answer;
        int state;
        std::set<std::string> exceptions;
        std::size_t registrations;
        Stored storedAfter;
        const char* customerName;
        const char* loggedEvent;
        bool validMarketplaceId = true;
    };
    const std::string whole = registrationAnswer(registrationNewToken, registrationNewKey, R"({"given_name":"Ann"})");
    // A stored pair with valid ids registers with no request. A stored pair without a valid
    // customer or marketplace id stays SignedIn with a failure and no request. No cookie falls
    // back to None. Error and malformed answers keep an old pair, or fail at SignedIn without one.
    // A success status other than 200 fails the flow and stores nothing, even when the body holds
    // credentials.
    const Case cases[] = {
        {"stored credentials, valid ids", true, true, true, SignIn, {}, CustomerInfo::DeviceRegistered, {}, 0,
            OldPair, "", nullptr},
        {"stored credentials, no valid customer id", true, false, true, SignIn, {}, CustomerInfo::SignedIn,
            {registrationFailed}, 0, OldPair, "", nullptr},
        {"stored credentials, no marketplace id", true, true, true, SignIn, {}, CustomerInfo::SignedIn,
            {registrationFailed}, 0, OldPair, "", nullptr, false},
        {"no stored credentials, no sign-in cookie", false, true, false, SignIn, {}, CustomerInfo::None, {}, 0,
            NoPair, "", "UnableToFindAuthCookie"},
        {"registered", false, true, true, SignIn, {200, "OK", {}, whole}, CustomerInfo::DeviceRegistered, {}, 1,
            NewPair, "Ann", "deviceRegistrationSuccess"},
        {"registered again on the exception", true, true, true, RaiseNotRegistered, {200, "OK", {}, whole},
            CustomerInfo::DeviceRegistered, {}, 1, NewPair, "Ann", "deviceRegistrationSuccess"},
        {"an answer with an error", true, true, true, RaiseNotRegistered,
            {200, "OK", {}, R"({"response":{"error":{"code":"InvalidCookie","message":"expired"}}})"},
            CustomerInfo::DeviceRegistered, {notRegistered, registrationFailed}, 1, OldPair, "",
            "deviceRegistrationError"},
        {"an empty body", true, true, true, RaiseNotRegistered, {200, "OK", {}, ""}, CustomerInfo::DeviceRegistered,
            {notRegistered, registrationFailed}, 1, OldPair, "", "invalidDeviceRegistrationResponse"},
        {"a body that is no JSON", true, true, true, RaiseNotRegistered, {200, "OK", {}, "<html>"},
            CustomerInfo::DeviceRegistered, {notRegistered, registrationFailed}, 1, OldPair, "",
            "invalidDeviceRegistrationResponse"},
        {"a string body", false, true, true, SignIn, {200, "OK", {}, R"("registered")"}, CustomerInfo::SignedIn,
            {registrationFailed}, 1, NoPair, "", "invalidDeviceRegistrationResponse"},
        {"an answer without tokens", false, true, true, SignIn,
            {200, "OK", {}, R"({"response":{"success":{"extensions":{"customer_info":{"name":"Ann"}}}}})"},
            CustomerInfo::SignedIn, {registrationFailed}, 1, NoPair, "", "invalidDeviceRegistrationResponse"},
        {"an answer with a token and no key", true, true, true, RaiseNotRegistered,
            {200, "OK", {}, registrationAnswer(registrationNewToken, "", "{}")}, CustomerInfo::DeviceRegistered,
            {notRegistered, registrationFailed}, 1, OldPair, "", "invalidDeviceRegistrationResponse"},
        {"an answer with a key and no token", false, true, true, SignIn,
            {200, "OK", {}, registrationAnswer("", registrationNewKey, R"({"given_name":"Ann"})")},
            CustomerInfo::SignedIn, {registrationFailed}, 1, NoPair, "", "invalidDeviceRegistrationResponse"},
        {"another success status", false, true, true, SignIn, {204, "No Content", {}, ""},
            CustomerInfo::AuthFlowFailed, {}, 1, NoPair, "", "OnDeviceRegistrationResponse"},
        {"another success status with credentials in its body", false, true, true, SignIn,
            {201, "Created", {}, whole}, CustomerInfo::AuthFlowFailed, {}, 1, NoPair, "",
            "OnDeviceRegistrationResponse"},
        {"a failed request", true, true, true, RaiseNotRegistered, {403, "Forbidden", {}, whole},
            CustomerInfo::DeviceRegistered, {notRegistered, registrationFailed}, 1, OldPair, "", "OnDeviceRegistrationError"},
    };
    // The server's request list is never cleared, so the expected total grows with each case's own
    // count.
    std::size_t registrations = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetCustomer(c.validIds);
        DeviceCredentials::clearCredentials();
        if (c.storedCredentials) {
            ASSERT_TRUE(DeviceCredentials::saveCredentials(registrationOldToken, registrationOldKey));
        }
        setSignInCookie(c.cookie);
        if (!c.validMarketplaceId) {
            CustomerInfo::setMarketplaceId("");
            CustomerInfo::commitChanges();
        }
        answerRegistration(c.answer);
        logs->clear();

        // Committing SignedIn is the trigger that starts registration.
        commitState(CustomerInfo::SignedIn);
        if (c.trigger == RaiseNotRegistered) {
            // Registered from the stored pair first; later some request finds the device unknown.
            ASSERT_TRUE(TestSupport::pumpUntil(
                [] { return CustomerInfo::getAuthenticationState() == CustomerInfo::DeviceRegistered; }));
            CustomerInfo::raiseException(notRegistered);
            CustomerInfo::commitChanges();
        }
        registrations += c.registrations;
        // Waits until every expected outcome holds. The pause after it lets late requests or state
        // changes appear, so the checks below would catch them.
        const bool settled = TestSupport::pumpUntil([&] {
            return CustomerInfo::getAuthenticationState() == c.state && CustomerInfo::getExceptions() == c.exceptions
                && server->requests().size() == registrations
                && (!c.loggedEvent || !logs->withEvent(c.loggedEvent).empty());
        });
        TestSupport::pumpFor(200ms);
        EXPECT_TRUE(settled);
        EXPECT_EQ(CustomerInfo::getAuthenticationState(), c.state);
        EXPECT_EQ(CustomerInfo::getExceptions(), c.exceptions);
        EXPECT_EQ(server->requests().size(), registrations);
        EXPECT_EQ(CustomerInfo::getName(), c.customerName);
        const std::string storedToken = storedRegistrationToken();
        switch (c.storedAfter) {
        case OldPair:
            EXPECT_EQ(storedToken, registrationOldToken);
            break;
        case NoPair:
            EXPECT_FALSE(DeviceCredentials::hasCredentials());
            break;
        case NewPair:
            EXPECT_EQ(storedToken, registrationNewToken);
            break;
        }
        // The customer information shows a digest of the token the device signs with, or none.
        const bool tokenApplied = c.storedCredentials || c.storedAfter == NewPair;
        EXPECT_EQ(CustomerInfo::getDeviceTokenId(),
            tokenApplied ? Kelvra::Util::sha256HexText(storedToken) : std::string());
        expectNoSecretLogged();
    }
}

TEST_F(DeviceRegistrationHandlerTest, TwoCallsBeforeTheCookieAnswersSendOneRegistrationNamedForTheDevice)
{
    resetCustomer(true);
    setSignInCookie(true);
    // Both calls run on the IO thread before the cookie lookup answers, so the second finds a
    // registration pending.
    ServiceTestSupport::runOn(TID_IO, [this] {
        handler->registerDevice();
        handler->registerDevice();
    });
    ASSERT_TRUE(TestSupport::pumpUntil(
        [] { return CustomerInfo::getAuthenticationState() == CustomerInfo::DeviceRegistered; }));
    TestSupport::pumpFor(200ms);
    ASSERT_EQ(server->requests().size(), 1u);
    const std::string body = server->requests()[0].body;
    // The request body carries the device name template and the cookie's value under atmain. The
    // body is sent to the server and never logged, so the secret check does not apply to it.
    EXPECT_NE(body.find(R"("device_name":"%FIRST_NAME%'s%DUPE_STRATEGY_1ST%PC")"), std::string::npos) << body;
    EXPECT_NE(body.find(std::string(R"("atmain":")") + registrationCookieValue + "\""), std::string::npos);
    const auto pending = logs->withEvent("pendingDeviceRegistration");
    ASSERT_EQ(pending.size(), 1u);
    // The second call is logged once, as a warning, from the cookie callback.
    EXPECT_EQ(pending[0].level, 'W');
    EXPECT_EQ(pending[0].field("function"),
        TestSupport::asFieldValue("Kelvra::DeviceRegistrationHandler::onAuthCookieRetrieved"));

    // Idle again: the next call registers anew.
    ServiceTestSupport::runOn(TID_IO, [this] { handler->registerDevice(); });
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return server->requests().size() == 2; }));
    expectNoSecretLogged();
}

TEST_F(DeviceRegistrationHandlerTest, TheCustomersNameIsTheGivenNameElseTheName)
{
    struct Case {
        const char* customerInfo;
        const char* name;
    };
    const Case cases[] = {
        {R"({"given_name":"Ann","name":"Ann Lee"})", "Ann"},
        {R"({"given_name":"","name":"Ann Lee"})", "Ann Lee"},
        {R"({"name":"Ann Lee"})", "Ann Lee"},
        {R"({"given_name":"","name":""})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.customerInfo);
        // A prior name is set, so an update that is skipped would show as "Earlier".
        CustomerInfo::setName("Earlier");
        CustomerInfo::commitChanges();
        rapidjson::Document document;
        document.Parse(registrationAnswer(registrationNewToken, registrationNewKey, c.customerInfo).c_str());
        // The answer is processed directly, with no request. The commit is needed before the
        // getters show the new values.
        EXPECT_TRUE(handler->processDeviceRegistrationResponse(document));
        CustomerInfo::commitChanges();
        // The given name is used when it is non-empty, then the name, and otherwise the result is
        // empty.
        EXPECT_EQ(CustomerInfo::getName(), c.name);
        EXPECT_EQ(CustomerInfo::getDeviceTokenId(), Kelvra::Util::sha256HexText(registrationNewToken));
    }
}

TEST_F(DeviceRegistrationHandlerTest, FailuresAreLoggedWithTheirFieldsAndWithoutCredentials)
{
    struct Case {
        Server::Response answer;
        const char* event;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::string whole = registrationAnswer(registrationNewToken, registrationNewKey, R"({"name":"Ann"})");
    // A 202 is logged as an unexpected response with its status. A 401 is logged as a request
    // error with the status and error 0. An error body is logged with its message as reason and
    // its code as error.
    const Case cases[] = {
        {{202, "Accepted", {}, whole}, "OnDeviceRegistrationResponse", {{"httpStatus", "202"}}},
        {{401, "Unauthorized", {}, whole}, "OnDeviceRegistrationError", {{"httpStatus", "401"}, {"error", "0"}}},
        {{200, "OK", {}, R"({"response":{"error":{"code":"E7","message":"bad cookie"}}})"},
            "deviceRegistrationError", {{"reason", "bad cookie"}, {"error", "E7"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        resetCustomer(true);
        setSignInCookie(true);
        answerRegistration(c.answer);
        logs->clear();
        ServiceTestSupport::runOn(TID_IO, [this] { handler->registerDevice(); });
        ASSERT_TRUE(logs->waitForEvent(c.event, 1, 10s));
        // Every failure is logged at level E under the handler's category.
        const TestSupport::LogEntry entry = logs->withEvent(c.event)[0];
        EXPECT_EQ(entry.level, 'E');
        EXPECT_EQ(entry.category, "DeviceRegistrationHandler");
        for (const auto& field : c.fields)
            EXPECT_EQ(entry.field(field.first), field.second) << field.first;
        if (c.answer.status != 200) {
            // The rest of the answer is there to read, its tokens are not.
            EXPECT_NE(entry.line.find(R"(response: {"request_id":"r1","response":{"success":{"extensions":)"),
                std::string::npos)
                << entry.line;
        }
        // The pause lets later log lines arrive, so they are also checked for secrets.
        TestSupport::pumpFor(100ms);
        expectNoSecretLogged();
    }
}

TEST(DeviceRegistrationTokenIdTest, IsADigestOfTheTokenAndEmptyWithoutOne)
{
    // An empty token gives an empty id. Any other token gives its SHA-256 as 64 hex characters,
    // which differs from token to token and never contains the token itself.
    EXPECT_EQ(DeviceRegistrationHandler::deviceTokenIdOf(""), "");
    const std::string id = DeviceRegistrationHandler::deviceTokenIdOf("token-a");
    EXPECT_EQ(id, Kelvra::Util::sha256HexText("token-a"));
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find("token-a"), std::string::npos);
    EXPECT_NE(DeviceRegistrationHandler::deviceTokenIdOf("token-b"), id);
}

} // namespace
