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

#include "library/SyncServices.h"
#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"

class MetadataManager;
class Playlist;
class Track;
struct MusicLibraryPlaylists;
struct MusicLibraryTracks;

class MusicLibrary : public boost::enable_shared_from_this<MusicLibrary> {
public:
    using TrackPtr = boost::shared_ptr<Track>;
    using Tracks = std::vector<TrackPtr>;
    using PlaylistPtr = boost::shared_ptr<Playlist>;
    using Playlists = std::vector<PlaylistPtr>;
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
    // From the bytes of its record, read by the load's scan.
    void loadTrack(const std::string& trackId, const char* record, std::size_t recordSize,
                   std::set<std::string>& loadedIds);
    void loadPlaylists(std::map<std::int32_t, std::set<std::string>>& loaded);
    void installRecordLookups();
    void publishNewTrack(const TrackPtr& track);
    Tracks tracksWhere(const std::function<bool(const Track&)>& predicate) const;

    mutable Foundation::details::BaseLock<boost::recursive_mutex> libraryLock;
    std::unique_ptr<MusicLibraryTracks> tracks;
    Foundation::StringImpl libraryDirectory;
    boost::shared_ptr<MetadataManager> metadataManager;
    std::unique_ptr<MusicLibraryPlaylists> playlists;
    // An old playlist id to the id that replaced it.
    boost::unordered_map<std::string, std::string> replacedPlaylistIds;
    boost::unordered_map<std::string, TrackPtr> catalogTracks;
    boost::unordered_map<std::string, boost::weak_ptr<Track>> weakCatalogTracks;
    CefRefPtr<Kelvra::Datastore::AddToLibraryHandler> addToLibraryHandler;
    CefRefPtr<Kelvra::Datastore::SyncFromHelperHandler> syncFromHelperHandler;
    // Guards syncCoordinator and pendingSyncRequests: a request and the coordinator's start never
    // interleave, so no request is lost and the arrival order holds.
    mutable Foundation::details::BaseLock<boost::recursive_mutex> syncLock;
    boost::shared_ptr<Kelvra::Datastore::SyncCoordinator> syncCoordinator;
    std::deque<SyncRequest> pendingSyncRequests;
};
