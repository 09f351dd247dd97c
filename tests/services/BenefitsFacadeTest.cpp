// The benefits facade against the loopback HTTPS server playing the customer service and the store's
// offer handler: what it sends, the throttle markers on the test clock, the trial gate and the
// completion event.
#include "services/BenefitsFacade.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/ContentCache.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestClock.h"

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::Account::BenefitsFacade;
using Server = TestSupport::LoopbackHttpServer;

// The default account answer marks the account verified, which the full run below needs to end
// with getAccountVerified true and the state AuthFinished.
const char* const verifiedAccount = R"({"account":{"accountVerified":{"verified":true}}})";
// Accepted and current terms carry the same version, so the default terms answer asks nothing
// further of the customer.
const char* const sameTerms
    = R"({"termsOfUse":{"MP3":{"acceptedTermsOfUse":{"version":"1"},"currentTermsOfUse":{"version":"1"}}}})";

// Each test gets its own loopback server, facade and completion record; SetUp signs in customer C5
// in marketplace M5, points the service URL at the server and answers both operations
// successfully, so a test only overrides what it checks.
class BenefitsFacadeTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        server = std::make_unique<Server>(Server::Scheme::Https, tempHome.tempDir(), std::vector<std::string>{host});
        CefStandIn::setTrustedCertificate(server->certificateFile());
        // Requests for the host on port 443 are sent to the loopback server's own port, so the URL
        // set below reaches it.
        CefStandIn::setHostResolution({host + ":443:127.0.0.1:" + std::to_string(server->port())});
        Kelvra::Marketplace::MarketplaceInfo entry;
        entry.urls = {{u"draveloUrl", Foundation::toWide("https://" + host + "/dravelo/")}};
        Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", entry}}, false);
        Kelvra::Internationalization::instance().setCurrentDomain(Foundation::toWide(host));
        CustomerInfo::setCustomerId("C5");
        CustomerInfo::setMarketplaceId("M5");
        CustomerInfo::setMusicTerritory("US");
        CustomerInfo::commitChanges();
        // Completions are published on FILE_THREAD, not the test's thread, so the handler and
        // completed() share the mutex.
        completionSubscription = Kelvra::Event::subscribeOnThread(BenefitsFacade::updateCompleteTopic,
            [this](const Kelvra::Event::Arguments& arguments) {
                std::lock_guard<std::mutex> guard(mutex);
                // An event with one bool argument is stored as 1 or 0; any other argument count is
                // stored as -1, so a malformed publication fails a comparison with {0}.
                completions.push_back(arguments.size() == 1 ? boost::any_cast<bool>(arguments[0]) ? 1 : 0 : -1);
            },
            Kelvra::Event::FILE_THREAD);
        // The defaults let every update complete; tests replace one answer at a time with
        // answer().
        answer("retrieveAccount", 200, verifiedAccount);
        answer("retrieveTermsOfUse", 200, sameTerms);
    }
    void TearDown() override
    {
        facade = nullptr;
        completionSubscription.reset();
        RequestLayerTest::TearDown();
        server.reset();
    }

    void answer(const std::string& operation, int status, const std::string& body)
    {
        // A test may answer a path again; the later answer is the one the following update
        // receives.
        server->on("/dravelo/" + operation, Server::Response{status, "Answer", {}, body});
    }

    // The completion events so far: 1 with an error, 0 without.
    std::vector<int> completed()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return completions;
    }

    bool completedTimes(std::size_t count)
    {
        // Pumps until at least count events have arrived and returns false if they do not come
        // within pumpUntil's wait.
        return TestSupport::pumpUntil([&] { return completed().size() >= count; });
    }

    // The operations the server received since the last look.
    std::vector<std::string> received()
    {
        std::vector<std::string> names;
        const auto requests = server->requests();
        // Starting at seen reports only requests that arrived since the last call; seen then moves
        // to the end.
        for (std::size_t i = seen; i < requests.size(); ++i) {
            const std::string& target = requests[i].target;
            // Keeps the last path segment: "/dravelo/retrieveAccount" gives "retrieveAccount", and
            // the offers handler's path gives "ovaloOffers".
            names.push_back(target.substr(target.rfind('/') + 1));
        }
        seen = requests.size();
        // Requests sent together may arrive in either order.
        std::sort(names.begin(), names.end());
        return names;
    }

    const std::string host = "music.orvane-benefits.example";
    std::unique_ptr<Server> server;
    std::size_t seen = 0;
    CefRefPtr<BenefitsFacade> facade{new BenefitsFacade};
    std::mutex mutex;
    std::vector<int> completions;
    boost::shared_ptr<Kelvra::Event::Connection> completionSubscription;
};

TEST_F(BenefitsFacadeTest, WithoutACustomerNothingIsSentAndCompletionFollowsAtOnce)
{
    // Two ways of lacking a customer: not signed in with a marketplace, and customer C5 with an
    // empty marketplace; each must log one sync failure and publish a completion without an error.
    for (const char* customerId : {CustomerInfo::notSignedIn, "C5"}) {
        CustomerInfo::setCustomerId(customerId);
        CustomerInfo::setMarketplaceId(std::string(customerId) == "C5" ? "" : "M5");
        CustomerInfo::commitChanges();
        logs->clear();
        facade->update();
        EXPECT_EQ(logs->withEvent("AccountSyncClientSyncFailure").size(), 1u) << customerId;
    }
    ASSERT_TRUE(completedTimes(2));
    EXPECT_EQ(completed(), (std::vector<int>{0, 0}));
    // The wait gives a late request time to reach the server before the check that none came.
    TestSupport::pumpFor(200ms);
    EXPECT_TRUE(received().empty());
}

TEST_F(BenefitsFacadeTest, UpdateSendsBothRequestsAndCompletesWhenBothAreAnswered)
{
    facade->update();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<int>{0});
    EXPECT_EQ(received(), (std::vector<std::string>{"retrieveAccount", "retrieveTermsOfUse"}));
    for (const Server::Request& request : server->requests()) {
        if (request.target == "/dravelo/retrieveAccount") {
            // The account request asks for the benefits and the verification filters.
            EXPECT_NE(request.body.find(R"("responseFilters":["BENEFITS","VERIFIED"]})"), std::string::npos);
        }
    }
    EXPECT_TRUE(CustomerInfo::getAccountVerified());
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
}

TEST_F(BenefitsFacadeTest, MarkersHoldBackRepeatsOnlyWhileSignedInAndForFiveMinutes)
{
    TestSupport::TestClock clock;
    facade->update();
    ASSERT_TRUE(completedTimes(1));
    received();
    ASSERT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
    const std::string account = "retrieveAccount_C5";
    EXPECT_TRUE(Kelvra::ContentCache::instance()->contains(account));
    // Expiry minus the test clock's now in seconds must be 300, so the marker for
    // "retrieveAccount_C5" lasts five minutes from the update.
    EXPECT_EQ(Kelvra::ContentCache::instance()->getExpiryTime(account) - (clock.now() - boost::posix_time::from_time_t(0)).total_seconds(), 300);

    // Within five minutes: nothing sent, and completion before update returns.
    logs->clear();
    facade->update();
    // One cache record per operation, the account and the terms.
    EXPECT_EQ(logs->withEvent("Request found in cache").size(), 2u);
    ASSERT_TRUE(completedTimes(2));
    EXPECT_EQ(completed().back(), 0);
    TestSupport::pumpFor(200ms);
    EXPECT_TRUE(received().empty());

    // In another state the markers do not count.
    CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
    CustomerInfo::commitChanges();
    facade->update();
    ASSERT_TRUE(completedTimes(3));
    EXPECT_EQ(received(), (std::vector<std::string>{"retrieveAccount", "retrieveTermsOfUse"}));

    // Signed in again and past the five minutes: sent again.
    ASSERT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
    // 301 seconds is one second past the marker's 300.
    clock.advance(boost::posix_time::seconds(301));
    facade->update();
    ASSERT_TRUE(completedTimes(4));
    EXPECT_EQ(received(), (std::vector<std::string>{"retrieveAccount", "retrieveTermsOfUse"}));

    // The owner's clearing lets the next update send both.
    facade->clearCachedRequests();
    facade->update();
    ASSERT_TRUE(completedTimes(5));
    EXPECT_EQ(received(), (std::vector<std::string>{"retrieveAccount", "retrieveTermsOfUse"}));
}

TEST_F(BenefitsFacadeTest, AccountErrorRemovesItsMarkerAndSetsTheStateFromVerification)
{
    // Each pass clears the markers first so both requests go out, and the account request is
    // refused with 403 while the terms request succeeds.
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified);
        CustomerInfo::setAccountVerified(verified);
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
        CustomerInfo::commitChanges();
        answer("retrieveAccount", 403, R"({"__type":"x#Denied","message":"no"})");
        const std::size_t before = completed().size();
        logs->clear();
        facade->clearCachedRequests();
        facade->update();
        ASSERT_TRUE(completedTimes(before + 1));
        EXPECT_EQ(completed().back(), 1) << "the error is carried";
        EXPECT_FALSE(Kelvra::ContentCache::instance()->contains("retrieveAccount_C5"));
        EXPECT_TRUE(Kelvra::ContentCache::instance()->contains("retrieveTermsOfUse_C5"));
        // After the account error the state depends on the verified flag set before the update:
        // AuthFinished when verified, AuthFlowFailed otherwise.
        EXPECT_EQ(CustomerInfo::getAuthenticationState(),
            verified ? CustomerInfo::AuthFinished : CustomerInfo::AuthFlowFailed);
        const auto errors = logs->withEvent("OnDraveloError");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].field("httpStatus"), "403");
        EXPECT_EQ(logs->withEvent("DraveloError").size(), 1u) << "the error body is applied";
        // Drains the requests of this pass so the final check sees only the next update's.
        received();
    }
    // With the state signed in, the next update sends only the account request again.
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
    CustomerInfo::commitChanges();
    answer("retrieveAccount", 200, verifiedAccount);
    facade->update();
    // Three completions: two from the loop and this update; only the account request goes out
    // because the terms marker is still in place.
    ASSERT_TRUE(completedTimes(3));
    EXPECT_EQ(received(), std::vector<std::string>{"retrieveAccount"});
}

TEST_F(BenefitsFacadeTest, AnotherSuccessStatusLeavesTheRequestPendingUntilCancel)
{
    // 202 is a success status other than 200, and the update does not complete on it.
    answer("retrieveAccount", 202, verifiedAccount);
    facade->update();
    // Waits until both requests have reached the server, then gives the answers time, so no
    // completion means the facade is still waiting.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return server->requests().size() >= 2; }));
    TestSupport::pumpFor(500ms);
    EXPECT_TRUE(completed().empty());
    logs->clear();
    EXPECT_TRUE(facade->cancel());
    EXPECT_EQ(logs->withEvent("cancelling benefits facade sync").size(), 1u);
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<int>{0});
}

TEST_F(BenefitsFacadeTest, CancelOnAnIdleFacadeStillPublishes)
{
    // Cancel returns true and publishes a completion without an error even when no update was
    // started.
    EXPECT_TRUE(facade->cancel());
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<int>{0});
}

TEST_F(BenefitsFacadeTest, TrialOffersKeepTheFacadeBusyUntilAnswered)
{
    // The account answer carries customer benefits, and the marketplace flags below enable both
    // the UX and the trial eligibility check, so the update also asks the offer handler.
    answer("retrieveAccount", 200,
        R"({"account":{"accountVerified":{"verified":true},"customerBenefits":{"OVALO_MUSIC_BROWSE":"true","OVALO_MUSIC_CONTENT_ACCESS":"false"}}})");
    const std::string offers
        = "/hoxley/compartments/" + Foundation::toUtf8(Kelvra::Deployment::handlerCompartmentId()) + "/handlers/ovaloOffers";
    server->on(offers,
        Server::Response{200, "OK", {}, R"({"filterResponseList":[{"offerInformationResponseList":[{"o":1}]}]})"});
    Kelvra::Marketplace::MarketplaceInfo flags;
    flags.features = {{u"showOvaloUX", true}, {u"getOvaloTrialEligibility", true}};
    Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{u"default", flags}}, false);

    facade->update();
    ASSERT_TRUE(completedTimes(1));
    EXPECT_EQ(completed(), std::vector<int>{0});
    EXPECT_TRUE(CustomerInfo::getShowOvaloUX());
    // The single completion arrives only after the offers answer has set the trial eligibility.
    EXPECT_TRUE(CustomerInfo::getOvaloTrialEligibility()) << "the completion follows the trial answer";
    EXPECT_EQ(received(), (std::vector<std::string>{"ovaloOffers", "retrieveAccount", "retrieveTermsOfUse"}));
}

} // namespace
