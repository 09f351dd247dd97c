/*
 * Tests how MusicLibrary applies track changes and deletions. It checks the order of published
 * topics: tracks first, then albums, then artists, with genre and search-index topics after them.
 * It also checks the album and artist sets passed to the `services` caches, and the stats events
 * in `logs`. Further tests cover the deletion variants, removing duplicates by path and by object
 * id, catalog tracks kept or released, and queued index updates. The last test reloads the library
 * from its directory to show that deletions made past the metadata manager's cache limit persist.
 * A test records topics only once its setup is done, so only the step under test is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/LibraryChangesFixture.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/Search/IndexObject.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Strings.h"

namespace {

using LibraryChanges::TrackPtr;
using LibraryChanges::TrackValues;
using Strings = std::vector<std::string>;

class LibraryTrackChangesTest : public LibraryChanges::LibraryChangesTest {
protected:
    // Album ids are printed in decimal, the same way album topics and cache calls show them.
    std::string albumKey(const TrackPtr& track) { return std::to_string(track->get_albumId()); }

    // Sorted so that comparisons do not depend on the order in which the library lists its tracks.
    Strings remainingIds()
    {
        Strings ids;
        for (const TrackPtr& track : library->getAllTracks())
            ids.push_back(track->get_id());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Writes the raw "lastUpdatedDate" property under the track's lock. The duplicate-path test
    // uses it to give each copy its own date.
    void setLastUpdated(const TrackPtr& track, const std::string& date)
    {
        Foundation::details::ScopedLock guard(track->getLock());
        track->setStringProperty("lastUpdatedDate", date);
    }
};

TEST_F(LibraryTrackChangesTest, ANewTrackOfANewAlbumAndArtistPublishesTheTrackThenTheAlbumThenTheArtist)
{
    recordLibraryTopics();
    TrackValues values = onAlbum("Giant Steps", "COLTRANE");
    values.albumPexo = "B0ALBUM001";
    values.albumArtistPexo = "B0ARTIST01";
    const TrackPtr track = makeTrack("t1", values);
    // Expects the track, then its new album under its numeric id and its catalog id, then its new
    // artist under its name and catalog id, then one index update. The caches get the added set,
    // the changed set and the removed set, first for albums and then for artists. Empty sets are
    // still passed.
    EXPECT_TRUE(library->updateTracks({track}, true, true));
    const std::string album = albumKey(track);
    EXPECT_EQ(published(), (Strings{"Track.Add t1", "Album.Add " + album, "Album.Update B0ALBUM001",
                                    "Artist.Add COLTRANE", "Artist.Update B0ARTIST01",
                                    "Search.Index.Update [0:t1|] ExternalChange"}));
    EXPECT_EQ(services.entries(), (Strings{"hasPendingItem B0ALBUM001", "albumsChanged {" + album + "}",
                                           "albumsChanged {}", "albumsRemoved {}", "artistsChanged {COLTRANE}",
                                           "artistsChanged {}", "artistsRemoved {}"}));
    // One stats event is logged per `updateTracks` call, with its totals.
    const auto stats = logs->withEvent("updateTracksLibraryStats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].field("totalTracks:"), "1");
    EXPECT_EQ(stats[0].field("updatedTracks:"), "1");
    ASSERT_EQ(logs->withEvent("updateSearchIndexStats").size(), 1u);
    EXPECT_EQ(logs->withEvent("updateSearchIndexStats")[0].field("updatingIndexForTracks:"), "1");
    EXPECT_EQ(storedKeys("track."), Strings{"track.t1"});
}

TEST_F(LibraryTrackChangesTest, AMovedTracksEmptiedAlbumIsRemovedNotUpdated)
{
    const TrackPtr first = addTrack("t1", onAlbum("Old"));
    const TrackPtr second = addTrack("t2", onAlbum("Old"));
    // Read before the rename, because the album id changes once the track moves to a new album.
    const std::string oldAlbum = albumKey(first);
    recordLibraryTopics();

    first->set_albumName("New");
    library->updateTracks({first}, false, true);
    const std::string newAlbum = albumKey(first);
    // t2 is still on Old, so Old is only updated while New is added.
    EXPECT_EQ(published(), (Strings{"Track.Update t1 {0,1}", "Album.Add " + newAlbum, "Album.Update " + oldAlbum,
                                    "Artist.Update ARTIST"}));
    forgetPublished();

    second->set_albumName("New");
    library->updateTracks({second}, false, true);
    // Moving t2 empties Old, so Old is removed rather than updated, and its id no longer resolves.
    EXPECT_EQ(published(), (Strings{"Track.Update t2 {0,1}", "Album.Update " + newAlbum, "Album.Remove " + oldAlbum,
                                    "Artist.Update ARTIST"}));
    EXPECT_FALSE(library->getAlbumById(static_cast<std::uint32_t>(std::stoul(oldAlbum))));
}

// One batch that adds, changes and empties albums and artists announces each once, in that order, after
// every track, and tells the caches the same sets.
TEST_F(LibraryTrackChangesTest, ABatchAnnouncesEachAlbumAndArtistOnceAddedThenUpdatedThenRemoved)
{
    const TrackPtr leaving = addTrack("t1", onAlbum("Old", "LEAVING"));
    const TrackPtr regenred = addTrack("t2", onAlbum("Kept", "STAYS"));
    addTrack("t3", onAlbum("Kept", "STAYS"));
    // The ids are captured before the batch because moving `leaving` changes its album id.
    const std::uint32_t oldAlbum = leaving->get_albumId();
    const std::uint32_t keptAlbum = regenred->get_albumId();
    TrackValues fresh = onAlbum("Fresh", "NEWCOMER");
    fresh.albumPexo = "B0FRESH001";
    fresh.albumArtistPexo = "B0NEWCOMER";
    const TrackPtr newcomer = makeTrack("t4", fresh);
    const std::uint32_t freshAlbum = newcomer->get_albumId();
    // The album artist and its sort name both move to STAYS, which leaves LEAVING with no album.
    leaving->set_albumName("Kept");
    leaving->set_albumArtistName("STAYS");
    leaving->set_sortAlbumArtistName("STAYS");
    regenred->set_genre("Hard Bop");
    recordLibraryTopics();
    services.clear();

    library->updateTracks({newcomer, leaving, regenred}, true, true);
    // Every Track topic comes before the album topics, which run added, updated, removed, then
    // catalog updates, and the artists follow the same order. Genre.Update comes next. t2 is left
    // out of the index update because its only changed column, 7, is not in the searchable set
    // checked in a later test.
    EXPECT_EQ(published(),
              (Strings{"Track.Add t4", "Track.Update t1 {0,1,3,20}", "Track.Update t2 {7}",
                       "Album.Add " + std::to_string(freshAlbum), "Album.Update " + std::to_string(keptAlbum),
                       "Album.Remove " + std::to_string(oldAlbum), "Album.Update B0FRESH001", "Artist.Add NEWCOMER",
                       "Artist.Update STAYS", "Artist.Remove LEAVING", "Artist.Update B0NEWCOMER", "Genre.Update",
                       "Search.Index.Update [0:t4,0:t1|] ExternalChange"}));
    using LibraryChanges::describeKeys;
    // The changed sets also include the album and artist that were removed, while the removed sets
    // hold only those.
    EXPECT_EQ(services.entries(),
              (Strings{"hasPendingItem B0FRESH001", describeKeys("albumsChanged", std::set<std::uint32_t>{freshAlbum}),
                       describeKeys("albumsChanged", std::set<std::uint32_t>{keptAlbum, oldAlbum}),
                       describeKeys("albumsRemoved", std::set<std::uint32_t>{oldAlbum}), "artistsChanged {NEWCOMER}",
                       "artistsChanged {LEAVING,STAYS}", "artistsRemoved {LEAVING}"}));
    // LEAVING is now only a track artist.
    EXPECT_EQ(library->getArtistCount(), 2);
    EXPECT_EQ(library->getAlbumById(keptAlbum)->trackIds.size(), 3u);
}

TEST_F(LibraryTrackChangesTest, GenreChangesPublishTheirWildcardTopicsWithoutArguments)
{
    const TrackPtr track = addTrack("t1");
    recordLibraryTopics();
    // A table of member-function pointers lets the same steps run for both genre setters. Each
    // setter must publish its wildcard topic exactly once, as the last topic.
    const struct {
        void (Track::*set)(const std::string&);
        const char* topic;
    } rows[] = {
        {&Track::set_genre, "Genre.Update"},
        {&Track::set_albumPrimaryGenre, "AlbumGenre.Update"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.topic);
        forgetPublished();
        ((*track).*row.set)("Bebop " + std::string(row.topic));
        library->updateTrack(track, false, true);
        const Strings seen = published();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), row.topic);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(row.topic)), 1);
    }
}

TEST_F(LibraryTrackChangesTest, WithoutNotifyOnlyTheRecordsAndTheStatisticsChange)
{
    recordLibraryTopics({"B0TRACK001"});
    TrackValues values;
    values.pexo = "B0TRACK001";
    const TrackPtr track = makeTrack("t1", values);
    // With both flags false nothing is published and no cache is told. The record is still saved
    // and a stats event is logged for each of the two calls, and the track's changed columns are
    // cleared afterwards.
    library->updateTracks({track}, false, false);
    track->set_name("Renamed");
    library->updateTracks({track}, false, false);
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(services.entries().empty());
    EXPECT_EQ(logs->withEvent("updateTracksLibraryStats").size(), 2u);
    EXPECT_TRUE(logs->withEvent("updateSearchIndexStats").empty());
    EXPECT_EQ(library->findTrackById("t1"), track);
    EXPECT_EQ(storedKeys("track."), Strings{"track.t1"});
    EXPECT_TRUE(track->changedColumns().empty());
}

TEST_F(LibraryTrackChangesTest, OnlyTracksWithSearchablePropertiesGoToTheIndex)
{
    const TrackPtr renamed = addTrack("t1");
    const TrackPtr rerated = addTrack("t2");
    // Only index updates are recorded. The rename sends t1 to the index, but the duration change
    // does not send t2.
    recordTopics({"Search.Index.Update"});
    renamed->set_name("Another Name");
    rerated->set_duration(215u);
    library->updateTracks({renamed, rerated}, true, false);
    EXPECT_EQ(published(), Strings{"Search.Index.Update [0:t1|] ExternalChange"});

    // The columns whose change counts as searchable. Each column is tested on its own, and an
    // empty set counts as not searchable.
    std::set<std::int32_t> searchable = {0, 1, 2, 3, 8, 11, 12, 19, 20, 29, 34, 35};
    for (std::int32_t property = 0; property < Track::columnCount; ++property)
        EXPECT_EQ(MusicLibrary::touchesSearchProperties({property}), searchable.count(property) != 0) << property;
    EXPECT_FALSE(MusicLibrary::touchesSearchProperties({}));
}

TEST_F(LibraryTrackChangesTest, DeletingTheLastTrackOfAnAlbumRemovesItAndItsArtist)
{
    addTrack("t1", onAlbum("Shared", "X"));
    addTrack("t2", onAlbum("Shared", "X"));
    const TrackPtr alone = addTrack("t3", onAlbum("Alone", "Y"));
    const std::string album = albumKey(alone);
    recordLibraryTopics();
    services.clear();

    library->deleteTrack("t3");
    // t3 was the only track on Alone and the only one by Y, so its album and artist are removed as
    // well. The single index update lists all three removals. On this path the caches hear of
    // removed albums before changed ones.
    EXPECT_EQ(published(), (Strings{"Track.Remove t3", "Album.Remove " + album, "Artist.Remove Y",
                                    "Search.Index.Update [1:t3,2:" + album + ",3:Y|] ExternalChange"}));
    EXPECT_EQ(services.entries(), (Strings{"albumsRemoved {" + album + "}", "albumsChanged {}", "artistsChanged {}",
                                           "artistsRemoved {Y}"}));
    EXPECT_EQ(remainingIds(), (Strings{"t1", "t2"}));
    EXPECT_EQ(storedKeys("track."), (Strings{"track.t1", "track.t2"}));
}

TEST_F(LibraryTrackChangesTest, DeletingATrackOfALargerAlbumUpdatesItAndItsCatalogItems)
{
    TrackValues values = onAlbum("Shared", "X");
    values.pexo = "B0TRACK001";
    values.albumPexo = "B0ALBUM001";
    values.albumArtistPexo = "B0ARTIST01";
    const TrackPtr doomed = makeTrack("t1", values);
    // With a local file path set, deletion first publishes "Media.RemoveTrack" with that path.
    doomed->set_localFilePath("/music/one.mp3");
    library->doUpdate(doomed, false);
    const TrackPtr kept = addTrack("t2", onAlbum("Shared", "X"));
    const std::string album = albumKey(kept);
    recordLibraryTopics({"B0TRACK001", "B0ALBUM001"});
    services.clear();

    // The unknown id "ghost" is skipped. t2 keeps the album alive, so the album and artist are
    // updated rather than removed. The track's and the album's catalog items are announced as
    // removed, and the caches drop the album's catalog id through `removeAdded`.
    library->deleteTracksByIds({"ghost", "t1"});
    EXPECT_EQ(published(),
              (Strings{"Media.RemoveTrack wide:/music/one.mp3", "Track.Remove t1", "CatalogItemRemoved.B0TRACK001",
                       "Album.Update " + album, "Artist.Update X", "CatalogItemRemoved.B0ALBUM001",
                       "Album.Update B0ALBUM001", "Artist.Update B0ARTIST01",
                       "Search.Index.Update [1:t1|] ExternalChange"}));
    EXPECT_EQ(services.entries(), (Strings{"albumsRemoved {}", "albumsChanged {" + album + "}", "artistsChanged {X}",
                                           "artistsRemoved {}", "removeAdded B0ALBUM001"}));
    const Strings seen = published();
    // No deletion may publish any Add topic.
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& entry) {
        return entry.find(".Add ") != std::string::npos;
    }));
    EXPECT_EQ(remainingIds(), Strings{"t2"});
}

TEST_F(LibraryTrackChangesTest, TheDeletionVariantsPickTheirTracks)
{
    // Builds a cloud track with the given device flag, an object id of "obj-" plus its id, and a
    // status, then stores it.
    const auto cloudTrack = [this](const std::string& id, bool device, const std::string& status) {
        const TrackPtr track = makeTrack(id);
        track->set_isCloud(true);
        track->set_isDevice(device);
        track->set_objectId("obj-" + id);
        track->set_status(status);
        library->doUpdate(track, false);
    };
    cloudTrack("cloudOnly", false, "AVAILABLE");
    cloudTrack("cloudAndDevice", true, "AVAILABLE");
    cloudTrack("unavailable", true, "DELETED");
    cloudTrack("noStatus", true, "");
    addTrack("deviceOnly")->set_status("DELETED");

    // The unknown object id is ignored. Each later call removes its own kind. Cloud-only tracks go
    // first. Then cloud tracks whose status is not AVAILABLE go, including the one with an empty
    // status. The device-only track survives until it is deleted by its id property.
    library->deleteTracksByObjectIds({"obj-cloudAndDevice", "obj-none"});
    EXPECT_EQ(remainingIds(), (Strings{"cloudOnly", "deviceOnly", "noStatus", "unavailable"}));
    library->deleteCloudOnlyTracks();
    EXPECT_EQ(remainingIds(), (Strings{"deviceOnly", "noStatus", "unavailable"}));
    library->deleteUnavailableCloudTracks();
    EXPECT_EQ(remainingIds(), Strings{"deviceOnly"});
    library->deleteTracksByProperties({{"id", std::string("deviceOnly")}});
    EXPECT_TRUE(remainingIds().empty());
    EXPECT_TRUE(storedKeys("track.").empty());
}

TEST_F(LibraryTrackChangesTest, DuplicatesAtAPathKeepTheLatestUpdate)
{
    // Within each row, dates are listed in the order the tracks are added, d0 first. The newest
    // date wins. On equal dates the track added first stays. An empty date, which cannot be
    // parsed, beats 2017.
    const struct {
        const char* what;
        std::vector<std::string> dates;
        const char* survivor;
    } rows[] = {
        {"D1 < D3 < D2", {"2014-01-01T00:00:00Z", "2016-01-01T00:00:00Z", "2015-01-01T00:00:00Z"}, "d1"},
        {"equal dates keep the earlier", {"2014-01-01T00:00:00Z", "2014-01-01T00:00:00Z"}, "d0"},
        {"a date that does not parse is the latest", {"2016-01-01T00:00:00Z", "", "2017-01-01T00:00:00Z"}, "d1"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each round uses its own path and prefixes its ids with the round number, so earlier
        // survivors never meet later copies.
        const std::string path = "/music/duplicate" + std::to_string(++round) + ".mp3";
        for (std::size_t i = 0; i < row.dates.size(); ++i) {
            const TrackPtr track = makeTrack("r" + std::to_string(round) + "d" + std::to_string(i));
            track->set_localFilePath(path);
            setLastUpdated(track, row.dates[i]);
            library->doUpdate(track, false);
        }
        library->removeDuplicateTracksAtPath(path);
        const MusicLibrary::Tracks left = library->getLibraryTrackByFilepath(Foundation::toWide(path));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]->get_id(), "r" + std::to_string(round) + row.survivor);
    }
    // A single track at a path is left alone.
    addTrack("lonely")->set_localFilePath("/music/lonely.mp3");
    library->doUpdate(library->findTrackById("lonely"), false);
    library->removeDuplicateTracksAtPath("/music/lonely.mp3");
    EXPECT_TRUE(library->findTrackById("lonely"));
}

TEST_F(LibraryTrackChangesTest, DuplicateObjectIdsKeepTheFirstTrackMet)
{
    for (const char* id : {"s1", "s2", "s3"}) {
        const TrackPtr track = makeTrack(id);
        track->set_objectId("shared");
        library->doUpdate(track, false);
    }
    addTrack("e1");
    addTrack("e2");
    std::string firstMet;
    // The expected survivor is whichever track with the shared object id the library lists first,
    // found by the same walk the library offers.
    for (const TrackPtr& track : library->getAllTracks()) {
        if (firstMet.empty() && track->get_objectId() == "shared")
            firstMet = track->get_id();
    }
    library->removeDuplicateObjectIds();
    Strings expected = {firstMet, "e1", "e2"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remainingIds(), expected);
}

TEST_F(LibraryTrackChangesTest, CatalogTracksAreKeptOrHeldWeaklyAndReleased)
{
    recordLibraryTopics();
    const TrackPtr managed = makeTrack("catalog/one");
    TrackPtr unmanaged = boost::make_shared<Track>("ML-catalog-two");
    // The track built with `makeTrack` is stored. The one built from an id alone is held but gets
    // no record. Catalog tracks never show up in `getAllTracks`.
    EXPECT_TRUE(library->storeCatalogTracks({managed, unmanaged}));
    EXPECT_EQ(published(), (Strings{"Track.Update catalog/one", "Track.Update ML-catalog-two"}));
    EXPECT_EQ(library->findCatalogTrack("catalog/one"), managed);
    EXPECT_EQ(library->getTrackById("ML-catalog-two"), unmanaged);
    EXPECT_EQ(storedKeys("track."), Strings{"track.catalog/one"});
    EXPECT_TRUE(library->getAllTracks().empty());

    // Released through the playlists' seam while its only owner still holds it.
    Kelvra::releaseCatalogTrack("ML-catalog-two");
    EXPECT_FALSE(library->findCatalogTrack("ML-catalog-two"));
    library->storeCatalogTracks({unmanaged});
    const boost::shared_ptr<Track> secondOwner = unmanaged;
    // After being stored again, the track is still found after release, both while a second
    // pointer shares it and after the first pointer is reset.
    library->releaseCatalogTrack("ML-catalog-two");
    EXPECT_EQ(library->findCatalogTrack("ML-catalog-two"), unmanaged);
    unmanaged.reset();
    EXPECT_TRUE(library->findCatalogTrack("ML-catalog-two"));

    library->deleteCatalogTrack("catalog/one");
    EXPECT_FALSE(library->findCatalogTrack("catalog/one"));
    EXPECT_TRUE(storedKeys("track.").empty());
}

TEST_F(LibraryTrackChangesTest, PendingIndexUpdatesArePublishedOnceAndOnlyWhenThere)
{
    recordTopics({"Search.Index.Update"});
    // With nothing queued, publishing and queueing an empty set must publish nothing. The queued
    // playlist removal is then published exactly once.
    library->publishExternalChange();
    library->queueTrackIndexUpdates({});
    EXPECT_TRUE(published().empty());
    auto item = boost::make_shared<Kelvra::Search::IndexObject>();
    item->type = Kelvra::Search::IndexObject::RemovePlaylist;
    item->id = "p1";
    library->queuePlaylistIndexUpdates({item});
    library->publishExternalChange();
    EXPECT_EQ(published(), Strings{"Search.Index.Update [|4:p1] ExternalChange"});
}

TEST_F(LibraryTrackChangesTest, AddToLibraryCallsReachTheHandler)
{
    EXPECT_TRUE(library->isAddedToLibrary(u"YES-added"));
    EXPECT_FALSE(library->isAddingToLibrary(u"no-adding"));
    library->insertAdding(u"B0ONE");
    library->removeAdding(u"B0TWO");
    // The handler logs each call with its argument, in call order. `isAddingToLibrary` shows up as
    // "hasPendingItem".
    EXPECT_EQ(services.entries(),
              (Strings{"isAdded YES-added", "hasPendingItem no-adding", "insertAdding B0ONE", "removeAdding B0TWO"}));
}

// A store the manager no longer caches still has its record deleted, so it does not come back.
TEST_F(LibraryTrackChangesTest, ItemsDeletedPastTheStoreCacheStayDeletedAtTheNextLoad)
{
    boost::shared_ptr<MetadataManager> manager = library->getMetadataManager();
    auto playlist = boost::make_shared<Playlist>(manager, "p-early");
    playlist->set_title("Early");
    ASSERT_TRUE(library->updatePlaylist(playlist, false));
    // The playlist pointer is dropped here so that the manager can evict its container.
    playlist.reset();
    MusicLibrary::Tracks many;
    // The loop runs from 0 to cacheLimit+5 inclusive, which makes cacheLimit+6 tracks and pushes
    // both t10000 and p-early out of the manager's cache.
    for (std::size_t i = 0; i <= MetadataManager::cacheLimit + 5; ++i)
        many.push_back(makeTrack("t" + std::to_string(10000 + i)));
    library->updateTracks(many, false, false);
    many.clear();
    ASSERT_FALSE(manager->hasContainer("t10000"));
    ASSERT_FALSE(manager->hasContainer("p-early"));
    library->deleteTrack("t10000");
    ASSERT_TRUE(library->removePlaylist("p-early"));
    // cacheLimit+6 tracks, minus the one deleted, leaves cacheLimit+5 after the reload.
    const std::size_t expectedTracks = MetadataManager::cacheLimit + 5;
    // The database closes with the last holder of its manager.
    manager.reset();
    // The library is released and destroyed before a new one opens the same directory.
    library->release();
    library.reset();

    library = boost::make_shared<MusicLibrary>(directory);
    library->initialize();
    // Waits for the second "onLoadComplete" event, which is the one from this reload.
    ASSERT_TRUE(logs->waitForEvent("onLoadComplete", 2, LibraryChanges::patience));
    EXPECT_FALSE(library->findTrackById("t10000"));
    EXPECT_TRUE(library->findTrackById("t10001"));
    EXPECT_EQ(library->getAllTracks().size(), expectedTracks);
    EXPECT_FALSE(library->getPlaylistById("p-early"));
}

} // namespace
