// The library's track changes after the load: batches of changed or new tracks, catalog tracks, deletions
// and duplicates, with the album and artist changes they cause, the page caches, the topics and the search
// index's queue. Every operation takes libraryLock itself; changesLock is taken inside it or alone.
#include <iterator>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "features/Artist.h"
#include "library/Album.h"
#include "library/ContainerCacheHelper.h"
#include "library/LibraryChangeSet.h"
#include "library/LibraryTopics.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/MusicLibraryTracks.h"
#include "library/Track.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"

using Foundation::details::ScopedLock;
using Kelvra::ContainerCacheHelper;
using Kelvra::Search::IndexObject;

namespace {

// Names the log category used by the timers and log entries in this file.
const char* const musicLibraryChangesCategory = "MusicLibrary";

using AlbumChanges = Kelvra::LibraryChangeSet<std::uint32_t>;
using ArtistChanges = Kelvra::LibraryChangeSet<std::string>;

// Builds one search index entry of the given type (Add, RemoveTrack, RemoveAlbum, RemoveArtist)
// for an id.
Kelvra::Search::IndexObjectPtr indexItem(std::int32_t type, const std::string& id)
{
    const auto item = boost::make_shared<IndexObject>();
    item->type = type;
    item->id = id;
    return item;
}

// A time's place on one 64-bit line, with not-a-date-time above every valid time.
std::int64_t timeRank(const boost::posix_time::ptime& time)
{
    // Negative infinity ranks below every valid time.
    if (time.is_neg_infinity())
        return std::numeric_limits<std::int64_t>::min();
    if (time.is_pos_infinity())
        return std::numeric_limits<std::int64_t>::max();
    // Not-a-date-time sits just under positive infinity, so a track whose date did not parse
    // outranks any real date in removeDuplicateTracksAtPath.
    if (time.is_not_a_date_time())
        return std::numeric_limits<std::int64_t>::max() - 1;
    // Boost's gregorian calendar starts at 1400-01-01, so valid times give non-negative
    // microsecond counts. About 8,600 years of range comes to roughly 2.7e17, well within 64 bits.
    return (time - boost::posix_time::ptime(boost::gregorian::date(1400, 1, 1))).total_microseconds();
}

// Parses the track's "lastUpdatedDate" text on every call. When parseTime yields not-a-date-time,
// that value ranks as described in timeRank.
std::int64_t lastUpdatedRank(const Track& track)
{
    return timeRank(Foundation::Time::parseTime(track.get_lastUpdatedDate()));
}

} // namespace

// True as soon as any one of the twelve listed properties is among the changed ones. A change of
// only {genre} gives false, while {genre, name} gives true.
bool MusicLibrary::touchesSearchProperties(const std::set<std::int32_t>& changed)
{
    static const std::vector<std::int32_t> searchIndexedTrackProperties = {
        Track::id,   Track::albumId,         Track::sortTitle,           Track::name,
        Track::sortAlbumName, Track::albumName, Track::sortAlbumArtistName, Track::albumArtistName,
        Track::sortArtistName, Track::artistName, Track::contributors, Track::albumContributors,
    };
    for (const std::int32_t property : searchIndexedTrackProperties) {
        if (changed.count(property))
            return true;
    }
    return false;
}

// ---- Batches of changed tracks ----

bool MusicLibrary::updateTrack(const TrackPtr& track, bool updateSearchIndex, bool notify)
{
    // A one-track batch, so album, artist and search index handling is the same as in
    // updateTracks.
    return updateTracks({track}, updateSearchIndex, notify);
}

// Always returns true; nothing in the batch reports a failure through the result.
bool MusicLibrary::updateTracks(const Tracks& changed, bool updateSearchIndex, bool notify)
{
    KELVRA_SCOPED_TIMER("updateTracks", musicLibraryChangesCategory);
    // The change sets collect album ids and sort album-artist names together with the topic makers
    // used to publish them.
    AlbumChanges albums(&Kelvra::makeAlbumTopic);
    ArtistChanges artists(&Kelvra::makeArtistTopic);
    bool genreChanged = false;
    bool albumGenreChanged = false;
    // Tracks for the search index are gathered under libraryLock and queued only after it is
    // released.
    Tracks forSearchIndex;
    {
        ScopedLock guard(libraryLock);
        const auto& byId = tracks->container.get<TrackIndex::byId>();
        const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
        const auto& byAlbumArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
        for (const TrackPtr& track : changed) {
            // Read before doUpdate files the track, so the check reflects this batch's changes.
            const std::set<std::int32_t> changedColumns = track->changedColumns();
            if (notify) {
                // The live album id is checked against the index as it stands, including tracks
                // filed earlier in this batch. Two new tracks of a new album therefore add it
                // once: the second already finds the album filed.
                const std::uint32_t albumId = track->get_albumId();
                if (byAlbumId.count(albumId) == 0)
                    albums.added.insert(albumId);
                else if (albumColumnsChanged(changedColumns))
                    albums.updated.insert(albumId);
                const std::string albumArtist = track->get_sortAlbumArtistName();
                if (byAlbumArtist.count(albumArtist) == 0)
                    artists.added.insert(albumArtist);
                else if (isArtistChange(changedColumns))
                    artists.updated.insert(albumArtist);
                const std::string albumArtistPexo = track->get_albumArtistPexo();
                if (!albumArtistPexo.empty())
                    artists.catalogIds.insert(albumArtistPexo);
                const std::string albumPexo = track->get_albumPexo();
                if (!albumPexo.empty())
                    albums.catalogIds.insert(albumPexo);
                // The lookup goes through the indexed copies, so filed->albumId and
                // filed->sortAlbumArtist are the values from before this change. A track moving
                // from album 5 to album 9 marks 5 as updated; publishBatchChanges later turns 5
                // into a removal if no track is left in it.
                const auto filed = byId.find(track->get_id());
                if (filed != byId.end()) {
                    // The album and artist the track is leaving.
                    if (changedColumns.count(Track::albumId))
                        albums.updated.insert(filed->albumId);
                    if (changedColumns.count(Track::albumArtistName))
                        artists.updated.insert(filed->sortAlbumArtist);
                    // The genre flags are raised only by tracks already in the library.
                    genreChanged = genreChanged || changedColumns.count(Track::genre) != 0;
                    albumGenreChanged = albumGenreChanged || changedColumns.count(Track::albumPrimaryGenre) != 0;
                }
            }
            if (updateSearchIndex && touchesSearchProperties(changedColumns))
                forSearchIndex.push_back(track);
            // Files the track right away, so later tracks in the batch see it in the indexes.
            doUpdate(track, notify);
        }
        KELVRA_LOG(Kelvra::Logging::INFO, musicLibraryChangesCategory, "updateTracksLibraryStats")
            .field("totalTracks:", static_cast<unsigned int>(tracks->container.size()))
            .field("updatedTracks:", static_cast<unsigned int>(changed.size()));
        // Runs only after the whole batch is filed, so emptiness checks see the final state of the
        // indexes.
        if (notify)
            publishBatchChanges(albums, artists, genreChanged, albumGenreChanged);
    }
    if (updateSearchIndex) {
        KELVRA_LOG(Kelvra::Logging::INFO, musicLibraryChangesCategory, "updateSearchIndexStats")
            .field("updatingIndexForTracks:", static_cast<unsigned int>(forSearchIndex.size()));
        IndexUpdates updates;
        for (const TrackPtr& track : forSearchIndex)
            updates.push_back(indexItem(IndexObject::Add, track->get_id()));
        queueTrackIndexUpdates(updates);
    }
    return true;
}

// Under libraryLock, once the batch is filed: an album or artist left without tracks is removed.
void MusicLibrary::publishBatchChanges(Kelvra::LibraryChangeSet<std::uint32_t>& albums,
                                       Kelvra::LibraryChangeSet<std::string>& artists, bool genreChanged,
                                       bool albumGenreChanged)
{
    // Checks every updated album and artist against the indexes after the batch. Those with no
    // filed track left are also put in the removed sets.
    const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
    const auto& byAlbumArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
    for (const std::uint32_t albumId : albums.updated) {
        if (byAlbumId.count(albumId) == 0)
            albums.removed.insert(albumId);
    }
    for (const std::string& albumArtist : artists.updated) {
        if (byAlbumArtist.count(albumArtist) == 0)
            artists.removed.insert(albumArtist);
    }
    // Added and updated albums both reach the page caches as changes; only the removed set goes
    // through onAlbumsRemoved.
    ContainerCacheHelper::onAlbumsChanged(albums.added);
    ContainerCacheHelper::onAlbumsChanged(albums.updated);
    ContainerCacheHelper::onAlbumsRemoved(albums.removed);
    ContainerCacheHelper::onArtistsChanged(artists.added);
    ContainerCacheHelper::onArtistsChanged(artists.updated);
    ContainerCacheHelper::onArtistsRemoved(artists.removed);
    // Lets the change sets publish through this library's publish without knowing the library
    // itself.
    const auto publishTopic = [this](const std::string& topic, const std::vector<boost::any>& arguments) {
        publish(topic, arguments);
    };
    albums.publishChanges(publishTopic);
    artists.publishChanges(publishTopic);
    // A genre change is published once for the whole batch, under the wildcard "*" rather than a
    // single genre.
    if (genreChanged)
        publish(Kelvra::genreTopic(Kelvra::Update, "*"), {});
    if (albumGenreChanged)
        publish(Kelvra::makeAlbumGenreTopic(Kelvra::Update, "*"), {});
}

bool MusicLibrary::storeCatalogTracks(const Tracks& catalog)
{
    // The track's Update topic is published before libraryLock is taken for that track. The lock
    // is taken and released again for each track.
    for (const TrackPtr& track : catalog) {
        const std::string trackId = track->get_id();
        publish(Kelvra::makeTrackTopic(Kelvra::Update, trackId), {trackId});
        ScopedLock guard(libraryLock);
        bool managed = false;
        {
            // The track's own lock is taken inside libraryLock, keeping the library-then-track
            // lock order.
            ScopedLock trackGuard(track->getLock());
            managed = track->isManaged();
        }
        // A managed track is kept strongly and committed. Any other is held only weakly, so it
        // disappears once its last owner drops it. An existing entry under the same id in that map
        // is replaced.
        if (managed) {
            catalogTracks[trackId] = track;
            track->commit();
        } else {
            weakCatalogTracks[trackId] = track;
        }
    }
    return true;
}

// ---- Deletions ----

void MusicLibrary::deleteTracks(const std::set<std::string>& keys, const TrackFinder& finder)
{
    // Catalog ids, cache calls, topics and index entries are collected under libraryLock. They are
    // published only after it is released.
    const Kelvra::Logging::ScopedMicroTimer timer("deleteTracks", KELVRA_FUNCTION.toStdString(), musicLibraryChangesCategory, __LINE__);
    AlbumChanges albums(&Kelvra::makeAlbumTopic);
    ArtistChanges artists(&Kelvra::makeArtistTopic);
    std::set<std::string> albumPexos;
    std::set<std::string> albumArtistPexos;
    IndexUpdates updates;
    {
        ScopedLock guard(libraryLock);
        auto& byId = tracks->container.get<TrackIndex::byId>();
        const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
        const auto& byAlbumArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
        for (const std::string& key : keys) {
            // The finder runs under libraryLock; the recursive lock lets getTrackById or
            // getTrackByObjectId lock again.
            const TrackPtr track = finder(key);
            if (!track)
                continue;
            const std::uint32_t albumId = track->get_albumId();
            // An album is removed only when this track is its last indexed track. With album 5
            // holding A and B, deleting both in one batch marks 5 updated for A. After A is
            // erased, B is found to be the last track, so 5 moves from updated to removed.
            const auto albumRange = byAlbumId.equal_range(albumId);
            if (std::distance(albumRange.first, albumRange.second) == 1 && albumRange.first->track == track) {
                albums.removed.insert(albumId);
                albums.updated.erase(albumId);
            } else {
                albums.updated.insert(albumId);
            }
            const std::string albumArtist = track->get_sortAlbumArtistName();
            // The artist side follows the same last-track rule over the sort album-artist index.
            const auto artistRange = byAlbumArtist.equal_range(albumArtist);
            if (std::distance(artistRange.first, artistRange.second) == 1 && artistRange.first->track == track) {
                artists.removed.insert(albumArtist);
                artists.updated.erase(albumArtist);
            } else {
                artists.updated.insert(albumArtist);
            }
            const std::string trackId = track->get_id();
            // Erasing through the id index removes the entry from the container and so from all
            // eight indexes. Later keys in the loop therefore see the shrunken ranges.
            byId.erase(trackId);
            // Drops the track's stored record as well; without a metadata manager only the
            // in-memory entry goes.
            if (metadataManager)
                metadataManager->purgeContainer(trackId, MetadataContainer::trackPrefix);
            const std::string path = track->get_localFilePath();
            if (!path.empty())
                publish(Kelvra::mediaRemoveTrackTopic(), {Foundation::toWide(path)});
            publish(Kelvra::makeTrackTopic(Kelvra::Remove, trackId), {trackId});
            const std::string pexo = track->get_pexo();
            if (!pexo.empty())
                publish(Kelvra::makeCatalogItemRemovedTopic(pexo), {});
            // A track without catalog ids names no catalog item.
            const std::string albumPexo = track->get_albumPexo();
            if (!albumPexo.empty())
                albumPexos.insert(albumPexo);
            const std::string albumArtistPexo = track->get_albumArtistPexo();
            if (!albumArtistPexo.empty())
                albumArtistPexos.insert(albumArtistPexo);
            updates.push_back(indexItem(IndexObject::RemoveTrack, trackId));
        }
    }
    // The page caches hear of removals before changes, and both come after the lock is released.
    ContainerCacheHelper::onAlbumsRemoved(albums.removed);
    ContainerCacheHelper::onAlbumsChanged(albums.updated);
    ContainerCacheHelper::onArtistsChanged(artists.updated);
    ContainerCacheHelper::onArtistsRemoved(artists.removed);
    // A removed album gets both a Remove topic and a RemoveAlbum search index entry keyed by its
    // decimal id.
    for (const std::uint32_t albumId : albums.removed) {
        const std::string key = std::to_string(albumId);
        publish(Kelvra::makeAlbumTopic(Kelvra::Remove, key), {key});
        updates.push_back(indexItem(IndexObject::RemoveAlbum, key));
    }
    for (const std::uint32_t albumId : albums.updated) {
        const std::string key = std::to_string(albumId);
        publish(Kelvra::makeAlbumTopic(Kelvra::Update, key), {key});
    }
    for (const std::string& albumArtist : artists.removed) {
        publish(Kelvra::makeArtistTopic(Kelvra::Remove, albumArtist), {albumArtist});
        updates.push_back(indexItem(IndexObject::RemoveArtist, albumArtist));
    }
    for (const std::string& albumArtist : artists.updated)
        publish(Kelvra::makeArtistTopic(Kelvra::Update, albumArtist), {albumArtist});
    // The handler pointer is copied once, so the loop below uses a single handler throughout.
    const CefRefPtr<Kelvra::Datastore::AddToLibraryHandler> handler = addToLibraryHandler;
    // Each album catalog id of a deleted track is reported as a removed catalog item and cleared
    // from the added items. An Update topic is also published keyed by the catalog id rather than
    // the album id.
    for (const std::string& albumPexo : albumPexos) {
        publish(Kelvra::makeCatalogItemRemovedTopic(albumPexo), {});
        if (handler)
            handler->removeAdded(Foundation::toWide(albumPexo));
        publish(Kelvra::makeAlbumTopic(Kelvra::Update, albumPexo), {albumPexo});
    }
    for (const std::string& albumArtistPexo : albumArtistPexos)
        publish(Kelvra::makeArtistTopic(Kelvra::Update, albumArtistPexo), {albumArtistPexo});
    // Track, album and artist removals reach the search index together in one queued batch.
    queueTrackIndexUpdates(updates);
}

void MusicLibrary::deleteTracksByIds(const std::set<std::string>& trackIds)
{
    // getTrackById also answers from the catalog tracks when the id is not a library track.
    deleteTracks(trackIds, [this](const std::string& trackId) { return getTrackById(trackId); });
}

void MusicLibrary::deleteTrack(const std::string& trackId) { deleteTracksByIds({trackId}); }

void MusicLibrary::deleteTracksByObjectIds(const std::set<std::string>& objectIds)
{
    deleteTracks(objectIds, [this](const std::string& objectId) { return getTrackByObjectId(objectId); });
}

// Ids are collected first, so a query with an unknown property throws before anything is deleted.
// An empty query matches no tracks and so deletes none.
void MusicLibrary::deleteTracksByProperties(const PropertyQuery& query)
{
    std::set<std::string> trackIds;
    for (const TrackPtr& track : findTracksByProperties(query))
        trackIds.insert(track->get_id());
    deleteTracksByIds(trackIds);
}

// Matches tracks whose isCloud property is true and isDevice property is false.
void MusicLibrary::deleteCloudOnlyTracks() { deleteTracksByProperties({{"isCloud", true}, {"isDevice", false}}); }

// Ids are gathered before deleting because deleteTracks erases entries from the container being
// walked. The recursive libraryLock lets deleteTracks lock again.
void MusicLibrary::deleteUnavailableCloudTracks()
{
    ScopedLock guard(libraryLock);
    std::set<std::string> trackIds;
    for (const IndexedTrack& entry : tracks->container) {
        if (entry.track->get_status() != "AVAILABLE" && entry.track->get_isCloud())
            trackIds.insert(entry.id);
    }
    deleteTracksByIds(trackIds);
}

// Fewer than two tracks at the path leaves nothing to choose between.
void MusicLibrary::removeDuplicateTracksAtPath(const std::string& utf8Path)
{
    const Tracks atPath = getLibraryTrackByFilepath(Foundation::toWide(utf8Path));
    if (atPath.size() < 2)
        return;
    TrackPtr kept = atPath.front();
    // A later track replaces the kept one only when its rank is strictly greater, so ties keep the
    // earlier track. For ranks 5, 9, 9, 3 the first track is deleted when the second arrives, then
    // the third and fourth are deleted, and the second is kept.
    for (auto it = std::next(atPath.begin()); it != atPath.end(); ++it) {
        if (lastUpdatedRank(**it) > lastUpdatedRank(*kept)) {
            deleteTrack(kept->get_id());
            kept = *it;
        } else {
            deleteTrack((*it)->get_id());
        }
    }
}

void MusicLibrary::removeDuplicateObjectIds()
{
    ScopedLock guard(libraryLock);
    std::set<std::string> seen;
    std::set<std::string> duplicates;
    // The walk follows the container's first index, so the first track of each object id in that
    // order survives. Tracks without an object id are never counted as duplicates.
    for (const IndexedTrack& entry : tracks->container) {
        const std::string objectId = entry.track->get_objectId();
        if (!objectId.empty() && seen.count(objectId))
            duplicates.insert(entry.id);
        else
            seen.insert(objectId);
    }
    deleteTracksByIds(duplicates);
}

// Only the strongly held catalog track and its stored record are dropped; a weak entry under the
// same id stays.
void MusicLibrary::deleteCatalogTrack(const std::string& trackId)
{
    ScopedLock guard(libraryLock);
    catalogTracks.erase(trackId);
    if (metadataManager)
        metadataManager->purgeContainer(trackId, MetadataContainer::trackPrefix);
}

void MusicLibrary::releaseCatalogTrack(const std::string& trackId)
{
    // A weak pointer's use_count is the number of live owners, so 0 means the track is gone and 1
    // means a single owner remains.
    ScopedLock guard(libraryLock);
    const auto found = weakCatalogTracks.find(trackId);
    // An entry whose track is already gone would otherwise stay for good.
    if (found != weakCatalogTracks.end() && found->second.use_count() <= 1)
        weakCatalogTracks.erase(found);
}

// ---- The search index's queue ----

void MusicLibrary::queueTrackIndexUpdates(const IndexUpdates& updates)
{
    // The updates are queued and published at once. The recursive changesLock lets
    // publishExternalChange take it again, so the queues are normally empty between calls.
    ScopedLock guard(changesLock);
    pendingTrackIndexUpdates.insert(pendingTrackIndexUpdates.end(), updates.begin(), updates.end());
    publishExternalChange();
}

void MusicLibrary::queuePlaylistIndexUpdates(const IndexUpdates& updates)
{
    ScopedLock guard(changesLock);
    pendingPlaylistIndexUpdates.insert(pendingPlaylistIndexUpdates.end(), updates.begin(), updates.end());
    publishExternalChange();
}

// Copying, publishing and clearing all happen under changesLock. An update queued from another
// thread waits and cannot be cleared unpublished.
void MusicLibrary::publishExternalChange()
{
    ScopedLock guard(changesLock);
    if (pendingTrackIndexUpdates.empty() && pendingPlaylistIndexUpdates.empty())
        return;
    Kelvra::Search::LibraryIndexUpdates updates;
    updates.tracks = pendingTrackIndexUpdates;
    updates.playlists = pendingPlaylistIndexUpdates;
    // Tracks and playlists travel in one message, together with the change source.
    publish(Kelvra::makeSearchIndexUpdateTopic(), {updates, Kelvra::Search::changeSource()});
    pendingTrackIndexUpdates.clear();
    pendingPlaylistIndexUpdates.clear();
}

// ---- Add to library ----

bool MusicLibrary::isAddedToLibrary(const Foundation::StringImpl& pexo) const
{
    // Without the add-to-library handler, nothing counts as added or being added, and insertAdding
    // and removeAdding do nothing.
    return addToLibraryHandler && addToLibraryHandler->isAdded(pexo);
}

bool MusicLibrary::isAddingToLibrary(const Foundation::StringImpl& pexo) const
{
    return addToLibraryHandler && addToLibraryHandler->hasPendingItem(pexo);
}

void MusicLibrary::insertAdding(const Foundation::StringImpl& pexo)
{
    if (addToLibraryHandler)
        addToLibraryHandler->insertAdding(pexo);
}

void MusicLibrary::removeAdding(const Foundation::StringImpl& pexo)
{
    if (addToLibraryHandler)
        addToLibraryHandler->removeAdding(pexo);
}
