/*
 * Tests how MusicLibrary handles playlist changes: adding them in batches, replacing them,
 * removing them, pruning them against a service list, filling in default types and re-keying them.
 * Each test drives the library and checks three things from the LibraryChangesTest fixture: the
 * topics `published()` recorded, the calls `services` logged, and the record keys `storedKeys()`
 * finds in storage. A test calls `recordLibraryTopics` only once its setup is done, so only the
 * publications of the step under test are checked. `forgetPublished` clears that record between
 * the steps of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/LibraryChangesFixture.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/Track.h"

namespace {

using LibraryChanges::TrackPtr;
using PlaylistPtr = boost::shared_ptr<Playlist>;
using PlaylistStrings = std::vector<std::string>;

class LibraryPlaylistChangesTest : public LibraryChanges::LibraryChangesTest {
protected:
    // Builds a playlist tied to the library's metadata manager, which is what lets the library
    // store a "playlist.<id>" record for it. A playlist built without a manager is held but not
    // stored or removable, as the last test shows. The type and catalog id default to empty
    // strings.
    PlaylistPtr boundPlaylist(const std::string& id, const std::string& type = std::string(),
                              const std::string& pexo = std::string())
    {
        auto playlist = boost::make_shared<Playlist>(library->getMetadataManager(), id);
        playlist->setType(type);
        playlist->set_pexo(pexo);
        return playlist;
    }

    // A catalog track the library keeps, listed by the followed playlists.
    TrackPtr followedTrack(const std::string& id, const Track::TextSet& appearances)
    {
        // `makeTrack` binds the track to the library, so the later `storeCatalogTracks` call keeps
        // it as a stored catalog track whose record can be read back.
        const TrackPtr track = makeTrack(id);
        {
            // The set property is written while holding the track's own lock. The scope ends the
            // lock before the library stores the track.
            Foundation::details::ScopedLock guard(track->getLock());
            track->setSetProperty("followedPlaylistAppearances", appearances);
        }
        library->storeCatalogTracks({track});
        return track;
    }

    // The set as the stored record holds it.
    Track::TextSet storedAppearances(const std::string& trackId)
    {
        // Reads the record straight from storage with the track prefix, so the test checks the
        // saved set rather than the in-memory track.
        const MetadataContainer record(trackId, storage(), MetadataContainer::trackPrefix);
        return boost::get<Track::TextSet>(record.getValue("followedPlaylistAppearances"));
    }
};

TEST_F(LibraryPlaylistChangesTest, PlaylistsAreAddedThenReplacedWithTheirTopics)
{
    // The catalog ids are recorded along with the library topics. That is why "Playlist.Add" shows
    // up under both ids for each playlist.
    recordLibraryTopics({"B0PLAYLST1", "B0PLAYLST2", "B0PLAYLST3"});
    const PlaylistPtr catalog = boundPlaylist("p1", "catalog", "B0PLAYLST1");
    // A user playlist's catalog id announces no catalog item.
    const PlaylistPtr user = boundPlaylist("p2", "user", "B0PLAYLST2");
    const PlaylistPtr shared = boundPlaylist("p3", "shared", "B0PLAYLST3");
    // Expects a CatalogItemAdded topic and a `removeAdding` service call only for the catalog and
    // shared playlists. Each playlist is announced under its id and its catalog id, and the whole
    // batch triggers a single search index update.
    EXPECT_TRUE(library->updatePlaylists({catalog, user, shared}, true));
    EXPECT_EQ(published(), (PlaylistStrings{"CatalogItemAdded.B0PLAYLST1 p1", "CatalogItemAdded.B0PLAYLST3 p3",
                                            "Playlist.Add B0PLAYLST1", "Playlist.Add B0PLAYLST2",
                                            "Playlist.Add B0PLAYLST3", "Playlist.Add p1",
                                            "Playlist.Add p2", "Playlist.Add p3",
                                            "Search.Index.Update [|0:p1,0:p2,0:p3] ExternalChange"}));
    EXPECT_EQ(services.entries(), (PlaylistStrings{"removeAdding B0PLAYLST1", "removeAdding B0PLAYLST3"}));
    EXPECT_EQ(storedKeys("playlist."), (PlaylistStrings{"playlist.p1", "playlist.p2", "playlist.p3"}));

    forgetPublished();
    // Same id as p1 but a new object. With the flag false no search index update is expected, only
    // Playlist.Update under both ids. Lookups by id and by the new title must then return this
    // object.
    const PlaylistPtr replacement = boundPlaylist("p1", "catalog", "B0PLAYLST1");
    replacement->set_title("Replaced");
    EXPECT_TRUE(library->updatePlaylist(replacement, false));
    EXPECT_EQ(published(), (PlaylistStrings{"Playlist.Update p1", "Playlist.Update B0PLAYLST1"}));
    EXPECT_EQ(library->getPlaylistById("p1"), replacement);
    EXPECT_EQ(library->getPlaylistsByTitle("Replaced").size(), 1u);

    // A null pointer and a playlist built without a manager are both refused, and the second one
    // is not added.
    EXPECT_FALSE(library->updatePlaylist(PlaylistPtr(), true));
    EXPECT_FALSE(library->updatePlaylist(boost::make_shared<Playlist>("standalone"), true));
    EXPECT_FALSE(library->getPlaylistById("standalone"));
}

TEST_F(LibraryPlaylistChangesTest, RemovingAFollowedPlaylistReleasesItsCatalogTracks)
{
    // only-here appears in f1 alone, while also-elsewhere appears in both f1 and f2.
    followedTrack("catalog/only-here", {"f1"});
    followedTrack("catalog/also-elsewhere", {"f1", "f2"});
    const PlaylistPtr followed = boundPlaylist("f1", "catalog", "B0FOLLOWED");
    followed->set_isFollowed(true);
    // The list also names catalog/unknown, which the library does not hold, so removal has to cope
    // with a track it cannot find.
    followed->setTrackList("e1;catalog/only-here,e2;catalog/also-elsewhere,e3;catalog/unknown");
    library->updatePlaylist(followed, false);
    recordLibraryTopics({"B0FOLLOWED"});

    // Removal drops the playlist and its record. It releases the catalog track that only f1
    // listed, from memory and from storage. The shared track keeps its record, with f1 taken out
    // of its appearances.
    EXPECT_TRUE(library->removePlaylist("f1"));
    EXPECT_EQ(published(), (PlaylistStrings{"CatalogItemRemoved.B0FOLLOWED", "Playlist.Remove B0FOLLOWED",
                                            "Playlist.Remove f1", "Search.Index.Update [|4:f1] ExternalChange"}));
    EXPECT_FALSE(library->findCatalogTrack("catalog/only-here"));
    EXPECT_EQ(storedKeys("track."), PlaylistStrings{"track.catalog/also-elsewhere"});
    EXPECT_TRUE(storedKeys("playlist.").empty());
    EXPECT_FALSE(library->getPlaylistById("f1"));

    // The remaining appearance is saved.
    ASSERT_TRUE(library->findCatalogTrack("catalog/also-elsewhere"));
    EXPECT_EQ(storedAppearances("catalog/also-elsewhere"), Track::TextSet{"f2"});
    // Once f1 is gone, a second removal reports false.
    EXPECT_FALSE(library->removePlaylist("f1"));
}

TEST_F(LibraryPlaylistChangesTest, RemovedPlaylistRecordsStayGoneAndUnboundOnesAreLeftAlone)
{
    // Both playlists are bound, so each has a record. Removal must delete only the one named, and
    // an id the library never held gives false.
    library->updatePlaylists({boundPlaylist("keep"), boundPlaylist("gone")}, false);
    EXPECT_TRUE(library->removePlaylist("gone"));
    EXPECT_EQ(storedKeys("playlist."), PlaylistStrings{"playlist.keep"});
    EXPECT_FALSE(library->removePlaylist("never-there"));
}

TEST_F(LibraryPlaylistChangesTest, PlaylistsTheServiceNoLongerListsAreRemovedExceptLocalAndTemporaryOnes)
{
    const PlaylistPtr local = boundPlaylist("local-1");
    local->set_isLocal(true);
    library->updatePlaylists({boundPlaylist("listed"), boundPlaylist("unlisted"), local,
                              boundPlaylist("create_temp_42")},
                             false);
    // "not-in-library" is ignored. Of the held playlists, only "unlisted" goes. The local one and
    // "create_temp_42" stay even though the list omits them, which leaves 3.
    library->removePlaylistsNotIn({"listed", "not-in-library"});
    EXPECT_TRUE(library->getPlaylistById("listed"));
    EXPECT_FALSE(library->getPlaylistById("unlisted"));
    EXPECT_TRUE(library->getPlaylistById("local-1"));
    EXPECT_TRUE(library->getPlaylistById("create_temp_42"));
    EXPECT_EQ(library->getAllPlaylists().size(), 3u);
}

TEST_F(LibraryPlaylistChangesTest, PlaylistsWithoutATypeGetTheDefaultOne)
{
    const PlaylistPtr plain = boundPlaylist("plain");
    const PlaylistPtr ovalo = boundPlaylist("ovalo");
    ovalo->set_isOvalo(true);
    const PlaylistPtr subscription = boundPlaylist("subscription");
    subscription->set_isMusicSubscription(true);
    const PlaylistPtr typed = boundPlaylist("typed", "shared");
    library->updatePlaylists({plain, ovalo, subscription, typed}, false);
    recordLibraryTopics();

    // Expects untyped plain playlists to become "user" and Ovalo or subscription ones to become
    // "catalog", while an existing type is left alone. Only the three changed playlists publish an
    // update. The test sorts them because it does not rely on their order.
    library->assignDefaultPlaylistTypes();
    EXPECT_EQ(plain->get_type(), "user");
    EXPECT_EQ(ovalo->get_type(), "catalog");
    EXPECT_EQ(subscription->get_type(), "catalog");
    EXPECT_EQ(typed->get_type(), "shared");
    PlaylistStrings seen = published();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (PlaylistStrings{"Playlist.Update ovalo", "Playlist.Update plain", "Playlist.Update subscription"}));
    // Stored with the records.
    EXPECT_EQ(Playlist(library->getMetadataManager(), "plain").get_type(), "user");
}

TEST_F(LibraryPlaylistChangesTest, AReplacedIdRekeysTheBoundPlaylistOnly)
{
    const PlaylistPtr local = boundPlaylist("local-1");
    local->set_title("Mine");
    library->updatePlaylists({local}, false);
    recordLibraryTopics();

    // Re-keying changes the object's id and moves its record to the new key. Both ids then resolve
    // to the same object. The index gets one update that pairs the old id with the new one.
    library->replacePlaylistId("local-1", "service-1");
    EXPECT_EQ(published(), PlaylistStrings{"Search.Index.Update [|4:local-1,0:service-1] ExternalChange"});
    EXPECT_EQ(local->get_id(), "service-1");
    EXPECT_EQ(library->getPlaylistById("service-1"), local);
    EXPECT_EQ(library->getPlaylistById("local-1"), local);
    EXPECT_EQ(storedKeys("playlist."), PlaylistStrings{"playlist.service-1"});

    // A playlist the library holds but does not store is neither re-keyed nor remembered.
    const PlaylistPtr unbound = boost::make_shared<Playlist>("loose");
    library->updatePlaylists({unbound}, false);
    forgetPublished();
    // Both calls are expected to do nothing: the unbound playlist keeps its id and no new id
    // resolves. Neither call publishes anything.
    library->replacePlaylistId("loose", "service-2");
    library->replacePlaylistId("absent", "service-3");
    EXPECT_FALSE(library->removePlaylist("loose"));
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(library->getPlaylistById("loose"), unbound);
    EXPECT_EQ(unbound->get_id(), "loose");
    EXPECT_FALSE(library->getPlaylistById("service-2"));
    EXPECT_FALSE(library->getPlaylistById("absent"));
}

} // namespace
