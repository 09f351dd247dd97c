// A playlist of the browser process: a user playlist of the cloud library, a followed or shared one, a
// local one imported from a media player, or a catalog playlist shown on its own page. Its state lives
// in a property store under "playlist."; the record caches the most used values (its columns) and the
// entries parsed from its track-list text. A managed playlist reaches its store through the library's
// MetadataManager; a standalone one owns a store without storage.
//
// The recursive lock guards every field. The library's lock may be held when a playlist's lock is
// taken, never the reverse: whatever looks up library tracks (the entries and every value built on
// them) runs without the playlist lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "bridge/JSONMemberWriters.h"
#include "features/PlaylistTrack.h"
#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"

class CefString;
class MetadataContainer;
class MetadataManager;
class Track;

class Playlist {
public:
    // (entry id, track id) pairs in playlist order.
    using TrackList = std::vector<std::pair<std::string, std::string>>;
    using PlaylistTrackPtr = boost::shared_ptr<PlaylistTrack>;
    using PlaylistTracks = std::vector<PlaylistTrackPtr>;
    using TrackPtr = boost::shared_ptr<Track>;
    using Tracks = std::vector<TrackPtr>;

    // The entry id of a position appended locally that has no service entry id yet.
    static const char* const placeholderEntryId;
    static const char* const placeholderImageUrl;

    // Standalone.
    explicit Playlist(const std::string& id = std::string());
    // Managed by the library's manager.
    Playlist(const boost::shared_ptr<MetadataManager>& manager, const std::string& id);
    // A standalone playlist releases its catalog tracks to the library.
    ~Playlist();
    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    Foundation::details::BaseLock<boost::recursive_mutex>& getLock() const { return m_lock; }
    // Bound to the library's storage through its manager.
    bool isManaged() const;
    // Set while a local removal waits for the service; guarded by the lock, which its users take.
    bool isRemovalPending = false;

    // Throws std::runtime_error when a managed playlist's store can be neither found nor loaded.
    boost::shared_ptr<MetadataContainer> getPropertyStore() const;
    // A managed playlist with nothing written since the last save saves nothing.
    void save();
    void loadColumns();

    // A value of another kind than asked reads as absent: empty, false or 0.
    bool hasProperty(const std::string& key) const;
    std::string getStringProperty(const std::string& key) const;
    bool getBoolProperty(const std::string& key) const;
    std::uint32_t getUIntProperty(const std::string& key) const;
    // Always write; a managed playlist keeps its store in memory from then until the next save.
    void setStringProperty(const std::string& key, const std::string& value);
    void setBoolProperty(const std::string& key, bool value);
    void setUIntProperty(const std::string& key, std::uint32_t value);

    std::string get_id() const;
    // The stored type, possibly empty.
    std::string get_type() const;
    std::string get_title() const;
    std::string get_version() const;
    std::string get_pexo() const;
    std::string get_description() const;
    std::string get_sharedId() const;
    // The stored track-list text.
    std::string get_tracks() const;
    std::uint32_t get_durationSeconds() const;
    // The number of tracks the service reports.
    std::uint32_t get_totalTrackCount() const;

    // Removes the record saved under the old key and re-keys the store, also for the current id.
    void set_id(const std::string& id);
    // Column setters write only when the value changes.
    void setType(const std::string& type);
    void set_title(const std::string& title);
    void set_version(const std::string& version);
    void set_pexo(const std::string& pexo);
    void set_description(const std::string& description);
    void set_sharedId(const std::string& sharedId);
    void set_totalTrackCount(std::uint32_t count);
    void set_durationSeconds(std::uint32_t seconds);
    void setTrackList(const std::string& tracks);

    bool isFollowed() const;
    bool isLocal() const;
    bool isOvalo() const;
    bool isMusicSubscription() const;
    std::string getCuratedBy() const;
    std::string getSharingUrl() const;
    std::string getBannerArtUrl() const;
    std::string getFourSquareArtUrl() const;
    void set_isFollowed(bool value);
    void set_isLocal(bool value);
    void set_isOvalo(bool value);
    void set_isMusicSubscription(bool value);
    void set_curatedBy(const std::string& value);

    // The in-memory override of the stored track list, shown while local edits await the service.
    void setLocalTrackList(const std::string& tracks);
    void setUseLocalTrackList(bool use);
    std::string getActiveTrackListText() const;

    // Malformed pieces are skipped and logged.
    static TrackList parseTrackList(const std::string& text);
    // Of the stored text; the override is not applied.
    TrackList getTrackList() const;
    std::vector<std::string> getTrackIds() const;
    // Fresh entries of the active text, placeholders left out.
    PlaylistTracks getTracks() const;
    // The distinct library tracks of the entries.
    Tracks getLibraryTracks() const;
    std::size_t getTrackCount() const;
    std::size_t getNumOwnedTracks() const;
    Tracks getDownloadEligibleTracks() const;
    std::vector<std::string> getDownloadEligibleObjectIds() const;
    bool isDownloadEligible() const;
    bool isDownloaded() const;
    // Keeps the catalog tracks of a standalone playlist alive for as long as it lives.
    void keepCatalogTracks(const Tracks& tracks);

    // The stored type, else one deduced from the catalog flags (and logged).
    std::string getType() const;
    std::string getCategory() const;
    bool get_canAccess() const;
    // Only ever sets the two catalog flags, never clears them.
    void refreshAccessFlags();

    // Images: generated for user playlists, the stored URLs for the others.
    std::string getBannerImageUrl() const;
    std::string getFourSquareImageUrl() const;
    std::string bannerCacheKey(const PlaylistTracks& entries) const;
    std::string fourSquareCacheKey(const PlaylistTracks& entries) const;
    // An empty URL changes nothing; a new URL purges the old one's picture first.
    void setBannerArtUrl(const std::string& url);
    void setFourSquareArtUrl(const std::string& url);

    // The library dump's header and row, without line ends.
    static Foundation::StringImpl csvHeader();
    Foundation::StringImpl toCSVstr() const;

    // One complete object; refreshes the access flags of a user or shared playlist first.
    void writeJSON(Kelvra::JSON::Writer& writer);
    // Members of an object the caller has opened.
    void toJSON(Kelvra::JSON::Writer& writer);
    // One complete short object.
    void writeSummaryJSON(Kelvra::JSON::Writer& writer) const;

private:
    bool hasOwnOrPinnedStore() const { return m_ownStore || m_pinnedStore; }
    void pin(const boost::shared_ptr<MetadataContainer>& store);
    void rebuildEntries();
    bool setTextColumn(std::string& column, const char* key, const std::string& value);
    void setUIntColumn(std::uint32_t& column, const char* key, std::uint32_t value);
    std::string generatedImageUrl(const char* prefix, std::size_t albumLimit, const char* storedKey) const;
    void setArtUrl(const char* key, const std::string& url);
    Foundation::StringImpl csvTrackList() const;

    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::string m_id;
    std::string m_type;
    std::string m_title;
    std::string m_version;
    std::uint32_t m_totalTrackCount = 0;
    std::uint32_t m_durationSeconds = 0;
    std::string m_pexo;
    std::string m_description;
    std::string m_sharedId;
    std::string m_tracks;
    TrackList m_entries;
    std::string m_localTrackList;
    bool m_useLocalTrackList = false;
    bool m_managed = false;
    boost::shared_ptr<MetadataManager> m_metadataManager;
    boost::shared_ptr<MetadataContainer> m_ownStore;
    mutable boost::weak_ptr<MetadataContainer> m_cachedStore;
    boost::shared_ptr<MetadataContainer> m_pinnedStore;
    std::unordered_map<std::string, TrackPtr> m_catalogTracks;
};

// Decimal text of a hash over the album ids of the first entries, at most albumLimit distinct ones.
std::string playlistAlbumHash(const Playlist::PlaylistTracks& entries, std::size_t albumLimit);
// The playlist id inside a banner or collage cache key (UTF-8).
std::string playlistIdFromCacheKey(const CefString& cacheKey);
