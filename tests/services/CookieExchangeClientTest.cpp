// The cookie exchange against the loopback HTTPS server playing the authentication service and the
// store, with the store's host resolved to it and the browser stand-in's real cookie jar: a whole run,
// the cookie fields, each way a run fails, refused cookies, answers the service does not send, a second
// start, cancelling, and the redirect proxy's exchange. No log line may carry a token or a cookie value.
#include "services/CookieExchangeClient.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefCookie.h"
#include "platform/cef/CefRequest.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"
#include "support/BrowserCookies.h"
#include "support/LoopbackHttpServer.h"
#include "web/HTTPResourceProxy.h"
#include "web/SigningFixtures.h"

#include "ServiceTestSupport.h"

namespace CookieExchangeClientTests {

using namespace std::chrono_literals;
using Kelvra::Account::CookieExchangeClient;
using Server = TestSupport::LoopbackHttpServer;

// The dispatcher thread the client is driven on; every start, cancel and release happens there,
// and completions must be reported on it.
constexpr int ioThread = 6;
const std::string authHost = "api.orvane-auth.example";
const std::string storeHost = "www.orvane-store.com.example";
const std::string storeCookieDomain = ".orvane-store.com.example";
const std::string deviceToken = "device-token-SECRET-1";
// The refresh token holds "&" and "=", so the exchange form check shows the token is sent
// unchanged, not encoded.
const std::string refreshToken = "refresh&token=SECRET-2";
const char* const tokenPath = "/auth/token";
const char* const exchangePath = "/ap/exchangetoken/cookie";

// Texts that must never reach the log.
const std::vector<std::string>& secrets()
{
    // "SECRET-2" alone also catches a log line that shows only part of the refresh token, and the
    // two cookie values are the store answer's.
    static const std::vector<std::string> texts{deviceToken, refreshToken, "SECRET-2", "cookie-SECRET-3",
        "cookie-SECRET-4"};
    return texts;
}

// A successful refresh answer carrying the given token as a string.
std::string refreshAnswer(const std::string& token = refreshToken)
{
    return R"({"refresh_token":")" + token + R"(","token_type":"bearer","expires_in":3600})";
}

std::string exchangeAnswer(const std::string& cookies)
{
    // Places the given cookies object, keyed by domain, under response.tokens.cookies, the member
    // the client reads.
    return R"({"response":{"tokens":{"cookies":)" + cookies + R"(}},"request_id":"R1"})";
}

std::string storeCookiesAnswer()
{
    // Two cookies under the store's cookie domain: the first with Secure and HttpOnly true and an
    // expiry, the second with name, value and path only.
    return exchangeAnswer(R"({")" + storeCookieDomain
        + R"(":[{"Name":"orvsidus","Value":"cookie-SECRET-3","Path":"/","Expires":"Thu, 01 Jan 2037 00:00:00 GMT",)"
          R"("Secure":true,"HttpOnly":true},{"Name":"session-id","Value":"cookie-SECRET-4","Path":"/"}]})");
}

// The cookie fields the tests compare, with the flags kept as ints so they match the jar's fields
// directly.
struct CookieSummary {
    std::string value;
    std::string domain;
    int secure;
    int httponly;
    int hasExpires;

    bool operator==(const CookieSummary& other) const
    {
        return value == other.value && domain == other.domain && secure == other.secure
            && httponly == other.httponly && hasExpires == other.hasExpires;
    }
};

std::ostream& operator<<(std::ostream& out, const CookieSummary& c)
{
    return out << "{" << c.value << " " << c.domain << " secure " << c.secure << " httponly " << c.httponly
               << " expires " << c.hasExpires << "}";
}

// The jar's cookies for the store's pages, by name.
std::map<std::string, CookieSummary> storeCookies()
{
    std::map<std::string, CookieSummary> found;
    for (const CefCookie& cookie : TestSupport::browserCookiesFor("https://" + storeHost + "/"))
        found[cookie.name.ToString()] = CookieSummary{
            cookie.value.ToString(), cookie.domain.ToString(), cookie.secure, cookie.httponly, cookie.has_expires};
    return found;
}

// Each test gets a server answering for both hosts, device credentials saved in the temporary home
// and a client whose completion records its result and thread.
class CookieExchangeClientTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(
            Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{authHost, storeHost});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        const std::string port = std::to_string(server->port());
        // Both hosts go to the same loopback port; the server tells the two services apart by
        // path.
        CefStandIn::setHostResolution({authHost + ":443:127.0.0.1:" + port, storeHost + ":443:127.0.0.1:" + port});
        Kelvra::Marketplace::MarketplaceInfo entry;
        entry.urls = {{u"rhuzoUrl", Foundation::toWide("https://" + authHost + "/")}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        // The device token and signing key the token refresh signs with; the signed-refresh test
        // checks the signature against their public half.
        ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials(deviceToken, SigningFixtures::testKeys().plainPem));
        client = makeClient();
    }
    void TearDown() override
    {
        // The client is released on ioThread, the thread every test drives it on.
        ServiceTestSupport::runOn(ioThread, [this] { client = nullptr; });
        RequestLayerTest::TearDown();
        server.reset();
        // The secret check runs after teardown, so records written during teardown are searched
        // too.
        EXPECT_EQ(loggedSecrets(), std::vector<std::string>{});
    }

    CefRefPtr<CookieExchangeClient> makeClient()
    {
        return new CookieExchangeClient([this](bool success) {
            std::lock_guard<std::mutex> guard(mutex);
            completions.push_back(success);
            completionThreads.push_back(Kelvra::Event::Dispatcher::currentThreadId());
        });
    }

    void answer(const std::string& path, int status, const std::string& body)
    {
        server->on(path, Server::Response{status, "Answer", {}, body});
    }

    void start(const std::string& domain = storeHost)
    {
        // The start is run on ioThread, as every call into the client in these tests.
        ServiceTestSupport::runOn(ioThread, [this, domain] { client->startTokenRefresh(domain); });
    }

    std::vector<bool> completed()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return completions;
    }
    bool completedTimes(std::size_t count)
    {
        return TestSupport::pumpUntil([&] { return completed().size() >= count; });
    }

    // Counts since the server started, so the failure loop compares counts taken before each case.
    std::size_t requestsTo(const std::string& path) const
    {
        std::size_t count = 0;
        for (const Server::Request& request : server->requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    // Reports each secret found in each log line together with that line.
    std::vector<std::string> loggedSecrets() const
    {
        std::vector<std::string> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            for (const std::string& secret : secrets()) {
                if (entry.line.find(secret) != std::string::npos)
                    found.push_back(secret + " in: " + entry.line);
            }
        }
        return found;
    }

    // The log is written on its own thread: records of an operation may follow its completion.
    std::vector<TestSupport::LogEntry> loggedEvent(const std::string& event, std::size_t count = 1) const
    {
        // Waits up to five seconds for count records, then returns whatever has arrived, which may
        // be fewer after a timeout.
        logs->waitForEvent(event, count, std::chrono::milliseconds(5000));
        return logs->withEvent(event);
    }

    std::vector<std::string> clientEvents() const
    {
        std::vector<std::string> events;
        // Records of the client's category with an empty event, such as the cookie-setting debug
        // lines, are left out.
        for (const std::string& event : logs->events("CookieExchangeClient")) {
            if (!event.empty())
                events.push_back(event);
        }
        return events;
    }

    std::unique_ptr<Server> server;
    CefRefPtr<CookieExchangeClient> client;
    std::mutex mutex;
    std::vector<bool> completions;
    std::vector<int> completionThreads;
};

TEST_F(CookieExchangeClientTest, ARunRefreshesThenExchangesAndSetsEachCookieForTheWholeDomain)
{
    answer(tokenPath, 200, refreshAnswer());
    answer(exchangePath, 200, storeCookiesAnswer());
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    EXPECT_EQ(completionThreads, std::vector<int>{ioThread});

    const std::vector<Server::Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, tokenPath);
    EXPECT_EQ(requests[0].header("host"), authHost);
    // The refresh request carries the device token as source_token in its JSON body.
    EXPECT_NE(requests[0].body.find("\"source_token\": \"" + deviceToken + "\""), std::string::npos)
        << requests[0].body;
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, exchangePath);
    // The host exactly as given; the form names the domain without its "www" and the token unchanged.
    EXPECT_EQ(requests[1].header("host"), storeHost);
    EXPECT_EQ(requests[1].body,
        "source_token_type=refresh_token&requested_token_type=auth_cookies&domain=" + storeCookieDomain
            + "&source_token=" + refreshToken + "&app_name=Kelvra&app_version=6.6.1.1350");

    // Each cookie under the response's own domain; only the JSON value true makes it secure or
    // HttpOnly, and only an expiry text makes it lasting.
    const std::map<std::string, CookieSummary> expected{
        {"orvsidus", {"cookie-SECRET-3", storeCookieDomain, 1, 1, 1}},
        {"session-id", {"cookie-SECRET-4", storeCookieDomain, 0, 0, 0}},
    };
    EXPECT_EQ(storeCookies(), expected);
    loggedEvent("cookieRefreshSuccess");
    EXPECT_EQ(clientEvents(), (std::vector<std::string>{"tokenRefreshSuccess", "cookieRefreshSuccess"}));
    std::vector<std::string> settingLines;
    // The client's debug lines are collected by level and message until three have been written,
    // since the log thread may lag behind the completion.
    TestSupport::pumpUntil([&] {
        settingLines.clear();
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            const auto record = TestSupport::parsePlainRecord(entry.line);
            if (record && record->category == "CookieExchangeClient")
                settingLines.push_back(std::string(1, record->level) + " " + record->message);
        }
        return settingLines.size() >= 3;
    }, std::chrono::milliseconds(5000));
    EXPECT_EQ(settingLines,
        (std::vector<std::string>{"D Setting cookies for domain: " + storeCookieDomain, "D Setting cookie: orvsidus",
            "D Setting cookie: session-id"}));
}

TEST_F(CookieExchangeClientTest, OnlyTheJsonValueTrueCountsAndOnlyAnExpiryTextExpires)
{
    struct Case {
        std::string name;
        std::string members;
        CookieSummary expected;
    };
    const std::string lasting = R"("Expires":"Thu, 01 Jan 2037 00:00:00 GMT")";
    // Strings "true", the number 1, an empty or null expiry and missing members all count as false
    // or no expiry; only the JSON true and an expiry text count.
    const Case cases[] = {
        {"bothTrue", R"("Secure":true,"HttpOnly":true,)" + lasting, {"v", storeCookieDomain, 1, 1, 1}},
        {"bothFalse", R"("Secure":false,"HttpOnly":false,)" + lasting, {"v", storeCookieDomain, 0, 0, 1}},
        {"texts", R"("Secure":"true","HttpOnly":"true","Expires":"")", {"v", storeCookieDomain, 0, 0, 0}},
        {"numbers", R"("Secure":1,"HttpOnly":1,"Expires":null)", {"v", storeCookieDomain, 0, 0, 0}},
        {"secureOnly", R"("Secure":true)", {"v", storeCookieDomain, 1, 0, 0}},
        {"httpOnlyOnly", R"("HttpOnly":true,"Expires":"")", {"v", storeCookieDomain, 0, 1, 0}},
    };
    std::string list;
    std::map<std::string, CookieSummary> expected;
    for (const Case& c : cases) {
        // Builds one cookie object per case and joins them with commas, leaving the first without
        // one.
        list += std::string(list.empty() ? "" : ",") + R"({"Name":")" + c.name + R"(","Value":"v","Path":"/",)"
            + c.members + "}";
        expected[c.name] = c.expected;
    }
    answer(tokenPath, 200, refreshAnswer());
    answer(exchangePath, 200, exchangeAnswer(R"({")" + storeCookieDomain + R"(":[)" + list + "]}"));
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    EXPECT_EQ(storeCookies(), expected);
}

TEST_F(CookieExchangeClientTest, EachFailureEndsTheRunOnceWithFalseAndItsRecord)
{
    struct Case {
        const char* what;
        int tokenStatus;
        std::string tokenBody;
        int exchangeStatus;
        std::string exchangeBody;
        std::string event;
        std::map<std::string, std::string> fields;
        std::size_t tokenRequests;
        std::size_t exchangeRequests;
    };
    // Each case fixes both answers, the error record expected and how many token and exchange
    // requests the run sends; a failed refresh never reaches the exchange, and a 503 refresh is
    // sent four times in all.
    const Case cases[] = {
        {"refresh refused", 401, R"({"message":"denied"})", 200, "", "OnRhuzoError",
            {{"error", "0"}, {"httpStatus", "401"}}, 1, 0},
        {"refresh fails after its retries", 503, "{}", 200, "", "OnRhuzoError",
            {{"error", "0"}, {"httpStatus", "503"}}, 4, 0},
        {"refresh answers 204", 204, "", 200, "", "OnRhuzoError", {{"error", "0"}, {"httpStatus", "204"}}, 1, 0},
        {"refresh without a token", 200, R"({"access_token":"a"})", 200, "", "invalidRefreshTokenResponse",
            {{"httpStatus", "200"}}, 1, 0},
        {"refresh token not a string", 200, R"({"refresh_token":42})", 200, "", "invalidRefreshTokenResponse",
            {{"httpStatus", "200"}}, 1, 0},
        {"refresh body empty", 200, "", 200, "", "invalidRefreshTokenResponse", {{"httpStatus", "200"}}, 1, 0},
        {"refresh body not JSON", 200, "<html>", 200, "", "invalidRefreshTokenResponse", {{"httpStatus", "200"}}, 1,
            0},
        {"exchange refused", 200, refreshAnswer(), 400, R"({"error":"bad"})", "OnRhuzoError",
            {{"error", "0"}, {"httpStatus", "400"}}, 1, 1},
        {"exchange without cookies", 200, refreshAnswer(), 200, R"({"response":{"tokens":{}}})",
            "authPortalResponseHasNoCookies", {{"httpStatus", "200"}}, 1, 1},
        {"exchange cookies not an object", 200, refreshAnswer(), 200, exchangeAnswer("[]"),
            "authPortalResponseHasNoCookies", {{"httpStatus", "200"}}, 1, 1},
        {"exchange tokens not an object", 200, refreshAnswer(), 200, R"({"response":{"tokens":"x"}})",
            "authPortalResponseHasNoCookies", {{"httpStatus", "200"}}, 1, 1},
        {"exchange answers 202", 200, refreshAnswer(), 202, storeCookiesAnswer(), "OnRhuzoError",
            {{"error", "0"}, {"httpStatus", "202"}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t tokensBefore = requestsTo(tokenPath);
        const std::size_t exchangesBefore = requestsTo(exchangePath);
        answer(tokenPath, c.tokenStatus, c.tokenBody);
        answer(exchangePath, c.exchangeStatus, c.exchangeBody);
        // Log and completions are cleared so each case sees only its own run's records and result.
        logs->clear();
        {
            std::lock_guard<std::mutex> guard(mutex);
            completions.clear();
        }
        start();
        ASSERT_TRUE(completedTimes(1));
        // The pause lets a second completion show up if the run reported more than once.
        TestSupport::pumpFor(100ms);
        EXPECT_EQ(completed(), std::vector<bool>{false});
        EXPECT_EQ(requestsTo(tokenPath) - tokensBefore, c.tokenRequests);
        EXPECT_EQ(requestsTo(exchangePath) - exchangesBefore, c.exchangeRequests);
        const auto records = loggedEvent(c.event);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].category, "CookieExchangeClient");
        for (const auto& field : c.fields)
            EXPECT_EQ(records[0].field(field.first), field.second) << field.first;
        EXPECT_TRUE(storeCookies().empty());
    }
}

TEST_F(CookieExchangeClientTest, AFailedRequestIsLoggedWithItsErrorCodeAndTheRunCanStartAgain)
{
    // The token request's connection is dropped without an answer, so the failure comes from the
    // request itself.
    Server::Response dropped;
    dropped.dropConnection = true;
    server->on(tokenPath, dropped);
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{false});
    const auto records = loggedEvent("OnRhuzoError");
    ASSERT_EQ(records.size(), 1u);
    // The browser's request error, not an HTTP failure.
    EXPECT_NE(records[0].field("error"), "0");

    // The next run, with proper answers, must start and succeed after the failed one.
    answer(tokenPath, 200, refreshAnswer());
    answer(exchangePath, 200, storeCookiesAnswer());
    start();
    ASSERT_TRUE(completedTimes(2));
    EXPECT_EQ(completed(), (std::vector<bool>{false, true}));
    EXPECT_EQ(storeCookies().size(), 2u);
}

TEST_F(CookieExchangeClientTest, TheLoggedResponseLeavesOutTheTokenAndTheCookies)
{
    answer(tokenPath, 200, refreshAnswer());
    // A status the exchange does not expect, with the cookies in its body.
    answer(exchangePath, 201, storeCookiesAnswer());
    start();
    ASSERT_TRUE(completedTimes(1));
    const auto records = loggedEvent("OnRhuzoError");
    ASSERT_EQ(records.size(), 1u);
    // The logged response keeps the request id but has the tokens emptied, so no cookie value is
    // written.
    EXPECT_NE(records[0].line.find(R"(response: {"response":{"tokens":{}},"request_id":"R1"})"), std::string::npos)
        << records[0].line;

    logs->clear();
    // A refresh token that is not a string is refused, and the logged response drops that member
    // and keeps the rest.
    answer(tokenPath, 200, R"({"refresh_token":["SECRET-2"],"note":"n"})");
    start();
    ASSERT_TRUE(completedTimes(2));
    const auto invalid = loggedEvent("invalidRefreshTokenResponse");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(invalid[0].line.find(R"(response: {"note":"n"})"), std::string::npos) << invalid[0].line;
}

TEST_F(CookieExchangeClientTest, AnEmptyCookiesObjectSucceedsAndSetsNothing)
{
    answer(tokenPath, 200, refreshAnswer());
    // An empty cookies object is still an object, so the run succeeds with nothing to set.
    answer(exchangePath, 200, exchangeAnswer("{}"));
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    loggedEvent("cookieRefreshSuccess");
    EXPECT_EQ(clientEvents(), (std::vector<std::string>{"tokenRefreshSuccess", "cookieRefreshSuccess"}));
    EXPECT_TRUE(storeCookies().empty());
}

TEST_F(CookieExchangeClientTest, ARefusedCookieIsLoggedAndTheRunGoesOnToSucceed)
{
    answer(tokenPath, 200, refreshAnswer());
    answer(exchangePath, 200, storeCookiesAnswer());
    CefStandIn::refuseNextSetCookie();
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    const auto refused = loggedEvent("SetCookieError");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'E');
    EXPECT_EQ(refused[0].field("name"), "orvsidus");
    EXPECT_EQ(refused[0].field("domain"), storeCookieDomain);
    const auto cookies = storeCookies();
    // The refused cookie is missing from the jar while the run still sets the second and succeeds.
    EXPECT_EQ(cookies.count("orvsidus"), 0u);
    EXPECT_EQ(cookies.count("session-id"), 1u);
}

TEST_F(CookieExchangeClientTest, MembersThatAreNoArraysAndElementsThatAreNoObjectsArePassedOver)
{
    const std::string valid = R"({"Name":"kept","Value":"v","Path":"/"})";
    answer(tokenPath, 200, refreshAnswer());
    // Members whose value is not an array and elements that are not objects are skipped, and the
    // element without a name sets nothing and logs no refusal.
    answer(exchangePath, 200,
        exchangeAnswer(R"({".text.example":"cookie",".object.example":{"Name":"x"},")" + storeCookieDomain
            + R"(":[5,"text",null,[],)" + valid + R"(,{"Value":"nameless"}]})"));
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    const auto cookies = storeCookies();
    EXPECT_EQ(cookies.count("kept"), 1u);
    EXPECT_TRUE(logs->withEvent("SetCookieError").empty());
}

TEST_F(CookieExchangeClientTest, ASecondStartWhileARunIsInFlightIsRefusedAndTheFirstRunGoesOn)
{
    Server::Response held{200, "OK", {}, refreshAnswer()};
    // The gate holds the token answer, so the first run is still in flight when the second start
    // comes.
    held.gate = std::make_shared<TestSupport::BodyGate>();
    held.gateAfter = 1;
    server->on(tokenPath, held);
    answer(exchangePath, 200, storeCookiesAnswer());
    start();
    // Waiting until the gate holds the answer makes sure the second start meets a run in progress.
    ASSERT_TRUE(held.gate->waitUntilHeld(10s));
    start("other.orvane-store.com.example");
    const auto refused = loggedEvent("cookieExchangeInProgress");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'W');
    // The refusal is logged as a warning with the refused domain, not the running one.
    EXPECT_EQ(refused[0].field("domain"), "other.orvane-store.com.example");

    held.gate->open();
    ASSERT_TRUE(completedTimes(1));
    TestSupport::pumpFor(200ms);
    EXPECT_EQ(completed(), std::vector<bool>{true});
    EXPECT_EQ(requestsTo(tokenPath), 1u);
    ASSERT_EQ(requestsTo(exchangePath), 1u);
    // The exchange went to the first start's host, so the refused start changed nothing in the
    // running one.
    EXPECT_EQ(server->requests().back().header("host"), storeHost);

    // Once the run has ended the client runs again.
    answer(tokenPath, 200, refreshAnswer());
    start();
    ASSERT_TRUE(completedTimes(2));
    EXPECT_EQ(completed(), (std::vector<bool>{true, true}));
}

TEST_F(CookieExchangeClientTest, CancelOnAnIdleClientCompletesTrueAndOnARunInFlightNeverCompletes)
{
    // On an idle client cancel reports true at once, already seen when runOn returns, without
    // pumping.
    ServiceTestSupport::runOn(ioThread, [this] { client->cancel(); });
    EXPECT_EQ(completed(), std::vector<bool>{true});

    Server::Response held{200, "OK", {}, refreshAnswer()};
    held.gate = std::make_shared<TestSupport::BodyGate>();
    held.gateAfter = 1;
    server->on(tokenPath, held);
    answer(exchangePath, 200, storeCookiesAnswer());
    start();
    ASSERT_TRUE(held.gate->waitUntilHeld(10s));
    // Cancelled while the token answer is held: when the gate opens the run neither completes nor
    // sends the exchange nor sets cookies.
    ServiceTestSupport::runOn(ioThread, [this] { client->cancel(); });
    held.gate->open();
    TestSupport::pumpFor(500ms);
    EXPECT_EQ(completed(), std::vector<bool>{true});
    EXPECT_EQ(requestsTo(exchangePath), 0u);
    EXPECT_TRUE(storeCookies().empty());

    // A cancelled run leaves the client ready for the next one.
    answer(tokenPath, 200, refreshAnswer());
    // The cancelled run leaves the client free, so a new start sends both requests and completes.
    start();
    ASSERT_TRUE(completedTimes(2));
    EXPECT_EQ(completed(), (std::vector<bool>{true, true}));
    EXPECT_EQ(storeCookies().size(), 2u);
}

TEST_F(CookieExchangeClientTest, WithoutACompletionARunEndsUnreported)
{
    answer(tokenPath, 200, refreshAnswer());
    answer(exchangePath, 200, storeCookiesAnswer());
    // A client with no completion still runs: cancel on it and the following start go ahead, and
    // only the cookies show the run ended.
    CefRefPtr<CookieExchangeClient> silent = new CookieExchangeClient(nullptr);
    ServiceTestSupport::runOn(ioThread, [silent] {
        silent->cancel();
        silent->startTokenRefresh(storeHost);
    });
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return storeCookies().size() == 2; }));
    // Released on ioThread like the fixture's client; the fixture's completions stay empty since
    // only the silent client ran.
    ServiceTestSupport::runOn(ioThread, [&silent] { silent = nullptr; });
    EXPECT_TRUE(completed().empty());
}

// The service checks the refresh's signature with the device's public key and refuses it otherwise.
TEST_F(CookieExchangeClientTest, ASignedTokenRefreshIsFollowedByTheExchange)
{
    std::mutex checked;
    std::vector<std::string> verdicts;
    server->on(tokenPath, [&](const Server::Request& request) {
        const std::string header = request.header("x-qvz-signature");
        // The signature header is the base64 signature, a colon and the timestamp; without a colon
        // the timestamp is empty.
        const std::size_t colon = header.find(':');
        const std::string timeStamp = colon == std::string::npos ? std::string() : header.substr(colon + 1);
        const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(header.substr(0, colon)));
        // The signed text is the method, path, timestamp, body and device token, each ending with
        // a newline except the last.
        const std::string corpus = "POST\n" + std::string(tokenPath) + "\n" + timeStamp + "\n" + request.body + "\n"
            + deviceToken;
        const bool verified = SigningFixtures::verifiesSignature(
            SigningFixtures::testKeys().publicKey.get(), signature.toStdString(), corpus);
        const bool rightBody = request.body
            == "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
               "\"source_token\": \"" + deviceToken + "\", \"app_name\": \"Kelvra\", \"app_version\": \"6.6.1.1350\" }";
        {
            std::lock_guard<std::mutex> guard(checked);
            verdicts.push_back(std::string(verified ? "signed" : "unsigned") + (rightBody ? " body" : " other body"));
        }
        // Only a verified signature sent with the device token header gets the refresh token;
        // anything else gets 401, which ends the run with false.
        return verified && request.header("x-qvz-token") == deviceToken
            ? Server::Response{200, "OK", {}, refreshAnswer()}
            : Server::Response{401, "Unauthorized", {}, "{}"};
    });
    answer(exchangePath, 200, storeCookiesAnswer());
    start();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<bool>{true});
    {
        std::lock_guard<std::mutex> guard(checked);
        // One refresh request, both signed and carrying the expected JSON body.
        EXPECT_EQ(verdicts, std::vector<std::string>{"signed body"});
    }
    const std::vector<Server::Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=UTF-8");
    // The exchange carries the refresh token, not the device's signature.
    EXPECT_TRUE(requests[1].header("x-qvz-signature").empty());
    EXPECT_EQ(storeCookies().size(), 2u);
}

} // namespace CookieExchangeClientTests
