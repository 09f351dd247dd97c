// A track of the music library. It keeps 38 fixed columns in memory for fast reads and mirrors each of
// them, under the column's key, in its property store, which also holds every less used value and is
// what gets persisted. A managed track reaches its store through the library's MetadataManager; an
// unmanaged one owns a store without storage.
//
// The track's recursive lock guards every field; every getter, setter and derived rule takes it. The
// property-store accessors require the caller to hold it. Setters record the changed column in the
// change set and never save or notify: the library commits changed tracks.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "bridge/JSONMemberWriters.h"
#include "features/TransferStatus.h"
#include "library/ParentalControlsEntry.h"
#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"

class MetadataContainer;
class MetadataManager;

class Track {
public:
    enum Column : std::int32_t {
        albumId = 0,
        albumName = 1,
        sortArtistName = 2,
        sortAlbumArtistName = 3,
        albumPexo = 4,
        pexo = 5,
        duration = 6,
        genre = 7,
        id = 8,
        objectId = 9,
        localFilePath = 10,
        sortTitle = 11,
        name = 12,
        ovaloStatus = 13,
        isMusicSubscription = 14,
        isCloud = 15,
        isDevice = 16,
        artistPexo = 17,
        albumArtistPexo = 18,
        sortAlbumName = 19,
        albumArtistName = 20,
        albumReleaseDate = 21,
        albumPrimaryGenre = 22,
        purchased = 23,
        uploaded = 24,
        instantImport = 25,
        hasLyrics = 26,
        trackNum = 27,
        discNum = 28,
        artistName = 29,
        creationDate = 30,
        uploadDate = 31,
        downloadDate = 32,
        purchaseDate = 33,
        contributors = 34,
        albumContributors = 35,
        downloadStatus = 36,
        uploadStatus = 37,
    };
    static constexpr int columnCount = 38;

    using PairList = std::vector<std::pair<std::string, std::string>>;
    using TextSet = std::set<std::string>;
    using Matcher = std::function<bool(const Track&, const boost::any&)>;

    // The value a trimmed text column holds instead of an empty text.
    static const char* const unknown;
    // The key of a column in the property store and its name in the text dump.
    static const char* columnKey(int column);

    // Unmanaged: owns a store without storage. An empty id gets a generated one.
    explicit Track(const std::string& trackId = std::string());
    // Managed: reaches its store through the manager, which loads it from storage.
    Track(const boost::shared_ptr<MetadataManager>& manager, const std::string& trackId);
    // Managed, over the bytes of its record that a scan of the database has just read.
    Track(const boost::shared_ptr<MetadataManager>& manager, const std::string& trackId, const char* record,
          std::size_t recordSize);
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    // "ML-" and a new version-4 UUID.
    static std::string generateId();
    static const char* typeName() { return "track"; }

    Foundation::details::BaseLock<boost::recursive_mutex>& getLock() const { return m_lock; }
    std::set<std::int32_t> changedColumns() const;
    bool isManaged() const { return m_managed; }
    // The album id and sort album-artist name at the last commit: the keys the library files it under.
    std::uint32_t get_committedAlbumId() const;
    std::string get_committedSortAlbumArtistName() const;

    // Ends a series of changes: recomputes the album id, records the committed keys, clears the change
    // set and saves the store that holds the changes.
    void commit();
    // Hands the own store to the manager; false when the manager already holds a store for the id.
    bool setMetadataManager(const boost::shared_ptr<MetadataManager>& manager);

    // Property store access; the caller holds the lock. Throws std::runtime_error when no store is
    // reachable; reads throw boost::bad_get for a value of another kind and answer the kind's empty
    // value for an absent key.
    MetadataContainer& getPropertyStore() const;
    bool hasProperty(const std::string& key) const;
    std::string getStringProperty(const std::string& key) const;
    std::int32_t getIntProperty(const std::string& key) const;
    std::uint32_t getUIntProperty(const std::string& key) const;
    bool getBoolProperty(const std::string& key) const;
    PairList getListProperty(const std::string& key) const;
    TextSet getSetProperty(const std::string& key) const;
    Kelvra::Upload::UploadStatus getUploadStatusProperty(const std::string& key) const;
    Kelvra::Ovalo::ParentalControlsEntry getParentalControlsEntryProperty(const std::string& key) const;
    // Writes touch neither the columns nor the change set.
    void setStringProperty(const std::string& key, const std::string& value);
    void setIntProperty(const std::string& key, std::int32_t value);
    void setUIntProperty(const std::string& key, std::uint32_t value);
    void setBoolProperty(const std::string& key, bool value);
    void setListProperty(const std::string& key, const PairList& value);
    void setSetProperty(const std::string& key, const TextSet& value);
    void setUploadStatusProperty(const std::string& key, Kelvra::Upload::UploadStatus value);
    void setParentalControlsEntryProperty(const std::string& key, const Kelvra::Ovalo::ParentalControlsEntry& value);

    std::string get_id() const;
    std::string getKey() const { return get_id(); }
    std::vector<std::string> getTrackIds() const { return {get_id()}; }
    std::uint32_t get_albumId() const;
    std::string get_albumName() const;
    std::string get_sortArtistName() const;
    std::string get_sortAlbumArtistName() const;
    std::string get_albumPexo() const;
    std::string get_pexo() const;
    std::uint32_t get_duration() const;
    std::string get_genre() const;
    std::string get_objectId() const;
    std::string get_localFilePath() const;
    std::string get_sortTitle() const;
    std::string get_name() const;
    std::string get_ovaloStatus() const;
    std::string get_isMusicSubscription() const;
    bool get_isCloud() const;
    bool get_isDevice() const;
    std::string get_artistPexo() const;
    std::string get_albumArtistPexo() const;
    std::string get_sortAlbumName() const;
    std::string get_albumArtistName() const;
    std::string get_albumReleaseDate() const;
    std::string get_albumPrimaryGenre() const;
    bool get_isPurchased() const;
    bool get_purchased() const { return get_isPurchased(); }
    bool get_uploaded() const;
    bool get_instantImport() const;
    bool get_hasLyrics() const;
    std::int32_t get_trackNum() const;
    std::int32_t get_discNumber() const;
    std::string get_artistName() const;
    std::string get_creationDate() const;
    std::string get_uploadDate() const;
    std::string get_downloadDate() const;
    std::string get_purchaseDate() const;
    PairList get_contributors() const;
    PairList get_albumContributors() const;
    std::string get_downloadStatus() const;
    Kelvra::Upload::UploadStatus get_uploadStatus() const;
    std::uint8_t get_downloadProgress() const;
    std::uint8_t get_uploadProgress() const;
    // Seconds since 1970 of the date columns; 0 when the date is not set.
    std::int64_t get_sortableAlbumReleaseDate() const;
    std::int64_t get_sortableCreationDate() const;
    std::int64_t get_sortableUploadDate() const;
    std::int64_t get_sortableDownloadDate() const;
    std::int64_t get_sortablePurchaseDate() const;

    // Values of the property store only.
    std::string get_status() const;
    std::string get_assetType() const;
    std::string get_composer() const;
    std::string get_downloadErrorType() const;
    std::string get_explicitStatus() const;
    std::string get_fileExtension() const;
    std::string get_isInLibrary() const;
    std::string get_lastUpdatedDate() const;
    std::string get_lyricist() const;
    std::string get_orderId() const;
    std::string get_publisher() const;
    std::string get_songWriter() const;
    std::string get_uploadErrorType() const;
    std::int32_t get_bitrate() const;
    std::int32_t get_fileSize() const;

    // Bought, uploaded, matched or a file on this computer.
    bool isOwned() const;
    // Owned and in the cloud library.
    bool isDownloadEligible() const;
    // Download-eligible, "downloaded", and the local file still exists.
    bool isDownloaded() const;
    // A file on this computer with a path.
    bool isUploadEligible() const;
    bool get_canAccess() const;
    // The album's picture address for a library track; the stored "albumArt" for a catalog track.
    std::string get_albumArt() const;
    std::string get_catalogPexo() const;
    std::string get_catalogArtistPexo() const;
    std::string get_catalogAlbumArtistPexo() const;

    // A predicate comparing the named property with a value of its type (false for another type);
    // throws std::runtime_error for an unknown name.
    static Matcher makePropertyMatcher(const std::string& propertyName);

    // Text setters that trim blanks at both ends and store "__UNKNOWN__" for an empty text.
    void set_albumName(const std::string& value);
    void set_sortArtistName(const std::string& value);
    void set_sortAlbumArtistName(const std::string& value);
    void set_genre(const std::string& value);
    void set_sortTitle(const std::string& value);
    void set_name(const std::string& value);
    void set_sortAlbumName(const std::string& value);
    void set_albumArtistName(const std::string& value);
    void set_albumPrimaryGenre(const std::string& value);
    void set_artistName(const std::string& value);
    // These keep the value as given.
    void set_albumPexo(const std::string& value);
    void set_pexo(const std::string& value);
    void set_duration(const std::uint32_t& value);
    void set_objectId(const std::string& value);
    void set_localFilePath(const std::string& value);
    void set_ovaloStatus(const std::string& value);
    void set_isMusicSubscription(const std::string& value);
    void set_isDevice(const bool& value);
    void set_artistPexo(const std::string& value);
    void set_purchased(const bool& value);
    void set_uploaded(const bool& value);
    void set_trackNum(const std::int32_t& value);
    void set_discNum(const std::int32_t& value);
    void set_downloadStatus(const std::string& value);
    void set_uploadStatus(const Kelvra::Upload::UploadStatus& value);
    // Date setters also keep the date's seconds since 1970, in memory and under "sortable_" + key.
    void set_uploadDate(const std::string& value);
    void set_downloadDate(const std::string& value);
    void set_purchaseDate(const std::string& value);
    // Columns that service data and tags fill, with the same steps as a setter of their type.
    void set_isCloud(const bool& value);
    void set_albumArtistPexo(const std::string& value);
    void set_instantImport(const bool& value);
    void set_hasLyrics(const bool& value);
    void set_albumReleaseDate(const std::string& value);
    void set_creationDate(const std::string& value);
    void set_contributors(const PairList& value);
    void set_albumContributors(const PairList& value);
    // Only on an unmanaged track (throws std::runtime_error otherwise); ids without "ML-" are ignored.
    void set_id(const std::string& value);
    // True when the value changed; memory only.
    bool set_downloadProgress(std::uint8_t value);
    bool set_uploadProgress(std::uint8_t value);
    void updateAlbumId();

    // Property-store values without a column; written every time, never in the change set.
    void set_lyricist(const std::string& value);
    void set_performer(const std::string& value);
    void set_publisher(const std::string& value);
    void set_songWriter(const std::string& value);
    void setIsInLibrary(const std::string& value);
    void set_md5(const std::string& value);
    void set_orderId(const std::string& value);
    void set_physicalOrderId(const std::string& value);
    void set_rating(const std::string& value);
    void set_status(const std::string& value);
    void set_parentalControlsEntry(const Kelvra::Ovalo::ParentalControlsEntry& value);
    void set_assetType(const std::string& value);
    void set_usedCurrentAlbumDeduction(const bool& value);

    // The header and the row of the library's text dump.
    static Foundation::StringImpl csvHeader();
    Foundation::StringImpl toCSVstr() const;

    // The track as the web application sees it: one JSON object, with the track's id as unique id.
    void writeJSON(Kelvra::JSON::Writer& writer) const;
    void writeJSONObject(Kelvra::JSON::Writer& writer) const;
    // The object's members, into an object the caller opened and will end. A playlist entry passes its
    // own unique id and add-to-library status; an empty status writes the track's "isInLibrary".
    void writeJSONMembers(Kelvra::JSON::Writer& writer, const std::string& uniqueId,
        const std::string& addToLibraryStatus) const;

    // The entry of a parental-controls answer, filled as far as it was read. An answer the reader
    // rejects is logged; a text that is not JSON gives the empty entry.
    static Kelvra::Ovalo::ParentalControlsEntry parseParentalControlsEntry(const std::string& text);

private:
    // The library's index entry copies its keys from the fields under one hold of the lock.
    friend struct IndexedTrack;

    struct DateColumn {
        std::string text;
        std::int64_t sortable = 0;
    };

    void initialise(const std::string& trackId);
    bool storedIdIs(const std::string& trackId) const;
    void loadColumns();
    void migrateUploadStatus();
    // The stored values of the columns, found by one walk over the store.
    struct StoredColumns;
    // The date's text and sortable form from the store; a missing sortable form is computed from the
    // text and stored.
    void loadDate(Column column, const StoredColumns& stored, DateColumn& field);
    void holdStore(const boost::shared_ptr<MetadataContainer>& store);
    template <typename T> T read(const T& field) const;
    std::string readProperty(const char* key) const;
    template <typename T> bool assign(Column column, T& field, const T& value);
    template <typename T> void setColumn(Column column, T& field, const T& value);
    std::string trimmed(const std::string& value) const;
    void setTrimmedText(Column column, std::string& field, const std::string& value);
    void setDate(Column column, DateColumn& field, const std::string& value);
    void writeColumn(Column column, const std::string& value);
    void writeColumn(Column column, bool value);
    void writeColumn(Column column, std::int32_t value);
    void writeColumn(Column column, std::uint32_t value);
    void writeColumn(Column column, const PairList& value);
    void writeColumn(Column column, Kelvra::Upload::UploadStatus value);

    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::uint32_t m_albumId = 0;
    std::string m_albumName = unknown;
    std::string m_sortArtistName = unknown;
    std::string m_sortAlbumArtistName = unknown;
    std::string m_albumPexo;
    std::string m_pexo;
    std::uint32_t m_duration = 0;
    std::string m_genre = unknown;
    std::string m_id;
    std::string m_objectId;
    std::string m_localFilePath;
    std::string m_sortTitle = unknown;
    std::string m_name = unknown;
    std::string m_ovaloStatus;
    std::string m_isMusicSubscription;
    bool m_isCloud = false;
    bool m_isDevice = false;
    std::string m_artistPexo;
    std::string m_albumArtistPexo;
    std::string m_sortAlbumName = unknown;
    std::string m_albumArtistName = unknown;
    DateColumn m_albumReleaseDate;
    std::string m_albumPrimaryGenre = unknown;
    bool m_purchased = false;
    bool m_uploaded = false;
    bool m_instantImport = false;
    bool m_hasLyrics = false;
    std::int32_t m_trackNum = 0;
    std::int32_t m_discNum = 0;
    std::string m_artistName = unknown;
    DateColumn m_creationDate;
    DateColumn m_uploadDate;
    DateColumn m_downloadDate;
    DateColumn m_purchaseDate;
    PairList m_contributors;
    PairList m_albumContributors;
    std::string m_downloadStatus;
    Kelvra::Upload::UploadStatus m_uploadStatus = Kelvra::Upload::noStatus;
    std::set<std::int32_t> m_changed;
    std::uint32_t m_committedAlbumId = 0;
    std::string m_committedSortAlbumArtistName;
    boost::shared_ptr<MetadataManager> m_manager;
    mutable boost::weak_ptr<MetadataContainer> m_managedStore;
    boost::shared_ptr<MetadataContainer> m_ownStore;
    bool m_managed = false;
    boost::shared_ptr<MetadataContainer> m_heldStore;
    std::uint8_t m_downloadProgress = 0;
    std::uint8_t m_uploadProgress = 0;
};

// "subscription/" + catalog id, with "ML-" in front when the flag is set.
std::string makeCatalogTrackKey(bool libraryKey, const std::string& catalogId);
// any: some track is downloaded or on the device; all: every one is. Both false for no tracks.
void computeDownloadFlags(const std::vector<boost::shared_ptr<Track>>& tracks, bool& any, bool& all);
bool anyTrackDownloaded(const std::vector<boost::shared_ptr<Track>>& tracks);
// Every double quote replaced by a single one.
std::string replaceDoubleQuotes(const std::string& text);
// Whether the text is "true" in any letter case.
bool isTrueString(const Foundation::StringImpl& text);
// "SUBSCRIPTION" for "true" and "NOT_SUBSCRIPTION" for "false", in any letter case; else "".
std::string subscriptionStatusFromFlag(const std::string& flag);
