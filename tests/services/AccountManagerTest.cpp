// The account manager on the browser's IO thread with its real neighbours: the customer information
// and its topics, the benefits facade and its markers in the content cache, and the loopback HTTPS
// server playing the customer service. Messages arrive as the router publishes them.
#include "services/AccountManager.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/cef/CefTask.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/ContentCache.h"
#include "support/LoopbackHttpServer.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::AccountManager;
using Kelvra::CustomerInfo;
using Server = TestSupport::LoopbackHttpServer;

// The answer served for retrieveAccount, one of the two benefit requests that follow an applied
// customer home in these tests.
const char* const accountManagerVerified = R"({"account":{"accountVerified":{"verified":true}}})";
// The answer served for retrieveTermsOfUse, the other benefit request; its accepted and current
// versions are the same.
const char* const accountManagerTerms
    = R"({"termsOfUse":{"MP3":{"acceptedTermsOfUse":{"version":"1"},"currentTermsOfUse":{"version":"1"}}}})";

// Builds a customer home body with the given accountStatus and the ids committed in SetUp; for
// example, accountManagerHome("LOCKED") gives an accountStatus of "LOCKED", and every variant
// carries the storageRealm "R5" that the first test expects once an answer is applied.
std::string accountManagerHome(const std::string& status)
{
    return R"({"customerId":"C5","accountStatus":")" + status
        + R"(","accountExists":true,"marketplaceId":"M5","musicTerritory":"US","storageRealm":"R5"})";
}

// The process message as the router publishes it: [source process, message]; a body only when given.
void arriveAtAccountManager(const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // Without a body, argument 0 stays unset, which is the "no body" case of the sign-in URL test
    // and the body-less start-sync at the end.
    if (body)
        message->GetArgumentList()->SetDictionary(0, body);
    // The broker event is named after the message and carries the sending process first and the
    // message second; an event without these arguments is the "no message" case in the last test.
    Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(message)});
}

// Each test gets its own HTTPS loopback server for host, reached through 127.0.0.1. The manager is
// created last in SetUp, after the customer, the marketplace URL and a default answer for every
// operation are in place, so any request it sends finds an answer.
class AccountManagerTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        Kelvra::Marketplace::MarketplaceInfo entry;
        // The default marketplace's draveloUrl points at the server, so each operation's path is
        // "/dravelo/" followed by its name, as answer and homeRequests expect.
        entry.urls = {{u"draveloUrl", Foundation::toWide("https://" + host + "/dravelo/")}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        Kelvra::Internationalization::instance().setCurrentDomain(Kelvra::Deployment::store(u"US").productionHost);
        CustomerInfo::setCustomerId("C5");
        CustomerInfo::setMarketplaceId("M5");
        CustomerInfo::setMusicTerritory("US");
        // The customer id C5 is also the suffix of the content cache markers the tests insert and
        // remove, such as "retrieveAccount_C5".
        CustomerInfo::commitChanges();
        answer("retrieveCustomerHome", 200, accountManagerHome("ACTIVE"));
        answer("retrieveAccount", 200, accountManagerVerified);
        answer("retrieveTermsOfUse", 200, accountManagerTerms);
        // Created only after the defaults above are registered.
        manager = new AccountManager();
    }
    void TearDown() override
    {
        // The reference is dropped on the IO thread, where the manager does its work. It goes
        // before the request layer is torn down, and the server goes after that.
        ServiceTestSupport::runOn(TID_IO, [this] { manager = nullptr; });
        RequestLayerTest::TearDown();
        server.reset();
    }

    void answer(const std::string& operation, int status, const std::string& body)
    {
        // The tests call this again for the same operation to change its answer between rounds.
        server->on("/dravelo/" + operation, Server::Response{status, "Answer", {}, body});
    }

    // Commits the authentication state so the manager sees the change; committing DeviceRegistered
    // is one of the triggers the tests use.
    static void commitState(int state)
    {
        CustomerInfo::setAuthenticationState(state);
        CustomerInfo::commitChanges();
    }

    // The operations the server received since the last look, sorted (requests sent together may
    // arrive in either order).
    std::vector<std::string> received()
    {
        std::vector<std::string> names;
        const auto requests = server->requests();
        // Keeps the last path segment of each target, so "/dravelo/retrieveAccount" gives
        // "retrieveAccount".
        for (std::size_t i = seen; i < requests.size(); ++i)
            names.push_back(requests[i].target.substr(requests[i].target.rfind('/') + 1));
        // The next call returns only requests that arrive after this one.
        seen = requests.size();
        std::sort(names.begin(), names.end());
        return names;
    }

    bool receivedCount(std::size_t count)
    {
        // Counts all requests since the server started, not since seen, so callers pass seen plus
        // the number they expect.
        return TestSupport::pumpUntil([&] { return server->requests().size() >= count; });
    }

    std::size_t homeRequests() const
    {
        // Counts customer home requests over the server's whole life, ignoring seen, so a round
        // can compare the count before and after a trigger.
        const auto requests = server->requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
            [](const Server::Request& request) { return request.path == "/dravelo/retrieveCustomerHome"; }));
    }

    // Until the manager waits for no customer home and every request sent so far has been answered to
    // its client, so that no service is still held by a request in flight.
    void settleRequests()
    {
        // Only info-level records are counted, so an error-level record with the same event name
        // does not unbalance the comparison.
        const auto infoRecords = [this](const char* event) {
            const auto records = logs->withEvent(event);
            return std::count_if(
                records.begin(), records.end(), [](const TestSupport::LogEntry& entry) { return entry.level == 'I'; });
        };
        const auto answered = [this, infoRecords] {
            // Settled when the manager reports no pending request on its own thread and every
            // logged makeRequest has a matching OnRequestComplete.
            return !ServiceTestSupport::runOn(TID_IO, [this] { return manager->isRequestPending(); })
                && infoRecords("makeRequest") == infoRecords("OnRequestComplete");
        };
        ASSERT_TRUE(TestSupport::pumpUntil(answered));
        // The check is repeated after a pause because a completed request can lead to new ones
        // shortly afterwards, such as the benefit requests that follow a customer home answer.
        TestSupport::pumpFor(100ms);
        ASSERT_TRUE(TestSupport::pumpUntil(answered));
    }

    // Runs on the manager's thread after everything queued there so far.
    template <typename Work> auto onManagerThread(Work work) { return ServiceTestSupport::runOn(TID_IO, work); }

    const std::string host = "dravelo.account.example";
    std::unique_ptr<Server> server;
    // How many server requests received has already returned.
    std::size_t seen = 0;
    CefRefPtr<AccountManager> manager;
};

TEST_F(AccountManagerTest, ATriggerWhileTheCustomerHomeIsPendingSendsNoSecondRequest)
{
    // The gate holds the customer home answer until it is opened, which keeps that request pending
    // for as long as the test needs.
    auto gate = std::make_shared<TestSupport::BodyGate>();
    Server::Response held{200, "OK", {}, accountManagerHome("ACTIVE")};
    held.gate = gate;
    held.gateAfter = 1;
    server->on("/dravelo/retrieveCustomerHome", held);
    // The marker disappears when the start-sync message below is handled, which shows the message
    // got through while the home request was still pending.
    Kelvra::ContentCache::instance()->insert("retrieveAccount_C5", "", 300, 1);

    commitState(CustomerInfo::DeviceRegistered);
    // The gate being held shows that the DeviceRegistered commit reached the server as a customer
    // home request.
    ASSERT_TRUE(gate->waitUntilHeld(10s));
    EXPECT_TRUE(onManagerThread([this] { return manager->isRequestPending() && manager->holdsService(); }));

    // Another registration and a start-sync message while it is pending.
    commitState(CustomerInfo::SignedIn);
    // SignedIn in between makes this DeviceRegistered a new change of state rather than a repeat.
    commitState(CustomerInfo::DeviceRegistered);
    arriveAtAccountManager("StartAccountSync_AccountManager", CefDictionaryValue::Create());
    ASSERT_TRUE(TestSupport::pumpUntil([] { return !Kelvra::ContentCache::instance()->contains("retrieveAccount_C5"); }));
    // The pause gives any second customer home request time to arrive before the check.
    TestSupport::pumpFor(300ms);
    EXPECT_EQ(received(), std::vector<std::string>{"retrieveCustomerHome"});

    // The answer is applied, the benefits follow, the service is let go.
    gate->open();
    // Three requests in all: the held home request and the two benefit requests it leads to.
    ASSERT_TRUE(receivedCount(3));
    EXPECT_EQ(received(), (std::vector<std::string>{"retrieveAccount", "retrieveTermsOfUse"}));
    ASSERT_TRUE(TestSupport::pumpUntil([] { return CustomerInfo::getAuthenticationState() == CustomerInfo::AuthFinished; }));
    EXPECT_EQ(CustomerInfo::getStorageRealm(), "R5");
    EXPECT_TRUE(onManagerThread([this] { return !manager->isRequestPending() && !manager->holdsService(); }));

    // The next trigger asks again, through a new service.
    server->on("/dravelo/retrieveCustomerHome", Server::Response{200, "OK", {}, accountManagerHome("ACTIVE")});
    arriveAtAccountManager("StartAccountSync_AccountManager", CefDictionaryValue::Create());
    // The fourth request overall; the earlier three were already taken by received.
    ASSERT_TRUE(receivedCount(4));
    EXPECT_EQ(received().front(), "retrieveCustomerHome");
}

TEST_F(AccountManagerTest, AnAnswerIsAppliedAndBenefitsFollowOnlyWithoutExceptions)
{
    struct Case {
        Server::Response answer;
        std::vector<std::string> requests;
        std::string accountStatus;
    };
    // Each list is sorted the way received returns it. The rounds run in order: LOCKED is applied
    // but sends no benefit requests, and the last ACTIVE round shows that the benefits come back
    // once the exceptions are cleared.
    const Case cases[] = {
        {{200, "OK", {}, accountManagerHome("ACTIVE")},
            {"retrieveAccount", "retrieveCustomerHome", "retrieveTermsOfUse"}, "ACTIVE"},
        {{200, "OK", {}, accountManagerHome("LOCKED")}, {"retrieveCustomerHome"}, "LOCKED"},
        // Not applied; the request is over all the same, so the next trigger asks again.
        {{203, "Partial", {}, accountManagerHome("CLOSED")}, {"retrieveCustomerHome"}, ""},
        {{200, "OK", {}, accountManagerHome("ACTIVE")},
            {"retrieveAccount", "retrieveCustomerHome", "retrieveTermsOfUse"}, "ACTIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.body);
        // Exceptions and account status are reset in every round, so nothing a LOCKED answer
        // leaves behind carries over into the next round.
        CustomerInfo::clearAllExceptions();
        CustomerInfo::setAccountStatus("");
        CustomerInfo::commitChanges();
        server->on("/dravelo/retrieveCustomerHome", c.answer);
        // Marks every earlier request as seen, so this round compares only its own requests.
        received();
        arriveAtAccountManager("StartAccountSync_AccountManager", CefDictionaryValue::Create());
        // For an ACTIVE answer this waits for seen + 3 requests; the 300 ms pause then lets any
        // unexpected extra request show up.
        ASSERT_TRUE(receivedCount(seen + c.requests.size()));
        TestSupport::pumpFor(300ms);
        EXPECT_EQ(received(), c.requests);
        // The 203 answer leaves the status at "" because that answer is not applied.
        EXPECT_EQ(CustomerInfo::getAccountStatus(), c.accountStatus);
        EXPECT_TRUE(onManagerThread([this] { return !manager->isRequestPending() && !manager->holdsService(); }));
    }
}

TEST_F(AccountManagerTest, AnErrorIsAppliedAndBenefitsFollowWhenTheStoredCustomerIsComplete)
{
    struct Case {
        const char* storageRealm;
        std::vector<std::string> requests;
    };
    // With a storage realm stored, the 403 error is still followed by the benefit requests; with
    // an empty realm only the home request is sent.
    const Case cases[] = {
        {"R5", {"retrieveAccount", "retrieveCustomerHome", "retrieveTermsOfUse"}},
        {"", {"retrieveCustomerHome"}},
    };
    answer("retrieveCustomerHome", 403, R"({"__type":"com.example#Throttled","message":"later"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storageRealm);
        CustomerInfo::setStorageRealm(c.storageRealm);
        CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
        CustomerInfo::commitChanges();
        // Both markers are removed so each round starts with neither of them in the cache.
        Kelvra::ContentCache::instance()->remove("retrieveAccount_C5");
        Kelvra::ContentCache::instance()->remove("retrieveTermsOfUse_C5");
        // Clearing the logs makes withEvent(...)[0] below refer to this round's error.
        logs->clear();
        received();
        arriveAtAccountManager("StartAccountSync_AccountManager", CefDictionaryValue::Create());
        ASSERT_TRUE(logs->waitForEvent("OnDraveloError", 1, 10s));
        ASSERT_TRUE(receivedCount(seen + c.requests.size()));
        TestSupport::pumpFor(300ms);
        EXPECT_EQ(received(), c.requests);
        const TestSupport::LogEntry entry = logs->withEvent("OnDraveloError")[0];
        EXPECT_EQ(entry.category, "accountManager");
        // The error code is "0" while the HTTP status is kept separately as "403".
        EXPECT_EQ(entry.field("error"), "0");
        EXPECT_EQ(entry.field("httpStatus"), "403");
        EXPECT_NE(entry.line.find(R"(response: {"__type":"com.example#Throttled","message":"later"})"),
            std::string::npos);
        // A single DraveloError record shows that the error body was applied.
        EXPECT_EQ(logs->withEvent("DraveloError").size(), 1u) << "the error body is applied";
        EXPECT_TRUE(onManagerThread([this] { return !manager->isRequestPending() && !manager->holdsService(); }));
    }
}

TEST_F(AccountManagerTest, TheSignInPageUrlMessageSetsTheAuthenticationUrl)
{
    struct Case {
        const char* name;
        bool withBody;
        bool withUrl;
        std::string url;
        std::string urlAfter;
        const char* event;
    };
    const std::string first = "https://music.orvane-store.com.example/signin?x=1";
    // Only the first case sets the URL. The later cases fail or are ignored, so urlAfter stays at
    // first; this only holds if the cases run in this order.
    const Case cases[] = {
        {"a url", true, true, first, first, "setAuthenticationUrl"},
        {"no url", true, false, "", first, "ChangeAuthenticationUrlMsg"},
        {"an empty url", true, true, "", first, "ChangeAuthenticationUrlMsg"},
        {"no body", false, false, "", first, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // A null body makes arriveAtAccountManager send the message with no argument.
        CefRefPtr<CefDictionaryValue> body = c.withBody ? CefDictionaryValue::Create() : nullptr;
        if (c.withUrl)
            body->SetString("url", c.url);
        arriveAtAccountManager("ChangeAuthenticationUrl_AccountManager", body);
        // The empty task runs after the message queued before it on the IO thread, so the checks
        // below see the message already handled.
        onManagerThread([] {});
        EXPECT_EQ(CustomerInfo::getAuthenticationUrl(), c.urlAfter);
        const auto records = logs->inCategory("accountManager");
        if (!c.event) {
            // A message with no body logs nothing in the accountManager category.
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, c.event);
        if (std::string(c.event) == "setAuthenticationUrl") {
            EXPECT_EQ(records[0].level, 'I');
            EXPECT_EQ(records[0].field("url"), TestSupport::asFieldValue(c.url));
        } else {
            EXPECT_EQ(records[0].level, 'E');
            EXPECT_NE(records[0].line.find(" missing url in the parameter list"), std::string::npos);
        }
    }
}

// Everything the manager does runs on the IO thread: while that thread is busy, no trigger is handled.
TEST_F(AccountManagerTest, EachTriggerIsHandledOnTheIoThread)
{
    struct Case {
        const char* name;
        std::function<void()> trigger;
        std::function<bool()> handled;
    };
    const std::string url = "https://music.orvane-store.com.example/signin?on=io";
    const auto markerGone = [] { return !Kelvra::ContentCache::instance()->contains("retrieveAccount_C5"); };
    // Captured by reference in the device-registered case, and updated in each round just before
    // the trigger fires.
    std::size_t homeRequestsBefore = 0;
    // The first two cases count as handled when the marker inserted for the round is removed; the
    // device-registered case counts as handled when a new customer home request arrives.
    const Case cases[] = {
        {"content cache loaded", [] { Kelvra::Event::publish("ContentCache.Loaded", {}); }, markerGone},
        {"start account sync",
            [] { arriveAtAccountManager("StartAccountSync_AccountManager", CefDictionaryValue::Create()); },
            markerGone},
        {"device registered", [] { commitState(CustomerInfo::DeviceRegistered); },
            [&] { return homeRequests() > homeRequestsBefore; }},
        // Last: the page's URL names the customer's marketplace, whose services are not played here.
        {"sign-in page URL",
            [&url] {
                CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
                body->SetString("url", url);
                arriveAtAccountManager("ChangeAuthenticationUrl_AccountManager", body);
            },
            [&url] { return CustomerInfo::getAuthenticationUrl() == url; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waiting until the previous round's requests are complete keeps them from being taken for
        // this round's effect.
        settleRequests();
        // The marker is inserted again so that markerGone can become true again in this round.
        Kelvra::ContentCache::instance()->insert("retrieveAccount_C5", "", 300, 1);
        homeRequestsBefore = homeRequests();
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto busy = std::make_shared<std::atomic<bool>>(false);
        // This task keeps the IO thread busy until release is set; busy shows that it has started
        // running.
        Kelvra::Event::Dispatcher::post(TID_IO, [released, busy] {
            *busy = true;
            released.wait();
        });
        ASSERT_TRUE(TestSupport::pumpUntil([busy] { return busy->load(); }));
        c.trigger();
        TestSupport::pumpFor(300ms);
        // After 300 ms with the thread blocked, the trigger must still be unhandled.
        EXPECT_FALSE(c.handled()) << "handled while the IO thread was busy";
        release->set_value();
        // Once the thread is released, the queued trigger is handled.
        EXPECT_TRUE(TestSupport::pumpUntil(c.handled));
    }
    // Nothing is left in flight when TearDown drops the manager.
    settleRequests();
}

TEST_F(AccountManagerTest, TheLoadedContentCacheClearsTheMarkersAndAMessageWithoutBodyStillSyncs)
{
    Kelvra::ContentCache::instance()->insert("retrieveAccount_C5", "", 300, 1);
    Kelvra::ContentCache::instance()->insert("retrieveTermsOfUse_C5", "", 300, 1);
    // The loaded cache removes both markers without sending any request.
    Kelvra::Event::publish("ContentCache.Loaded", {});
    ASSERT_TRUE(TestSupport::pumpUntil([] {
        return !Kelvra::ContentCache::instance()->contains("retrieveAccount_C5")
            && !Kelvra::ContentCache::instance()->contains("retrieveTermsOfUse_C5");
    }));
    TestSupport::pumpFor(200ms);
    EXPECT_TRUE(received().empty()) << "nothing is asked for";

    // A broker event that carries no process message is no message.
    Kelvra::Event::publish("StartAccountSync_AccountManager", {});
    TestSupport::pumpFor(300ms);
    EXPECT_TRUE(received().empty());
    // A real message with no body still starts a sync; its customer home request is the first
    // request this server receives.
    arriveAtAccountManager("StartAccountSync_AccountManager", nullptr);
    ASSERT_TRUE(receivedCount(1));
}

} // namespace
