/*
 * Tests the Artist record end to end. It covers storing under "artist." plus the sort name in a
 * ValueStorage, loading each class version from 0 to 3 with their migrations, list and detail
 * JSON, picture choice with cache-keyed URLs, contributor-id matching, and album and track
 * eligibility. The fixture gives each test a temporary home and a fresh storage. It installs
 * global track-lookup and album-grouping callbacks backed by an in-memory map and album list, and
 * clears both in TearDown. ArtistTestRecord<V> lays out fields the way a writer of version V does.
 * Tests use it to produce stored bytes of any version, and artistTestState compares artists by
 * writing them as version 3.
 */
#include "features/Artist.h"

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
// set.hpp of this Boost uses the library version type without including it.
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include "bridge/JSONUtils.h"
#include "features/ArtistInfoSerialization.h"
#include "library/Album.h"
#include "library/InitToZero.h"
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
using Kelvra::ImageEntry;

// An artist record as a writer of any class version lays it out, field by field.
template <unsigned Version> struct ArtistTestRecord {
    // The order of these declarations does not affect the bytes; serialize below fixes the field
    // order.
    InitToZero<std::string> name, pexo, contributorPexo, sortName;
    InitToZero<Kelvra::ArtistInfoEntry> artistInfo;
    InitToZero<std::string> isOvalo, isMusicSubscription;
    InitToZero<bool> isPurchased, isUploaded, isCloud, isDevice;
    InitToZero<unsigned int> numOwned, numberOfTracks;
    InitToZero<std::set<std::string>> genres;
    InitToZero<bool> canAccess;
    std::vector<std::string> trackIds;
    InitToZero<long long> purchaseDate;
    InitToZero<bool> isDownloaded, isFullyDownloaded;

    // The version argument is ignored because the template parameter already decides which groups
    // are written. Version 0 writes 5 fields, version 1 adds 11, version 2 adds purchaseDate (17
    // in all), and version 3 adds the two download flags (19).
    template <class Archive> void serialize(Archive& archive, const unsigned int)
    {
        archive& name& pexo& contributorPexo& sortName& artistInfo;
        if (Version >= 1) {
            archive& isOvalo& isMusicSubscription& isPurchased& isUploaded& isCloud& isDevice& numOwned;
            archive& numberOfTracks& genres& canAccess& trackIds;
        }
        if (Version >= 2)
            archive& purchaseDate;
        if (Version >= 3)
            archive& isDownloaded& isFullyDownloaded;
    }
};

} // namespace

namespace boost {
namespace serialization {
// Makes Boost record V as the class version in the archive, so stored bytes carry the version
// number that matches their layout. The load test relies on this to exercise each migration.
template <unsigned V> struct version<ArtistTestRecord<V>> {
    typedef mpl::int_<V> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = V);
};
} // namespace serialization
} // namespace boost

namespace {

ImageEntry artistTestImage(const char16_t* url)
{
    // Height "300", width "200" and source "service" are shared by every test image; only the URL
    // differs.
    return ImageEntry{u"300", u"200", url, u"service"};
}

Kelvra::ArtistInfoEntry artistTestInfo()
{
    Kelvra::ArtistInfoEntry info;
    // The hero URL carries a "._SX500_" tag segment, so tests can tell raw URLs from stripped
    // ones.
    info.heroImage = artistTestImage(u"https://img.example/hero._SX500_.jpg");
    info.images = {artistTestImage(u"https://img.example/g1.jpg"), artistTestImage(u"https://img.example/g2.jpg")};
    info.bestBiography.text = u"Formed in a garage.";
    return info;
}

// Sets every field whatever the version, and serialize writes only those that belong to Version.
// isUploaded and isDevice are left at their initial values.
template <unsigned Version> ArtistTestRecord<Version> filledTestRecord()
{
    ArtistTestRecord<Version> record;
    record.name = std::string("The Night Owls");
    record.pexo = std::string("B000NOWLS1");
    record.contributorPexo = std::string("C000NOWLS1");
    record.sortName = std::string("NIGHT OWLS");
    record.artistInfo = artistTestInfo();
    record.isOvalo = std::string("OVALO");
    record.isMusicSubscription = std::string("NOT_SUBSCRIPTION");
    record.isPurchased = true;
    record.isCloud = true;
    record.numOwned = 2u;
    record.numberOfTracks = 3u;
    record.genres = std::set<std::string>{"Rock", "Blues"};
    record.canAccess = true;
    // "ML-gone" is deliberately absent from every library, so tests cover track ids that lookup
    // cannot resolve.
    record.trackIds = {"ML-3", "ML-1", "ML-gone", "ML-2"};
    record.purchaseDate = 1400000000LL;
    record.isDownloaded = true;
    record.isFullyDownloaded = true;
    return record;
}

// What an artist keeps of its record, in one comparable value: the archive body of version 3, which
// holds every persisted member and both flags.
std::string artistTestState(const Artist& artist)
{
    // Writing as version 3 includes both download flags, which Artist itself does not store, so
    // the comparison catches differences in them too.
    ArtistTestRecord<3> record;
    record.name = artist.name;
    record.pexo = artist.pexo;
    record.contributorPexo = artist.contributorPexo;
    record.sortName = artist.sortName;
    record.artistInfo = artist.artistInfo;
    record.isOvalo = artist.isOvalo;
    record.isMusicSubscription = artist.isMusicSubscription;
    record.isPurchased = artist.isPurchased;
    record.isUploaded = artist.isUploaded;
    record.isCloud = artist.isCloud;
    record.isDevice = artist.isDevice;
    record.numOwned = artist.numOwned;
    record.numberOfTracks = artist.numberOfTracks;
    record.genres = artist.genres;
    record.canAccess = artist.canAccess;
    record.trackIds = artist.trackIds;
    // Cast to the record's field type, so the bytes match a record filled with a long long.
    record.purchaseDate = static_cast<long long>(artist.purchaseDate);
    record.isDownloaded = artist.isDownloaded;
    record.isFullyDownloaded = artist.isFullyDownloaded;
    // Turned into a std::string so gtest can compare and print it.
    const std::vector<char> bytes = Kelvra::Records::toBytes(record);
    return std::string(bytes.begin(), bytes.end());
}

std::string artistTestJSON(const Artist& artist)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    artist.toJSON(writer);
    return buffer.GetString();
}

std::string artistTestDetailJSON(const Artist& artist)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    writer.StartObject();
    artist.writeDetailJSON(writer);
    writer.EndObject();
    return buffer.GetString();
}

std::string artistTestUrlWithKey(const char16_t* url, const char16_t* keySource)
{
    // The cache key is made from keySource with the prefix "art_", so the key can come from a
    // stripped URL while the URL itself keeps its tag.
    return Kelvra::Image::addCacheKeyToUrl(url, Kelvra::Image::generateCacheKey(u"art_", keySource)).ToString();
}

class ArtistRecordTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Each test gets its own storage under the temporary root, so keys() starts empty.
        storage.reset(new ValueStorage(Foundation::toWide(tempHome.root() + "/db")));
        // Unknown ids yield a null pointer, which is how "ML-gone" stays unresolved.
        Kelvra::setTrackLookup([this](const std::string& id) {
            const auto found = library.find(id);
            return found == library.end() ? TrackPtr() : found->second;
        });
        // The library's albums of tracks: each album that holds one of them, in the library's order.
        Kelvra::setAlbumGrouping([this](const std::vector<TrackPtr>& tracks) {
            std::vector<AlbumPtr> found;
            for (const AlbumPtr& album : libraryAlbums) {
                for (const TrackPtr& track : tracks) {
                    const auto& ids = album->trackIds;
                    if (std::find(ids.begin(), ids.end(), track->get_id()) != ids.end()) {
                        found.push_back(album);
                        break;
                    }
                }
            }
            return found;
        });
        // A real file, so local paths given to downloaded and device tracks point at something on
        // disk.
        localFile = tempHome.root() + "/song.mp3";
        std::ofstream(localFile) << "audio";
    }
    // Both callbacks capture `this`. Clearing them keeps later tests from calling into a destroyed
    // fixture.
    void TearDown() override
    {
        Kelvra::setTrackLookup(nullptr);
        Kelvra::setAlbumGrouping(nullptr);
    }

    enum TrackKind { cloudOnly, cloudDownloaded, onDevice, notOwned };

    // cloudOnly and cloudDownloaded are marked purchased, onDevice is marked not purchased, and
    // notOwned is left unset. Every kind except onDevice gets an object id, and the downloaded
    // kinds get a local path. For example, onDevice gives purchased false, no object id, isDevice
    // true and the local file.
    TrackPtr addTrack(const std::string& id, TrackKind kind, const std::string& purchaseDate = std::string())
    {
        auto track = boost::make_shared<Track>(id);
        if (kind != notOwned)
            track->set_purchased(kind != onDevice);
        if (kind == cloudOnly || kind == cloudDownloaded || kind == notOwned)
            track->set_objectId("obj-" + id);
        if (kind == cloudDownloaded) {
            track->set_downloadStatus("downloaded");
            track->set_localFilePath(localFile);
        }
        if (kind == onDevice) {
            track->set_isDevice(true);
            track->set_localFilePath(localFile);
        }
        // An empty date leaves the track's purchase date unset.
        if (!purchaseDate.empty())
            track->set_purchaseDate(purchaseDate);
        library[id] = track;
        return track;
    }

    AlbumPtr addAlbum(const std::string& sortName, const std::vector<std::string>& trackIds)
    {
        auto album = boost::make_shared<Album>();
        album->sortName = sortName;
        album->trackIds = trackIds;
        // trackCount mirrors the list size; a list containing unknown ids still counts them.
        album->trackCount = static_cast<std::uint32_t>(trackIds.size());
        libraryAlbums.push_back(album);
        return album;
    }

    // Only an artist with storage can save or load. The sort name given here is the one the
    // storage key is built from.
    Artist storedArtist(const std::string& sortName = "NIGHT OWLS")
    {
        Artist artist;
        artist.sortName = sortName;
        artist.storage = storage;
        return artist;
    }

    // Writes any record's bytes straight to a key without going through Artist, for planting
    // legacy or foreign values.
    template <typename Record> void storeRaw(const std::string& key, const Record& record)
    {
        ASSERT_TRUE(storage->writeBuf(key, Kelvra::Records::toBytes(record)));
    }

    // An empty prefix matches every key, so tests can assert exactly which keys exist.
    std::vector<std::string> keys() { return storage->readPrefix(""); }

    boost::shared_ptr<ValueStorage> storage;
    std::map<std::string, TrackPtr> library;
    std::vector<AlbumPtr> libraryAlbums;
    std::string localFile;
};

// ---- Store ----

TEST_F(ArtistRecordTest, SaveWritesVersionTwoUnderThePrefixedKeyAndReadsBack)
{
    // ML-1 is downloaded and ML-2 is cloud-only, so saving has real tracks to compute flags from.
    addTrack("ML-1", cloudDownloaded);
    addTrack("ML-2", cloudOnly);
    const ArtistTestRecord<2> expected = filledTestRecord<2>();
    Artist artist;
    // Filling the artist from version-2 bytes sets exactly the fields that version holds.
    Kelvra::Records::fromBytes(Kelvra::Records::toBytes(expected), artist);
    artist.storage = storage;
    ASSERT_TRUE(artist.save());

    std::vector<char> bytes;
    ASSERT_TRUE(storage->readBuf("artist.NIGHT OWLS", bytes));
    // save is expected to write back exactly the version-2 bytes, without the download flags.
    EXPECT_EQ(bytes, Kelvra::Records::toBytes(expected)) << "fields 1 to 17 of version 2, no flags";
    // No other key is written, and in particular nothing under the bare sort name.
    EXPECT_EQ(keys(), std::vector<std::string>{"artist.NIGHT OWLS"});

    Artist loaded = storedArtist("");
    ASSERT_TRUE(loaded.load("NIGHT OWLS"));
    EXPECT_EQ(artistTestState(loaded), artistTestState(artist));
    // genres is a std::set, so "Rock" and "Blues" come back in sorted order.
    EXPECT_EQ(loaded.genres, (std::set<std::string>{"Blues", "Rock"}));
    // trackIds keep their stored order and the unresolvable "ML-gone".
    EXPECT_EQ(loaded.trackIds, (std::vector<std::string>{"ML-3", "ML-1", "ML-gone", "ML-2"}));
    EXPECT_EQ(loaded.numOwned, 2u);
    EXPECT_EQ(loaded.numberOfTracks, 3u);
    EXPECT_EQ(loaded.purchaseDate, 1400000000);
}

TEST_F(ArtistRecordTest, LoadReadsEveryVersionWithItsMigrations)
{
    addTrack("ML-1", cloudDownloaded, "2014-05-13T16:53:20Z"); // 1400000000
    addTrack("ML-2", cloudOnly, "2015-01-01T00:00:00Z"); // 1420070400
    struct Row {
        const char* what;
        std::vector<char> record;
        bool hasVersionOneFields;
        std::int64_t purchaseDate;
        bool isDownloaded;
        bool isFullyDownloaded;
    };
    // Version 0 carries no version-1 fields, so those stay empty or zero and both flags stay
    // false. Version 1 has no stored date, so the date is taken from the tracks: of 1400000000 and
    // 1420070400 the result is 1420070400. Versions 1 and 2 recompute the flags (ML-1 downloaded,
    // ML-2 not) as true and false. Version 3's stored flags are kept as true and true.
    const Row rows[] = {
        {"version 0: texts and info only", Kelvra::Records::toBytes(filledTestRecord<0>()), false, 0, false, false},
        {"version 1: the date from the tracks", Kelvra::Records::toBytes(filledTestRecord<1>()), true, 1420070400, true,
            false},
        {"version 2: the stored date", Kelvra::Records::toBytes(filledTestRecord<2>()), true, 1400000000, true, false},
        {"version 3: the stored flags", Kelvra::Records::toBytes(filledTestRecord<3>()), true, 1400000000, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row overwrites the same key, so each load sees only that row's bytes.
        ASSERT_TRUE(storage->writeBuf("artist.NIGHT OWLS", row.record));
        Artist artist = storedArtist("");
        ASSERT_TRUE(artist.load("NIGHT OWLS"));
        EXPECT_EQ(artist.name, "The Night Owls");
        EXPECT_EQ(artist.pexo, "B000NOWLS1");
        EXPECT_EQ(artist.contributorPexo, "C000NOWLS1");
        EXPECT_EQ(artist.sortName, "NIGHT OWLS");
        EXPECT_EQ(artist.artistInfo.bestBiography.text, u"Formed in a garage.");
        EXPECT_EQ(artist.artistInfo.images.size(), 2u);
        EXPECT_EQ(artist.isOvalo, row.hasVersionOneFields ? "OVALO" : "");
        EXPECT_EQ(artist.numberOfTracks, row.hasVersionOneFields ? 3u : 0u);
        EXPECT_EQ(artist.canAccess, row.hasVersionOneFields);
        EXPECT_EQ(artist.trackIds.size(), row.hasVersionOneFields ? 4u : 0u);
        EXPECT_EQ(artist.purchaseDate, row.purchaseDate);
        EXPECT_EQ(artist.isDownloaded, row.isDownloaded);
        EXPECT_EQ(artist.isFullyDownloaded, row.isFullyDownloaded);
    }
}

TEST_F(ArtistRecordTest, StationsAreReplacedAndNeverStored)
{
    Kelvra::Stations::StationItem first;
    first.stationKey = u"A1B2";
    first.stationTitle = u"Night Owls Radio";
    first.isOvalo = u"true";
    first.subscriptionTierToDetails[u"OVALO"].parentalControls.hasExplicitLanguage = u"true";
    Kelvra::Stations::StationItem second;
    second.stationKey = u"C3D4";
    second.stationTitle = u"Late Jazz";

    Artist artist;
    Kelvra::Records::fromBytes(Kelvra::Records::toBytes(filledTestRecord<2>()), artist);
    artist.storage = storage;
    // setStations replaces the whole list rather than appending; the second call leaves only
    // "C3D4".
    artist.setStations({first, second});
    ASSERT_EQ(artist.stations.size(), 2u);
    EXPECT_EQ(artist.stations[0].stationTitle, u"Night Owls Radio");
    EXPECT_EQ(artist.stations[0].subscriptionTierToDetails.at(u"OVALO").parentalControls.hasExplicitLanguage, u"true");
    artist.setStations({second});
    ASSERT_EQ(artist.stations.size(), 1u);
    EXPECT_EQ(artist.stations[0].stationKey, u"C3D4");
    // Setting stations writes nothing to storage.
    EXPECT_EQ(keys(), std::vector<std::string>()) << "setting stations does not save";

    ASSERT_TRUE(artist.save());
    std::vector<char> withStations;
    ASSERT_TRUE(storage->readBuf("artist.NIGHT OWLS", withStations));
    artist.setStations({});
    ASSERT_TRUE(artist.save());
    std::vector<char> without;
    ASSERT_TRUE(storage->readBuf("artist.NIGHT OWLS", without));
    // The bytes are identical with and without stations, so stations are not part of the stored
    // record.
    EXPECT_EQ(withStations, without);
    Artist loaded = storedArtist("");
    ASSERT_TRUE(loaded.load("NIGHT OWLS"));
    EXPECT_TRUE(loaded.stations.empty());
}

TEST_F(ArtistRecordTest, ConstructorLoadsTheStoredRecord)
{
    storeRaw("artist.NIGHT OWLS", filledTestRecord<2>());
    // The constructor loads the record stored under "artist." plus the given sort name and keeps
    // the storage pointer.
    const Artist stored(storage, "NIGHT OWLS");
    EXPECT_EQ(stored.storage, storage);
    EXPECT_EQ(stored.name, "The Night Owls");
    EXPECT_EQ(stored.trackIds.size(), 4u);

    const Artist missing(storage, "NOBODY");
    EXPECT_EQ(missing.storage, storage);
    // A missing record leaves every persisted member as a default Artist has it.
    EXPECT_EQ(artistTestState(missing), artistTestState(Artist())) << "initial members";
}

TEST_F(ArtistRecordTest, PurchaseDateOfOlderRecordsIsNeverBelowZero)
{
    // A purchase date before 1970 gives a negative number of seconds.
    addTrack("ML-1", cloudOnly, "1960-01-01T00:00:00Z");
    ArtistTestRecord<1> record = filledTestRecord<1>();
    record.trackIds = {"ML-1"};
    storeRaw("artist.NIGHT OWLS", record);
    Artist artist = storedArtist();
    // The preset 77 shows that load overwrites the date and does not keep the old value.
    artist.purchaseDate = 77;
    ASSERT_TRUE(artist.load("NIGHT OWLS"));
    // The version-1 migration clamps the negative date to 0.
    EXPECT_EQ(artist.purchaseDate, 0);
}

TEST_F(ArtistRecordTest, SavingRecomputesTheDownloadFlagsFromTheTracks)
{
    const TrackPtr first = addTrack("ML-1", cloudOnly);
    const TrackPtr second = addTrack("ML-2", cloudOnly);
    Artist artist = storedArtist();
    artist.trackIds = {"ML-1", "ML-2"};
    // Marked stale on purpose; save must replace it with what the tracks say.
    artist.isFullyDownloaded = true; // stale
    ASSERT_TRUE(artist.save());
    // With both tracks cloud-only and not downloaded, both flags become false.
    EXPECT_FALSE(artist.isDownloaded);
    EXPECT_FALSE(artist.isFullyDownloaded);
    std::vector<char> before;
    ASSERT_TRUE(storage->readBuf("artist.NIGHT OWLS", before));

    first->set_downloadStatus("downloaded");
    first->set_localFilePath(localFile);
    ASSERT_TRUE(artist.save());
    // One downloaded track sets isDownloaded but not isFullyDownloaded.
    EXPECT_TRUE(artist.isDownloaded);
    EXPECT_FALSE(artist.isFullyDownloaded);
    second->set_isDevice(true);
    ASSERT_TRUE(artist.save());
    // A device track counts as downloaded, so both tracks now qualify.
    EXPECT_TRUE(artist.isFullyDownloaded);

    std::vector<char> after;
    ASSERT_TRUE(storage->readBuf("artist.NIGHT OWLS", after));
    // The flags changed across the saves but the stored bytes did not, so they are not stored.
    EXPECT_EQ(after, before) << "the flags are not stored";
}

TEST_F(ArtistRecordTest, FailuresAnswerFalseAndKeepWhatWasRead)
{
    Artist unstored;
    unstored.sortName = "NIGHT OWLS";
    // Without storage, both save and load answer false.
    EXPECT_FALSE(unstored.save());
    EXPECT_FALSE(unstored.load("NIGHT OWLS"));

    Artist missing = storedArtist();
    EXPECT_FALSE(missing.load("NIGHT OWLS"));

    // Cut inside the artist information, after the four texts.
    std::vector<char> cut = Kelvra::Records::toBytes(filledTestRecord<2>());
    // Halving the version-2 bytes cuts into the artist information.
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(storage->writeBuf("artist.NIGHT OWLS", cut));
    Artist damaged = storedArtist("");
    damaged.numberOfTracks = 9;
    // load fails, but the texts read before the cut (name, sortName) are kept, and numberOfTracks,
    // which comes after the cut, keeps its preset 9.
    EXPECT_FALSE(damaged.load("NIGHT OWLS"));
    EXPECT_EQ(damaged.name, "The Night Owls");
    EXPECT_EQ(damaged.sortName, "NIGHT OWLS");
    EXPECT_EQ(damaged.numberOfTracks, 9u);

    ASSERT_TRUE(storage->writeBuf("artist.NIGHT OWLS", std::vector<char>{'n', 'o', 't'}));
    Artist garbage = storedArtist("kept");
    // Three bytes are not a record, so nothing is read and sortName stays "kept".
    EXPECT_FALSE(garbage.load("NIGHT OWLS"));
    EXPECT_EQ(garbage.sortName, "kept");
}

TEST_F(ArtistRecordTest, AnArtistRecordUnderTheBareKeyMovesToThePrefixedKey)
{
    // A version-1 artist record stored under the bare sort name, without the "artist." prefix.
    storeRaw("NIGHT OWLS", filledTestRecord<1>());
    Artist artist = storedArtist("");
    // load answers false but still fills the members from the bare-key record.
    EXPECT_FALSE(artist.load("NIGHT OWLS")) << "nothing under the prefixed key yet";
    EXPECT_EQ(artist.name, "The Night Owls");
    EXPECT_EQ(artist.numberOfTracks, 3u);
    ASSERT_TRUE(artist.save());
    // Saving writes under the prefixed key and removes the bare key.
    EXPECT_EQ(keys(), std::vector<std::string>{"artist.NIGHT OWLS"});

    // Both present: the prefixed record is read over the moved one.
    ArtistTestRecord<2> newer = filledTestRecord<2>();
    newer.name = std::string("Night Owls, The");
    storeRaw("NIGHT OWLS", filledTestRecord<1>());
    storeRaw("artist.NIGHT OWLS", newer);
    // With both keys present, load reads the prefixed record, answers true and removes the bare
    // key.
    Artist both = storedArtist("");
    EXPECT_TRUE(both.load("NIGHT OWLS"));
    EXPECT_EQ(both.name, "Night Owls, The");
    EXPECT_EQ(keys(), std::vector<std::string>{"artist.NIGHT OWLS"});
}

TEST_F(ArtistRecordTest, OtherValuesUnderTheBareKeyAreLeftAlone)
{
    // A sort name from a file tag can equal another record's key.
    Album album;
    album.name = std::string("Blue Train");
    album.sortAlbumArtistName = std::string("COLTRANE");
    album.trackIds = {"ML-1"};
    album.updateId();
    const std::string albumKey = std::to_string(album.id.get());
    // A valid artist record whose sort name differs from the key it sits under.
    ArtistTestRecord<2> otherArtist = filledTestRecord<2>();
    otherArtist.sortName = std::string("SOMEONE ELSE");
    const struct {
        const char* what;
        std::string key;
        std::vector<char> value;
    } rows[] = {
        {"a legacy album record", albumKey, Kelvra::Records::toBytes(album)},
        {"a text value", "NIGHT OWLS", std::vector<char>{'v', 'a', 'l', 'u', 'e'}},
        {"another artist's record", "NIGHT OWLS", Kelvra::Records::toBytes(otherArtist)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(storage->writeBuf(row.key, row.value));
        // The artist's sort name equals the key, so a bare-key lookup finds the planted value.
        Artist artist = storedArtist(row.key);
        // None of these values is taken as this artist's record: load answers false and leaves
        // name empty.
        EXPECT_FALSE(artist.load(row.key));
        EXPECT_EQ(artist.name, "");
        ASSERT_TRUE(artist.save());
        std::vector<char> kept;
        ASSERT_TRUE(storage->readBuf(row.key, kept));
        // save left the bare-key value untouched.
        EXPECT_EQ(kept, row.value);
        // Both keys are purged so the next row starts with an empty storage.
        ASSERT_TRUE(storage->purge(row.key));
        ASSERT_TRUE(storage->purge("artist." + row.key));
    }
}

// ---- JSON ----

TEST_F(ArtistRecordTest, ListItemOfAnArtistWithoutTracks)
{
    Artist artist;
    artist.name = "Solo";
    artist.sortName = "SOLO";
    // uniqueId and id are the sort name. An empty contributorPexo gives an empty contributorPexos
    // list. A purchase date of 0 is written as the epoch in ISO form. Unlike the filled artist
    // below, no isDownloaded or isFullyDownloaded members appear.
    EXPECT_EQ(artistTestJSON(artist),
        R"({"uniqueId":"SOLO","id":"SOLO","type":"artist","name":"Solo","sortName":"SOLO","pexo":"",)"
        R"("contributorPexos":[],"image":{"height":0,"width":0,"url":"","source":""},"isDownloadEligible":false,)"
        R"("genres":[],"numberOfTracks":0,"isPurchased":false,"isUploadEligible":false,"isUploaded":false,)"
        R"("canAccess":false,"isOvalo":"","isMusicSubscription":"","isCloud":false,"isDevice":false,"numOwned":0,)"
        R"("purchaseDate":"1970-01-01T00:00:00Z","trackIds":[]})");
    EXPECT_STREQ(Artist::typeName(), "artist");
}

TEST_F(ArtistRecordTest, ListItemAndDetailMembersOfAFilledArtist)
{
    addTrack("ML-1", cloudDownloaded);
    addTrack("ML-2", onDevice);
    addAlbum("ALBUM", {"ML-1", "ML-2"});
    Artist artist;
    Kelvra::Records::fromBytes(Kelvra::Records::toBytes(filledTestRecord<2>()), artist);
    artist.trackIds = {"ML-2", "ML-1", "ML-gone"};
    // Builds the albums so that isUploadEligible can see ML-2 on the device.
    artist.getAlbums();
    artist.isDownloaded = true;
    artist.isFullyDownloaded = false;
    // A value above the signed 32-bit range, written out as 4000000000, so the number is written
    // as unsigned.
    artist.numberOfTracks = 4000000000u;

    // The gallery image's key comes from its own URL, which has no tag segment.
    const std::string gallery = artistTestUrlWithKey(u"https://img.example/g1.jpg", u"https://img.example/g1.jpg");
    // trackIds are written as objects with libraryId and uniqueId in stored order, including
    // "ML-gone". The first gallery image is the "image".
    EXPECT_EQ(artistTestJSON(artist),
        R"({"uniqueId":"NIGHT OWLS","id":"NIGHT OWLS","type":"artist","name":"The Night Owls",)"
        R"("sortName":"NIGHT OWLS","pexo":"B000NOWLS1","contributorPexos":["C000NOWLS1"],)"
        R"("image":{"height":300,"width":200,"url":")"
            + gallery
            + R"(","source":"service"},"isDownloadEligible":true,"isDownloaded":true,"isFullyDownloaded":false,)"
              R"("genres":["Blues","Rock"],"numberOfTracks":4000000000,"isPurchased":true,"isUploadEligible":true,)"
              R"("isUploaded":false,"canAccess":true,"isOvalo":"OVALO","isMusicSubscription":"NOT_SUBSCRIPTION",)"
              R"("isCloud":true,"isDevice":false,"numOwned":2,"purchaseDate":"2014-05-13T16:53:20Z",)"
              R"("trackIds":[{"libraryId":"ML-2","uniqueId":"ML-2"},{"libraryId":"ML-1","uniqueId":"ML-1"},)"
              R"({"libraryId":"ML-gone","uniqueId":"ML-gone"}]})");

    // The hero's key comes from its URL without the "._SX500_" segment. The detail output then
    // strips the tags from the whole keyed URL.
    const std::string hero
        = artistTestUrlWithKey(u"https://img.example/hero._SX500_.jpg", u"https://img.example/hero.jpg");
    EXPECT_EQ(artistTestDetailJSON(artist),
        R"({"id":"NIGHT OWLS","heroImage":{"height":300,"width":200,"url":")"
            + Foundation::toUtf8(Kelvra::Image::stripImageServiceTags(hero).ToString16())
            + R"(","source":"service"},"image":{"height":300,"width":200,"url":")" + gallery
            + R"(","source":"service"},"pexo":"B000NOWLS1","contributorPexos":["C000NOWLS1"],"name":"The Night Owls",)"
              R"("isDownloadEligible":true,"isDownloaded":true,"isFullyDownloaded":false,"isPurchased":true,)"
              R"("isUploaded":false,"isOvalo":"OVALO","isMusicSubscription":"NOT_SUBSCRIPTION"})");

    // With only an unknown track, isDownloadEligible is false and the two download flags are left
    // out; "isPurchased" follows it directly.
    artist.trackIds = {"ML-gone"};
    const std::string detail = artistTestDetailJSON(artist);
    EXPECT_NE(detail.find(R"("isDownloadEligible":false,"isPurchased")"), std::string::npos) << detail;
}

// ---- Pictures ----

TEST_F(ArtistRecordTest, PicturesPreferTheirOwnKindAndCarryArtistCacheKeys)
{
    const char16_t* galleryUrl = u"https://img.example/g1._SL200_.jpg";
    const char16_t* heroUrl = u"https://img.example/hero._SX500_.jpg";
    const std::string galleryKeyed = artistTestUrlWithKey(galleryUrl, galleryUrl);
    const std::string heroKeyed = artistTestUrlWithKey(heroUrl, u"https://img.example/hero.jpg");
    const std::string galleryStrippedKey = artistTestUrlWithKey(galleryUrl, u"https://img.example/g1.jpg");
    // Each picture falls back to the other kind. With a gallery only, the hero is the first
    // gallery image keyed by its URL without "._SL200_". With a hero only, the image is the hero
    // keyed by its full URL. With neither, both URLs are empty. Each key is added to the returned
    // URL.
    const struct {
        const char* what;
        bool hasGallery;
        bool hasHero;
        std::string image;
        std::string heroImage;
    } rows[] = {
        {"both", true, true, galleryKeyed, heroKeyed},
        {"gallery only", true, false, galleryKeyed, galleryStrippedKey},
        {"hero only", false, true, artistTestUrlWithKey(heroUrl, heroUrl), heroKeyed},
        {"neither", false, false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Artist artist;
        if (row.hasGallery)
            artist.artistInfo.images = {artistTestImage(galleryUrl), artistTestImage(u"https://img.example/g2.jpg")};
        if (row.hasHero)
            artist.artistInfo.heroImage = artistTestImage(heroUrl);
        const ImageEntry image = artist.getImage();
        const ImageEntry hero = artist.getHeroImage();
        EXPECT_EQ(Foundation::toUtf8(image.url), row.image);
        EXPECT_EQ(Foundation::toUtf8(hero.url), row.heroImage);
        EXPECT_EQ(image.source, row.hasGallery || row.hasHero ? u"service" : u"");
        EXPECT_EQ(hero.height, row.hasGallery || row.hasHero ? u"300" : u"");
    }
    // The key appears in the URL under the name "kelvra-cache-key" with the "art_" prefix.
    EXPECT_NE(galleryKeyed.find("kelvra-cache-key=art_"), std::string::npos) << galleryKeyed;
}

TEST_F(ArtistRecordTest, PictureSettersSaveExceptForTheSameHeroUrl)
{
    Artist artist = storedArtist();
    artist.artistInfo.heroImage = artistTestImage(u"https://img.example/hero.jpg");
    // The same hero URL is refused: setHeroImage answers false, keeps the old source and saves
    // nothing.
    EXPECT_FALSE(artist.setHeroImage(ImageEntry{u"1", u"1", u"https://img.example/hero.jpg", u"other"}));
    EXPECT_EQ(artist.artistInfo.heroImage.source, u"service");
    EXPECT_TRUE(keys().empty());

    // A new URL replaces the hero and saves, as the reload shows.
    EXPECT_TRUE(artist.setHeroImage(artistTestImage(u"https://img.example/new.jpg")));
    Artist loaded = storedArtist();
    ASSERT_TRUE(loaded.load("NIGHT OWLS"));
    EXPECT_EQ(loaded.artistInfo.heroImage.url, u"https://img.example/new.jpg");

    EXPECT_TRUE(artist.setImages({artistTestImage(u"https://img.example/g.jpg")}));
    ASSERT_TRUE(loaded.load("NIGHT OWLS"));
    EXPECT_EQ(loaded.artistInfo.images.size(), 1u);

    // setArtistInfo replaces the whole information and saves it, so the reloaded state matches.
    EXPECT_TRUE(artist.setArtistInfo(artistTestInfo()));
    ASSERT_TRUE(loaded.load("NIGHT OWLS"));
    EXPECT_EQ(artistTestState(loaded), artistTestState(artist));

    Artist unstored;
    EXPECT_FALSE(unstored.setImages({}));
    EXPECT_FALSE(unstored.setHeroImage(artistTestImage(u"https://img.example/x.jpg")));
    // Without storage the setters answer false, yet the member has already been replaced.
    EXPECT_EQ(unstored.artistInfo.heroImage.url, u"https://img.example/x.jpg") << "kept though not saved";
}

// ---- Contributor id ----

TEST_F(ArtistRecordTest, ContributorIdComesFromTheFirstMatchingEntry)
{
    using Pairs = Track::PairList;
    // The contributors list is searched first and album contributors only when it has no match;
    // the first matching entry wins. Case, a trailing "!" and a hyphen in place of a space still
    // match, while "Night Owl" does not. A match whose id differs from the stored one clears and
    // saves the hero and gallery pictures. A nine-character id clears them but is not kept.
    const struct {
        const char* what;
        const char* sortName;
        Pairs contributors;
        Pairs albumContributors;
        std::string stored;
        bool matched;
        std::string contributorPexo;
        bool picturesCleared;
    } rows[] = {
        {"first match of the contributors", "NIGHT OWLS",
            {{"C000OTHER1", "Other"}, {"C000NOWLS1", "Night Owls"}, {"C000NOWLS2", "NIGHT OWLS"}},
            {{"C000ALBUM1", "Night Owls"}}, "", true, "C000NOWLS1", true},
        {"case is ignored", "Night Owls", {{"C000NOWLS1", "night owls!"}}, {}, "", true, "C000NOWLS1", true},
        {"same id keeps the pictures", "NIGHT OWLS", {{"C000NOWLS1", "Night Owls"}}, {}, "C000NOWLS1", true,
            "C000NOWLS1", false},
        {"album contributors when the first list has no match", "NIGHT OWLS", {{"C000OTHER1", "Other"}},
            {{"C000OTHER2", "Others"}, {"C000ALBUM1", "Night-Owls"}}, "C000NOWLS1", true, "C000ALBUM1", true},
        {"an id of nine characters clears but is not kept", "NIGHT OWLS", {{"C00NOWLS1", "Night Owls"}}, {},
            "C000NOWLS1", true, "C000NOWLS1", true},
        {"no match anywhere", "NIGHT OWLS", {{"C000OTHER1", "Night Owl"}}, {{"C000OTHER2", "Owls"}}, "C000NOWLS1",
            false, "C000NOWLS1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Artist artist = storedArtist(row.sortName);
        artist.contributorPexo = row.stored;
        artist.artistInfo = artistTestInfo();
        Track track;
        track.set_contributors(row.contributors);
        track.set_albumContributors(row.albumContributors);
        // Returns whether any entry matched.
        EXPECT_EQ(artist.updateContributorPexo(track), row.matched);
        EXPECT_EQ(artist.contributorPexo, row.contributorPexo);
        EXPECT_EQ(artist.artistInfo.heroImage.url.empty(), row.picturesCleared);
        EXPECT_EQ(artist.artistInfo.images.empty(), row.picturesCleared);
        // The biography survives any clearing; only the pictures go.
        EXPECT_EQ(artist.artistInfo.bestBiography.text, u"Formed in a garage.");
        // Clearing saved the cleared pictures; the id itself is kept in memory only.
        Artist stored = storedArtist(row.sortName);
        // A record exists only when pictures were cleared, because clearing is what saves.
        EXPECT_EQ(stored.load(row.sortName), row.picturesCleared);
        if (row.picturesCleared) {
            EXPECT_TRUE(stored.artistInfo.images.empty());
            // The saved record holds the id from before the match, since the new id is not saved.
            EXPECT_EQ(stored.contributorPexo, row.stored);
        }
        // Purged so each row starts with no stored record.
        ASSERT_TRUE(storage->purge(std::string("artist.") + row.sortName));
    }
}

TEST_F(ArtistRecordTest, ClearingSavesOnlyThePicturesThatChange)
{
    // Clearing saves only when there was a picture to clear. Here the stored contributorPexo is
    // empty, so the id always differs and a match always clears.
    const struct {
        const char* what;
        bool hasHero;
        bool hasGallery;
        bool saved;
    } rows[] = {
        {"no pictures", false, false, false},
        {"hero only", true, false, true},
        {"gallery only", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Artist artist = storedArtist();
        if (row.hasHero)
            artist.artistInfo.heroImage = artistTestImage(u"https://img.example/hero.jpg");
        if (row.hasGallery)
            artist.artistInfo.images = {artistTestImage(u"https://img.example/g.jpg")};
        Track track;
        track.set_contributors({{"C000NOWLS1", "Night Owls"}});
        EXPECT_TRUE(artist.updateContributorPexo(track));
        // isValid reports whether a record now exists under the key.
        EXPECT_EQ(storage->isValid("artist.NIGHT OWLS"), row.saved);
        ASSERT_TRUE(storage->purge("artist.NIGHT OWLS"));
    }
}

TEST_F(ArtistRecordTest, SetContributorPexoKeepsOnlyTenCharacterIds)
{
    // Only ids of exactly ten characters replace the current one. Nine, eleven or zero characters
    // leave "C000NOWLS1".
    const struct {
        const char* id;
        const char* kept;
    } rows[] = {
        {"C000NOWLS2", "C000NOWLS2"}, {"C000NOWLS", "C000NOWLS1"}, {"C000NOWLS12", "C000NOWLS1"}, {"", "C000NOWLS1"}};
    for (const auto& row : rows) {
        Artist artist = storedArtist();
        artist.contributorPexo = "C000NOWLS1";
        artist.setContributorPexo(row.id);
        EXPECT_EQ(artist.contributorPexo, row.kept) << row.id;
    }
    // setContributorPexo never writes to storage.
    EXPECT_TRUE(keys().empty()) << "no save";
}

// ---- Tracks and albums ----

TEST_F(ArtistRecordTest, AlbumsAreSortedOnceByteWiseAndALaterListKeepsItsOrder)
{
    addTrack("ML-1", cloudOnly);
    addTrack("ML-2", cloudOnly);
    addTrack("ML-3", onDevice);
    const AlbumPtr lower = addAlbum("after", {"ML-1"});
    const AlbumPtr upper = addAlbum("Zed", {"ML-2", "ML-3"});
    const AlbumPtr unrelated = addAlbum("Alpha", {"ML-9"});
    Artist artist;
    artist.trackIds = {"ML-1", "ML-gone", "ML-2"};
    // Albums are sorted by sortName byte values, so "Zed" ('Z' is 0x5A) comes before "after" ('a'
    // is 0x61). The grouping callback excludes "Alpha", and "ML-gone" adds nothing.
    EXPECT_EQ(artist.getAlbums(), (std::vector<AlbumPtr>{upper, lower})) << "byte order puts upper case first";
    EXPECT_TRUE(artist.albumsSorted);

    artist.rebuildTrackIds();
    // Rebuilt from the albums in album order: Zed's ML-2 and ML-3, then after's ML-1. "ML-gone" is
    // dropped and ML-3 is added.
    EXPECT_EQ(artist.trackIds, (std::vector<std::string>{"ML-2", "ML-3", "ML-1"}));

    artist.albums = {lower, unrelated, upper};
    // Once albumsSorted is set, an assigned list is returned in its own order without being sorted
    // again.
    EXPECT_EQ(artist.getAlbums(), (std::vector<AlbumPtr>{lower, unrelated, upper}));
}

TEST_F(ArtistRecordTest, EligibilityFollowsTheTracksAndSkipsUnknownIds)
{
    addTrack("ML-cloud", cloudOnly);
    addTrack("ML-down", cloudDownloaded);
    addTrack("ML-device", onDevice);
    addTrack("ML-not", notOwned);
    const AlbumPtr album = addAlbum("A", {"ML-cloud", "ML-device"});
    const struct {
        const char* what;
        std::vector<std::string> trackIds;
        std::vector<std::string> objectIds;
        bool any;
        bool all;
    } rows[] = {
        {"none", {}, {}, false, false},
        {"unknown and unowned ids", {"ML-gone", "ML-not", "ML-device"}, {}, false, false},
        {"in trackIds order", {"ML-down", "ML-gone", "ML-cloud"}, {"obj-ML-down", "obj-ML-cloud"}, true, false},
        {"all downloaded", {"ML-down", "ML-device"}, {"obj-ML-down"}, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Artist artist;
        artist.trackIds = row.trackIds;
        EXPECT_EQ(artist.getDownloadEligibleObjectIds(), row.objectIds);
        EXPECT_EQ(artist.isDownloadEligible(), !row.objectIds.empty());
        // Both flags start true, so the expectations prove computeDownloadFlags writes them and
        // does not just leave them.
        bool any = true, all = true;
        artist.computeDownloadFlags(any, all);
        EXPECT_EQ(any, row.any);
        EXPECT_EQ(all, row.all);
    }

    Artist artist;
    artist.trackIds = {"ML-cloud"};
    // isUploadEligible looks at the built albums, not at trackIds, so with no albums it answers
    // false.
    EXPECT_FALSE(artist.isUploadEligible()) << "albums are not built for it";
    artist.albums = {album};
    // Of the album's tracks, only the one on the device is eligible for upload.
    EXPECT_EQ(artist.getUploadEligibleTrackIds(), std::vector<std::string>{"ML-device"});
    EXPECT_TRUE(artist.isUploadEligible());
}

TEST(ArtistChangeTest, HoldsForTheAlbumRuleAndTheArtistColumns)
{
    // The column identifiers beyond the album rule that make a change count as an artist change.
    const std::set<int> artistColumns
        = {Track::sortArtistName, Track::artistPexo, Track::artistName, Track::contributors, Track::albumContributors};
    // Checks every column on its own: a single change counts exactly when the album rule holds or
    // the column is one of the five artist columns.
    for (int column = 0; column < Track::columnCount; ++column) {
        const std::set<std::int32_t> changed = {column};
        EXPECT_EQ(isArtistChange(changed), albumColumnsChanged(changed) || artistColumns.count(column) > 0) << column;
    }
    // In a mixed set, one qualifying column is enough; a set without one, or an empty set, does
    // not count.
    EXPECT_TRUE(isArtistChange({Track::name, Track::artistName}));
    EXPECT_FALSE(isArtistChange({Track::name, Track::duration, Track::hasLyrics}));
    EXPECT_FALSE(isArtistChange({}));
    EXPECT_TRUE(albumColumnsChanged({Track::albumName}));
}

} // namespace
