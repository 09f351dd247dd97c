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

// Declared so runChild can hand this process's whole environment, including the two switches it
// has just set, to posix_spawn.
extern char** environ;

// The record's archive written and read independently of the program: every field, gated by the class
// version; narrow texts are bytes in the byte archive and one wide character per byte in the wide one.
namespace ArchiveForm {

using TextSet = std::set<std::string>;

// The generic overload serves any archive other than the two wide text archives, such as the one
// StorageItem uses, and there the string's bytes go in unchanged. For the wide archives, the
// exact-match non-template overloads below are chosen over this template.
template <class Archive> void bytes(Archive& archive, std::string& text)
{
    archive& text;
}

// Each byte becomes one wide character in 0..255. Going through unsigned char keeps a byte such as
// 0xC3 at 195 instead of sign-extending it to a negative value where char is signed.
std::wstring widened(const std::string& text)
{
    std::wstring wide;
    for (const char byte : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    return wide;
}

// This is the inverse of widened and keeps only the low 8 bits of each unit. Units made by widened
// come back as the original bytes; a unit above 255 would lose its high bits.
std::string narrowed(const std::wstring& wide)
{
    std::string text;
    for (const wchar_t unit : wide)
        text.push_back(static_cast<char>(unit));
    return text;
}

// The wide text archive takes a std::wstring, so the text is widened byte by byte before it is
// written.
void bytes(boost::archive::text_woarchive& archive, std::string& text)
{
    const std::wstring wide = widened(text);
    archive << wide;
}

// Reads the wide string the matching save wrote and narrows it back to the original bytes.
void bytes(boost::archive::text_wiarchive& archive, std::string& text)
{
    std::wstring wide;
    archive >> wide;
    text = narrowed(wide);
}

// Same split as bytes: other archives take the set of narrow strings as it is.
template <class Archive> void byteSet(Archive& archive, TextSet& texts)
{
    archive& texts;
}

// Each element is widened and the widened set is written, so every text in the set keeps its bytes
// in the wide form.
void byteSet(boost::archive::text_woarchive& archive, TextSet& texts)
{
    std::set<std::wstring> wide;
    for (const std::string& text : texts)
        wide.insert(widened(text));
    archive << wide;
}

// The target set is cleared first, so a read replaces the earlier contents instead of adding to
// them.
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
    // This is the same default the first test expects from the record. hasValidCustomerId is false
    // only for exactly this text.
    std::string customerId = "notSignedIn";
    std::string marketplaceId, deviceId, deviceTokenId, authenticationUrl, accountStatus, countryOfResidence, name;
    bool isInternal = false, migrationCandidate = false, premiumAccount = false, ovaloAccount = false,
         subscriptionAccount = false, ovaloTrialEligibility = false, showOvaloUX = false,
         subscriptionPlaybackAccess = false, subscriptionTrialEligibility = false, showSubscriptionUX = false;
    std::int32_t maxTrackCount = 0;
    // 7 is the pending state in the state-name table tested below; it is also the value a load
    // puts back.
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

// Holds a Fields by non-const reference, so the same field list can be saved at any class version.
// Version only feeds the boost version trait below, and serialize gets it back as its version
// argument.
template <int Version> struct Record {
    Fields& f;

    // On save, version is the trait's Version. On load, it is the version found in the archive, so
    // Record<12> reads every older record and also a version-13 one. Fields that a version lacks
    // keep whatever the Fields held before the call.
    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        // Versions 0 and 1 carry no fields, so such a record saves and loads an empty body and
        // every field keeps its default.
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
        // Booleans and counts go through the archive's own operator, with no widening.
        archive& f.isInternal& f.migrationCandidate& f.premiumAccount& f.ovaloAccount& f.subscriptionAccount;
        archive& f.ovaloTrialEligibility& f.showOvaloUX& f.subscriptionPlaybackAccess& f.subscriptionTrialEligibility;
        archive& f.showSubscriptionUX& f.maxTrackCount& f.state;
        byteSet(archive, f.exceptions);
        // Each later version only appends fields after the earlier ones. The archive is
        // positional, so moving a line changes what every later field reads back.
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

// A partial specialization lets each Record<Version> report its own Version as its boost class
// version, so binaryArchive<5> writes a version-5 record.
template <int Version> struct version<ArchiveForm::Record<Version>> {
    typedef mpl::int_<Version> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = Version);
};

// Turns off boost object tracking for every Record instantiation, so no object id or
// back-reference is written for the wrapper and each save writes its fields in full.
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

// The storage key of the record's item; every read, write and purge of the stored record in these
// tests goes through it.
const StorageKey recordKey("*", "obj", "CustomerInfo", "info");
// The message that carries the record's wide archive text as the "value" string of the dictionary
// at argument 0.
const char* const valueMessageName = "CrossProcessObject_CustomerInfo";
// A process sends this to ask for the current value; the browser answers with a valueMessageName
// message, as the refresh test checks.
const char* const refreshMessageName = "CrossProcessObject_Refresh_CustomerInfo";
// Handed to IpcTest::sentValues together with the value message name whenever the tests read what
// was sent down the pipe.
const char* const markerName = "CustomerInfoTest_Marker";
// The environment variable that tells a spawned copy of this program which role
// CustomerInfoChild.Run plays; when it is unset, that test skips.
const char* const childSwitch = "ORVANE_TEST_CUSTOMER_CHILD";
// The environment variable that carries the parent's storage folder, so the writer child opens the
// same LevelDB the parent opens after it.
const char* const storageFolderSwitch = "ORVANE_TEST_CUSTOMER_STORAGE";
// Multi-byte UTF-8 text, used to check that names survive the per-byte widening, the pipe and the
// store unchanged.
const std::string joseZoe = "Jos\xc3\xa9 Zo\xc3\xab";

// The deployment's marketplace id for a store code, in UTF-8, used as the expected marketplace
// after a URL on that store's host.
std::string marketplaceOf(const char16_t* store)
{
    return Foundation::toUtf8(Kelvra::Deployment::store(store).marketplaceId);
}

// A sign-in URL on the store's production host. Setting it as the authentication URL moves the
// marketplace to that store's, as the URL test shows.
std::string urlOn(const char16_t* store)
{
    return "https://" + Foundation::toUtf8(Kelvra::Deployment::store(store).productionHost) + "/signin?x=1";
}

// Saves the fields at class version Version through a StorageItem under recordKey and returns the
// bytes that put() stores. Fields is taken by value so the Record's non-const reference binds to a
// local copy.
template <int Version> std::vector<char> binaryArchive(Fields fields)
{
    StorageItem item(recordKey);
    const ArchiveForm::Record<Version> record{fields};
    item.saveObject(record);
    return item.data();
}

// Loads with Record<12>, whose serialize runs at the version stored in the data. Fields that
// version lacks keep the Fields defaults.
Fields fromBinary(const std::vector<char>& data)
{
    Fields fields;
    ArchiveForm::Record<12> record{fields};
    StorageItem(recordKey, data).loadObject(record);
    return fields;
}

// Builds the text the pipe carries. The archive lives in the inner block, so it has finished
// writing, destructor included, before str() takes the text.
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

// Parses a mirrored value with Record<12>. The boost text archive throws if the header or a field
// cannot be read, so this is used only on values expected to parse.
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
    // With this URL stored, a load replaces STOREDMARKET01 by the UK marketplace, as
    // expectedAfterLoad computes.
    f.authenticationUrl = urlOn(u"UK");
    f.accountStatus = "ACTIVE";
    f.countryOfResidence = "GB";
    f.name = joseZoe;
    f.isInternal = f.migrationCandidate = f.premiumAccount = f.ovaloAccount = f.subscriptionAccount = true;
    f.ovaloTrialEligibility = f.showOvaloUX = f.subscriptionPlaybackAccess = true;
    f.subscriptionTrialEligibility = f.showSubscriptionUX = true;
    f.maxTrackCount = 250000;
    // 5 is authFinished in the state table; a load does not keep it and puts back the default 7.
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
    // deviceId stays at its default here. In a browser process the first getDeviceId commits and
    // publishes the id, so reading it would add a topic and a sent value.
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
    // The state is read as a plain int, so it compares against the Fields default of 7 and the
    // enum values alike.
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
    // afterTheLastField is not compared either, so a record read from a version-13 archive matches
    // an expectation built for version 12.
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
    // Subscribes one Recorder to each property topic, to the topics of states 1 to 7 and to the
    // exception topics these tests raise, including E0 and E1 from the thread test. A topic
    // outside these lists is never logged.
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

    // Every topic is the property name prefixed with "CustomerInfo.", spelled exactly as the
    // record publishes it, including "MarketPlaceId".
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
        // Swapping under the mutex empties the log atomically, so a topic published during the
        // call lands in this batch or the next and is never lost. Only topics are reset; underLock
        // and stored keep growing for the fixture's lifetime.
        std::lock_guard<std::mutex> guard(m_state->mutex);
        std::vector<std::string> topics;
        topics.swap(m_state->topics);
        return topics;
    }

    // Copies without clearing, so eventually() can poll for arrivals without taking the topics a
    // later take() checks.
    std::vector<std::string> peek() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->topics;
    }

    // True if any publish so far ran on a thread holding the record's lock; it is never reset, so
    // one false result covers every publish the fixture saw.
    bool publishedUnderTheLock() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->underLock;
    }

    // A stored item read while each topic was published, in order.
    void readStoreWhenPublished() { m_state->readStore = true; }
    // One entry per published topic, in publish order. An entry is nullopt when reading was off at
    // that moment or when no item existed under recordKey.
    std::vector<std::optional<std::vector<char>>> storedAtPublish() const
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        return m_state->stored;
    }

private:
    // Shared by the log and every Recorder through shared_ptr, so the state lives as long as any
    // Recorder still holds it.
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> topics;
        bool underLock = false;
        // Atomic because push reads it without taking the mutex.
        std::atomic<bool> readStore{false};
        std::vector<std::optional<std::vector<char>>> stored;
    };

    // An event queue subscribed to one topic. Its queue slot does nothing; push is overridden so
    // each topic is recorded on the thread that publishes it.
    class Recorder : public Kelvra::Event::Queue {
    public:
        Recorder(std::string topic, std::shared_ptr<State> state)
            : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), Kelvra::Event::FILE_THREAD)
            , m_topic(std::move(topic))
            , m_state(std::move(state))
        {
        }

        // The lock check and the storage read happen before the log's mutex is taken, so the mutex
        // is never held while calling into the record or the storage. Every topic is expected to
        // carry no arguments.
        void push(const Kelvra::Event::Arguments& arguments) override
        {
            EXPECT_TRUE(arguments.empty()) << m_topic;
            // Tells whether the publishing thread still holds the record's lock, which the tests
            // expect never to happen.
            const bool locked = CustomerInfo::instance().lock().isLockedByCurrentThread();
            std::optional<std::vector<char>> stored;
            if (m_state->readStore.load())
                stored = storedItem();
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_state->topics.push_back(m_topic);
            // Sticky OR: one publish under the lock marks the whole log.
            m_state->underLock = m_state->underLock || locked;
            m_state->stored.push_back(stored);
        }
        void flush() override { }

    private:
        std::string m_topic;
        std::shared_ptr<State> m_state;
    };

    // The connection is kept in m_connections for the log's lifetime.
    void watch(const std::string& topic)
    {
        m_connections.push_back(Kelvra::Event::subscribe(topic, boost::make_shared<Recorder>(topic, m_state)));
    }

public:
    // Returns nullopt when no item exists under recordKey, otherwise the item's bytes. exists and
    // data are locals captured by reference and read right after each call, so both storage
    // callbacks must have run before their calls return.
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
    // Declared before m_connections, so the connections are destroyed before the log's reference
    // to the state.
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> m_connections;
};

using Topics = std::vector<std::string>;

// ---- The record on its own, in a browser process without storage or pipe

class CustomerInfoTest : public TestSupport::TempHomeTest {
protected:
    // Built with the fixture before the test body runs, so its subscriptions exist before the
    // test's first setter.
    TopicLog topics;
};

// One property: how to move it off its default and back, and whether it holds either value.
struct Property {
    // The single topic that changing this property is expected to publish.
    std::string topic;
    std::function<void()> setOther;
    std::function<void()> setDefault;
    std::function<bool()> holdsOther;
    std::function<bool()> holdsDefault;
};

// setOther and setDefault set the two given values. byDefault is empty except for CustomerId,
// whose default is "notSignedIn" and whose other value is the empty text.
Property text(const char* name, void (*set)(const std::string&), std::string (*get)(),
    const std::string& other, const std::string& byDefault = "")
{
    return {std::string("CustomerInfo.") + name, [=] { set(other); }, [=] { set(byDefault); },
        [=] { return get() == other; }, [=] { return get() == byDefault; }};
}

// The other value is true and the default false.
Property flag(const char* name, void (*set)(bool), bool (*get)())
{
    return {std::string("CustomerInfo.") + name, [=] { set(true); }, [=] { set(false); }, [=] { return get(); },
        [=] { return !get(); }};
}

// -7 is the other value; the holdsOther check expects a negative count to be kept exactly as
// given.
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
    // Before any setter runs, each property holds its default.
    for (const Property& property : properties)
        EXPECT_TRUE(property.holdsDefault()) << property.topic;
    // In a fresh record the state is Pending, the URL is empty and there are no exceptions, none
    // of which the property list covers.
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);
    EXPECT_EQ(CustomerInfo::getAuthenticationStateName(), "pending");
    EXPECT_EQ(CustomerInfo::getAuthenticationUrl(), "");
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());

    for (const Property& property : properties) {
        SCOPED_TRACE(property.topic);
        // Setting the value a property already has queues nothing, so the commit publishes
        // nothing.
        property.setDefault();
        CustomerInfo::commitChanges();
        EXPECT_EQ(topics.take(), Topics{}) << "the default again changes nothing";

        // Two sets of the same new value before one commit publish the topic once.
        property.setOther();
        property.setOther();
        CustomerInfo::commitChanges();
        EXPECT_TRUE(property.holdsOther());
        EXPECT_EQ(topics.take(), Topics{property.topic});

        // Setting the value it already holds after the commit queues nothing again.
        property.setOther();
        CustomerInfo::commitChanges();
        EXPECT_EQ(topics.take(), Topics{});

        // Going back to the default is a change like any other and publishes the topic.
        property.setDefault();
        CustomerInfo::commitChanges();
        EXPECT_TRUE(property.holdsDefault());
        EXPECT_EQ(topics.take(), Topics{property.topic});
    }
    // Checked after every property has published twice: no topic was published on a thread holding
    // the record's lock.
    EXPECT_FALSE(topics.publishedUnderTheLock());
}

TEST_F(CustomerInfoTest, CommitPublishesEachQueuedTopicOnceInAscendingOrderAfterTheLock)
{
    // Setters only queue; CustomerId is set twice, so at the commit it holds cust-2 and has one
    // queued topic.
    CustomerInfo::setCustomerId("cust-1");
    CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    CustomerInfo::setAccountStatus("ACTIVE");
    CustomerInfo::setCustomerId("cust-2");
    EXPECT_EQ(topics.peek(), Topics{}) << "setters publish nothing";

    CustomerInfo::commitChanges();

    // Topics come out sorted by name (AccountStatus, AuthenticationState.signedIn, CustomerId),
    // not in setter order, and the twice-set CustomerId appears once.
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.AccountStatus", "CustomerInfo.AuthenticationState.signedIn",
                                 "CustomerInfo.CustomerId"}));
    EXPECT_FALSE(topics.publishedUnderTheLock());
    EXPECT_EQ(CustomerInfo::getCustomerId(), "cust-2");
    // The commit emptied the queue, so a second commit publishes nothing.
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});
}

TEST_F(CustomerInfoTest, StatesHaveTheirNamesAndEachChangeQueuesTheNewStatesTopic)
{
    // States 1 to 7 have their own names, with 1 as "none". Values outside that range, such as 0,
    // 8 and -1, also map to "none".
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
    // Each change queues the new state's topic. Pending then signedIn come out in sorted order,
    // even though the state ends where it began.
    EXPECT_EQ(topics.take(),
        (Topics{"CustomerInfo.AuthenticationState.pending", "CustomerInfo.AuthenticationState.signedIn"}));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);

    // Setting the current state queues nothing.
    CustomerInfo::setAuthenticationState(CustomerInfo::Pending);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});

    // A single change publishes the new state's topic, and the name getter follows the state.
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

    // Raising a name twice queues its topic once. The empty name is ignored: no topic, and
    // hasException("") stays false.
    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException("");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{lockedTopic});
    EXPECT_TRUE(CustomerInfo::hasException(locked));
    EXPECT_FALSE(CustomerInfo::hasException(""));
    EXPECT_EQ(CustomerInfo::getExceptions(), TextSet{locked});

    // Clearing an absent name or the empty name changes nothing and queues nothing.
    CustomerInfo::clearException("PlaylistEditException");
    CustomerInfo::clearException("");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{}) << "clearing an absent name changes nothing";

    // Clearing a raised name publishes the same topic that raising it did.
    CustomerInfo::clearException(locked);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{lockedTopic}) << "one topic for raising and clearing";
    EXPECT_FALSE(CustomerInfo::hasException(locked));

    CustomerInfo::raiseException(locked);
    CustomerInfo::raiseException("PlaylistEditException");
    CustomerInfo::commitChanges();
    // Discards the topics of the two raises, so only clearAllExceptions's own effect is checked.
    topics.take();
    // clearAllExceptions empties the set but queues no topic, unlike clearing each name.
    CustomerInfo::clearAllExceptions();
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{});
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
}

TEST_F(CustomerInfoTest, PredicatesAndTheLanguagesText)
{
    // Only the exact text "notSignedIn" is invalid. The empty id, a trailing space and the
    // uppercase spelling all count as valid.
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
    // hasVerifiedAccount is true only with a valid customer id, a non-empty marketplace, a
    // non-empty territory and the verified flag. Row 2 shows that the empty customer id passes,
    // since only "notSignedIn" fails.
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
        // The marketplace and territory checks are plain non-emptiness tests.
        EXPECT_EQ(CustomerInfo::hasValidMarketplaceId(), std::string(account.marketplaceId) != "");
        EXPECT_EQ(CustomerInfo::hasValidUruduTerritory(), std::string(account.territory) != "");
        EXPECT_EQ(CustomerInfo::hasVerifiedAccount(), account.complete)
            << account.customerId << "|" << account.marketplaceId << "|" << account.territory << "|" << account.verified;
    }

    // The set is joined in its sorted order with commas and no spaces. For example {fr, de, en-GB}
    // gives "de,en-GB,fr", and the empty set gives "".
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
    // us is the marketplace for an unknown host and for a text that is not a URL, as the later
    // steps expect.
    const std::string us = marketplaceOf(u"US");
    const std::string uk = marketplaceOf(u"UK");
    // Each step is traced: the same UK URL again publishes nothing; another UK-host URL changes
    // only the URL; an unknown host or a non-URL moves the marketplace to us. The empty URL
    // publishes only its own topic because the step before already left the marketplace at us.
    const Step steps[] = {
        {urlOn(u"UK"), uk, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {urlOn(u"UK"), uk, {}},
        {"https://music.orvane-store.co.uk.example/other", uk, {"CustomerInfo.AuthenticationUrl"}},
        {"https://unknown-host.example/signin", us, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {urlOn(u"DE"), marketplaceOf(u"DE"), {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {"not a url", us, {"CustomerInfo.AuthenticationUrl", "CustomerInfo.MarketPlaceId"}},
        {"", us, {"CustomerInfo.AuthenticationUrl"}},
    };
    // Without distinct US and UK marketplaces, the marketplace changes the steps expect could not
    // be observed.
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
    // The device type has exactly 14 characters, each an uppercase letter or a digit. It equals
    // the deployment's own value and is the same on a second call.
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
    // Read before the commit so its value can be compared after the sign-out; the device id is not
    // reset by signOut.
    const std::string deviceId = CustomerInfo::getDeviceId();
    CustomerInfo::commitChanges();
    // Discards the topics of the setup commit, so only the sign-out's own topics are checked.
    topics.take();
    const Fields kept = recordNow();

    // signOut commits by itself; no commitChanges follows before the topics are taken.
    CustomerInfo::signOut();

    // Starting from the state before the sign-out, the customer's fields go back to their defaults
    // and the state becomes SignedOut. The marketplace, URL, account status, country, plan,
    // pricing, currency, realm and device id are kept.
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

// ---- In the browser process with its storage, the test as its render process

// A browser process: its router serves the pipe; its storage opens when a test says so.
class CustomerInfoBrowserProcessTest : public TestSupport::TempHomeTest {
protected:
    // Logs are captured first so a failed load is recorded. The process type is set to browser
    // before the router's init, whose pipe the derived fixture then connects to.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::parseProcessType("--type=browser");
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
    }
    // The child is killed and reaped before the router shuts down, so no spawned copy outlives the
    // test.
    void TearDown() override
    {
        stopChild();
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
    }

    // A folder under the test's temporary home; the writer child gets the same path through
    // storageFolderSwitch.
    std::string storageFolder() const { return tempHome.dataHome() + "/Local Storage"; }

    // In the last test the record, created earlier, is ready as soon as this returns, so the load
    // runs by the time initialize has returned.
    void makeStorageAvailable()
    {
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(storageFolder())));
    }

    void put(const std::vector<char>& data)
    {
        // ok is read right after setValue returns, so the callback must have run by then.
        bool ok = false;
        LocalStorage::instance().setValue(
            StorageItem(recordKey, data), [&](const StorageKey&, bool result) { ok = result; });
        ASSERT_TRUE(ok);
    }

    // The record's first use: with the storage available, its load has ended when this returns.
    void start()
    {
        // The first call creates the record. With the storage already initialized, it is ready on
        // return.
        CustomerInfo::instance();
        ASSERT_TRUE(CustomerInfo::instance().isReady());
    }

    // Spawns this same executable with a gtest filter, so the child runs only
    // CustomerInfoChild.Run. The two switches reach the child through environ and are removed
    // again right after the spawn, so later tests in this process do not see them.
    void runChild(const char* mode, const std::string& filter)
    {
        ::setenv(childSwitch, mode, 1);
        ::setenv(storageFolderSwitch, storageFolder().c_str(), 1);
        std::string self = "/proc/self/exe";
        std::string filterArgument = "--gtest_filter=" + filter;
        char* argv[] = {self.data(), filterArgument.data(), nullptr};
        // The child's pid goes into child for childStatus and stopChild; on failure the error code
        // is checked below.
        const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
        ::unsetenv(childSwitch);
        ::unsetenv(storageFolderSwitch);
        ASSERT_EQ(error, 0);
    }

    // The child's exit status once it has ended; -1 when it did not end in time.
    int childStatus()
    {
        // Polls with WNOHANG every 10 ms for up to 30 s. A child ended by a signal gives 128 plus
        // the signal number, for example 137 for SIGKILL. child is reset once the child is reaped,
        // so stopChild does nothing afterwards.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void stopChild()
    {
        // Zero means there is no child or it was already reaped. Otherwise the child is killed and
        // then reaped, so it does not stay a zombie.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            child = 0;
        }
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    TopicLog topics;
    pid_t child = 0;
};

// The test plays the render process over the pipe.
class CustomerInfoBrowserTest : public CustomerInfoBrowserProcessTest {
protected:
    void SetUp() override
    {
        CustomerInfoBrowserProcessTest::SetUp();
        // The test connects to the router's pipe itself and plays the render process with raw
        // frames.
        render = IpcTest::RawPipe::connectTo(WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(render.valid());
    }

    // The tests read each call as the values sent to the render side since the previous call.
    std::vector<StringImpl> sent() { return IpcTest::sentValues(render, valueMessageName, markerName); }

    // Builds a value message as the render process would: a dictionary at argument 0 whose "value"
    // is the archive text, serialized and framed onto the pipe. The browser handles it on its own
    // thread later, so the callers wait with eventually().
    void receive(const StringImpl& value)
    {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(valueMessageName);
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetString("value", CefString(value));
        message->GetArgumentList()->SetDictionary(0, body);
        ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Kelvra::Ipc::Serialization::serialize(message))));
    }

    IpcTest::RawPipe render;
};

TEST_F(CustomerInfoBrowserTest, CommitSendsStoresThenPublishesAndAnEmptyCommitDoesNone)
{
    makeStorageAvailable();
    start();
    // With no stored item there is nothing to load and nothing to send at start.
    EXPECT_TRUE(sent().empty()) << "nothing stored: sending is enabled, nothing sent";
    EXPECT_FALSE(TopicLog::storedItem());
    // From here on, each published topic also records the stored item, to show that storing comes
    // before publishing.
    topics.readStoreWhenPublished();

    CustomerInfo::setCustomerId("cust-1");
    CustomerInfo::setName(joseZoe);
    CustomerInfo::raiseException("PlaylistEditException");
    CustomerInfo::commitChanges();

    const std::vector<StringImpl> values = sent();
    // Three queued changes give one sent value holding all of them.
    ASSERT_EQ(values.size(), 1u);
    Fields expected;
    expected.customerId = "cust-1";
    expected.name = joseZoe;
    expected.exceptions = {"PlaylistEditException"};
    expectSameFields(fromWide(values[0]), expected);
    EXPECT_NE(values[0].back(), u'\n');
    const std::optional<std::vector<char>> stored = TopicLog::storedItem();
    ASSERT_TRUE(stored);
    expectSameFields(fromBinary(*stored), expected);
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.CustomerId", "CustomerInfo.Exception.PlaylistEditException",
                                 "CustomerInfo.Name"}));
    // Each topic saw the item already written, so the store happens before any topic is published.
    for (const auto& storedThen : topics.storedAtPublish())
        EXPECT_EQ(storedThen, stored) << "stored before the topics are published";

    // Nothing queued: nothing sent, stored or published.
    LocalStorage::instance().purgeValue(recordKey, [](const StorageKey&, bool) {});
    // The name already holds this value, so nothing is queued and the commit has nothing to send,
    // store or publish.
    CustomerInfo::setName(joseZoe);
    CustomerInfo::commitChanges();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(TopicLog::storedItem());
    EXPECT_EQ(topics.take(), Topics{});
}

TEST_F(CustomerInfoBrowserTest, FirstDeviceIdReadsTheStoreAndCommitsLaterOnesAreQuiet)
{
    makeStorageAvailable();
    start();
    // Left uncommitted: the first getDeviceId commits it along with the device id, hence two
    // topics.
    CustomerInfo::setAccountStatus("ACTIVE");

    const std::string id = CustomerInfo::getDeviceId();

    EXPECT_FALSE(id.empty());
    // The id comes from DeviceIdStorage and is then sent and stored like any other change.
    EXPECT_EQ(id, Kelvra::DeviceIdStorage::getDeviceId());
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.AccountStatus", "CustomerInfo.DeviceId"}));
    const std::vector<StringImpl> values = sent();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(fromWide(values[0]).deviceId, id);
    ASSERT_TRUE(TopicLog::storedItem());
    EXPECT_EQ(fromBinary(*TopicLog::storedItem()).deviceId, id);

    // Later calls return the same id with no topic and nothing sent.
    EXPECT_EQ(CustomerInfo::getDeviceId(), id);
    EXPECT_EQ(CustomerInfo::getDeviceId(), id);
    EXPECT_EQ(topics.take(), Topics{});
    EXPECT_TRUE(sent().empty());
}

// ---- The stored record at start-up

struct LoadCase {
    // Printed by PrintTo and used as the suffix of the instantiated test's name.
    const char* name;
    int version;
    bool withUrl;
};

// gtest finds this overload by argument-dependent lookup in the same namespace and prints the
// case's name in failure messages.
void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

class CustomerInfoLoadTest : public CustomerInfoBrowserTest, public ::testing::WithParamInterface<LoadCase> { };

template <int Version> std::vector<char> archiveAt(const Fields& fields)
{
    return binaryArchive<Version>(fields);
}

// Maps a run-time version to a template instantiation; only 1, 2, 5, 8, 11 and 12 are listed, and
// any other value writes version 13.
std::vector<char> archiveOfVersion(int version, const Fields& fields)
{
    switch (version) {
    case 1:
        return archiveAt<1>(fields);
    case 2:
        return archiveAt<2>(fields);
    case 5:
        return archiveAt<5>(fields);
    case 8:
        return archiveAt<8>(fields);
    case 11:
        return archiveAt<11>(fields);
    case 12:
        return archiveAt<12>(fields);
    default:
        return archiveAt<13>(fields);
    }
}

// What a record of that version holds after the load: the fields the version has, the marketplace of
// a stored URL's host, and the run-time fields at their defaults.
Fields expectedAfterLoad(const Fields& stored, int version)
{
    Fields expected;
    // A record below version 2 holds no fields, so every field keeps its default.
    if (version < 2)
        return expected;
    const Fields defaults;
    expected = stored;
    // A stored non-empty URL moves the marketplace to that URL's. Without a URL, the stored
    // marketplace stays.
    if (!stored.authenticationUrl.empty())
        expected.marketplaceId = Foundation::toUtf8(
            Kelvra::Globalization::marketplaceIdForUrl(Foundation::toWide(stored.authenticationUrl)));
    // The state, token, URL, device id, internal flag and exceptions are not kept from a stored
    // record; they go back to their defaults after a load.
    expected.state = defaults.state;
    expected.deviceTokenId = expected.authenticationUrl = expected.deviceId = "";
    expected.isInternal = false;
    expected.exceptions.clear();
    // These gates follow serialize: for example, version 5 keeps the plan name, device auth status
    // and total track count, and resets everything from the pricing on.
    if (version < 3)
        expected.subscriptionPlanName = defaults.subscriptionPlanName;
    if (version < 4)
        expected.deviceAuthStatus = defaults.deviceAuthStatus;
    if (version < 5)
        expected.totalTrackCount = defaults.totalTrackCount;
    if (version < 6)
        expected.ovaloPricing = expected.nonOvaloPricing = expected.currencyType = "";
    if (version < 7) {
        expected.familyPricing = "";
        expected.familyAvailable = expected.familyTrialEligibility = false;
    }
    if (version < 8)
        expected.musicTerritory = expected.storageRealm = "";
    if (version < 9)
        expected.languages.clear();
    if (version < 10)
        expected.previouslySet = false;
    if (version < 11)
        expected.accountVerified = false;
    if (version < 12)
        expected.explicitFilter = false;
    return expected;
}

TEST_P(CustomerInfoLoadTest, StoredRecordLoadsWhatItsVersionHoldsWithoutTopicsAndIsSent)
{
    const LoadCase& c = GetParam();
    Fields stored = everyField();
    // Only a version-13 archive writes this field; reading it must leave every checked field as
    // expected.
    stored.afterTheLastField = 99;
    if (!c.withUrl)
        stored.authenticationUrl = "";
    makeStorageAvailable();
    put(archiveOfVersion(c.version, stored));

    start();

    const Fields expected = expectedAfterLoad(stored, c.version);
    expectSameFields(recordNow(), expected);
    // Version 1 loads nothing, so the marketplace is empty; with a URL it is the UK's; without one
    // it is the stored STOREDMARKET01.
    EXPECT_EQ(CustomerInfo::getMarketplaceId(), c.version < 2 ? "" : c.withUrl ? marketplaceOf(u"UK") : "STOREDMARKET01");
    // Values taken from the stored record publish no topic.
    EXPECT_EQ(topics.take(), Topics{}) << "no topic for the loaded values";
    const std::vector<StringImpl> values = sent();
    ASSERT_EQ(values.size(), 1u) << "the loaded value is sent at once";
    expectSameFields(fromWide(values[0]), expected);
    // The stored device id is not taken into the record.
    EXPECT_EQ(fromWide(values[0]).deviceId, "");

    // The load's changes are not queued: the next commit carries only its own.
    CustomerInfo::setCountryOfResidence("IE");
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.CountryOfResidence"});
    // Read from DeviceIdStorage on first use, so the DeviceId topic follows.
    EXPECT_EQ(CustomerInfo::getDeviceId(), Kelvra::DeviceIdStorage::getDeviceId()) << "read again from its store";
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.DeviceId"});
}

// The lambda names each instance by its case name.
INSTANTIATE_TEST_SUITE_P(Versions, CustomerInfoLoadTest,
    ::testing::Values(LoadCase{"Version1LoadsNothing", 1, true}, LoadCase{"Version2", 2, true},
        LoadCase{"Version5HasTheTrackCountOnly", 5, true}, LoadCase{"Version8", 8, true},
        LoadCase{"Version11", 11, true}, LoadCase{"Version12", 12, true},
        LoadCase{"Version12WithoutUrlKeepsTheStoredMarketplace", 12, false},
        LoadCase{"Version13ReadsAsVersion12", 13, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

class CustomerInfoItemTest : public CustomerInfoBrowserTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(CustomerInfoItemTest, MissingUnreadableOrEmptyItemEnablesSending)
{
    const std::string which = GetParam();
    makeStorageAvailable();
    // A third of the archive's bytes, which still holds the customer id, as the truncated branch
    // below expects.
    std::vector<char> truncated = binaryArchive<12>(everyField());
    truncated.resize(truncated.size() / 3);
    // "missing" writes nothing, so no item exists when the record starts.
    if (which == "garbage")
        put({'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'});
    else if (which == "truncated")
        put(truncated);
    else if (which == "empty")
        put({});

    start();

    const std::vector<StringImpl> values = sent();
    if (which == "empty") {
        // Counts as loaded: nothing changes and the value is sent.
        ASSERT_EQ(values.size(), 1u);
        expectSameFields(fromWide(values[0]), Fields{});
    } else {
        EXPECT_TRUE(values.empty());
    }
    // Only an item that fails to parse logs the de-serialize error; a missing or empty item logs
    // none.
    EXPECT_EQ(logs->withEvent("unable to de-serialize item").size(), which == "garbage" || which == "truncated" ? 1u : 0u);
    // No topic is published at start in any of the four cases.
    EXPECT_EQ(topics.take(), Topics{});
    if (which == "truncated") {
        // The fields read before the break stay, and their topics stay queued for the next commit.
        EXPECT_EQ(CustomerInfo::getCustomerId(), "A1CUSTOMER");
        CustomerInfo::commitChanges();
        const Topics published = topics.take();
        EXPECT_NE(std::find(published.begin(), published.end(), "CustomerInfo.CustomerId"), published.end());
        // The queued topics leave with the next commit, and so does one sent value.
        EXPECT_EQ(sent().size(), 1u);
    } else {
        expectSameFields(recordNow(), Fields{});
    }

    // Sending is enabled either way.
    CustomerInfo::setStorageRealm("realm");
    CustomerInfo::commitChanges();
    const std::vector<StringImpl> later = sent();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(fromWide(later[0]).storageRealm, "realm");
}

INSTANTIATE_TEST_SUITE_P(Items, CustomerInfoItemTest, ::testing::Values("missing", "garbage", "truncated", "empty"));

// ---- Values from the render process

TEST_F(CustomerInfoBrowserTest, RefreshIsAnsweredAndAReceivedValueIsAppliedStoredAndPublishedButNotSentBack)
{
    makeStorageAvailable();
    // A default record at version 12 loads without a change, so the start sends exactly one value.
    put(binaryArchive<12>(Fields{}));
    start();
    ASSERT_EQ(sent().size(), 1u);
    // Raised so that the refresh answer and the later received value have an exception to differ
    // in.
    CustomerInfo::raiseException("AccountNotFoundException");
    CustomerInfo::commitChanges();
    // One value again: the commit's own, not another copy of the loaded one.
    ASSERT_EQ(sent().size(), 1u);
    topics.take();

    // A refresh from the render process gets the value.
    CefRefPtr<CefProcessMessage> refresh = CefProcessMessage::Create(refreshMessageName);
    // A refresh carries an empty dictionary at argument 0.
    refresh->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Kelvra::Ipc::Serialization::serialize(refresh))));
    // The answer is the next frame on the pipe, read within 5 s.
    const std::optional<IpcTest::Bytes> frame = render.readFrame(5s);
    ASSERT_TRUE(frame);
    CefRefPtr<CefProcessMessage> answer = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetName().ToString(), valueMessageName);
    // The answer is the current value, including the exception committed above.
    EXPECT_EQ(fromWide(answer->GetArgumentList()->GetDictionary(0)->GetString("value").ToString16()).exceptions,
        TextSet{"AccountNotFoundException"});

    // The received value starts from the current record, so only the name, customer id and
    // exceptions differ.
    Fields fromRender = recordNow();
    fromRender.customerId = "cust-render";
    fromRender.name = joseZoe;
    fromRender.exceptions = {"AccountLockedException"};
    receive(wideArchive(fromRender));
    // The value is handled asynchronously. Its four topics, sorted, are the new customer id, the
    // raised and the cleared exception, and the name.
    ASSERT_TRUE(eventually([&] { return topics.peek().size() >= 4; }));
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.CustomerId", "CustomerInfo.Exception.AccountLockedException",
                                 "CustomerInfo.Exception.AccountNotFoundException", "CustomerInfo.Name"}));
    EXPECT_EQ(CustomerInfo::getExceptions(), TextSet{"AccountLockedException"});
    EXPECT_EQ(CustomerInfo::getName(), joseZoe);
    ASSERT_TRUE(TopicLog::storedItem());
    // The received value is stored as it was applied.
    expectSameFields(fromBinary(*TopicLog::storedItem()), fromRender);

    // The same value again changes nothing; a different one after it shows both were handled.
    receive(wideArchive(fromRender));
    fromRender.totalTrackCount = 17;
    receive(wideArchive(fromRender));
    ASSERT_TRUE(eventually([&] { return !topics.peek().empty(); }));
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.TotalTrackCount"});
    // A received value is applied, stored and published but not sent back.
    EXPECT_TRUE(sent().empty()) << "a received value is not sent back";
    EXPECT_FALSE(topics.publishedUnderTheLock());
}

TEST_F(CustomerInfoBrowserTest, UnreadableValueKeepsWhatWasReadBeforeTheBreak)
{
    makeStorageAvailable();
    start();
    Fields fromRender;
    fromRender.customerId = "cust-partial";
    fromRender.name = "never read";
    const StringImpl whole = wideArchive(fromRender);
    // Cut before the name: the fields before it are whole.
    const std::size_t cut = whole.find(u"10 never read");
    ASSERT_NE(cut, StringImpl::npos);
    receive(whole.substr(0, cut));
    ASSERT_TRUE(eventually([&] { return !topics.peek().empty(); }));
    // The customer id read before the break is applied and published; the name keeps its default.
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.CustomerId"});
    EXPECT_EQ(CustomerInfo::getName(), "");

    // An unreadable value applies nothing. The valid value after it publishes only CustomerId,
    // since its empty name equals the current one, which shows handling went on.
    receive(u"not an archive");
    fromRender.name = "";
    fromRender.customerId = "cust-after";
    receive(wideArchive(fromRender));
    ASSERT_TRUE(eventually([&] { return !topics.peek().empty(); }));
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.CustomerId"});
    EXPECT_EQ(CustomerInfo::getCustomerId(), "cust-after");
}

TEST_F(CustomerInfoBrowserTest, SettersAndCommitsOnSeveralThreadsKeepTheRecordWhole)
{
    makeStorageAvailable();
    start();
    // Each of the four threads runs 150 rounds.
    constexpr int rounds = 150;
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < rounds; ++i) {
            CustomerInfo::setName("name-" + std::to_string(i));
            CustomerInfo::commitChanges();
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < rounds; ++i) {
            CustomerInfo::setMaxTrackCount(i);
            // The count and the languages go in one commit; the languages are always set as a
            // whole two-element set.
            CustomerInfo::setPreferredContentLanguages({"l" + std::to_string(i), "m" + std::to_string(i)});
            CustomerInfo::commitChanges();
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < rounds; ++i) {
            // Round i raises E(i%2) and clears the other name, so after round 149 only E1 remains.
            CustomerInfo::raiseException("E" + std::to_string(i % 2));
            CustomerInfo::clearException("E" + std::to_string((i + 1) % 2));
            CustomerInfo::commitChanges();
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < rounds; ++i) {
            const Fields now = recordNow();
            // A reader never sees a half-set language set: two elements or none.
            EXPECT_EQ(now.languages.size() == 2 || now.languages.empty(), true);
            // Reading the device id from another thread, possibly as its first use, runs that
            // first commit concurrently with the writers.
            CustomerInfo::getDeviceId();
        }
    });
    for (std::thread& thread : threads)
        thread.join();

    const std::string last = std::to_string(rounds - 1);
    EXPECT_EQ(CustomerInfo::getName(), "name-" + last);
    EXPECT_EQ(CustomerInfo::getMaxTrackCount(), rounds - 1);
    EXPECT_EQ(CustomerInfo::getPreferredContentLanguages(), (TextSet{"l" + last, "m" + last}));
    // (150 - 1) % 2 is 1, so E1.
    EXPECT_EQ(CustomerInfo::getExceptions(), TextSet{"E" + std::to_string((rounds - 1) % 2)});
    ASSERT_TRUE(TopicLog::storedItem());
    const Fields stored = fromBinary(*TopicLog::storedItem());
    EXPECT_EQ(stored.name, "name-" + last);
    EXPECT_EQ(stored.maxTrackCount, rounds - 1);
    EXPECT_EQ(stored.languages, (TextSet{"l" + last, "m" + last}));
    // The last stored item carries the device id that the record now holds.
    EXPECT_EQ(stored.deviceId, CustomerInfo::getDeviceId());
    EXPECT_FALSE(topics.publishedUnderTheLock());
}

// ---- Across a restart and across two real processes

// The other processes of the tests below; they run only when those tests start them.
TEST(CustomerInfoChild, Run)
{
    const char* const mode = std::getenv(childSwitch);
    // A normal test run passes over this test; only runChild's spawns set the switch.
    if (!mode)
        GTEST_SKIP() << "started only by the restart and two-process tests";
    // runChild always sets this switch along with the mode.
    const std::string folder = std::getenv(storageFolderSwitch);
    if (std::string(mode) == "writer") {
        // The first run of the program: signs in and ends.
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(folder)));
        CustomerInfo::setCustomerId("cust-restart");
        CustomerInfo::setName(joseZoe);
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
        CustomerInfo::raiseException("AccountLockedException");
        CustomerInfo::setDeviceTokenId("token-id");
        // The first getDeviceId commits, so the stored item is written with the device id as well.
        EXPECT_FALSE(CustomerInfo::getDeviceId().empty());
        CustomerInfo::commitChanges();
        // Called before returning, so the storage is shut down before the process ends and the
        // parent reopens it.
        LocalStorage::instance().onShutdown();
        return;
    }

    // The render process.
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    // Initialized after the process type is set to renderer, so the router runs in the render
    // role.
    Kelvra::Ipc::ProcessMessageRouter::instance().init();
    TopicLog topics;
    // Runs pending message-loop work while eventually polls, so values from the browser are
    // handled in this thread's waits.
    const auto pump = [] { CefDoMessageLoopWork(); };
    // Creating the record here is what the parent counts as one refresh request, in the test that
    // starts this mode.
    CustomerInfo::instance();
    // Counted on the record's thread, each value right after the record has applied it.
    std::atomic<int> values{0};
    // Counted on the render thread, each value after the record has applied it, so the count
    // matches the values received.
    const auto watch = Kelvra::Event::subscribeOnThread(
        valueMessageName, [&values](const Kelvra::Event::Arguments&) { ++values; }, Kelvra::Event::RENDER_THREAD);

    // The browser's stored record, through the mirrored text.
    ASSERT_TRUE(eventually([] { return CustomerInfo::getCustomerId() == "cust-restart"; }, pump, 20s));
    EXPECT_EQ(CustomerInfo::getName(), joseZoe);
    // The state was not stored, so it is Pending here although the writer set AuthFinished.
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);
    EXPECT_TRUE(CustomerInfo::instance().isReady());
    // Then the browser's device id, which this process only mirrors.
    ASSERT_TRUE(eventually([] { return !CustomerInfo::getDeviceId().empty(); }, pump, 20s));
    const Topics first = topics.take();
    EXPECT_NE(std::find(first.begin(), first.end(), "CustomerInfo.CustomerId"), first.end());
    // A received device id is taken as it is and publishes no DeviceId topic here.
    EXPECT_EQ(std::find(first.begin(), first.end(), "CustomerInfo.DeviceId"), first.end())
        << "a received device id is taken as it is";

    // This process's own commit publishes locally and is sent to the browser, which waits for this
    // name.
    CustomerInfo::setName("Zo\xc3\xab Render");
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
    CustomerInfo::commitChanges();
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.AuthenticationState.authFinished", "CustomerInfo.Name"}));

    // The browser's next change, and nothing sent back in between.
    ASSERT_TRUE(eventually([] { return CustomerInfo::getStorageRealm() == "realm-from-browser"; }, pump, 20s));
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.StorageRealm"});
    ASSERT_TRUE(eventually([&] { return values.load() >= 3; }, pump));
    // Exactly three values: the loaded record, the device id and the realm. None of them is this
    // process's own change sent back.
    EXPECT_EQ(values.load(), 3) << "the loaded value, the device id and this change; nothing sent back";
    EXPECT_EQ(CustomerInfo::getName(), "Zo\xc3\xab Render");
}

TEST_F(CustomerInfoBrowserTest, StoredCustomerSurvivesARestartAndTheDeviceIdIsReadAgain)
{
    // The writer runs as a separate process on the same storage folder and must exit with status
    // 0.
    ASSERT_NO_FATAL_FAILURE(runChild("writer", "CustomerInfoChild.Run"));
    ASSERT_EQ(childStatus(), 0);

    // The storage is opened only after the writer has ended, so the load reads what it stored.
    makeStorageAvailable();
    start();

    EXPECT_EQ(CustomerInfo::getCustomerId(), "cust-restart");
    EXPECT_EQ(CustomerInfo::getName(), joseZoe);
    // The state, the exceptions and the device token are not restored; the customer id and the
    // name are.
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::Pending);
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
    EXPECT_EQ(CustomerInfo::getDeviceTokenId(), "");
    EXPECT_EQ(topics.take(), Topics{});
    const std::vector<StringImpl> values = sent();
    ASSERT_EQ(values.size(), 1u);
    // The sent value carries no device id, because the stored one is not loaded.
    EXPECT_EQ(fromWide(values[0]).deviceId, "") << "the device id is not taken from the stored record";

    // The first use reads the id from DeviceIdStorage and publishes DeviceId.
    EXPECT_EQ(CustomerInfo::getDeviceId(), Kelvra::DeviceIdStorage::getDeviceId());
    EXPECT_EQ(topics.take(), Topics{"CustomerInfo.DeviceId"});
}

TEST_F(CustomerInfoBrowserProcessTest, RenderProcessThatAsksBeforeTheLoadGetsTheValueAndItsChangesComeBack)
{
    ASSERT_NO_FATAL_FAILURE(runChild("writer", "CustomerInfoChild.Run"));
    ASSERT_EQ(childStatus(), 0);
    // Without storage the record exists but is not ready.
    CustomerInfo::instance();
    EXPECT_FALSE(CustomerInfo::instance().isReady());
    // Heard on the record's own thread after the record has handled the request.
    std::atomic<int> refreshes{0};
    // Counted on the default thread after the record has handled each refresh request.
    const auto watch = Kelvra::Event::subscribeOnThread(
        refreshMessageName, [&refreshes](const Kelvra::Event::Arguments&) { ++refreshes; },
        Kelvra::Event::DEFAULT_THREAD);

    ASSERT_NO_FATAL_FAILURE(runChild("render", "CustomerInfoChild.Run"));
    // The refresh arrives while the record is still not ready.
    ASSERT_TRUE(eventually([&] { return refreshes.load() == 1; }, [] {}, 20s));

    // Opening the storage runs the load, and the record is ready on return.
    makeStorageAvailable();
    ASSERT_TRUE(CustomerInfo::instance().isReady());
    // The first getDeviceId here commits and publishes the device id, ahead of the render's
    // topics.
    EXPECT_FALSE(CustomerInfo::getDeviceId().empty());

    ASSERT_TRUE(eventually([] { return CustomerInfo::getName() == "Zo\xc3\xab Render"; }, [] {}, 20s));
    ASSERT_TRUE(eventually([&] { return topics.peek().size() >= 3; }));
    // DeviceId comes first from its own commit. Then come the render's two topics, sorted; the
    // loaded values published none.
    EXPECT_EQ(topics.take(), (Topics{"CustomerInfo.DeviceId", "CustomerInfo.AuthenticationState.authFinished",
                                 "CustomerInfo.Name"}));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
    ASSERT_TRUE(TopicLog::storedItem());
    EXPECT_EQ(fromBinary(*TopicLog::storedItem()).name, "Zo\xc3\xab Render");

    // The render child waits for this realm. Its exit status of 0 then shows that every
    // expectation it checked held.
    CustomerInfo::setStorageRealm("realm-from-browser");
    CustomerInfo::commitChanges();
    EXPECT_EQ(childStatus(), 0);
}

} // namespace
