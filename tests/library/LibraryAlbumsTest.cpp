/*
 * Exercises how MusicLibrary builds Album and Artist records from its tracks. It covers the Album
 * constructor that merges a run of tracks with any stored record, grouping by committed album id,
 * and lookups by id, catalog id and sort name. It also covers the flags and counts combined over
 * tracks, and getAllAlbums/getAllArtists, which answer from stored records only while their number
 * matches. Tracks are made and filed through the LibraryChangesTest helpers, records are read back
 * through storage() and storedKeys(), and logged events such as equal_rangeFailed, invalidAlbum
 * and the keys-missing events are checked through the captured logs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "bridge/Sort.h"
#include "bridge/Sorter.h"
#include "features/Artist.h"
#include "library/Album.h"
#include "library/LibraryChangesFixture.h"
#include "library/MusicLibrary.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "storage/ValueStorage.h"

namespace {

using LibraryChanges::TrackPtr;
using LibraryChanges::TrackValues;
using AlbumPtr = boost::shared_ptr<Album>;
using ArtistPtr = boost::shared_ptr<Artist>;

// Builds an Album with an empty storage pointer and returns the text of the std::invalid_argument
// it throws, or "(no exception)" when construction succeeds, so a test can compare the exact
// message.
std::string albumsTestInvalidText(const std::vector<TrackPtr>& tracks)
{
    try {
        Album album(tracks, boost::shared_ptr<ValueStorage>());
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "(no exception)";
}

class LibraryAlbumsTest : public LibraryChanges::LibraryChangesTest {
protected:
    // Tracks on one album, with one value set per track.
    std::vector<TrackPtr> albumOf(const std::string& album, const std::vector<std::string>& values,
                                  void (Track::*set)(const std::string&))
    {
        std::vector<TrackPtr> tracks;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Track ids are "<album>-<i>", so albumOf("Run", four values) files Run-0 to Run-3;
            // the catalog-id test relies on these ids. The setter runs before doUpdate so the
            // track is filed with that value.
            TrackPtr track = makeTrack(album + "-" + std::to_string(i), onAlbum(album));
            ((*track).*set)(values[i]);
            library->doUpdate(track, false);
            tracks.push_back(track);
        }
        return tracks;
    }

    // A stored album record for the album id of the name, with the two status texts.
    void storeAlbumRecord(const std::string& name, const std::string& status)
    {
        Album stored;
        stored.store = storage();
        stored.name = name;
        stored.sortAlbumArtistName = std::string("ARTIST");
        stored.sortName = std::string("STORED SORT NAME");
        stored.ovaloStatus = status;
        stored.subscriptionStatus = status;
        // The record takes the plain name and the sort album artist "ARTIST", as onAlbum() does,
        // and updateId() sets its id before save(); the tests then expect tracks made with
        // onAlbum(name) to meet this record.
        stored.updateId();
        ASSERT_TRUE(stored.save());
    }

    std::string localFile()
    {
        // Writes a small file that exists on disk; tests use its path as localFilePath, together
        // with downloadStatus "downloaded", for tracks that should count as downloaded.
        const std::string path = tempHome.root() + "/song.mp3";
        std::ofstream(path) << "audio";
        return path;
    }

    static std::vector<std::string> sortNamesOf(const std::vector<ArtistPtr>& artists)
    {
        std::vector<std::string> names;
        for (const ArtistPtr& artist : artists)
            names.push_back(artist->sortName);
        return names;
    }
};

TEST_F(LibraryAlbumsTest, AnAlbumNeedsTracksOfOneAlbumId)
{
    // An empty list fails with a different message from the one for tracks of two album ids.
    EXPECT_EQ(albumsTestInvalidText({}), "Iterators can not be equal");
    const std::vector<TrackPtr> twoAlbums = {addTrack("a1", onAlbum("One")), addTrack("a2", onAlbum("Two"))};
    EXPECT_EQ(albumsTestInvalidText(twoAlbums), "To create an album Tracks must have the same albumID");
}

TEST_F(LibraryAlbumsTest, AnAlbumTakesTheFirstTracksValuesOverItsStoredRecordAndIsSaved)
{
    storeAlbumRecord("Blue Train", "LOADED");
    TrackValues values = onAlbum("Blue Train");
    values.albumArtistPexo = "B0ARTIST01";
    const TrackPtr first = makeTrack("t1", values);
    first->set_sortAlbumName("BLUE TRAIN");
    first->set_albumReleaseDate("1957-09-15T00:00:00Z");
    first->set_albumPrimaryGenre("Jazz");
    library->doUpdate(first, false);
    const TrackPtr second = makeTrack("t2", onAlbum("Blue Train"));
    second->set_albumPrimaryGenre("Bebop");
    library->doUpdate(second, false);

    // Both tracks carry a genre, but the album takes the first track's "Jazz". Its sort name,
    // album-artist id and release date also come from the first track and replace the stored
    // "STORED SORT NAME".
    Album album(std::vector<TrackPtr>{first, second}, storage());
    EXPECT_EQ(album.id.get(), first->get_albumId());
    EXPECT_EQ(album.name.get(), "Blue Train");
    EXPECT_EQ(album.sortName.get(), "BLUE TRAIN");
    EXPECT_EQ(album.albumArtistPexo.get(), "B0ARTIST01");
    EXPECT_EQ(album.primaryGenre.get(), "Jazz");
    EXPECT_EQ(album.releaseDate.get(), "1957-09-15T00:00:00Z");
    EXPECT_EQ(album.sortableReleaseDate.get(), first->get_sortableAlbumReleaseDate());
    // Tracks without statuses leave the stored ones.
    EXPECT_EQ(album.ovaloStatus.get(), "LOADED");
    EXPECT_EQ(album.trackIds, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(album.trackCount.get(), 2u);

    // Reading the record back by the text of its id shows that the constructor saved the merged
    // values.
    const Album stored(storage(), std::to_string(album.id.get()));
    EXPECT_EQ(stored.sortName.get(), "BLUE TRAIN");
    EXPECT_EQ(stored.trackIds, album.trackIds);
}

TEST_F(LibraryAlbumsTest, TracksAreGroupedIntoAlbumsByTheirCommittedAlbumId)
{
    const TrackPtr a1 = addTrack("a1", onAlbum("Alpha"));
    const TrackPtr b1 = addTrack("b1", onAlbum("Beta"));
    const TrackPtr a2 = addTrack("a2", onAlbum("Alpha"));
    // A change not yet committed leaves the track with its album.
    a2->set_albumName("Gamma");
    // Grouping uses the committed album id, so a2 still joins a1. The albums come back in
    // ascending id order, and one record is saved per group.
    const std::vector<AlbumPtr> albums = makeAlbumsFromTracks({a1, b1, a2}, storage());
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_LT(albums[0]->id.get(), albums[1]->id.get());
    // Which album is Alpha depends on the ids, not on the order the tracks were added, so it is
    // picked by comparing with a1's committed id.
    const AlbumPtr alpha = albums[0]->id.get() == a1->get_committedAlbumId() ? albums[0] : albums[1];
    const AlbumPtr beta = alpha == albums[0] ? albums[1] : albums[0];
    EXPECT_EQ(alpha->trackIds, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(beta->trackIds, std::vector<std::string>{"b1"});
    EXPECT_EQ(storedKeys("album.").size(), 2u);
    // No tracks give no albums.
    EXPECT_TRUE(makeAlbumsFromTracks({}, storage()).empty());
}

TEST_F(LibraryAlbumsTest, TheAlbumCatalogIdIsTheMostFrequentOneEmptyOnesCounted)
{
    // Ties go to the id that reaches the top count first. In xyyx both ids occur twice, but Y's
    // second copy comes before X's, giving B0Y; in xy, X's single copy comes first. Empty ids take
    // part in the count, so in mostlyNone two empties beat one B0X.
    const struct {
        const char* album;
        std::vector<std::string> pexos;
        const char* expected;
    } rows[] = {
        {"xyyx", {"B0X", "B0Y", "B0Y", "B0X"}, "B0Y"},
        {"xy", {"B0X", "B0Y"}, "B0X"},
        {"none", {"", "", ""}, ""},
        {"mostlyNone", {"", "B0X", ""}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.album);
        const std::vector<TrackPtr> tracks = albumOf(row.album, row.pexos, &Track::set_albumPexo);
        EXPECT_EQ(Album(tracks, storage()).pexo.get(), row.expected);
    }
}

TEST_F(LibraryAlbumsTest, StatusTextsCombineOrKeepTheStoredOne)
{
    // The rows show the rule. If every track holds a known text, any OVALO gives OVALO, and all
    // NOT_OVALO gives NOT_OVALO; the subscription status works the same way with SUBSCRIPTION. An
    // empty or unknown text such as lowercase "ovalo" keeps the stored LOADED, and the status no
    // row sets also stays LOADED.
    const struct {
        const char* album;
        std::vector<std::string> statuses;
        void (Track::*set)(const std::string&);
        const char* ovalo;
        const char* subscription;
    } rows[] = {
        {"allNot", {"NOT_OVALO", "NOT_OVALO", "NOT_OVALO"}, &Track::set_ovaloStatus, "NOT_OVALO", "LOADED"},
        {"mixed", {"OVALO", "NOT_OVALO", "NOT_OVALO"}, &Track::set_ovaloStatus, "OVALO", "LOADED"},
        {"oneEmpty", {"OVALO", "", "OVALO"}, &Track::set_ovaloStatus, "LOADED", "LOADED"},
        {"otherText", {"OVALO", "ovalo"}, &Track::set_ovaloStatus, "LOADED", "LOADED"},
        {"subAllNot", {"NOT_SUBSCRIPTION", "NOT_SUBSCRIPTION"}, &Track::set_isMusicSubscription, "LOADED",
         "NOT_SUBSCRIPTION"},
        {"subMixed", {"NOT_SUBSCRIPTION", "SUBSCRIPTION"}, &Track::set_isMusicSubscription, "LOADED",
         "SUBSCRIPTION"},
        {"subEmpty", {"SUBSCRIPTION", ""}, &Track::set_isMusicSubscription, "LOADED", "LOADED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.album);
        // Each row stores its own record under its own album name first, so the LOADED fallback
        // holds per row.
        storeAlbumRecord(row.album, "LOADED");
        const Album album(albumOf(row.album, row.statuses, row.set), storage());
        EXPECT_EQ(album.ovaloStatus.get(), row.ovalo);
        EXPECT_EQ(album.subscriptionStatus.get(), row.subscription);
    }
}

TEST_F(LibraryAlbumsTest, FlagsCountsAndPurchaseDateAggregateTheTracks)
{
    const TrackPtr downloaded = makeTrack("t1", onAlbum("Mixed"));
    downloaded->set_purchased(true);
    downloaded->set_objectId("obj-1");
    downloaded->set_downloadStatus("downloaded");
    downloaded->set_localFilePath(localFile());
    downloaded->set_purchaseDate("2013-01-01T00:00:00Z");
    const TrackPtr cloudOnly = makeTrack("t2", onAlbum("Mixed"));
    cloudOnly->set_purchased(true);
    cloudOnly->set_objectId("obj-2");
    cloudOnly->set_isCloud(true);
    cloudOnly->set_purchaseDate("2014-01-01T00:00:00Z");
    const TrackPtr imported = makeTrack("t3", onAlbum("Mixed"));
    imported->set_instantImport(true);
    imported->set_isDevice(true);
    imported->set_purchaseDate("1960-01-01T00:00:00Z");
    for (const TrackPtr& track : {downloaded, cloudOnly, imported})
        library->doUpdate(track, false);

    // getAlbumById builds the album from the three filed tracks. One downloaded track out of two
    // downloadable ones gives isDownloaded but not isFullyDownloaded, and all three tracks count
    // as owned. purchaseDate is the number StoredRecordsFindTheirTracksThroughTheLibrary expects
    // for a track dated 2014-01-01, so the album keeps the newest of the three dates.
    const AlbumPtr album = library->getAlbumById(downloaded->get_albumId());
    ASSERT_TRUE(album);
    EXPECT_TRUE(album->isDownloaded);
    EXPECT_FALSE(album->isFullyDownloaded);
    EXPECT_TRUE(album->isPurchased && album->isUploaded && album->isCloud && album->isDevice && album->canAccess);
    EXPECT_EQ(album->ownedTrackCount.get(), 3u);
    EXPECT_EQ(album->purchaseDate.get(), 1388534400LL);
    EXPECT_EQ(album->trackCount.get(), 3u);

    // An album of one plain track has every flag false, no owned tracks and a zero purchase date.
    const AlbumPtr fresh = library->getAlbumById(addTrack("t4", onAlbum("Plain"))->get_albumId());
    EXPECT_FALSE(fresh->isDownloaded || fresh->isPurchased || fresh->isUploaded || fresh->isCloud);
    EXPECT_EQ(fresh->ownedTrackCount.get(), 0u);
    EXPECT_EQ(fresh->purchaseDate.get(), 0);
}

TEST_F(LibraryAlbumsTest, AlbumsByIdAreVerifiedAndUnknownIdsAreQuiet)
{
    const TrackPtr stays = addTrack("t1", onAlbum("Kind of Blue"));
    const TrackPtr moved = addTrack("t2", onAlbum("Kind of Blue"));
    const std::uint32_t albumId = stays->get_albumId();
    // An id with no tracks gives a null album and logs neither event.
    EXPECT_FALSE(library->getAlbumById(albumId + 1));
    EXPECT_TRUE(logs->withEvent("equal_rangeFailed").empty());
    EXPECT_TRUE(logs->withEvent("invalidAlbum").empty());

    // Committed outside the library, the track is still filed under the old album.
    moved->set_albumName("Sketches of Spain");
    moved->commit();
    // The lookup still finds t2 under the old id. It checks each track's current album id, drops
    // t2, and logs one equal_rangeFailed that names both ids.
    const AlbumPtr album = library->getAlbumById(albumId);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->trackIds, std::vector<std::string>{"t1"});
    const auto mismatch = logs->withEvent("equal_rangeFailed");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field("albumId"), std::to_string(albumId));
    EXPECT_EQ(mismatch[0].field("incorrectAlbumId"), std::to_string(moved->get_albumId()));
}

TEST_F(LibraryAlbumsTest, AnAlbumByCatalogIdIsTheFirstRunOfIt)
{
    // The lookup for B0P returns only the first run, Run-0 and Run-1, and not the later Run-3.
    const std::vector<TrackPtr> tracks = albumOf("Run", {"B0P", "B0P", "B0Q", "B0P"}, &Track::set_albumPexo);
    const AlbumPtr album = library->getAlbumByPexo("B0P");
    ASSERT_TRUE(album);
    EXPECT_EQ(album->trackIds, (std::vector<std::string>{"Run-0", "Run-1"}));
    EXPECT_EQ(album->pexo.get(), "B0P");
    EXPECT_EQ(library->getAlbumByPexo("B0Q")->trackIds, std::vector<std::string>{"Run-2"});
    EXPECT_FALSE(library->getAlbumByPexo("B0NONE"));
    // Unknown and empty catalog ids give null without logging invalidAlbum.
    EXPECT_FALSE(library->getAlbumByPexo(""));
    EXPECT_TRUE(logs->withEvent("invalidAlbum").empty());
}

// A track committed outside the library stays filed under its old album until it is handed back: the run
// of the index then holds two albums, which the lookup by catalog id reports and the rebuild leaves out.
TEST_F(LibraryAlbumsTest, ARunThatNoLongerFormsOneAlbumIsReportedOrLeftOut)
{
    std::vector<TrackPtr> split = albumOf("Split", {"B0SPLIT", "B0SPLIT"}, &Track::set_albumPexo);
    addTrack("whole", onAlbum("Whole"));
    split[1]->set_albumName("Elsewhere");
    split[1]->commit();

    // The B0SPLIT run now holds tracks of two album ids, so the lookup gives null and logs
    // invalidAlbum with that id.
    EXPECT_FALSE(library->getAlbumByPexo("B0SPLIT"));
    const auto invalid = logs->withEvent("invalidAlbum");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].field("pexo"), "B0SPLIT");

    // The rebuild leaves the split run out entirely, keeps only Whole's record under "album." and
    // logs no further invalidAlbum.
    const MusicLibrary::Albums rebuilt = library->recalculateAllAlbums();
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0]->trackIds, std::vector<std::string>{"whole"});
    EXPECT_EQ(storedKeys("album."), std::vector<std::string>{"album." + std::to_string(rebuilt[0]->id.get())});
    EXPECT_EQ(logs->withEvent("invalidAlbum").size(), 1u);
}

TEST_F(LibraryAlbumsTest, AnArtistJoinsItsAlbumArtistAndTrackArtistTracks)
{
    TrackValues own = onAlbum("First", "BAND");
    own.albumArtistPexo = "B0BAND0001";
    addTrack("t1", own);
    own.album = "Second";
    addTrack("t2", own);
    own.albumArtistPexo = "";
    addTrack("t3", own);
    TrackValues guest = onAlbum("Hits", "VARIOUS");
    guest.artist = "BAND";
    const TrackPtr hits = addTrack("t4", guest);
    addTrack("t5", onAlbum("Hits", "VARIOUS"));
    // Asking for the Hits album first saves its record with both of its tracks before the artist
    // is built.
    ASSERT_TRUE(library->getAlbumById(hits->get_albumId()));

    // BAND gathers t1 to t3 through the album-artist range and t4 through the track-artist range,
    // giving three albums and four tracks. Two of its own tracks carry B0BAND0001 and one carries
    // none, so that id is the most frequent.
    const ArtistPtr artist = library->getArtistBySortName("BAND");
    ASSERT_TRUE(artist);
    EXPECT_EQ(artist->sortName, "BAND");
    EXPECT_EQ(artist->name, "BAND");
    EXPECT_EQ(artist->pexo, "B0BAND0001");
    EXPECT_EQ(artist->albums.size(), 3u);
    // The compilation counts whole: its album holds only the guest track, as the track-artist range gave it.
    EXPECT_EQ(artist->numberOfTracks, 4u);
    std::vector<std::string> ids = artist->trackIds;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
    // A new artist is saved as soon as it has its id; the compilation's record keeps all its tracks.
    EXPECT_EQ(storedKeys("artist."), std::vector<std::string>{"artist.BAND"});
    EXPECT_EQ(Album(storage(), std::to_string(hits->get_albumId())).trackIds, (std::vector<std::string>{"t4", "t5"}));
    // Only the Hits record is stored; building the artist saved no records for First or Second.
    EXPECT_EQ(storedKeys("album.").size(), 1u);
    EXPECT_FALSE(library->getArtistBySortName("NOBODY"));
}

TEST_F(LibraryAlbumsTest, AnArtistKnownOnlyAsTrackArtistTakesItsFirstNameAndMostFrequentId)
{
    // GUEST appears only as a track artist on four albums hosted by HOST. Its name comes from the
    // first track's "Guest", not the later "guest". Its id is B0GUEST002, carried by two tracks,
    // against one empty id and one B0GUEST001.
    const char* const pexos[] = {"", "B0GUEST001", "B0GUEST002", "B0GUEST002"};
    for (int i = 0; i < 4; ++i) {
        TrackValues values = onAlbum("Album " + std::to_string(i), "HOST");
        values.artist = "GUEST";
        values.artistPexo = pexos[i];
        const TrackPtr track = makeTrack("g" + std::to_string(i), values);
        track->set_artistName(i == 0 ? "Guest" : "guest");
        library->doUpdate(track, false);
    }
    const ArtistPtr artist = library->getArtistBySortName("GUEST");
    ASSERT_TRUE(artist);
    EXPECT_EQ(artist->name, "Guest");
    EXPECT_EQ(artist->pexo, "B0GUEST002");
    EXPECT_EQ(artist->albums.size(), 4u);
}

TEST_F(LibraryAlbumsTest, ArtistsByCatalogIdIgnoreUploadedAndImportedTracks)
{
    // The uploaded or imported track carries the shared id as both album-artist and artist id, and
    // AAA UPLOADER sorts ahead of ZZZ HOST. The answer REAL therefore shows the track is skipped.
    // Tracks from the first pass stay filed during the second.
    for (const bool imported : {false, true}) {
        SCOPED_TRACE(imported);
        TrackValues uploaded = onAlbum("Upload", "AAA UPLOADER");
        uploaded.albumArtistPexo = "B0SHARED01";
        uploaded.artistPexo = "B0SHARED01";
        const TrackPtr track = makeTrack(imported ? "up-i" : "up-u", uploaded);
        if (imported)
            track->set_instantImport(true);
        else
            track->set_uploaded(true);
        library->doUpdate(track, false);
        TrackValues real = onAlbum("Real", "ZZZ HOST");
        real.artist = "REAL";
        real.artistPexo = "B0SHARED01";
        addTrack(imported ? "real-i" : "real-u", real);

        const ArtistPtr artist = library->getArtistByPexo("B0SHARED01");
        ASSERT_TRUE(artist);
        EXPECT_EQ(artist->sortName, "REAL");
    }
    // The album artist's own id names the album artist.
    TrackValues hosted = onAlbum("Hosted", "HOST");
    hosted.albumArtistPexo = "B0HOST0001";
    hosted.artist = "SOMEONE";
    addTrack("hosted", hosted);
    // When the album artist carries the id, the lookup names HOST and not the track artist
    // SOMEONE.
    ASSERT_TRUE(library->getArtistByPexo("B0HOST0001"));
    EXPECT_EQ(library->getArtistByPexo("B0HOST0001")->sortName, "HOST");
    EXPECT_FALSE(library->getArtistByPexo("B0UNKNOWN1"));
    EXPECT_FALSE(library->getArtistByPexo(""));
}

TEST_F(LibraryAlbumsTest, ArtistRangesAreVerifiedTrackByTrack)
{
    addTrack("stays", onAlbum("One", "BAND"));
    const TrackPtr moved = addTrack("moved", onAlbum("Two", "BAND"));
    // Changed outside the library: filed under the old names until it is handed back.
    moved->set_sortAlbumArtistName("OTHER BAND");
    // commit() falls between the two changes, so the album-artist sort name is committed while the
    // artist sort name is only set. Both differ from the BAND ranges the track is still filed
    // under.
    moved->commit();
    moved->set_sortArtistName("OTHER BAND");
    // Each range is checked track by track. The album-artist range and then the track-artist range
    // each drop "moved" and log one mismatch, in that order.
    const ArtistPtr artist = library->getArtistBySortName("BAND");
    ASSERT_TRUE(artist);
    EXPECT_EQ(artist->trackIds, std::vector<std::string>{"stays"});
    const auto mismatches = logs->withEvent("equal_rangeFailed");
    ASSERT_EQ(mismatches.size(), 2u);
    EXPECT_EQ(mismatches[0].field("sortAlbumArtist"), "BAND");
    EXPECT_EQ(mismatches[0].field("incorrectSortAlbumArtist"), "OTHER BAND");
    EXPECT_EQ(mismatches[1].field("sortArtist"), "BAND");
    EXPECT_EQ(mismatches[1].field("incorrectSortArtist"), "OTHER BAND");
}

TEST_F(LibraryAlbumsTest, AnArtistIsFullyDownloadedWhenEveryAlbumIs)
{
    const std::string path = localFile();
    const auto downloadedTrack = [&](const std::string& id, const std::string& album, const std::string& artist) {
        const TrackPtr track = makeTrack(id, onAlbum(album, artist));
        track->set_purchased(true);
        track->set_objectId("obj-" + id);
        track->set_downloadStatus("downloaded");
        track->set_localFilePath(path);
        library->doUpdate(track, false);
        return track;
    };
    downloadedTrack("f1", "One", "FULL");
    downloadedTrack("f2", "Two", "FULL");
    downloadedTrack("p1", "Three", "PART");
    const TrackPtr notYet = makeTrack("p2", onAlbum("Three", "PART"));
    notYet->set_purchased(true);
    notYet->set_objectId("obj-p2");
    library->doUpdate(notYet, false);

    // FULL has two albums, each with its only track downloaded, so it is downloaded and fully
    // downloaded, with numOwned 2. PART's album Three holds p2, purchased but not downloaded, so
    // only isDownloaded holds.
    const ArtistPtr full = library->getArtistBySortName("FULL");
    EXPECT_TRUE(full->isDownloaded && full->isFullyDownloaded);
    EXPECT_EQ(full->numOwned, 2u);
    const ArtistPtr part = library->getArtistBySortName("PART");
    EXPECT_TRUE(part->isDownloaded);
    EXPECT_FALSE(part->isFullyDownloaded);
}

TEST_F(LibraryAlbumsTest, AllAlbumsComeFromTheRecordsUnlessTheirNumberDiffers)
{
    for (const char* album : {"C", "A", "B"})
        addTrack(std::string("t") + album, onAlbum(album));
    // The first call finds no album records. It logs albumKeysMissing with 3 albums against 0
    // keys, builds all three and saves them.
    EXPECT_EQ(library->getAllAlbums().size(), 3u);
    auto missing = logs->withEvent("albumKeysMissing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].field("albumCount"), "3");
    EXPECT_EQ(missing[0].field("albumKeyCount"), "0");
    EXPECT_EQ(storedKeys("album.").size(), 3u);

    // Now answered from the records.
    EXPECT_EQ(library->getAllAlbums().size(), 3u);
    EXPECT_EQ(logs->withEvent("albumKeysMissing").size(), 1u);

    // Purging one record makes the counts differ again, 3 against 2. The next call rebuilds,
    // returns the albums in ascending id order and restores the third record.
    ASSERT_TRUE(storage()->purge(storedKeys("album.").front()));
    const MusicLibrary::Albums rebuilt = library->getAllAlbums();
    missing = logs->withEvent("albumKeysMissing");
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[1].field("albumKeyCount"), "2");
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_TRUE(std::is_sorted(rebuilt.begin(), rebuilt.end(),
                               [](const AlbumPtr& a, const AlbumPtr& b) { return a->id.get() < b->id.get(); }));
    EXPECT_EQ(storedKeys("album.").size(), 3u);
}

TEST_F(LibraryAlbumsTest, AllArtistsComeFromTheRecordsUnlessTheirNumberDiffers)
{
    addTrack("t1", onAlbum("One", "ZED"));
    addTrack("t2", onAlbum("Two", "ABE"));
    TrackValues guest = onAlbum("Two", "ABE");
    guest.artist = "GUEST";
    addTrack("t3", guest);
    // GUEST is only a track artist, so the list holds the two album artists, ordered by sort name.
    // The first call logs artistKeysMissing with count 2 and saves their records; the second call
    // reads them without a new event.
    EXPECT_EQ(sortNamesOf(library->getAllArtists()), (std::vector<std::string>{"ABE", "ZED"}));
    ASSERT_EQ(logs->withEvent("artistKeysMissing").size(), 1u);
    EXPECT_EQ(logs->withEvent("artistKeysMissing")[0].field("artistCount"), "2");
    EXPECT_EQ(library->getAllArtists().size(), 2u);
    EXPECT_EQ(logs->withEvent("artistKeysMissing").size(), 1u);

    // An artist built on request that is only a track artist adds a record; the next list rebuilds.
    ASSERT_TRUE(library->getArtistBySortName("GUEST"));
    // Three records against two listed artists trigger a rebuild, which also removes artist.GUEST
    // from storage.
    EXPECT_EQ(storedKeys("artist.").size(), 3u);
    EXPECT_EQ(library->getAllArtists().size(), 2u);
    EXPECT_EQ(logs->withEvent("artistKeysMissing").size(), 2u);
    EXPECT_EQ(storedKeys("artist."), (std::vector<std::string>{"artist.ABE", "artist.ZED"}));
}

TEST_F(LibraryAlbumsTest, RebuildingAnEmptyLibraryDropsEveryRecord)
{
    // One album record and one artist record are saved directly. Rebuilding a library with no
    // tracks returns nothing, deletes both records and logs no invalidArtist.
    Album stale;
    stale.store = storage();
    stale.id = 5u;
    ASSERT_TRUE(stale.save());
    Artist staleArtist;
    staleArtist.storage = storage();
    staleArtist.sortName = "GONE";
    ASSERT_TRUE(staleArtist.save());
    EXPECT_TRUE(library->recalculateAllAlbums().empty());
    EXPECT_TRUE(library->recalculateAllArtists().empty());
    EXPECT_TRUE(storedKeys("album.").empty());
    EXPECT_TRUE(storedKeys("artist.").empty());
    EXPECT_TRUE(logs->withEvent("invalidArtist").empty());
}

// A library whose database never opened still answers from its tracks.
TEST_F(LibraryAlbumsTest, WithoutADatabaseAlbumsAndArtistsAreStillComputed)
{
    // The library is made over a directory but never initialized, so it has no metadata manager.
    // Its tracks are made without one and filed with doUpdate.
    const auto bare = boost::make_shared<MusicLibrary>(Foundation::toWide(tempHome.root() + "/unopened"));
    ASSERT_FALSE(bare->getMetadataManager());
    const char* const albumNames[] = {"One", "One", "Two"};
    for (int i = 0; i < 3; ++i) {
        auto track = boost::make_shared<Track>("bare" + std::to_string(i));
        track->set_albumName(albumNames[i]);
        track->set_sortAlbumArtistName("SOLO");
        track->set_sortArtistName("SOLO");
        bare->doUpdate(track, false);
    }
    const MusicLibrary::Albums albums = bare->getAllAlbums();
    ASSERT_EQ(albums.size(), 2u);
    // The missing-keys event reports zero keys, and the album fetched by id agrees with the listed
    // one on track count.
    EXPECT_EQ(logs->withEvent("albumKeysMissing").at(0).field("albumKeyCount"), "0");
    EXPECT_EQ(bare->getAlbumById(albums[0]->id.get())->trackCount.get(), albums[0]->trackCount.get());
    EXPECT_EQ(sortNamesOf(bare->getAllArtists()), std::vector<std::string>{"SOLO"});
    const ArtistPtr artist = bare->getArtistBySortName("SOLO");
    ASSERT_TRUE(artist);
    // SOLO gathers all three tracks across both albums.
    EXPECT_EQ(artist->numberOfTracks, 3u);
    // Nothing reached the other library's database either.
    EXPECT_TRUE(storedKeys("album.").empty());
    EXPECT_TRUE(storedKeys("artist.").empty());
}

TEST_F(LibraryAlbumsTest, StoredRecordsFindTheirTracksThroughTheLibrary)
{
    const TrackPtr first = addTrack("t1", onAlbum("Stored"));
    first->set_purchaseDate("2014-01-01T00:00:00Z");
    library->doUpdate(first, false);
    const TrackPtr second = addTrack("t2", onAlbum("Stored"));
    const std::uint32_t albumId = first->get_albumId();
    ASSERT_TRUE(library->getAlbumById(albumId));

    Album album(storage(), std::to_string(albumId));
    // A record read back from storage returns its tracks in the record's order through the
    // library's lookup.
    EXPECT_EQ(album.getTracks(), (std::vector<TrackPtr>{first, second}));
    // A version-1 record takes its purchase date from the library's tracks.
    Album older = album;
    older.purchaseDate = 0LL;
    std::vector<char> bytes = Kelvra::Records::toBytes(older);
    // The version number is overwritten at an offset worked out from the serialized size of an
    // empty string, and the bytes are shortened by ten, so the stored record reads as version 1.
    const std::size_t header = Kelvra::Records::toBytes(std::string()).size() - 8;
    const std::uint32_t version = 1;
    std::memcpy(bytes.data() + header + 1, &version, sizeof version);
    bytes.resize(bytes.size() - 10);
    ASSERT_TRUE(storage()->writeBuf("album.1", bytes));
    // Read as version 1, the record's zeroed purchase date is replaced by the one found through
    // the library's tracks.
    EXPECT_EQ(Album(storage(), "1").purchaseDate.get(), 1388534400LL);

    // The artist's albums are the library's albums of its tracks.
    ASSERT_TRUE(library->getArtistBySortName("ARTIST"));
    Artist artist(storage(), "ARTIST");
    // The list is reordered and includes an id the library does not know. getAlbums groups the
    // known tracks into their one album, keeps the list's order t2, t1, and skips "gone".
    artist.trackIds = {"t2", "t1", "gone"};
    const std::vector<AlbumPtr> albums = artist.getAlbums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0]->id.get(), albumId);
    EXPECT_EQ(albums[0]->trackIds, (std::vector<std::string>{"t2", "t1"}));
}

TEST_F(LibraryAlbumsTest, AStoredArtistFindsItsDownloadableTracksThroughTheLibrary)
{
    const std::string path = localFile();
    const TrackPtr downloaded = makeTrack("t1", onAlbum("One", "SOLO"));
    downloaded->set_purchased(true);
    downloaded->set_objectId("obj-1");
    downloaded->set_downloadStatus("downloaded");
    downloaded->set_localFilePath(path);
    library->doUpdate(downloaded, false);
    const TrackPtr cloudOnly = makeTrack("t2", onAlbum("One", "SOLO"));
    cloudOnly->set_purchased(true);
    cloudOnly->set_objectId("obj-2");
    library->doUpdate(cloudOnly, false);
    // The record is saved with the unknown id "gone" beside the two real tracks.
    Artist stored;
    stored.storage = storage();
    stored.sortName = "SOLO";
    stored.trackIds = {"t1", "t2", "gone"};
    ASSERT_TRUE(stored.save());

    // The download flags of a stored record follow the library's tracks.
    const Artist artist(storage(), "SOLO");
    EXPECT_TRUE(artist.isDownloaded);
    EXPECT_FALSE(artist.isFullyDownloaded);
    // Both purchased tracks are eligible, in the record's order, and "gone" is left out. One
    // downloaded track out of two gives isDownloaded without isFullyDownloaded.
    EXPECT_EQ(artist.getDownloadEligibleTracks(), (std::vector<TrackPtr>{downloaded, cloudOnly}));
    EXPECT_EQ(artist.getDownloadEligibleObjectIds(), (std::vector<std::string>{"obj-1", "obj-2"}));
}

TEST_F(LibraryAlbumsTest, TheSortersOrderTheBuiltRecords)
{
    for (const char* name : {"Mingus", "Basie", "Ellington"})
        addTrack(std::string("t-") + name, onAlbum(std::string(name) + " Album", name));
    // Each album's artist has the album's own leading name, so ARTIST_LIBRARY order yields Basie,
    // Ellington, Mingus. stable_sort keeps items that compare equal in their input order.
    MusicLibrary::Albums albums = library->recalculateAllAlbums();
    const auto albumSorter = Kelvra::JS::Sort::createSorter(Kelvra::JS::Sort::ARTIST_LIBRARY);
    std::stable_sort(albums.begin(), albums.end(), [&](const AlbumPtr& a, const AlbumPtr& b) {
        return Kelvra::JS::Sorter::compare(albumSorter, a, b);
    });
    std::vector<std::string> albumNames;
    for (const AlbumPtr& album : albums)
        albumNames.push_back(album->sortName);
    EXPECT_EQ(albumNames, (std::vector<std::string>{"Basie Album", "Ellington Album", "Mingus Album"}));

    MusicLibrary::Artists artists = library->recalculateAllArtists();
    // The rebuilt list is reversed first, so the ITEM_LIST sorter, and not the rebuild's own
    // order, has to produce the expected result.
    std::reverse(artists.begin(), artists.end());
    const auto artistSorter = Kelvra::JS::Sort::createSorter(Kelvra::JS::Sort::ITEM_LIST);
    std::stable_sort(artists.begin(), artists.end(), [&](const ArtistPtr& a, const ArtistPtr& b) {
        return Kelvra::JS::Sorter::compare(artistSorter, a, b);
    });
    EXPECT_EQ(sortNamesOf(artists), (std::vector<std::string>{"Basie", "Ellington", "Mingus"}));
}

} // namespace
