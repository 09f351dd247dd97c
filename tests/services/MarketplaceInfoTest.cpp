// The marketplace table's reader on small hand-made documents, the entry merges, and the built-in
// table as the program ships it.
#include "services/MarketplaceInfo.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QResource>

#include <set>

#include "native/Util/Strings.h"
#include "services/MarketplaceDataResource.h"

namespace Kelvra {
namespace Marketplace {
namespace {

MarketplaceMap parsed(const std::string& text, bool expected = true)
{
    // The map starts empty, so after the call it holds only what the parse added.
    MarketplaceMap entries;
    // Streaming the document into the expectation prints the offending text when the result
    // differs. This records a failure without aborting, so the caller still gets whatever entries
    // were produced.
    EXPECT_EQ(parseMarketplaceData(text, entries), expected) << text;
    return entries;
}

// Only the features group is given, and its boolean is the one value kind kept there. Every other
// member of the entry must therefore stay empty.
TEST(MarketplaceDataParse, BooleanFeatureLandsInTheFeatureMap)
{
    const MarketplaceMap entries = parsed(R"({"default": {"features": {"fetchRemoteConfig": true}}})");
    ASSERT_EQ(entries.size(), 1u);
    const MarketplaceInfo& entry = entries.at(u"default");
    EXPECT_EQ(entry.features, (std::map<Foundation::StringImpl, bool>{{u"fetchRemoteConfig", true}}));
    EXPECT_TRUE(entry.settings.empty());
    EXPECT_TRUE(entry.urls.empty());
    EXPECT_TRUE(entry.strings.empty());
    EXPECT_TRUE(entry.countryList.empty());
}

TEST(MarketplaceDataParse, ValuesOfTheWrongKindLeaveNoTrace)
{
    // Trace of what survives. Under features only JSON booleans count, so the string "true", the
    // number and the nested object all vanish. Under urls only strings count, so only "d" remains.
    // Among an entry's own members only strings become settings, so "hostname" lands while "port",
    // "secure", "other" and "list" do not. Under strings only locale objects count, and inside
    // them only string values. Top-level members that are not objects produce no entry at all.
    const MarketplaceMap entries = parsed(R"({"US": {
        "features": {"showLyrics": "true", "n": 1, "o": {"showStore": true}},
        "urls": {"a": 5, "b": null, "c": ["x"], "d": "https://d.example/"},
        "hostname": "music.example", "port": 8080, "secure": true, "other": {"hostname": "inner"},
        "list": ["hostname", {"x": "y"}],
        "strings": {"en_US": {"a": "A", "b": 2, "c": {"d": "D"}}, "bad": "text"}
    }, "top": "ignored", "n": 3, "arr": [{"x": {}}]})");
    ASSERT_EQ(entries.size(), 1u);
    const MarketplaceInfo& us = entries.at(u"US");
    EXPECT_TRUE(us.features.empty());
    EXPECT_EQ(us.urls, (TextMap{{u"d", u"https://d.example/"}}));
    EXPECT_EQ(us.settings, (TextMap{{u"hostname", u"music.example"}}));
    EXPECT_EQ(us.strings, (std::map<Foundation::StringImpl, TextMap>{{u"en_US", {{u"a", u"A"}}}}));
}

// The second "CA" has no hostname, yet settings end up empty. This shows the later entry replaces
// the earlier one rather than merging into it. The en_US strings of the first entry and the fr_FR
// "y" are gone for the same reason.
TEST(MarketplaceDataParse, RepeatedEntryOrLocaleReplacesTheEarlierOneWhole)
{
    const MarketplaceMap entries = parsed(R"({
        "CA": {"hostname": "a", "strings": {"en_US": {"x": "1"}}},
        "CA": {"strings": {"fr_FR": {"y": "2"}, "fr_FR": {"z": "3"}}, "urls": {"k": "1", "k": "2"}}})");
    const MarketplaceInfo& ca = entries.at(u"CA");
    EXPECT_TRUE(ca.settings.empty());
    EXPECT_EQ(ca.strings, (std::map<Foundation::StringImpl, TextMap>{{u"fr_FR", {{u"z", u"3"}}}}));
    EXPECT_EQ(ca.urls, (TextMap{{u"k", u"2"}}));
}

TEST(MarketplaceDataParse, TextsBeyondAsciiAreWidenedFromUtf8)
{
    // The literal is split after the two bytes because a hex escape would otherwise swallow the
    // following 'e'. Each UTF-8 sequence must come out as the single UTF-16 unit that the
    // expectations name.
    const MarketplaceMap entries =
        parsed("{\"FR\": {\"countryList\": {\"FR\": \"Fran\xC3\xA7" "e\"}, \"_name\": \"\xE6\x97\xA5\"}}");
    EXPECT_EQ(entries.at(u"FR").countryList.at(u"FR"), u"Fran\u00E7e");
    // "_name" is not one of the group members, so it lands among the settings like any other
    // string member.
    EXPECT_EQ(entries.at(u"FR").settings.at(u"_name"), u"\u65E5");
}

// Each case pairs a document with the result parseMarketplaceData must return.
TEST(MarketplaceDataParse, ResultsOfDocumentsThatAreNotATable)
{
    struct Case {
        const char* text;
        bool result;
    };
    // Not JSON at all must fail, or a corrupt remote configuration would be taken as parsed.
    const Case cases[] = {{"", true}, {"null", true}, {"{}", true}, {"not json", false},
        {"{\"US\": {\"hostname\": ", false}, {"\"just a string\"", false}, {"42", false}, {"[{\"x\": {}}]", false}};
    // Empty text, null and {} succeed. Text that is not JSON, truncated input, a top-level string,
    // a number or an array fail. Every case, passing or failing, leaves the map empty.
    for (const Case& c : cases) {
        MarketplaceMap entries;
        EXPECT_EQ(parseMarketplaceData(c.text, entries), c.result) << c.text;
        EXPECT_TRUE(entries.empty()) << c.text;
    }
}

// The parse adds to the map it is given instead of clearing it, so GB survives beside the new US
// entry.
TEST(MarketplaceDataParse, EntriesAlreadyHeldStay)
{
    // The aggregate order is settings, urls, features, strings, countryList.
    MarketplaceMap entries{{u"GB", MarketplaceInfo{{{u"hostname", u"gb"}}, {}, {}, {}, {}}}};
    EXPECT_TRUE(parseMarketplaceData(R"({"US": {"hostname": "us"}})", entries));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(u"GB").settings.at(u"hostname"), u"gb");
}

// mergeFrom merges settings, urls and features key by key, with the argument's values winning. It
// leaves strings alone. It replaces countryList whole, and only when the argument's list is
// non-empty.
TEST(MarketplaceInfoMerge, SettingsUrlsAndFeaturesByKeyCountryListWholeStringsUntouched)
{
    MarketplaceInfo base{{{u"hostname", u"a"}, {u"keep", u"k"}}, {{u"x", u"0"}, {u"y", u"2"}},
        {{u"f", true}, {u"g", true}}, {{u"en_US", {{u"a", u"A"}}}}, {{u"US", u"United States"}}};
    MarketplaceInfo over{{{u"hostname", u"b"}}, {{u"x", u"1"}}, {{u"f", false}}, {{u"en_US", {{u"a", u"B"}}}}, {}};
    // Trace: hostname goes from a to b while keep stays. x goes from 0 to 1 while y stays. f goes
    // from true to false while g stays.
    base.mergeFrom(over);
    EXPECT_EQ(base.settings, (TextMap{{u"hostname", u"b"}, {u"keep", u"k"}}));
    EXPECT_EQ(base.urls, (TextMap{{u"x", u"1"}, {u"y", u"2"}}));
    EXPECT_EQ(base.features, (std::map<Foundation::StringImpl, bool>{{u"f", false}, {u"g", true}}));
    // over carries en_US a=B, yet base keeps A, because mergeFrom never touches strings.
    EXPECT_EQ(base.strings.at(u"en_US").at(u"a"), u"A");
    // over's country list is empty, so base keeps its own.
    EXPECT_EQ(base.countryList, (TextMap{{u"US", u"United States"}}));

    // A non-empty list replaces the held one instead of adding to it, so US is gone afterwards.
    over.countryList = {{u"CA", u"Canada"}};
    base.mergeFrom(over);
    EXPECT_EQ(base.countryList, (TextMap{{u"CA", u"Canada"}}));
}

TEST(MarketplaceInfoMerge, LocaleStringsByLocaleThenById)
{
    // Trace: en_US's a is replaced and b is kept, while fr_FR, which is absent from the target, is
    // added whole.
    std::map<Foundation::StringImpl, TextMap> target{{u"en_US", {{u"a", u"A1"}, {u"b", u"B1"}}}};
    mergeLocaleStrings(target, {{u"en_US", {{u"a", u"A2"}}}, {u"fr_FR", {{u"c", u"C"}}}});
    EXPECT_EQ(target, (std::map<Foundation::StringImpl, TextMap>{
                          {u"en_US", {{u"a", u"A2"}, {u"b", u"B1"}}}, {u"fr_FR", {{u"c", u"C"}}}}));
}

// writeJson puts settings members flat at the top level, followed by "urls" and "features"
// objects, with no whitespace. Strings and countryList are left out. The é is written as its UTF-8
// bytes.
TEST(MarketplaceInfoJson, SettingsThenUrlsThenFeatures)
{
    const MarketplaceInfo entry{{{u"hostname", u"h\u00E9"}}, {{u"u", u"https://u/"}}, {{u"f", true}},
        {{u"en_US", {{u"a", u"A"}}}}, {{u"US", u"United States"}}};
    EXPECT_EQ(entry.writeJson(), "{\"hostname\":\"h\xC3\xA9\",\"urls\":{\"u\":\"https://u/\"},\"features\":{\"f\":true}}");
}

// The table as the program ships it.
class BuiltInMarketplaceData : public testing::Test {
protected:
    // Runs once for the suite. It registers the compiled resource, reads the JSON, keeps the raw
    // text for the byte check and parses it into the shared map.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QResource::registerResource(builtInDataResource()));
        QFile file(":/marketplaceData/marketplaces.json");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        text = file.readAll().toStdString();
        ASSERT_TRUE(parseMarketplaceData(text, entries));
    }

    // at() throws when the key is absent, which fails the calling test with an exception.
    static const MarketplaceInfo& entry(const Foundation::StringImpl& key) { return entries.at(key); }
    // Returns the first entry, in key order, whose country list holds the territory and which has
    // no "_name" setting. Group entries carry "_name", so this finds the single-country
    // marketplace. If nothing matches it returns an empty key, on which entry() throws.
    static Foundation::StringImpl marketplaceOf(const char16_t* territory)
    {
        for (const auto& e : entries)
            if (e.second.countryList.count(territory) && e.second.settings.count(u"_name") == 0)
                return e.first;
        return {};
    }

    // Static and shared by every test of the suite, and filled only by SetUpTestSuite.
    static std::string text;
    static MarketplaceMap entries;
};

std::string BuiltInMarketplaceData::text;
MarketplaceMap BuiltInMarketplaceData::entries;

// Maps each entry's "_name" setting to that entry's key. If two entries share a name, the one
// later in key order wins.
std::map<Foundation::StringImpl, Foundation::StringImpl> groupKeys(const MarketplaceMap& entries)
{
    std::map<Foundation::StringImpl, Foundation::StringImpl> groups;
    for (const auto& e : entries) {
        const auto name = e.second.settings.find(u"_name");
        if (name != e.second.settings.end())
            groups[name->second] = e.first;
    }
    return groups;
}

TEST_F(BuiltInMarketplaceData, FifteenEntriesOfTheirKinds)
{
    // 15 entries = default + 10 marketplaces (keys of 13 or 14 characters beginning with 'A') + 4
    // two-letter territory entries.
    EXPECT_EQ(entries.size(), 15u);
    int marketplaces = 0;
    for (const auto& e : entries) {
        const Foundation::StringImpl& key = e.first;
        if (key == u"default" || key.size() == 2)
            continue;
        ++marketplaces;
        EXPECT_TRUE(key.size() == 13 || key.size() == 14);
        EXPECT_EQ(key[0], u'A');
        // Each marketplace key equals its own marketplaceId setting.
        EXPECT_EQ(e.second.settings.at(u"marketplaceId"), key);
        EXPECT_EQ(e.second.settings.at(u"quenbySyncInterval"), u"3600");
        EXPECT_TRUE(e.second.strings.empty());
    }
    EXPECT_EQ(marketplaces, 10);
    // The four territory entries carry no country list and strings for 12 locales each.
    for (const char16_t* territory : {u"AU", u"CA", u"IN", u"NZ"}) {
        EXPECT_TRUE(entries.count(territory)) << Foundation::toUtf8(territory);
        EXPECT_TRUE(entry(territory).countryList.empty());
        EXPECT_EQ(entry(territory).strings.size(), 12u);
    }
    EXPECT_EQ(entry(u"default").settings, (TextMap{{u"minimumVersionAllowed", u"6.5.0"}}));
    EXPECT_EQ(entry(u"default").urls.size(), 1u);
    EXPECT_EQ(entry(u"default").urls.count(u"feldoUrl"), 1u);
}

TEST_F(BuiltInMarketplaceData, GroupMarketplacesListTheirCountries)
{
    const auto groups = groupKeys(entries);
    // 3 group marketplaces plus the 7 single-country ones checked below make up the 10
    // marketplaces counted earlier.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(entry(groups.at(u"ROW-NA")).countryList.size(), 16u);
    EXPECT_EQ(entry(groups.at(u"ROW-NA")).countryList.count(u"CA"), 1u);
    EXPECT_EQ(entry(groups.at(u"ROE-EU")).countryList.size(), 21u);
    EXPECT_EQ(entry(groups.at(u"ROE-EU")).countryList.count(u"IN"), 1u);
    EXPECT_EQ(entry(groups.at(u"ROW-FE")).countryList, (TextMap{{u"AU", u"Australia"}, {u"NZ", u"New Zealand"}}));
    for (const char16_t* single : {u"US", u"GB", u"DE", u"FR", u"IT", u"ES", u"JP"})
        EXPECT_EQ(entry(marketplaceOf(single)).countryList.size(), 1u) << Foundation::toUtf8(single);
}

TEST_F(BuiltInMarketplaceData, FeatureFlagsCellByCell)
{
    const auto groups = groupKeys(entries);
    // Returns -1 for an absent flag and 0 or 1 otherwise, so a missing key is told apart from a
    // false one.
    const auto flag = [](const MarketplaceInfo& e, const char16_t* key) -> int {
        const auto found = e.features.find(key);
        return found == e.features.end() ? -1 : found->second;
    };
    const MarketplaceInfo& us = entry(marketplaceOf(u"US"));
    const MarketplaceInfo& jp = entry(marketplaceOf(u"JP"));
    const MarketplaceInfo& fr = entry(marketplaceOf(u"FR"));
    const MarketplaceInfo& rowFe = entry(groups.at(u"ROW-FE"));
    const MarketplaceInfo& def = entry(u"default");
    EXPECT_EQ(flag(us, u"importEnabled"), 1);
    EXPECT_EQ(flag(jp, u"importEnabled"), 0);
    EXPECT_EQ(flag(fr, u"showLyrics"), 0);
    EXPECT_EQ(flag(us, u"enableELFSettings"), 1);
    EXPECT_EQ(flag(fr, u"enableELFSettings"), -1);
    EXPECT_EQ(flag(us, u"getOvaloTrialEligibility"), 1);
    EXPECT_EQ(flag(rowFe, u"getOvaloTrialEligibility"), 0);
    EXPECT_EQ(flag(def, u"getOvaloTrialEligibility"), -1);
    EXPECT_EQ(flag(def, u"fetchRemoteConfig"), 1);
    EXPECT_EQ(flag(def, u"uploadDeprecation"), 1);
    EXPECT_EQ(flag(def, u"winStoreMinimizeToTrayEnabled"), 0);
    EXPECT_EQ(flag(entry(u"IN"), u"openOvaloUpsellInExternalBrowser"), 1);
    EXPECT_EQ(flag(def, u"openOvaloUpsellInExternalBrowser"), 0);
    EXPECT_EQ(flag(entry(u"IN"), u"showLanguagePreferences"), 1);
    // AU and NZ carry no features at all, so any feature lookup for them falls through to other
    // entries.
    EXPECT_TRUE(entry(u"AU").features.empty());
    EXPECT_TRUE(entry(u"NZ").features.empty());
    // Collects the distinct feature keys across all entries, with duplicates counted once.
    std::set<Foundation::StringImpl> keys;
    for (const auto& e : entries)
        for (const auto& f : e.second.features)
            keys.insert(f.first);
    EXPECT_EQ(keys.size(), 41u);
}

TEST_F(BuiltInMarketplaceData, UrlKeysPerEntryKind)
{
    const auto groups = groupKeys(entries);
    for (const auto& e : entries) {
        if (e.first.size() == 2 || e.first == u"default")
            continue;
        // The ROW-FE group and the JP marketplace carry two URLs fewer than the other
        // marketplaces.
        const bool lacksRetirement = e.first == groups.at(u"ROW-FE") || e.first == marketplaceOf(u"JP");
        EXPECT_EQ(e.second.urls.size(), lacksRetirement ? 46u : 48u) << Foundation::toUtf8(e.first);
    }
    EXPECT_EQ(entry(u"AU").urls.size(), 23u);
    EXPECT_EQ(entry(u"NZ").urls.size(), 23u);
    EXPECT_EQ(entry(u"CA").urls.size(), 15u);
    EXPECT_EQ(entry(u"IN").urls.size(), 15u);
    // CA's accountValidate is a path starting with '/', not a full URL.
    EXPECT_EQ(entry(u"CA").urls.at(u"accountValidate").substr(0, 1), u"/");
    EXPECT_EQ(entry(u"AU").urls.at(u"draveloUrl").back(), u'/');
}

TEST_F(BuiltInMarketplaceData, LocalesAndIdsOfTheStringTable)
{
    const auto& strings = entry(u"default").strings;
    // 13 locales with 1226 ids each. Values stay percent-encoded: %20 is a space and
    // %7B%7B...%7D%7D wraps a {{placeholder}}.
    ASSERT_EQ(strings.size(), 13u);
    for (const auto& locale : strings)
        EXPECT_EQ(locale.second.size(), 1226u) << Foundation::toUtf8(locale.first);
    // The "debug" locale maps every id to itself.
    for (const auto& id : strings.at(u"debug"))
        EXPECT_EQ(id.first, id.second);
    const auto& enUs = strings.at(u"en_US");
    EXPECT_EQ(enUs.at(u"minimize_to_tray"), u"Minimize%20to%20Tray");
    EXPECT_EQ(enUs.at(u"show_app"), u"Show%20%7B%7BApp_Name%7D%7D");
    EXPECT_EQ(enUs.at(u"menu_Exit"), u"Exit");
    // Every id a territory entry overrides must also exist in the default table, checked through
    // "debug".
    for (const char16_t* territory : {u"AU", u"CA", u"IN", u"NZ"})
        for (const auto& locale : entry(territory).strings)
            for (const auto& id : locale.second)
                EXPECT_EQ(strings.at(u"debug").count(id.first), 1u) << Foundation::toUtf8(id.first);
    EXPECT_EQ(entry(u"IN").strings.at(u"en_IN").size(), 7u);
    EXPECT_EQ(entry(u"NZ").strings.at(u"en_NZ").size(), 9u);
}

TEST_F(BuiltInMarketplaceData, PureAsciiWithStringMembersWhereTheyBelong)
{
    // Every byte of the shipped file is below 128.
    for (unsigned char c : text)
        ASSERT_LT(c, 128u);
    const auto groups = groupKeys(entries);
    for (const auto& e : entries) {
        const TextMap& s = e.second.settings;
        if (e.first == u"default")
            continue;
        EXPECT_EQ(s.count(u"hostname"), 1u);
        EXPECT_EQ(s.count(u"defaultLocale"), 1u);
        // authCookieName has 7 or 8 characters, and assoc_handle has 14 characters and equals
        // signInPageId in every non-default entry.
        const Foundation::StringImpl cookie = s.at(u"authCookieName");
        EXPECT_TRUE(cookie.size() == 7 || cookie.size() == 8);
        EXPECT_EQ(s.at(u"assoc_handle").size(), 14u);
        EXPECT_EQ(s.at(u"assoc_handle"), s.at(u"signInPageId"));
    }
    // associate_tag appears in only some entries: CA and the DE marketplace have it, while AU and
    // the ROW-NA group do not.
    EXPECT_EQ(entry(u"CA").settings.count(u"associate_tag"), 1u);
    EXPECT_EQ(entry(u"AU").settings.count(u"associate_tag"), 0u);
    EXPECT_EQ(entry(groups.at(u"ROW-NA")).settings.count(u"associate_tag"), 0u);
    EXPECT_EQ(entry(marketplaceOf(u"DE")).settings.count(u"associate_tag"), 1u);
}

} // namespace
} // namespace Marketplace
} // namespace Kelvra
