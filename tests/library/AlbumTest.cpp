/*
 * Tests how albums are identified, stored and described. An album's id is a hash of its name and
 * sort artist name, and its record is kept in a ValueStorage under "album." plus that id. The
 * tests also check that records of older class versions are read, and that records under the bare
 * id are moved to the prefixed key. The fixture keeps a map of tracks and installs it as the
 * global track lookup in SetUp, removing it in TearDown. Album methods that resolve track ids
 * therefore see only tracks added through addTrack, and get a null pointer for the others. Further
 * tests check track order, eligibility, purchase dates and the JSON written for an album and its
 * product details.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge/JSONUtils.h"
#include "library/Album.h"
#include "library/ProductDetailsEntryArchive.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"
#include "support/TempHome.h"
#include "web/Image/UrlUtils.h"

namespace {

using TrackPtr = boost::shared_ptr<Track>;
using AlbumPtr = boost::shared_ptr<Album>;

// The length of the archive header: an archive of an empty text less the text's 8-byte length.
std::size_t archiveHeaderSize() { return Kelvra::Records::toBytes(std::string()).size() - 8; }

// A record as an older writer left it: the class version after the header set to the given one and the
// fields that version lacked cut from the end.
std::vector<char> asOlderVersion(std::vector<char> record, std::uint32_t version, std::size_t trailingBytes)
{
    // Overwrites the four bytes that start one byte past the header with the version, in host byte
    // order, then drops trailingBytes from the end.
    std::memcpy(record.data() + archiveHeaderSize() + 1, &version, sizeof version);
    record.resize(record.size() - trailingBytes);
    return record;
}

class AlbumTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Each test gets its own store under the temporary home.
        storage.reset(new ValueStorage(Foundation::toWide(tempHome.root() + "/db")));
        // Ids absent from the map give a null pointer, which is how a missing track looks to
        // Album.
        Kelvra::setTrackLookup([this](const std::string& id) {
            const auto found = library.find(id);
            return found == library.end() ? TrackPtr() : found->second;
        });
    }
    // The lookup captures this fixture, so it is cleared before the fixture is destroyed.
    void TearDown() override { Kelvra::setTrackLookup(nullptr); }

    // Registers the track so the lookup can find it by id.
    TrackPtr addTrack(const std::string& id, std::int32_t disc, std::int32_t number)
    {
        auto track = boost::make_shared<Track>(id);
        track->set_discNum(disc);
        track->set_trackNum(number);
        library[id] = track;
        return track;
    }

    // Sets nearly every field; updateId comes last because the id hashes the name and sort artist
    // name, giving 451469397 for "Blue Train" and "COLTRANE".
    Album filledAlbum() const
    {
        Album album;
        album.store = storage;
        album.name = std::string("Blue Train");
        album.sortName = std::string("BLUE TRAIN");
        album.albumArtistName = std::string("Coltrane");
        album.albumArtistPexo = std::string("B0AA");
        album.sortAlbumArtistName = std::string("COLTRANE");
        album.pexo = std::string("B0AL");
        album.primaryGenre = std::string("Jazz");
        album.releaseDate = std::string("1957-09-15");
        album.sortableReleaseDate = -385171200LL;
        album.ovaloStatus = std::string("OVALO");
        album.subscriptionStatus = std::string("NOT_SUBSCRIPTION");
        album.isPurchased = true;
        album.isCloud = true;
        album.isUploaded = true;
        album.canAccess = true;
        album.ownedTrackCount = 2u;
        // 1356998400 is 2013-01-01T00:00:00Z, as the JSON test below shows.
        album.purchaseDate = 1356998400LL;
        album.trackIds = {"ML-1", "ML-2"};
        album.trackCount = 2u;
        album.isDownloaded = true;
        album.productDetails.label = Foundation::toWide("Label");
        album.productDetails.copyright = Foundation::toWide("(c) 1957");
        album.updateId();
        return album;
    }

    boost::shared_ptr<ValueStorage> storage;
    std::map<std::string, TrackPtr> library;
};

TEST(AlbumIdTest, MatchesTheGoldenValues)
{
    // Values computed by an independent implementation of the hash.
    struct Row {
        const char* name;
        const char* artist;
        std::uint32_t id;
    };
    // Upper- and lower-case rows give the same id, so only the letters a to z fold together.
    const Row rows[] = {
        {"", "", 2682326486u},
        {"__UNKNOWN__", "__UNKNOWN__", 555386296u},
        {"Blue Train", "COLTRANE", 451469397u},
        {"blue train", "coltrane", 451469397u}, // only a to z fold
        {"Caf\xC3\xA9", "X", 2142204681u},      // bytes from 0x80 enter sign-extended
        {"Caf\xC3\x89", "X", 1727986243u},
    };
    for (const Row& row : rows)
        EXPECT_EQ(computeAlbumId(row.name, row.artist), row.id) << row.name;
    // A track hashes its album name with its sort album artist name and gets the same id as the
    // album.
    Track track;
    track.set_albumName("Blue Train");
    track.set_sortAlbumArtistName("COLTRANE");
    EXPECT_EQ(track.get_albumId(), 451469397u);
}

TEST_F(AlbumTest, RecordRoundTripUnderThePrefixedKey)
{
    const Album album = filledAlbum();
    ASSERT_TRUE(album.save());
    std::vector<char> bytes;
    // The key is "album." followed by the decimal id.
    ASSERT_TRUE(storage->readBuf("album.451469397", bytes));
    // Ends with the track count as 4 raw bytes, the purchase date and the two download flags.
    std::uint32_t count = 0;
    // The tail is 4 bytes of count, 8 of purchase date and 2 flag bytes, so the count starts 14
    // bytes from the end.
    std::memcpy(&count, bytes.data() + bytes.size() - 14, 4);
    EXPECT_EQ(count, 2u);
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + archiveHeaderSize() + 1, 4);
    // The current class version is 3.
    EXPECT_EQ(version, 3u);

    // Constructing an album from a store and an id loads its record.
    Album read(storage, "451469397");
    EXPECT_EQ(read.id.get(), 451469397u);
    EXPECT_EQ(read.name.get(), "Blue Train");
    EXPECT_EQ(read.sortAlbumArtistName.get(), "COLTRANE");
    EXPECT_EQ(read.sortableReleaseDate.get(), -385171200LL);
    EXPECT_EQ(read.subscriptionStatus.get(), "NOT_SUBSCRIPTION");
    EXPECT_TRUE(read.isPurchased && read.isCloud && read.isUploaded && read.canAccess && read.isDownloaded);
    // filledAlbum never sets these two flags, so they read back false.
    EXPECT_FALSE(read.isDevice || read.isFullyDownloaded);
    EXPECT_EQ(read.ownedTrackCount.get(), 2u);
    EXPECT_EQ(read.trackIds, album.trackIds);
    EXPECT_EQ(read.trackCount.get(), 2u);
    EXPECT_EQ(read.purchaseDate.get(), 1356998400LL);
    EXPECT_EQ(read.productDetails, album.productDetails);
    // An album with no store can neither load nor save.
    EXPECT_FALSE(Album().load("451469397"));
    EXPECT_FALSE(Album().save());
}

TEST_F(AlbumTest, OlderRecordsReadTheirFieldsAndDeriveTheRest)
{
    const std::string file = tempHome.root() + "/t1.mp3";
    addTrack("ML-1", 1, 1)->set_purchaseDate("2013-01-01T00:00:00Z");
    addTrack("ML-2", 1, 2)->set_purchaseDate("2014-01-01T00:00:00Z");
    library["ML-2"]->set_purchased(true);
    library["ML-2"]->set_objectId("o2");
    library["ML-2"]->set_isDevice(true);

    const std::vector<char> current = Kelvra::Records::toBytes(filledAlbum());
    struct Row {
        std::uint32_t version;
        std::size_t cut;
        long long purchaseDate;
        bool downloaded, fullyDownloaded;
    };
    // Version 1 lacks the purchase date and both flags (8 + 2 = 10 bytes cut), so its date comes
    // from the tracks: the later of 2013 and 2014, which is 1388534400. Version 2 lacks only the
    // flags (2 bytes), so it keeps the stored 1356998400.
    const Row rows[] = {{1, 10, 1388534400LL, true, true}, {2, 2, 1356998400LL, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // The record is written under "album.7", but saving it back uses the id recomputed from
        // its name and artist.
        ASSERT_TRUE(storage->writeBuf("album.7", asOlderVersion(current, row.version, row.cut)));
        Album album(storage, "7");
        EXPECT_EQ(album.name.get(), "Blue Train");
        EXPECT_EQ(album.trackCount.get(), 2u);
        EXPECT_EQ(album.purchaseDate.get(), row.purchaseDate);
        EXPECT_EQ(album.isDownloaded.get(), row.downloaded);
        EXPECT_EQ(album.isFullyDownloaded.get(), row.fullyDownloaded);
        // Written back, the record is of the current version.
        ASSERT_TRUE(album.save());
        std::vector<char> bytes;
        ASSERT_TRUE(storage->readBuf("album.451469397", bytes));
        // Equal size shows the record was rewritten with all current fields.
        EXPECT_EQ(bytes.size(), current.size());
    }
}

TEST_F(AlbumTest, ProductDetailsOfVersionZeroHaveNoCopyright)
{
    Kelvra::Ovalo::ProductDetailsEntry details;
    details.label = Foundation::toWide("L");
    details.sellerOfRecordId = Foundation::toWide("S");
    details.copyright = Foundation::toWide("C");
    // The copyright is the last text: its 4-byte unit count and one unit.
    const std::vector<char> old = asOlderVersion(Kelvra::Records::toBytes(details), 0, 6);
    Kelvra::Ovalo::ProductDetailsEntry read;
    Kelvra::Records::fromBytes(old, read);
    EXPECT_EQ(read.label, details.label);
    EXPECT_EQ(read.sellerOfRecordId, details.sellerOfRecordId);
    EXPECT_TRUE(read.copyright.empty());
    Kelvra::Records::fromBytes(Kelvra::Records::toBytes(details), read);
    EXPECT_EQ(read, details);
}

// A record under the bare id loads into the album, but load returns false and the bare key is
// removed; the next save writes it under the prefixed key.
TEST_F(AlbumTest, BareIdRecordsMoveToThePrefixedKey)
{
    ASSERT_TRUE(storage->writeBuf("451469397", Kelvra::Records::toBytes(filledAlbum())));
    Album album;
    album.store = storage;
    EXPECT_FALSE(album.load("451469397"));
    EXPECT_EQ(album.name.get(), "Blue Train");
    std::vector<char> bytes;
    EXPECT_FALSE(storage->readBuf("451469397", bytes));
    ASSERT_TRUE(album.save());
    EXPECT_TRUE(storage->readBuf("album.451469397", bytes));

    Kelvra::Ovalo::ProductDetailsEntry details;
    details.merchantName = Foundation::toWide("M");
    // setProductDetails stores the change, so a fresh load sees it.
    EXPECT_TRUE(album.setProductDetails(details));
    EXPECT_EQ(Album(storage, "451469397").productDetails, details);
}

TEST_F(AlbumTest, OtherValuesUnderTheBareIdAreLeftAlone)
{
    // The store is shared: an artist whose sort name is a number, say, may sit under the same key.
    const Album stored = filledAlbum();
    // The bare id, without the prefix.
    const std::string key = std::to_string(stored.id.get());
    Album otherAlbum = filledAlbum();
    otherAlbum.name = std::string("Giant Steps");
    otherAlbum.updateId();
    // The other album must have a different id, or its record would count as this album's own.
    ASSERT_NE(std::to_string(otherAlbum.id.get()), key);
    const struct {
        const char* what;
        std::vector<char> value;
    } rows[] = {
        {"a value that is no record", std::vector<char>{'1', '9', '9', '9'}},
        {"a text record", Kelvra::Records::toBytes(std::string("1999"))},
        {"another album's record", Kelvra::Records::toBytes(otherAlbum)},
    };
    // Whatever sits under the bare key, the prefixed record is loaded and the bare value is kept
    // byte for byte.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(storage->writeBuf(key, row.value));
        ASSERT_TRUE(storage->writeBuf("album." + key, Kelvra::Records::toBytes(stored)));
        Album album;
        album.store = storage;
        EXPECT_TRUE(album.load(key));
        EXPECT_EQ(album.name.get(), "Blue Train");
        std::vector<char> kept;
        ASSERT_TRUE(storage->readBuf(key, kept));
        EXPECT_EQ(kept, row.value);
    }
}

TEST_F(AlbumTest, TrackOrderAndArtTrack)
{
    Album album;
    // Four ids but a count of 3, and one id with no track: getTracks returns only the tracks
    // found.
    album.trackIds = {"ML-c", "ML-a", "ML-b", "ML-missing"};
    album.trackCount = 3u;
    const TrackPtr discTwo = addTrack("ML-c", 2, 1);
    const TrackPtr second = addTrack("ML-a", 1, 2);
    const TrackPtr first = addTrack("ML-b", 1, 1);
    // Sorted by disc, then by track number, not in stored id order.
    EXPECT_EQ(album.getTracks(), (std::vector<TrackPtr>{first, second, discTwo}));
    album.refreshTrackIds();
    EXPECT_EQ(album.trackIds, (std::vector<std::string>{"ML-b", "ML-a", "ML-c"}));
    // With no cloud track the first track in order gives the art; once a cloud track exists, it is
    // chosen instead.
    EXPECT_EQ(album.getArtTrack(), first);
    discTwo->set_isCloud(true);
    EXPECT_EQ(album.getArtTrack(), discTwo);
    // An album with no tracks has no art track.
    EXPECT_FALSE(Album().getArtTrack());

    // A disc number that reads as negative sorts after the others, as an unsigned number.
    EXPECT_TRUE(albumTrackOrderLess(first, addTrack("ML-neg", -1, 0)));
    // Track numbers compare as signed, unlike disc numbers: -5 sorts before 1.
    EXPECT_TRUE(albumTrackOrderLess(addTrack("ML-n", 1, -5), first));
}

// A lookup that failed once is not remembered, so a track added later is found.
TEST_F(AlbumTest, MissingTracksAreReloadedEachTime)
{
    Album album;
    album.trackIds = {"ML-later"};
    album.trackCount = 1u;
    EXPECT_TRUE(album.getTracks().empty());
    const TrackPtr later = addTrack("ML-later", 1, 1);
    EXPECT_EQ(album.getTracks(), std::vector<TrackPtr>{later});
}

TEST_F(AlbumTest, EligibilityOverTheTracks)
{
    Album album;
    album.trackIds = {"ML-dl", "ML-up", "ML-cloud"};
    album.trackCount = 3u;
    const TrackPtr downloadable = addTrack("ML-dl", 1, 1);
    downloadable->set_purchased(true);
    downloadable->set_objectId("obj");
    const TrackPtr uploadable = addTrack("ML-up", 1, 2);
    uploadable->set_isDevice(true);
    uploadable->set_localFilePath("/m/a.mp3");
    const TrackPtr cloudFile = addTrack("ML-cloud", 1, 3);
    cloudFile->set_isDevice(true);
    cloudFile->set_localFilePath("/m/b.mp3");
    cloudFile->set_isCloud(true);
    // Only the purchased track with an object id gives a download id; only the device track with a
    // local path and no cloud copy can be uploaded.
    EXPECT_EQ(album.getDownloadObjectIds(), std::vector<std::string>{"obj"});
    EXPECT_TRUE(album.isDownloadEligible());
    EXPECT_EQ(album.getUploadEligibleTrackIds(), std::vector<std::string>{"ML-up"});
    EXPECT_TRUE(album.isUploadEligible());
    album.id = 77u;
    // The art URL comes from the album id alone.
    EXPECT_EQ(album.get_albumArt(), Kelvra::Image::albumArtUrl(77).ToString());
    EXPECT_STREQ(Album::typeName(), "album");
}

TEST_F(AlbumTest, LatestPurchaseDateOfTheTracksFound)
{
    addTrack("ML-old", 1, 1)->set_purchaseDate("2013-01-01T00:00:00Z");
    addTrack("ML-new", 1, 2)->set_purchaseDate("2014-01-01T00:00:00Z");
    addTrack("ML-before1970", 1, 3)->set_purchaseDate("1960-01-01T00:00:00Z");
    // No ids, ids that are not found, dates before 1970 and a missing lookup all give 0.
    EXPECT_EQ(Kelvra::latestPurchaseDate({}), 0);
    EXPECT_EQ(Kelvra::latestPurchaseDate({"ML-gone", "ML-before1970"}), 0);
    // Ids that are not found are skipped; the later of the two dates, 2014-01-01, wins.
    EXPECT_EQ(Kelvra::latestPurchaseDate({"ML-new", "ML-gone", "ML-old"}), 1388534400);
    Kelvra::setTrackLookup(nullptr);
    EXPECT_EQ(Kelvra::latestPurchaseDate({"ML-new"}), 0);
}

// Writes one album's JSON object into a fresh buffer.
std::string albumTestJSON(Album& album)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    album.writeJSON(writer);
    return buffer.GetString();
}

TEST_F(AlbumTest, JSONWritesEveryMemberInOrder)
{
    const TrackPtr eligible = addTrack("ML-1", 1, 1);
    eligible->set_purchased(true);
    eligible->set_objectId("obj-1");
    Album album = filledAlbum();
    const std::string image = Kelvra::Image::albumArtUrl(451469397).ToString();
    // The artist id is the sort artist name, isOwned is the owned track count, and
    // isDownloadEligible comes from the purchased ML-1 track with its object id.
    EXPECT_EQ(albumTestJSON(album),
              "{\"uniqueId\":\"451469397\",\"id\":\"451469397\",\"type\":\"album\",\"name\":\"Blue Train\","
              "\"title\":\"Blue Train\",\"sortName\":\"BLUE TRAIN\",\"pexo\":\"B0AL\",\"artist\":{\"id\":\"COLTRANE\","
              "\"pexo\":\"B0AA\",\"name\":\"Coltrane\",\"sortName\":\"COLTRANE\"},\"productDetails\":{\"copyright\":"
              "\"(c) 1957\",\"label\":\"Label\"},\"image\":\"" + image + "\",\"releaseDate\":\"1957-09-15\","
              "\"isDownloadEligible\":true,\"canAccess\":true,\"isOvalo\":\"OVALO\",\"isMusicSubscription\":"
              "\"NOT_SUBSCRIPTION\",\"isDownloaded\":true,\"isFullyDownloaded\":false,\"isPurchased\":true,"
              "\"isCloud\":true,\"isDevice\":false,\"isUploaded\":true,\"isUploadEligible\":false,"
              "\"addToLibraryStatus\":\"TRUE\",\"isOwned\":2,\"purchaseDate\":\"2013-01-01T00:00:00Z\","
              "\"trackIds\":[{\"libraryId\":\"ML-1\",\"uniqueId\":\"ML-1\"},{\"libraryId\":\"ML-2\","
              "\"uniqueId\":\"ML-2\"}]}");

    // Empty texts are written, empty product details give an empty object, no purchase date the epoch.
    Album empty;
    // Even an album with id 0 writes an image URL, and addToLibraryStatus is "TRUE" here too.
    EXPECT_EQ(albumTestJSON(empty),
              "{\"uniqueId\":\"0\",\"id\":\"0\",\"type\":\"album\",\"name\":\"\",\"title\":\"\",\"sortName\":\"\","
              "\"pexo\":\"\",\"artist\":{\"id\":\"\",\"pexo\":\"\",\"name\":\"\",\"sortName\":\"\"},"
              "\"productDetails\":{},\"image\":\"" + empty.get_albumArt() + "\",\"releaseDate\":\"\","
              "\"isDownloadEligible\":false,\"canAccess\":false,\"isOvalo\":\"\",\"isMusicSubscription\":\"\","
              "\"isDownloaded\":false,\"isFullyDownloaded\":false,\"isPurchased\":false,\"isCloud\":false,"
              "\"isDevice\":false,\"isUploaded\":false,\"isUploadEligible\":false,\"addToLibraryStatus\":\"TRUE\","
              "\"isOwned\":0,\"purchaseDate\":\"1970-01-01T00:00:00Z\",\"trackIds\":[]}");
}

TEST(ProductDetailsJSONTest, WritesItsNonEmptyTextsCopyrightFirst)
{
    Kelvra::Ovalo::ProductDetailsEntry details;
    details.label = u"L";
    details.merchantId = u"MI";
    details.merchantName = u"MN";
    details.primaryGenreName = u"Jazz";
    details.primaryGenre = u"jazz";
    details.sellerOfRecordId = u"S";
    details.copyright = u"\u00A9 1957";
    // writeJSON writes its own "productDetails" key, so it is called inside an open object.
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    writer.StartObject();
    details.writeJSON(writer);
    details.merchantName.clear();
    details.copyright.clear();
    writer.Key("second");
    writer.StartObject();
    details.writeJSON(writer);
    writer.EndObject();
    writer.EndObject();
    EXPECT_EQ(std::string(buffer.GetString()),
              "{\"productDetails\":{\"copyright\":\"\xC2\xA9 1957\",\"label\":\"L\",\"merchantId\":\"MI\","
              "\"merchantName\":\"MN\",\"primaryGenreName\":\"Jazz\",\"primaryGenre\":\"jazz\",\"sellerOfRecordId\":\"S\"},"
              "\"second\":{\"productDetails\":{\"label\":\"L\",\"merchantId\":\"MI\",\"primaryGenreName\":\"Jazz\","
              "\"primaryGenre\":\"jazz\",\"sellerOfRecordId\":\"S\"}}}");
}

TEST(AlbumHelpersTest, ColumnsAndSortNames)
{
    // Only changes to these track columns affect an album.
    const std::set<std::int32_t> albumColumns = {0, 1, 3, 4, 7, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25};
    for (std::int32_t column = 0; column < Track::columnCount; ++column)
        EXPECT_EQ(albumColumnsChanged({column}), albumColumns.count(column) != 0) << column;
    EXPECT_FALSE(albumColumnsChanged({}));
    EXPECT_TRUE(albumColumnsChanged({2, 12, 19}));

    auto a = boost::make_shared<Album>();
    auto b = boost::make_shared<Album>();
    a->sortName = std::string("Z");
    b->sortName = std::string("\xC3\x89");
    // "Z" sorts before "É" as written in UTF-8.
    EXPECT_TRUE(albumSortNameLess(a, b));
    EXPECT_FALSE(albumSortNameLess(b, a));
}

} // namespace
