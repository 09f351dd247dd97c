/*
 * Keeps the music library: one shared instance, its metadata manager over the library directory,
 * an indexed track container, a map of catalog tracks and the playlist set. initialize opens the
 * manager, installs the global record lookups, registers the shutdown task and posts doLoad to the
 * library thread. doLoad reads every track and playlist record, publishes the loaded ids for
 * search indexing and then posts the start of the sync coordinator; sync requests made before it
 * exists wait in a queue. libraryLock guards the manager, handlers and containers; syncLock guards
 * the coordinator and its queue.
 */
#include "library/MusicLibrary.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/Album.h"
#include "library/LibraryTopics.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/MusicLibraryPlaylists.h"
#include "library/MusicLibraryTracks.h"
#include "library/Search/IndexObject.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/ShutdownHandler.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"

using Foundation::details::ScopedLock;

namespace {

const char* const musicLibraryCategory = "MusicLibrary";
const char* const shutdownTaskName = "MusicLibrary";

// This owns the library; instance hands out the raw pointer, which stays valid only while this
// holds it.
boost::shared_ptr<MusicLibrary> theLibrary;
std::once_flag createOnce;

} // namespace

// Copies the track's index keys once, so the index can compare them without going back to the
// track.
IndexedTrack::IndexedTrack(const boost::shared_ptr<Track>& indexed)
    : track(indexed)
{
    // Read from the fields under one hold of the track's lock: a getter per key would take the lock and
    // copy each key once more.
    const Track& keyed = *indexed;
    ScopedLock guard(keyed.m_lock);
    id = keyed.m_id;
    objectId = keyed.m_objectId;
    // The pexo becomes an index key only for a track that is not uploaded; otherwise indexPexo
    // keeps its default value.
    if (!keyed.m_uploaded)
        indexPexo = keyed.m_pexo;
    localFilePath = keyed.m_localFilePath;
    albumId = keyed.m_committedAlbumId;
    sortAlbumArtist = keyed.m_committedSortAlbumArtistName;
    sortArtist = keyed.m_sortArtistName;
    genreKey = genreIndexKey(keyed.m_genre);
}

// Upper-cases each byte with the ctype facet of the global locale, so genres that differ only in
// case share a key; under the classic locale "Rock" becomes "ROCK". An empty genre is returned
// unchanged.
std::string genreIndexKey(const std::string& genre)
{
    std::string folded = genre;
    if (!folded.empty())
        std::use_facet<std::ctype<char>>(std::locale()).toupper(&folded[0], &folded[0] + folded.size());
    return folded;
}

IndexedPlaylist::IndexedPlaylist(const boost::shared_ptr<Playlist>& indexed)
    : playlist(indexed)
{
    // The four fields are read under the playlist's lock, so they come from one consistent state
    // of the playlist.
    ScopedLock guard(indexed->getLock());
    id = indexed->get_id();
    pexo = indexed->get_pexo();
    title = indexed->get_title();
    sharedId = indexed->get_sharedId();
}

// ---- Creation ----

MusicLibrary* MusicLibrary::instance()
{
    // call_once runs create at most once, even when callers race; if create throws, the flag stays
    // unset and the next call tries again.
    std::call_once(createOnce, &MusicLibrary::create);
    return theLibrary.get();
}

void MusicLibrary::create()
{
    theLibrary = boost::make_shared<MusicLibrary>(Kelvra::Storage::getLibraryDirectory().toStdU16String());
}

// The constructor opens no database; the manager is made in initialize.
MusicLibrary::MusicLibrary(const Foundation::StringImpl& directory)
    : tracks(new MusicLibraryTracks)
    , libraryDirectory(directory)
    , playlists(new MusicLibraryPlaylists)
{
}

MusicLibrary::~MusicLibrary() = default;

boost::shared_ptr<MetadataManager> MusicLibrary::getMetadataManager() const
{
    ScopedLock guard(libraryLock);
    // The copy is taken under the lock, so the caller keeps the manager even after release drops
    // the library's reference.
    return metadataManager;
}

// These are the properties that feed IndexedTrack's keys; needsReindex checks a track's changed
// columns against this list.
const std::vector<std::int32_t>& MusicLibrary::indexedTrackProperties()
{
    static const std::vector<std::int32_t> properties = {
        Track::id,      Track::objectId,            Track::pexo,           Track::localFilePath,
        Track::albumId, Track::sortAlbumArtistName, Track::sortArtistName, Track::genre,
    };
    return properties;
}

// ---- Start ----

void MusicLibrary::initialize()
{
    boost::shared_ptr<MetadataManager> manager;
    try {
        // If the database fails to open, manager stays null; doLoad then logs and returns with an
        // empty library. Exceptions other than OpenError propagate out of this method.
        manager = boost::make_shared<MetadataManager>(libraryDirectory);
    } catch (const ValueStorage::OpenError& error) {
        // Without its database the library stays empty; the storage has logged why.
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryCategory, "libraryDatabaseUnavailable") << error.what();
    }
    // Either factory member may be empty, and the matching handler is then left null.
    const Kelvra::Datastore::SyncServiceFactory factory = Kelvra::Datastore::syncServiceFactory();
    {
        ScopedLock guard(libraryLock);
        metadataManager = manager;
        addToLibraryHandler = factory.makeAddToLibraryHandler
            ? factory.makeAddToLibraryHandler(Kelvra::Event::MUSIC_LIBRARY_THREAD)
            : nullptr;
        syncFromHelperHandler = factory.makeSyncFromHelperHandler ? factory.makeSyncFromHelperHandler() : nullptr;
    }
    {
        ScopedLock guard(syncLock);
        // Any old coordinator is dropped here; startSyncCoordinator makes a new one after the
        // load, and requests made until then are queued.
        syncCoordinator.reset();
    }
    installRecordLookups();
    // shared_from_this needs the library to be owned by a shared_ptr, which create ensures. The
    // posted tasks hold that strong reference, so the library lives at least until they run.
    const boost::shared_ptr<MusicLibrary> self = shared_from_this();
    Kelvra::Event::ShutdownHandler::instance().registerShutdownTask(
        shutdownTaskName, Kelvra::Event::MUSIC_LIBRARY_THREAD, Kelvra::Event::Task([self] { self->shutdown(); }));
    Kelvra::Event::Dispatcher::post(Kelvra::Event::MUSIC_LIBRARY_THREAD,
                                    Kelvra::Event::Task([self] { self->doLoad(); }));
}

// The records find library tracks through these; a library that is gone answers nothing.
void MusicLibrary::installRecordLookups()
{
    // A weak pointer keeps the global lookups from holding the library alive.
    const boost::weak_ptr<MusicLibrary> weakSelf = shared_from_this();
    Kelvra::setTrackLookup([weakSelf](const std::string& trackId) {
        const boost::shared_ptr<MusicLibrary> self = weakSelf.lock();
        return self ? self->getTrackById(trackId) : TrackPtr();
    });
    Kelvra::setLibraryTracksByPexoLookup([weakSelf](const std::string& pexo) {
        const boost::shared_ptr<MusicLibrary> self = weakSelf.lock();
        return self ? self->getLibraryTracksByPexo(pexo) : Tracks();
    });
    Kelvra::setCatalogTrackRelease([weakSelf](const std::string& trackId) {
        if (const boost::shared_ptr<MusicLibrary> self = weakSelf.lock())
            self->releaseCatalogTrack(trackId);
    });
    Kelvra::setAlbumGrouping([weakSelf](const Tracks& grouped) {
        const boost::shared_ptr<MusicLibrary> self = weakSelf.lock();
        if (!self)
            return Albums();
        ScopedLock guard(self->libraryLock);
        return makeAlbumsFromTracks(grouped, self->recordStorage(), false);
    });
}

// ---- Load ----

void MusicLibrary::doLoad()
{
    KELVRA_SCOPED_TIMER("MusicLibrary::doLoad()", musicLibraryCategory);
    // The whole load runs under libraryLock, so other threads never see a partly filed container.
    ScopedLock guard(libraryLock);
    if (!metadataManager) {
        KELVRA_LOG(Kelvra::Logging::WARNING, musicLibraryCategory, "noLibraryDatabase");
        return;
    }
    Kelvra::Search::LoadedItemIds loaded;
    loadTracks(loaded);
    loadPlaylists(loaded);
    const boost::shared_ptr<MusicLibrary> self = shared_from_this();
    // This is posted rather than called, so the coordinator starts on the library thread only
    // after this load has returned.
    Kelvra::Event::Dispatcher::post(Kelvra::Event::MUSIC_LIBRARY_THREAD,
                                    Kelvra::Event::Task([self] { self->startSyncCoordinator(); }));
    if (!loaded.empty()) {
        // Moved in: a list of arguments built from braces would copy every loaded id twice.
        std::vector<boost::any> arguments;
        arguments.reserve(2);
        // The search update carries two arguments: the map of loaded ids by kind, then the load
        // source.
        arguments.emplace_back(std::move(loaded));
        arguments.emplace_back(Kelvra::Search::loadSource());
        publish(Kelvra::makeSearchIndexUpdateTopic(), arguments);
    }
    KELVRA_LOG(Kelvra::Logging::INFO, musicLibraryCategory, "onLoadComplete")
        .field("numTracks:", static_cast<unsigned int>(tracks->container.size()));
}

namespace {

// An id with a '/' names a catalog track: known to the library, not owned by it.
bool isCatalogTrackId(const std::string& trackId) { return trackId.find('/') != std::string::npos; }

// Ends the manager's backward scan however the scan ends.
struct LibraryLoadScan {
    // beginBackwardScan runs in the constructor and endBackwardScan in the destructor, so an
    // exception thrown inside the scan still restores normal caching.
    explicit LibraryLoadScan(MetadataManager& scanned)
        : manager(scanned)
    {
        manager.beginBackwardScan();
    }
    ~LibraryLoadScan() { manager.endBackwardScan(); }
    LibraryLoadScan(const LibraryLoadScan&) = delete;
    LibraryLoadScan& operator=(const LibraryLoadScan&) = delete;

    MetadataManager& manager;
};

} // namespace

void MusicLibrary::loadTracks(Kelvra::Search::LoadedItemIds& loaded)
{
    // One pass reads every record, from the last to the first, and each track is made from the bytes its
    // record was read as; so only the stores the manager's cache keeps at the end enter it. The tracks
    // are filed afterwards in key order, the order equal index keys keep.
    std::vector<std::pair<std::string, TrackPtr>> scanned;
    {
        // The scan object lives only in this block, so the kept stores are cached before any track
        // is filed.
        const LibraryLoadScan scan(*metadataManager);
        metadataManager->getStorage()->visitPrefixBackward(
            MetadataContainer::trackPrefix,
            [this, &scanned](const std::string& trackId, const char* record, std::size_t size) {
                // A key that is just the prefix gives an empty id and is skipped.
                if (!trackId.empty())
                    scanned.emplace_back(trackId, makeLoadedTrack(trackId, record, size));
            });
    }
    // The id index is sized once for every library track read: growing it step by step would hash and
    // relink every track filed before each step. It ends with the bucket count the steps reach.
    const auto libraryCount = static_cast<std::size_t>(std::count_if(
        scanned.begin(), scanned.end(), [](const auto& made) { return !isCatalogTrackId(made.first); }));
    // The reserve is the current size plus the library tracks only, because catalog tracks go to a
    // separate map and are not filed in this index.
    tracks->container.get<TrackIndex::byId>().reserve(tracks->container.size() + libraryCount);
    std::set<std::string> trackIds;
    // scanned holds the ids in descending key order, so walking it in reverse files them
    // ascending; keys t3, t2, t1 are filed as t1, t2, t3.
    for (auto made = scanned.rbegin(); made != scanned.rend(); ++made)
        fileLoadedTrack(made->first, made->second, trackIds);
    if (!trackIds.empty())
        loaded[Kelvra::Search::loadedTrackKind] = std::move(trackIds);
}

MusicLibrary::TrackPtr MusicLibrary::makeLoadedTrack(const std::string& trackId, const char* record,
                                                     std::size_t recordSize)
{
    try {
        return boost::make_shared<Track>(metadataManager, trackId, record, recordSize);
    } catch (const std::exception&) {
        // A record that cannot be built yields a null track; fileLoadedTrack then logs it and
        // cleans up.
        return TrackPtr();
    }
}

// Reaches the logging path at the end when the track is null or when filing it throws.
void MusicLibrary::fileLoadedTrack(const std::string& trackId, const TrackPtr& track, std::set<std::string>& loadedIds)
{
    try {
        if (track) {
            if (isCatalogTrackId(trackId)) {
                // Catalog tracks are kept by id outside the indexed container and are left out of
                // the ids reported for search.
                catalogTracks[trackId] = track;
                return;
            }
            // Filed in key order: each id goes at the end.
            loadedIds.insert(loadedIds.end(), trackId);
            insertTrack(track);
            return;
        }
    } catch (const std::exception&) {
    }
    KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryCategory, "invalidTrack").field("trackId", QString::fromStdString(trackId))
        << " unable to insert into the DB";
    // The id is removed from the index and from the reported ids in case filing had already added
    // them.
    tracks->container.get<TrackIndex::byId>().erase(trackId);
    loadedIds.erase(trackId);
    // Only a stray record under the bare id goes; the track's own record stays for a later load.
    metadataManager->getStorage()->purge(trackId);
}

void MusicLibrary::loadPlaylists(Kelvra::Search::LoadedItemIds& loaded)
{
    const std::string prefix = MetadataContainer::playlistPrefix;
    std::set<std::string> playlistIds;
    for (const std::string& key : metadataManager->getStorage()->readPrefix(prefix)) {
        const std::string playlistId = key.substr(prefix.size());
        if (playlistId.empty())
            continue;
        // Each playlist is built from the manager by its id; the id that gets reported comes from
        // get_id, not from the key.
        const PlaylistPtr playlist = boost::make_shared<Playlist>(metadataManager, playlistId);
        insertPlaylist(playlist);
        playlistIds.insert(playlist->get_id());
    }
    if (!playlistIds.empty())
        loaded[Kelvra::Search::loadedPlaylistKind] = std::move(playlistIds);
}

bool MusicLibrary::insertPlaylist(const PlaylistPtr& playlist)
{
    ScopedLock guard(libraryLock);
    // If the container rejects a duplicate, emplace returns false and the playlist is not stored.
    return playlists->container.emplace(playlist).second;
}

bool MusicLibrary::insertTrack(const TrackPtr& track, TrackPtr* blocking)
{
    ScopedLock guard(libraryLock);
    const auto inserted = tracks->container.emplace(track);
    // When the index rejects the track, blocking receives the element that is already filed in its
    // place.
    if (!inserted.second && blocking)
        *blocking = inserted.first->track;
    return inserted.second;
}

// ---- Sync coordinator ----

void MusicLibrary::startSyncCoordinator()
{
    ScopedLock guard(syncLock);
    const Kelvra::Datastore::SyncServiceFactory factory = Kelvra::Datastore::syncServiceFactory();
    if (!factory.makeSyncCoordinator) {
        KELVRA_LOG(Kelvra::Logging::WARNING, musicLibraryCategory, "noSyncCoordinator");
        return;
    }
    syncCoordinator = factory.makeSyncCoordinator();
    // When the factory returns null, the method returns and the queued requests keep waiting;
    // later requests keep queuing as well.
    if (!syncCoordinator)
        return;
    syncCoordinator->start();
    // Queued requests are replayed in arrival order under syncLock, so a new request cannot get
    // ahead of them.
    while (!pendingSyncRequests.empty()) {
        const SyncRequest request = pendingSyncRequests.front();
        pendingSyncRequests.pop_front();
        syncCoordinator->syncForData(request.condition, request.completion);
    }
}

void MusicLibrary::syncForData(const boost::function<bool()>& condition, const boost::function<void(bool)>& completion)
{
    ScopedLock guard(syncLock);
    if (syncCoordinator) {
        syncCoordinator->syncForData(condition, completion);
        return;
    }
    pendingSyncRequests.push_back(SyncRequest{condition, completion});
    KELVRA_LOG(Kelvra::Logging::INFO, musicLibraryCategory, "")
        << "Enqueued syncForData message for Sync Coordinator. Current pending size: "
        << static_cast<unsigned long long>(pendingSyncRequests.size());
}

// ---- Write-back ----

bool MusicLibrary::needsReindex(const TrackPtr& track) const
{
    const std::set<std::int32_t> changed = track->changedColumns();
    const std::vector<std::int32_t>& indexed = indexedTrackProperties();
    // The track needs reindexing when any of its changed columns is one of the indexed properties.
    return std::any_of(indexed.begin(), indexed.end(),
                       [&changed](std::int32_t property) { return changed.count(property) != 0; });
}

void MusicLibrary::publishNewTrack(const TrackPtr& track)
{
    const std::string trackId = track->get_id();
    publish(Kelvra::makeTrackTopic(Kelvra::Add, trackId), {trackId});
    const std::string albumPexo = track->get_albumPexo();
    // The album notice is sent only while the handler has the album's pexo pending; the pexo then
    // moves from adding to added.
    if (!albumPexo.empty() && addToLibraryHandler && addToLibraryHandler->hasPendingItem(Foundation::toWide(albumPexo))) {
        publish(Kelvra::makeCatalogItemAddedTopic(albumPexo), {std::to_string(track->get_albumId())});
        addToLibraryHandler->insertAdded(Foundation::toWide(albumPexo));
        addToLibraryHandler->removeAdding(Foundation::toWide(albumPexo));
    }
    const std::string pexo = track->get_pexo();
    // The track's own catalog notice is published whenever its pexo is non-empty, whether or not a
    // handler exists.
    if (!pexo.empty()) {
        publish(Kelvra::makeCatalogItemAddedTopic(pexo), {trackId});
        if (addToLibraryHandler)
            addToLibraryHandler->removeAdding(Foundation::toWide(pexo));
    }
}

void MusicLibrary::doUpdate(const TrackPtr& track, bool notify)
{
    ScopedLock guard(libraryLock);
    const std::string trackId = track->get_id();
    auto& byId = tracks->container.get<TrackIndex::byId>();
    const auto found = byId.find(trackId);
    const bool present = found != byId.end();
    // A track not yet filed gets the add notices; a filed one gets an update notice that carries
    // its changed columns.
    if (notify && !present)
        publishNewTrack(track);
    if (notify && present) {
        const std::set<std::int32_t> changed = track->changedColumns();
        publish(Kelvra::makeTrackTopic(Kelvra::Update, trackId), {trackId, changed});
    }
    // The reindex test and both notices are taken before commit().
    const bool reindex = needsReindex(track);
    KELVRA_LOG(Kelvra::Logging::DEBUG, musicLibraryCategory, "") << "Writing to DB trackID: " << trackId;
    track->commit();
    if (!present) {
        insertTrack(track);
        return;
    }
    // Another object with the same id replaces the element even when no index moves: the database
    // now holds its values, and the old object would write its own back at its next save.
    if (reindex || found->track != track) {
        // The element is erased and inserted again so that every index key is rebuilt from the
        // track's current values.
        byId.erase(found);
        insertTrack(track);
    }
}

// ---- Shut-down ----

void MusicLibrary::shutdown()
{
    KELVRA_LOG(Kelvra::Logging::INFO, musicLibraryCategory, "");
    {
        // The coordinator is shut down before the task unregisters itself.
        ScopedLock guard(syncLock);
        if (syncCoordinator)
            syncCoordinator->shutdown();
    }
    Kelvra::Event::ShutdownHandler::instance().unregisterShutdownTask(shutdownTaskName);
}

// libraryLock and syncLock are taken in separate blocks, so this never holds both at once.
void MusicLibrary::release()
{
    {
        ScopedLock guard(libraryLock);
        metadataManager.reset();
        addToLibraryHandler = nullptr;
        syncFromHelperHandler = nullptr;
    }
    {
        ScopedLock guard(syncLock);
        syncCoordinator.reset();
    }
    ScopedLock guard(libraryLock);
    replacedPlaylistIds.clear();
    catalogTracks.clear();
    tracks->container.clear();
    playlists->container.clear();
}

// Unlike release, this keeps the manager and has it replace its database with an empty one.
void MusicLibrary::clear()
{
    ScopedLock guard(libraryLock);
    replacedPlaylistIds.clear();
    tracks->container.clear();
    catalogTracks.clear();
    playlists->container.clear();
    if (metadataManager)
        metadataManager->reset();
}

void MusicLibrary::publish(const std::string& topic, const std::vector<boost::any>& arguments)
{
    Kelvra::Event::publish(topic, arguments);
}

// ---- The text dump ----

namespace {

void writeRow(std::ofstream& out, const Foundation::StringImpl& row)
{
    // Each row is flushed as soon as it is written, so a failure part way leaves the earlier rows
    // in the file.
    out << Foundation::toUtf8(row) << ",\n";
    out.flush();
}

} // namespace

Foundation::StringImpl MusicLibrary::writeAllTracks(const Foundation::StringImpl& path)
{
    ScopedLock guard(libraryLock);
    const boost::filesystem::path file(Foundation::toUtf8(path));
    try {
        const Tracks all = getAllTracks();
        const Playlists allPlaylists = getAllPlaylists();
        // Any old file is removed first, and the stream also truncates on open.
        if (Foundation::FileSystem::exists(file))
            Foundation::FileSystem::remove(file);
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        writeRow(out, Track::csvHeader());
        for (const TrackPtr& track : all)
            writeRow(out, track->toCSVstr());
        // Five blank lines separate the track table from the playlist table.
        out << "\n\n\n\n\n";
        out.flush();
        writeRow(out, Playlist::csvHeader());
        for (const PlaylistPtr& playlist : allPlaylists)
            writeRow(out, playlist->toCSVstr());
        out.close();
    } catch (const std::exception& error) {
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryCategory, "failedToDumpDB").field("exception", QString::fromUtf8(error.what()));
        return Foundation::StringImpl();
    }
    // Success is judged only by the file existing afterwards; if it is missing, an empty string is
    // returned as on an exception.
    if (Foundation::FileSystem::exists(file))
        return path;
    KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryCategory, "failedToDumpDB").field("exception", QStringLiteral("dumpFileDoesNotExist"));
    return Foundation::StringImpl();
}
