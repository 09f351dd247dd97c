// A small library in a temporary LevelDB, started as the program starts it, with a recording subscriber
// that keeps every library topic and its arguments in the order they were published.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include "library/ContainerCacheHelper.h"
#include "library/LibraryChangeSet.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/Search/IndexObject.h"
#include "library/SyncServices.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace LibraryChanges {

using TrackPtr = boost::shared_ptr<Track>;
using namespace std::chrono_literals;

// How long the helpers wait for the library to load, or for posted deliveries to run, before a
// test fails.
constexpr auto patience = 20s;

// The values a test track is made with; the sort names are the plain names.
struct TrackValues {
    std::string album = "Album";
    std::string albumArtist = "ARTIST";
    std::string artist = "ARTIST";
    // The four ids start empty; makeTrack sets every one of them, so an id a test leaves alone is
    // still written to the track.
    std::string albumPexo;
    std::string albumArtistPexo;
    std::string artistPexo;
    std::string pexo;
};

// An argument as text: a text as it is, a wide text as "wide:" and its UTF-8, a set of track properties
// as "{0,1}", index updates as "[kind:id,...|kind:id,...]" (tracks, then playlists).
inline std::string describeArgument(const boost::any& value)
{
    // Checks each type in turn with pointer any_cast, which gives null instead of throwing on a
    // mismatch; any other type prints as "?". For example, a set holding 3 and 7 becomes "{3,7}"
    // and an empty set "{}".
    if (const std::string* text = boost::any_cast<std::string>(&value))
        return *text;
    if (const Foundation::StringImpl* wide = boost::any_cast<Foundation::StringImpl>(&value))
        return "wide:" + Foundation::toUtf8(*wide);
    if (const std::set<std::int32_t>* changed = boost::any_cast<std::set<std::int32_t>>(&value)) {
        std::string listed;
        for (std::int32_t property : *changed)
            listed += (listed.empty() ? "" : ",") + std::to_string(property);
        return "{" + listed + "}";
    }
    if (const auto* updates = boost::any_cast<Kelvra::Search::LibraryIndexUpdates>(&value)) {
        // Each item reads "<type>:<id>", joined by commas, so one track item of type 1 and id t1
        // with no playlists reads "[1:t1|]".
        const auto list = [](const std::vector<Kelvra::Search::IndexObjectPtr>& items) {
            std::string listed;
            for (const Kelvra::Search::IndexObjectPtr& item : items)
                listed += (listed.empty() ? "" : ",") + std::to_string(item->type) + ":" + item->id;
            return listed;
        };
        return "[" + list(updates->tracks) + "|" + list(updates->playlists) + "]";
    }
    return "?";
}

// What the recording add-to-library handler and page caches were asked, in order.
class ServiceJournal {
public:
    // Every member locks the mutex, so notes made from other threads and reads from the test do
    // not race; entries() returns a copy.
    void note(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(entry);
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.clear();
    }

private:
    // mutable so the const entries() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// Each override records "<call> <id>" in the journal; the add and remove calls drop the answer.
// The handler holds only a reference, so the journal must outlive it.
class JournalAddToLibraryHandler : public Kelvra::Datastore::AddToLibraryHandler {
public:
    explicit JournalAddToLibraryHandler(ServiceJournal& journal)
        : m_journal(journal)
    {
    }
    bool isAdded(const Foundation::StringImpl& pexo) override { return noted("isAdded", pexo); }
    bool hasPendingItem(const Foundation::StringImpl& pexo) override { return noted("hasPendingItem", pexo); }
    void insertAdded(const Foundation::StringImpl& pexo) override { noted("insertAdded", pexo); }
    void removeAdded(const Foundation::StringImpl& pexo) override { noted("removeAdded", pexo); }
    void insertAdding(const Foundation::StringImpl& pexo) override { noted("insertAdding", pexo); }
    void removeAdding(const Foundation::StringImpl& pexo) override { noted("removeAdding", pexo); }

private:
    // Answers true for the ids beginning with "YES", so that forwarding shows in the answer.
    bool noted(const char* call, const Foundation::StringImpl& pexo)
    {
        const std::string id = Foundation::toUtf8(pexo);
        m_journal.note(std::string(call) + " " + id);
        // compare gives 0 only when the first three characters are YES; ids shorter than three
        // characters never match.
        return id.compare(0, 3, "YES") == 0;
    }

    ServiceJournal& m_journal;
    // Reference counting lets the CefRefPtr made in SetUp own and free the handler.
    IMPLEMENT_REFCOUNTING(JournalAddToLibraryHandler);
};

// Keys come out in the set's sorted order, comma-separated inside braces, so one call gives one
// journal line whatever order the keys were inserted in.
template <typename Key> std::string describeKeys(const char* call, const std::set<Key>& keys)
{
    std::string listed;
    for (const Key& key : keys)
        listed += (listed.empty() ? "" : ",") + Kelvra::changeKeyText(key);
    return std::string(call) + " {" + listed + "}";
}

class LibraryChangesTest : public TestSupport::TempHomeTest {
protected:
    // Logs are captured first so the load event is seen. The sync-service factory and cache
    // operations are installed before initialize(), so they are in place when it runs. The test
    // then waits up to patience for onLoadComplete.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        directory = Foundation::toWide(tempHome.root() + "/library");
        library = boost::make_shared<MusicLibrary>(directory);
        Kelvra::Datastore::SyncServiceFactory factory;
        // The factory ignores its int argument and gives each request a new handler that writes to
        // services.
        factory.makeAddToLibraryHandler = [this](int) {
            return CefRefPtr<Kelvra::Datastore::AddToLibraryHandler>(new JournalAddToLibraryHandler(services));
        };
        Kelvra::Datastore::setSyncServiceFactory(factory);
        Kelvra::ContainerCacheHelper::Operations caches;
        caches.onAlbumsChanged = [this](const std::set<std::uint32_t>& ids) { services.note(describeKeys("albumsChanged", ids)); };
        caches.onAlbumsRemoved = [this](const std::set<std::uint32_t>& ids) { services.note(describeKeys("albumsRemoved", ids)); };
        caches.onArtistsChanged = [this](const std::set<std::string>& names) {
            services.note(describeKeys("artistsChanged", names));
        };
        caches.onArtistsRemoved = [this](const std::set<std::string>& names) {
            services.note(describeKeys("artistsRemoved", names));
        };
        Kelvra::ContainerCacheHelper::install(caches);
        library->initialize();
        ASSERT_TRUE(logs->waitForEvent("onLoadComplete", 1, patience));
    }
    void TearDown() override
    {
        // Subscriptions are dropped first so nothing more is recorded. The global hooks are then
        // reset to empty and the library released, and the process-wide lookups are set to null so
        // the next test starts without them.
        subscriptions.clear();
        Kelvra::ContainerCacheHelper::install({});
        Kelvra::Datastore::setSyncServiceFactory({});
        library->release();
        Kelvra::setTrackLookup(nullptr);
        Kelvra::setLibraryTracksByPexoLookup(nullptr);
        Kelvra::setAlbumGrouping(nullptr);
        Kelvra::setCatalogTrackRelease(nullptr);
    }
    // Dereferences the metadata manager without a check, so it needs the fixture's initialized
    // library.
    boost::shared_ptr<ValueStorage> storage() const { return library->getMetadataManager()->getStorage(); }

    // A managed track with the values, not yet in the library.
    TrackPtr makeTrack(const std::string& id, const TrackValues& values = TrackValues())
    {
        // Every sort name equals its plain name. The track is not filed, so callers can set more
        // values before calling doUpdate.
        auto track = boost::make_shared<Track>(library->getMetadataManager(), id);
        track->set_albumName(values.album);
        track->set_sortAlbumName(values.album);
        track->set_albumArtistName(values.albumArtist);
        track->set_sortAlbumArtistName(values.albumArtist);
        track->set_artistName(values.artist);
        track->set_sortArtistName(values.artist);
        track->set_albumPexo(values.albumPexo);
        track->set_albumArtistPexo(values.albumArtistPexo);
        track->set_artistPexo(values.artistPexo);
        track->set_pexo(values.pexo);
        return track;
    }
    // The track made and filed without notifications.
    TrackPtr addTrack(const std::string& id, const TrackValues& values = TrackValues())
    {
        const TrackPtr track = makeTrack(id, values);
        library->doUpdate(track, false);
        return track;
    }
    // The track artist is set to the album artist, so tests that need a guest artist change
    // values.artist afterwards.
    static TrackValues onAlbum(const std::string& album, const std::string& albumArtist = "ARTIST")
    {
        TrackValues values;
        values.album = album;
        values.albumArtist = albumArtist;
        values.artist = albumArtist;
        return values;
    }

    // Notes "<topic> <arguments>" for every publication matching one of the patterns; the label is the
    // pattern less its trailing ".*".
    void recordTopics(const std::vector<std::string>& patterns)
    {
        for (const std::string& pattern : patterns) {
            std::string label = pattern;
            // A pattern "Track.Add.*" gives the label "Track.Add". A pattern without that suffix,
            // or ".*" alone, keeps its whole text as the label.
            if (label.size() > 2 && label.compare(label.size() - 2, 2, ".*") == 0)
                label.resize(label.size() - 2);
            // Each handler runs on DEFAULT_THREAD and appends under publishedMutex. The connection
            // is kept in subscriptions until TearDown clears them.
            subscriptions.push_back(Kelvra::Event::subscribeOnThread(
                pattern,
                [this, label](const Kelvra::Event::Arguments& arguments) {
                    std::string entry = label;
                    for (const boost::any& argument : arguments)
                        entry += " " + describeArgument(argument);
                    std::lock_guard<std::mutex> guard(publishedMutex);
                    publishedTopics.push_back(entry);
                },
                Kelvra::Event::DEFAULT_THREAD));
        }
    }
    // Every kind of every item topic, the media and search topics, and the catalog topics of the ids.
    void recordLibraryTopics(const std::vector<std::string>& catalogIds = {})
    {
        std::vector<std::string> patterns;
        // Six prefixes times three kinds give eighteen patterns, plus two per catalog id and the
        // two fixed topics.
        for (const char* prefix : {"Track", "Album", "Artist", "Playlist", "Genre", "AlbumGenre"}) {
            for (const char* kind : {"Add", "Remove", "Update"})
                patterns.push_back(std::string(prefix) + "." + kind + ".*");
        }
        for (const std::string& catalogId : catalogIds) {
            patterns.push_back("CatalogItemAdded." + catalogId);
            patterns.push_back("CatalogItemRemoved." + catalogId);
        }
        patterns.push_back("Media.RemoveTrack");
        patterns.push_back("Search.Index.Update");
        recordTopics(patterns);
    }
    // What was published, once every delivery already posted has run.
    std::vector<std::string> published()
    {
        std::promise<void> done;
        // The posted task sets the promise when DEFAULT_THREAD reaches it. A timeout is reported
        // through EXPECT_EQ, and the topics gathered so far are still returned.
        Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, Kelvra::Event::Task([&done] { done.set_value(); }));
        EXPECT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
        std::lock_guard<std::mutex> guard(publishedMutex);
        return publishedTopics;
    }
    void forgetPublished()
    {
        // Waits for pending deliveries first, so late ones do not appear after the clear.
        published();
        std::lock_guard<std::mutex> guard(publishedMutex);
        publishedTopics.clear();
    }

    // Keys under the prefix as storage returns them; tests compare them as ordered lists, such as
    // artist.ABE before artist.ZED.
    std::vector<std::string> storedKeys(const std::string& prefix) const { return storage()->readPrefix(prefix); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    Foundation::StringImpl directory;
    boost::shared_ptr<MusicLibrary> library;
    std::vector<boost::shared_ptr<Kelvra::Event::Connection>> subscriptions;
    ServiceJournal services;
    std::mutex publishedMutex;
    std::vector<std::string> publishedTopics;
};

} // namespace LibraryChanges
