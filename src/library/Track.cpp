/*
 * A track keeps every value in a property store and mirrors the listed columns in fields, so
 * reading those columns needs no store look-up. A constructor fixes the id and attaches a store:
 * its own, or one from the metadata manager that it holds only weakly. It writes the id when the
 * record lacks it, then loadColumns fills the fields in one walk over the store and commits.
 * Column setters change a field, note its column in the changed set and write the store; a write
 * to a managed store pins that store until commit saves and releases it. Public methods take
 * m_lock and call one another while holding it, so the lock must let the same thread take it
 * again.
 */
#include "library/Track.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>

#include "library/AlbumId.h"
#include "library/LibraryTopics.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"
#include "native/Util/UrlEncode.h"
#include "web/Image/UrlUtils.h"

using Foundation::details::ScopedLock;
using Kelvra::Upload::UploadStatus;

// Stored by trimmed() in place of a text that is empty once its surrounding whitespace is removed.
const char* const Track::unknown = "__UNKNOWN__";

namespace {

// Indexed by Track::Column: the n-th key names the n-th column, so this order must follow the
// enum's order.
const char* const columnKeys[Track::columnCount] = {
    "albumId", "albumName", "sortArtistName", "sortAlbumArtistName", "albumPexo", "pexo", "duration", "genre",
    "id", "objectId", "localFilePath", "sortTitle", "name", "ovaloStatus", "isMusicSubscription", "isCloud",
    "isDevice", "artistPexo", "albumArtistPexo", "sortAlbumName", "albumArtistName", "albumReleaseDate",
    "albumPrimaryGenre", "purchased", "uploaded", "instantImport", "hasLyrics", "trackNum", "discNum",
    "artistName", "creationDate", "uploadDate", "downloadDate", "purchaseDate", "contributors",
    "albumContributors", "downloadStatus", "uploadStatus",
};

// The key under which a date column's epoch seconds are kept, for example "sortable_creationDate"
// for creationDate.
std::string sortableKey(Track::Column column) { return std::string("sortable_") + Track::columnKey(column); }

} // namespace

// Gives an empty key for a column outside the table, for example -1 or columnCount.
const char* Track::columnKey(int column)
{
    return column >= 0 && column < columnCount ? columnKeys[column] : "";
}

// An unmanaged track: it owns its store, and an empty id is replaced by a generated "ML-" id.
Track::Track(const std::string& trackId)
{
    ScopedLock guard(m_lock);
    const std::string chosen = trackId.empty() ? generateId() : trackId;
    m_ownStore.reset(new MetadataContainer(chosen, MetadataContainer::trackPrefix));
    initialise(chosen);
}

// A managed track: the manager supplies the store, and only a weak reference to it is kept in
// m_managedStore.
Track::Track(const boost::shared_ptr<MetadataManager>& manager, const std::string& trackId)
    : m_manager(manager)
    , m_managed(true)
{
    ScopedLock guard(m_lock);
    const std::string chosen = trackId.empty() ? generateId() : trackId;
    m_managedStore = manager->getContainer(chosen, MetadataContainer::trackPrefix);
    initialise(chosen);
}

Track::Track(const boost::shared_ptr<MetadataManager>& manager, const std::string& trackId, const char* record,
             std::size_t recordSize)
    : m_manager(manager)
    , m_managed(true)
{
    ScopedLock guard(m_lock);
    // Held while the columns are read: a load may leave the store uncached.
    const boost::shared_ptr<MetadataContainer> store =
        manager->getContainer(trackId, MetadataContainer::trackPrefix, record, recordSize);
    m_managedStore = store;
    // Unlike the other constructors, an empty id is used as it is here and no id is generated.
    initialise(trackId);
}

void Track::initialise(const std::string& trackId)
{
    m_id = trackId;
    // A stored record names its id already: writing it again would pin the store and rewrite the
    // whole record at every load of the library.
    if (!storedIdIs(m_id))
        setStringProperty(columnKey(id), m_id);
    // loadColumns ends in commit, which saves an owned store, or a managed one that a write during
    // the load has pinned.
    loadColumns();
}

// True only when the stored id is text equal to trackId; a missing value or a value of another
// kind gives false, so initialise writes the id again.
bool Track::storedIdIs(const std::string& trackId) const
{
    const MetadataContainer::Value* value = getPropertyStore().findValue(columnKey(id));
    const std::string* stored = value ? boost::get<std::string>(value) : nullptr;
    return stored && *stored == trackId;
}

// The "ML-" prefix is also what set_id requires before it accepts a new id.
std::string Track::generateId() { return "ML-" + Foundation::toUtf8(Foundation::generateUuid()); }

// ---- Property store ----

MetadataContainer& Track::getPropertyStore() const
{
    // Resolves the store in a fixed order: an owned store, then a pinned one, then the weakly held
    // managed one, and last a fresh fetch from the manager by id.
    if (m_ownStore)
        return *m_ownStore;
    if (m_heldStore)
        return *m_heldStore;
    if (boost::shared_ptr<MetadataContainer> store = m_managedStore.lock())
        return *store;
    if (m_manager) {
        boost::shared_ptr<MetadataContainer> store = m_manager->getContainer(m_id, MetadataContainer::trackPrefix);
        if (store) {
            m_managedStore = store;
            // The manager's cache keeps it alive; a store it no longer caches is loaded again next time.
            return *store;
        }
    }
    // Reached by a track that has no manager when its weak reference has expired, or when the
    // manager returns no store.
    throw std::runtime_error("");
}

bool Track::hasProperty(const std::string& key) const { return getPropertyStore().hasValue(key); }

namespace {

// A missing key gives the default T (an empty text, zero or false). A stored value of another kind
// makes boost::get throw instead.
template <typename T> T readStored(const MetadataContainer& store, const std::string& key)
{
    return store.hasValue(key) ? boost::get<T>(store.getValue(key)) : T();
}

} // namespace

std::string Track::getStringProperty(const std::string& key) const
{
    return readStored<std::string>(getPropertyStore(), key);
}

std::int32_t Track::getIntProperty(const std::string& key) const
{
    return readStored<std::int32_t>(getPropertyStore(), key);
}

std::uint32_t Track::getUIntProperty(const std::string& key) const
{
    const MetadataContainer& store = getPropertyStore();
    // A missing key gives 0.
    return store.hasValue(key) ? store.getUIntValue(key) : 0;
}

bool Track::getBoolProperty(const std::string& key) const { return readStored<bool>(getPropertyStore(), key); }

Track::PairList Track::getListProperty(const std::string& key) const
{
    return readStored<PairList>(getPropertyStore(), key);
}

Track::TextSet Track::getSetProperty(const std::string& key) const
{
    return readStored<TextSet>(getPropertyStore(), key);
}

UploadStatus Track::getUploadStatusProperty(const std::string& key) const
{
    const MetadataContainer& store = getPropertyStore();
    // A missing key gives noStatus, not the enum's zero value.
    return store.hasValue(key) ? boost::get<UploadStatus>(store.getValue(key)) : Kelvra::Upload::noStatus;
}

Kelvra::Ovalo::ParentalControlsEntry Track::getParentalControlsEntryProperty(const std::string& key) const
{
    return readStored<Kelvra::Ovalo::ParentalControlsEntry>(getPropertyStore(), key);
}

// Keeps a managed store alive with a strong reference until commit saves and releases it. It does
// nothing for an owned store or for a store that is already pinned.
void Track::holdStore(const boost::shared_ptr<MetadataContainer>& store)
{
    if (!m_ownStore && !m_heldStore)
        m_heldStore = store;
}

// After the write the managed store is pinned. Without the pin the manager could drop the store
// from its cache before commit, and the next access would load the record again without this
// write.
#define TRACK_PROPERTY_WRITER(function, type)                                                                          \
    void Track::function(const std::string& key, type value)                                                           \
    {                                                                                                                  \
        MetadataContainer& store = getPropertyStore();                                                                 \
        store.setValue(key, MetadataContainer::Value(value));                                                          \
        if (!m_ownStore && !m_heldStore)                                                                               \
            holdStore(m_managedStore.lock());                                                                          \
    }

TRACK_PROPERTY_WRITER(setStringProperty, const std::string&)
TRACK_PROPERTY_WRITER(setIntProperty, std::int32_t)
TRACK_PROPERTY_WRITER(setUIntProperty, std::uint32_t)
TRACK_PROPERTY_WRITER(setBoolProperty, bool)
TRACK_PROPERTY_WRITER(setListProperty, const PairList&)
TRACK_PROPERTY_WRITER(setSetProperty, const TextSet&)
TRACK_PROPERTY_WRITER(setUploadStatusProperty, UploadStatus)
TRACK_PROPERTY_WRITER(setParentalControlsEntryProperty, const Kelvra::Ovalo::ParentalControlsEntry&)

#undef TRACK_PROPERTY_WRITER

// ---- Loading and committing ----

void Track::migrateUploadStatus()
{
    const MetadataContainer& store = getPropertyStore();
    const char* key = columnKey(uploadStatus);
    // Records of version 1 and below kept the upload status as its name.
    if (store.getVersion() > 1 || !store.hasValue(key) || store.getValue(key).which() != 0)
        return;
    // Rewrites a name kept as text (the variant's first alternative) as the enum value. The write
    // pins the store, so the commit at the end of the load saves the migrated record.
    setUploadStatusProperty(key, Kelvra::Upload::uploadStatusFromName(store.getStringValue(key)));
}

namespace {

// A stored key the load reads: a column's own, or the sortable form of a date column.
struct StoredColumnKey {
    std::string key;
    // The column whose field the key's value fills.
    Track::Column column;
    // True for a "sortable_" key, whose value goes to the sortable slot of a date column.
    bool sortable;
};

// The date columns whose epoch seconds are also stored under a sortable key, so dates can be
// ordered without parsing their text.
const Track::Column dateColumns[] = {Track::albumReleaseDate, Track::creationDate, Track::uploadDate,
                                     Track::downloadDate, Track::purchaseDate};

// Every key the load reads, in the store's key order.
const std::vector<StoredColumnKey>& storedColumnKeys()
{
    // Built once: each column's key plus the sortable key of each date column, sorted by
    // std::string comparison. This must match the order in which the store's values iterate,
    // because StoredColumns walks both sequences in step.
    static const std::vector<StoredColumnKey> keys = [] {
        std::vector<StoredColumnKey> made;
        for (int column = 0; column < Track::columnCount; ++column)
            made.push_back({columnKeys[column], static_cast<Track::Column>(column), false});
        for (const Track::Column column : dateColumns)
            made.push_back({sortableKey(column), column, true});
        std::sort(made.begin(), made.end(),
                  [](const StoredColumnKey& a, const StoredColumnKey& b) { return a.key < b.key; });
        return made;
    }();
    return keys;
}

} // namespace

// The stored values of the columns (and of the dates' sortable forms), found in one walk over the
// store beside the sorted keys: a look-up per column cost more than the rest of filling the columns.
struct Track::StoredColumns {
    // A merge of two ascending sequences: the side with the smaller key advances, and an equal key
    // records a pointer to the stored value. For example, with store keys "albumName", "md5" and
    // "name", "albumName" passes the key list's "albumArtistName" and then matches; "md5" is below
    // "name", so the store advances past it. The cost is linear in the two sizes together.
    explicit StoredColumns(const MetadataContainer::Values& values)
    {
        const std::vector<StoredColumnKey>& keys = storedColumnKeys();
        auto value = values.begin();
        auto key = keys.begin();
        while (value != values.end() && key != keys.end()) {
            const int order = value->first.compare(key->key);
            if (order < 0) {
                ++value;
            } else if (order > 0) {
                ++key;
            } else {
                (key->sortable ? sortable : plain)[key->column] = &value->second;
                ++value;
                ++key;
            }
        }
    }

    // Null where the store has no value for the column.
    const MetadataContainer::Value* plain[Track::columnCount] = {};
    // Filled only for the date columns; null otherwise.
    const MetadataContainer::Value* sortable[Track::columnCount] = {};
};

namespace {

// A stored value of another kind (a damaged record) leaves the field at its initial value.
template <typename T> void loadStoredValue(const MetadataContainer::Value* value, T& field)
{
    // A key the store lacks leaves the field at its initial value.
    if (!value)
        return;
    if constexpr (std::is_same<T, std::uint32_t>::value) {
        // Unsigned fields also accept the legacy unsigned form and take the number it wraps.
        if (const auto* legacy = boost::get<MetadataContainer::LegacyUnsigned>(value)) {
            field = legacy->value;
            return;
        }
    }
    // The pointer form of boost::get gives null for a value of another kind, so a mismatch does
    // not throw.
    if (const T* stored = boost::get<T>(value))
        field = *stored;
}

} // namespace

// The date text always comes from its own key. The sortable seconds come from the stored sortable
// key in either unsigned form; only when that is missing or of another kind are they parsed from
// the text.
void Track::loadDate(Column column, const StoredColumns& stored, DateColumn& field)
{
    loadStoredValue(stored.plain[column], field.text);
    if (const MetadataContainer::Value* sortable = stored.sortable[column]) {
        if (const auto* legacy = boost::get<MetadataContainer::LegacyUnsigned>(sortable)) {
            field.sortable = legacy->value;
            return;
        }
        if (const auto* seconds = boost::get<std::uint32_t>(sortable)) {
            field.sortable = *seconds;
            return;
        }
    }
    // With no text and no stored seconds, the sortable value stays at its initial value.
    if (field.text.empty())
        return;
    field.sortable = Foundation::Time::toEpochSeconds(field.text);
    // Writing the parsed seconds back means the next load finds them and skips the parse. The
    // write pins the store, so the commit at the end of loadColumns saves it.
    setUIntProperty(sortableKey(column), static_cast<std::uint32_t>(field.sortable));
}

void Track::loadColumns()
{
    // Runs before the walk, so that the upload status field is read from the migrated enum value,
    // not from its old text.
    migrateUploadStatus();
    // Pointers into the store's map stay valid while a date's sortable form is added to it.
    const StoredColumns stored(getPropertyStore().values());
    const auto load = [&stored](Column column, auto& field) { loadStoredValue(stored.plain[column], field); };
    load(albumId, m_albumId);
    load(albumName, m_albumName);
    load(sortArtistName, m_sortArtistName);
    load(sortAlbumArtistName, m_sortAlbumArtistName);
    load(albumPexo, m_albumPexo);
    load(pexo, m_pexo);
    load(duration, m_duration);
    load(genre, m_genre);
    load(objectId, m_objectId);
    load(localFilePath, m_localFilePath);
    load(sortTitle, m_sortTitle);
    load(name, m_name);
    load(ovaloStatus, m_ovaloStatus);
    load(isMusicSubscription, m_isMusicSubscription);
    load(isCloud, m_isCloud);
    load(isDevice, m_isDevice);
    load(artistPexo, m_artistPexo);
    load(albumArtistPexo, m_albumArtistPexo);
    load(sortAlbumName, m_sortAlbumName);
    load(albumArtistName, m_albumArtistName);
    loadDate(albumReleaseDate, stored, m_albumReleaseDate);
    load(albumPrimaryGenre, m_albumPrimaryGenre);
    load(purchased, m_purchased);
    load(uploaded, m_uploaded);
    load(instantImport, m_instantImport);
    load(hasLyrics, m_hasLyrics);
    load(trackNum, m_trackNum);
    load(discNum, m_discNum);
    load(artistName, m_artistName);
    loadDate(creationDate, stored, m_creationDate);
    loadDate(uploadDate, stored, m_uploadDate);
    loadDate(downloadDate, stored, m_downloadDate);
    loadDate(purchaseDate, stored, m_purchaseDate);
    load(contributors, m_contributors);
    load(albumContributors, m_albumContributors);
    load(downloadStatus, m_downloadStatus);
    load(uploadStatus, m_uploadStatus);
    // Commit recomputes the album id from the loaded album name and sort album-artist name. It
    // writes the column only when the result differs from the stored one.
    commit();
}

// Saves only an owned store or a pinned one. When the store is managed and unpinned, nothing is
// saved and the changed set is kept.
void Track::commit()
{
    ScopedLock guard(m_lock);
    // Runs first, so the committed album id below reflects the current album name and sort
    // album-artist name.
    updateAlbumId();
    m_committedAlbumId = m_albumId;
    // These committed values are the ones the library's indexes filed the track under, so they can
    // be compared with the current values after the next changes.
    m_committedSortAlbumArtistName = m_sortAlbumArtistName;
    if (m_ownStore) {
        m_changed.clear();
        m_ownStore->save();
    } else if (m_heldStore) {
        m_changed.clear();
        m_heldStore->save();
        // After the save only the weak reference is left, and the manager's cache decides how long
        // the store stays loaded.
        m_heldStore.reset();
    }
}

// Hands the owned store to the manager, after which the track keeps only a weak reference to it.
// It returns false when there is no owned store or the manager refuses it; m_manager is replaced
// either way.
bool Track::setMetadataManager(const boost::shared_ptr<MetadataManager>& manager)
{
    ScopedLock guard(m_lock);
    m_manager = manager;
    if (!m_ownStore || !manager->addContainer(m_id, m_ownStore))
        return false;
    m_managedStore = m_ownStore;
    m_ownStore.reset();
    return true;
}

// ---- Getters ----

template <typename T> T Track::read(const T& field) const
{
    // Copies the field while the lock is held, so a caller never sees a value that another thread
    // is halfway through writing.
    ScopedLock guard(m_lock);
    return field;
}

std::string Track::readProperty(const char* key) const
{
    ScopedLock guard(m_lock);
    // A key the store lacks gives an empty text.
    return getStringProperty(key);
}

// The columns whose values changed since the last commit that cleared this set.
std::set<std::int32_t> Track::changedColumns() const { return read(m_changed); }
std::uint32_t Track::get_committedAlbumId() const { return read(m_committedAlbumId); }
std::string Track::get_committedSortAlbumArtistName() const { return read(m_committedSortAlbumArtistName); }
std::string Track::get_id() const { return read(m_id); }
std::uint32_t Track::get_albumId() const { return read(m_albumId); }
std::string Track::get_albumName() const { return read(m_albumName); }
std::string Track::get_sortArtistName() const { return read(m_sortArtistName); }
std::string Track::get_sortAlbumArtistName() const { return read(m_sortAlbumArtistName); }
std::string Track::get_albumPexo() const { return read(m_albumPexo); }
std::string Track::get_pexo() const { return read(m_pexo); }
std::uint32_t Track::get_duration() const { return read(m_duration); }
std::string Track::get_genre() const { return read(m_genre); }
std::string Track::get_objectId() const { return read(m_objectId); }
std::string Track::get_localFilePath() const { return read(m_localFilePath); }
std::string Track::get_sortTitle() const { return read(m_sortTitle); }
std::string Track::get_name() const { return read(m_name); }
std::string Track::get_ovaloStatus() const { return read(m_ovaloStatus); }
std::string Track::get_isMusicSubscription() const { return read(m_isMusicSubscription); }
bool Track::get_isCloud() const { return read(m_isCloud); }
bool Track::get_isDevice() const { return read(m_isDevice); }
std::string Track::get_artistPexo() const { return read(m_artistPexo); }
std::string Track::get_albumArtistPexo() const { return read(m_albumArtistPexo); }
std::string Track::get_sortAlbumName() const { return read(m_sortAlbumName); }
std::string Track::get_albumArtistName() const { return read(m_albumArtistName); }
// The date getters return the stored text; the get_sortable… getters below return its epoch
// seconds.
std::string Track::get_albumReleaseDate() const { return read(m_albumReleaseDate.text); }
std::string Track::get_albumPrimaryGenre() const { return read(m_albumPrimaryGenre); }
bool Track::get_isPurchased() const { return read(m_purchased); }
bool Track::get_uploaded() const { return read(m_uploaded); }
bool Track::get_instantImport() const { return read(m_instantImport); }
bool Track::get_hasLyrics() const { return read(m_hasLyrics); }
std::int32_t Track::get_trackNum() const { return read(m_trackNum); }
std::int32_t Track::get_discNumber() const { return read(m_discNum); }
std::string Track::get_artistName() const { return read(m_artistName); }
std::string Track::get_creationDate() const { return read(m_creationDate.text); }
std::string Track::get_uploadDate() const { return read(m_uploadDate.text); }
std::string Track::get_downloadDate() const { return read(m_downloadDate.text); }
std::string Track::get_purchaseDate() const { return read(m_purchaseDate.text); }
Track::PairList Track::get_contributors() const { return read(m_contributors); }
Track::PairList Track::get_albumContributors() const { return read(m_albumContributors); }
std::string Track::get_downloadStatus() const { return read(m_downloadStatus); }
UploadStatus Track::get_uploadStatus() const { return read(m_uploadStatus); }
std::uint8_t Track::get_downloadProgress() const { return read(m_downloadProgress); }
std::uint8_t Track::get_uploadProgress() const { return read(m_uploadProgress); }
std::int64_t Track::get_sortableAlbumReleaseDate() const { return read(m_albumReleaseDate.sortable); }
std::int64_t Track::get_sortableCreationDate() const { return read(m_creationDate.sortable); }
std::int64_t Track::get_sortableUploadDate() const { return read(m_uploadDate.sortable); }
std::int64_t Track::get_sortableDownloadDate() const { return read(m_downloadDate.sortable); }
std::int64_t Track::get_sortablePurchaseDate() const { return read(m_purchaseDate.sortable); }

// These values have no field: each call reads the store again.
std::string Track::get_status() const { return readProperty("status"); }
std::string Track::get_assetType() const { return readProperty("assetType"); }
std::string Track::get_composer() const { return readProperty("composer"); }
std::string Track::get_downloadErrorType() const { return readProperty("downloadErrorType"); }
std::string Track::get_explicitStatus() const { return readProperty("explicitStatus"); }
std::string Track::get_fileExtension() const { return readProperty("fileExtension"); }
std::string Track::get_isInLibrary() const { return readProperty("isInLibrary"); }
std::string Track::get_lastUpdatedDate() const { return readProperty("lastUpdatedDate"); }
std::string Track::get_lyricist() const { return readProperty("lyricist"); }
std::string Track::get_orderId() const { return readProperty("orderId"); }
std::string Track::get_publisher() const { return readProperty("publisher"); }
std::string Track::get_songWriter() const { return readProperty("songWriter"); }
std::string Track::get_uploadErrorType() const { return readProperty("uploadErrorType"); }

std::int32_t Track::get_bitrate() const
{
    ScopedLock guard(m_lock);
    // A missing key gives 0.
    return getIntProperty("bitrate");
}

std::int32_t Track::get_fileSize() const
{
    ScopedLock guard(m_lock);
    return getIntProperty("fileSize");
}

// ---- Derived rules ----

bool Track::isOwned() const
{
    ScopedLock guard(m_lock);
    // Owned means purchased, uploaded, instantly imported or present on the device; one of these
    // is enough.
    return get_isPurchased() || get_uploaded() || get_instantImport() || get_isDevice();
}

bool Track::isDownloadEligible() const
{
    ScopedLock guard(m_lock);
    // A download also needs an object id, so an owned track without one is not eligible.
    return isOwned() && !get_objectId().empty();
}

bool Track::isDownloaded() const
{
    ScopedLock guard(m_lock);
    // The status text must equal the name downloadStatusName gives for status 4.
    if (!isDownloadEligible() || get_downloadStatus() != Kelvra::Network::downloadStatusName(4))
        return false;
    const std::string path = get_localFilePath();
    // The file is checked on disk at each call, so a deleted file makes the track count as not
    // downloaded.
    return !path.empty() && Foundation::FileSystem::exists(boost::filesystem::path(path));
}

bool Track::isUploadEligible() const
{
    ScopedLock guard(m_lock);
    // Only a device track with a known local file can be uploaded.
    return get_isDevice() && !get_localFilePath().empty();
}

bool Track::get_canAccess() const
{
    ScopedLock guard(m_lock);
    return Kelvra::canAccessByStatus(get_ovaloStatus(), get_isMusicSubscription());
}

std::string Track::get_albumArt() const
{
    ScopedLock guard(m_lock);
    // Cloud and device tracks build their art address from the album id; other tracks use the
    // stored "albumArt" text.
    if (get_isCloud() || get_isDevice())
        return Kelvra::Image::albumArtUrl(get_albumId()).ToString();
    return getStringProperty("albumArt");
}

std::string Track::get_catalogPexo() const
{
    ScopedLock guard(m_lock);
    // An uploaded track has no catalog id, so this is empty for it even when a pexo is stored.
    return get_uploaded() ? std::string() : get_pexo();
}

std::string Track::get_catalogArtistPexo() const
{
    ScopedLock guard(m_lock);
    // Instantly imported tracks also give no catalog artist id.
    return get_uploaded() || get_instantImport() ? std::string() : get_artistPexo();
}

std::string Track::get_catalogAlbumArtistPexo() const
{
    ScopedLock guard(m_lock);
    return get_uploaded() || get_instantImport() ? std::string() : get_albumArtistPexo();
}

// ---- Matchers ----

namespace {

template <typename T> Track::Matcher exactly(T (Track::*getter)() const)
{
    // Matches only a value of exactly type T. For example, an int 5 passed for albumId, whose
    // getter returns std::uint32_t, fails any_cast and matches nothing.
    return [getter](const Track& track, const boost::any& value) {
        try {
            return (track.*getter)() == boost::any_cast<T>(value);
        } catch (const boost::bad_any_cast&) {
            return false;
        }
    };
}

Track::Matcher ignoringCase(std::string (Track::*getter)() const)
{
    // The value must be a std::string; a const char* stored in the any fails the cast and matches
    // nothing.
    return [getter](const Track& track, const boost::any& value) {
        try {
            return Foundation::equalsIgnoringCase((track.*getter)(), boost::any_cast<std::string>(value));
        } catch (const boost::bad_any_cast&) {
            return false;
        }
    };
}

} // namespace

Track::Matcher Track::makePropertyMatcher(const std::string& propertyName)
{
    // Built once on first use. Names not in the table reach the throw below.
    static const std::map<std::string, Matcher> matchers = {
        {"id", exactly(&Track::get_id)},
        {"pexo", exactly(&Track::get_pexo)},
        {"albumPexo", exactly(&Track::get_albumPexo)},
        {"albumName", ignoringCase(&Track::get_albumName)},
        {"sortAlbumName", exactly(&Track::get_sortAlbumName)},
        {"albumArtistName", ignoringCase(&Track::get_albumArtistName)},
        {"artistName", ignoringCase(&Track::get_artistName)},
        {"sortArtistName", exactly(&Track::get_sortArtistName)},
        {"name", ignoringCase(&Track::get_name)},
        {"sortTitle", exactly(&Track::get_sortTitle)},
        {"isCloud", exactly(&Track::get_isCloud)},
        {"isDevice", exactly(&Track::get_isDevice)},
        {"albumId", exactly(&Track::get_albumId)},
        {"sortAlbumArtistName", exactly(&Track::get_sortAlbumArtistName)},
        // Paths are case-sensitive on this platform.
        {"localFilePath", exactly(&Track::get_localFilePath)},
        {"uploaded", exactly(&Track::get_uploaded)},
        {"instantImport", exactly(&Track::get_instantImport)},
        {"purchased", exactly(&Track::get_isPurchased)},
        {"status", exactly(&Track::get_status)},
        {"downloaded", exactly(&Track::isDownloaded)},
    };
    const auto found = matchers.find(propertyName);
    // An unknown property name throws rather than giving a matcher that never matches.
    if (found == matchers.end())
        throw std::runtime_error("");
    return found->second;
}

// ---- Setters ----

void Track::writeColumn(Column column, const std::string& value) { setStringProperty(columnKey(column), value); }
// Overloads on the field's type, so setColumn picks the store writer that fits the column.
void Track::writeColumn(Column column, bool value) { setBoolProperty(columnKey(column), value); }
void Track::writeColumn(Column column, std::int32_t value) { setIntProperty(columnKey(column), value); }
void Track::writeColumn(Column column, std::uint32_t value) { setUIntProperty(columnKey(column), value); }
void Track::writeColumn(Column column, const PairList& value) { setListProperty(columnKey(column), value); }
void Track::writeColumn(Column column, UploadStatus value) { setUploadStatusProperty(columnKey(column), value); }

// True when the column changed; the caller holds the lock.
template <typename T> bool Track::assign(Column column, T& field, const T& value)
{
    // An equal value returns false and leaves the changed set alone, so no store write and no pin
    // follow.
    if (field == value)
        return false;
    m_changed.insert(column);
    field = value;
    return true;
}

// Writes the store only when the field really changed.
template <typename T> void Track::setColumn(Column column, T& field, const T& value)
{
    ScopedLock guard(m_lock);
    if (assign(column, field, value))
        writeColumn(column, field);
}

std::string Track::trimmed(const std::string& value) const
{
    // Removes whitespace at both ends. For example, "  Abbey Road " gives "Abbey Road", while "
    // " gives the unknown marker.
    std::string result = boost::algorithm::trim_copy(value);
    return result.empty() ? std::string(unknown) : result;
}

void Track::setTrimmedText(Column column, std::string& field, const std::string& value)
{
    setColumn(column, field, trimmed(value));
}

void Track::setDate(Column column, DateColumn& field, const std::string& value)
{
    // Date text is stored as given, without trimming.
    ScopedLock guard(m_lock);
    if (!assign(column, field.text, value))
        return;
    // The text is parsed to epoch seconds; both the text key and its sortable key are written.
    field.sortable = Foundation::Time::toEpochSeconds(value);
    writeColumn(column, field.text);
    setUIntProperty(sortableKey(column), static_cast<std::uint32_t>(field.sortable));
}

void Track::set_albumName(const std::string& value)
{
    // Trimmed before the lock is taken; the early return below skips the log line and the album id
    // recomputation when nothing changes.
    const std::string text = trimmed(value);
    ScopedLock guard(m_lock);
    if (text == m_albumName)
        return;
    KELVRA_LOG_IN(QStringLiteral("Track::set_albumName"), Kelvra::Logging::DEBUG, "Track", "")
        << "Changing albumName old: " << m_albumName << " new: " << text;
    setColumn(albumName, m_albumName, text);
    // The album id is derived from the album name and the sort album-artist name, so a change to
    // either recomputes it.
    updateAlbumId();
}

void Track::set_sortArtistName(const std::string& value)
{
    const std::string text = trimmed(value);
    ScopedLock guard(m_lock);
    if (text == m_sortArtistName)
        return;
    KELVRA_LOG_IN(QStringLiteral("Track::set_sortArtistName"), Kelvra::Logging::DEBUG, "Track", "")
        << "Changing sortArtistName old: " << m_sortArtistName << " new: " << text;
    // The sort artist name does not feed the album id, so no recomputation follows here.
    setColumn(sortArtistName, m_sortArtistName, text);
}

void Track::set_sortAlbumArtistName(const std::string& value)
{
    const std::string text = trimmed(value);
    ScopedLock guard(m_lock);
    if (text == m_sortAlbumArtistName)
        return;
    // The old value is the one the library's indexes still file the track under.
    KELVRA_LOG_IN(QStringLiteral("Track::set_sortAlbumArtistName"), Kelvra::Logging::DEBUG, "Track", "")
        << "Changing sortAlbumArtistName old: " << Kelvra::urlEncode(m_committedSortAlbumArtistName)
        << " res: " << Kelvra::urlEncode(text);
    setColumn(sortAlbumArtistName, m_sortAlbumArtistName, text);
    // This recomputes the album id, but the committed album id keeps its old value until the next
    // commit.
    updateAlbumId();
}

// These trimmed text setters neither log nor recompute the album id.
void Track::set_genre(const std::string& value) { setTrimmedText(genre, m_genre, value); }
void Track::set_sortTitle(const std::string& value) { setTrimmedText(sortTitle, m_sortTitle, value); }
void Track::set_name(const std::string& value) { setTrimmedText(name, m_name, value); }
void Track::set_sortAlbumName(const std::string& value) { setTrimmedText(sortAlbumName, m_sortAlbumName, value); }
void Track::set_albumArtistName(const std::string& value) { setTrimmedText(albumArtistName, m_albumArtistName, value); }

void Track::set_albumPrimaryGenre(const std::string& value)
{
    setTrimmedText(albumPrimaryGenre, m_albumPrimaryGenre, value);
}

void Track::set_artistName(const std::string& value) { setTrimmedText(artistName, m_artistName, value); }

// Columns set through this macro are stored exactly as given, without trimming.
#define TRACK_COLUMN_SETTER(column, type)                                                                              \
    void Track::set_##column(const type& value) { setColumn(column, m_##column, value); }

TRACK_COLUMN_SETTER(albumPexo, std::string)
TRACK_COLUMN_SETTER(pexo, std::string)
TRACK_COLUMN_SETTER(duration, std::uint32_t)
TRACK_COLUMN_SETTER(objectId, std::string)
TRACK_COLUMN_SETTER(localFilePath, std::string)
TRACK_COLUMN_SETTER(ovaloStatus, std::string)
TRACK_COLUMN_SETTER(isMusicSubscription, std::string)
TRACK_COLUMN_SETTER(isDevice, bool)
TRACK_COLUMN_SETTER(artistPexo, std::string)
TRACK_COLUMN_SETTER(purchased, bool)
TRACK_COLUMN_SETTER(uploaded, bool)
TRACK_COLUMN_SETTER(trackNum, std::int32_t)
TRACK_COLUMN_SETTER(discNum, std::int32_t)
TRACK_COLUMN_SETTER(downloadStatus, std::string)
TRACK_COLUMN_SETTER(uploadStatus, UploadStatus)
TRACK_COLUMN_SETTER(isCloud, bool)
TRACK_COLUMN_SETTER(albumArtistPexo, std::string)
TRACK_COLUMN_SETTER(instantImport, bool)
TRACK_COLUMN_SETTER(hasLyrics, bool)
TRACK_COLUMN_SETTER(contributors, PairList)
TRACK_COLUMN_SETTER(albumContributors, PairList)

#undef TRACK_COLUMN_SETTER

void Track::set_uploadDate(const std::string& value) { setDate(uploadDate, m_uploadDate, value); }
void Track::set_downloadDate(const std::string& value) { setDate(downloadDate, m_downloadDate, value); }
void Track::set_purchaseDate(const std::string& value) { setDate(purchaseDate, m_purchaseDate, value); }
void Track::set_albumReleaseDate(const std::string& value) { setDate(albumReleaseDate, m_albumReleaseDate, value); }
void Track::set_creationDate(const std::string& value) { setDate(creationDate, m_creationDate, value); }

void Track::set_id(const std::string& value)
{
    ScopedLock guard(m_lock);
    // Only an unmanaged track may change its id; a managed track throws.
    if (!m_ownStore)
        throw std::runtime_error("set_id should only be called when the track is unmanaged");
    // A value with no "ML-" anywhere in it is ignored without error. For example,
    // "subscription/X1" is ignored, while "ML-subscription/X1" is accepted.
    if (value.find("ML-") == std::string::npos)
        return;
    setColumn(id, m_id, value);
}

// Progress is kept in memory only and never written to the store. The result tells the caller
// whether the value changed.
bool Track::set_downloadProgress(std::uint8_t value)
{
    ScopedLock guard(m_lock);
    if (value == m_downloadProgress)
        return false;
    m_downloadProgress = value;
    return true;
}

bool Track::set_uploadProgress(std::uint8_t value)
{
    ScopedLock guard(m_lock);
    if (value == m_uploadProgress)
        return false;
    m_uploadProgress = value;
    return true;
}

void Track::updateAlbumId()
{
    ScopedLock guard(m_lock);
    // Through setColumn, the albumId column is written and marked changed only when the computed
    // id differs.
    setColumn(albumId, m_albumId, computeAlbumId(m_albumName, m_sortAlbumArtistName));
}

void Track::set_lyricist(const std::string& value)
{
    ScopedLock guard(m_lock);
    // Trimmed like the column texts, so a blank value is stored as the unknown marker. It goes
    // straight to the store, so the changed set is not touched.
    setStringProperty("lyricist", trimmed(value));
}

void Track::set_performer(const std::string& value)
{
    ScopedLock guard(m_lock);
    setStringProperty("performer", trimmed(value));
}

void Track::set_publisher(const std::string& value)
{
    ScopedLock guard(m_lock);
    setStringProperty("publisher", trimmed(value));
}

void Track::set_songWriter(const std::string& value)
{
    ScopedLock guard(m_lock);
    setStringProperty("songWriter", trimmed(value));
}

// Properties set through this macro are stored as given, without trimming, and bypass the changed
// set.
#define TRACK_PROPERTY_SETTER(function, key)                                                                           \
    void Track::function(const std::string& value)                                                                     \
    {                                                                                                                  \
        ScopedLock guard(m_lock);                                                                                      \
        setStringProperty(key, value);                                                                                 \
    }

TRACK_PROPERTY_SETTER(setIsInLibrary, "isInLibrary")
TRACK_PROPERTY_SETTER(set_md5, "md5")
TRACK_PROPERTY_SETTER(set_orderId, "orderId")
TRACK_PROPERTY_SETTER(set_physicalOrderId, "physicalOrderId")
TRACK_PROPERTY_SETTER(set_rating, "rating")
TRACK_PROPERTY_SETTER(set_status, "status")
TRACK_PROPERTY_SETTER(set_assetType, "assetType")

#undef TRACK_PROPERTY_SETTER

void Track::set_parentalControlsEntry(const Kelvra::Ovalo::ParentalControlsEntry& value)
{
    ScopedLock guard(m_lock);
    // Stored as one value under a fixed key.
    setParentalControlsEntryProperty("parentalControlsEntry", value);
}

void Track::set_usedCurrentAlbumDeduction(const bool& value)
{
    ScopedLock guard(m_lock);
    setBoolProperty("usedCurrentAlbumDeduction", value);
}

// ---- Helpers over tracks ----

std::string makeCatalogTrackKey(bool libraryKey, const std::string& catalogId)
{
    // For example, catalog id "X1" gives "subscription/X1", or "ML-subscription/X1" when
    // libraryKey is set.
    const std::string key = "subscription/" + catalogId;
    return libraryKey ? "ML-" + key : key;
}

void computeDownloadFlags(const std::vector<boost::shared_ptr<Track>>& tracks, bool& any, bool& all)
{
    any = false;
    // An empty list gives false for both flags; any and all start apart so that a single pass
    // settles both.
    all = !tracks.empty();
    for (const boost::shared_ptr<Track>& track : tracks) {
        // A track counts when it is downloaded or on the device. For example, one downloaded and
        // one cloud-only track give any true and all false.
        if (track->isDownloaded() || track->get_isDevice())
            any = true;
        else
            all = false;
    }
}

bool anyTrackDownloaded(const std::vector<boost::shared_ptr<Track>>& tracks)
{
    // The same test as computeDownloadFlags' any, but it stops at the first track that passes.
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track->isDownloaded() || track->get_isDevice())
            return true;
    }
    return false;
}
