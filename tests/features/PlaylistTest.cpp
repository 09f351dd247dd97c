/*
 * Tests for the playlist record. They cover how a Playlist derives its type, category and access
 * from stored columns and account flags, which setters skip unchanged values, and how values
 * survive cache eviction, saving and re-keying. They also cover how track-list text becomes pairs
 * and entries, and how entries resolve against an in-memory library. SetUp clears the account
 * flags before each test, and TearDown requires that no library look-up ran while a watched
 * playlist's lock was held by the calling thread. Most tests are driven by tables of rows, with
 * the row's inputs streamed into each failure message.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "features/Playlist.h"
#include "features/PlaylistTestLibrary.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "storage/ValueStorage.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using PlaylistTesting::PlaylistTestLibrary;
using Pairs = Playlist::TrackList;

// Fixture over a temporary home directory; its library member installs the look-up, release and
// purge hooks when the fixture is built and clears them when it is destroyed.
class PlaylistRecordTest : public TestSupport::TempHomeTest {
protected:
    // All three account flags start false, so a test only sees the access it grants itself; a test
    // that changes a flag relies on the next SetUp to reset it.
    void SetUp() override
    {
        Kelvra::CustomerInfo::setOvaloAccount(false);
        Kelvra::CustomerInfo::setSubscriptionAccount(false);
        Kelvra::CustomerInfo::setSubscriptionPlaybackAccess(false);
    }
    // The lock rule is checked once after each test body, and only for playlists passed to
    // library.watch; an unwatched playlist is never inspected.
    void TearDown() override { EXPECT_EQ(library.callsUnderPlaylistLock, std::vector<std::string>()); }

    // Each call builds a new manager over the same db directory under the temporary home, so a
    // second manager reads what an earlier one saved.
    boost::shared_ptr<MetadataManager> makeManager() const
    {
        return boost::make_shared<MetadataManager>(Foundation::toWide(tempHome.root() + "/db"));
    }

    // Makes the manager drop every store it caches that nobody else holds.
    static void evictAll(MetadataManager& manager)
    {
        // i runs from 0 to cacheLimit inclusive, so cacheLimit + 1 distinct fillers are requested;
        // with a limit of 3 that is filler0 to filler3, four containers. They use the track
        // prefix, so none of them is a playlist record that savedRecord would read.
        for (std::size_t i = 0; i <= MetadataManager::cacheLimit; ++i)
            manager.getContainer("filler" + std::to_string(i), MetadataContainer::trackPrefix);
    }

    // A fresh container built straight over the manager's storage under the playlist prefix, so it
    // shows only what a save wrote, never what a Playlist holds in memory.
    static MetadataContainer savedRecord(MetadataManager& manager, const std::string& id)
    {
        return MetadataContainer(id, manager.getStorage(), MetadataContainer::playlistPrefix);
    }

    // Keeps the order of the entries, so tests can compare a whole entry list with one expected
    // vector.
    std::vector<std::string> trackIdsOf(const Playlist::PlaylistTracks& entries) const
    {
        std::vector<std::string> ids;
        for (const auto& entry : entries)
            ids.push_back(entry->trackId);
        return ids;
    }

    PlaylistTestLibrary library;
};

TEST_F(PlaylistRecordTest, NewStandalonePlaylistIsEmptyAndDeducesItsTypeOnEveryCall)
{
    const auto logs = TestSupport::captureLogs();
    Playlist playlist("p1");
    library.watch(playlist);
    EXPECT_EQ(playlist.get_id(), "p1");
    EXPECT_EQ(playlist.getStringProperty("id"), "p1");
    // Every text column of a record with nothing stored reads as the empty string, not as a
    // missing-value error.
    for (const std::string& text : {playlist.get_type(), playlist.get_title(), playlist.get_version(),
             playlist.get_pexo(), playlist.get_description(), playlist.get_tracks(), playlist.getCuratedBy(),
             playlist.getSharingUrl(), playlist.getBannerArtUrl(), playlist.getFourSquareArtUrl()})
        EXPECT_EQ(text, "");
    // The sum of two unsigned values is 0 only when both are 0.
    EXPECT_EQ(playlist.get_durationSeconds() + playlist.get_totalTrackCount(), 0u);
    EXPECT_TRUE(playlist.getTrackList().empty() && playlist.getTracks().empty());
    EXPECT_FALSE(playlist.isFollowed() || playlist.isLocal() || playlist.isOvalo() || playlist.isMusicSubscription());
    EXPECT_EQ(playlist.getType(), "user");
    // Asked twice, so two warnings must follow: the deduction runs again on each call instead of
    // being remembered.
    EXPECT_EQ(playlist.getType(), "user");
    const auto warnings = logs->withEvent("MisingPlaylistTypeInDB");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].category, "Playlist");
    EXPECT_EQ(warnings[0].field("function"), TestSupport::asFieldValue("Playlist::getType"));
    EXPECT_NE(warnings[0].line.find("Deducing playlist type as user"), std::string::npos);
    // The deduced "user" is never written back: the raw type column is still empty after both
    // calls.
    EXPECT_EQ(playlist.get_type(), "");
}

TEST_F(PlaylistRecordTest, TypeAndCategoryFollowTheStoredTypeAndTheFlags)
{
    struct Row {
        const char* storedType;
        bool ovalo, subscription, isAuto;
        const char* type;
        const char* category;
        bool warned;
    };
    // Each row gives the stored type, then the isOvalo, isMusicSubscription and isAuto flags, and
    // the expected type, category and warning. With no stored type, either catalog flag makes the
    // type "catalog", else "user", and a warning is logged. A stored type wins over both flags
    // with no warning. isAuto changes only the category: stored "user" with isAuto gives type
    // "user", category "auto".
    const Row rows[] = {
        {"", false, false, false, "user", "user", true},
        {"", false, true, false, "catalog", "catalog", true},
        {"", true, false, false, "catalog", "catalog", true},
        {"shared", true, true, false, "shared", "shared", false},
        {"user", false, false, true, "user", "auto", false},
    };
    for (const Row& row : rows) {
        // Logs are captured anew for each row, so a warning from an earlier row can't satisfy a
        // later one.
        const auto logs = TestSupport::captureLogs();
        Playlist playlist("p");
        playlist.setType(row.storedType);
        playlist.set_isOvalo(row.ovalo);
        playlist.set_isMusicSubscription(row.subscription);
        playlist.setBoolProperty("isAuto", row.isAuto);
        EXPECT_EQ(playlist.getType(), row.type) << row.storedType << row.ovalo << row.subscription;
        EXPECT_EQ(playlist.getCategory(), row.category) << row.storedType;
        EXPECT_EQ(logs->withEvent("MisingPlaylistTypeInDB").empty(), !row.warned) << row.storedType;
    }
}

TEST_F(PlaylistRecordTest, ColumnSettersWriteOnlyOnChangeAndAgreeWithTheirKeys)
{
    Playlist playlist("p");
    const auto store = playlist.getPropertyStore();
    struct TextColumn {
        const char* key;
        std::function<void(const std::string&)> set;
        std::function<std::string()> get;
    };
    // Seven text columns pair a key with a setter and a getter. sharedId has no getter here, so
    // only its raw property is checked. The value "v1;t1" is also a valid track-list text, so the
    // tracks column takes it the same way as the others.
    const TextColumn columns[] = {
        {"type", [&](const std::string& v) { playlist.setType(v); }, [&] { return playlist.get_type(); }},
        {"title", [&](const std::string& v) { playlist.set_title(v); }, [&] { return playlist.get_title(); }},
        {"version", [&](const std::string& v) { playlist.set_version(v); }, [&] { return playlist.get_version(); }},
        {"pexo", [&](const std::string& v) { playlist.set_pexo(v); }, [&] { return playlist.get_pexo(); }},
        {"description", [&](const std::string& v) { playlist.set_description(v); },
            [&] { return playlist.get_description(); }},
        {"sharedId", [&](const std::string& v) { playlist.set_sharedId(v); }, nullptr},
        {"tracks", [&](const std::string& v) { playlist.setTrackList(v); }, [&] { return playlist.get_tracks(); }},
    };
    for (const TextColumn& column : columns) {
        column.set("v1;t1");
        EXPECT_EQ(playlist.getStringProperty(column.key), "v1;t1") << column.key;
        if (column.get) {
            EXPECT_EQ(column.get(), "v1;t1") << column.key;
        }
        // An unchanged value is not written again: a value put behind the record's back stays.
        store->setStringValue(column.key, "behind");
        column.set("v1;t1");
        EXPECT_EQ(playlist.getStringProperty(column.key), "behind") << column.key;
        column.set("v2;t2");
        EXPECT_EQ(playlist.getStringProperty(column.key), "v2;t2") << column.key;
    }
    playlist.set_totalTrackCount(12);
    playlist.set_durationSeconds(345);
    EXPECT_EQ(playlist.getUIntProperty("totalTrackCount"), 12u);
    EXPECT_EQ(playlist.getUIntProperty("durationSeconds"), 345u);
    EXPECT_EQ(playlist.get_totalTrackCount(), 12u);
    EXPECT_EQ(playlist.get_durationSeconds(), 345u);
    // The unsigned columns keep the same rule: the record still remembers 345, so setting 345
    // again leaves the 1 put into the store, and the next read gives 1.
    store->setUIntValue("durationSeconds", 1);
    playlist.set_durationSeconds(345);
    EXPECT_EQ(playlist.getUIntProperty("durationSeconds"), 1u);

    // Flag and text properties are written every time.
    playlist.set_isFollowed(true);
    store->setBoolValue("isFollowed", false);
    // Unlike the columns above, the flag is written again although the record last wrote true, so
    // the false put behind its back is replaced.
    playlist.set_isFollowed(true);
    EXPECT_TRUE(playlist.isFollowed());
    playlist.set_curatedBy("Curator");
    store->setStringValue("curatedBy", "behind");
    playlist.set_curatedBy("Curator");
    EXPECT_EQ(playlist.getCuratedBy(), "Curator");
}

// A value stored under a key with a different kind than the column expects reads as absent: "" for
// text, 0 for unsigned, false for a flag.
TEST_F(PlaylistRecordTest, ValuesOfAnotherKindReadAsAbsent)
{
    Playlist playlist("p");
    const auto store = playlist.getPropertyStore();
    store->setUIntValue("title", 7);
    store->setStringValue("durationSeconds", "90");
    store->setStringValue("isOvalo", "true");
    store->setBoolValue("curatedBy", true);
    // The values went into the store directly, so loadColumns must reread them before the column
    // getters can see them.
    playlist.loadColumns();
    // The key exists, but it holds an unsigned value, so the text read still gives "".
    EXPECT_TRUE(playlist.hasProperty("title"));
    EXPECT_EQ(playlist.getStringProperty("title"), "");
    EXPECT_EQ(playlist.get_title(), "");
    EXPECT_EQ(playlist.getUIntProperty("durationSeconds"), 0u);
    EXPECT_EQ(playlist.get_durationSeconds(), 0u);
    EXPECT_FALSE(playlist.isOvalo());
    EXPECT_EQ(playlist.getCuratedBy(), "");
    // The type column was never stored, so getType still falls back to "user".
    EXPECT_EQ(playlist.getType(), "user");
    // An unsigned value of an older writer still reads.
    store->setValue("totalTrackCount", MetadataContainer::LegacyUnsigned{5});
    // The store was written directly again, so the columns are reloaded before the count is read.
    playlist.loadColumns();
    EXPECT_EQ(playlist.get_totalTrackCount(), 5u);
}

TEST_F(PlaylistRecordTest, ManagedPlaylistKeepsUnsavedValuesUntilSaveThenReadsFromTheDatabase)
{
    const auto manager = makeManager();
    {
        Playlist playlist(manager, "p1");
        library.watch(playlist);
        playlist.set_title("Road trip");
        playlist.set_isFollowed(true);
        // Evicts while the playlist is alive and unsaved, to show that a playlist's own values
        // don't depend on the manager's cache.
        evictAll(*manager);
        // Pinned: the manager dropped the store, the playlist did not.
        EXPECT_EQ(playlist.getStringProperty("title"), "Road trip");
        EXPECT_TRUE(playlist.isFollowed());
        // Before save nothing reaches storage: a fresh container over it has no title.
        EXPECT_FALSE(savedRecord(*manager, "p1").hasValue("title"));

        playlist.save();
        EXPECT_EQ(savedRecord(*manager, "p1").getStringValue("title"), "Road trip");
        // Written straight into the store after the save: nothing pins it, so it is not saved and
        // is gone once the manager drops the store.
        playlist.getPropertyStore()->setStringValue("unsaved", "x");
        playlist.save();
        evictAll(*manager);
        // The directly written key was not pinned, so after the second eviction it reads as empty,
        // while values set through setters remain.
        EXPECT_EQ(playlist.getStringProperty("unsaved"), "");
        EXPECT_EQ(playlist.getStringProperty("title"), "Road trip");
        EXPECT_TRUE(playlist.isFollowed());
    }
    // A second object with the same id on the same manager, built after the first is destroyed,
    // reads the title from the saved record.
    Playlist reloaded(manager, "p1");
    EXPECT_EQ(reloaded.get_title(), "Road trip");
    EXPECT_EQ(reloaded.get_id(), "p1");
}

TEST_F(PlaylistRecordTest, SetIdReKeysTheSavedRecord)
{
    const auto manager = makeManager();
    Playlist playlist(manager, "create_temp_1");
    playlist.set_title("New");
    playlist.save();
    ASSERT_TRUE(savedRecord(*manager, "create_temp_1").hasValue("title"));

    // Re-keying purges the record under the old id at once, before any save; the next save writes
    // id and title under the new key.
    playlist.set_id("cloud-7");
    EXPECT_EQ(playlist.get_id(), "cloud-7");
    EXPECT_FALSE(savedRecord(*manager, "create_temp_1").hasValue("id"));
    playlist.save();
    EXPECT_FALSE(savedRecord(*manager, "create_temp_1").hasValue("id"));
    const MetadataContainer moved = savedRecord(*manager, "cloud-7");
    EXPECT_EQ(moved.getStringValue("id"), "cloud-7");
    EXPECT_EQ(moved.getStringValue("title"), "New");
}

// The same id purges the saved record too; the next save must write it again, or the playlist would
// be missing at the next start.
TEST_F(PlaylistRecordTest, SetIdWithTheCurrentIdIsSavedAgain)
{
    const auto manager = makeManager();
    Playlist playlist(manager, "p1");
    playlist.set_title("Kept");
    playlist.save();
    // Evicts before the save, so the title read afterwards can only come from what this save wrote
    // back to storage.
    playlist.set_id("p1");
    EXPECT_FALSE(savedRecord(*manager, "p1").hasValue("id"));
    evictAll(*manager);
    playlist.save();
    EXPECT_EQ(savedRecord(*manager, "p1").getStringValue("title"), "Kept");
}

TEST_F(PlaylistRecordTest, ParsesTrackListTexts)
{
    struct Row {
        const char* text;
        Pairs pairs;
        std::vector<std::string> badEntries;
    };
    // Each row is a text, the pairs it parses to, and the entries logged as bad, in order. Empty
    // text gives no pairs and no error. The empty entry in "a;b,,c;d" is logged with entry "" and
    // skipped. "e1;" keeps an empty track id. An entry with three fields is dropped and logged
    // whole. "bogusEntryId" parses as an ordinary pair.
    const Row rows[] = {
        {"", {}, {}},
        {"e1;t1,e2;t2", {{"e1", "t1"}, {"e2", "t2"}}, {}},
        {"a;b,,c;d", {{"a", "b"}, {"c", "d"}}, {""}},
        {"e1;", {{"e1", ""}}, {}},
        {"e1;t1;x,e2;t2", {{"e2", "t2"}}, {"e1;t1;x"}},
        {"e1;t1,bogusEntryId;t2,e3;t3", {{"e1", "t1"}, {"bogusEntryId", "t2"}, {"e3", "t3"}}, {}},
    };
    for (const Row& row : rows) {
        const auto logs = TestSupport::captureLogs();
        EXPECT_EQ(Playlist::parseTrackList(row.text), row.pairs) << row.text;
        const auto errors = logs->withEvent("errorParsingEntry");
        // The number of logged errors must match the number of bad entries before they are
        // compared by index.
        ASSERT_EQ(errors.size(), row.badEntries.size()) << row.text;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].level, 'E');
            EXPECT_EQ(errors[i].category, "Playlist");
            EXPECT_EQ(errors[i].field("entry"), row.badEntries[i]);
            EXPECT_EQ(errors[i].field("function"), TestSupport::asFieldValue("Playlist::parseTrackList"));
        }
    }
}

TEST_F(PlaylistRecordTest, EntriesLeaveOutPlaceholdersAndFollowTheLocalOverride)
{
    library.add("t1");
    library.add("t2");
    library.add("t3");
    Playlist playlist("p");
    library.watch(playlist);
    playlist.setTrackList("e1;t1,bogusEntryId;t2,e3;t3");
    // getTrackIds takes every pair of the text, including the bogusEntryId one, but getTracks
    // leaves that pair out and renumbers the rest, so t3 gets index 1, not 2.
    EXPECT_EQ(playlist.getTrackIds(), (std::vector<std::string>{"t1", "t2", "t3"}));
    const auto entries = playlist.getTracks();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->index, 0u);
    EXPECT_EQ(entries[0]->entryId, "e1");
    EXPECT_EQ(entries[1]->index, 1u);
    EXPECT_EQ(entries[1]->trackId, "t3");
    EXPECT_EQ(entries[1]->track, library.tracks["t3"]);

    // With the override off, a local text changes nothing: the entries still follow the stored
    // text.
    playlist.setLocalTrackList("e3;t3,e2;t2");
    EXPECT_EQ(trackIdsOf(playlist.getTracks()), (std::vector<std::string>{"t1", "t3"}));
    // With the override on, the entries follow the local text, while getTrackList and getTrackIds
    // still read the stored text: three pairs, t1 t2 t3.
    playlist.setUseLocalTrackList(true);
    EXPECT_EQ(playlist.getActiveTrackListText(), "e3;t3,e2;t2");
    EXPECT_EQ(trackIdsOf(playlist.getTracks()), (std::vector<std::string>{"t3", "t2"}));
    EXPECT_EQ(playlist.getTrackList().size(), 3u);
    EXPECT_EQ(playlist.getTrackIds(), (std::vector<std::string>{"t1", "t2", "t3"}));
    // A stored text changed while the override is on leaves the entries on the local text.
    playlist.setTrackList("e9;t1");
    EXPECT_EQ(trackIdsOf(playlist.getTracks()), (std::vector<std::string>{"t3", "t2"}));
    playlist.setUseLocalTrackList(false);
    // Turning the override off puts the entries back on the stored text, which was changed to
    // "e9;t1" while the override was on.
    EXPECT_EQ(trackIdsOf(playlist.getTracks()), (std::vector<std::string>{"t1"}));
}

TEST_F(PlaylistRecordTest, EntryResolvesAgainstTheLibrary)
{
    // The library holds ML-own with a status, two catalog tracks, and ML-copy, an own copy that
    // holds the catalog id B01; catalog/B02 has no own copy.
    library.add("ML-own", [](Track& t) { t.set_ovaloStatus("OVALO"); });
    library.add("catalog/B01", [](Track& t) { t.set_pexo("B01"); });
    const auto ownCopy = library.addOwnCopy("ML-copy", "B01", "TRUE");
    library.add("catalog/B02", [](Track& t) { t.set_pexo("B02"); });
    struct Row {
        const char* trackId;
        const char* override;
        bool hasTrack;
        const char* resolvedId;
        const char* pexo;
        const char* key;
        const char* isInLibrary;
        bool canAccess;
    };
    // An unknown id has no track and logs noTrackFound; its isInLibrary is "FALSE", or the
    // override as given. catalog/B01 resolves to the own copy, takes the copy's id as key and its
    // "TRUE", unless an override of "FALSE" replaces it. catalog/B02 resolves to itself with an
    // empty key. ML-own resolves to itself but can't be accessed while SetUp's flags are false.
    const Row rows[] = {
        {"unknown", "", false, "", "", "", "FALSE", false},
        {"unknown", "IN_PROGRESS", false, "", "", "", "IN_PROGRESS", false},
        {"ML-own", "", true, "ML-own", "", "", "FALSE", false},
        {"catalog/B01", "", true, "ML-copy", "B01", "ML-copy", "TRUE", true},
        {"catalog/B01", "FALSE", true, "ML-copy", "B01", "ML-copy", "FALSE", true},
        {"catalog/B02", "", true, "catalog/B02", "B02", "", "FALSE", true},
    };
    for (const Row& row : rows) {
        const auto logs = TestSupport::captureLogs();
        PlaylistTrack entry(3, "entry", row.trackId);
        // The constructor already resolves the track (see the entry built after the loop), so its
        // logging is cleared and only refreshTrack's is counted.
        logs->clear();
        entry.refreshTrack(row.override);
        EXPECT_EQ(static_cast<bool>(entry.track), row.hasTrack) << row.trackId;
        if (entry.track) {
            EXPECT_EQ(entry.track->get_id(), row.resolvedId) << row.trackId;
        }
        EXPECT_EQ(entry.get_pexo(), row.pexo) << row.trackId;
        EXPECT_EQ(entry.key, row.key) << row.trackId;
        EXPECT_EQ(entry.isInLibrary, row.isInLibrary) << row.trackId << row.override;
        EXPECT_EQ(entry.get_canAccess(), row.canAccess) << row.trackId;
        // getKey gives the resolved track's id, not the key field: for catalog/B02 the key is ""
        // but getKey is "catalog/B02".
        EXPECT_EQ(entry.getKey(), row.hasTrack ? row.resolvedId : "") << row.trackId;
        EXPECT_EQ(entry.getTrackIds(), row.hasTrack ? std::vector<std::string>{row.resolvedId}
                                                    : std::vector<std::string>()) << row.trackId;
        const auto errors = logs->withEvent("noTrackFound");
        ASSERT_EQ(errors.size(), row.hasTrack ? 0u : 1u) << row.trackId;
        if (!row.hasTrack) {
            EXPECT_EQ(errors[0].level, 'E');
            EXPECT_EQ(errors[0].category, "PlaylistTrack");
            EXPECT_EQ(errors[0].field("trackId"), row.trackId);
            EXPECT_EQ(errors[0].field("function"), TestSupport::asFieldValue("PlaylistTrack::refreshTrack"));
        }
    }
    // Built without refreshTrack, the entry already holds the own copy.
    PlaylistTrack entry(2, "e", "catalog/B01");
    EXPECT_EQ(entry.track, ownCopy);
    const PlaylistTrack::ItemEntry item = entry.toItemEntry();
    EXPECT_EQ(item.index, 2u);
    // The item entry carries the same values as UTF-16 strings.
    EXPECT_EQ(item.pexo, u"B01");
    EXPECT_EQ(item.key, u"ML-copy");
    EXPECT_EQ(item.isInLibrary, u"TRUE");
    EXPECT_EQ(PlaylistTrack::typeName(), "track");
    // The own copy has no status set, so the entry reports "" even though ML-own's entry reports
    // "OVALO".
    EXPECT_EQ(entry.getOvaloStatus(), "");
    EXPECT_EQ(PlaylistTrack(0, "e", "ML-own").getOvaloStatus(), "OVALO");
    EXPECT_EQ(PlaylistTrack(0, "e", "unknown").getSubscriptionStatus(), "");
}

TEST_F(PlaylistRecordTest, CountsAndDownloadValuesUseDistinctLibraryTracks)
{
    const std::string file = tempHome.root() + "/song.mp3";
    // A real file, so the downloaded track's local path points at something on disk.
    std::ofstream(file) << "audio";
    library.add("bought", [&](Track& t) {
        t.set_purchased(true);
        t.set_objectId("obj-bought");
    });
    library.add("uploadedOffline", [](Track& t) { t.set_uploaded(true); });
    library.add("catalog", [](Track&) {});
    library.add("downloaded", [&](Track& t) {
        t.set_purchased(true);
        t.set_objectId("obj-downloaded");
        t.set_downloadStatus("downloaded");
        t.set_localFilePath(file);
    });
    Playlist playlist("p");
    library.watch(playlist);
    // An entry whose track is missing still counts as an entry, and a repeated track gives one
    // entry per position, so there are 5 entries.
    playlist.setTrackList("e1;bought,e2;bought,e3;uploadedOffline,e4;catalog,e5;missing");
    const auto entries = playlist.getTracks();
    ASSERT_EQ(entries.size(), 5u);
    // One track in two positions: two entries.
    EXPECT_EQ(entries[0]->track, entries[1]->track);
    EXPECT_EQ(entries[1]->index, 1u);
    EXPECT_EQ(entries[1]->entryId, "e2");
    // Counts distinct resolved tracks: bought, uploadedOffline and catalog give 3; bought is
    // counted once, and the missing id not at all.
    EXPECT_EQ(playlist.getTrackCount(), 3u);
    // bought (purchased) and uploadedOffline (uploaded) are owned, giving 2; the catalog track is
    // not.
    EXPECT_EQ(playlist.getNumOwnedTracks(), 2u);
    // Only bought has an object id, and its two positions give one id.
    EXPECT_EQ(playlist.getDownloadEligibleObjectIds(), (std::vector<std::string>{"obj-bought"}));
    EXPECT_TRUE(playlist.isDownloadEligible());
    EXPECT_FALSE(playlist.isDownloaded());
    playlist.setTrackList("e1;bought,e6;downloaded");
    // After this list, which holds a track that is purchased, marked downloaded and has an
    // existing local file, the playlist reads as downloaded.
    EXPECT_TRUE(playlist.isDownloaded());
    playlist.setTrackList("e4;catalog");
    EXPECT_FALSE(playlist.isDownloadEligible() || playlist.isDownloaded());
}

TEST_F(PlaylistRecordTest, AccessFlagsAreOnlySet)
{
    // Subscription playback access is granted for the whole test, so a subscription track can make
    // canAccessAnyTracks true.
    Kelvra::CustomerInfo::setSubscriptionPlaybackAccess(true);
    library.add("member", [](Track& t) { t.set_ovaloStatus("NOT_OVALO"); });
    library.add("subscription", [](Track& t) { t.set_isMusicSubscription("SUBSCRIPTION"); });
    library.add("plain", [](Track& t) { t.set_ovaloStatus("OTHER"); });
    Playlist playlist("p");
    library.watch(playlist);
    playlist.setTrackList("e1;member,e2;plain");
    // This list sets isOvalo, leaves isMusicSubscription false, and finds no accessible track.
    playlist.refreshAccessFlags();
    EXPECT_TRUE(playlist.isOvalo());
    EXPECT_FALSE(playlist.isMusicSubscription());
    EXPECT_FALSE(playlist.getBoolProperty("canAccessAnyTracks"));

    playlist.setTrackList("e1;plain,e2;subscription");
    playlist.refreshAccessFlags();
    EXPECT_TRUE(playlist.isOvalo());
    EXPECT_TRUE(playlist.isMusicSubscription());
    EXPECT_TRUE(playlist.getBoolProperty("canAccessAnyTracks"));

    // With only a missing track, both catalog flags stay true from earlier refreshes, but
    // canAccessAnyTracks is recomputed to false.
    playlist.setTrackList("e1;missing");
    playlist.refreshAccessFlags();
    EXPECT_TRUE(playlist.isOvalo() && playlist.isMusicSubscription());
    EXPECT_FALSE(playlist.getBoolProperty("canAccessAnyTracks"));
}

TEST_F(PlaylistRecordTest, CanAccessByTheCatalogFlags)
{
    struct Row {
        bool ovalo, subscription, ovaloAccount, subscriptionAccount, canAccess;
    };
    // With neither catalog flag set, access is granted. An isOvalo playlist needs the ovalo
    // account. A subscription account grants access to a subscription playlist even when it is
    // also isOvalo.
    const Row rows[] = {
        {false, false, false, false, true},
        {true, false, false, false, false},
        {true, false, true, false, true},
        {false, true, false, true, true},
        {true, true, false, true, true},
    };
    for (const Row& row : rows) {
        Kelvra::CustomerInfo::setOvaloAccount(row.ovaloAccount);
        Kelvra::CustomerInfo::setSubscriptionAccount(row.subscriptionAccount);
        Playlist playlist("p");
        playlist.set_isOvalo(row.ovalo);
        playlist.set_isMusicSubscription(row.subscription);
        EXPECT_EQ(playlist.get_canAccess(), row.canAccess) << row.ovalo << row.subscription << row.ovaloAccount;
    }
}

TEST_F(PlaylistRecordTest, StandalonePlaylistReleasesItsCatalogTracksWhenDestroyed)
{
    // A page still holds one of the two catalog tracks.
    const auto heldByPage = library.add("catalog/held");
    library.add("catalog/free");
    {
        Playlist playlist("shared-1");
        library.watch(playlist);
        playlist.keepCatalogTracks({library.tracks["catalog/held"], library.tracks["catalog/free"]});
        // free is kept twice, but the sorted release list below holds each id once.
        playlist.keepCatalogTracks({library.tracks["catalog/free"]});
    }
    std::sort(library.released.begin(), library.released.end());
    EXPECT_EQ(library.released, (std::vector<std::string>{"catalog/free", "catalog/held"}));
    // Release erases a track only when the library holds its last reference: catalog/free goes,
    // catalog/held stays because heldByPage still points at it.
    EXPECT_EQ(library.tracks.count("catalog/free"), 0u);
    EXPECT_EQ(library.tracks.count("catalog/held"), 1u);

    library.released.clear();
    {
        // A playlist with a manager releases nothing when it is destroyed, even for a catalog
        // track it kept.
        Playlist managed(makeManager(), "user-1");
        managed.keepCatalogTracks({heldByPage});
    }
    EXPECT_TRUE(library.released.empty());
}

} // namespace
