// The customer service's answers applied to the customer information: the customer home with its
// region gate and marketplace check, the account parts in their order, the benefits, and the terms of
// use.
#include "services/Dravelo.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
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

#include "ServiceTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
namespace Dravelo = Kelvra::Dravelo;

// Parses an answer text into a document. A parse error fails the current test and reports the
// text, but the document is still returned, so the call under test runs anyway.
rapidjson::Document answerOf(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// Looks up the production host of the store with the given code. SetUp uses it to set the current
// domain, and the region test uses it for the expected logged domain.
std::u16string storeHost(const char16_t* code)
{
    return Kelvra::Deployment::store(code).productionHost;
}

// Merges one marketplace entry that holds a single feature key, as if it came from remote
// configuration. The tests use it to switch a regional or UX flag for one store before an answer
// is applied.
void answerFeature(const char16_t* entry, const char16_t* key, bool on)
{
    Kelvra::Marketplace::MarketplaceInfo info;
    info.features = {{key, on}};
    Kelvra::MarketplaceSettings::instance()->mergeFromRemoteConfig({{entry, info}}, false);
}

// Builds an active, existing customer-home answer with the territory spliced in. Text in `extra`
// goes right after the storage realm, so it must start with a comma. For example,
// customerHome("CA") ends in "musicTerritory":"CA","storageRealm":"R7"}.
std::string customerHome(const std::string& territory, const std::string& extra = "")
{
    return R"({"customerId":"C7","accountStatus":"ACTIVE","accountExists":true,"marketplaceId":"M7","musicTerritory":")"
        + territory + R"(","storageRealm":"R7")" + extra + "}";
}

class CustomerResponsesTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        // This makes the US store the domain's store. Any answer whose territory names another
        // store then fails the marketplace check, as the region and account tests expect.
        Kelvra::Internationalization::instance().setCurrentDomain(storeHost(u"US"));
    }

    // Shorthand for whether the customer information currently holds the named exception.
    static bool raised(const char* name) { return CustomerInfo::hasException(name); }
};

TEST(CustomerResponsesCount, LeadingNumberHeldToTheThirtyTwoBitRange)
{
    // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int32.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"1234", 1234},
        {"  42abc", 42},
        {"+7", 7},
        {"-15", -15},
        {"abc", 0},
        {"", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999", -2147483647 - 1},
    };
    // readCount skips leading blanks and takes an optional sign. It stops at the first non-digit,
    // gives 0 when no digit comes first, and clamps to the int32 range. For example, "2147483648"
    // is one above the maximum and gives 2147483647.
    for (const auto& c : cases)
        EXPECT_EQ(Dravelo::readCount(c.first), c.second) << c.first;
}

TEST_F(CustomerResponsesTest, CustomerHomeCases)
{
    // An empty `territory` means the answer stored nothing. The marketplace id and storage realm
    // are expected to follow it, as M7 and R7 or as empty.
    struct Case {
        const char* name;
        std::string body;
        const char* territory; // the stored music territory afterwards
        std::vector<const char*> exceptions;
        bool noMarketplaceLogged;
    };
    // A locked account is still applied but raises AccountLockedException. accountExists false
    // raises AccountNotFoundException and stores nothing. A missing or non-boolean accountExists
    // stores nothing and raises nothing. A missing storage realm stores nothing and logs
    // NoMarketplaceIdFound.
    const Case cases[] = {
        {"locked, still applied", R"({"customerId":"C7","accountStatus":"LOCKED","accountExists":true,"marketplaceId":"M7","musicTerritory":"US","storageRealm":"R7"})",
            "US", {"AccountLockedException"}, false},
        {"no account", R"({"customerId":"C7","accountStatus":"ACTIVE","accountExists":false,"marketplaceId":"M7","musicTerritory":"US","storageRealm":"R7"})",
            "", {"AccountNotFoundException"}, false},
        {"no accountExists", R"({"customerId":"C7","accountStatus":"ACTIVE","marketplaceId":"M7","musicTerritory":"US","storageRealm":"R7"})",
            "", {}, false},
        {"accountExists not a boolean", R"({"customerId":"C7","accountStatus":"ACTIVE","accountExists":"true","marketplaceId":"M7","musicTerritory":"US","storageRealm":"R7"})",
            "", {}, false},
        {"no storage realm", R"({"customerId":"C7","accountStatus":"ACTIVE","accountExists":true,"marketplaceId":"M7","musicTerritory":"US"})",
            "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a committed, signed-out state with blank ids, no exceptions and
        // DeviceRegistered. The logs are cleared so that only this answer's events are counted.
        CustomerInfo::signOut();
        CustomerInfo::setMarketplaceId("");
        CustomerInfo::setMusicTerritory("");
        CustomerInfo::setStorageRealm("");
        CustomerInfo::clearAllExceptions();
        CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
        CustomerInfo::commitChanges();
        logs->clear();

        Dravelo::processRetrieveCustomerHome(answerOf(c.body));

        // The customer id is taken in every case, even when nothing else is stored.
        EXPECT_EQ(CustomerInfo::getCustomerId(), "C7");
        EXPECT_EQ(CustomerInfo::getMusicTerritory(), c.territory);
        EXPECT_EQ(CustomerInfo::getMarketplaceId(), std::string(c.territory).empty() ? "" : "M7");
        EXPECT_EQ(CustomerInfo::getStorageRealm(), std::string(c.territory).empty() ? "" : "R7");
        EXPECT_EQ(CustomerInfo::getExceptions(), CustomerInfo::TextSet(c.exceptions.begin(), c.exceptions.end()));
        // The state drops to AuthFlowFailed only when AccountNotFoundException is present. A
        // locked account keeps DeviceRegistered.
        EXPECT_EQ(CustomerInfo::getAuthenticationState(),
            raised("AccountNotFoundException") ? CustomerInfo::AuthFlowFailed : CustomerInfo::DeviceRegistered);
        const auto missing = logs->withEvent("NoMarketplaceIdFound");
        // ASSERT rather than EXPECT, so the missing[0] reads below run only when the record
        // exists.
        ASSERT_EQ(missing.size(), c.noMarketplaceLogged ? 1u : 0u);
        if (c.noMarketplaceLogged) {
            EXPECT_EQ(missing[0].category, "DraveloService");
            EXPECT_NE(missing[0].line.find(" RCH not returning mtr or marketplaceId for existing account"),
                std::string::npos);
        }
    }
}

TEST_F(CustomerResponsesTest, ErrorBodyStopsTheCustomerHomeWithoutACommit)
{
    std::atomic<int> published{0};
    // The counter is atomic because the callback runs on the file thread while the test thread
    // reads it.
    const auto subscription = Kelvra::Event::subscribeOnThread(
        "CustomerInfo.Exception.AccountNotFoundException", [&](const Kelvra::Event::Arguments&) { ++published; },
        Kelvra::Event::FILE_THREAD);
    // An answer with a __type field is an error answer. Its customerId must not be taken, and the
    // exception it raises stays pending until a commit.
    Dravelo::processRetrieveCustomerHome(answerOf(
        R"({"__type":"com.orvane.tavren.shared.model.exception#ResourceNotFoundException","message":"m","customerId":"X"})"));
    // Gives the file thread time to deliver any publication that comes too early, before the count
    // is checked as zero.
    TestSupport::pumpFor(200ms);
    EXPECT_EQ(published.load(), 0);
    EXPECT_NE(CustomerInfo::getCustomerId(), "X");
    // Only the commit publishes the pending AccountNotFoundException topic, once.
    CustomerInfo::commitChanges();
    EXPECT_TRUE(TestSupport::eventually([&] { return published.load() == 1; }));
}

TEST_F(CustomerResponsesTest, RegionGateAndTheMarketplaceCheck)
{
    struct Case {
        const char* territory;
        const char16_t* feature;
        bool on;
        const char* exception;
        const char* territoryAfter;
    };
    // For CA, IN and AU, the feature off raises RegionNotSupportedException and stores no
    // territory. The feature on stores the territory, but the check against the US domain then
    // raises AccountWrongMarketplaceException.
    const Case cases[] = {
        {"CA", u"domainCAEnabled", false, "RegionNotSupportedException", ""},
        {"CA", u"domainCAEnabled", true, "AccountWrongMarketplaceException", "CA"},
        {"IN", u"domainINEnabled", false, "RegionNotSupportedException", ""},
        {"IN", u"domainINEnabled", true, "AccountWrongMarketplaceException", "IN"},
        {"AU", u"domainAUEnabled", false, "RegionNotSupportedException", ""},
        {"AU", u"domainAUEnabled", true, "AccountWrongMarketplaceException", "AU"},
        // The gate only bars its own store: the US store with every regional feature off is served here.
        {"US", u"domainCAEnabled", false, nullptr, "US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.territory) + (c.on ? " on" : " off"));
        // The feature is answered under the territory's own entry. The next line turns
        // domainCAEnabled off for US, so the last case runs with the US entry's flag off.
        answerFeature(Foundation::toWide(c.territory).c_str(), c.feature, c.on);
        answerFeature(u"US", u"domainCAEnabled", false);
        // Exceptions, state and territory are reset and committed so each case is judged alone.
        CustomerInfo::clearAllExceptions();
        CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
        CustomerInfo::setMusicTerritory("");
        CustomerInfo::commitChanges();
        logs->clear();

        Dravelo::processRetrieveCustomerHome(answerOf(customerHome(c.territory)));

        EXPECT_EQ(CustomerInfo::getMusicTerritory(), c.territoryAfter);
        if (!c.exception) {
            EXPECT_TRUE(CustomerInfo::getExceptions().empty());
            EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::DeviceRegistered);
            continue;
        }
        EXPECT_EQ(CustomerInfo::getExceptions(), CustomerInfo::TextSet{c.exception});
        EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFlowFailed);
        // Exactly one record is expected, named after the exception. It carries the host of the
        // answered territory's store and the name of the function that ran the check.
        const auto records = logs->withEvent(c.exception);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].field("marketPlaceDomain"),
            TestSupport::asFieldValue(Foundation::toUtf8(storeHost(Foundation::toWide(c.territory).c_str()))));
        EXPECT_EQ(records[0].field("function"), TestSupport::asFieldValue("`anonymous-namespace'::validateDomain"));
    }
}

// Builds a full account answer with every part and an empty migration history. Only
// migrationCandidate varies.
std::string accountAnswer(const std::string& migrationCandidate)
{
    return R"({"account":{
    "accountInfo":{"accountStatus":"ACTIVE","customerId":"C8","endpointDomain":"e","marketplaceId":"M8"},
    "customerBenefits":{"IMPORT_ELIGIBILITY_TIER":"PAID","MAX_TRACK_COUNT":"unlimited",
        "OVALO_MUSIC_BROWSE":"x","OVALO_MUSIC_CONTENT_ACCESS":"true",
        "BRENMOOR_PLAYBACK_ACCESS":"true","BRENMOOR_BROWSE_AND_ADD":"false"},
    "accountVerified":{"verified":true},
    "accountHistory":{"migrationHistory":[]},
    "accountLocation":{"currentCountryOfResidence":"DE","currentMarketplaceId":"M8","migrationCandidate":")"
        + migrationCandidate + R"(","targetCountryOfResidence":"AT","targetMarketplaceId":"M9"}}})";
}

TEST_F(CustomerResponsesTest, AccountPartsApplyInTheirOrderAndARepeatQueuesNoTopics)
{
    // The flag is answered under CA, the territory stored on the next line.
    answerFeature(u"CA", u"showFaldricUX", true);
    CustomerInfo::setMusicTerritory("CA"); // another store than this domain's: the marketplace check fails
    CustomerInfo::commitChanges();
    // The accountInfo part is applied first, so the CA territory against the US domain raises
    // AccountWrongMarketplaceException. The accountVerified part comes after it and still ends in
    // AuthFinished. The benefits give PAID for premium and "unlimited" for 250000 tracks.
    Dravelo::applyCustomerResponse(answerOf(accountAnswer("YES")));

    EXPECT_EQ(CustomerInfo::getCustomerId(), "C8");
    EXPECT_EQ(CustomerInfo::getMarketplaceId(), "M8");
    EXPECT_EQ(CustomerInfo::getAccountStatus(), "ACTIVE");
    EXPECT_TRUE(raised("AccountWrongMarketplaceException"));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished) << "the verified part comes later";
    EXPECT_TRUE(CustomerInfo::getAccountVerified());
    EXPECT_TRUE(CustomerInfo::getPremiumAccount());
    EXPECT_EQ(CustomerInfo::getMaxTrackCount(), 250000);
    EXPECT_TRUE(CustomerInfo::getShowOvaloUX());
    EXPECT_TRUE(CustomerInfo::getOvaloAccount());
    EXPECT_TRUE(CustomerInfo::getShowSubscriptionUX());
    EXPECT_TRUE(CustomerInfo::getSubscriptionPlaybackAccess());
    EXPECT_FALSE(CustomerInfo::getSubscriptionAccount());
    EXPECT_TRUE(CustomerInfo::getMigrationCandidate()) << "the location's YES overrides the empty history";
    EXPECT_EQ(CustomerInfo::getCountryOfResidence(), "DE");
    // Benefits are logged once per answer, with isPremium set from the tier.
    const auto benefits = logs->withEvent("customerBenefits");
    ASSERT_EQ(benefits.size(), 1u);
    EXPECT_EQ(benefits[0].field("isPremium"), "true");

    // The same answer again changes no property. (An empty history with "YES" would set the flag false
    // and true again, and so announce it each time.)
    std::mutex mutex;
    std::vector<std::string> published;
    // The connections are kept in a vector so that every subscription stays alive until the end of
    // the test.
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> subscriptions;
    for (const char* property : {"CustomerId", "AccountStatus", "MarketPlaceId", "MusicTerritory",
             "CountryOfResidence", "MigrationCandidate", "AccountVerified", "PremiumAccount", "MaxTrackCount",
             "ShowOvaloUX", "OvaloAccount", "ShowSubscriptionUX", "SubscriptionPlaybackAccess",
             "SubscriptionAccount"}) {
        const std::string topic = std::string("CustomerInfo.") + property;
        subscriptions.push_back(Kelvra::Event::subscribeOnThread(
            topic,
            [&, topic](const Kelvra::Event::Arguments&) {
                std::lock_guard<std::mutex> guard(mutex);
                published.push_back(topic);
            },
            Kelvra::Event::FILE_THREAD));
    }
    // The territory is switched to US so the marketplace check passes. The first "NO" answer
    // brings every property to its answered value, and its publications are drained and cleared
    // before the repeat.
    CustomerInfo::setMusicTerritory("US");
    CustomerInfo::commitChanges();
    Dravelo::applyCustomerResponse(answerOf(accountAnswer("NO")));
    TestSupport::pumpFor(300ms);
    {
        std::lock_guard<std::mutex> guard(mutex);
        published.clear();
    }
    // The same answer again must not publish any of the subscribed property topics.
    Dravelo::applyCustomerResponse(answerOf(accountAnswer("NO")));
    TestSupport::pumpFor(300ms);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(published, std::vector<std::string>{});
}

TEST_F(CustomerResponsesTest, PartsWithoutTheirShapeAreSkipped)
{
    // Each prior value differs from what the bodies carry, so any part that was wrongly applied
    // would show in one of them.
    CustomerInfo::setCustomerId("KEEP");
    CustomerInfo::setAccountVerified(false);
    CustomerInfo::setMigrationCandidate(true);
    CustomerInfo::setCountryOfResidence("FR");
    CustomerInfo::commitChanges();
    // Each body breaks the shape of one part. The first accountInfo lacks endpointDomain, which
    // the full answer has. Another has verified as a string, or a migration history that is an
    // object or has an entry. Others have a location without its marketplace and target fields, an
    // account that is an array, or a top-level array.
    const char* const bodies[] = {
        R"({"account":{"accountInfo":{"accountStatus":"ACTIVE","customerId":"X","marketplaceId":"M"}}})",
        R"({"account":{"accountVerified":{"verified":"true"}}})",
        R"({"account":{"accountHistory":{"migrationHistory":{}}}})",
        R"({"account":{"accountHistory":{"migrationHistory":[{"from":"US"}]}}})",
        R"({"account":{"accountLocation":{"currentCountryOfResidence":"DE","migrationCandidate":"NO"}}})",
        R"({"account":[]})",
        R"([])",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        Dravelo::applyCustomerResponse(answerOf(body));
        EXPECT_EQ(CustomerInfo::getCustomerId(), "KEEP");
        EXPECT_FALSE(CustomerInfo::getAccountVerified());
        EXPECT_TRUE(CustomerInfo::getMigrationCandidate());
        EXPECT_EQ(CustomerInfo::getCountryOfResidence(), "FR");
    }
}

TEST_F(CustomerResponsesTest, BenefitsByGroup)
{
    // ovaloFlag and subscriptionFlag are the US entry's showOvaloUX and showFaldricUX features.
    struct Case {
        const char* name;
        std::string benefits;
        bool ovaloFlag;
        bool subscriptionFlag;
        bool premium;
        std::int32_t count;
        bool showOvalo;
        bool ovaloAccount;
        bool showSubscription;
        bool playback;
    };
    // Before each case: count 77, premium true, Ovalo account true, playback access true.
    const Case cases[] = {
        {"unlimited in any case", R"("IMPORT_ELIGIBILITY_TIER":"PAID","MAX_TRACK_COUNT":"UnLiMiTeD")", true, true, true,
            250000, false, true, false, true},
        {"a count", R"("IMPORT_ELIGIBILITY_TIER":"FREE","MAX_TRACK_COUNT":"1234")", true, true, false, 1234, false, true,
            false, true},
        {"tier in another case", R"("IMPORT_ELIGIBILITY_TIER":"paid","MAX_TRACK_COUNT":"5")", true, true, false, 5,
            false, true, false, true},
        {"tier without count", R"("IMPORT_ELIGIBILITY_TIER":"PAID")", true, true, true, 0, false, true, false, true},
        {"count beyond 32 bits", R"("IMPORT_ELIGIBILITY_TIER":"PAID","MAX_TRACK_COUNT":"4294967296")", true, true, true,
            2147483647, false, true, false, true},
        {"no tier leaves count and premium", R"("MAX_TRACK_COUNT":"9")", true, true, true, 77, false, true, false, true},
        {"Ovalo with its flag", R"("OVALO_MUSIC_BROWSE":"","OVALO_MUSIC_CONTENT_ACCESS":"false")", true, true, true, 77,
            true, false, false, true},
        {"Ovalo without its flag", R"("OVALO_MUSIC_BROWSE":"","OVALO_MUSIC_CONTENT_ACCESS":"false")", false, true,
            true, 77, false, true, false, true},
        {"Ovalo half present", R"("OVALO_MUSIC_CONTENT_ACCESS":"true")", true, true, true, 77, false, true, false, true},
        {"subscription with its flag", R"("BRENMOOR_PLAYBACK_ACCESS":"false","BRENMOOR_BROWSE_AND_ADD":"true")", true,
            true, true, 77, false, true, true, false},
        {"subscription without its flag", R"("BRENMOOR_PLAYBACK_ACCESS":"false","BRENMOOR_BROWSE_AND_ADD":"true")",
            true, false, true, 77, false, true, false, true},
    };
    // The territory is US, so the flags answered under US are the ones the benefits read.
    CustomerInfo::setMusicTerritory("US");
    CustomerInfo::commitChanges();
    // A present tier sets premium only for an exact "PAID". The count becomes 250000 for
    // "unlimited" in any case, the clamped number otherwise, and 0 when absent. With no tier,
    // count and premium are left as they were. ShowOvaloUX is true only with both Ovalo keys and
    // the flag on, and only then is OvaloAccount taken from the content access. The subscription
    // group follows the same rule for playback access.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerFeature(u"US", u"showOvaloUX", c.ovaloFlag);
        answerFeature(u"US", u"showFaldricUX", c.subscriptionFlag);
        CustomerInfo::setMaxTrackCount(77);
        CustomerInfo::setPremiumAccount(true);
        CustomerInfo::setOvaloAccount(true);
        CustomerInfo::setSubscriptionPlaybackAccess(true);
        CustomerInfo::setShowOvaloUX(true);
        CustomerInfo::setShowSubscriptionUX(true);
        CustomerInfo::commitChanges();

        // The case's benefit pairs are spliced into account.customerBenefits.
        Dravelo::applyCustomerResponse(answerOf(R"({"account":{"customerBenefits":{)" + c.benefits + "}}}"));

        EXPECT_EQ(CustomerInfo::getPremiumAccount(), c.premium);
        EXPECT_EQ(CustomerInfo::getMaxTrackCount(), c.count);
        EXPECT_EQ(CustomerInfo::getShowOvaloUX(), c.showOvalo);
        EXPECT_EQ(CustomerInfo::getOvaloAccount(), c.ovaloAccount);
        EXPECT_EQ(CustomerInfo::getShowSubscriptionUX(), c.showSubscription);
        EXPECT_EQ(CustomerInfo::getSubscriptionPlaybackAccess(), c.playback);
    }
}

TEST_F(CustomerResponsesTest, VerificationDecidesTheState)
{
    // A false verification raises AccountNotVerifiedException and fails the flow. A later true one
    // sets AuthFinished.
    Dravelo::applyCustomerResponse(answerOf(R"({"account":{"accountVerified":{"verified":false}}})"));
    EXPECT_FALSE(CustomerInfo::getAccountVerified());
    EXPECT_TRUE(raised("AccountNotVerifiedException"));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFlowFailed);
    Dravelo::applyCustomerResponse(answerOf(R"({"account":{"accountVerified":{"verified":true}}})"));
    EXPECT_TRUE(CustomerInfo::getAccountVerified());
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
}

TEST_F(CustomerResponsesTest, TermsOfUseEqualDifferentOrMissing)
{
    struct Case {
        std::string body;
        bool invalid;
        const char* event;
    };
    // The comma is added only when an accepted part is given, so the JSON stays valid. For
    // example, terms("", "3") gives {"termsOfUse":{"MP3":{"currentTermsOfUse":{"version":"3"}}}}.
    const auto terms = [](const std::string& accepted, const std::string& current) {
        return R"({"termsOfUse":{"MP3":{)" + accepted + (accepted.empty() ? "" : ",") + R"("currentTermsOfUse":{"version":")"
            + current + R"("}}}})";
    };
    // Equal versions log retrieveTermsOfUse. Different versions raise
    // InvalidTermsOfServiceException and log InvalidTermsOfService. A missing accepted version or
    // a missing MP3 part raises it with NoAcceptedTermsOfService. An error answer only logs
    // DraveloError.
    const Case cases[] = {
        {terms(R"("acceptedTermsOfUse":{"version":"3"})", "3"), false, "retrieveTermsOfUse"},
        {terms(R"("acceptedTermsOfUse":{"version":"2"})", "3"), true, "InvalidTermsOfService"},
        {terms("", "3"), true, "NoAcceptedTermsOfService"},
        {R"({"termsOfUse":{}})", true, "NoAcceptedTermsOfService"},
        {R"({"__type":"x#Other","message":"m"})", false, "DraveloError"},
    };
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
    CustomerInfo::commitChanges();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CustomerInfo::clearAllExceptions();
        CustomerInfo::commitChanges();
        logs->clear();
        Dravelo::applyTermsOfUseResponse(answerOf(c.body));
        EXPECT_EQ(raised("InvalidTermsOfServiceException"), c.invalid);
        EXPECT_EQ(logs->withEvent(c.event).size(), 1u);
        // No terms answer changes the authentication state.
        EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
    }
    // The lambda runs at once and repeats the different-version case with fresh logs, so that the
    // logged version fields can be checked.
    const auto different = [&] {
        logs->clear();
        Dravelo::applyTermsOfUseResponse(answerOf(terms(R"("acceptedTermsOfUse":{"version":"2"})", "3")));
        return logs->withEvent("InvalidTermsOfService");
    }();
    ASSERT_EQ(different.size(), 1u);
    EXPECT_EQ(different[0].field("acceptedVersion"), TestSupport::asFieldValue("2"));
    EXPECT_EQ(different[0].field("currentVersion"), TestSupport::asFieldValue("3"));
}

} // namespace
