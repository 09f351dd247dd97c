/*
 * Tests the artist-information records: reading them from JSON through per-record state types,
 * writing them back as JSON, choosing a display image, and archiving them with Boost binary
 * archives. `read` parses a JSON text into a rapidjson document and fills a record through the
 * state type given for it. `written` runs a record's writeJSON into a string buffer. Records are
 * compared by `archived`, the headerless binary archive of all their members, so two records match
 * exactly when their bytes do. The reading tests cover how scalars, wrong types, unknown keys and
 * repeated keys are treated. The writing tests cover numeric conversion, tag stripping in URLs,
 * and which members appear.
 */
#include "features/ArtistInfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"
#include "features/ArtistInfoSerialization.h"
#include "features/ArtistInfoStates.h"

namespace {

using Kelvra::ArtistInfoEntry;
using Kelvra::ImageEntry;
namespace JSON = Kelvra::JSON;

template <typename State, typename Record> Record read(const std::string& json)
{
    rapidjson::Document document;
    // getDocument returning 0 is treated as a successful parse.
    EXPECT_EQ(Kelvra::JS::getDocument(json, document), 0) << json;
    Record record;
    // The failures are EXPECTs, so a bad JSON text is reported but the record is still returned,
    // possibly default-constructed.
    EXPECT_TRUE((Kelvra::JS::parseInto<State>(document, record))) << json;
    return record;
}

// The archive body, which holds every member: equal bodies are equal records.
template <typename Record> std::string archived(const Record& record)
{
    std::ostringstream stream;
    {
        // no_header leaves out the archive preamble, so the bytes depend only on the record.
        boost::archive::binary_oarchive archive(stream, boost::archive::no_header);
        // The inner scope destroys the archive before stream.str() is read, which makes sure
        // everything it writes is in the stream.
        archive << record;
    }
    return stream.str();
}

template <typename Record> std::string written(const Record& record)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    record.writeJSON(writer);
    return buffer.GetString();
}

// Arguments follow ImageEntry's member order: height, width, url, source.
ImageEntry image(const char16_t* height, const char16_t* width, const char16_t* url, const char16_t* source)
{
    return ImageEntry{height, width, url, source};
}

TEST(ArtistInfoReadingTest, TextKeysStoreScalarsAsTextAndSkipEverythingElse)
{
    // Scalars are stored as their JSON text, so 300 becomes "300", -5 becomes "-5", 1.5 becomes
    // "1.5" and true becomes "true". Objects, arrays and null leave the member empty. Unknown keys
    // and keys in another case ("URL") are ignored. A repeated key keeps its last value.
    const struct {
        const char* json;
        ImageEntry expected;
    } cases[] = {
        {R"({"height": 300, "width": "200", "url": "https://i.example/a.jpg", "source": "caf\u00e9"})",
            image(u"300", u"200", u"https://i.example/a.jpg", u"caf\u00e9")},
        {R"({"height": true, "width": -5, "url": 1.5, "source": false})", image(u"true", u"-5", u"1.5", u"false")},
        {R"({"height": {"height": "9"}, "width": ["8"], "url": "u", "extra": "e", "URL": "U", "source": null})",
            image(u"", u"", u"u", u"")},
        {R"({})", image(u"", u"", u"", u"")},
        {R"({"url": "first", "url": "last"})", image(u"", u"", u"last", u"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(archived(read<JSON::ImageEntryState, ImageEntry>(c.json)), archived(c.expected)) << c.json;
}

TEST(ArtistInfoReadingTest, ArraysAppendOneElementPerObjectOnly)
{
    // Only object elements become images: 5, "text", true and the nested array are skipped. The
    // second "images" key appends {"url": "3"} to the list instead of replacing it. A list key
    // holding an object, or a record key holding an array or text, leaves the member at its
    // default.
    const ArtistInfoEntry info = read<JSON::ArtistInfoEntryState, ArtistInfoEntry>(R"({
        "images": [{"url": "1"}, 5, "text", true, [{"url": "nested"}], {"url": "2"}],
        "images": [{"url": "3"}],
        "videos": {"title": "not a list"},
        "belongsTo": "not a list",
        "heroImage": [{"url": "not an object"}],
        "bestBiography": "not an object",
        "metadata": {"qorbReady": true, "importantDates": [{"type": "born", "date": {"year": 1970, "day": "3"}}]}
    })");
    ASSERT_EQ(info.images.size(), 3u);
    EXPECT_EQ(info.images[0].url, u"1");
    EXPECT_EQ(info.images[1].url, u"2");
    EXPECT_EQ(info.images[2].url, u"3");
    EXPECT_TRUE(info.videos.empty());
    EXPECT_TRUE(info.belongsTo.empty());
    EXPECT_EQ(archived(info.heroImage), archived(ImageEntry()));
    EXPECT_EQ(archived(info.bestBiography), archived(Kelvra::BiographyEntry()));
    // A JSON boolean in a text field is stored as "true", and the number year 1970 as "1970".
    EXPECT_EQ(info.metadata.qorbReady, u"true");
    ASSERT_EQ(info.metadata.importantDates.size(), 1u);
    EXPECT_EQ(info.metadata.importantDates[0].type, u"born");
    EXPECT_EQ(info.metadata.importantDates[0].date.year, u"1970");
    EXPECT_EQ(info.metadata.importantDates[0].date.day, u"3");
    EXPECT_TRUE(info.metadata.importantDates[0].date.month.empty());
}

TEST(ArtistInfoReadingTest, RolesKeepTheirStringsOnly)
{
    // Elements of "roles" that are not strings are dropped; the remaining strings keep their
    // order.
    const Kelvra::WorkEntry work = read<JSON::WorkEntryState, Kelvra::WorkEntry>(
        R"({"pexo": "B000000001", "roles": ["Vocals", 1, {"x": "y"}, ["z"], "Guitar"], "thumbnail": "t", "title": "T"})");
    EXPECT_EQ(work.roles, (std::vector<Foundation::StringImpl>{u"Vocals", u"Guitar"}));
    EXPECT_EQ(work.pexo, u"B000000001");
    EXPECT_EQ(work.thumbnail, u"t");
}

// Sets every record type and list at least once, so the comparison with expectedFullAnswer covers
// all nested reading paths.
const char* const fullAnswer = R"({
    "bestBiography": {"attribution": "A", "legalNotice": "L", "text": "Bio"},
    "heroImage": {"height": "1000", "width": "2000", "url": "https://i.example/hero._SX1000_.jpg", "source": "S"},
    "images": [{"height": 300, "width": 300, "url": "https://i.example/g1.jpg", "source": "G"}],
    "belongsTo": [{
        "contributorPexo": "B000000002", "name": "Band",
        "thumbnail": {"url": "https://i.example/band.jpg"},
        "membershipAttributes": {"beginDate": {"year": "1990", "month": "5"}, "endDate": {"year": "2000"},
                                 "roles": ["Drums"]},
        "works": [{"pexo": "B000000003", "roles": ["Composer", "Lyricist"], "thumbnail": "th", "title": "Song"}]
    }],
    "collaborations": [{"name": "Friend"}],
    "membersWithSoloReleases": [{"name": "Member"}],
    "similarArtists": [{"name": "Similar", "contributorPexo": "B000000004"}],
    "socialFeedItems": [{"applicationName": "an", "applicationUrl": "au", "createdAt": "ca", "id": "i",
        "summaryText": "st", "type": "ty", "url": "u", "userHomeUrl": "uh", "userProfileImageUrl": "up",
        "userScreenName": "us"}],
    "videos": [{"duration": "61", "slateImageUrl": "slate", "title": "Clip",
                "encodings": [{"bitrate": "800", "height": "480", "width": "640", "url": "v"}]}],
    "metadata": {"bestGuessArtistDmid": "dm", "bestGuessDigitalArtistPexo": "B000000005", "birthname": "Birth",
                 "name": "Name", "nationality": "NL", "qorbReady": false,
                 "importantDates": [{"type": "born", "date": {"day": "1", "month": "2", "year": "1950"}}]}
})";

// Aggregate initialisers follow member order. Here beginDate is {day, month, year}, a work is
// {pexo, roles, thumbnail, title}, and a video is {duration, encodings, slateImageUrl, title}.
ArtistInfoEntry expectedFullAnswer()
{
    ArtistInfoEntry info;
    info.bestBiography = {u"A", u"L", u"Bio"};
    info.heroImage = image(u"1000", u"2000", u"https://i.example/hero._SX1000_.jpg", u"S");
    info.images = {image(u"300", u"300", u"https://i.example/g1.jpg", u"G")};
    Kelvra::PartialArtistEntry band;
    band.contributorPexo = u"B000000002";
    band.name = u"Band";
    band.thumbnail.url = u"https://i.example/band.jpg";
    band.membershipAttributes.beginDate = {u"", u"5", u"1990"};
    band.membershipAttributes.endDate.year = u"2000";
    band.membershipAttributes.roles = {u"Drums"};
    band.works = {{u"B000000003", {u"Composer", u"Lyricist"}, u"th", u"Song"}};
    info.belongsTo = {band};
    info.collaborations.resize(1);
    info.collaborations[0].name = u"Friend";
    info.membersWithSoloReleases.resize(1);
    info.membersWithSoloReleases[0].name = u"Member";
    info.similarArtists.resize(1);
    info.similarArtists[0].name = u"Similar";
    info.similarArtists[0].contributorPexo = u"B000000004";
    info.socialFeedItems = {{u"an", u"au", u"ca", u"i", u"st", u"ty", u"u", u"uh", u"up", u"us"}};
    info.videos = {{u"61", {{u"800", u"480", u"640", u"v"}}, u"slate", u"Clip"}};
    // Metadata ends with qorbReady, read from the JSON boolean false, and then a list of {date,
    // type} entries.
    info.metadata = {u"dm", u"B000000005", u"Birth", u"Name", u"NL", u"false", {{{u"1", u"2", u"1950"}, u"born"}}};
    return info;
}

TEST(ArtistInfoReadingTest, AWholeAnswerReadsEveryNestedRecord)
{
    EXPECT_EQ(archived(read<JSON::ArtistInfoEntryState, ArtistInfoEntry>(fullAnswer)), archived(expectedFullAnswer()));
}

TEST(ArtistInfoReadingTest, BatchesReadTheirOwnTopLevelKeyOnly)
{
    // Each batch state reads only its own top-level list. The other batch's key and the top-level
    // "imageList" leave no trace.
    const auto gallery = read<JSON::GalleryImageBatchState, Kelvra::GalleryImageBatch>(R"({
        "galleryImagesForArtistResponses": [
            {"contributorPexo": "B000000001", "marketplaceId": "M1", "imageList": [{"url": "a"}, {"url": "b"}]},
            {"contributorPexo": "B000000002"}],
        "heroImageForArtistResponses": [{"contributorPexo": "wrong batch"}],
        "imageList": [{"url": "top level"}]
    })");
    ASSERT_EQ(gallery.responses.size(), 2u);
    EXPECT_EQ(gallery.responses[0].contributorPexo, u"B000000001");
    EXPECT_EQ(gallery.responses[0].marketplaceId, u"M1");
    ASSERT_EQ(gallery.responses[0].imageList.size(), 2u);
    EXPECT_EQ(gallery.responses[0].imageList[1].url, u"b");
    // A response without "imageList" still counts, with an empty list.
    EXPECT_TRUE(gallery.responses[1].imageList.empty());

    const auto hero = read<JSON::HeroImageBatchState, Kelvra::HeroImageBatch>(R"({
        "heroImageForArtistResponses": [{"contributorPexo": "B000000001", "marketplaceId": "M1",
                                         "heroImage": {"url": "h", "width": 10}}],
        "galleryImagesForArtistResponses": [{"contributorPexo": "wrong batch"}]
    })");
    ASSERT_EQ(hero.responses.size(), 1u);
    EXPECT_EQ(hero.responses[0].heroImage.url, u"h");
    // The number 10 is kept as the text "10", as in single images.
    EXPECT_EQ(hero.responses[0].heroImage.width, u"10");
    EXPECT_EQ(hero.responses[0].marketplaceId, u"M1");
}

TEST(ArtistInfoWritingTest, ImagesWriteNumbersAndTheUntaggedUrl)
{
    // Height and width are written as JSON numbers. Text that is not a number, or empty text,
    // becomes 0, while "4294967295", the largest 32-bit unsigned value, is kept. The URL loses its
    // "._T300_Q70_" tag segment before the extension.
    const struct {
        ImageEntry image;
        const char* expected;
    } cases[] = {
        {image(u"abc", u"", u"https://i.example/a/cover._T300_Q70_.jpg", u""),
            R"({"height":0,"width":0,"url":"https://i.example/a/cover.jpg","source":""})"},
        {image(u"300", u"4294967295", u"", u"S"), R"({"height":300,"width":4294967295,"url":"","source":"S"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.image), c.expected);
}

// Most records here leave out members whose text is empty. DateEntry writes year as the number
// 1970. EncodingEntry writes its texts as strings in the order bitrate, height, url, width, unlike
// its constructor order. Lists and nested records are written even when empty, and qorbReady stays
// a string.
TEST(ArtistInfoWritingTest, RecordsWriteTheirMembersInOrder)
{
    Kelvra::DateEntry yearOnly;
    yearOnly.year = u"1970";
    EXPECT_EQ(written(yearOnly), R"({"year":1970})");
    EXPECT_EQ(written(Kelvra::EncodingEntry{u"800", u"480", u"640", u"v"}),
        R"({"bitrate":"800","height":"480","url":"v","width":"640"})");
    EXPECT_EQ(written(Kelvra::VideoEntry{u"", {}, u"", u"Clip"}), R"({"encodings":[],"title":"Clip"})");
    EXPECT_EQ(written(Kelvra::WorkEntry{u"P", {}, u"", u"T"}), R"({"pexo":"P","title":"T","roles":[]})");
    EXPECT_EQ(written(Kelvra::ImportantDateEntry{}), R"({"date":{}})");
    EXPECT_EQ(written(Kelvra::PartialArtistEntry{}),
        R"({"contributorPexo":"","name":"","thumbnail":{"height":0,"width":0,"url":"","source":""},)"
        R"("membershipAttributes":{"beginDate":{},"endDate":{},"roles":[]},"works":[]})");
    Kelvra::ArtistMetadataEntry metadata;
    metadata.name = u"N";
    metadata.qorbReady = u"true";
    EXPECT_EQ(written(metadata), R"({"name":"N","qorbReady":"true","importantDates":[]})");
    EXPECT_EQ(written(Kelvra::SocialFeedEntry{u"an", u"", u"", u"i", u"", u"", u"", u"", u"", u"us"}),
        R"({"applicationName":"an","id":"i","userScreenName":"us"})");
}

// writeJSONMembers writes members only, so the helper supplies the enclosing object.
std::string writtenMembers(const ArtistInfoEntry& info)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    writer.StartObject();
    info.writeJSONMembers(writer);
    writer.EndObject();
    return buffer.GetString();
}

TEST(ArtistInfoWritingTest, AnAnswerWithOnlyAHeroImageWritesEveryListAndRecord)
{
    const ArtistInfoEntry info = read<JSON::ArtistInfoEntryState, ArtistInfoEntry>(
        R"({"heroImage": {"url": "https://i.example/hero._SX1000_.jpg", "height": "10"}})");
    // Every list is written as empty. Without gallery images, "image" is the hero image with its
    // tag segment removed and its height text "10" written as a number.
    EXPECT_EQ(writtenMembers(info),
        R"({"belongsTo":[],"collaborations":[],)"
        R"("image":{"height":10,"width":0,"url":"https://i.example/hero.jpg","source":""},)"
        R"("membersWithSoloReleases":[],"similarArtists":[],"socialFeedItems":[],"videos":[],"bestBiography":{},)"
        R"("heroImage":{"height":10,"width":0,"url":"https://i.example/hero.jpg","source":""},)"
        R"("metadata":{"importantDates":[]}})");
}

// displayImage returns the first gallery image when there is one. Otherwise it returns the hero,
// but only if the hero has a URL; otherwise it returns a default ImageEntry.
TEST(ArtistInfoWritingTest, TheDisplayImageIsTheFirstGalleryImageElseAHeroWithAUrl)
{
    ArtistInfoEntry info;
    info.heroImage = image(u"1", u"1", u"", u"hero without url");
    EXPECT_EQ(archived(info.displayImage()), archived(ImageEntry()));
    info.heroImage.url = u"https://i.example/h.jpg";
    EXPECT_EQ(info.displayImage().url, u"https://i.example/h.jpg");
    info.images
        = {image(u"", u"", u"https://i.example/g1.jpg", u""), image(u"", u"", u"https://i.example/g2.jpg", u"")};
    EXPECT_EQ(info.displayImage().url, u"https://i.example/g1.jpg");
}

// The expected byte layout is fixed by the existing comment below; archived drops the archive
// header, so the record's bytes start the string.
TEST(ArtistInfoArchiveTest, RecordsWriteVersionZeroWithTheirMembersInOrder)
{
    // Class information of ImageEntry (tracking flag, version 0), then its four texts: the first with the
    // class information of the text type, each a 32-bit count and UTF-16 units.
    const std::string expected("\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00"
                               "\x01\x00\x00\x00"
                               "1\x00"
                               "\x01\x00\x00\x00"
                               "2\x00"
                               "\x00\x00\x00\x00"
                               "\x01\x00\x00\x00"
                               "s\x00",
        32);
    // The expected string is built with an explicit length of 32 because it contains zero bytes
    // that would otherwise end the literal early.
    EXPECT_EQ(archived(image(u"1", u"2", u"", u"s")), expected);
}

TEST(ArtistInfoArchiveTest, AWholeRecordReadsBackEqual)
{
    const ArtistInfoEntry original = expectedFullAnswer();
    std::stringstream stream;
    {
        // Unlike archived, these archives keep their header, so the round trip also covers reading
        // one back.
        boost::archive::binary_oarchive archive(stream);
        archive << original;
    }
    ArtistInfoEntry restored;
    {
        boost::archive::binary_iarchive archive(stream);
        archive >> restored;
    }
    // Byte equality covers every member; the spot checks below read a few deeply nested values
    // directly.
    EXPECT_EQ(archived(restored), archived(original));
    ASSERT_EQ(restored.belongsTo.size(), 1u);
    EXPECT_EQ(restored.belongsTo[0].works[0].roles[1], u"Lyricist");
    EXPECT_EQ(restored.metadata.importantDates[0].date.year, u"1950");
    EXPECT_EQ(restored.videos[0].encodings[0].bitrate, u"800");
}

} // namespace
