// The customer record of a process: its properties and their change topics, commits, sign-out, the
// device id, the stored archive in a real LevelDB and the value mirrored between the processes. The
// render process is played by the test over the real pipe, or is a second copy of this test program;
// a restart is a first copy that ran and ended before.
#include "services/CustomerInfo.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/archive/text_wiarchive.hpp>
#include <boost/archive/text_woarchive.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/SentValues.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Deployment.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinPipe.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

extern char** environ;

// The record's archive written and read independently of the program: every field, gated by the class
// version; narrow texts are bytes in the byte archive and one wide character per byte in the wide one.
namespace ArchiveForm {

using TextSet = std::set<std::string>;

template <class Archive> void bytes(Archive& archive, std::string& text)
{
    archive& text;
}

std::wstring widened(const std::string& text)
{
    std::wstring wide;
    for (const char byte : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    return wide;
}

std::string narrowed(const std::wstring& wide)
{
    std::string text;
    for (const wchar_t unit : wide)
        text.push_back(static_cast<char>(unit));
    return text;
}

void bytes(boost::archive::text_woarchive& archive, std::string& text)
{
    const std::wstring wide = widened(text);
    archive << wide;
}

void bytes(boost::archive::text_wiarchive& archive, std::string& text)
{
    std::wstring wide;
    archive >> wide;
    text = narrowed(wide);
}

template <class Archive> void byteSet(Archive& archive, TextSet& texts)
{
    archive& texts;
}

void byteSet(boost::archive::text_woarchive& archive, TextSet& texts)
{
    std::set<std::wstring> wide;
    for (const std::string& text : texts)
        wide.insert(widened(text));
    archive << wide;
}

void byteSet(boost::archive::text_wiarchive& archive, TextSet& texts)
{
    std::set<std::wstring> wide;
    archive >> wide;
    texts.clear();
    for (const std::wstring& text : wide)
        texts.insert(narrowed(text));
}

// The record's defaults.
struct Fields {
    std::string customerId = "notSignedIn";
    std::string marketplaceId, deviceId, deviceTokenId, authenticationUrl, accountStatus, countryOfResidence, name;
    bool isInternal = false, migrationCandidate = false, premiumAccount = false, ovaloAccount = false,
         subscriptionAccount = false, ovaloTrialEligibility = false, showOvaloUX = false,
         subscriptionPlaybackAccess = false, subscriptionTrialEligibility = false, showSubscriptionUX = false;
    std::int32_t maxTrackCount = 0;
    std::int32_t state = 7;
    TextSet exceptions;
    std::string subscriptionPlanName, deviceAuthStatus;
    std::int32_t totalTrackCount = 0;
    std::string ovaloPricing, nonOvaloPricing, currencyType, familyPricing;
    bool familyAvailable = false, familyTrialEligibility = false;
    std::string musicTerritory, storageRealm;
    TextSet languages;
    bool previouslySet = false, accountVerified = false, explicitFilter = false;
    std::int32_t afterTheLastField = 0; // written only by class version 13
};

template <int Version> struct Record {
    Fields& f;

    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        if (version < 2)
            return;
        bytes(archive, f.customerId);
        bytes(archive, f.marketplaceId);
        bytes(archive, f.deviceId);
        bytes(archive, f.deviceTokenId);
        bytes(archive, f.authenticationUrl);
        bytes(archive, f.accountStatus);
        bytes(archive, f.countryOfResidence);
        bytes(archive, f.name);
        archive& f.isInternal& f.migrationCandidate& f.premiumAccount& f.ovaloAccount& f.subscriptionAccount;
        archive& f.ovaloTrialEligibility& f.showOvaloUX& f.subscriptionPlaybackAccess& f.subscriptionTrialEligibility;
        archive& f.showSubscriptionUX& f.maxTrackCount& f.state;
        byteSet(archive, f.exceptions);
        if (version >= 3)
            bytes(archive, f.subscriptionPlanName);
        if (version >= 4)
            bytes(archive, f.deviceAuthStatus);
        if (version >= 5)
            archive& f.totalTrackCount;
        if (version >= 6) {
            bytes(archive, f.ovaloPricing);
            bytes(archive, f.nonOvaloPricing);
            bytes(archive, f.currencyType);
        }
        if (version >= 7) {
            bytes(archive, f.familyPricing);
            archive& f.familyAvailable& f.familyTrialEligibility;
        }
        if (version >= 8) {
            bytes(archive, f.musicTerritory);
            bytes(archive, f.storageRealm);
        }
        if (version >= 9)
            byteSet(archive, f.languages);
        if (version >= 10)
            archive& f.previouslySet;
        if (version >= 11)
            archive& f.accountVerified;
        if (version >= 12)
            archive& f.explicitFilter;
        if (version >= 13)
            archive& f.afterTheLastField;
    }
};

} // namespace ArchiveForm

namespace boost {
namespace serialization {

template <int Version> struct version<ArchiveForm::Record<Version>> {
    typedef mpl::int_<Version> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = Version);
};

template <int Version> struct tracking_level<ArchiveForm::Record<Version>> {
    typedef mpl::integral_c_tag tag;
    typedef mpl::int_<track_never> type;
    BOOST_STATIC_CONSTANT(int, value = track_never);
};

} // namespace serialization
} // namespace boost

namespace {

using namespace std::chrono_literals;
using ArchiveForm::Fields;
using Foundation::StringImpl;
using Kelvra::CustomerInfo;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;
using TestSupport::eventually;
using TextSet = CustomerInfo::TextSet;

const StorageKey recordKey("*", "obj", "CustomerInfo", "info");
const char* const valueMessageName = "CrossProcessObject_CustomerInfo";
const char* const refreshMessageName = "CrossProcessObject_Refresh_CustomerInfo";
const char* const markerName = "CustomerInfoTest_Marker";
const char* const childSwitch = "ORVANE_TEST_CUSTOMER_CHILD";
const char* const storageFolderSwitch = "ORVANE_TEST_CUSTOMER_STORAGE";
const std::string joseZoe = "Jos\xc3\xa9 Zo\xc3\xab";

std::string marketplaceOf(const char16_t* store)
{
    return Foundation::toUtf8(Kelvra::Deployment::store(store).marketplaceId);
}

std::string urlOn(const char16_t* store)
{
    return "https://" + Foundation::toUtf8(Kelvra::Deployment::store(store).productionHost) + "/signin?x=1";
}

template <int Version> std::vector<char> binaryArchive(Fields fields)
{
    StorageItem item(recordKey);
    const ArchiveForm::Record<Version> record{fields};
    item.saveObject(record);
    return item.data();
}

Fields fromBinary(const std::vector<char>& data)
{
    Fields fields;
    ArchiveForm::Record<12> record{fields};
    StorageItem(recordKey, data).loadObject(record);
    return fields;
}

StringImpl wideArchive(Fields fields)
{
    std::wostringstream text;
    {
        boost::archive::text_woarchive archive(text);
        const ArchiveForm::Record<12> record{fields};
        archive << record;
    }
    const std::wstring wide = text.str();
    return StringImpl(wide.begin(), wide.end());
}

Fields fromWide(const StringImpl& value)
{
    Fields fields;
    std::wistringstream text(std::wstring(value.begin(), value.end()));
    boost::archive::text_wiarchive archive(text);
    ArchiveForm::Record<12> record{fields};
    archive >> record;
    return fields;
}

// Every field away from its default, texts beyond ASCII among them.
Fields everyField()
{
    Fields f;
    f.customerId = "A1CUSTOMER";
    f.marketplaceId = "STOREDMARKET01";
    f.deviceId = "stored-device-id";
    f.deviceTokenId = "stored-token-id";
    f.authenticationUrl = urlOn(u"UK");
    f.accountStatus = "ACTIVE";
    f.countryOfResidence = "GB";
    f.name = joseZoe;
    f.isInternal = f.migrationCandidate = f.premiumAccount = f.ovaloAccount = f.subscriptionAccount = true;
    f.ovaloTrialEligibility = f.showOvaloUX = f.subscriptionPlaybackAccess = true;
    f.subscriptionTrialEligibility = f.showSubscriptionUX = true;
    f.maxTrackCount = 250000;
    f.state = 5;
    f.exceptions = {"AccountLockedException", "PlaylistEditException"};
    f.subscriptionPlanName = "PLAN_INDIVIDUAL";
    f.deviceAuthStatus = "AUTHORIZED";
    f.totalTrackCount = 1234;
    f.ovaloPricing = "7,99 \xe2\x82\xac";
    f.nonOvaloPricing = "9,99 \xe2\x82\xac";
    f.currencyType = "EUR";
    f.familyPricing = "14,99 \xe2\x82\xac";
    f.familyAvailable = f.familyTrialEligibility = true;
    f.musicTerritory = "GB";
    f.storageRealm = "EUWest";
    f.languages = {"de", "en"};
    f.previouslySet = f.accountVerified = f.explicitFilter = true;
    return f;
}

// The record read through its getters, in the archive's form.
Fields recordNow()
{
    Fields f;
    f.customerId = CustomerInfo::getCustomerId();
    f.marketplaceId = CustomerInfo::getMarketplaceId();
    f.deviceTokenId = CustomerInfo::getDeviceTokenId();
    f.authenticationUrl = CustomerInfo::getAuthenticationUrl();
    f.accountStatus = CustomerInfo::getAccountStatus();
    f.countryOfResidence = CustomerInfo::getCountryOfResidence();
    f.name = CustomerInfo::getName();
    f.isInternal = CustomerInfo::getIsInternal();
    f.migrationCandidate = CustomerInfo::getMigrationCandidate();
    f.premiumAccount = CustomerInfo::getPremiumAccount();
    f.ovaloAccount = CustomerInfo::getOvaloAccount();
    f.subscriptionAccount = CustomerInfo::getSubscriptionAccount();
    f.ovaloTrialEligibility = CustomerInfo::getOvaloTrialEligibility();
    f.showOvaloUX = CustomerInfo::getShowOvaloUX();
    f.subscriptionPlaybackAccess = CustomerInfo::getSubscriptionPlaybackAccess();
    f.subscriptionTrialEligibility = CustomerInfo::getSubscriptionTrialEligibility();
    f.showSubscriptionUX = CustomerInfo::getShowSubscriptionUX();
    f.maxTrackCount = CustomerInfo::getMaxTrackCount();
    f.state = CustomerInfo::getAuthenticationState();
    f.exceptions = CustomerInfo::getExceptions();
    f.subscriptionPlanName = CustomerInfo::getSubscriptionPlanName();
    f.deviceAuthStatus = CustomerInfo::getDeviceAuthStatus();
    f.totalTrackCount = CustomerInfo::getTotalTrackCount();
    f.ovaloPricing = CustomerInfo::getOvaloSubscriptionPricing();
    f.nonOvaloPricing = CustomerInfo::getNonOvaloSubscriptionPricing();
    f.currencyType = CustomerInfo::getCurrencyType();
    f.familyPricing = CustomerInfo::getFamilySubscriptionPricing();
    f.familyAvailable = CustomerInfo::getFamilySubscriptionAvailable();
    f.familyTrialEligibility = CustomerInfo::getFamilySubscriptionTrialEligibility();
    f.musicTerritory = CustomerInfo::getMusicTerritory();
    f.storageRealm = CustomerInfo::getStorageRealm();
    f.languages = CustomerInfo::getPreferredContentLanguages();
    f.previouslySet = CustomerInfo::getPreferredLanguagesPreviouslySet();
    f.accountVerified = CustomerInfo::getAccountVerified();
    f.explicitFilter = CustomerInfo::getEnableExplicitLanguageFilter();
    return f;
}

// Field by field, the device id aside (it is not read through a getter without side effects).
void expectSameFields(const Fields& actual, const Fields& expected)
{
    EXPECT_EQ(actual.customerId, expected.customerId);
    EXPECT_EQ(actual.marketplaceId, expected.marketplaceId);
    EXPECT_EQ(actual.deviceTokenId, expected.deviceTokenId);
    EXPECT_EQ(actual.authenticationUrl, expected.authenticationUrl);
    EXPECT_EQ(actual.accountStatus, expected.accountStatus);
    EXPECT_EQ(actual.countryOfResidence, expected.countryOfResidence);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.isInternal, expected.isInternal);
    EXPECT_EQ(actual.migrationCandidate, expected.migrationCandidate);
    EXPECT_EQ(actual.premiumAccount, expected.premiumAccount);
    EXPECT_EQ(actual.ovaloAccount, expected.ovaloAccount);
    EXPECT_EQ(actual.subscriptionAccount, expected.subscriptionAccount);
    EXPECT_EQ(actual.ovaloTrialEligibility, expected.ovaloTrialEligibility);
    EXPECT_EQ(actual.showOvaloUX, expected.showOvaloUX);
    EXPECT_EQ(actual.subscriptionPlaybackAccess, expected.subscriptionPlaybackAccess);
    EXPECT_EQ(actual.subscriptionTrialEligibility, expected.subscriptionTrialEligibility);
    EXPECT_EQ(actual.showSubscriptionUX, expected.showSubscriptionUX);
    EXPECT_EQ(actual.maxTrackCount, expected.maxTrackCount);
    EXPECT_EQ(actual.state, expected.state);
    EXPECT_EQ(actual.exceptions, expected.exceptions);
    EXPECT_EQ(actual.subscriptionPlanName, expected.subscriptionPlanName);
    EXPECT_EQ(actual.deviceAuthStatus, expected.deviceAuthStatus);
    EXPECT_EQ(actual.totalTrackCount, expected.totalTrackCount);
    EXPECT_EQ(actual.ovaloPricing, expected.ovaloPricing);
    EXPECT_EQ(actual.nonOvaloPricing, expected.nonOvaloPricing);
    EXPECT_EQ(actual.currencyType, expected.currencyType);
    EXPECT_EQ(actual.familyPricing, expected.familyPricing);
    EXPECT_EQ(actual.familyAvailable, expected.familyAvailable);
    EXPECT_EQ(actual.familyTrialEligibility, expected.familyTrialEligibility);
    EXPECT_EQ(actual.musicTerritory, expected.musicTerritory);
    EXPECT_EQ(actual.storageRealm, expected.storageRealm);
    EXPECT_EQ(actual.languages, expected.languages);
    EXPECT_EQ(actual.previouslySet, expected.previouslySet);
    EXPECT_EQ(actual.accountVerified, expected.accountVerified);
    EXPECT_EQ(actual.explicitFilter, expected.explicitFilter);
}

// ---- Published topics

// The topics as they are published, on the publisher's thread, with whether that thread held the
// record's lock at the time.
class TopicLog {
public:
    TopicLog()
    {
        for (const std::string& topic : propertyTopics())
            watch(topic);
        for (int state = 1; state <= 7; ++state)
            watch(CustomerInfo::authenticationStateEventName(state));
        for (const char* name : {"AccountLockedException", "AccountNotFoundException", "PlaylistEditException",
                 "MinimizeToTrayOnCloseException", "E0", "E1"})
            watch(CustomerInfo::exceptionEventName(name));
    }

    static std::vector<std::string> propertyTopics()
    {
        std::vector<std::string> topics;
        for (const char* name : {"CustomerId", "MarketPlaceId", "MusicTerritory", "StorageRealm", "DeviceTokenId",
                 "AccountStatus", "CountryOfResidence", "Name", "SubscriptionPlanName", "DeviceAuthStatus",
                 "OvaloSubscriptionPricing", "NonOvaloSubscriptionPricing", "FamilySubscriptionPricing",
                 "CurrencyType", "IsInternal", "MigrationCandidate", "AccountVerified", "PremiumAccount",
                 "OvaloAccount", "SubscriptionAccount", "OvaloTrialEligibility", "ShowOvaloUX",
                 "SubscriptionPlaybackAccess", "FamilySubscriptionAvailable", "SubscriptionTrialEligibility",
                 "FamilySubscriptionTrialEligibility", "ShowSubscriptionUX", "MaxTrackCount", "TotalTrackCount",
                 "PreferredContentLanguages", "PreferredLanguagesPreviouslySet", "EnableExplicitLanguageFilter",
                 "DeviceId", "AuthenticationUrl"})
            topics.push_back(std::string("CustomerInfo.") + name);
        return topics;
    }

    // What was published since the last call, in order.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        std::vector<std::string> topics;
        topics.swap(m_state->topics);
        return topics;
    }

    std::vector<std::string> peek() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->topics;
    }

    bool publishedUnderTheLock() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->underLock;
    }

    // A stored item read while each topic was published, in order.
    void readStoreWhenPublished() { m_state->readStore = true; }
    std::vector<std::optional<std::vector<char>>> storedAtPublish() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->stored;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> topics;
        bool underLock = false;
        std::atomic<bool> readStore{false};
        std::vector<std::optional<std::vector<char>>> stored;
    };

    class Recorder : public Kelvra::Event::Queue {
    public:
        Recorder(std::string topic, std::shared_ptr<State> state)
            : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), Kelvra::Event::FILE_THREAD)
            , m_topic(std::move(topic))
            , m_state(std::move(state))
        {
        }

        void push(const Kelvra::Event::Arguments& arguments) override
        {
            EXPECT_TRUE(arguments.empty()) << m_topic;
            const bool locked = CustomerInfo::instance().lock().isLockedByCurrentThread();
            std::optional<std::vector<char>> stored;
            if (m_state->readStore.load())
                stored = storedItem();
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_state->topics.push_back(m_topic);
            m_state->underLock = m_state->underLock || locked;
            m_state->stored.push_back(stored);
        }
        void flush() override { }

    private:
        std::string m_topic;
        std::shared_ptr<State> m_state;
    };

    void watch(const std::string& topic)
    {
        m_connections.push_back(Kelvra::Event::subscribe(topic, boost::make_shared<Recorder>(topic, m_state)));
    }

public:
    static std::optional<std::vector<char>> storedItem()
    {
        bool exists = false;
        LocalStorage::instance().hasValue(recordKey, [&](const StorageKey&, bool result) { exists = result; });
        if (!exists)
            return std::nullopt;
        std::vector<char> data;
        LocalStorage::instance().getValue(recordKey, [&](const StorageItem& item) { data = item.data(); });
        return data;
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> m_connections;
};

using Topics = std::vector<std::string>;

// ---- The record on its own, in a browser process without storage or pipe

class CustomerInfoTest : public TestSupport::TempHomeTest {
protected:
    TopicLog topics;
};

// One property: how to move it off its default and back, and whether it holds either value.
struct Property {
    std::string topic;
    std::function<void()> setOther;
    std::function<void()> setDefault;
    std::function<bool()> holdsOther;
    std::function<bool()> holdsDefault;
};

Property text(const char* name, void (*set)(const std::string&), std::string (*get)(),
    const std::string& other, const std::string& byDefault = "")
{
    return {std::string("CustomerInfo.") + name, [=] { set(other); }, [=] { set(byDefault); },
        [=] { return get() == other; }, [=] { return get() == byDefault; }};
}

Property flag(const char* name, void (*set)(bool), bool (*get)())
{
    return {std::string("CustomerInfo.") + name, [=] { set(true); }, [=] { set(false); }, [=] { return get(); },
        [=] { return !get(); }};
}

Property count(const char* name, void (*set)(std::int32_t), std::int32_t (*get)())
{
    return {std::string("CustomerInfo.") + name, [=] { set(-7); }, [=] { set(0); }, [=] { return get() == -7; },
        [=] { return get() == 0; }};
}

TEST_F(CustomerInfoTest, EveryPropertyStartsAtItsDefaultAndQueuesItsTopicOnlyWhenItChanges)
{
    const TextSet languages{"fr", "de"};
    const std::vector<Property> properties{
        text("CustomerId", CustomerInfo::setCustomerId, CustomerInfo::getCustomerId, "", "notSignedIn"),
        text("MarketPlaceId", CustomerInfo::setMarketplaceId, CustomerInfo::getMarketplaceId, "M1"),
        text("MusicTerritory", CustomerInfo::setMusicTerritory, CustomerInfo::getMusicTerritory, "DE"),
        text("StorageRealm", CustomerInfo::setStorageRealm, CustomerInfo::getStorageRealm, "EUWest"),
        text("DeviceTokenId", CustomerInfo::setDeviceTokenId, CustomerInfo::getDeviceTokenId, "token-id"),
        text("AccountStatus", CustomerInfo::setAccountStatus, CustomerInfo::getAccountStatus, "LOCKED"),
        text("CountryOfResidence", CustomerInfo::setCountryOfResidence, CustomerInfo::getCountryOfResidence, "FR"),
        text("Name", CustomerInfo::setName, CustomerInfo::getName, joseZoe),
        text("SubscriptionPlanName", CustomerInfo::setSubscriptionPlanName, CustomerInfo::getSubscriptionPlanName,
            "PLAN"),
        text("DeviceAuthStatus", CustomerInfo::setDeviceAuthStatus, CustomerInfo::getDeviceAuthStatus, "OK"),
        text("OvaloSubscriptionPricing", CustomerInfo::setOvaloSubscriptionPricing,
            CustomerInfo::getOvaloSubscriptionPricing, "7,99 \xe2\x82\xac"),
        text("NonOvaloSubscriptionPricing", CustomerInfo::setNonOvaloSubscriptionPricing,
            CustomerInfo::getNonOvaloSubscriptionPricing, "9,99"),
        text("FamilySubscriptionPricing", CustomerInfo::setFamilySubscriptionPricing,
            CustomerInfo::getFamilySubscriptionPricing, "14,99"),
        text("CurrencyType", CustomerInfo::setCurrencyType, CustomerInfo::getCurrencyType, "EUR"),
        flag("IsInternal", CustomerInfo::setIsInternal, CustomerInfo::getIsInternal),
        flag("MigrationCandidate", CustomerInfo::setMigrationCandidate, CustomerInfo::getMigrationCandidate),
        flag("AccountVerified", CustomerInfo::setAccountVerified, CustomerInfo::getAccountVerified),
        flag("PremiumAccount", CustomerInfo::setPremiumAccount, CustomerInfo::getPremiumAccount),
        flag("OvaloAccount", CustomerInfo::setOvaloAccount, CustomerInfo::getOvaloAccount),
        flag("SubscriptionAccount", CustomerInfo::setSubscriptionAccount, CustomerInfo::getSubscriptionAccount),
        flag("OvaloTrialEligibility", CustomerInfo::setOvaloTrialEligibility, CustomerInfo::getOvaloTrialEligibility),
        flag("ShowOvaloUX", CustomerInfo::setShowOvaloUX, CustomerInfo::getShowOvaloUX),
        flag("SubscriptionPlaybackAccess", CustomerInfo::setSubscriptionPlaybackAccess,
            CustomerInfo::getSubscriptionPlaybackAccess),
        flag("FamilySubscriptionAvailable", CustomerInfo::setFamilySubscriptionAvailable,
            CustomerInfo::getFamilySubscriptionAvailable),
        flag("SubscriptionTrialEligibility", CustomerInfo::setSubscriptionTrialEligibility,
            CustomerInfo::getSubscriptionTrialEligibility),
        flag("FamilySubscriptionTrialEligibility", CustomerInfo::setFamilySubscriptionTrialEligibility,
            CustomerInfo::getFamilySubscriptionTrialEligibility),
        flag("ShowSubscriptionUX", CustomerInfo::setShowSubscriptionUX, CustomerInfo::getShowSubscriptionUX),
        count("MaxTrackCount", CustomerInfo::setMaxTrackCount, CustomerInfo::getMaxTrackCount),
        count("TotalTrackCount", CustomerInfo::setTotalTrackCount, CustomerInfo::getTotalTrackCount),
        {"CustomerInfo.PreferredContentLanguages", [&] { CustomerInfo::setPreferredContentLanguages(languages); },
            [] { CustomerInfo::setPreferredContentLanguages({}); },
            [&] { return CustomerInfo::getPreferredContentLanguages() == languages; },
            [] { return CustomerInfo::getPreferredContentLanguages().empty(); }},
        flag("PreferredLanguagesPreviouslySet", CustomerInfo::setPreferredLanguagesPreviouslySet,
            CustomerInfo::getPreferredLanguagesPreviouslySet),
        flag("EnableExplicitLanguageFilter", CustomerInfo::setEnableExplicitLanguageFilter,
            CustomerInfo::getEnableExplicitLanguageFilter),
    };
    for (const Property& property : properties)
        EXPECT_TRUE(property.holdsDefault()) << property.topic;
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);
    EXPECT_EQ(CustomerInfo::getAuthenticationStateName(), "pending");
    EXPECT_EQ(CustomerInfo::getAuthenticationUrl(), "");
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());

    for (const Property& property : properties) {
        SCOPED_TRACE(property.topic);
        property.setDefault();
        CustomerInfo::commitChanges();
        EXPECT_EQ(topics.take(), Topics{}) << "the default again changes nothing";

        property.setOther();
        property.setOther();
        CustomerInfo::commitChanges();
        EXPECT_TRUE(property.holdsOther());
        EXPECT_EQ(topics.take(), Topics{property.topic});

        property.setOther();
        CustomerInfo::commitChanges();
        EXPECT_EQ(topics.take(), Topics{});

        property.setDefault();
        CustomerInfo::commitChanges();
        EXPECT_TRUE(property.holdsDefault());
        EXPECT_EQ(topics.take(), Topics{property.topic});
    }
    EXPECT_FALSE(topics.publishedUnderTheLock());
}

TEST_F(CustomerInfoTest, CommitPublishesEachQueuedTopicOnceInAscendingOrderAfterTheLock)
{
    CustomerInfo::setCustomerId("cust-1");
    CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    CustomerInfo::setAccountStatus("ACTIVE");
    CustomerInfo::setCustomerId("cust-2");
    EXPECT_EQ(topics.peek(), Topics{}) << "setters publish nothing";

    CustomerInfo::commitChanges();

    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.AccountStatus", "CustomerInfo.AuthenticationState.signedIn",
                                 "CustomerInfo.CustomerId"}));
    EXPECT_FALSE(topics.publishedUnderTheLock());
    EXPECT_EQ(CustomerInfo::getCustomerId(), "cust-2");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});
}

TEST_F(CustomerInfoTest, StatesHaveTheirNamesAndEachChangeQueuesTheNewStatesTopic)
{
    const std::pair<int, const char*> names[] = {{1, "none"}, {2, "signedIn"}, {3, "deviceRegistered"},
        {4, "authFlowFailed"}, {5, "authFinished"}, {6, "signedOut"}, {7, "pending"}, {0, "none"}, {8, "none"},
        {-1, "none"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(CustomerInfo::authenticationStateName(state), name) << state;
        EXPECT_EQ(CustomerInfo::authenticationStateEventName(state), std::string("CustomerInfo.AuthenticationState.") + name);
    }
    EXPECT_EQ(CustomerInfo::None, 1);

    // Away and back before a commit: both topics although the state ends where it began.
    CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    CustomerInfo::setAuthenticationState(CustomerInfo::Pending);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(),
        (Topics{"CustomerInfo.AuthenticationState.pending", "CustomerInfo.AuthenticationState.signedIn"}));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);

    CustomerInfo::setAuthenticationState(CustomerInfo::Pending);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});

    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.AuthenticationState.authFlowFailed"});
    EXPECT_EQ(CustomerInfo::getAuthenticationStateName(), "authFlowFailed");
}

TEST_F(CustomerInfoTest, ExceptionsQueueTheirTopicOnRaiseAndClearButNotOnClearingAll)
{
    const std::string locked = "AccountLockedException";
    const std::string lockedTopic = CustomerInfo::exceptionEventName(locked);
    EXPECT_EQ(lockedTopic, "CustomerInfo.Exception.AccountLockedException");

    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException("");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{lockedTopic});
    EXPECT_TRUE(CustomerInfo::hasException(locked));
    EXPECT_FALSE(CustomerInfo::hasException(""));
    EXPECT_EQ(CustomerInfo::getExceptions(), TextSet{locked});

    CustomerInfo::clearException("PlaylistEditException");
    CustomerInfo::clearException("");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{}) << "clearing an absent name changes nothing";

    CustomerInfo::clearException(locked);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{lockedTopic}) << "one topic for raising and clearing";
    EXPECT_FALSE(CustomerInfo::hasException(locked));

    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException("PlaylistEditException");
    CustomerInfo::commitChanges();
    topics.take();
    CustomerInfo::clearAllExceptions();
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
}

TEST_F(CustomerInfoTest, PredicatesAndTheLanguagesText)
{
    const std::pair<const char*, bool> ids[] = {
        {"notSignedIn", false}, {"", true}, {"A1", true}, {"notSignedIn ", true}, {"NOTSIGNEDIN", true}};
    for (const auto& [id, valid] : ids) {
        CustomerInfo::setCustomerId(id);
        EXPECT_EQ(CustomerInfo::hasValidCustomerId(), valid) << '"' << id << '"';
    }

    struct Account {
        const char* customerId;
        const char* marketplaceId;
        const char* territory;
        bool verified;
        bool complete;
    };
    const Account accounts[] = {
        {"A1", "M1", "DE", true, true},
        {"", "M1", "DE", true, true},
        {"notSignedIn", "M1", "DE", true, false},
        {"A1", "", "DE", true, false},
        {"A1", "M1", "", true, false},
        {"A1", "M1", "DE", false, false},
    };
    for (const Account& account : accounts) {
        CustomerInfo::setCustomerId(account.customerId);
        CustomerInfo::setMarketplaceId(account.marketplaceId);
        CustomerInfo::setMusicTerritory(account.territory);
        CustomerInfo::setAccountVerified(account.verified);
        EXPECT_EQ(CustomerInfo::hasValidMarketplaceId(), std::string(account.marketplaceId) != "");
        EXPECT_EQ(CustomerInfo::hasValidUruduTerritory(), std::string(account.territory) != "");
        EXPECT_EQ(CustomerInfo::hasVerifiedAccount(), account.complete)
            << account.customerId << "|" << account.marketplaceId << "|" << account.territory << "|" << account.verified;
    }

    const std::pair<TextSet, const char*> languages[] = {
        {{}, ""}, {{"en"}, "en"}, {{"en", "de"}, "de,en"}, {{"fr", "de", "en-GB"}, "de,en-GB,fr"}};
    for (const auto& [set, textForm] : languages) {
        CustomerInfo::setPreferredContentLanguages(set);
        EXPECT_EQ(CustomerInfo::getPreferredContentLanguagesText(), textForm);
    }
}

TEST_F(CustomerInfoTest, AuthenticationUrlSetsTheMarketplaceOfItsHost)
{
    struct Step {
        std::string url;
        std::string marketplaceId;
        Topics topics;
    };
    const std::string us = marketplaceOf(u"US");
    const std::string uk = marketplaceOf(u"UK");
    const Step steps[] = {
        {urlOn(u"UK"), uk, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {urlOn(u"UK"), uk, {}},
        {"https://music.orvane-uk.example/other", uk, {"CustomerInfo.AuthenticationUrl"}},
        {"https://unknown-host.example/signin", us, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {urlOn(u"DE"), marketplaceOf(u"DE"), {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {"not a url", us, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {"", us, {"CustomerInfo.AuthenticationUrl"}},
    };
    ASSERT_NE(us, uk);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.url);
        CustomerInfo::setAuthenticationUrl(step.url);
        CustomerInfo::commitChanges();
        EXPECT_EQ(CustomerInfo::getAuthenticationUrl(), step.url);
        EXPECT_EQ(CustomerInfo::getMarketplaceId(), step.marketplaceId);
        EXPECT_EQ(topics.take(), step.topics);
    }
}

TEST_F(CustomerInfoTest, DeviceTypeIsTheDeploymentsFourteenCapitalsAndDigits)
{
    const std::string type = CustomerInfo::getDeviceType();
    ASSERT_EQ(type.size(), 14u);
    for (const char c : type)
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << type;
    EXPECT_EQ(type, Foundation::toUtf8(Kelvra::Deployment::deviceType()));
    EXPECT_EQ(CustomerInfo::getDeviceType(), type);
}

TEST_F(CustomerInfoTest, SignOutResetsTheCustomersFieldsAndKeepsTheRest)
{
    Fields before = everyField();
    CustomerInfo::setCustomerId(before.customerId);
    CustomerInfo::setAuthenticationUrl(before.authenticationUrl);
    CustomerInfo::setDeviceTokenId(before.deviceTokenId);
    CustomerInfo::setAccountStatus(before.accountStatus);
    CustomerInfo::setCountryOfResidence(before.countryOfResidence);
    CustomerInfo::setName(before.name);
    CustomerInfo::setIsInternal(true);
    CustomerInfo::setMigrationCandidate(true);
    CustomerInfo::setAccountVerified(true);
    CustomerInfo::setPremiumAccount(true);
    CustomerInfo::setOvaloAccount(true);
    CustomerInfo::setSubscriptionAccount(true);
    CustomerInfo::setOvaloTrialEligibility(true);
    CustomerInfo::setShowOvaloUX(true);
    CustomerInfo::setSubscriptionPlaybackAccess(true);
    CustomerInfo::setFamilySubscriptionAvailable(true);
    CustomerInfo::setSubscriptionTrialEligibility(true);
    CustomerInfo::setFamilySubscriptionTrialEligibility(true);
    CustomerInfo::setShowSubscriptionUX(true);
    CustomerInfo::setMaxTrackCount(before.maxTrackCount);
    CustomerInfo::setTotalTrackCount(before.totalTrackCount);
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
    CustomerInfo::setSubscriptionPlanName(before.subscriptionPlanName);
    CustomerInfo::setDeviceAuthStatus(before.deviceAuthStatus);
    CustomerInfo::setOvaloSubscriptionPricing(before.ovaloPricing);
    CustomerInfo::setNonOvaloSubscriptionPricing(before.nonOvaloPricing);
    CustomerInfo::setFamilySubscriptionPricing(before.familyPricing);
    CustomerInfo::setCurrencyType(before.currencyType);
    CustomerInfo::setMusicTerritory(before.musicTerritory);
    CustomerInfo::setStorageRealm(before.storageRealm);
    CustomerInfo::setPreferredContentLanguages(before.languages);
    CustomerInfo::setPreferredLanguagesPreviouslySet(true);
    CustomerInfo::setEnableExplicitLanguageFilter(true);
    CustomerInfo::raiseException("AccountLockedException");
    const std::string deviceId = CustomerInfo::getDeviceId();
    CustomerInfo::commitChanges();
    topics.take();
    const Fields kept = recordNow();

    CustomerInfo::signOut();

    Fields expected = kept;
    expected.customerId = "notSignedIn";
    expected.deviceTokenId = expected.name = expected.musicTerritory = "";
    expected.isInternal = expected.migrationCandidate = expected.accountVerified = expected.premiumAccount = false;
    expected.ovaloAccount = expected.subscriptionAccount = expected.ovaloTrialEligibility = false;
    expected.showOvaloUX = expected.subscriptionPlaybackAccess = expected.familyAvailable = false;
    expected.subscriptionTrialEligibility = expected.familyTrialEligibility = expected.showSubscriptionUX = false;
    expected.previouslySet = expected.explicitFilter = false;
    expected.maxTrackCount = expected.totalTrackCount = 0;
    expected.state = CustomerInfo::SignedOut;
    expected.languages.clear();
    expected.exceptions.clear();
    expectSameFields(recordNow(), expected);
    EXPECT_EQ(CustomerInfo::getMarketplaceId(), marketplaceOf(u"UK"));
    EXPECT_EQ(CustomerInfo::getAccountStatus(), "ACTIVE");
    EXPECT_EQ(CustomerInfo::getDeviceId(), deviceId);

    // Committed by the sign-out itself: every reset field's topic, clearing the exceptions none.
    const Topics expectedTopics{"CustomerInfo.AccountVerified", "CustomerInfo.AuthenticationState.signedOut",
        "CustomerInfo.CustomerId", "CustomerInfo.DeviceTokenId", "CustomerInfo.EnableExplicitLanguageFilter",
        "CustomerInfo.FamilySubscriptionAvailable", "CustomerInfo.FamilySubscriptionTrialEligibility",
        "CustomerInfo.IsInternal", "CustomerInfo.MaxTrackCount", "CustomerInfo.MigrationCandidate",
        "CustomerInfo.MusicTerritory", "CustomerInfo.Name", "CustomerInfo.OvaloAccount",
        "CustomerInfo.OvaloTrialEligibility", "CustomerInfo.PreferredContentLanguages",
        "CustomerInfo.PreferredLanguagesPreviouslySet", "CustomerInfo.PremiumAccount", "CustomerInfo.ShowOvaloUX",
        "CustomerInfo.ShowSubscriptionUX", "CustomerInfo.SubscriptionAccount",
        "CustomerInfo.SubscriptionPlaybackAccess", "CustomerInfo.SubscriptionTrialEligibility",
        "CustomerInfo.TotalTrackCount"};
    EXPECT_EQ(topics.take(), expectedTopics);
    EXPECT_FALSE(topics.publishedUnderTheLock());
}

} // namespace
