/*
 * Tests for MusicLibrary: its track, catalog-track and playlist containers, the indexes behind its
 * lookups, the load from the database, the queue of sync requests that waits for the coordinator,
 * write-back through doUpdate with its published events, and shutdown, dump and clear.
 * MusicLibraryTestAccess files tracks and playlists straight into the private containers under the
 * library's lock. Recording sync services and topic subscriptions write what they are asked into a
 * LibraryJournal, and captured logs show the library's reports. Each test gets a fresh library
 * over an empty folder; a test that needs stored data writes it before initialize, waits for
 * onLoadComplete and then drains the library thread. TearDown clears the global factory and lookup
 * hooks so no later test reaches this library.
 */
#include "library/MusicLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/LibraryTopics.h"
#include "library/MetadataManager.h"
#include "library/Search/IndexObject.h"
#include "library/SyncServices.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

// Reaches the library's private containers, for the cases that no public operation sets up yet.
class MusicLibraryTestAccess {
public:
    // Returns false when a track with the same id is already filed, and then sets blocking, if
    // given, to that track.
    static bool insert(MusicLibrary& library, const boost::shared_ptr<Track>& track,
                       boost::shared_ptr<Track>* blocking = nullptr)
    {
        return library.insertTrack(track, blocking);
    }
    static void addCatalogTrack(MusicLibrary& library, const std::string& key, const boost::shared_ptr<Track>& track)
    {
        // Takes the same lock the library uses, so filing here can't race the library's own
        // threads.
        Foundation::details::ScopedLock guard(library.libraryLock);
        library.catalogTracks[key] = track;
    }
    static void addWeakCatalogTrack(MusicLibrary& library, const boost::shared_ptr<Track>& track)
    {
        Foundation::details::ScopedLock guard(library.libraryLock);
        // Keyed by the track's id; the map holds the track weakly, so the caller's pointer decides
        // how long it stays alive.
        library.weakCatalogTracks[track->get_id()] = track;
    }
    static bool insertPlaylist(MusicLibrary& library, const boost::shared_ptr<Playlist>& playlist)
    {
        return library.insertPlaylist(playlist);
    }
    // What replacing a playlist's id leaves behind.
    static void addReplacedPlaylistId(MusicLibrary& library, const std::string& oldId, const std::string& newId)
    {
        // Builds, under the library's lock, the old-id-to-new-id entry that the id lookup follows.
        Foundation::details::ScopedLock guard(library.libraryLock);
        library.replacedPlaylistIds[oldId] = newId;
    }
    static std::size_t weakCatalogTrackCount(MusicLibrary& library)
    {
        Foundation::details::ScopedLock guard(library.libraryLock);
        return library.weakCatalogTracks.size();
    }
    static std::size_t catalogTrackCount(MusicLibrary& library)
    {
        Foundation::details::ScopedLock guard(library.libraryLock);
        return library.catalogTracks.size();
    }
};

namespace {

using namespace std::chrono_literals;
using TrackPtr = boost::shared_ptr<Track>;
using Tracks = MusicLibrary::Tracks;
using Kelvra::Datastore::AddToLibraryHandler;
using Kelvra::Datastore::SyncCoordinator;
using Kelvra::Datastore::SyncFromHelperHandler;

// Bounds a broken run only.
constexpr auto libraryPatience = 20s;

// What the recording services and subscribers saw, in order.
class LibraryJournal {
public:
    // Notifies after the lock is released, so a waiter that wakes can take the mutex at once.
    void note(const std::string& entry)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_entries.push_back(entry);
        }
        m_changed.notify_all();
    }
    // Returns a copy, so callers can scan it while other threads keep noting.
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    // The entries that begin with one of the words, in order: what one thread noted.
    std::vector<std::string> entriesOf(const std::set<std::string>& firstWords) const
    {
        // The first word is the text before the first space, or the whole entry when it has none;
        // for example "add t1" counts as "add".
        std::vector<std::string> found;
        for (const std::string& entry : entries()) {
            if (firstWords.count(entry.substr(0, entry.find(' '))) != 0)
                found.push_back(entry);
        }
        return found;
    }
    // Returns false if the count isn't reached within libraryPatience.
    bool waitForCount(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, libraryPatience, [&] { return m_entries.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

class RecordingSyncCoordinator : public SyncCoordinator {
public:
    explicit RecordingSyncCoordinator(LibraryJournal& journal)
        : m_journal(journal)
    {
    }
    void start() override { m_journal.note("start"); }
    // Completes every request at once, so the completions show the order of arrival.
    void syncForData(const boost::function<bool()>& condition, const boost::function<void(bool)>& completion) override
    {
        // Evaluates the condition and calls the completion on the caller's thread, before
        // syncForData returns.
        completion(condition());
    }
    void shutdown() override { m_journal.note("shutdown"); }

private:
    LibraryJournal& m_journal;
};

class RecordingAddToLibraryHandler : public AddToLibraryHandler {
public:
    // The library is taken as a reference to the fixture's pointer, so a handler made earlier
    // still sees a library swapped in later.
    RecordingAddToLibraryHandler(LibraryJournal& journal, std::set<std::string> pending, MusicLibrary*& library)
        : m_journal(journal)
        , m_pending(std::move(pending))
        , m_library(library)
    {
    }
    bool hasPendingItem(const Foundation::StringImpl& pexo) override
    {
        const std::string id = Foundation::toUtf8(pexo);
        // The suffix shows whether any track was already filed when the library asked about a
        // pending item.
        const bool inLibrary = m_library && !m_library->getAllTracks().empty();
        m_journal.note("hasPendingItem " + id + (inLibrary ? " (library not empty)" : ""));
        return m_pending.count(id) != 0;
    }
    bool isAdded(const Foundation::StringImpl& pexo) override
    {
        m_journal.note("isAdded " + Foundation::toUtf8(pexo));
        // Nothing is ever reported as already added.
        return false;
    }
    void insertAdded(const Foundation::StringImpl& pexo) override { m_journal.note("insertAdded " + Foundation::toUtf8(pexo)); }
    void removeAdded(const Foundation::StringImpl& pexo) override { m_journal.note("removeAdded " + Foundation::toUtf8(pexo)); }
    void insertAdding(const Foundation::StringImpl& pexo) override
    {
        m_journal.note("insertAdding " + Foundation::toUtf8(pexo));
    }
    void removeAdding(const Foundation::StringImpl& pexo) override
    {
        m_journal.note("removeAdding " + Foundation::toUtf8(pexo));
    }

private:
    LibraryJournal& m_journal;
    std::set<std::string> m_pending;
    MusicLibrary*& m_library;
    IMPLEMENT_REFCOUNTING(RecordingAddToLibraryHandler);
};

// Overrides nothing; it only gives the factory an object with reference counting.
class RecordingSyncFromHelperHandler : public SyncFromHelperHandler {
    IMPLEMENT_REFCOUNTING(RecordingSyncFromHelperHandler);
};

// Renders one event argument for the journal: a string as it is, a set of int32 as "{a,b}", loaded
// item ids as "{kind:id;id;...}", and any other type as "?".
std::string describe(const boost::any& value)
{
    if (const std::string* text = boost::any_cast<std::string>(&value))
        return *text;
    if (const std::set<std::int32_t>* changed = boost::any_cast<std::set<std::int32_t>>(&value)) {
        std::string listed = "{";
        for (std::int32_t property : *changed)
            listed += (listed.size() > 1 ? "," : "") + std::to_string(property);
        return listed + "}";
    }
    if (const Kelvra::Search::LoadedItemIds* loaded = boost::any_cast<Kelvra::Search::LoadedItemIds>(&value)) {
        std::string listed = "{";
        for (const auto& [kind, ids] : *loaded) {
            listed += std::to_string(kind) + ":";
            for (const std::string& id : ids)
                listed += id + ";";
        }
        return listed + "}";
    }
    return "?";
}

class MusicLibraryTest : public TestSupport::TempHomeTest {
protected:
    // The library is created but not initialized, so nothing is loaded until a test calls
    // initialize.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        directory = Foundation::toWide(tempHome.root() + "/library");
        library = boost::make_shared<MusicLibrary>(directory);
        libraryForHandler = library.get();
    }
    // Clears the global sync factory and both track lookups, and drops the subscriptions, so a
    // later test can't reach this library or this journal.
    void TearDown() override
    {
        Kelvra::Datastore::setSyncServiceFactory({});
        Kelvra::setTrackLookup(nullptr);
        Kelvra::setLibraryTracksByPexoLookup(nullptr);
        subscriptions.clear();
    }

    // Sync services that note what they are asked into the journal.
    void installRecordingServices(std::set<std::string> pendingPexos = {})
    {
        Kelvra::Datastore::SyncServiceFactory factory;
        factory.makeSyncCoordinator = [this] { return boost::make_shared<RecordingSyncCoordinator>(journal); };
        // Each handler the library makes notes the thread id it was made for, before any of its
        // calls.
        factory.makeAddToLibraryHandler = [this, pendingPexos](int threadId) {
            journal.note("handler for thread " + std::to_string(threadId));
            return CefRefPtr<AddToLibraryHandler>(
                new RecordingAddToLibraryHandler(journal, pendingPexos, libraryForHandler));
        };
        factory.makeSyncFromHelperHandler = [] {
            return CefRefPtr<SyncFromHelperHandler>(new RecordingSyncFromHelperHandler);
        };
        Kelvra::Datastore::setSyncServiceFactory(factory);
    }

    // Notes "<label> <arguments>" for every publish on the topic.
    void recordTopic(const std::string& topic, const std::string& label)
    {
        // Callbacks run on the default event thread; the connection is kept in subscriptions so
        // the topic stays recorded until TearDown.
        subscriptions.push_back(Kelvra::Event::subscribeOnThread(
            topic,
            [this, label](const Kelvra::Event::Arguments& arguments) {
                std::string entry = label;
                for (const boost::any& argument : arguments)
                    entry += " " + describe(argument);
                journal.note(entry);
            },
            Kelvra::Event::DEFAULT_THREAD));
    }

    // Tracks written through the real records into the library's database, which is closed again.
    void storeTracks(const std::vector<std::pair<std::string, std::string>>& idsAndNames)
    {
        // A separate manager over the same folder writes the records; it is released when the
        // function returns, before the library opens the database.
        const auto manager = boost::make_shared<MetadataManager>(directory);
        for (const auto& [id, name] : idsAndNames) {
            Track track(manager, id);
            track.set_name(name);
            track.set_genre("Jazz");
            // Commit through a track that has a manager is what writes the record.
            track.commit();
        }
    }

    // Playlists (id, title, catalog id) written through the real records, the database closed again.
    void storeLibraryPlaylists(const std::vector<std::array<std::string, 3>>& playlists)
    {
        const auto manager = boost::make_shared<MetadataManager>(directory);
        for (const auto& [id, title, pexo] : playlists) {
            Playlist playlist(manager, id);
            playlist.set_title(title);
            playlist.set_pexo(pexo);
            playlist.save();
        }
    }

    boost::shared_ptr<Playlist> insertLibraryPlaylist(const std::string& id, const std::string& title,
                                                      const std::string& pexo = std::string())
    {
        // The playlist has no manager and is filed straight into the containers, so nothing about
        // it reaches the database.
        auto playlist = boost::make_shared<Playlist>(id);
        playlist->set_title(title);
        playlist->set_pexo(pexo);
        EXPECT_TRUE(MusicLibraryTestAccess::insertPlaylist(*library, playlist));
        return playlist;
    }

    static std::vector<std::string> playlistIdsOf(const MusicLibrary::Playlists& playlists)
    {
        std::vector<std::string> ids;
        for (const auto& playlist : playlists)
            ids.push_back(playlist->get_id());
        return ids;
    }

    void initializeAndWaitForLoad()
    {
        library->initialize();
        // Fails the test unless the load's onLoadComplete log entry appears within
        // libraryPatience.
        ASSERT_TRUE(logs->waitForEvent("onLoadComplete", 1, libraryPatience));
    }

    // Runs a task on the library's thread and waits for it, so that what was posted before has run.
    void drainLibraryThread()
    {
        std::promise<void> done;
        // Because the library thread runs its tasks in the order they were posted, this task's
        // completion means every earlier task has run.
        Kelvra::Event::Dispatcher::post(Kelvra::Event::MUSIC_LIBRARY_THREAD,
                                        Kelvra::Event::Task([&done] { done.set_value(); }));
        ASSERT_EQ(done.get_future().wait_for(libraryPatience), std::future_status::ready);
    }

    TrackPtr makeTrack(const std::string& id, const std::map<std::string, std::string>& text = {},
                       bool uploaded = false)
    {
        auto track = boost::make_shared<Track>(id);
        // Maps each column name to its setter; an unknown name throws logic_error, so a misspelt
        // column fails the test instead of being skipped.
        for (const auto& [column, value] : text) {
            if (column == "pexo")
                track->set_pexo(value);
            else if (column == "objectId")
                track->set_objectId(value);
            else if (column == "path")
                track->set_localFilePath(value);
            else if (column == "genre")
                track->set_genre(value);
            else if (column == "albumGenre")
                track->set_albumPrimaryGenre(value);
            else if (column == "album")
                track->set_albumName(value);
            else if (column == "sortAlbum")
                track->set_sortAlbumName(value);
            else if (column == "albumArtist")
                track->set_albumArtistName(value);
            else if (column == "sortAlbumArtist")
                track->set_sortAlbumArtistName(value);
            else if (column == "artistPexo")
                track->set_artistPexo(value);
            else if (column == "albumArtistPexo")
                track->set_albumArtistPexo(value);
            else if (column == "albumPexo")
                track->set_albumPexo(value);
            else if (column == "name")
                track->set_name(value);
            else
                throw std::logic_error("unknown column " + column);
        }
        // The uploaded flag is set on every made track, false by default, before the commit.
        track->set_uploaded(uploaded);
        track->commit();
        return track;
    }

    TrackPtr insert(const std::string& id, const std::map<std::string, std::string>& text = {}, bool uploaded = false)
    {
        TrackPtr track = makeTrack(id, text, uploaded);
        // Filed through the private insert, with no load or doUpdate involved.
        EXPECT_TRUE(MusicLibraryTestAccess::insert(*library, track));
        return track;
    }

    static std::vector<std::string> idsOf(const Tracks& tracks)
    {
        std::vector<std::string> ids;
        for (const TrackPtr& track : tracks)
            ids.push_back(track->get_id());
        return ids;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    Foundation::StringImpl directory;
    boost::shared_ptr<MusicLibrary> library;
    MusicLibrary* libraryForHandler = nullptr;
    LibraryJournal journal;
    // Connections to the recorded topics, kept alive until TearDown clears them.
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> subscriptions;
};

// ---- The object and its containers ----

TEST_F(MusicLibraryTest, InstanceFromTwoThreadsIsOneLibraryOverTheLibraryFolder)
{
    // The library directory that instance() uses comes from the storage locations, which must be
    // set up first.
    ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
    std::atomic<bool> go{false};
    MusicLibrary* seen[2] = {nullptr, nullptr};
    // Both threads spin until go is set, so their first calls to instance() overlap as closely as
    // the test can arrange.
    std::thread first([&] {
        while (!go) {
        }
        seen[0] = MusicLibrary::instance();
    });
    std::thread second([&] {
        while (!go) {
        }
        seen[1] = MusicLibrary::instance();
    });
    go = true;
    first.join();
    second.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], MusicLibrary::instance());
    // The shared library sits over the storage locations' library directory.
    EXPECT_EQ(seen[0]->getLibraryDirectory(), Kelvra::Storage::getLibraryDirectory().toStdU16String());
    // Nothing is opened or loaded by it.
    EXPECT_FALSE(seen[0]->getMetadataManager());
    EXPECT_TRUE(seen[0]->getAllTracks().empty());
}

TEST_F(MusicLibraryTest, ADuplicateIdKeepsTheFirstTrack)
{
    const TrackPtr first = insert("t1", {{"name", "First"}});
    const TrackPtr second = makeTrack("t1", {{"name", "Second"}});
    TrackPtr blocking;
    // The second track under "t1" is refused and the first track is reported as the blocker.
    EXPECT_FALSE(MusicLibraryTestAccess::insert(*library, second, &blocking));
    EXPECT_EQ(blocking, first);
    EXPECT_EQ(library->getAllTracks(), Tracks{first});
    EXPECT_EQ(library->getTrackById("t1"), first);
}

TEST_F(MusicLibraryTest, EqualKeysKeepTheOrderOfInsertion)
{
    // Three tracks with equal catalog id, object id and album, filed in the order t3, t1, t2.
    for (const char* id : {"t3", "t1", "t2"})
        insert(id, {{"pexo", "B0SAME"}, {"objectId", "o-same"}, {"album", "Kind of Blue"}});
    EXPECT_EQ(idsOf(library->getLibraryTracksByPexo("B0SAME")), (std::vector<std::string>{"t3", "t1", "t2"}));
    // Among tracks with an equal object id, the first one filed is returned.
    EXPECT_EQ(library->getTrackByObjectId("o-same")->get_id(), "t3");
    // Equal album values give one album id, so the count is 1.
    EXPECT_EQ(library->getAlbumCount(), 1);
}

TEST_F(MusicLibraryTest, AnUnsavedAlbumChangeStaysUnderTheOldAlbumId)
{
    const TrackPtr track = insert("t1", {{"album", "Old Album"}, {"sortAlbumArtist", "ARTIST"}});
    // The album id is taken from the track's live values, so renaming the album changes it at
    // once.
    const std::uint32_t oldId = track->get_albumId();
    track->set_albumName("New Album");
    ASSERT_NE(track->get_albumId(), oldId);
    const std::vector<MusicLibrary::AlbumTitle> titles = library->getAlbumTitles();
    ASSERT_EQ(titles.size(), 1u);
    // The album titles still come from the index, which keeps the old id until the track is handed
    // back through doUpdate.
    EXPECT_EQ(titles[0].albumId, oldId);
    // The current album id is the track's own.
    EXPECT_EQ(library->getTrackAlbumId("t1"), track->get_albumId());
}

// Indexes keyed on live values lose their order when a caller changes a track before handing it back.
TEST_F(MusicLibraryTest, ATrackChangedBeforeItsUpdateLeavesTheIndexesIntact)
{
    for (const char* id : {"a", "b", "c", "d"})
        insert(id, {{"objectId", std::string("o-") + id}, {"genre", std::string("G") + id}});
    const TrackPtr b = library->getTrackById("b");
    // Both indexed values change on the live object without telling the library.
    b->set_objectId("o-z");
    b->set_genre("Gz");
    // The others are found where they were; the changed track only once it is handed back.
    for (const char* id : {"a", "c", "d"}) {
        ASSERT_TRUE(library->getTrackByObjectId(std::string("o-") + id)) << id;
        EXPECT_EQ(library->getTrackByObjectId(std::string("o-") + id)->get_id(), id);
    }
    // The index still files b under "o-b", but the range check compares the live value "o-z",
    // drops b and logs equal_rangeFailed with both values.
    EXPECT_FALSE(library->getTrackByObjectId("o-b"));
    EXPECT_FALSE(library->getTrackByObjectId("o-z"));
    const auto mismatch = logs->withEvent("equal_rangeFailed");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field("objectId"), "o-b");
    EXPECT_EQ(mismatch[0].field("incorrectObjectId"), "o-z");

    // Handing b back refiles it under its current values.
    library->doUpdate(b, false);
    EXPECT_EQ(library->getTrackByObjectId("o-z"), b);
    // The genre list now has "Gz", and b's old genre "Gb" is gone.
    EXPECT_EQ(library->getGenres(), (std::set<std::string>{"Ga", "Gc", "Gd", "Gz"}));
}

// ---- Lookups ----

TEST_F(MusicLibraryTest, TwoTracksWithOneObjectIdGiveTheFirstAndOneReport)
{
    insert("t1", {{"objectId", "obj"}});
    insert("t2", {{"objectId", "obj"}});
    // The first filed track wins, and this lookup logs one multipleTracksWithObjectId report.
    EXPECT_EQ(library->getTrackByObjectId("obj")->get_id(), "t1");
    EXPECT_EQ(logs->withEvent("multipleTracksWithObjectId").size(), 1u);
    EXPECT_EQ(logs->withEvent("multipleTracksWithObjectId")[0].field("objectId"), "obj");
    // A lookup that finds nothing adds no report.
    EXPECT_FALSE(library->getTrackByObjectId("none"));
    EXPECT_EQ(logs->withEvent("multipleTracksWithObjectId").size(), 1u);
}

// A weakly held catalog track whose owners are all gone leaves no entry behind when it is released.
TEST_F(MusicLibraryTest, ReleasingACatalogTrackDropsItsEntryWhenAtMostOneOwnerIsLeft)
{
    TrackPtr held = boost::make_shared<Track>("subscription/B0HELD");
    TrackPtr gone = boost::make_shared<Track>("subscription/B0GONE");
    // Both tracks are filed weakly, keyed by their ids.
    library->storeCatalogTracks({held, gone});
    const TrackPtr secondOwner = held;
    gone.reset();
    // "held" still has two owners, so its entry stays; "gone" has expired, so its entry goes, and
    // an unknown id is ignored.
    library->releaseCatalogTrack("subscription/B0HELD");
    library->releaseCatalogTrack("subscription/B0GONE");
    library->releaseCatalogTrack("subscription/B0NEVER");
    EXPECT_EQ(MusicLibraryTestAccess::weakCatalogTrackCount(*library), 1u);
    EXPECT_EQ(library->findCatalogTrack("subscription/B0HELD"), held);
    // Now secondOwner is the only owner, which is at most one, so the release removes the entry
    // even though the track is still alive.
    held.reset();
    library->releaseCatalogTrack("subscription/B0HELD");
    EXPECT_EQ(MusicLibraryTestAccess::weakCatalogTrackCount(*library), 0u);
}

TEST_F(MusicLibraryTest, CatalogTracksAreFoundByIdWhileAliveAndOnlyOwnedOnesByPexo)
{
    const TrackPtr library1 = insert("t1");
    const TrackPtr owned = makeTrack("ML-subscription/B0OWN");
    // The owned map is keyed by makeCatalogTrackKey(true, catalog id) rather than by the track's
    // id.
    MusicLibraryTestAccess::addCatalogTrack(*library, makeCatalogTrackKey(true, "B0OWN"), owned);
    TrackPtr weak = makeTrack("subscription/B0WEAK");
    MusicLibraryTestAccess::addWeakCatalogTrack(*library, weak);

    EXPECT_EQ(library->getTrackById("t1"), library1);
    // The id lookup also finds owned catalog tracks and live weak ones.
    EXPECT_EQ(library->getTrackById("ML-subscription/B0OWN"), owned);
    EXPECT_EQ(library->getTrackById("subscription/B0WEAK"), weak);
    // findTrackById searches only the library's own tracks.
    EXPECT_FALSE(library->findTrackById("subscription/B0WEAK"));
    EXPECT_EQ(library->getCatalogTrackByPexo("B0OWN"), owned);
    // The catalog-id lookup covers only owned catalog tracks, not weak ones.
    EXPECT_FALSE(library->getCatalogTrackByPexo("B0WEAK"));

    weak.reset();
    // Once the last owner drops the weak track, the id lookup finds nothing.
    EXPECT_FALSE(library->getTrackById("subscription/B0WEAK"));
}

TEST_F(MusicLibraryTest, TracksByPexoLeaveUploadedTracksOut)
{
    insert("bought", {{"pexo", "B0P"}});
    insert("uploaded", {{"pexo", "B0P"}}, true);
    insert("other", {{"pexo", "B0Q"}});
    // The uploaded track's catalog id is left out of this index, so "B0P" returns only the bought
    // track.
    EXPECT_EQ(idsOf(library->getLibraryTracksByPexo("B0P")), std::vector<std::string>{"bought"});
    EXPECT_TRUE(library->getLibraryTracksByPexo("B0NONE").empty());
    // The uploaded track sits under the empty key, and its own catalog id tells it apart there.
    EXPECT_TRUE(library->getLibraryTracksByPexo("").empty());
    // Looking up the empty key logs exactly one equal_rangeFailed report, which names the uploaded
    // track's live catalog id.
    const auto mismatch = logs->withEvent("equal_rangeFailed");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].field("incorrectPexo"), "B0P");
}

TEST_F(MusicLibraryTest, PathsCompareExactlyAsTheFileSystemDoes)
{
    const TrackPtr lower = insert("lower", {{"path", "/music/a/song.mp3"}, {"objectId", "cloud"}});
    const TrackPtr upper = insert("upper", {{"path", "/music/A/Song.mp3"}});
    // The device flags are set after filing, so the local-only query reads the live flags.
    upper->set_isDevice(true);
    const TrackPtr local = insert("local", {{"path", "/music/a/song.mp3"}});
    local->set_isDevice(true);
    lower->set_isDevice(true);

    const struct {
        const char* path;
        std::vector<std::string> all;
        std::vector<std::string> localOnly;
    } cases[] = {
        {"/music/a/song.mp3", {"lower", "local"}, {"local"}},
        {"/music/A/Song.mp3", {"upper"}, {"upper"}},
        {"/music/a/Song.mp3", {}, {}},
        {"\\music\\a\\song.mp3", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(idsOf(library->getLibraryTrackByFilepath(Foundation::toWide(c.path))), c.all) << c.path;
        EXPECT_EQ(idsOf(library->getLocalOnlyTracksByFilepath(Foundation::toWide(c.path))), c.localOnly) << c.path;
    }
}

TEST_F(MusicLibraryTest, APropertyQueryNarrowsEntryByEntry)
{
    const struct {
        const char* id;
        bool cloud;
        bool device;
    } tracks[] = {{"cloudOnly", true, false}, {"both", true, true}, {"deviceOnly", false, true}, {"neither", false, false}};
    for (const auto& t : tracks) {
        const TrackPtr track = insert(t.id);
        // The flags are set on the live objects after filing, and the query reads them from there.
        track->set_isCloud(t.cloud);
        track->set_isDevice(t.device);
    }
    const auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Each entry narrows the result left by the one before it, so this keeps only tracks that are
    // on the cloud and not on a device.
    EXPECT_EQ(idsOf(library->findTracksByProperties({{"isCloud", true}, {"isDevice", false}})),
              std::vector<std::string>{"cloudOnly"});
    EXPECT_EQ(sorted(idsOf(library->getCloudTracks())), (std::vector<std::string>{"both", "cloudOnly"}));
    EXPECT_EQ(sorted(idsOf(library->getDeviceTracks())), (std::vector<std::string>{"both", "deviceOnly"}));
    // An empty query returns nothing rather than every track.
    EXPECT_TRUE(library->findTracksByProperties({}).empty());
    // An unknown property name throws runtime_error once the query reaches that entry.
    EXPECT_THROW(library->findTracksByProperties({{"isCloud", true}, {"noSuchProperty", true}}), std::runtime_error);
    // An empty result ends the query before a later entry is looked at.
    EXPECT_TRUE(library->findTracksByProperties({{"id", std::string("absent")}, {"noSuchProperty", true}}).empty());
    // The lock was freed on the way out.
    std::thread other([&] { EXPECT_EQ(library->getAllTracks().size(), 4u); });
    // The query that threw must not have left the library lock held; if it had, this thread's call
    // would block.
    other.join();
}

TEST_F(MusicLibraryTest, DistinctValuesKeepTheEmptyOneAndCase)
{
    std::locale::global(std::locale::classic());
    insert("t1", {{"genre", "Rock"}, {"albumGenre", "Pop"}, {"pexo", "B01"}});
    insert("t2", {{"genre", "rock"}, {"albumGenre", "Pop"}, {"pexo", "B02"}});
    insert("t3", {{"genre", "Jazz"}, {"pexo", "B01"}});
    const TrackPtr noGenre = insert("t4");
    noGenre->set_genre("");
    // The setter stores its placeholder for an empty text; a record can still hold an empty genre.
    noGenre->setStringProperty("genre", "");
    // "Rock" and "rock" are kept apart, and the track with an empty genre shows up as
    // Track::unknown.
    EXPECT_EQ(library->getGenres(), (std::set<std::string>{"Jazz", "Rock", Track::unknown, "rock"}));
    // t3 has no album genre, so Track::unknown is listed.
    EXPECT_EQ(library->getAlbumGenres(), (std::set<std::string>{"Pop", Track::unknown}));
    // A null filter returns every catalog id, including t4's empty one.
    EXPECT_EQ(library->getTrackPexosWhere(nullptr), (std::set<std::string>{"", "B01", "B02"}));
    EXPECT_EQ(library->getTrackPexosWhere([](const std::string& pexo) { return pexo == "B02"; }),
              std::set<std::string>{"B02"});
    EXPECT_EQ(library->getTrackIdsWhere([](const std::string& id) { return id != "t2"; }),
              (std::set<std::string>{"t1", "t3", "t4"}));
}

TEST_F(MusicLibraryTest, CountsTitlesAndAlbumArtists)
{
    EXPECT_EQ(library->getAlbumCount(), 0);
    EXPECT_TRUE(library->getAlbumTitles().empty());
    // The timer still reports.
    bool timed = false;
    // The empty library still logs getAlbumTitles's timing line.
    for (const TestSupport::LogEntry& entry : logs->entries())
        timed = timed || entry.line.find("getAlbumTitles completed in") != std::string::npos;
    EXPECT_TRUE(timed);

    const std::map<std::string, std::string> zebra = {{"album", "Zebra"}, {"sortAlbum", "ZEBRA"},
        {"albumArtist", "Band"}, {"sortAlbumArtist", "BAND"}, {"albumPexo", "B0Z"}, {"artistPexo", "B0TRACKARTIST"},
        {"albumArtistPexo", "B0ALBUMARTIST"}};
    std::map<std::string, std::string> apple = zebra;
    apple["album"] = "Apple";
    apple["sortAlbum"] = "APPLE";
    apple["albumPexo"] = "B0A";
    std::map<std::string, std::string> solo = {{"album", "Solo"}, {"sortAlbum", "SOLO"}, {"albumArtist", "Alone"},
        {"sortAlbumArtist", "ALONE"}, {"artistPexo", "B0SOLO"}};
    // Zebra has two tracks and Apple shares its album artist, so there are three albums under two
    // album artists.
    insert("z1", zebra);
    insert("z2", zebra);
    insert("a1", apple);
    insert("s1", solo);

    EXPECT_EQ(library->getAlbumCount(), 3);
    EXPECT_EQ(library->getArtistCount(), 2);
    const std::vector<MusicLibrary::AlbumTitle> titles = library->getAlbumTitles();
    ASSERT_EQ(titles.size(), 3u);
    // Titles are sorted by the sort album name: APPLE, SOLO, then ZEBRA.
    EXPECT_EQ(titles[0].sortAlbumName, "APPLE");
    EXPECT_EQ(titles[0].albumName, "Apple");
    EXPECT_EQ(titles[0].albumArtistName, "Band");
    EXPECT_EQ(titles[0].albumPexo, "B0A");
    // Each title carries the album id its tracks report.
    EXPECT_EQ(titles[0].albumId, library->getTrackAlbumId("a1"));
    EXPECT_EQ(titles[1].sortAlbumName, "SOLO");
    EXPECT_EQ(titles[2].sortAlbumName, "ZEBRA");

    const std::vector<MusicLibrary::AlbumArtist> artists = library->getAlbumArtistList();
    ASSERT_EQ(artists.size(), 2u);
    // Album artists are sorted by their sort name, ALONE before BAND.
    EXPECT_EQ(artists[0].sortAlbumArtistName, "ALONE");
    EXPECT_EQ(artists[0].albumArtistName, "Alone");
    EXPECT_EQ(artists[1].sortAlbumArtistName, "BAND");
    // The track artist's id, not the album artist's.
    EXPECT_EQ(artists[1].artistPexo, "B0TRACKARTIST");
    EXPECT_EQ(library->getTrackSortAlbumArtist("z1"), "BAND");
    // An unknown track id gives an empty sort album artist and an album id of 0.
    EXPECT_EQ(library->getTrackSortAlbumArtist("absent"), "");
    EXPECT_EQ(library->getTrackAlbumId("absent"), 0u);
}

TEST_F(MusicLibraryTest, PlaylistLookupsByIdPexoAndTitle)
{
    const auto mix = insertLibraryPlaylist("p3", "Mix", "B0PL");
    // A second playlist with the same title and catalog id, filed after p3.
    const auto mixAgain = insertLibraryPlaylist("p1", "Mix", "B0PL");
    const auto solo = insertLibraryPlaylist("p2", "Solo");
    // A second playlist under a present id is not filed.
    EXPECT_FALSE(MusicLibraryTestAccess::insertPlaylist(*library, boost::make_shared<Playlist>("p2")));

    // The refused duplicate left the first "p2" in place.
    EXPECT_EQ(library->getPlaylistById("p2"), solo);
    EXPECT_FALSE(library->getPlaylistById("absent"));
    EXPECT_EQ(library->getAllPlaylists().size(), 3u);
    const struct {
        const char* key;
        std::vector<std::string> byPexo;
        std::vector<std::string> byTitle;
    } cases[] = {
        // Equal keys in the order the playlists were filed.
        {"B0PL", {"p3", "p1"}, {}},
        {"Mix", {}, {"p3", "p1"}},
        {"Solo", {}, {"p2"}},
        {"", {"p2"}, {}},
        {"mix", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(playlistIdsOf(library->getPlaylistsByPexo(c.key)), c.byPexo) << c.key;
        EXPECT_EQ(playlistIdsOf(library->getPlaylistsByTitle(c.key)), c.byTitle) << c.key;
    }
    // Nothing changed after filing, so no range check failed.
    EXPECT_TRUE(logs->withEvent("equal_rangeFailed").empty());
    // A null filter returns every id.
    EXPECT_EQ(library->getPlaylistIdsWhere(nullptr), (std::set<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(library->getPlaylistIdsWhere([](const std::string& id) { return id != "p1"; }),
              (std::set<std::string>{"p2", "p3"}));
}

// The indexes keep the values the playlist had when it was filed; a range checks each one's live value.
TEST_F(MusicLibraryTest, APlaylistChangedInPlaceIsReportedAndLeftOutOfItsOldRange)
{
    const auto first = insertLibraryPlaylist("p1", "Road Trip", "B0OLD");
    insertLibraryPlaylist("p2", "Road Trip", "B0OLD");
    // Both indexed values change in place; the library is never told.
    first->set_title("Renamed");
    first->set_pexo("B0NEW");

    // The stale entry for p1 is dropped from the "Road Trip" range because its live title is now
    // "Renamed".
    EXPECT_EQ(playlistIdsOf(library->getPlaylistsByTitle("Road Trip")), std::vector<std::string>{"p2"});
    EXPECT_EQ(playlistIdsOf(library->getPlaylistsByPexo("B0OLD")), std::vector<std::string>{"p2"});
    // The new title was never filed, so that lookup finds nothing and reports nothing.
    EXPECT_TRUE(library->getPlaylistsByTitle("Renamed").empty());
    const auto mismatch = logs->withEvent("equal_rangeFailed");
    // Each lookup whose range held p1 logs one report, in the order of the calls: title first,
    // then catalog id.
    ASSERT_EQ(mismatch.size(), 2u);
    EXPECT_EQ(mismatch[0].field("playlistTitle"), "Road Trip");
    EXPECT_EQ(mismatch[0].field("incorrectPlaylistTitle"), "Renamed");
    EXPECT_EQ(mismatch[1].field("playlistPexo"), "B0OLD");
    EXPECT_EQ(mismatch[1].field("incorrectPlaylistPexo"), "B0NEW");
    EXPECT_EQ(mismatch[1].category, "MusicLibrary");
}

TEST_F(MusicLibraryTest, AReplacedPlaylistIdIsFollowedOneStep)
{
    const auto middle = insertLibraryPlaylist("middle", "Middle");
    const auto newest = insertLibraryPlaylist("newest", "Newest");
    MusicLibraryTestAccess::addReplacedPlaylistId(*library, "oldest", "middle");
    MusicLibraryTestAccess::addReplacedPlaylistId(*library, "middle", "newest");
    MusicLibraryTestAccess::addReplacedPlaylistId(*library, "gone", "absent");
    // "oldest" leads to "middle" and no further, even though "middle" itself was replaced by
    // "newest".
    EXPECT_EQ(library->getPlaylistById("oldest"), middle);
    EXPECT_EQ(library->getPlaylistById("middle"), newest);
    EXPECT_EQ(library->getPlaylistById("newest"), newest);
    // A replacement id that names no playlist gives a null result.
    EXPECT_FALSE(library->getPlaylistById("gone"));
    // Only the id lookup translates.
    EXPECT_EQ(library->getPlaylistIdsWhere(nullptr), (std::set<std::string>{"middle", "newest"}));
}

// ---- Loading ----

TEST_F(MusicLibraryTest, TheLoadFillsTracksAndCatalogTracksAndReportsTheLoadedIds)
{
    installRecordingServices();
    storeTracks({{"t1", "One"}, {"t2", "Two"}, {"ML-subscription/B0CAT", "Catalog"}});
    {
        // A key with no id after the prefix.
        ValueStorage storage(directory);
        // A key with nothing after the prefix and a one-byte body; the load must skip it, as the
        // two-track count shows.
        ASSERT_TRUE(storage.writeBuf("track.", std::vector<char>{'x'}));
    }
    recordTopic(Kelvra::makeSearchIndexUpdateTopic(), "index");
    initializeAndWaitForLoad();
    drainLibraryThread();

    // The catalog track under "ML-subscription/" isn't counted among the library's tracks.
    EXPECT_EQ(idsOf(library->getAllTracks()).size(), 2u);
    EXPECT_EQ(library->findTrackById("t1")->get_name(), "One");
    EXPECT_EQ(library->findTrackById("t2")->get_name(), "Two");
    EXPECT_FALSE(library->findTrackById("ML-subscription/B0CAT"));
    // The load files it as an owned catalog track, which the id and catalog-id lookups both reach.
    EXPECT_EQ(library->getTrackById("ML-subscription/B0CAT")->get_name(), "Catalog");
    EXPECT_EQ(library->getCatalogTrackByPexo("B0CAT")->get_name(), "Catalog");
    EXPECT_EQ(MusicLibraryTestAccess::catalogTrackCount(*library), 1u);
    // The records find their tracks through the library.
    EXPECT_EQ(Kelvra::lookUpTrack("t2"), library->findTrackById("t2"));

    // Waits for the handler, the start and the one index publish.
    ASSERT_TRUE(journal.waitForCount(3));
    // The add-to-library handler is made before the coordinator starts.
    EXPECT_EQ(journal.entriesOf({"handler", "start"}), (std::vector<std::string>{"handler for thread 105", "start"}));
    // A single publish lists both track ids under one kind and ends with "LevelDB"; the catalog
    // track isn't listed.
    EXPECT_EQ(journal.entriesOf({"index"}), std::vector<std::string>{"index {13:t1;t2;} LevelDB"});
    const auto loaded = logs->withEvent("onLoadComplete");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].category, "MusicLibrary");
    // The logged track count leaves out the catalog track.
    EXPECT_NE(loaded[0].line.find("numTracks: = 2"), std::string::npos) << loaded[0].line;
}

// The load reads the records from the last to the first but files the tracks in key order, the order
// tracks with an equal index key keep.
TEST_F(MusicLibraryTest, TheLoadFilesTracksWithAnEqualKeyInIdOrder)
{
    installRecordingServices();
    {
        const auto manager = boost::make_shared<MetadataManager>(directory);
        // Records are written in the order t3, t1, t2, but their keys sort as t1, t2, t3.
        for (const char* id : {"t3", "t1", "t2"}) {
            Track track(manager, id);
            track.set_pexo("B0SAME");
            track.commit();
        }
    }
    initializeAndWaitForLoad();
    drainLibraryThread();
    // Tracks with an equal catalog id come back in key order, not in the order the records were
    // written or read.
    EXPECT_EQ(idsOf(library->getLibraryTracksByPexo("B0SAME")), (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST_F(MusicLibraryTest, TheLoadFillsPlaylistsAndReportsThemBesideTheTracks)
{
    // No sync services are installed here, so the journal only gets index publishes.
    storeTracks({{"t1", "One"}});
    {
        const auto manager = boost::make_shared<MetadataManager>(directory);
        Track bought(manager, "t2");
        bought.set_pexo("B0BOUGHT");
        bought.commit();
    }
    storeLibraryPlaylists({{"p1", "Morning", "B0PL1"}, {"p2", "Evening", ""}});
    {
        ValueStorage storage(directory);
        // A playlist key with no id after its prefix, which the load must skip.
        ASSERT_TRUE(storage.writeBuf("playlist.", std::vector<char>{'x'}));
    }
    recordTopic(Kelvra::makeSearchIndexUpdateTopic(), "index");
    initializeAndWaitForLoad();
    drainLibraryThread();

    EXPECT_EQ(library->getAllPlaylists().size(), 2u);
    ASSERT_TRUE(library->getPlaylistById("p1"));
    EXPECT_EQ(library->getPlaylistById("p1")->get_title(), "Morning");
    EXPECT_EQ(playlistIdsOf(library->getPlaylistsByPexo("B0PL1")), std::vector<std::string>{"p1"});
    EXPECT_EQ(playlistIdsOf(library->getPlaylistsByTitle("Evening")), std::vector<std::string>{"p2"});
    ASSERT_TRUE(journal.waitForCount(1));
    // One publish lists playlists and tracks together, each under its own kind.
    EXPECT_EQ(journal.entriesOf({"index"}), std::vector<std::string>{"index {8:p1;p2;13:t1;t2;} LevelDB"});
    // Playlists aren't counted as tracks.
    EXPECT_NE(logs->withEvent("onLoadComplete")[0].line.find("numTracks: = 2"), std::string::npos);

    // The playlist entries find the library's tracks of a catalog id through the library.
    EXPECT_EQ(Kelvra::lookUpLibraryTracksByPexo("B0BOUGHT"), library->getLibraryTracksByPexo("B0BOUGHT"));
    // The hook installed by the load finds t2 through the library.
    EXPECT_EQ(Kelvra::lookUpLibraryTracksByPexo("B0BOUGHT").size(), 1u);
    // A library that is gone answers nothing.
    library->release();
    // Once the library is released and destroyed, both global lookups return empty results.
    library.reset();
    EXPECT_TRUE(Kelvra::lookUpLibraryTracksByPexo("B0BOUGHT").empty());
    EXPECT_FALSE(Kelvra::lookUpTrack("t1"));
}

TEST_F(MusicLibraryTest, AnEmptyDatabaseReportsNoIdsAndStillStartsTheCoordinator)
{
    installRecordingServices();
    recordTopic(Kelvra::makeSearchIndexUpdateTopic(), "index");
    initializeAndWaitForLoad();
    drainLibraryThread();
    // A publish would have reached the journal before this task on the default thread.
    std::promise<void> done;
    // Posted after the drain, so its completion follows anything the load published to the default
    // thread.
    Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, Kelvra::Event::Task([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(libraryPatience), std::future_status::ready);
    // With no records, no index event is published, yet the coordinator is still started.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"handler for thread 105", "start"}));
    EXPECT_NE(logs->withEvent("onLoadComplete")[0].line.find("numTracks: = 0"), std::string::npos);
}

TEST_F(MusicLibraryTest, WithoutSyncServicesOrAfterReleaseNothingIsDereferenced)
{
    storeTracks({{"t1", "One"}});
    initializeAndWaitForLoad();
    drainLibraryThread();
    // The load ran and filed t1 without any sync services installed.
    EXPECT_EQ(library->getAllTracks().size(), 1u);
    // A new track without an add-to-library handler is still written and published nothing can miss.
    library->doUpdate(makeTrack("t2", {{"pexo", "B0T2"}, {"albumPexo", "B0AL"}}), true);
    EXPECT_TRUE(library->findTrackById("t2"));
    // Shutdown has no coordinator to stop here.
    library->shutdown();

    insertLibraryPlaylist("p1", "Released");
    // Release empties the playlists and tracks and drops the manager.
    library->release();
    EXPECT_TRUE(library->getAllPlaylists().empty());
    EXPECT_FALSE(library->getMetadataManager());
    EXPECT_TRUE(library->getAllTracks().empty());
    // With the tracks gone, the id lookup finds nothing.
    EXPECT_FALSE(library->getTrackById("t1"));
    // A load after release has no database; it loads nothing and logs noLibraryDatabase once.
    library->doLoad();
    EXPECT_TRUE(library->getAllTracks().empty());
    EXPECT_EQ(logs->withEvent("noLibraryDatabase").size(), 1u);
}

// ---- The sync hand-over ----

TEST_F(MusicLibraryTest, EarlySyncRequestsWaitAndReachTheCoordinatorInOrderAfterItsStart)
{
    installRecordingServices();
    // Each request completes at once with the condition's result and notes its tag.
    const auto request = [this](const std::string& tag) {
        library->syncForData([] { return true; }, [this, tag](bool) { journal.note(tag); });
    };
    // Before the coordinator starts, each request is queued and logged with the new queue size, 1
    // and then 2.
    request("first");
    request("second");
    std::vector<std::string> texts;
    for (const TestSupport::LogEntry& entry : logs->entries()) {
        const std::size_t at = entry.line.find("Enqueued syncForData message");
        if (at != std::string::npos)
            texts.push_back(entry.line.substr(at));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Enqueued syncForData message for Sync Coordinator. Current pending size: 1",
                         "Enqueued syncForData message for Sync Coordinator. Current pending size: 2"}));
    // Nothing reached the coordinator yet, and no start was noted.
    EXPECT_TRUE(journal.entries().empty());

    // Starting replays the queued requests in arrival order after "start"; a later request goes
    // straight through.
    library->startSyncCoordinator();
    request("third");
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"start", "first", "second", "third"}));
}

TEST_F(MusicLibraryTest, NoSyncRequestIsLostUnderConcurrentCallers)
{
    installRecordingServices();
    constexpr int callers = 4;
    constexpr int perCaller = 200;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            while (!go) {
            }
            for (int i = 0; i < perCaller; ++i) {
                const std::string tag = std::to_string(caller) + ":" + std::to_string(i);
                library->syncForData([] { return true; }, [this, tag](bool) { journal.note(tag); });
            }
        });
    }
    go = true;
    // Started while the callers are running, so some requests are queued and others go straight to
    // the coordinator.
    library->startSyncCoordinator();
    for (std::thread& thread : threads)
        thread.join();

    const std::vector<std::string> entries = journal.entries();
    // "start" plus one completion for each of the 800 requests: none lost and none run twice.
    ASSERT_EQ(entries.size(), 1u + callers * perCaller);
    std::vector<int> next(callers, 0);
    // Entries from different callers may interleave, but each caller's indexes must come in order
    // with no gaps.
    for (const std::string& entry : entries) {
        if (entry == "start")
            continue;
        const int caller = std::stoi(entry.substr(0, entry.find(':')));
        const int index = std::stoi(entry.substr(entry.find(':') + 1));
        EXPECT_EQ(index, next[caller]) << entry;
        next[caller] = index + 1;
    }
}

// ---- Write-back ----

TEST_F(MusicLibraryTest, ANewTrackPublishesAddThenItsPendingAlbumThenItself)
{
    // The album's catalog id is pending with the add-to-library handler; the track's isn't.
    installRecordingServices({"B0ALBUM"});
    library->initialize();
    ASSERT_TRUE(logs->waitForEvent("onLoadComplete", 1, libraryPatience));
    recordTopic("Track.Add.*", "add");
    recordTopic("Track.Update.*", "update");
    recordTopic("CatalogItemAdded.*", "added");
    const TrackPtr track = makeTrack("t1", {{"pexo", "B0TRACK"}, {"albumPexo", "B0ALBUM"}, {"album", "A"}});
    // The album id is taken before the update, from the track's values.
    const std::string albumId = std::to_string(track->get_albumId());
    // The coordinator's start, posted by the load, is noted before the count is taken.
    drainLibraryThread();
    // Counts only what came before the update, so the wait below looks for just the update's
    // entries.
    const std::size_t before = journal.entries().size();

    library->doUpdate(track, true);
    // Seven entries: four from the handler and three publishes.
    ASSERT_TRUE(journal.waitForCount(before + 7));
    // The handler is asked before the track is in the library.
    EXPECT_EQ(journal.entriesOf({"hasPendingItem", "insertAdded", "removeAdding"}),
              (std::vector<std::string>{"hasPendingItem B0ALBUM", "insertAdded B0ALBUM", "removeAdding B0ALBUM",
                                        "removeAdding B0TRACK"}));
    // Track.Add comes first, then CatalogItemAdded for the album id, then for the track.
    EXPECT_EQ(journal.entriesOf({"add", "added", "update"}),
              (std::vector<std::string>{"add t1", "added " + albumId, "added t1"}));
    // The new track is filed as the same object that was passed in.
    EXPECT_EQ(library->findTrackById("t1"), track);
}

TEST_F(MusicLibraryTest, AnExistingTrackPublishesUpdateAndMovesOnlyWhenAnIndexedPropertyChanged)
{
    installRecordingServices();
    initializeAndWaitForLoad();
    recordTopic("Track.Add.*", "add");
    recordTopic("Track.Update.*", "update");
    // Bound to the library's manager, so doUpdate writes this track's record.
    const TrackPtr track = boost::make_shared<Track>(library->getMetadataManager(), "t1");
    track->set_genre("Blues");
    // The first update of an unknown id publishes add.
    library->doUpdate(track, true);

    // Changing only the name publishes update with that column's number and leaves the indexes as
    // they are.
    track->set_name("Renamed");
    library->doUpdate(track, true);
    track->set_genre("Soul");
    // Changing the genre publishes update and refiles the track, so the genre list is just "Soul".
    library->doUpdate(track, true);
    ASSERT_TRUE(journal.waitForCount(5));
    EXPECT_EQ(journal.entriesOf({"add", "update"}),
              (std::vector<std::string>{"add t1", "update t1 {12}", "update t1 {7}"}));
    EXPECT_EQ(library->getGenres(), std::set<std::string>{"Soul"});
    // The update clears the track's record of changed columns.
    EXPECT_TRUE(track->changedColumns().empty());
}

// Keeping the old object when another one with the same id arrives leaves the library with values the
// database no longer has.
TEST_F(MusicLibraryTest, AnotherObjectWithTheSameIdReplacesTheElement)
{
    initializeAndWaitForLoad();
    const auto manager = library->getMetadataManager();
    const TrackPtr original = boost::make_shared<Track>(manager, "t1");
    original->set_name("Old");
    library->doUpdate(original, false);
    // A second object under "t1", with no manager.
    const TrackPtr replacement = boost::make_shared<Track>("t1");
    replacement->set_name("New");
    library->doUpdate(replacement, false);
    // The new object replaces the filed one, and there is still one track.
    EXPECT_EQ(library->getTrackById("t1"), replacement);
    EXPECT_EQ(library->getAllTracks().size(), 1u);
}

TEST_F(MusicLibraryTest, WithoutNotifyNothingIsPublishedAndTheRecordIsWritten)
{
    installRecordingServices({"B0ALBUM"});
    initializeAndWaitForLoad();
    recordTopic("Track.*", "track");
    recordTopic("CatalogItemAdded.*", "added");
    TrackPtr track = boost::make_shared<Track>(library->getMetadataManager(), "t9");
    track->set_pexo("B0T9");
    track->set_albumPexo("B0ALBUM");
    track->set_name("Quiet");
    // Both updates pass false, so nothing is published and the handler isn't asked, yet each write
    // is stored.
    library->doUpdate(track, false);
    track->set_name("Quieter");
    library->doUpdate(track, false);
    std::promise<void> done;
    // Anything published would have run on the default thread before this task.
    Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, Kelvra::Event::Task([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(libraryPatience), std::future_status::ready);
    EXPECT_TRUE(journal.entriesOf({"track", "added", "hasPendingItem", "insertAdded", "removeAdding"}).empty());

    // The stored record has the last values: a fresh load sees them.
    library->release();
    // Dropping the test's pointer along with the library leaves nothing holding the old track.
    track.reset();
    const auto reloaded = boost::make_shared<MusicLibrary>(directory);
    // The handler made for the new library reads this pointer.
    libraryForHandler = reloaded.get();
    reloaded->initialize();
    // The second onLoadComplete among the captured logs is the new library's.
    ASSERT_TRUE(logs->waitForEvent("onLoadComplete", 2, libraryPatience));
    ASSERT_TRUE(reloaded->findTrackById("t9"));
    // The reload sees the second write's name and the first write's catalog id.
    EXPECT_EQ(reloaded->findTrackById("t9")->get_name(), "Quieter");
    EXPECT_EQ(reloaded->findTrackById("t9")->get_pexo(), "B0T9");
}

// ---- Shut-down, dump, clear ----

TEST_F(MusicLibraryTest, ShutdownStopsTheCoordinatorAndReportsTheTask)
{
    installRecordingServices();
    initializeAndWaitForLoad();
    drainLibraryThread();
    library->shutdown();
    // Shutdown stops the coordinator, which is the last thing noted.
    EXPECT_EQ(journal.entries().back(), "shutdown");
    const auto completed = logs->withEvent("shutdownComplete");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].field("name"), "MusicLibrary");
    // The library's shutdown task is found and reported complete, with no not-found report.
    EXPECT_TRUE(logs->withEvent("ShutdownTaskNotFound").empty());
}

TEST_F(MusicLibraryTest, TheDumpHasTheHeaderTheRowsAndTheSeparator)
{
    // A non-ASCII name and a quote in the album test how the rows carry such text.
    insert("t1", {{"name", "Caf\xc3\xa9"}, {"album", "Alb\"um"}});
    insert("t2", {{"name", "Two"}});
    insertLibraryPlaylist("p1", "Caf\xc3\xa9 Mix", "B0PL");
    insertLibraryPlaylist("p2", "Second");
    const std::string folder = tempHome.root() + "/dump";
    // A file already at the path is overwritten, not appended to.
    TestSupport::writeFile(folder + "/DB.csv", "stale content that must go");
    const Foundation::StringImpl path = Foundation::toWide(folder + "/DB.csv");
    // On success the dump returns the path it wrote.
    EXPECT_EQ(library->writeAllTracks(path), path);

    // Layout: the track header, one row per track, each line ending in ",\n", five more newlines,
    // then the playlist header and rows in the same form.
    std::string expected = Foundation::toUtf8(Track::csvHeader()) + ",\n";
    for (const TrackPtr& track : library->getAllTracks())
        expected += Foundation::toUtf8(track->toCSVstr()) + ",\n";
    expected += "\n\n\n\n\n";
    expected += Foundation::toUtf8(Playlist::csvHeader()) + ",\n";
    for (const auto& playlist : library->getAllPlaylists())
        expected += Foundation::toUtf8(playlist->toCSVstr()) + ",\n";
    const std::string written = TestSupport::readFile(folder + "/DB.csv");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(written.compare(0, 10, "id,objectI"), 0);
    EXPECT_NE(written.find("Caf\xc3\xa9"), std::string::npos);
    // The last track line, the five blank lines and the start of the playlist header.
    EXPECT_NE(written.find(",\n\n\n\n\n\nid,leftNavCat,"), std::string::npos);
    EXPECT_NE(written.find("Caf\xc3\xa9 Mix"), std::string::npos);

    const Foundation::StringImpl missing = Foundation::toWide(tempHome.root() + "/no/such/folder/DB.csv");
    // A path whose folder doesn't exist returns an empty path and logs one failedToDumpDB with the
    // dumpFileDoesNotExist reason.
    EXPECT_EQ(library->writeAllTracks(missing), Foundation::StringImpl());
    const auto failed = logs->withEvent("failedToDumpDB");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("exception"), "dumpFileDoesNotExist");
}

TEST_F(MusicLibraryTest, ClearEmptiesTheContainersAndStartsTheDatabaseOver)
{
    storeTracks({{"t1", "One"}, {"ML-subscription/B0CAT", "Catalog"}});
    initializeAndWaitForLoad();
    // Held weakly by the test and never stored in the database.
    TrackPtr weak = makeTrack("subscription/B0WEAK");
    MusicLibraryTestAccess::addWeakCatalogTrack(*library, weak);
    insertLibraryPlaylist("p1", "Before");
    // An old id that leads to p1, to check that clear forgets it.
    MusicLibraryTestAccess::addReplacedPlaylistId(*library, "old", "p1");
    ASSERT_EQ(library->getAllTracks().size(), 1u);

    // Clear empties the tracks, catalog tracks, playlists and replaced ids, and deletes the stored
    // records.
    library->clear();
    EXPECT_TRUE(library->getAllPlaylists().empty());
    // The old id no longer leads to a playlist filed again under the new one.
    insertLibraryPlaylist("p1", "Again");
    // The replaced-id entry is gone, so "old" doesn't lead to the new p1.
    EXPECT_FALSE(library->getPlaylistById("old"));
    EXPECT_TRUE(library->getPlaylistById("p1"));
    EXPECT_TRUE(library->getAllTracks().empty());
    EXPECT_FALSE(library->getTrackById("t1"));
    EXPECT_FALSE(library->getCatalogTrackByPexo("B0CAT"));
    EXPECT_EQ(library->getAlbumCount(), 0);
    // Weak catalog tracks survive the clear.
    EXPECT_EQ(library->getTrackById("subscription/B0WEAK"), weak);
    ASSERT_TRUE(library->getMetadataManager());
    // After clear the library has a manager again, over a database with no track records.
    EXPECT_TRUE(library->getMetadataManager()->getStorage()->readPrefix("track.").empty());
}

} // namespace
