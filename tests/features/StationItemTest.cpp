/*
 * Checks how station JSON is walked into StationItem records, their subscription-tier maps and
 * parental-controls entries. Each document is parsed, walked with a chosen root state, and
 * flattened to text, so a whole case compares as one string. The walk's result is whether the
 * station is accepted, which the cases tie to a non-empty key and title. A rejected walk still
 * leaves in the item what it read. Copies and assignments are checked to carry every member, the
 * tier map included.
 */
#include "features/StationItem.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"
#include "catalog/CatalogJSONHandler.h"
#include "features/ArtistInfoStates.h"
#include "native/Util/Strings.h"

namespace {

using Kelvra::Ovalo::ParentalControlsEntry;
using Kelvra::Stations::StationItem;
using Kelvra::Stations::SubscriptionTierMap;

// Joins the seven text members, each followed by "|", then the popularity; key "k", title "T" and
// isOvalo "true" with the rest empty give "k|T||||true||0".
std::string stationText(const StationItem& item)
{
    std::string text;
    // The order here fixes each member's place in the expected strings: key, title, seed, image,
    // cleanExplicit, isOvalo, isMusicSubscription.
    for (const Foundation::StringImpl* field : {&item.stationKey, &item.stationTitle, &item.seedId,
             &item.stationImageUrl, &item.cleanExplicit, &item.isOvalo, &item.isMusicSubscription})
        text += Foundation::toUtf8(*field) + "|";
    return text + std::to_string(item.popularity);
}

// One "name=type/hasExplicitLanguage;" entry per tier in the map's iteration order, so an empty
// map gives "".
std::string tiersText(const SubscriptionTierMap& tiers)
{
    std::string text;
    for (const auto& tier : tiers) {
        text += Foundation::toUtf8(tier.first) + "=" + Foundation::toUtf8(tier.second.parentalControls.type) + "/" +
            Foundation::toUtf8(tier.second.parentalControls.hasExplicitLanguage) + ";";
    }
    return text;
}

// Parses the text (which must be JSON) and walks it with the root state R.
template <typename R, typename T> bool walkStationJson(const std::string& json, T& target)
{
    rapidjson::Document document;
    // A parse failure is recorded as a test failure, but the walk still runs on whatever the
    // document holds and its result is returned.
    EXPECT_EQ(Kelvra::JS::getDocument(json, document), 0) << json;
    return Kelvra::JS::parseInto<R>(document, target);
}

TEST(StationItemReadingTest, StationScalarsAndTheAcceptedEnd)
{
    // The first three cases show that isTamrikItem sets isOvalo to "true" and only an isOvalo
    // after it replaces that. Scalars are kept as their JSON text ("-12", "1.5", "TRUE"), and
    // popularity stays 0 even when the document gives 55. A missing or empty key or title makes
    // the walk return false.
    const struct {
        const char* json;
        const char* expected;
        bool accepted;
    } cases[] = {
        {R"({"stationKey":"k","stationTitle":"T","isTamrikItem":true})", "k|T||||true||0", true},
        {R"({"stationKey":"k","stationTitle":"T","isOvalo":false,"isTamrikItem":true})", "k|T||||true||0", true},
        {R"({"stationKey":"k","stationTitle":"T","isTamrikItem":true,"isOvalo":false})", "k|T||||false||0", true},
        {R"({"stationKey":"k","stationTitle":"T","seedId":-12,"stationImageUrl":"https://i/s.jpg",)"
         R"("cleanExplicit":false,"isMusicSubscription":"TRUE","popularity":55})",
            "k|T|-12|https://i/s.jpg|false||TRUE|0", true},
        // Null leaves a member as it was; nested objects and arrays are skipped whole.
        {R"({"stationKey":"k","stationTitle":"T","seedId":"s","seedId":null,"seed":{"stationKey":"x"},)"
         R"("list":[{"stationTitle":"x"},"y"],"cleanExplicit":1.5})",
            "k|T|s||1.5|||0", true},
        {R"({"stationKey":"k"})", "k|||||||0", false},
        {R"({"stationKey":"k","stationTitle":""})", "k|||||||0", false},
        {R"({"stationTitle":"T","stationKey":""})", "|T||||||0", false},
    };
    for (const auto& c : cases) {
        StationItem item;
        EXPECT_EQ(walkStationJson<Kelvra::Stations::StationState>(c.json, item), c.accepted) << c.json;
        EXPECT_EQ(stationText(item), c.expected) << c.json;
        EXPECT_TRUE(item.subscriptionTierToDetails.empty()) << c.json;
    }
}

TEST(StationItemReadingTest, SubscriptionTiersReadTheirParentalControls)
{
    // Only object values under the exact names MUSIC_SUBSCRIPTION and OVALO become tiers here;
    // FULL_CATALOG, lower-case "ovalo", a number and an array are skipped, and unknown members
    // inside a tier are ignored. An empty tier object still creates its entry, as "OVALO=/;"
    // shows.
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"FULL_CATALOG":{"parentalControls":{"hasExplicitLanguage":true}},)"
         R"("OVALO":{"parentalControls":{"hasExplicitLanguage":true},"other":{"x":1},"y":2}})",
            "OVALO=/true;"},
        {R"({"MUSIC_SUBSCRIPTION":5,"OVALO":[{"parentalControls":{}}],"ovalo":{}})", ""},
        {R"({"MUSIC_SUBSCRIPTION":{"parentalControls":{"__type":"pc","hasExplicitLanguage":"false"}},"OVALO":{}})",
            "MUSIC_SUBSCRIPTION=pc/false;OVALO=/;"},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        SubscriptionTierMap tiers;
        // The tier walk must succeed for every case, even when nothing is kept.
        EXPECT_TRUE(walkStationJson<Kelvra::Stations::SubscriptionTierToDetailsState>(c.json, tiers)) << c.json;
        EXPECT_EQ(tiersText(tiers), c.expected) << c.json;
    }

    // A tier that exists keeps what the new object does not replace.
    SubscriptionTierMap tiers;
    // The type is set beforehand so the check shows that the walk merges into the entry instead of
    // replacing it.
    tiers[u"OVALO"].parentalControls.type = u"kept";
    tiers[u"OVALO"].parentalControls.hasExplicitLanguage = u"false";
    EXPECT_TRUE(walkStationJson<Kelvra::Stations::SubscriptionTierToDetailsState>(
        R"({"OVALO":{"parentalControls":{"hasExplicitLanguage":true}}})", tiers));
    EXPECT_EQ(tiersText(tiers), "OVALO=kept/true;");

    // Inside a station.
    StationItem item;
    // The tier map sits between key and title here, showing it is read wherever it appears in the
    // station object.
    EXPECT_TRUE(walkStationJson<Kelvra::Stations::StationState>(
        R"({"stationKey":"k","subscriptionTierToDetails":{"OVALO":{"parentalControls":{"hasExplicitLanguage":true}}},)"
        R"("stationTitle":"T"})",
        item));
    EXPECT_EQ(tiersText(item.subscriptionTierToDetails), "OVALO=/true;");
}

TEST(StationItemReadingTest, ParentalControlsEntryState)
{
    // "__type" is read into type, while a plain "type" member and the "__type" inside a nested
    // object are ignored. hasExplicitLanguage takes the text of any scalar, so true gives "true"
    // and 0 gives "0". An empty object leaves both empty yet is accepted.
    const struct {
        const char* json;
        const char16_t* type;
        const char16_t* hasExplicitLanguage;
    } cases[] = {
        {R"({"__type":"com.example#ParentalControls","hasExplicitLanguage":"yes"})", u"com.example#ParentalControls",
            u"yes"},
        {R"({"hasExplicitLanguage":true})", u"", u"true"},
        {R"({"hasExplicitLanguage":0,"type":"ignored","nested":{"__type":"x"}})", u"", u"0"},
        {R"({})", u"", u""},
    };
    for (const auto& c : cases) {
        ParentalControlsEntry entry;
        EXPECT_TRUE(walkStationJson<Kelvra::Ovalo::JSON::ParentalControlsEntryState>(c.json, entry)) << c.json;
        EXPECT_EQ(entry.type, c.type) << c.json;
        EXPECT_EQ(entry.hasExplicitLanguage, c.hasExplicitLanguage) << c.json;
    }
}

TEST(StationItemReadingTest, DocumentReadersReportTheWalk)
{
    const struct {
        const char* json;
        bool accepted;
    } stations[] = {
        {R"({"stationKey":"k","stationTitle":"T"})", true},
        {R"({"stationKey":"k"})", false},
    };
    // readStationItem reports the same acceptance as the walk, and the key is read even when the
    // station is rejected for its missing title.
    for (const auto& c : stations) {
        rapidjson::Document document;
        ASSERT_EQ(Kelvra::JS::getDocument(c.json, document), 0);
        StationItem item;
        EXPECT_EQ(Kelvra::Stations::readStationItem(document, item), c.accepted) << c.json;
        EXPECT_EQ(item.stationKey, u"k");
    }

    rapidjson::Document document;
    ASSERT_EQ(Kelvra::JS::getDocument(R"({"bestBiography":{"text":"Bio"},"heroImage":{"url":"u"}})", document), 0);
    // readArtistInfoEntry reads members of nested objects: bestBiography.text and heroImage.url.
    Kelvra::ArtistInfoEntry info;
    EXPECT_TRUE(Kelvra::JSON::readArtistInfoEntry(document, info));
    EXPECT_EQ(info.bestBiography.text, u"Bio");
    EXPECT_EQ(info.heroImage.url, u"u");

    // Text that is not JSON is reported before any walk.
    EXPECT_NE(Kelvra::JS::getDocument(R"({"stationKey":)", document), 0);
}

TEST(StationItemReadingTest, CopiesCarryEveryMember)
{
    StationItem item;
    item.stationKey = u"k";
    item.stationTitle = u"T";
    item.seedId = u"s";
    item.stationImageUrl = u"i";
    item.cleanExplicit = u"true";
    item.isOvalo = u"false";
    item.isMusicSubscription = u"true";
    item.popularity = 7;
    item.subscriptionTierToDetails[u"OVALO"].parentalControls.hasExplicitLanguage = u"true";
    // One copy is made by construction and one by assignment, so both copy operations are checked.
    const StationItem copy = item;
    StationItem assigned;
    assigned = item;
    // The cast gives both pointers the same type, so the braced list deduces as one initializer
    // list.
    for (const StationItem* other : {&copy, static_cast<const StationItem*>(&assigned)}) {
        EXPECT_EQ(stationText(*other), "k|T|s|i|true|false|true|7");
        EXPECT_EQ(tiersText(other->subscriptionTierToDetails), "OVALO=/true;");
    }
}

} // namespace
