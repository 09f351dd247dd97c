/*
 * Tests a Track as a whole. It covers the initial columns, persistence through a MetadataManager
 * and its storage, records written in unusual forms, derived ownership and eligibility rules,
 * catalog ids and album art. It also covers the free helpers for keys, download flags and property
 * matchers. Each fixture test runs in its own temporary home, with the store folder "db" under it.
 * Records reach storage in three ways: a Track and commit, a MetadataContainer and save, or raw
 * bytes from RawRecord for kinds and versions a Track never writes. A new manager is created to
 * force a fresh read from that folder.
 */
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "library/AlbumId.h"
#include "library/MetadataContainer.h"
#include "library/MetadataContainerArchive.h"
#include "library/MetadataManager.h"
#include "library/RawRecord.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "storage/ValueStorage.h"
#include "support/TempHome.h"
#include "web/Image/UrlUtils.h"

namespace {

using TrackPtr = boost::shared_ptr<Track>;
using ManagerPtr = boost::shared_ptr<MetadataManager>;
using Foundation::details::ScopedLock;
using Kelvra::Upload::UploadStatus;
const std::string trackUnknown = Track::unknown;

class TrackTest : public TestSupport::TempHomeTest {
protected:
    // Every manager and ValueStorage in a test opens this same folder, so a new manager sees what
    // an earlier one saved.
    Foundation::StringImpl folder() const { return Foundation::toWide(tempHome.root() + "/db"); }
    ManagerPtr makeManager() const { return boost::make_shared<MetadataManager>(folder()); }

    // Creates a real file so that rules which check whether the local file exists find it. Where a
    // missing file is needed, the tests use this path plus ".gone".
    std::string makeFile(const std::string& name) const
    {
        const std::string path = tempHome.root() + "/" + name;
        std::ofstream(path) << "audio";
        return path;
    }
};

TEST_F(TrackTest, FreshTrackHasTheInitialColumns)
{
    Track track;
    // A fresh id is ML- followed by a lowercase version-4 UUID, and the same text is stored under
    // "id".
    EXPECT_TRUE(std::regex_match(track.get_id(),
        std::regex("ML-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    {
        ScopedLock guard(track.getLock());
        EXPECT_EQ(track.getStringProperty("id"), track.get_id());
    }
    // Name-like columns start as the unknown text; catalog ids, paths, statuses and dates start
    // empty.
    for (const std::string& text : {track.get_albumName(), track.get_artistName(), track.get_albumArtistName(),
             track.get_name(), track.get_genre(), track.get_albumPrimaryGenre(), track.get_sortTitle(),
             track.get_sortArtistName(), track.get_sortAlbumArtistName(), track.get_sortAlbumName()})
        EXPECT_EQ(text, trackUnknown);
    for (const std::string& text : {track.get_albumPexo(), track.get_pexo(), track.get_objectId(),
             track.get_localFilePath(), track.get_ovaloStatus(), track.get_isMusicSubscription(),
             track.get_artistPexo(), track.get_albumArtistPexo(), track.get_albumReleaseDate(),
             track.get_creationDate(), track.get_uploadDate(), track.get_downloadDate(), track.get_purchaseDate(),
             track.get_downloadStatus(), track.get_status()})
        EXPECT_EQ(text, "");
    EXPECT_EQ(track.get_duration() + track.get_trackNum() + track.get_discNumber() + track.get_uploadStatus(), 0);
    EXPECT_FALSE(track.get_isCloud() || track.get_isDevice() || track.get_isPurchased() || track.get_uploaded() ||
                 track.get_instantImport() || track.get_hasLyrics());
    EXPECT_TRUE(track.get_contributors().empty() && track.get_albumContributors().empty());
    // The commit at construction keys the track by its album.
    EXPECT_EQ(track.get_albumId(), computeAlbumId(trackUnknown, trackUnknown));
    EXPECT_EQ(track.get_committedAlbumId(), track.get_albumId());
    EXPECT_TRUE(track.changedColumns().empty());
    EXPECT_EQ(Track("given").get_id(), "given");
    EXPECT_STREQ(Track::columnKey(Track::uploadStatus), "uploadStatus");
    EXPECT_STREQ(Track::typeName(), "track");
}

// Sets every column to a value unlike its default, including a negative trackNum and all five
// dates. A round trip that lost or converted any column would then show in the comparison.
void fill(Track& track)
{
    track.set_albumName("Album");
    track.set_sortArtistName("SORT ARTIST");
    track.set_sortAlbumArtistName("SORT AA");
    track.set_albumPexo("B0ALBUM");
    track.set_pexo("B0TRACK");
    track.set_duration(215);
    track.set_genre("Jazz");
    track.set_objectId("obj-1");
    track.set_localFilePath("/music/a.mp3");
    track.set_sortTitle("TITLE");
    track.set_name("Title");
    track.set_ovaloStatus("OVALO");
    track.set_isMusicSubscription("SUBSCRIPTION");
    track.set_isCloud(true);
    track.set_isDevice(true);
    track.set_artistPexo("B0ARTIST");
    track.set_albumArtistPexo("B0AA");
    track.set_sortAlbumName("ALBUM");
    track.set_albumArtistName("Album Artist");
    track.set_albumReleaseDate("2001-02-03T04:05:06Z");
    track.set_albumPrimaryGenre("Jazz Main");
    track.set_purchased(true);
    track.set_uploaded(true);
    track.set_instantImport(true);
    track.set_hasLyrics(true);
    track.set_trackNum(-3);
    track.set_discNum(2);
    track.set_artistName("Artist");
    track.set_creationDate("2010-01-01T00:00:00Z");
    track.set_uploadDate("2011-01-01T00:00:00Z");
    track.set_downloadDate("2012-01-01T00:00:00Z");
    track.set_purchaseDate("2013-01-01T00:00:00Z");
    track.set_contributors({{"C1", "One"}, {"C2", "Two"}});
    track.set_albumContributors({{"C3", "Three"}});
    track.set_downloadStatus("downloaded");
    track.set_uploadStatus(Kelvra::Upload::matchError);
}

// Every column as text, so two tracks compare in one assertion.
std::vector<std::string> columns(const Track& t)
{
    // Writes each pair as first=second; so a whole list compares as one text.
    const auto pairs = [](const Track::PairList& list) {
        std::string text;
        for (const auto& pair : list)
            text += pair.first + "=" + pair.second + ";";
        return text;
    };
    // The sortable dates are included, so the reload is checked to restore them as well.
    return {std::to_string(t.get_albumId()), t.get_albumName(), t.get_sortArtistName(), t.get_sortAlbumArtistName(),
        t.get_albumPexo(), t.get_pexo(), std::to_string(t.get_duration()), t.get_genre(), t.get_id(),
        t.get_objectId(), t.get_localFilePath(), t.get_sortTitle(), t.get_name(), t.get_ovaloStatus(),
        t.get_isMusicSubscription(), std::to_string(t.get_isCloud()), std::to_string(t.get_isDevice()),
        t.get_artistPexo(), t.get_albumArtistPexo(), t.get_sortAlbumName(), t.get_albumArtistName(),
        t.get_albumReleaseDate(), t.get_albumPrimaryGenre(), std::to_string(t.get_isPurchased()),
        std::to_string(t.get_uploaded()), std::to_string(t.get_instantImport()), std::to_string(t.get_hasLyrics()),
        std::to_string(t.get_trackNum()), std::to_string(t.get_discNumber()), t.get_artistName(),
        t.get_creationDate(), t.get_uploadDate(), t.get_downloadDate(), t.get_purchaseDate(),
        pairs(t.get_contributors()), pairs(t.get_albumContributors()), t.get_downloadStatus(),
        std::to_string(t.get_uploadStatus()), std::to_string(t.get_sortableAlbumReleaseDate()),
        std::to_string(t.get_sortableCreationDate()), std::to_string(t.get_sortableUploadDate()),
        std::to_string(t.get_sortableDownloadDate()), std::to_string(t.get_sortablePurchaseDate())};
}

TEST_F(TrackTest, ManagedTrackKeepsItsColumnsThroughStorage)
{
    std::vector<std::string> before;
    {
        ManagerPtr manager = makeManager();
        Track track(manager, "ML-kept");
        EXPECT_TRUE(track.isManaged());
        fill(track);
        // commit writes the record and clears the marks. The track and its manager are then
        // destroyed before a second manager reloads the record.
        track.commit();
        EXPECT_TRUE(track.changedColumns().empty());
        before = columns(track);
    }
    ManagerPtr manager = makeManager();
    Track rebuilt(manager, "ML-kept");
    // Every column matches what the first track held, sortable dates included.
    EXPECT_EQ(columns(rebuilt), before);
    EXPECT_EQ(rebuilt.get_sortablePurchaseDate(), 1356998400);
    ScopedLock guard(rebuilt.getLock());
    // The stored kinds survive as well: after the reload, the variant indexes are the ones the
    // setters used.
    EXPECT_EQ(rebuilt.getPropertyStore().getValue("uploadStatus").which(), 10);
    EXPECT_EQ(rebuilt.getPropertyStore().getValue("duration").which(), 6);
    EXPECT_EQ(rebuilt.getPropertyStore().getValue("trackNum").which(), 4);
}

// Loading used to write every record back, so each start of the program rewrote the whole library.
TEST_F(TrackTest, LoadingAManagedTrackLeavesItsRecordAsStored)
{
    // Writes the raw record straight into storage so it holds bytes a Track would not write. The
    // storage is released before the manager opens the same folder.
    auto storage = boost::shared_ptr<ValueStorage>(new ValueStorage(folder()));
    // A kind-5 unsigned reads back as kind 6: a record written again would no longer hold it.
    // The album id is stored as the track computes it from its (unknown) album names.
    const std::uint32_t albumId = Track("ML-other").get_albumId();
    // A version 2 record whose duration has kind 5. The track reads it as 215, and after a commit
    // without changes the bytes must match these exactly, showing that loading wrote nothing.
    const std::vector<char> stored = Kelvra::Records::toBytes(RawRecord<2>{
        "ML-asis",
        {{"albumId", 6, "", albumId}, {"duration", 5, "", 215}, {"id", 0, "ML-asis", 0}, {"name", 0, "Kept", 0}}});
    ASSERT_TRUE(storage->writeBuf("track.ML-asis", stored));
    storage.reset();

    ManagerPtr manager = makeManager();
    {
        Track track(manager, "ML-asis");
        EXPECT_EQ(track.get_duration(), 215u);
        EXPECT_EQ(track.get_name(), "Kept");
        track.commit();
    }
    std::vector<char> after;
    ASSERT_TRUE(manager->getStorage()->readBuf("track.ML-asis", after));
    EXPECT_EQ(after, stored);
    // A record without its id still gets it.
    Track unnamed(manager, "ML-new");
    // The id is in storage with no commit, so constructing the managed track wrote it.
    EXPECT_EQ(MetadataContainer("ML-new", manager->getStorage(), "track.").getStringValue("id"), "ML-new");
}

TEST_F(TrackTest, ChangesOfAManagedTrackAreSavedOnlyByTheCommit)
{
    ManagerPtr manager = makeManager();
    Track track(manager, "ML-1");
    track.set_name("Before commit");
    // A fresh container reads storage, which before the commit holds no name at all.
    EXPECT_EQ(MetadataContainer("ML-1", manager->getStorage(), "track.").hasValue("name"), false);
    track.commit();
    EXPECT_EQ(MetadataContainer("ML-1", manager->getStorage(), "track.").getStringValue("name"), "Before commit");
}

// The manager's cache may drop a track's store at any time: pending changes must survive in the store the
// track holds, and a store dropped without changes is read again from storage.
TEST_F(TrackTest, ATrackOutlivesTheEvictionOfItsStore)
{
    ManagerPtr manager = makeManager();
    Track pending(manager, "ML-pending");
    Track clean(manager, "ML-clean");
    {
        ScopedLock guard(clean.getLock());
        // Written straight into the store under lock, so no column is marked. It is then
        // committed, leaving this track with nothing pending.
        clean.setStringProperty("composer", "Stored");
    }
    clean.commit();
    pending.set_name("Not yet committed");
    // Asks for cacheLimit other containers, filling the cache to its limit so that it is full of
    // other stores.
    for (std::size_t i = 0; i < MetadataManager::cacheLimit; ++i)
        manager->getContainer("other" + std::to_string(i), MetadataContainer::trackPrefix);
    EXPECT_EQ(manager->cachedCount(), MetadataManager::cacheLimit);

    // The track with nothing pending still reads its committed value.
    EXPECT_EQ(clean.get_composer(), "Stored");
    // The pending change is still marked. After the commit it reaches storage and a newly built
    // track.
    EXPECT_EQ(pending.changedColumns(), std::set<std::int32_t>{Track::name});
    pending.commit();
    EXPECT_TRUE(pending.changedColumns().empty());
    EXPECT_EQ(MetadataContainer("ML-pending", manager->getStorage(), "track.").getStringValue("name"),
        "Not yet committed");
    EXPECT_EQ(Track(manager, "ML-pending").get_name(), "Not yet committed");
}

TEST_F(TrackTest, StoredSortableDatesWinAndMissingOnesAreWrittenBack)
{
    ManagerPtr manager = makeManager();
    {
        MetadataContainer stored("ML-dates", manager->getStorage(), "track.");
        stored.setStringValue("purchaseDate", "2013-01-01T00:00:00Z");
        // A stored sortable value of 42 disagrees with the date, and the track keeps 42 instead of
        // recomputing it.
        stored.setUIntValue("sortable_purchaseDate", 42);
        stored.setStringValue("uploadDate", "1970-01-02T00:00:00Z");
        stored.save();
    }
    Track track(manager, "ML-dates");
    EXPECT_EQ(track.get_sortablePurchaseDate(), 42);
    // No sortable uploadDate is stored, so it is computed, 1970-01-02 being 86400 seconds, and
    // saved back to storage.
    EXPECT_EQ(track.get_sortableUploadDate(), 86400);
    EXPECT_EQ(MetadataContainer("ML-dates", manager->getStorage(), "track.").getUIntValue("sortable_uploadDate"),
        86400u);
}

// The columns are found in one walk over the record beside the keys they are stored under: keys of other
// values before, between and after them must not hide one, and a value of another kind is skipped.
TEST_F(TrackTest, ColumnsAreFoundAmongOtherKeysAndValuesOfAnotherKindAreSkipped)
{
    auto storage = boost::shared_ptr<ValueStorage>(new ValueStorage(folder()));
    // The entries are in ascending key order, with unrelated keys before the first column, after
    // the last, and between albumId and albumName.
    ASSERT_TRUE(storage->writeBuf("track.ML-walk",
        Kelvra::Records::toBytes(RawRecord<2>{"ML-walk",
            {{"aaa", 0, "before every column", 0}, {"albumId", 6, "", 7}, {"albumIdNote", 0, "between", 0},
                {"albumName", 0, "Found", 0}, {"duration", 0, "not a number", 0}, {"genre", 0, "Soul", 0},
                {"name", 6, "", 1}, {"purchaseDate", 0, "2013-01-01T00:00:00Z", 0},
                {"sortable_purchaseDate", 5, "", 77}, {"sortable_uploadDate", 0, "not a number", 0},
                {"trackNum", 6, "", 4}, {"uploadDate", 0, "1970-01-02T00:00:00Z", 0},
                {"zzz", 0, "after every column", 0}}})));
    storage.reset();

    ManagerPtr manager = makeManager();
    // Entries of a kind the column does not use are skipped and read as defaults. That covers a
    // text duration, an unsigned name, and a kind-6 trackNum where the setters store kind 4. A
    // text sortable_uploadDate is skipped and recomputed from uploadDate, giving 86400. The kind-5
    // sortable_purchaseDate of 77 is used.
    Track track(manager, "ML-walk");
    EXPECT_EQ(track.get_albumName(), "Found");
    EXPECT_EQ(track.get_genre(), "Soul");
    EXPECT_EQ(track.get_purchaseDate(), "2013-01-01T00:00:00Z");
    EXPECT_EQ(track.get_sortablePurchaseDate(), 77);
    EXPECT_EQ(track.get_uploadDate(), "1970-01-02T00:00:00Z");
    EXPECT_EQ(track.get_sortableUploadDate(), 86400);
    EXPECT_EQ(track.get_duration(), 0u);
    EXPECT_EQ(track.get_name(), trackUnknown);
    EXPECT_EQ(track.get_trackNum(), 0);
    EXPECT_EQ(track.get_id(), "ML-walk");
}

TEST_F(TrackTest, VersionOneStoresNameTheirUploadStatus)
{
    auto storage = boost::shared_ptr<ValueStorage>(new ValueStorage(folder()));
    // The same text entry is written once as version 1 and once as version 2. Version 1 stores the
    // upload status by name and it is converted on load. Under version 2 the text stays in the
    // store, and the status reads noStatus.
    const std::vector<RawRecord<1>::Entry> entries = {{"uploadStatus", 0, "trackSuccess", 0}};
    ASSERT_TRUE(storage->writeBuf("track.ML-v1", Kelvra::Records::toBytes(RawRecord<1>{"ML-v1", entries})));
    ASSERT_TRUE(storage->writeBuf("track.ML-v2",
        Kelvra::Records::toBytes(RawRecord<2>{"ML-v2", {{"uploadStatus", 0, "trackSuccess", 0}}})));
    storage.reset();

    ManagerPtr manager = makeManager();
    Track old(manager, "ML-v1");
    EXPECT_EQ(old.get_uploadStatus(), Kelvra::Upload::trackSuccess);
    Track current(manager, "ML-v2");
    EXPECT_EQ(current.get_uploadStatus(), Kelvra::Upload::noStatus);
    ScopedLock guard(current.getLock());
    EXPECT_EQ(current.getStringProperty("uploadStatus"), "trackSuccess");
}

// A missing int reads 0 and a missing entry reads as a default entry. Reading a text as an int
// throws boost::bad_get. None of these direct writes marks a column.
TEST_F(TrackTest, PropertyAccessors)
{
    Track track("ML-p");
    ScopedLock guard(track.getLock());
    EXPECT_EQ(track.getIntProperty("missing"), 0);
    EXPECT_EQ(track.getParentalControlsEntryProperty("missing"), Kelvra::Ovalo::ParentalControlsEntry());
    track.setStringProperty("k", "text");
    EXPECT_THROW(track.getIntProperty("k"), boost::bad_get);
    track.setSetProperty("k", {"a", "b"});
    EXPECT_EQ(track.getSetProperty("k").size(), 2u);
    EXPECT_TRUE(track.changedColumns().empty());
}

// setMetadataManager saves the store into the manager's storage and returns true, yet isManaged
// stays false. After that, set_id throws. A second track with the same id is refused with false.
TEST_F(TrackTest, HandingToAManagerSavesTheStore)
{
    ManagerPtr manager = makeManager();
    auto track = boost::make_shared<Track>("ML-new");
    track->set_name("Scanned");
    EXPECT_TRUE(track->setMetadataManager(manager));
    EXPECT_FALSE(track->isManaged());
    EXPECT_THROW(track->set_id("ML-other"), std::runtime_error);
    EXPECT_EQ(MetadataContainer("ML-new", manager->getStorage(), "track.").getStringValue("name"), "Scanned");
    EXPECT_FALSE(boost::make_shared<Track>("ML-new")->setMetadataManager(manager));
}

TEST_F(TrackTest, DerivedRules)
{
    // Both account flags are off, so a membership track (OVALO) that is not otherwise accessible
    // reads canAccess false.
    Kelvra::CustomerInfo::setOvaloAccount(false);
    Kelvra::CustomerInfo::setSubscriptionPlaybackAccess(false);
    const std::string existing = makeFile("here.mp3");
    struct Row {
        const char* what;
        std::function<void(Track&)> fill;
        bool owned, downloadEligible, downloaded, uploadEligible, canAccess;
    };
    // In these rows, any of device, purchase, upload or instant import makes a track owned.
    // Download eligibility comes with an object id plus a purchase or upload. Being downloaded
    // also needs the status downloaded and an existing file. Upload eligibility needs a device
    // track whose file exists.
    const Row rows[] = {
        {"nothing", [](Track&) {}, false, false, false, false, true},
        {"device only", [](Track& t) { t.set_isDevice(true); }, true, false, false, false, true},
        {"device file", [&](Track& t) { t.set_isDevice(true); t.set_localFilePath(existing); }, true, false, false,
            true, true},
        {"downloaded purchase",
            [&](Track& t) {
                t.set_purchased(true);
                t.set_objectId("o");
                t.set_downloadStatus("downloaded");
                t.set_localFilePath(existing);
            },
            true, true, true, false, true},
        {"downloaded but the file is gone",
            [&](Track& t) {
                t.set_purchased(true);
                t.set_objectId("o");
                t.set_downloadStatus("downloaded");
                t.set_localFilePath(existing + ".gone");
            },
            true, true, false, false, true},
        {"uploaded, other status",
            [&](Track& t) {
                t.set_uploaded(true);
                t.set_objectId("o");
                t.set_downloadStatus("downloading");
                t.set_localFilePath(existing);
            },
            true, true, false, false, true},
        {"matched, membership track", [](Track& t) { t.set_instantImport(true); t.set_ovaloStatus("OVALO"); }, true,
            false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Track track;
        row.fill(track);
        EXPECT_EQ(track.isOwned(), row.owned);
        EXPECT_EQ(track.isDownloadEligible(), row.downloadEligible);
        EXPECT_EQ(track.isDownloaded(), row.downloaded);
        EXPECT_EQ(track.isUploadEligible(), row.uploadEligible);
        EXPECT_EQ(track.get_canAccess(), row.canAccess);
    }
}

TEST_F(TrackTest, CatalogIdsAndAlbumArt)
{
    Track matched;
    matched.set_pexo("B0T");
    matched.set_artistPexo("B0A");
    matched.set_albumArtistPexo("B0AA");
    // With instantImport, the track pexo is still returned, but the artist and album artist pexos
    // are empty. Without it they come back, and marking the track uploaded empties the track pexo.
    matched.set_instantImport(true);
    EXPECT_EQ(matched.get_catalogPexo(), "B0T");
    EXPECT_EQ(matched.get_catalogArtistPexo(), "");
    EXPECT_EQ(matched.get_catalogAlbumArtistPexo(), "");
    matched.set_instantImport(false);
    EXPECT_EQ(matched.get_catalogArtistPexo(), "B0A");
    EXPECT_EQ(matched.get_catalogAlbumArtistPexo(), "B0AA");
    matched.set_uploaded(true);
    EXPECT_EQ(matched.get_catalogPexo(), "");

    Track catalog;
    catalog.set_albumName("Some Album");
    {
        ScopedLock guard(catalog.getLock());
        catalog.setStringProperty("albumArt", "https://img/x.jpg");
    }
    EXPECT_EQ(catalog.get_albumArt(), "https://img/x.jpg");
    // A stored albumArt text is returned until the track is marked cloud. From then on, the URL
    // built from the album id takes its place.
    catalog.set_isCloud(true);
    EXPECT_EQ(catalog.get_albumArt(), Kelvra::Image::albumArtUrl(catalog.get_albumId()).ToString());
    EXPECT_NE(catalog.get_albumArt(), "https://img/x.jpg");
}

TEST_F(TrackTest, KeysAndDownloadFlags)
{
    // The "ML-" prefix is added only when the flag is true.
    EXPECT_EQ(makeCatalogTrackKey(true, "B0X"), "ML-subscription/B0X");
    EXPECT_EQ(makeCatalogTrackKey(false, "B0X"), "subscription/B0X");

    const std::string existing = makeFile("d.mp3");
    auto downloaded = boost::make_shared<Track>();
    downloaded->set_purchased(true);
    downloaded->set_objectId("o");
    downloaded->set_downloadStatus("downloaded");
    downloaded->set_localFilePath(existing);
    auto cloudOnly = boost::make_shared<Track>();
    cloudOnly->set_isCloud(true);
    auto device = boost::make_shared<Track>();
    device->set_isDevice(true);
    struct Row {
        std::vector<TrackPtr> tracks;
        bool any, all;
    };
    // any is true when at least one track is downloaded. all holds when each track is downloaded
    // or on the device, and is false for an empty list. anyTrackDownloaded agrees with any.
    const Row rows[] = {{{}, false, false}, {{downloaded, cloudOnly}, true, false}, {{downloaded, device}, true, true},
        {{cloudOnly}, false, false}};
    for (const Row& row : rows) {
        // Both flags start true, so a row passes only if computeDownloadFlags itself sets the
        // false values.
        bool any = true, all = true;
        computeDownloadFlags(row.tracks, any, all);
        EXPECT_EQ(any, row.any);
        EXPECT_EQ(all, row.all);
        EXPECT_EQ(anyTrackDownloaded(row.tracks), row.any);
    }
}

TEST_F(TrackTest, PropertyMatchers)
{
    Track track("ML-m");
    track.set_albumName("Blue Train");
    track.set_sortAlbumName("BLUE TRAIN");
    track.set_localFilePath("/Music/A.mp3");
    track.set_isCloud(true);
    struct Row {
        const char* name;
        boost::any value;
        bool expected;
    };
    // albumName compares whole texts and ignores letter case, while sortAlbumName and
    // localFilePath compare exactly. A value of another type never matches. Empty status and false
    // downloaded match a fresh track's values.
    const Row rows[] = {
        {"albumName", std::string("blue train"), true},
        {"albumName", std::string("blue trains"), false},
        {"sortAlbumName", std::string("blue train"), false},
        {"sortAlbumName", std::string("BLUE TRAIN"), true},
        {"localFilePath", std::string("/music/a.mp3"), false},
        {"localFilePath", std::string("/Music/A.mp3"), true},
        {"id", std::string("ML-m"), true},
        {"isCloud", true, true},
        {"isCloud", std::string("true"), false}, // another type never matches
        {"albumId", track.get_albumId(), true},
        {"albumId", 5, false},
        {"downloaded", false, true},
        {"status", std::string(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Track::makePropertyMatcher(row.name)(track, row.value), row.expected);
    }
    // Asking for a property that has no matcher, such as genre, throws runtime_error.
    EXPECT_THROW(Track::makePropertyMatcher("genre"), std::runtime_error);
}

} // namespace
