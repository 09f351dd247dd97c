// The one in-memory music library of the browser process: every library track under eight indexes,
// every playlist under four, the catalog tracks it knows without owning them, and the sync services
// that feed it.
//
//   MusicLibrary::instance()->initialize();          // on the UI thread; the load runs on thread 105
//   auto track = MusicLibrary::instance()->getTrackById(id);
//
// Lookups and changes run on their callers' threads under the recursive libraryLock; while holding it
// the library takes a track's own lock, never the other way round. Each index is keyed on copies of
// the track's values taken when the library inserts or re-indexes it, so a caller changing a track
// before handing it back cannot disturb the order; lookups check each candidate's live value again.
// Playlists are filed the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>

#include "library/Search/IndexObject.h"
#include "library/SyncServices.h"
#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"

class Album;
class Artist;
class MetadataManager;
class Playlist;
class Track;
class ValueStorage;
struct MusicLibraryPlaylists;
struct MusicLibraryTracks;

namespace Kelvra {
template <typename Key> struct LibraryChangeSet;
}

class MusicLibrary : public boost::enable_shared_from_this<MusicLibrary> {
public:
    using TrackPtr = boost::shared_ptr<Track>;
    using Tracks = std::vector<TrackPtr>;
    using PlaylistPtr = boost::shared_ptr<Playlist>;
    using Playlists = std::vector<PlaylistPtr>;
    using AlbumPtr = boost::shared_ptr<Album>;
    using Albums = std::vector<AlbumPtr>;
    using ArtistPtr = boost::shared_ptr<Artist>;
    using Artists = std::vector<ArtistPtr>;
    // Property name (as Track::makePropertyMatcher knows it) to the value wanted.
    using PropertyQuery = std::map<std::string, boost::any>;
    using ValuePredicate = std::function<bool(const std::string&)>;

    struct AlbumTitle {
        std::uint32_t albumId = 0;
        std::string albumName;
        std::string sortAlbumName;
        std::string albumArtistName;
        std::string albumPexo;
    };
    struct AlbumArtist {
        std::string albumArtistName;
        std::string sortAlbumArtistName;
        // The track artist's catalog id of the artist's first track.
        std::string artistPexo;
    };

    // The process-wide library, created over the library folder on the first call from any thread.
    static MusicLibrary* instance();

    explicit MusicLibrary(const Foundation::StringImpl& libraryDirectory);
    ~MusicLibrary();
    MusicLibrary(const MusicLibrary&) = delete;
    MusicLibrary& operator=(const MusicLibrary&) = delete;

    const Foundation::StringImpl& getLibraryDirectory() const { return libraryDirectory; }
    boost::shared_ptr<MetadataManager> getMetadataManager() const;

    // ---- Start, load, write-back, shut-down ----
    // On the UI thread: opens the library database, makes the sync handlers, registers the shut-down
    // task and posts the load to thread 105. The library must be owned by a shared pointer.
    void initialize();
    // On thread 105: fills the containers from the database and posts the coordinator's start.
    void doLoad();
    void startSyncCoordinator();
    // Writes the track to the database and files it in the containers, publishing Add or Update when
    // notify is set.
    void doUpdate(const TrackPtr& track, bool notify);
    // Whether the track's changed properties key an index.
    bool needsReindex(const TrackPtr& track) const;
    // Hands the request to the sync coordinator, or keeps it until the coordinator has started.
    void syncForData(const boost::function<bool()>& condition, const boost::function<void(bool)>& completion);
    // On thread 105 at application shut-down.
    void shutdown();
    // The library's text dump; the path when the file exists afterwards, else an empty text.
    Foundation::StringImpl writeAllTracks(const Foundation::StringImpl& path);
    void publish(const std::string& topic, const std::vector<boost::any>& arguments);
    // Empties the containers and starts the database over, for a new state of the account.
    void clear();
    // Drops the services and empties the containers when the last browser has closed.
    void release();

    // ---- Lookups ----
    TrackPtr findTrackById(const std::string& trackId) const;
    // A library track, else a catalog track.
    TrackPtr getTrackById(const std::string& trackId) const;
    TrackPtr findCatalogTrack(const std::string& trackId) const;
    TrackPtr getCatalogTrackByPexo(const std::string& pexo) const;
    TrackPtr getTrackByObjectId(const std::string& objectId) const;
    // Tracks that are not uploaded and carry the catalog id.
    Tracks getLibraryTracksByPexo(const std::string& pexo) const;
    // Paths compare exactly, as the file system does.
    Tracks getLibraryTrackByFilepath(const Foundation::StringImpl& path) const;
    // Of those, the tracks on this device that are not in the cloud library.
    Tracks getLocalOnlyTracksByFilepath(const Foundation::StringImpl& path) const;
    // Tracks matching every entry; an empty query gives none. Throws std::runtime_error for a property
    // name no matcher knows.
    Tracks findTracksByProperties(const PropertyQuery& query) const;
    Tracks getCloudTracks() const;
    Tracks getDeviceTracks() const;
    Tracks getAllTracks() const;
    std::uint32_t getTrackAlbumId(const std::string& trackId) const;
    std::string getTrackSortAlbumArtist(const std::string& trackId) const;
    std::set<std::string> getGenres() const;
    std::set<std::string> getAlbumGenres() const;
    // Without a predicate every value is taken.
    std::set<std::string> getTrackPexosWhere(const ValuePredicate& predicate) const;
    std::set<std::string> getTrackIdsWhere(const ValuePredicate& predicate) const;
    int getAlbumCount() const;
    int getArtistCount() const;
    // One record per album, by sort album name.
    std::vector<AlbumTitle> getAlbumTitles() const;
    // One record per album artist, in sort album-artist order.
    std::vector<AlbumArtist> getAlbumArtistList() const;

    // An id that another replaced is followed once to its successor.
    PlaylistPtr getPlaylistById(const std::string& playlistId) const;
    Playlists getPlaylistsByPexo(const std::string& pexo) const;
    Playlists getPlaylistsByTitle(const std::string& title) const;
    Playlists getAllPlaylists() const;
    // Without a predicate every id is taken.
    std::set<std::string> getPlaylistIdsWhere(const ValuePredicate& predicate) const;

    // ---- Albums and artists, built from the tracks and stored as records ----
    // Empty when no track has the id.
    AlbumPtr getAlbumById(std::uint32_t albumId) const;
    // The first album (in album id order) whose tracks carry the catalog id, from its first such track
    // to the last one before a track without it. Empty for an empty catalog id.
    AlbumPtr getAlbumByPexo(const std::string& pexo) const;
    // The artist of the album-artist and track-artist tracks of the sort name.
    ArtistPtr getArtistBySortName(const std::string& sortName) const;
    // By the album artist's, else the track artist's, catalog id of the first track in sort album-artist
    // order that has it; uploaded and instantly imported tracks carry none. Empty for an empty id.
    ArtistPtr getArtistByPexo(const std::string& pexo) const;
    // From the stored records, or rebuilt when their number is not the number of albums (artists).
    Albums getAllAlbums() const;
    Artists getAllArtists() const;
    // Drops every stored record and builds them again from the tracks, in album id (sort name) order.
    Albums recalculateAllAlbums() const;
    Artists recalculateAllArtists() const;

    // ---- Track changes ----
    using TrackFinder = std::function<TrackPtr(const std::string& key)>;
    using IndexUpdates = std::vector<Kelvra::Search::IndexObjectPtr>;

    // Files each track (new or changed) and writes it; with notify publishes the tracks' topics and, at
    // the end, the albums and artists added, changed and removed, and tells the page caches. The tracks
    // whose searchable properties changed are queued for the search index when asked.
    bool updateTracks(const Tracks& changed, bool updateSearchIndex, bool notify);
    bool updateTrack(const TrackPtr& track, bool updateSearchIndex, bool notify);
    // Catalog tracks the library knows without owning them: a managed one is kept and saved, any other
    // held weakly.
    bool storeCatalogTracks(const Tracks& catalog);
    // Each key found through the finder is deleted with its record; its albums and artists are
    // published as changed or removed afterwards. Keys the finder does not know are skipped.
    void deleteTracks(const std::set<std::string>& keys, const TrackFinder& finder);
    void deleteTracksByIds(const std::set<std::string>& trackIds);
    void deleteTrack(const std::string& trackId);
    void deleteTracksByObjectIds(const std::set<std::string>& objectIds);
    void deleteTracksByProperties(const PropertyQuery& query);
    // The cloud tracks that are not on this device.
    void deleteCloudOnlyTracks();
    // The cloud tracks whose "status" is not "AVAILABLE".
    void deleteUnavailableCloudTracks();
    // Of the tracks at the path, keeps the one with the latest "lastUpdatedDate" (the earlier one of
    // equal dates); a date that does not parse counts as the latest.
    void removeDuplicateTracksAtPath(const std::string& utf8Path);
    // Of the tracks sharing a cloud object id, keeps the first in id order.
    void removeDuplicateObjectIds();
    void deleteCatalogTrack(const std::string& trackId);
    // Drops a weakly held catalog track that at most one owner still holds.
    void releaseCatalogTrack(const std::string& trackId);
    void queueTrackIndexUpdates(const IndexUpdates& updates);
    void queuePlaylistIndexUpdates(const IndexUpdates& updates);
    // Hands the pending index updates to the search index; nothing when there are none.
    void publishExternalChange();
    bool isAddedToLibrary(const Foundation::StringImpl& pexo) const;
    bool isAddingToLibrary(const Foundation::StringImpl& pexo) const;
    void insertAdding(const Foundation::StringImpl& pexo);
    void removeAdding(const Foundation::StringImpl& pexo);
    // Whether the changed track properties are ones the search index holds.
    static bool touchesSearchProperties(const std::set<std::int32_t>& changed);

    // ---- Playlist changes ----
    // A playlist bound to the library: removed with its record; the catalog tracks of a followed one are
    // deleted unless another followed playlist lists them. False for an unknown or unbound playlist.
    bool removePlaylist(const std::string& playlistId);
    // Removes every playlist the service no longer lists, except local ones and those still being created.
    void removePlaylistsNotIn(const std::vector<std::string>& playlistIds);
    // Adds or replaces each playlist and saves it.
    bool updatePlaylists(const Playlists& changed, bool updateSearchIndex);
    // False for an empty or unbound playlist.
    bool updatePlaylist(const PlaylistPtr& playlist, bool updateSearchIndex);
    // "user", or "catalog" for a catalog playlist, for each playlist without a type.
    void assignDefaultPlaylistTypes();
    // Files a bound playlist under the id the service gave it; the old id keeps finding it.
    void replacePlaylistId(const std::string& oldId, const std::string& newId);

    // The track properties whose values key an index, in index order.
    static const std::vector<std::int32_t>& indexedTrackProperties();

private:
    friend class MusicLibraryTestAccess;

    struct SyncRequest {
        boost::function<bool()> condition;
        boost::function<void(bool)> completion;
    };

    static void create();
    // False, leaving the present track, when the id is taken; blocking then names that track.
    bool insertTrack(const TrackPtr& track, TrackPtr* blocking = nullptr);
    // False, leaving the present playlist, when the id is taken.
    bool insertPlaylist(const PlaylistPtr& playlist);
    void loadTracks(std::map<std::int32_t, std::set<std::string>>& loaded);
    // From the bytes of its record, read by the load's scan; empty when it cannot be made.
    TrackPtr makeLoadedTrack(const std::string& trackId, const char* record, std::size_t recordSize);
    // Files a track the load made; an empty one, or one that cannot be filed, is logged and dropped.
    void fileLoadedTrack(const std::string& trackId, const TrackPtr& track, std::set<std::string>& loadedIds);
    void loadPlaylists(std::map<std::int32_t, std::set<std::string>>& loaded);
    void installRecordLookups();
    void publishNewTrack(const TrackPtr& track);
    Tracks tracksWhere(const std::function<bool(const Track&)>& predicate) const;
    void publishBatchChanges(Kelvra::LibraryChangeSet<std::uint32_t>& albums,
                             Kelvra::LibraryChangeSet<std::string>& artists, bool genreChanged, bool albumGenreChanged);
    // The database that albums and artists are stored in; empty without one.
    boost::shared_ptr<ValueStorage> recordStorage() const;
    // The verified equal ranges of the album id, sort album-artist and sort artist indexes.
    Tracks albumTracks(std::uint32_t albumId) const;
    Tracks albumArtistTracks(const std::string& sortName) const;
    Tracks trackArtistTracks(const std::string& sortName) const;

    mutable Foundation::details::BaseLock<boost::recursive_mutex> libraryLock;
    std::unique_ptr<MusicLibraryTracks> tracks;
    Foundation::StringImpl libraryDirectory;
    boost::shared_ptr<MetadataManager> metadataManager;
    std::unique_ptr<MusicLibraryPlaylists> playlists;
    // An old playlist id to the id that replaced it.
    boost::unordered_map<std::string, std::string> replacedPlaylistIds;
    boost::unordered_map<std::string, TrackPtr> catalogTracks;
    boost::unordered_map<std::string, boost::weak_ptr<Track>> weakCatalogTracks;
    // Guards the pending index updates; taken inside libraryLock or alone, never around it.
    mutable Foundation::details::BaseLock<boost::recursive_mutex> changesLock;
    IndexUpdates pendingTrackIndexUpdates;
    IndexUpdates pendingPlaylistIndexUpdates;
    CefRefPtr<Kelvra::Datastore::AddToLibraryHandler> addToLibraryHandler;
    CefRefPtr<Kelvra::Datastore::SyncFromHelperHandler> syncFromHelperHandler;
    // Guards syncCoordinator and pendingSyncRequests: a request and the coordinator's start never
    // interleave, so no request is lost and the arrival order holds.
    mutable Foundation::details::BaseLock<boost::recursive_mutex> syncLock;
    boost::shared_ptr<Kelvra::Datastore::SyncCoordinator> syncCoordinator;
    std::deque<SyncRequest> pendingSyncRequests;
};
