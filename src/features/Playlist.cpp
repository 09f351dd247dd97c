/*
 * Keeps one playlist's properties in a metadata container, and caches the main ones as column
 * fields guarded by m_lock. A playlist created from an id alone owns its container. One built from
 * a MetadataManager holds the manager's container only weakly, re-fetching it on demand and
 * pinning it after a write until save. The track list text, a comma-separated list of
 * "entryId;trackId" pairs, is parsed into m_entries whenever the stored list or the local override
 * changes. All track, download and access queries start from those entries. Unmanaged playlists
 * keep catalog tracks alive and hand them back to the library when destroyed.
 */
#include "features/Playlist.h"

#include <stdexcept>
#include <unordered_set>

#include <boost/algorithm/string/split.hpp>
#include <boost/make_shared.hpp>

#include "library/LibraryTopics.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Logging.h"

using Foundation::details::ScopedLock;

// Entries with this entry id are skipped by getTracks and never become tracks.
const char* const Playlist::placeholderEntryId = "bogusEntryId";
const char* const Playlist::placeholderImageUrl = "https://image/playlist.jpg";

namespace {

using Store = boost::shared_ptr<MetadataContainer>;

// A value of another kind than asked counts as absent, so that no boost::bad_get leaves a reader.
template <typename T> const T* storedValue(const MetadataContainer& store, const std::string& key)
{
    // hasValue is checked first, so getValue is only called for a present key. The pointer form of
    // boost::get returns null for another stored type instead of throwing.
    return store.hasValue(key) ? boost::get<T>(&store.getValue(key)) : nullptr;
}

bool readUInt(const MetadataContainer& store, const std::string& key, std::uint32_t& value)
{
    // Example: a LegacyUnsigned holding 42 reads as 42, but the text "42" counts as absent and
    // leaves value unchanged.
    if (const std::uint32_t* stored = storedValue<std::uint32_t>(store, key)) {
        value = *stored;
        return true;
    }
    if (const MetadataContainer::LegacyUnsigned* legacy = storedValue<MetadataContainer::LegacyUnsigned>(store, key)) {
        value = legacy->value;
        return true;
    }
    return false;
}

bool readText(const MetadataContainer& store, const std::string& key, std::string& value)
{
    const std::string* stored = storedValue<std::string>(store, key);
    if (stored)
        value = *stored;
    // When the key is absent or holds another kind, value keeps what it had, so loadColumns leaves
    // such columns at their defaults.
    return stored != nullptr;
}

} // namespace

// ---- Construction and storage ----

Playlist::Playlist(const std::string& id)
{
    // The same thread takes m_lock again inside setStringProperty and loadColumns while this guard
    // is held.
    ScopedLock guard(m_lock);
    // This store is created here and never comes from a manager, so getPropertyStore always
    // returns it first.
    m_ownStore.reset(new MetadataContainer(id, MetadataContainer::playlistPrefix));
    m_id = id;
    // The id is written into the store as a property too, so loadColumns and the store agree on
    // it.
    setStringProperty("id", id);
    m_managed = false;
    loadColumns();
}

Playlist::Playlist(const boost::shared_ptr<MetadataManager>& manager, const std::string& id)
    : m_metadataManager(manager)
{
    ScopedLock guard(m_lock);
    // Only a weak reference is kept in m_cachedStore. The following setStringProperty pins this
    // container, so it stays alive until save.
    m_cachedStore = manager->getContainer(id, MetadataContainer::playlistPrefix);
    m_id = id;
    setStringProperty("id", id);
    m_managed = true;
    loadColumns();
}

Playlist::~Playlist()
{
    std::vector<std::string> released;
    {
        ScopedLock guard(m_lock);
        if (!m_managed) {
            std::unordered_map<std::string, TrackPtr> kept;
            kept.swap(m_catalogTracks);
            for (const auto& entry : kept)
                released.push_back(entry.first);
        }
    }
    // The library drops a catalog track only when its own reference is the last one, so the
    // playlist's references are gone before it is asked; and it is asked without the playlist lock.
    for (const std::string& trackId : released)
        Kelvra::releaseCatalogTrack(trackId);
}

bool Playlist::isManaged() const
{
    ScopedLock guard(m_lock);
    return m_managed;
}

// Preference order: owned store, then pinned store, then a still-alive cached store, then a fresh
// fetch from the manager. With no manager or no container it throws, and every property accessor
// passes that on.
Store Playlist::getPropertyStore() const
{
    ScopedLock guard(m_lock);
    if (m_ownStore)
        return m_ownStore;
    if (m_pinnedStore)
        return m_pinnedStore;
    if (Store cached = m_cachedStore.lock())
        return cached;
    Store store;
    if (m_metadataManager)
        store = m_metadataManager->getContainer(m_id, MetadataContainer::playlistPrefix);
    if (!store)
        throw std::runtime_error("");
    // The fetched store is cached weakly again, so the playlist does not keep it alive by itself.
    m_cachedStore = store;
    return store;
}

void Playlist::save()
{
    ScopedLock guard(m_lock);
    // An owned store is saved and kept. A pinned store is saved and then released, so the next
    // write pins again. A managed playlist with nothing pinned has nothing to save.
    if (m_ownStore) {
        m_ownStore->save();
    } else if (m_pinnedStore) {
        m_pinnedStore->save();
        m_pinnedStore.reset();
    }
}

void Playlist::pin(const Store& store)
{
    // Called by every setter, under the caller's lock, with the store it just wrote.
    if (!hasOwnOrPinnedStore())
        m_pinnedStore = store;
}

// A missing or mistyped key leaves its column as it was. The entries are then reparsed so they
// match the loaded track list.
void Playlist::loadColumns()
{
    ScopedLock guard(m_lock);
    const Store store = getPropertyStore();
    readText(*store, "type", m_type);
    readText(*store, "title", m_title);
    readText(*store, "version", m_version);
    readUInt(*store, "totalTrackCount", m_totalTrackCount);
    readUInt(*store, "durationSeconds", m_durationSeconds);
    readText(*store, "pexo", m_pexo);
    readText(*store, "tracks", m_tracks);
    readText(*store, "description", m_description);
    readText(*store, "sharedId", m_sharedId);
    rebuildEntries();
}

// ---- Generic property access ----
// The store has no lock of its own, so it is read and written under the playlist lock: a read beside
// another thread's write would walk a map being changed.

bool Playlist::hasProperty(const std::string& key) const
{
    ScopedLock guard(m_lock);
    // The store may be fetched from the manager here, and this call throws when none is available.
    return getPropertyStore()->hasValue(key);
}

std::string Playlist::getStringProperty(const std::string& key) const
{
    ScopedLock guard(m_lock);
    std::string value;
    readText(*getPropertyStore(), key, value);
    return value;
}

bool Playlist::getBoolProperty(const std::string& key) const
{
    ScopedLock guard(m_lock);
    const bool* stored = storedValue<bool>(*getPropertyStore(), key);
    // Returns false both when the key is absent and when it holds something other than a bool.
    return stored && *stored;
}

std::uint32_t Playlist::getUIntProperty(const std::string& key) const
{
    ScopedLock guard(m_lock);
    std::uint32_t value = 0;
    readUInt(*getPropertyStore(), key, value);
    // Returns 0 when the key is absent or holds neither unsigned kind.
    return value;
}

void Playlist::setStringProperty(const std::string& key, const std::string& value)
{
    ScopedLock guard(m_lock);
    const Store store = getPropertyStore();
    store->setStringValue(key, value);
    // Pinning after the write keeps a manager's container, with its change, alive until the next
    // save.
    pin(store);
}

void Playlist::setBoolProperty(const std::string& key, bool value)
{
    ScopedLock guard(m_lock);
    const Store store = getPropertyStore();
    store->setBoolValue(key, value);
    pin(store);
}

void Playlist::setUIntProperty(const std::string& key, std::uint32_t value)
{
    ScopedLock guard(m_lock);
    const Store store = getPropertyStore();
    store->setUIntValue(key, value);
    pin(store);
}

// ---- Columns ----

#define PLAYLIST_COLUMN_GETTER(type, function, field)                                                                  \
    type Playlist::function() const                                                                                    \
    {                                                                                                                  \
        ScopedLock guard(m_lock);                                                                                      \
        return field;                                                                                                  \
    }

// Each getter returns a copy of the cached field taken under the lock, without touching the store.
PLAYLIST_COLUMN_GETTER(std::string, get_id, m_id)
PLAYLIST_COLUMN_GETTER(std::string, get_type, m_type)
PLAYLIST_COLUMN_GETTER(std::string, get_title, m_title)
PLAYLIST_COLUMN_GETTER(std::string, get_version, m_version)
PLAYLIST_COLUMN_GETTER(std::string, get_pexo, m_pexo)
PLAYLIST_COLUMN_GETTER(std::string, get_description, m_description)
PLAYLIST_COLUMN_GETTER(std::string, get_sharedId, m_sharedId)
PLAYLIST_COLUMN_GETTER(std::string, get_tracks, m_tracks)
PLAYLIST_COLUMN_GETTER(std::uint32_t, get_durationSeconds, m_durationSeconds)
PLAYLIST_COLUMN_GETTER(std::uint32_t, get_totalTrackCount, m_totalTrackCount)

#undef PLAYLIST_COLUMN_GETTER

bool Playlist::setTextColumn(std::string& column, const char* key, const std::string& value)
{
    ScopedLock guard(m_lock);
    // An unchanged value writes nothing and returns false. setTrackList uses that result to skip
    // reparsing.
    if (column == value)
        return false;
    column = value;
    // The field and the store property are updated together, so the column always mirrors the
    // property.
    setStringProperty(key, value);
    return true;
}

void Playlist::setUIntColumn(std::uint32_t& column, const char* key, std::uint32_t value)
{
    ScopedLock guard(m_lock);
    if (column == value)
        return;
    column = value;
    setUIntProperty(key, value);
}

void Playlist::set_id(const std::string& id)
{
    ScopedLock guard(m_lock);
    setTextColumn(m_id, "id", id);
    const Store store = getPropertyStore();
    store->purge();
    store->setId(id);
    // The saved record is gone: the store must stay until the next save writes it under the new key,
    // also when the id did not change and nothing else was written.
    pin(store);
}

void Playlist::setType(const std::string& type) { setTextColumn(m_type, "type", type); }
void Playlist::set_title(const std::string& title) { setTextColumn(m_title, "title", title); }
void Playlist::set_version(const std::string& version) { setTextColumn(m_version, "version", version); }
void Playlist::set_pexo(const std::string& pexo) { setTextColumn(m_pexo, "pexo", pexo); }
void Playlist::set_description(const std::string& description)
{
    setTextColumn(m_description, "description", description);
}
void Playlist::set_sharedId(const std::string& sharedId) { setTextColumn(m_sharedId, "sharedId", sharedId); }
void Playlist::set_totalTrackCount(std::uint32_t count) { setUIntColumn(m_totalTrackCount, "totalTrackCount", count); }
void Playlist::set_durationSeconds(std::uint32_t seconds)
{
    setUIntColumn(m_durationSeconds, "durationSeconds", seconds);
}

void Playlist::setTrackList(const std::string& tracks)
{
    ScopedLock guard(m_lock);
    // Reparsing is skipped when the text is unchanged. While the local override is active, the
    // reparse still uses the override.
    if (setTextColumn(m_tracks, "tracks", tracks))
        rebuildEntries();
}

// ---- Properties without a column ----

bool Playlist::isFollowed() const { return getBoolProperty("isFollowed"); }
// These flags have no cached field: each call locks and reads the store, and an absent flag reads
// as false.
bool Playlist::isLocal() const { return getBoolProperty("isLocal"); }
bool Playlist::isOvalo() const { return getBoolProperty("isOvalo"); }
bool Playlist::isMusicSubscription() const { return getBoolProperty("isMusicSubscription"); }
std::string Playlist::getCuratedBy() const { return getStringProperty("curatedBy"); }
std::string Playlist::getSharingUrl() const { return getStringProperty("sharingUrl"); }
std::string Playlist::getBannerArtUrl() const { return getStringProperty("bannerArtUrl"); }
std::string Playlist::getFourSquareArtUrl() const { return getStringProperty("fourSquareArtUrl"); }
void Playlist::set_isFollowed(bool value) { setBoolProperty("isFollowed", value); }
void Playlist::set_isLocal(bool value) { setBoolProperty("isLocal", value); }
void Playlist::set_isOvalo(bool value) { setBoolProperty("isOvalo", value); }
void Playlist::set_isMusicSubscription(bool value) { setBoolProperty("isMusicSubscription", value); }
void Playlist::set_curatedBy(const std::string& value) { setStringProperty("curatedBy", value); }

// ---- Local override ----

void Playlist::setLocalTrackList(const std::string& tracks)
{
    ScopedLock guard(m_lock);
    // The override is kept only in memory and never written to the store, so save does not persist
    // it.
    m_localTrackList = tracks;
    rebuildEntries();
}

void Playlist::setUseLocalTrackList(bool use)
{
    ScopedLock guard(m_lock);
    m_useLocalTrackList = use;
    rebuildEntries();
}

std::string Playlist::getActiveTrackListText() const
{
    ScopedLock guard(m_lock);
    // Example: with the override on and m_localTrackList "a;t1", the result is "a;t1" whatever
    // m_tracks holds.
    return m_useLocalTrackList ? m_localTrackList : m_tracks;
}

// Callers hold m_lock when calling this, and getActiveTrackListText takes it again on the same
// thread.
void Playlist::rebuildEntries() { m_entries = parseTrackList(getActiveTrackListText()); }

// ---- Track list and entries ----

Playlist::TrackList Playlist::parseTrackList(const std::string& text)
{
    TrackList pairs;
    // Empty text yields no pairs and logs nothing.
    if (text.empty())
        return pairs;
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, [](char c) { return c == ','; });
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, piece, [](char c) { return c == ';'; });
        // Example: "e1;t1,bad,e2;t2;x" keeps only (e1,t1). "bad" and "e2;t2;x" are logged and
        // dropped, and so is the empty piece left by a trailing comma.
        if (parts.size() == 2) {
            pairs.emplace_back(parts[0], parts[1]);
            continue;
        }
        KELVRA_LOG(Kelvra::Logging::ERROR, "Playlist", "errorParsingEntry")
            .field("entry", QString::fromStdString(piece));
    }
    return pairs;
}

// This parses the stored list, ignoring the local override, unlike m_entries.
Playlist::TrackList Playlist::getTrackList() const { return parseTrackList(get_tracks()); }

std::vector<std::string> Playlist::getTrackIds() const
{
    std::vector<std::string> ids;
    for (const auto& pair : getTrackList())
        ids.push_back(pair.second);
    return ids;
}

Playlist::PlaylistTracks Playlist::getTracks() const
{
    const Kelvra::Logging::ScopedMicroTimer timer("getTracks", "Playlist::getTracks", "Playlist", __LINE__);
    TrackList entries;
    {
        ScopedLock guard(m_lock);
        // The entries are copied under the lock, and the tracks are built afterwards without
        // holding it.
        entries = m_entries;
    }
    PlaylistTracks tracks;
    // Placeholder entries take no index. Example: entries a, placeholder, c get indices 0 and 1.
    std::uint32_t index = 0;
    for (const auto& entry : entries) {
        if (entry.first == placeholderEntryId)
            continue;
        tracks.push_back(boost::make_shared<PlaylistTrack>(index++, entry.first, entry.second));
    }
    return tracks;
}

Playlist::Tracks Playlist::getLibraryTracks() const
{
    Tracks tracks;
    std::unordered_set<Track*> seen;
    for (const PlaylistTrackPtr& entry : getTracks()) {
        // Entries without a resolved track are skipped, and repeats of the same Track object count
        // once. So getTrackCount counts distinct tracks, not entries.
        if (entry->track && seen.insert(entry->track.get()).second)
            tracks.push_back(entry->track);
    }
    return tracks;
}

std::size_t Playlist::getTrackCount() const { return getLibraryTracks().size(); }

std::size_t Playlist::getNumOwnedTracks() const
{
    std::size_t owned = 0;
    for (const TrackPtr& track : getLibraryTracks())
        owned += track->isOwned() ? 1 : 0;
    return owned;
}

Playlist::Tracks Playlist::getDownloadEligibleTracks() const
{
    Tracks eligible;
    for (const TrackPtr& track : getLibraryTracks()) {
        if (track->isDownloadEligible())
            eligible.push_back(track);
    }
    return eligible;
}

std::vector<std::string> Playlist::getDownloadEligibleObjectIds() const
{
    std::vector<std::string> ids;
    for (const TrackPtr& track : getDownloadEligibleTracks())
        ids.push_back(track->get_objectId());
    return ids;
}

bool Playlist::isDownloadEligible() const { return !getDownloadEligibleTracks().empty(); }

// Only tracks that are eligible for download are checked.
bool Playlist::isDownloaded() const { return anyTrackDownloaded(getDownloadEligibleTracks()); }

void Playlist::keepCatalogTracks(const Tracks& tracks)
{
    ScopedLock guard(m_lock);
    for (const TrackPtr& track : tracks) {
        // Null tracks are skipped. Tracks are keyed by id, so a second track with the same id
        // replaces the first.
        if (track)
            m_catalogTracks[track->get_id()] = track;
    }
}

// ---- Type, category and access ----

std::string Playlist::getType() const
{
    {
        ScopedLock guard(m_lock);
        // A stored type wins. A deduced type is never stored, so the warning repeats on every call
        // for such a playlist.
        if (!m_type.empty())
            return m_type;
    }
    const std::string deduced = isOvalo() || isMusicSubscription() ? "catalog" : "user";
    KELVRA_LOG(Kelvra::Logging::WARNING, "Playlist", "MisingPlaylistTypeInDB")
        << "Deducing playlist type as " << deduced;
    return deduced;
}

// The "isAuto" flag outranks the type, so an auto playlist reports "auto" whatever its type is.
std::string Playlist::getCategory() const { return getBoolProperty("isAuto") ? "auto" : getType(); }

bool Playlist::get_canAccess() const { return Kelvra::canAccessContent(isOvalo(), isMusicSubscription()); }

void Playlist::refreshAccessFlags()
{
    bool canAccessAny = false;
    bool ovaloSeen = false;
    bool subscriptionSeen = false;
    for (const PlaylistTrackPtr& entry : getTracks()) {
        // Once one entry is accessible, the remaining entries are not asked again.
        if (!canAccessAny)
            canAccessAny = entry->get_canAccess();
        const std::string ovalo = entry->getOvaloStatus();
        // Either status value counts as seen. Example: one entry with "NOT_OVALO" still sets
        // isOvalo to true.
        ovaloSeen = ovaloSeen || ovalo == "OVALO" || ovalo == "NOT_OVALO";
        const std::string subscription = entry->getSubscriptionStatus();
        subscriptionSeen = subscriptionSeen || subscription == "SUBSCRIPTION" || subscription == "NOT_SUBSCRIPTION";
    }
    // The values are gathered without the lock and written under it. The two flags are only ever
    // set to true here, never cleared.
    ScopedLock guard(m_lock);
    setBoolProperty("canAccessAnyTracks", canAccessAny);
    if (subscriptionSeen)
        set_isMusicSubscription(true);
    if (ovaloSeen)
        set_isOvalo(true);
}
