// The marketplace settings of a browser process: lookups by number through the territory, the
// marketplace and "default", localized texts, the customer-dependent tests, and the mirror and merge.
// Each test runs in a process of its own, so each starts from a fresh store; a small store written by
// the test replaces the built-in table where the data matters.
#include "services/MarketplaceSettings.h"

#include <gtest/gtest.h>

#include <boost/archive/text_wiarchive.hpp>
#include <boost/archive/text_woarchive.hpp>
#include <boost/make_shared.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/SentValues.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Queue.h"
#include "native/Util/Globalization.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinPipe.h"
#include "services/CustomerInfo.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

using Foundation::StringImpl;
using Kelvra::CustomerInfo;
using Kelvra::MarketplaceSettings;
using Kelvra::Marketplace::MarketplaceInfo;
using Kelvra::Marketplace::MarketplaceMap;
using Kelvra::Marketplace::TextMap;

// The test's own writer of the mirror archive, in either version.
namespace TestArchive {

// Holds a reference to the entry, so no copy is made. Its class version, 2, selects the layout
// that includes countryList.
struct Info {
    const MarketplaceInfo& info;
};
// Same reference wrapper, but with class version 1, whose layout stops before countryList.
struct InfoV1 {
    const MarketplaceInfo& info;
};
// The whole store in the version-2 layout, with the synced flag written after the entries.
struct Store {
    const MarketplaceMap& entries;
    bool synced;
};
// The store in the version-1 layout, which has entries and no synced flag.
struct StoreV1 {
    const MarketplaceMap& entries;
};

inline std::wstring wide(const StringImpl& text)
{
    // Copies code units one by one with no transcoding. A character outside the BMP therefore
    // stays two UTF-16 units.
    return std::wstring(text.begin(), text.end());
}

inline std::map<std::wstring, std::wstring> wide(const TextMap& map)
{
    std::map<std::wstring, std::wstring> out;
    for (const auto& item : map)
        out.emplace(wide(item.first), wide(item.second));
    return out;
}

// Writes settings, urls, features and strings in that order, then the country list only for
// version 2. Each map is first converted to std::wstring keys and values for boost's map
// serialization.
template <class A> void writeInfo(A& archive, const MarketplaceInfo& info, bool withCountries)
{
    archive << wide(info.settings) << wide(info.urls);
    std::map<std::wstring, bool> features;
    for (const auto& f : info.features)
        features.emplace(wide(f.first), f.second);
    archive << features;
    std::map<std::wstring, std::map<std::wstring, std::wstring>> strings;
    for (const auto& locale : info.strings)
        strings.emplace(wide(locale.first), wide(locale.second));
    archive << strings;
    if (withCountries)
        archive << wide(info.countryList);
}

template <class A, class I> void writeEntries(A& archive, const MarketplaceMap& entries)
{
    const boost::serialization::collection_size_type count(entries.size());
    const boost::serialization::item_version_type itemVersion(0);
    archive << count << itemVersion;
    for (const auto& entry : entries) {
        const std::wstring key = wide(entry.first);
        const I info{entry.second};
        archive << key << info;
    }
}

// split_free routes writing to save. The load bodies are empty because the test only ever writes
// these records.
template <class A> void serialize(A& archive, Info& record, unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}
template <class A> void save(A& archive, const Info& record, unsigned int)
{
    writeInfo(archive, record.info, true);
}
template <class A> void load(A&, Info&, unsigned int) { }
template <class A> void serialize(A& archive, InfoV1& record, unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}
template <class A> void save(A& archive, const InfoV1& record, unsigned int)
{
    writeInfo(archive, record.info, false);
}
template <class A> void load(A&, InfoV1&, unsigned int) { }
template <class A> void serialize(A& archive, Store& record, unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}
template <class A> void save(A& archive, const Store& record, unsigned int)
{
    writeEntries<A, Info>(archive, record.entries);
    archive << record.synced;
}
template <class A> void load(A&, Store&, unsigned int) { }
template <class A> void serialize(A& archive, StoreV1& record, unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}
template <class A> void save(A& archive, const StoreV1& record, unsigned int)
{
    writeEntries<A, InfoV1>(archive, record.entries);
}
template <class A> void load(A&, StoreV1&, unsigned int) { }

// The archive lives in an inner scope so it is destroyed, and its closing output written, before
// the stream is read.
template <class T> StringImpl text(const T& record)
{
    std::wostringstream out;
    {
        boost::archive::text_woarchive archive(out);
        archive << record;
    }
    const std::wstring w = out.str();
    return StringImpl(w.begin(), w.end());
}

} // namespace TestArchive

// These versions are stamped into the archive and tell the reader which layout follows.
// track_never stops the archive from recording object tracking for these short-lived wrappers.
BOOST_CLASS_VERSION(TestArchive::Info, 2)
BOOST_CLASS_VERSION(TestArchive::Store, 2)
BOOST_CLASS_VERSION(TestArchive::InfoV1, 1)
BOOST_CLASS_VERSION(TestArchive::StoreV1, 1)
BOOST_CLASS_TRACKING(TestArchive::Info, boost::serialization::track_never)
BOOST_CLASS_TRACKING(TestArchive::Store, boost::serialization::track_never)
BOOST_CLASS_TRACKING(TestArchive::InfoV1, boost::serialization::track_never)
BOOST_CLASS_TRACKING(TestArchive::StoreV1, boost::serialization::track_never)

namespace {

// Router message name of the settings mirror. sentValues uses it together with the marker to read
// the values sent to the render end.
const char* const marketplaceSettingsValueMessageName = "CrossProcessObject_MarketplaceSettings";
const char* const marketplaceSettingsMarkerName = "MarketplaceSettingsTest_Marker";

// Counts "MarketplaceSettings.All" as it is published.
class TopicCounter : public Kelvra::Event::Queue {
public:
    // The base queue gets a handler that does nothing. push counts each publication itself.
    TopicCounter()
        : Queue([](const Kelvra::Event::Arguments&) {}, 0)
    {
    }
    void push(const Kelvra::Event::Arguments& arguments) override
    {
        // The update topic is published with no arguments.
        EXPECT_TRUE(arguments.empty());
        ++count;
    }
    // Nothing is deferred, so flush has nothing to do.
    void flush() override { }
    std::atomic<int> count{0};
};

// Arguments follow MarketplaceInfo's member order. Strings and countries default to empty.
MarketplaceInfo entryWith(TextMap settings, TextMap urls, std::map<StringImpl, bool> features,
    std::map<StringImpl, TextMap> strings = {}, TextMap countries = {})
{
    return MarketplaceInfo{std::move(settings), std::move(urls), std::move(features), std::move(strings),
        std::move(countries)};
}

class MarketplaceSettingsTest : public TestSupport::TempHomeTest {
protected:
    // Captures logs at trace level so events and lines can be checked. It sets the process type to
    // browser and subscribes the counter to the update topic before any settings work starts.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        Kelvra::parseProcessType("--type=browser");
        connection = Kelvra::Event::subscribe(MarketplaceSettings::updateTopic, counter);
    }

    static void use(const MarketplaceMap& entries, bool synced = false)
    {
        // Replaces the store with a version-2 archive of the given entries and flag.
        MarketplaceSettings::instance()->loadFromText(TestArchive::text(TestArchive::Store{entries, synced}));
    }

    static void customer(const std::string& marketplaceId, const std::string& territory)
    {
        CustomerInfo::setMarketplaceId(marketplaceId);
        CustomerInfo::setMusicTerritory(territory);
        // Marketplace id and territory are committed together before any lookup reads them.
        CustomerInfo::commitChanges();
    }

    // Domain and locale decide the territory guess and which locale's strings are used.
    static void storeDomain(const StringImpl& host, const StringImpl& locale)
    {
        Kelvra::Internationalization::instance().setCurrentDomain(host);
        Kelvra::Internationalization::instance().setCurrentLocale(locale);
    }

    std::vector<std::string> events(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& entry : logs->withEvent(name))
            found.push_back(entry.event);
        return found;
    }

    bool logged(const std::string& piece) const
    {
        for (const auto& entry : logs->entries())
            if (entry.line.find(piece) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    boost::shared_ptr<TopicCounter> counter = boost::make_shared<TopicCounter>();
    boost::shared_ptr<Kelvra::Event::Connection> connection;
};

// A store of one territory, one marketplace and "default".
MarketplaceMap chainStore()
{
    // DE is a territory entry: its draveloUrl is empty and its showLyrics is false. M1 is a
    // marketplace with a DE country list. default supplies feldoUrl, fetchRemoteConfig and
    // App_Name. The string "t" exists at all three levels, so whichever level answers is visible.
    return {
        {u"DE", entryWith({{u"hostname", u"de.host"}}, {{u"draveloUrl", u""}, {u"loskUrl", u"https://de/losk/"}},
                    {{u"showLyrics", false}}, {{u"en_US", {{u"t", u"Territory"}}}})},
        {u"M1", entryWith({{u"hostname", u"m1.host"}, {u"authCookieName", u"orvsidm1"}},
                    {{u"draveloUrl", u"https://m1/dravelo/"}, {u"loskUrl", u"https://m1/losk/"}},
                    {{u"showLyrics", true}, {u"showStore", true}}, {{u"en_US", {{u"t", u"Market"}, {u"m", u"M"}}}},
                    {{u"DE", u"Germany"}})},
        {u"default",
            entryWith({{u"minimumVersionAllowed", u"6.5.0"}}, {{u"feldoUrl", u"https://feldo/"}},
                {{u"fetchRemoteConfig", true}, {u"showStore", false}},
                {{u"en_US", {{u"t", u"Default"}, {u"d", u"D"}, {u"App_Name", u"Orvane%20Music"}}}})},
    };
}

// Going by this test's data: feature 2 is showLyrics, 5 is showStore and 17 is fetchRemoteConfig;
// URL 2 is draveloUrl, 9 is loskUrl and 16 is feldoUrl; setting 1 is authCookieName. Lookups ask
// DE, then M1, then default, and the first entry holding the key answers. A false flag answers,
// but an empty URL is skipped.
TEST_F(MarketplaceSettingsTest, LookupChainGoesTerritoryMarketplaceDefault)
{
    use(chainStore());
    customer("M1", "DE");
    EXPECT_EQ(MarketplaceSettings::getTerritoryKey(), "DE");
    EXPECT_FALSE(MarketplaceSettings::isFeatureEnabled(2)) << "the territory's false decides";
    EXPECT_TRUE(MarketplaceSettings::isFeatureEnabled(5)) << "the marketplace holds showStore before default";
    EXPECT_TRUE(MarketplaceSettings::isFeatureEnabled(17));
    EXPECT_FALSE(MarketplaceSettings::isFeatureEnabled(0)) << "no entry holds it";
    EXPECT_EQ(MarketplaceSettings::getUrl(2), u"https://m1/dravelo/") << "an empty URL counts as absent";
    EXPECT_EQ(MarketplaceSettings::getUrl(9), u"https://de/losk/");
    EXPECT_EQ(MarketplaceSettings::getUrl(16), u"https://feldo/");
    EXPECT_EQ(MarketplaceSettings::getSetting(1), u"orvsidm1");
    // Setting 0 (quenbySyncInterval) is held by none of the three entries, so the result is an
    // empty string.
    EXPECT_EQ(MarketplaceSettings::getSetting(0), u"");
}

// Feature and URL numbers are separate tables. 15 names a feature with no URL, 21 and 36 name
// features only, and -1 and 37 name nothing in either table.
TEST_F(MarketplaceSettingsTest, NumbersOutsideTheTablesFindNothing)
{
    const struct {
        int number;
        const char16_t* feature;
        const char16_t* url;
    } cases[] = {{15, u"showRecents", u""}, {17, u"fetchRemoteConfig", u"rhuzoUrl"}, {21, u"getOvaloTrialEligibility", u""},
        {37, u"", u""}, {-1, u"", u""}, {36, u"showFaldricRecsTabEnabled", u""}, {16, u"quenbySyncEnabled", u"feldoUrl"}};
    for (const auto& c : cases) {
        EXPECT_EQ(MarketplaceSettings::getFeatureKey(c.number), c.feature) << c.number;
        EXPECT_EQ(MarketplaceSettings::getUrlKey(c.number), c.url) << c.number;
    }
    EXPECT_EQ(MarketplaceSettings::getSettingKey(0), u"quenbySyncInterval");
    EXPECT_EQ(MarketplaceSettings::getSettingKey(2), u"");
    // Values under an empty key are planted to show that a number without a key finds nothing,
    // instead of matching the "" entry.
    MarketplaceMap store = chainStore();
    store[u"default"].urls[u""] = u"https://empty-key/";
    store[u"default"].features[u""] = true;
    use(store);
    EXPECT_EQ(MarketplaceSettings::getUrl(15), u"");
    EXPECT_FALSE(MarketplaceSettings::isFeatureEnabled(37));
}

TEST_F(MarketplaceSettingsTest, BuiltInTableAnswersForTheSignedInCustomer)
{
    // Uses the built-in table, with the customer set to the deployed US marketplace.
    const StringImpl us = Kelvra::Deployment::store(u"US").marketplaceId;
    customer(Foundation::toUtf8(us), "US");
    EXPECT_TRUE(MarketplaceSettings::isFeatureEnabled(2));
    EXPECT_TRUE(MarketplaceSettings::isFeatureEnabled(21)) << "trial eligibility follows the table's key";
    EXPECT_TRUE(MarketplaceSettings::isFeatureEnabled(26)) << "from default";
    EXPECT_EQ(MarketplaceSettings::getSetting(0), u"3600");
    EXPECT_EQ(MarketplaceSettings::getCurrentDomain(), Kelvra::Deployment::store(u"US").productionHost);
    EXPECT_TRUE(MarketplaceSettings::hasMarketplace("default"));
    EXPECT_TRUE(MarketplaceSettings::hasMarketplace("NZ"));
    EXPECT_FALSE(MarketplaceSettings::hasMarketplace("ZZ"));
    const auto countries = MarketplaceSettings::getMarketplaceCountries();
    // The built-in table has 10 marketplaces, each carrying a country list, so the list has 10
    // items.
    EXPECT_EQ(countries->size(), 10u);
    storeDomain(Kelvra::Deployment::store(u"US").productionHost, u"en_US");
    // Localized strings come back percent-decoded, and {{App_Name}} is expanded from the table.
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("minimize_to_tray"), u"Minimize to Tray");
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("show_app"), u"Show Orvane Music");
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("menu_Exit"), u"Exit");
}

TEST_F(MarketplaceSettingsTest, AustralianDomainWithTheNewZealandLocaleAsksNzFirst)
{
    MarketplaceMap store = chainStore();
    store[u"NZ"] = entryWith({{u"hostname", u"nz.host"}}, {{u"loskUrl", u"https://nz/losk/"}}, {});
    use(store);
    // The Australian production host combined with the en_NZ locale chooses NZ as the territory.
    // NZ's entry then answers URL 9 and the hostname.
    storeDomain(Kelvra::Deployment::store(u"AU").productionHost, u"en_NZ");
    EXPECT_EQ(MarketplaceSettings::getTerritoryKey(), "NZ");
    EXPECT_EQ(MarketplaceSettings::getUrl(9), u"https://nz/losk/");
    EXPECT_EQ(MarketplaceSettings::getCurrentDomain(), u"nz.host");
}

TEST_F(MarketplaceSettingsTest, TerritoryObjectMergesMarketplaceThenTerritoryOverDefault)
{
    use(chainStore());
    customer("M1", "DE");
    // With no arguments this uses the customer's marketplace and territory. The merge puts M1 over
    // default and DE over both, so DE's hostname wins. Unlike a lookup, the merge copies DE's
    // empty draveloUrl. Strings stay default's because mergeFrom leaves them alone. The country
    // list is M1's because DE's is empty.
    const MarketplaceInfo result = MarketplaceSettings::getTerritoryObject();
    EXPECT_EQ(result.settings,
        (TextMap{{u"authCookieName", u"orvsidm1"}, {u"hostname", u"de.host"}, {u"minimumVersionAllowed", u"6.5.0"}}));
    EXPECT_EQ(result.urls.at(u"draveloUrl"), u"") << "the territory's empty URL overwrites in the merge";
    EXPECT_EQ(result.features,
        (std::map<StringImpl, bool>{{u"fetchRemoteConfig", true}, {u"showLyrics", false}, {u"showStore", true}}));
    EXPECT_EQ(result.strings, chainStore().at(u"default").strings) << "strings come from default only";
    EXPECT_EQ(result.countryList, (TextMap{{u"DE", u"Germany"}}));
    EXPECT_EQ(MarketplaceSettings::getCurrentDomain(), u"de.host");
    // The log line names territory/marketplace, then the writeJson text. authCookieName comes
    // first because settings are written in key order.
    EXPECT_TRUE(logged("Resultant Object for (DE/M1) {\"authCookieName\":\"orvsidm1\""));
    EXPECT_TRUE(events("noMarketplaceObjectFound").empty());
}

TEST_F(MarketplaceSettingsTest, MissingEntriesAreLoggedAndTheDefaultHostAnswered)
{
    // default is removed and no hostname is left anywhere. The customer's marketplace M2 does not
    // exist.
    MarketplaceMap store = chainStore();
    store.erase(u"default");
    store[u"M1"].settings.erase(u"hostname");
    store[u"DE"].settings.erase(u"hostname");
    use(store);
    customer("M2", "");
    // The explicit call finds both M1 and DE, so only the missing default is reported.
    MarketplaceSettings::getTerritoryObject("M1", "DE");
    EXPECT_EQ(events("noDefaultObjectFound").size(), 1u);
    EXPECT_TRUE(events("noMarketplaceObjectFound").empty());
    // With no hostname in any entry, the domain falls back to the default store host. Each call
    // logs UnknownHostnameInTerritoryConfig, which is why two calls give two events.
    EXPECT_EQ(MarketplaceSettings::getCurrentDomain(), StringImpl(Kelvra::Deployment::defaultStoreHost()));
    EXPECT_EQ(MarketplaceSettings::getCurrentDomain(), StringImpl(Kelvra::Deployment::defaultStoreHost()));
    EXPECT_EQ(events("UnknownHostnameInTerritoryConfig").size(), 2u);
    // The domain lookups use the customer's M2, which is missing, so they are what log
    // noMarketplaceObjectFound.
    const auto missing = logs->withEvent("noMarketplaceObjectFound");
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing.back().field("marketplaceId"), "M2");
    EXPECT_EQ(missing.back().category, MarketplaceSettings::logCategory);
}

TEST_F(MarketplaceSettingsTest, StringSetMergesLocalesStillEncoded)
{
    MarketplaceMap store = chainStore();
    store[u"default"].strings[u"en_US"][u"p"] = u"Minimize%20panel";
    use(store);
    customer("M1", "DE");
    storeDomain(Kelvra::Deployment::store(u"US").productionHost, u"en_US");
    // The set merges id by id, with the territory over the marketplace over default. Values stay
    // percent-encoded, and getLocalizedString decodes them.
    const TextMap set = MarketplaceSettings::getStringSet();
    EXPECT_EQ(set.at(u"t"), u"Territory");
    EXPECT_EQ(set.at(u"m"), u"M");
    EXPECT_EQ(set.at(u"d"), u"D");
    EXPECT_EQ(set.at(u"p"), u"Minimize%20panel");
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("p"), u"Minimize panel");
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("t"), u"Territory");

    // For a locale no entry knows, the set is empty and every id resolves to empty text.
    Kelvra::Internationalization::instance().setCurrentLocale(u"xx_XX");
    EXPECT_TRUE(MarketplaceSettings::getStringSet().empty()) << "UNKNOWN_LOCALE";
    EXPECT_EQ(MarketplaceSettings::getLocalizedString("t"), u"");
}

// Traces: in greet, {{name}} takes the parameter's text as is, so its own {{App_Name}} is not
// expanded again, while the table's {{App_Name}} expands and {{missing}} disappears. In open, an
// unclosed {{ stays literal. In link, placeholders without a parameter vanish. self expands to
// nothing. ping expands pong's text once, and the {{ping}} inside it is dropped. In accent, %C3%A9
// is decoded as UTF-8.
TEST_F(MarketplaceSettingsTest, PlaceholdersExpand)
{
    MarketplaceMap store = chainStore();
    TextMap& en = store[u"default"].strings[u"en_US"];
    en[u"greet"] = u"Hi%20%7B%7Bname%7D%7D%2C%20welcome%20to%20%7B%7BApp_Name%7D%7D%7B%7Bmissing%7D%7D!";
    en[u"open"] = u"a%20%7B%7Bb%20c";
    en[u"link"] = u"%7B%7BstartLink%7D%7Dhere%7B%7BendLink%7D%7D";
    en[u"self"] = u"x%7B%7Bself%7D%7Dy";
    en[u"ping"] = u"p%7B%7Bpong%7D%7D";
    en[u"pong"] = u"q%7B%7Bping%7D%7D";
    en[u"accent"] = u"caf%C3%A9";
    use(store);
    storeDomain(Kelvra::Deployment::store(u"US").productionHost, u"en_US");
    const struct {
        const char* id;
        TextMap parameters;
        const char16_t* expected;
    } cases[] = {
        {"greet", {{u"name", u"{{App_Name}}"}}, u"Hi {{App_Name}}, welcome to Orvane Music!"},
        {"open", {}, u"a {{b c"},
        {"link", {}, u"here"},
        {"link", {{u"startLink", u"<a>"}, {u"endLink", u"</a>"}}, u"<a>here</a>"},
        {"self", {}, u"xy"},
        {"ping", {}, u"pq"},
        {"accent", {}, u"caf\u00E9"},
        {"nope", {}, u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarketplaceSettings::getLocalizedString(c.id, c.parameters), c.expected) << c.id;
}

TEST_F(MarketplaceSettingsTest, CoreTerritoriesAndExplicitLanguage)
{
    use(chainStore());
    // Only an empty territory, JP or US count as core, and the comparison is case-sensitive, so
    // "us" is not core.
    const std::pair<const char*, bool> territories[] = {{"", true}, {"JP", true}, {"US", true}, {"CA", false}, {"us", false}};
    for (const auto& [territory, core] : territories) {
        customer("M1", territory);
        EXPECT_EQ(MarketplaceSettings::isCoreTerritory(), core) << territory;
    }
    customer("M1", "DE");
    // With enableELFSettings absent, explicit language is allowed whatever the filter says.
    for (bool filter : {false, true}) {
        CustomerInfo::setEnableExplicitLanguageFilter(filter);
        CustomerInfo::commitChanges();
        EXPECT_TRUE(CustomerInfo::isExplicitLanguageAllowed()) << "feature off";
    }
    MarketplaceMap store = chainStore();
    // With the flag on in M1, explicit language is allowed only while the customer's filter is
    // off.
    store[u"M1"].features[u"enableELFSettings"] = true;
    use(store);
    CustomerInfo::setEnableExplicitLanguageFilter(false);
    CustomerInfo::commitChanges();
    EXPECT_TRUE(CustomerInfo::isExplicitLanguageAllowed());
    CustomerInfo::setEnableExplicitLanguageFilter(true);
    CustomerInfo::commitChanges();
    EXPECT_FALSE(CustomerInfo::isExplicitLanguageAllowed());
}

// A content type source whose answer the test sets.
struct FixedContentType : Kelvra::Marketplace::ContentTypeSource {
    int type = 2;
    int getCurrentContentType() override { return type; }
};
// Counts how often the library is asked whether it has uploaded tracks.
struct FixedUploads : Kelvra::Marketplace::UploadedTracksSource {
    bool has = false;
    int asked = 0;
    bool hasUploadedTracks() override
    {
        ++asked;
        return has;
    }
};

TEST_F(MarketplaceSettingsTest, ShouldShowUploadsFollowsFlagsPremiumThenLibrary)
{
    auto uploads = std::make_shared<FixedUploads>();
    MarketplaceSettings::setUploadedTracksSource(uploads);
    customer("M1", "");
    const struct {
        bool import;
        bool deprecation;
        bool premium;
        bool library;
        bool expected;
    } cases[] = {{false, false, true, true, false}, {false, true, true, true, false}, {true, false, false, false, true},
        {true, true, true, false, true}, {true, true, false, true, true}, {true, true, false, false, false}};
    for (const auto& c : cases) {
        MarketplaceMap store = chainStore();
        store[u"M1"].features[u"importEnabled"] = c.import;
        store[u"default"].features[u"uploadDeprecation"] = c.deprecation;
        use(store);
        CustomerInfo::setPremiumAccount(c.premium);
        CustomerInfo::commitChanges();
        uploads->has = c.library;
        EXPECT_EQ(MarketplaceSettings::shouldShowUploads(), c.expected)
            << c.import << c.deprecation << c.premium << c.library;
    }
    EXPECT_EQ(uploads->asked, 2) << "the library is asked only when both flags are on and not premium";
    EXPECT_TRUE(logged("hasRecentUploadsFilter completed in "));
    // Detaches the source so nothing keeps this test's object.
    MarketplaceSettings::setUploadedTracksSource(nullptr);
}

TEST_F(MarketplaceSettingsTest, RecommendationTestsCombineTheirFlagsWithTheContentType)
{
    auto content = std::make_shared<FixedContentType>();
    MarketplaceSettings::setContentTypeSource(content);
    customer("M1", "");
    const std::vector<std::pair<bool (*)(), std::pair<const char16_t*, const char16_t*>>> tests{
        {MarketplaceSettings::arePlaylistRecsEnabled, {u"getOvaloPlaylistRecsEnabled", u"getFaldricPlaylistRecsEnabled"}},
        {MarketplaceSettings::areSimilarAlbumRecsEnabled,
            {u"getOvaloSimilarAlbumRecsEnabled", u"getFaldricSimilarAlbumRecsEnabled"}},
        {MarketplaceSettings::areStationRecsEnabled, {u"getOvaloStationRecsEnabled", u"getFaldricStationRecsEnabled"}},
        {MarketplaceSettings::isRecsTabEnabled, {u"showOvaloRecsTabEnabled", u"showFaldricRecsTabEnabled"}}};
    const struct {
        bool membership;
        bool subscription;
        int type;
        bool expected;
    } cases[] = {{true, false, 0, true}, {true, false, 1, false}, {false, true, 1, true}, {false, true, 0, false},
        {true, true, 2, false}, {false, false, 0, false}};
    for (const auto& test : tests) {
        for (const auto& c : cases) {
            MarketplaceMap store = chainStore();
            store[u"M1"].features[test.second.first] = c.membership;
            store[u"M1"].features[test.second.second] = c.subscription;
            use(store);
            content->type = c.type;
            EXPECT_EQ(test.first(), c.expected) << Foundation::toUtf8(test.second.first) << " " << c.type;
        }
    }
    MarketplaceSettings::setContentTypeSource(nullptr);
}

// Items follow key order, so A2 comes before M1. Neither entry has a marketplaceId setting, and
// both items report an empty id.
TEST_F(MarketplaceSettingsTest, MarketplaceCountriesInKeyOrder)
{
    MarketplaceMap store = chainStore();
    store[u"A2"] = entryWith({}, {}, {}, {}, {{u"AU", u"Australia"}, {u"NZ", u"New Zealand"}});
    use(store);
    const auto countries = MarketplaceSettings::getMarketplaceCountries();
    ASSERT_EQ(countries->size(), 2u);
    EXPECT_EQ((*countries)[0].marketplaceId, u"");
    EXPECT_EQ((*countries)[0].countries.size(), 2u);
    EXPECT_EQ((*countries)[1].marketplaceId, u"");
    EXPECT_EQ((*countries)[1].countries, (TextMap{{u"DE", u"Germany"}}));
}

// Waits until the lock is held by another thread; false after five seconds.
bool heldElsewhere(Foundation::details::ILock& lock)
{
    // 500 tries of 10 ms each give the five-second limit.
    for (int i = 0; i < 500; ++i) {
        if (!lock.isUnlocked() && !lock.isLockedByCurrentThread())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(MarketplaceSettingsTest, ThisLockIsTakenBeforeTheCustomersAndReleasedBeforeTheFilterIsRead)
{
    use(chainStore());
    customer("M1", "DE");
    const auto settings = MarketplaceSettings::instance();

    // Holding the customer's lock, a resultant entry stops after taking this object's lock.
    CustomerInfo::instance().lock().lock();
    std::thread reader([] { MarketplaceSettings::getTerritoryObject(); });
    EXPECT_TRUE(heldElsewhere(settings->lock()));
    CustomerInfo::instance().lock().unlock();
    reader.join();

    // Holding this object's lock, the explicit-language test waits without the customer's lock.
    settings->lock().lock();
    std::atomic<bool> done{false};
    std::thread asker([&done] {
        CustomerInfo::isExplicitLanguageAllowed();
        done = true;
    });
    // The asker must still be blocked on the settings lock after 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    std::atomic<bool> customerFree{false};
    // The probe's tryLock succeeds only if the blocked asker does not hold the customer's lock.
    std::thread probe([&customerFree] {
        customerFree = CustomerInfo::instance().lock().tryLock();
        if (customerFree)
            CustomerInfo::instance().lock().unlock();
    });
    probe.join();
    EXPECT_TRUE(customerFree.load());
    settings->lock().unlock();
    asker.join();
    EXPECT_TRUE(done.load());
}

// ---- The mirror and the merge, with the test as the render end of the pipe

class MarketplaceMirrorTest : public MarketplaceSettingsTest {
protected:
    // Starts the router and connects a raw pipe as the render end, so everything the browser side
    // mirrors can be read here.
    void SetUp() override
    {
        MarketplaceSettingsTest::SetUp();
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        render = IpcTest::RawPipe::connectTo(WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(render.valid());
    }
    void TearDown() override { Kelvra::Ipc::ProcessMessageRouter::instance().shutdown(); }

    // Drains the mirror values sent so far.
    std::vector<StringImpl> sent() { return IpcTest::sentValues(render, marketplaceSettingsValueMessageName, marketplaceSettingsMarkerName); }

    IpcTest::RawPipe render;
};

TEST_F(MarketplaceMirrorTest, ConstructorSendsTheBuiltInTableAndAnnouncesItOnce)
{
    // The first instance() builds the settings. The constructor mirrors the built-in table once,
    // and that value equals saveToText, and publishes the update topic once.
    MarketplaceSettings::instance();
    const std::vector<StringImpl> values = sent();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(counter->count.load(), 1);
    EXPECT_EQ(values[0], MarketplaceSettings::instance()->saveToText());
    EXPECT_FALSE(MarketplaceSettings::instance()->isSyncedWithRemote());
    EXPECT_TRUE(MarketplaceSettings::hasConfiguration()) << "the built-in table is a configuration";
    // An empty store counts as having no configuration.
    use({});
    EXPECT_FALSE(MarketplaceSettings::hasConfiguration());
}

TEST_F(MarketplaceMirrorTest, MergeCases)
{
    use(chainStore());
    // Drains the values sent while loading and resets the counter, so only the merge is counted.
    sent();
    counter->count = 0;
    // Merges go entry by entry and member by member. DE's loskUrl changes while draveloUrl stays
    // empty. A received false overwrites a held true. Strings merge by locale, then by id. The new
    // entry ZZ is added whole. M1's country list is replaced because the received one is
    // non-empty.
    MarketplaceMap received{
        {u"DE", entryWith({}, {{u"loskUrl", u"https://de2/"}, {u"x", u"1"}}, {{u"showLyrics", true}},
                    {{u"en_US", {{u"t", u"T2"}}}, {u"fr_FR", {{u"t", u"FR"}}}})},
        {u"M1", entryWith({}, {}, {{u"showStore", false}}, {}, {{u"AT", u"Austria"}})},
        {u"ZZ", entryWith({{u"hostname", u"zz"}}, {{u"u", u"1"}}, {{u"f", true}}, {{u"en_US", {{u"a", u"A"}}}},
                    {{u"ZZ", u"Zed"}})},
    };
    MarketplaceSettings::instance()->mergeFromRemoteConfig(received, false);
    customer("M1", "DE");
    const auto settings = MarketplaceSettings::instance();
    EXPECT_EQ(settings->lookupUrl(9, "DE"), u"https://de2/");
    EXPECT_EQ(settings->lookupUrl(2, "DE"), u"") << "kept as it was";
    bool lyrics = false;
    EXPECT_TRUE(settings->lookupFeature(2, "DE", lyrics));
    EXPECT_TRUE(lyrics);
    bool store = true;
    EXPECT_TRUE(settings->lookupFeature(5, "M1", store));
    EXPECT_FALSE(store) << "a received false overwrites a true";
    EXPECT_EQ(settings->lookupString(u"en_US", u"t", "DE"), u"T2");
    EXPECT_EQ(settings->lookupString(u"fr_FR", u"t", "DE"), u"FR");
    EXPECT_EQ(settings->lookupString(u"en_US", u"m", "M1"), u"M");
    EXPECT_EQ(settings->lookupString(u"en_US", u"a", "ZZ"), u"A");
    EXPECT_EQ(settings->lookupSetting(1, "M1"), u"orvsidm1");
    const auto countries = MarketplaceSettings::getMarketplaceCountries();
    ASSERT_EQ(countries->size(), 2u);
    EXPECT_EQ((*countries)[0].countries, (TextMap{{u"AT", u"Austria"}}));
    EXPECT_EQ((*countries)[1].countries, (TextMap{{u"ZZ", u"Zed"}}));
    // ZZ has no territory entry, so its resultant object is ZZ's urls merged over default's
    // feldoUrl.
    EXPECT_EQ(MarketplaceSettings::getTerritoryObject("ZZ", "").urls, (TextMap{{u"feldoUrl", u"https://feldo/"}, {u"u", u"1"}}));

    // An empty country list keeps the held one.
    settings->mergeFromRemoteConfig({{u"M1", MarketplaceInfo()}}, false);
    EXPECT_EQ((*MarketplaceSettings::getMarketplaceCountries())[0].countries, (TextMap{{u"AT", u"Austria"}}));
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(counter->count.load(), 2);
    EXPECT_FALSE(settings->isSyncedWithRemote());
    // Each received entry is logged in its writeJson form.
    EXPECT_TRUE(logged("Merging config for marketplace (ZZ) Object: {\"hostname\":\"zz\",\"urls\":{\"u\":\"1\"},\"features\":{\"f\":true}}"));
}

TEST_F(MarketplaceMirrorTest, SyncedIsOnlyEverSet)
{
    const auto settings = MarketplaceSettings::instance();
    sent();
    counter->count = 0;
    // Merging with true sets the flag, mirrors once and announces once.
    settings->mergeFromRemoteConfig({}, true);
    EXPECT_TRUE(settings->isSyncedWithRemote());
    const std::vector<StringImpl> values = sent();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(counter->count.load(), 1);
    // Neither a later merge with false nor a loaded archive carrying false clears the flag.
    settings->mergeFromRemoteConfig({}, false);
    EXPECT_TRUE(settings->isSyncedWithRemote());
    use({}, false);
    EXPECT_TRUE(settings->isSyncedWithRemote()) << "a received archive does not clear it either";
}

TEST_F(MarketplaceMirrorTest, ArchiveRoundTripsAndTheOlderVersionLeavesFlagAndCountries)
{
    MarketplaceMap store = chainStore();
    // The name mixes a Latin accent, CJK and a character outside the BMP to check that code units
    // survive the round trip.
    store[u"FR"] = entryWith({{u"_name", u"Fran\u00E7e \u65E5\u672C \U0001F3B5"}}, {}, {{u"f", false}},
        {{u"ja_JP", {{u"k", u"\u97F3\u697D"}}}}, {{u"FR", u"France"}});
    const auto settings = MarketplaceSettings::instance();
    const StringImpl written = TestArchive::text(TestArchive::Store{store, true});
    settings->loadFromText(written);
    EXPECT_TRUE(settings->isSyncedWithRemote());
    const StringImpl saved = settings->saveToText();
    // saveToText writes the same layout this test writes, except that the test's archive ends with
    // a line break.
    EXPECT_EQ(saved + u"\n", written) << "the same archive, but for the final line break";
    EXPECT_EQ(MarketplaceSettings::getTerritoryObject("FR", "").settings.at(u"_name"),
        u"Fran\u00E7e \u65E5\u672C \U0001F3B5");
    EXPECT_EQ(settings->lookupString(u"ja_JP", u"k", "FR"), u"\u97F3\u697D");

    // A version-1 archive has no synced flag and no country lists. The flag keeps its earlier
    // true, and no country lists are left, while URLs and strings still load.
    settings->loadFromText(TestArchive::text(TestArchive::StoreV1{store}));
    EXPECT_TRUE(settings->isSyncedWithRemote());
    EXPECT_TRUE(MarketplaceSettings::getMarketplaceCountries()->empty()) << "version 1 has no country lists";
    EXPECT_EQ(settings->lookupUrl(16, "default"), u"https://feldo/");
    EXPECT_EQ(settings->lookupString(u"ja_JP", u"k", "FR"), u"\u97F3\u697D");
}

TEST_F(MarketplaceMirrorTest, ReceivedValueReplacesTheStoreAndIsAnnounced)
{
    MarketplaceSettings::instance();
    sent();
    counter->count = 0;
    // Builds the message the render side would send: a process message whose first argument is a
    // dictionary holding the archive text under "value", serialized and framed onto the pipe.
    const StringImpl value = TestArchive::text(TestArchive::Store{chainStore(), false});
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(marketplaceSettingsValueMessageName);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("value", CefString(value));
    message->GetArgumentList()->SetDictionary(0, body);
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Kelvra::Ipc::Serialization::serialize(message))));
    // Waits up to five seconds for the announcement, since the message is handled on another
    // thread.
    for (int i = 0; i < 500 && counter->count.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counter->count.load(), 1);
    // The received archive replaces the store entirely, so the built-in NZ entry is gone and
    // chainStore's M1 is present.
    EXPECT_FALSE(MarketplaceSettings::hasMarketplace("NZ"));
    EXPECT_TRUE(MarketplaceSettings::hasMarketplace("M1"));
}

} // namespace
