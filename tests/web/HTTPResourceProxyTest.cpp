// Store pages sent from the Canadian, Indian and Australian stores to the US store: which requests
// are redirected, how they wait for the one cookie exchange of the US host and go on in their order
// when it ends, and that the https filter signs none of them.
//
// The cookie exchange is a test client that records where it was started and ends when the test says.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/BrowserProcess.h"
#include "app/ProcessType.h"
#include "app/RequestHandler.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequestHandler.h"
#include "platform/curl/CurlSetup.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "services/RetryPolicy.h"
#include "storage/DeviceCredentials.h"
#include "support/BrowserCookies.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"
#include "web/HTTPResourceFilter.h"
#include "web/HTTPResourceProxy.h"
#include "web/SigningFixtures.h"

namespace {

using Kelvra::HTTPResourceFilter;
using Kelvra::HTTPResourceProxy;

// Looks up the store by its code and returns, as UTF-8, its send-feedback page when feedback is
// true and its update document otherwise, so expected URLs follow the deployment table rather than
// literals.
std::string storePageUrl(const char16_t* code, bool feedback)
{
    const Kelvra::Deployment::Store& store = Kelvra::Deployment::store(code);
    return Foundation::toUtf8(feedback ? Kelvra::Deployment::storeSendFeedbackUrl(store)
                                       : Kelvra::Deployment::storeUpdateDocumentUrl(store));
}

// Records, in one list shared by every request, when its load went on.
class ProxyTestRequestCallback : public CefRequestCallback {
public:
    // Only a reference to the record is kept, so the list passed in must outlive the callback;
    // every test here passes the fixture's continued list.
    ProxyTestRequestCallback(std::string name, std::vector<std::string>& record)
        : m_name(std::move(name))
        , m_record(record)
    {
    }
    // A refusal is recorded under its own word, so an expectation of "name continued" fails if the
    // load was let through with allow false.
    void Continue(bool allow) override { m_record.push_back(m_name + (allow ? " continued" : " refused")); }
    void Cancel() override { m_record.push_back(m_name + " cancelled"); }

private:
    std::string m_name;
    std::vector<std::string>& m_record;
    IMPLEMENT_REFCOUNTING(ProxyTestRequestCallback);
};

// Stands in for the proxy's cookie exchange: starting it only records the host, and held requests
// move on only when the test calls finish, which runs the completion that was handed to the
// factory.
class ProxyTestCookieExchange : public HTTPResourceProxy::CookieExchange {
public:
    explicit ProxyTestCookieExchange(std::function<void()> completion)
        : m_completion(std::move(completion))
    {
    }
    void startTokenRefresh(const std::string& host) override { startedFor.push_back(host); }
    void finish() { m_completion(); }

    // Hosts passed to startTokenRefresh, in call order, one entry per started refresh.
    std::vector<std::string> startedFor;

private:
    std::function<void()> m_completion;
    IMPLEMENT_REFCOUNTING(ProxyTestCookieExchange);
};

// Each test gets a filter matching every URL, a factory that builds test exchanges and keeps them
// in exchanges, captured logs, and saved device credentials for signing the requests the filter
// does not redirect.
class HTTPResourceProxyTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // The factory captures this, so TearDown clears it before the fixture goes away; a later
        // factory call would otherwise reach a destroyed fixture.
        HTTPResourceProxy::setCookieExchangeFactory([this](std::function<void()> completion) {
            CefRefPtr<ProxyTestCookieExchange> exchange = new ProxyTestCookieExchange(std::move(completion));
            exchanges.push_back(exchange);
            // The vector keeps its own reference, so a test can still call finish after the proxy
            // has let go of the exchange.
            return CefRefPtr<HTTPResourceProxy::CookieExchange>(exchange.get());
        });
        filter = new HTTPResourceFilter();
        filter->setUrlPatterns({QStringLiteral("*")});
        // The credentials back the signatures that OtherRequestsAreNeitherRedirectedNorHeld
        // expects; a failed save ends SetUp and skips the test body.
        ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("dms-token-proxy", SigningFixtures::testKeys().plainPem));
    }
    void TearDown() override { HTTPResourceProxy::setCookieExchangeFactory(nullptr); }

    // Browser and frame are null; each load gets a fresh callback carrying the name, so the
    // continued list shows which load was released and in what order.
    cef_return_value_t load(CefRefPtr<CefRequest> request, const std::string& name)
    {
        return filter->filter(nullptr, nullptr, request, new ProxyTestRequestCallback(name, continued));
    }

    // Either header counts as signed, so a request passes as unsigned only when it carries
    // neither.
    static bool isSigned(CefRefPtr<CefRequest> request)
    {
        return !SigningFixtures::headerValues(request, "x-qvz-signature").empty()
            || !SigningFixtures::headerValues(request, "x-qvz-token").empty();
    }

    // The host every exchange is expected to be started for, whichever store the request came
    // from.
    const std::string usHost = Foundation::toUtf8(Kelvra::Deployment::store(u"US").productionHost);
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<HTTPResourceFilter> filter;
    std::vector<CefRefPtr<ProxyTestCookieExchange>> exchanges;
    std::vector<std::string> continued;
};

// Row 0 holds the feedback pages and row 1 the update documents; each maps the Canadian, Indian
// and Australian pages, in that order, to the US page and asks for a cookie exchange.
TEST_F(HTTPResourceProxyTest, RedirectTableSendsThreeStoresToTheUsStore)
{
    const auto& table = HTTPResourceProxy::redirectTable();
    ASSERT_EQ(table.size(), 2u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const bool feedback = i == 0;
        EXPECT_EQ(table[i].sourceUrls,
                  (std::vector<std::string>{storePageUrl(u"CA", feedback), storePageUrl(u"IN", feedback),
                                            storePageUrl(u"AU", feedback)}));
        EXPECT_EQ(table[i].targetUrl, storePageUrl(u"US", feedback));
        EXPECT_TRUE(table[i].exchangeCookies);
        const std::string suffix = feedback ? "/cloud/mp3/utility/send-feedback.html" : "/cloud/mp3/update.json";
        for (const std::string& url : table[i].sourceUrls) {
            // rfind from position 0 can only match at the start, so this checks the https scheme
            // prefix.
            EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
            EXPECT_EQ(url.substr(url.size() - suffix.size()), suffix) << url;
        }
    }
    // A query after a source URL still matches, while the US target itself and a store absent from
    // the table do not.
    EXPECT_TRUE(HTTPResourceProxy::matchesRedirectTable(storePageUrl(u"AU", false) + "?v=2"));
    EXPECT_FALSE(HTTPResourceProxy::matchesRedirectTable(storePageUrl(u"US", true)));
    EXPECT_FALSE(HTTPResourceProxy::matchesRedirectTable(storePageUrl(u"UK", true)));
}

TEST_F(HTTPResourceProxyTest, RequestsWaitForOneExchangeAndGoOnInOrder)
{
    CefRefPtr<CefRequest> first = SigningFixtures::makeRequest(storePageUrl(u"CA", true));
    CefRefPtr<CefRequest> second = SigningFixtures::makeRequest(storePageUrl(u"CA", true));
    // RV_CONTINUE_ASYNC means the filter kept the callback and will answer later.
    EXPECT_EQ(load(first, "first"), RV_CONTINUE_ASYNC);
    EXPECT_EQ(load(second, "second"), RV_CONTINUE_ASYNC);
    // The second request joins the exchange the first one started instead of starting its own.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0]->startedFor, std::vector<std::string>{usHost});
    EXPECT_TRUE(continued.empty());
    // The URL is rewritten to the US page at once, before the exchange ends, and no signature
    // header is added.
    for (CefRefPtr<CefRequest> request : {first, second}) {
        EXPECT_EQ(request->GetURL().ToString(), storePageUrl(u"US", true));
        EXPECT_FALSE(isSigned(request));
    }

    // One finish releases every waiting request, in the order their loads arrived.
    exchanges[0]->finish();
    EXPECT_EQ(continued, (std::vector<std::string>{"first continued", "second continued"}));

    // The host is idle again: the next request starts an exchange of its own.
    EXPECT_EQ(load(SigningFixtures::makeRequest(storePageUrl(u"AU", true)), "third"), RV_CONTINUE_ASYNC);
    // The finished exchange is not reused: the third load made a second one.
    ASSERT_EQ(exchanges.size(), 2u);
    // The third request waits on the new exchange, so nothing is added until that one finishes.
    EXPECT_EQ(continued.size(), 2u);
    exchanges[1]->finish();
    EXPECT_EQ(continued.back(), "third continued");
}

// The update document and the feedback page come from different rows and stores, but both go to
// the US host, so they wait on one exchange and are released in load order.
TEST_F(HTTPResourceProxyTest, UpdateDocumentAndFeedbackPageShareTheUsHostsExchange)
{
    CefRefPtr<CefRequest> update = SigningFixtures::makeRequest(storePageUrl(u"AU", false));
    CefRefPtr<CefRequest> feedback = SigningFixtures::makeRequest(storePageUrl(u"IN", true) + "?order=7#form");
    EXPECT_EQ(load(update, "update"), RV_CONTINUE_ASYNC);
    EXPECT_EQ(load(feedback, "feedback"), RV_CONTINUE_ASYNC);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(update->GetURL().ToString(), storePageUrl(u"US", false));
    EXPECT_EQ(feedback->GetURL().ToString(), storePageUrl(u"US", true)) << "the query does not carry over";
    exchanges[0]->finish();
    EXPECT_EQ(continued, (std::vector<std::string>{"update continued", "feedback continued"}));
}

// Loads outside the table return RV_CONTINUE synchronously, keep their URL, get signed, create no
// exchange and never touch their callback.
TEST_F(HTTPResourceProxyTest, OtherRequestsAreNeitherRedirectedNorHeld)
{
    // The filter signs every request of the maker's hosts here ("*"), so the US page shows it went
    // the ordinary way.
    for (const std::string& url : {storePageUrl(u"US", true), storePageUrl(u"US", false) + "?x=1",
                                   storePageUrl(u"UK", true)}) {
        CefRefPtr<CefRequest> request = SigningFixtures::makeRequest(url);
        // The URL doubles as the callback's name, so any stray record would say which request made
        // it.
        EXPECT_EQ(load(request, url), RV_CONTINUE) << url;
        EXPECT_EQ(request->GetURL().ToString(), url);
        EXPECT_TRUE(isSigned(request)) << url;
    }
    EXPECT_TRUE(exchanges.empty());
    EXPECT_TRUE(continued.empty());
}

// With no factory the redirect still rewrites the URL but returns RV_CONTINUE at once, unsigned,
// and logs one noCookieExchange event under the HTTPResourceProxy category.
TEST_F(HTTPResourceProxyTest, WithoutAnExchangeARedirectGoesOnAtOnce)
{
    // Clears the factory SetUp installed, for this test only.
    HTTPResourceProxy::setCookieExchangeFactory(nullptr);
    CefRefPtr<CefRequest> request = SigningFixtures::makeRequest(storePageUrl(u"CA", false));
    EXPECT_EQ(load(request, "update"), RV_CONTINUE);
    EXPECT_EQ(request->GetURL().ToString(), storePageUrl(u"US", false));
    EXPECT_FALSE(isSigned(request));
    EXPECT_TRUE(continued.empty());
    const auto warnings = logs->withEvent("noCookieExchange");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].category, "HTTPResourceProxy");
}

// Once the fixture drops its reference to the filter, an exchange ending afterwards leaves the
// held callback untouched: nothing is continued, refused or cancelled.
TEST_F(HTTPResourceProxyTest, ExchangeEndingAfterTheFilterReleasesNothing)
{
    EXPECT_EQ(load(SigningFixtures::makeRequest(storePageUrl(u"CA", true)), "held"), RV_CONTINUE_ASYNC);
    ASSERT_EQ(exchanges.size(), 1u);
    filter = nullptr;
    exchanges[0]->finish();
    EXPECT_TRUE(continued.empty());
}

// ---- The browser process's own exchange, against the loopback server playing the authentication
// service and the US store

class ProxyBrowserContinueCallback : public CefRequestCallback {
public:
    // The counters are atomic because the callback is called on the IO thread while the main
    // thread polls them.
    void Continue(bool allow) override { allow ? ++continued : ++refused; }
    void Cancel() override { ++refused; }

    std::atomic<int> continued{0};
    std::atomic<int> refused{0};

private:
    IMPLEMENT_REFCOUNTING(ProxyBrowserContinueCallback);
};

// Runs a browser-process request handler against one loopback HTTPS server that answers for both
// the authentication host and the US store host.
class HTTPResourceProxyBrowserTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        // Pins the retry policy's random source to 0 so retry timing does not vary between runs.
        Kelvra::ExponentialRetryPolicy::setRandomSource([] { return 0; });
        server = std::make_unique<TestSupport::LoopbackHttpServer>(
            TestSupport::LoopbackHttpServer::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{authHost, usHost});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        const std::string port = std::to_string(server->port());
        CefStandIn::setHostResolution({authHost + ":443:127.0.0.1:" + port, usHost + ":443:127.0.0.1:" + port});
        Kelvra::Marketplace::MarketplaceInfo entry;
        // Points rhuzoUrl at the auth host, where the test's /auth/token route is served.
        entry.urls = {{u"rhuzoUrl", Foundation::toWide("https://" + authHost + "/")}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        ASSERT_TRUE(Kelvra::DeviceCredentials::saveCredentials("dms-token-browser", SigningFixtures::testKeys().plainPem));
    }
    void TearDown() override
    {
        HTTPResourceProxy::setCookieExchangeFactory(nullptr);
        // The threads are stopped before the server is reset, and each global override from SetUp
        // is undone so later tests start from defaults.
        CefStandIn::stopThreads();
        Kelvra::ExponentialRetryPolicy::setRandomSource(nullptr);
        CefStandIn::setTrustedCertificate(std::string());
        CefStandIn::setHostResolution({});
        server.reset();
    }

    const std::string authHost = "api.orvane-auth.example";
    const std::string usHost = Foundation::toUtf8(Kelvra::Deployment::store(u"US").productionHost);
    std::shared_ptr<TestSupport::LogRecords> logs;
    std::unique_ptr<TestSupport::LoopbackHttpServer> server;
};

// The exchange first fetches a refresh token, then asks the US host for cookies; the request is
// continued only after that, with the returned cookie in the browser's store.
TEST_F(HTTPResourceProxyBrowserTest, ARedirectedPageWaitsUntilTheAccountsCookiesOfTheUsStoreAreSet)
{
    // The token route gives a refresh_token and the cookie route returns one cookie for the store
    // domain.
    server->on("/auth/token", TestSupport::LoopbackHttpServer::Response{200, "OK", {}, R"({"refresh_token":"rt"})"});
    server->on("/ap/exchangetoken/cookie",
        TestSupport::LoopbackHttpServer::Response{200, "OK", {},
            R"({"response":{"tokens":{"cookies":{".orvane-store.com.example":[{"Name":"orvsidus","Value":"v","Path":"/"}]}}}})"});
    Kelvra::BrowserProcess process;
    process.initializeRequestHandler();
    CefRefPtr<Kelvra::RequestHandler> handler = process.getRequestHandler();
    CefRefPtr<CefRequest> request = SigningFixtures::makeRequest(storePageUrl(u"AU", true));
    CefRefPtr<ProxyBrowserContinueCallback> callback = new ProxyBrowserContinueCallback();
    // -1 matches no return value, so the check below fails if the task never ran.
    std::atomic<int> returned{-1};
    // Resource loads are filtered on the IO thread, where the exchange then runs.
    CefPostTask(TID_IO, CefCreateClosureTask([&] {
        // Runs on the IO thread; the result is stored atomically because the main thread reads it.
        returned = static_cast<int>(handler->OnBeforeResourceLoad(nullptr, nullptr, request, callback.get()));
    }));
    // Pumps the main message loop until the callback has been continued or refused; the ASSERT
    // ends the test if that never happens.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return callback->continued.load() + callback->refused.load() > 0; }));
    EXPECT_EQ(returned.load(), static_cast<int>(RV_CONTINUE_ASYNC));
    EXPECT_EQ(callback->continued.load(), 1);
    EXPECT_EQ(request->GetURL().ToString(), storePageUrl(u"US", true));
    const auto requests = server->requests();
    // Exactly two calls, token first and cookie exchange second; a retried call would show as a
    // third.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/auth/token");
    EXPECT_EQ(requests[1].path, "/ap/exchangetoken/cookie");
    // The cookie call named the US host even though the loopback address served it.
    EXPECT_EQ(requests[1].header("host"), usHost);
    // The cookie from the cookie route's response is now in the browser's store for the US host.
    const std::vector<CefCookie> cookies = TestSupport::browserCookiesFor("https://" + usHost + "/");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name.ToString(), "orvsidus");
    // The browser process supplied a real exchange, so no noCookieExchange warning was logged.
    EXPECT_TRUE(logs->withEvent("noCookieExchange").empty());
}

} // namespace
