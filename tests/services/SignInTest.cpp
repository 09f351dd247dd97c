// Signing in from end to end, as the program does it in the browser process: the page reports its
// sign-in URL, and the account manager with its cookie watcher, device registration and benefits
// takes the customer to the finished state against the loopback HTTPS server playing the
// authentication service and the customer service. The requests are checked as the services check
// them, signatures included.
#include "services/AccountManager.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QByteArray>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/DeviceIdDigest.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefCookie.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/cef/CefTask.h"
#include "services/CookieExchangeClient.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"
#include "support/BrowserCookies.h"
#include "support/LoopbackHttpServer.h"
#include "web/SigningFixtures.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Server = TestSupport::LoopbackHttpServer;

// These four values are markers. expectNoSecretLogged searches every captured log line for each of
// them. The device token must also match what signedByTheDevice requires, what the register answer
// hands out and what DeviceCredentials holds at the end.
const char* const signInCookieValue = "SIGNIN-cookie-4e21";
const char* const signInDeviceToken = "DEVICE-token-8b90";
const char* const signInRefreshToken = "REFRESH-token-77c3";
const char* const signInStoreCookieValue = "STORE-cookie-a1b2";

// "https://<host>/..." to its host and its path.
std::pair<std::string, std::string> signInHostAndPath(const std::string& url)
{
    const std::size_t slash = url.find('/', 8);
    return {url.substr(8, slash - 8), url.substr(slash)};
}

// Only newlines are turned into the two characters backslash and n, which lets a PEM key sit
// inside a JSON string literal. PEM text has no quotes or backslashes, so nothing else needs
// escaping.
std::string jsonEscapedLines(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// The service's check of a signed request: the corpus it rebuilds from the request, verified with
// the public half of the device's key.
bool signedByTheDevice(const Server::Request& request, const SigningFixtures::TestKeys& keys)
{
    // The header has the form "<base64 signature>:<rest>". Only the part before the first colon is
    // decoded; the part after it goes into the corpus unchanged.
    const std::string header = request.header("x-qvz-signature");
    const std::size_t colon = header.find(':');
    // A header without a colon, or a token header other than the device token, fails the check
    // before any decoding.
    if (colon == std::string::npos || request.header("x-qvz-token") != signInDeviceToken)
        return false;
    const std::string signature = QByteArray::fromBase64(QByteArray::fromStdString(header.substr(0, colon))).toStdString();
    // The corpus joins method, target, the text after the colon, the body and the device token
    // with newlines, in that order. A change in order or separator fails verification even for a
    // correctly signed request.
    const std::string corpus = request.method + "\n" + request.target + "\n" + header.substr(colon + 1) + "\n"
        + request.body + "\n" + signInDeviceToken;
    return SigningFixtures::verifiesSignature(keys.publicKey.get(), signature, corpus);
}

class SignInTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because it captures the logs, sets the browser process type
        // and starts the framework threads that everything below relies on.
        RequestLayerTest::SetUp();
        storeHost = Foundation::toUtf8(Kelvra::Deployment::store(u"US").productionHost);
        // The current domain becomes the store host, which is also one of the hosts the loopback
        // server answers for.
        Kelvra::Internationalization::instance().setCurrentDomain(Foundation::toWide(storeHost));
        // The services of the store's marketplace, which the sign-in page's URL will name, are played here.
        CustomerInfo::setMarketplaceId(Foundation::toUtf8(Kelvra::Deployment::store(u"US").marketplaceId));
        CustomerInfo::commitChanges();
        // The hosts come from the marketplace settings, so the server answers exactly where the
        // code under test sends. For rhuzo only the host is kept, because its paths are built by
        // rhuzo(). For dravelo the path prefix is kept too, because the customer operations are
        // appended to it.
        const auto rhuzo = signInHostAndPath(Foundation::toUtf8(Kelvra::MarketplaceSettings::getUrl(17)));
        const auto dravelo = signInHostAndPath(Foundation::toUtf8(Kelvra::MarketplaceSettings::getUrl(2)));
        rhuzoHost = rhuzo.first;
        draveloHost = dravelo.first;
        draveloPath = dravelo.second;
        // One HTTPS server answers for all three hosts. Its certificate is made trusted just
        // below, so the framework accepts its TLS.
        server = std::make_unique<Server>(
            Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{rhuzoHost, draveloHost, storeHost});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        std::vector<std::string> resolution;
        for (const std::string& host : {rhuzoHost, draveloHost, storeHost})
            resolution.push_back(host + ":443:127.0.0.1:" + std::to_string(server->port()));
        CefStandIn::setHostResolution(resolution);
        authUrl = "https://" + storeHost + "/ap/signin";
    }
    void TearDown() override
    {
        // The manager is released on the IO thread, and before the base TearDown stops the
        // threads: runOn only returns once the IO thread has run the task. The server is reset
        // last, after the threads that send to it have stopped.
        ServiceTestSupport::runOn(TID_IO, [this] { manager = nullptr; });
        RequestLayerTest::TearDown();
        server.reset();
    }

    void playTheServices()
    {
        // The register answer carries the device's private key as escaped PEM and the device
        // token. Its customer info gives the given name that the first test expects from getName.
        server->on(rhuzo("register"),
            Server::Response{200, "OK", {},
                R"({"response":{"success":{"tokens":{"mac_dms":{"device_private_key":")"
                    + jsonEscapedLines(keys.plainPem) + R"(","qvz_token":")" + signInDeviceToken
                    + R"("}},"extensions":{"customer_info":{"given_name":"Ann","name":"Ann Lee"}}}}})"});
        // The customer home names the same marketplace set in SetUp. It also carries the customer
        // id and storage realm that the first test checks.
        server->on(draveloPath + "retrieveCustomerHome",
            Server::Response{200, "OK", {},
                R"({"customerId":"C9","accountStatus":"ACTIVE","accountExists":true,"marketplaceId":")"
                    + Foundation::toUtf8(Kelvra::Deployment::store(u"US").marketplaceId)
                    + R"(","musicTerritory":"US","storageRealm":"R9"})"});
        server->on(draveloPath + "retrieveAccount",
            Server::Response{200, "OK", {}, R"({"account":{"accountVerified":{"verified":true}}})"});
        server->on(draveloPath + "retrieveTermsOfUse",
            Server::Response{200, "OK", {},
                R"({"termsOfUse":{"MP3":{"acceptedTermsOfUse":{"version":"1"},"currentTermsOfUse":{"version":"1"}}}})"});
    }

    // For example, rhuzo("register") gives "/auth/register". These paths are served on rhuzoHost.
    static std::string rhuzo(const std::string& operation) { return "/auth/" + operation; }

    // The cookie is named by marketplace setting 1, scoped to the store host, and set for authUrl.
    // Both tests assert that the browser's cookie store accepted it, because the first test
    // expects its value in the registration body.
    bool setSignInCookie()
    {
        return TestSupport::putBrowserCookie(authUrl,
            TestSupport::browserCookie(
                Foundation::toUtf8(Kelvra::MarketplaceSettings::getSetting(1)), signInCookieValue, storeHost));
    }

    // This publishes what a renderer's process message would produce. The arguments are the sender
    // PID_RENDERER and a message whose first argument is a dictionary holding "url".
    void reportSignInUrl()
    {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetString("url", authUrl);
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("ChangeAuthenticationUrl_AccountManager");
        message->GetArgumentList()->SetDictionary(0, body);
        Kelvra::Event::publish("ChangeAuthenticationUrl_AccountManager", {boost::any(PID_RENDERER), boost::any(message)});
    }

    // The paths the server received, in order.
    std::vector<std::string> receivedPaths() const
    {
        std::vector<std::string> paths;
        for (const Server::Request& request : server->requests())
            paths.push_back(request.path);
        return paths;
    }

    // Every captured line is checked, including trace-level lines enabled by the base SetUp, for
    // each marker value and for the PEM text "PRIVATE KEY". Each hit is reported together with its
    // line.
    void expectNoSecretLogged() const
    {
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            for (const char* secret :
                {signInCookieValue, signInDeviceToken, signInRefreshToken, signInStoreCookieValue, "PRIVATE KEY"})
                EXPECT_EQ(entry.line.find(secret), std::string::npos) << entry.line;
        }
    }

    // Each test gets a fresh key pair. Its plain PEM goes out in the register answer, and its
    // public half checks the signatures.
    const SigningFixtures::TestKeys keys = SigningFixtures::makeKeys();
    std::string storeHost;
    std::string rhuzoHost;
    std::string draveloHost;
    std::string draveloPath;
    std::string authUrl;
    std::unique_ptr<Server> server;
    CefRefPtr<Kelvra::AccountManager> manager;
};

TEST_F(SignInTest, TheSignInUrlLeadsThroughRegistrationAndTheCustomerHomeToTheFinishedState)
{
    playTheServices();
    ASSERT_TRUE(setSignInCookie());
    std::mutex statesLock;
    std::vector<std::string> states;
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> stateConnections;
    // There is one subscription per state, each delivered on FILE_THREAD. Every callback appends
    // under statesLock because it runs off the main thread.
    for (const int state : {CustomerInfo::SignedIn, CustomerInfo::DeviceRegistered, CustomerInfo::AuthFinished}) {
        stateConnections.push_back(Kelvra::Event::subscribeOnThread(CustomerInfo::authenticationStateEventName(state),
            [&statesLock, &states, state](const Kelvra::Event::Arguments&) {
                std::lock_guard<std::mutex> guard(statesLock);
                states.push_back(CustomerInfo::authenticationStateName(state));
            },
            Kelvra::Event::FILE_THREAD));
    }
    // The manager is created only after the subscriptions exist, so no state change can be
    // announced before anyone listens.
    manager = new Kelvra::AccountManager();

    reportSignInUrl();
    ASSERT_TRUE(TestSupport::pumpUntil(
        [] { return CustomerInfo::getAuthenticationState() == CustomerInfo::AuthFinished; }, 20s))
        << CustomerInfo::getAuthenticationStateName();
    // This copies the list under the lock, because FILE_THREAD callbacks may still be appending
    // while the main thread reads.
    const auto announced = [&] {
        std::lock_guard<std::mutex> guard(statesLock);
        return states;
    };
    // The state can reach AuthFinished before the file thread has run all three callbacks, so the
    // test waits for them before comparing the order.
    EXPECT_TRUE(TestSupport::pumpUntil([&] { return announced().size() >= 3; }));
    EXPECT_EQ(announced(), (std::vector<std::string>{"signedIn", "deviceRegistered", "authFinished"}));
    // Dropping the connections ends the subscriptions while the lock and list they capture by
    // reference still exist.
    stateConnections.clear();

    EXPECT_EQ(CustomerInfo::getAuthenticationUrl(), authUrl);
    EXPECT_EQ(CustomerInfo::getName(), "Ann");
    // The stored token id is the SHA-256 hex text of the device token, not the token itself. The
    // token itself is read back from DeviceCredentials just below.
    EXPECT_EQ(CustomerInfo::getDeviceTokenId(), Kelvra::Util::sha256HexText(signInDeviceToken));
    EXPECT_EQ(CustomerInfo::getCustomerId(), "C9");
    EXPECT_EQ(CustomerInfo::getStorageRealm(), "R9");
    EXPECT_TRUE(CustomerInfo::getAccountVerified());
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
    QByteArray token;
    QByteArray key;
    Kelvra::DeviceCredentials::getCredentials(token, key);
    EXPECT_EQ(token.toStdString(), signInDeviceToken);

    // Registration first, unsigned and with the sign-in cookie; then the signed customer requests.
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return server->requests().size() >= 4; }));
    const std::vector<Server::Request> requests = server->requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, rhuzo("register"));
    EXPECT_EQ(requests[0].header("host"), rhuzoHost);
    // The registration body must carry the sign-in cookie's value under "atmain".
    EXPECT_NE(requests[0].body.find(std::string(R"("atmain":")") + signInCookieValue + "\""), std::string::npos);
    EXPECT_TRUE(requests[0].header("x-qvz-signature").empty());
    EXPECT_EQ(requests[1].path, draveloPath + "retrieveCustomerHome");
    EXPECT_TRUE(signedByTheDevice(requests[1], keys));
    // The two benefit requests may arrive in either order, so their paths are sorted before
    // comparing. Each one must still be signed by the device.
    std::vector<std::string> benefits;
    for (std::size_t i = 2; i < requests.size(); ++i) {
        benefits.push_back(requests[i].path);
        EXPECT_TRUE(signedByTheDevice(requests[i], keys)) << requests[i].path;
    }
    std::sort(benefits.begin(), benefits.end());
    EXPECT_EQ(benefits, (std::vector<std::string>{draveloPath + "retrieveAccount", draveloPath + "retrieveTermsOfUse"}));

    // The finished state can come before the last answer: the test ends only once every answer has
    // reached its service, which then lets go of its request and its client.
    EXPECT_TRUE(logs->waitForEvent("OnRequestComplete", 4, 10s));
    // An empty task on the IO thread runs only after the work already queued there. The secret
    // scan therefore sees any log lines that work writes.
    ServiceTestSupport::runOn(TID_IO, [] {});
    expectNoSecretLogged();
}

TEST_F(SignInTest, ASignedTokenRefreshIsFollowedByTheCookieExchangeForTheStore)
{
    playTheServices();
    ASSERT_TRUE(setSignInCookie());
    manager = new Kelvra::AccountManager();
    reportSignInUrl();
    ASSERT_TRUE(TestSupport::pumpUntil(
        [] { return CustomerInfo::getAuthenticationState() == CustomerInfo::AuthFinished; }, 20s));
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return server->requests().size() >= 4; }));
    // Requests before the refresh. The two new ones are looked up by index from here.
    const std::size_t before = server->requests().size();
    server->on(rhuzo("token"),
        Server::Response{200, "OK", {}, std::string(R"({"refresh_token":")") + signInRefreshToken + R"("})"});
    const std::string cookieDomain = storeHost.substr(storeHost.find('.'));
    server->on("/ap/exchangetoken/cookie",
        Server::Response{200, "OK", {},
            R"({"response":{"tokens":{"cookies":{")" + cookieDomain + R"(":[{"Name":"at-main","Value":")"
                + signInStoreCookieValue + R"(","Path":"/","Expires":"","Secure":true,"HttpOnly":true}]}}}})"});

    // As the periodic sync runs it: on the music library's thread.
    auto finished = std::make_shared<std::atomic<int>>(-1);
    // The callback stores 1 or 0. The initial -1 means it has not run yet, which is what the wait
    // below watches. The flag is a shared atomic because the callback runs on another thread.
    CefRefPtr<Kelvra::Account::CookieExchangeClient> client
        = new Kelvra::Account::CookieExchangeClient([finished](bool success) { *finished = success ? 1 : 0; });
    // runOn returns once startTokenRefresh has been called on the music library thread. It does
    // not wait for the requests; the wait on finished does that.
    ServiceTestSupport::runOn(Kelvra::Event::MUSIC_LIBRARY_THREAD, [&] { client->startTokenRefresh(storeHost); });
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return *finished != -1; }, 20s));
    EXPECT_EQ(*finished, 1);

    const std::vector<Server::Request> requests = server->requests();
    // Exactly two new requests must arrive: the refresh first, then the cookie exchange.
    ASSERT_EQ(requests.size(), before + 2);
    const Server::Request& refresh = requests[before];
    EXPECT_EQ(refresh.path, rhuzo("token"));
    EXPECT_EQ(refresh.header("host"), rhuzoHost);
    // The refresh body must match byte for byte, spacing included, and carry the device token as
    // its source token.
    EXPECT_EQ(refresh.body,
        std::string("{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
                    "\"source_token\": \"")
            + signInDeviceToken + "\", \"app_name\": \"Kelvra\", \"app_version\": \"6.6.1.1350\" }");
    EXPECT_TRUE(signedByTheDevice(refresh, keys));
    const Server::Request& exchange = requests[before + 1];
    EXPECT_EQ(exchange.path, "/ap/exchangetoken/cookie");
    EXPECT_EQ(exchange.header("host"), storeHost);
    EXPECT_EQ(exchange.body,
        "source_token_type=refresh_token&requested_token_type=auth_cookies&domain=" + storeHost
            + "&source_token=" + signInRefreshToken + "&app_name=Kelvra&app_version=6.6.1.1350");
    // Unlike the refresh, the cookie exchange goes out without a device signature.
    EXPECT_TRUE(exchange.header("x-qvz-signature").empty());

    bool stored = false;
    // The exchanged cookie must end up in the browser's store for the store host, with the value
    // and flags from the answer.
    for (const CefCookie& cookie : TestSupport::browserCookiesFor("https://" + storeHost + "/")) {
        if (cookie.name.ToString() == "at-main") {
            stored = true;
            EXPECT_EQ(cookie.value.ToString(), signInStoreCookieValue);
            EXPECT_TRUE(cookie.secure);
            EXPECT_TRUE(cookie.httponly);
        }
    }
    EXPECT_TRUE(stored);
    expectNoSecretLogged();
}

} // namespace

