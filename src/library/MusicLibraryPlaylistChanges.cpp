// The library's playlist changes: additions and replacements, removals (also of every playlist the
// service no longer lists), default types and re-keying under the service's id. Every operation takes
// libraryLock itself and a playlist's or track's own lock only inside it.
#include <algorithm>

#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/LibraryChangeSet.h"
#include "library/LibraryTopics.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/MusicLibraryPlaylists.h"
#include "library/Track.h"
#include "native/Util/Strings.h"

using Foundation::details::ScopedLock;
using Kelvra::Search::IndexObject;

namespace {

// Keeps the library's playlist container in step with playlist changes and announces them.
// updatePlaylists inserts or re-indexes playlists, saves them, then publishes the gathered topics
// and queues search-index additions. removePlaylist erases one entry, publishes removals and drops
// catalog tracks that only a followed playlist kept. The other operations collect under
// libraryLock and then call these, and replacePlaylistId records a mapping that getPlaylistById
// follows.
const char* const followedAppearancesKey = "followedPlaylistAppearances";
// Ids holding this mark anywhere are passed over by removePlaylistsNotIn.
const char* const temporaryIdMark = "create_temp_";

Kelvra::Search::IndexObjectPtr playlistIndexItem(std::int32_t type, const std::string& id)
{
    const auto item = boost::make_shared<IndexObject>();
    item->type = type;
    item->id = id;
    return item;
}

} // namespace

// Resolves the id through getPlaylistById, so a re-keyed old id still works; returns false,
// changing nothing, when no managed playlist is found.
bool MusicLibrary::removePlaylist(const std::string& playlistId)
{
    const PlaylistPtr playlist = getPlaylistById(playlistId);
    if (!playlist || !playlist->isManaged())
        return false;
    const std::string currentId = playlist->get_id();
    // Each catalog track of a followed playlist loses this id from its appearances set; a track
    // left with none is deleted, and the others are committed with the smaller set.
    if (playlist->isFollowed()) {
        for (const auto& entry : playlist->getTrackList()) {
            const TrackPtr track = findCatalogTrack(entry.second);
            if (!track)
                continue;
            bool stillListed = false;
            {
                ScopedLock trackGuard(track->getLock());
                Track::TextSet appearances = track->getSetProperty(followedAppearancesKey);
                appearances.erase(currentId);
                stillListed = !appearances.empty();
                if (stillListed) {
                    track->setSetProperty(followedAppearancesKey, appearances);
                    track->commit();
                }
            }
            // The track's lock is free before the library's is taken.
            if (!stillListed)
                deleteCatalogTrack(entry.second);
        }
    }
    {
        ScopedLock guard(libraryLock);
        playlists->container.get<PlaylistIndex::byId>().erase(currentId);
        if (metadataManager)
            metadataManager->purgeContainer(currentId, MetadataContainer::playlistPrefix);
    }
    // When the pexo is set, listeners keyed on it also get catalog-item-removed and
    // playlist-removed topics.
    const std::string pexo = playlist->get_pexo();
    if (!pexo.empty()) {
        publish(Kelvra::makeCatalogItemRemovedTopic(pexo), {});
        publish(Kelvra::makePlaylistTopic(Kelvra::Remove, pexo), {pexo});
    }
    publish(Kelvra::makePlaylistTopic(Kelvra::Remove, currentId), {currentId});
    queuePlaylistIndexUpdates({playlistIndexItem(IndexObject::RemovePlaylist, currentId)});
    return true;
}

// Example: container {a, b, create_temp_1} with b local and list {a} removes nothing; container
// {a, c} with list {a} removes c.
void MusicLibrary::removePlaylistsNotIn(const std::vector<std::string>& playlistIds)
{
    std::vector<std::string> unlisted;
    {
        ScopedLock guard(libraryLock);
        for (const IndexedPlaylist& entry : playlists->container) {
            if (entry.playlist->isLocal() || entry.id.find(temporaryIdMark) != std::string::npos)
                continue;
            if (std::find(playlistIds.begin(), playlistIds.end(), entry.id) == playlistIds.end())
                unlisted.push_back(entry.id);
        }
    }
    // Removal runs after the walk and outside the lock, because removePlaylist erases from this
    // container and takes its own locks.
    for (const std::string& playlistId : unlisted)
        removePlaylist(playlistId);
}

bool MusicLibrary::updatePlaylist(const PlaylistPtr& playlist, bool updateSearchIndex)
{
    if (!playlist || !playlist->isManaged())
        return false;
    return updatePlaylists({playlist}, updateSearchIndex);
}

// Every pointer in changed must be non-null, and the result is always true. Added and updated
// topics are published after libraryLock is released; the catalog-item-added topic goes out inside
// it.
bool MusicLibrary::updatePlaylists(const Playlists& changed, bool updateSearchIndex)
{
    Kelvra::LibraryChangeSet<std::string> changes(&Kelvra::makePlaylistTopic);
    {
        ScopedLock guard(libraryLock);
        auto& byId = playlists->container.get<PlaylistIndex::byId>();
        for (const PlaylistPtr& playlist : changed) {
            const std::string playlistId = playlist->get_id();
            const std::string pexo = playlist->get_pexo();
            const auto found = byId.find(playlistId);
            if (found == byId.end()) {
                insertPlaylist(playlist);
                changes.added.insert(playlistId);
                if (!pexo.empty())
                    changes.added.insert(pexo);
                const std::string type = playlist->get_type();
                if (!pexo.empty() && (type == "catalog" || type == "shared")) {
                    publish(Kelvra::makeCatalogItemAddedTopic(pexo), {playlistId});
                    if (addToLibraryHandler)
                        addToLibraryHandler->removeAdding(Foundation::toWide(pexo));
                }
            } else {
                // A fresh IndexedPlaylist re-copies the key values, so the pexo, title and
                // sharedId indexes re-sort if the playlist changed.
                byId.replace(found, IndexedPlaylist(playlist));
                changes.updated.insert(playlistId);
                if (!pexo.empty())
                    changes.catalogIds.insert(pexo);
            }
            playlist->save();
        }
    }
    changes.publishChanges(
        [this](const std::string& topic, const std::vector<boost::any>& arguments) { publish(topic, arguments); });
    if (updateSearchIndex) {
        IndexUpdates updates;
        for (const PlaylistPtr& playlist : changed)
            updates.push_back(playlistIndexItem(IndexObject::Add, playlist->get_id()));
        queuePlaylistIndexUpdates(updates);
    }
    return true;
}

void MusicLibrary::assignDefaultPlaylistTypes()
{
    Playlists typed;
    {
        ScopedLock guard(libraryLock);
        for (const IndexedPlaylist& entry : playlists->container) {
            const PlaylistPtr& playlist = entry.playlist;
            if (!playlist->get_type().empty())
                continue;
            // Example: an untyped playlist for which isOvalo is true becomes "catalog".
            playlist->setType(!playlist->isOvalo() && !playlist->isMusicSubscription() ? "user" : "catalog");
            typed.push_back(playlist);
        }
    }
    // All these ids are already filed, so they are reported as updated; the search index is left
    // alone.
    updatePlaylists(typed, false);
}

void MusicLibrary::replacePlaylistId(const std::string& oldId, const std::string& newId)
{
    ScopedLock guard(libraryLock);
    auto& byId = playlists->container.get<PlaylistIndex::byId>();
    const auto found = byId.find(oldId);
    if (found == byId.end() || !found->playlist->isManaged())
        return;
    const PlaylistPtr playlist = found->playlist;
    // The entry is erased before set_id and re-inserted after, because the index keeps its own
    // copy of the id and would otherwise stay filed under oldId.
    byId.erase(found);
    playlist->set_id(newId);
    insertPlaylist(playlist);
    playlist->save();
    queuePlaylistIndexUpdates({playlistIndexItem(IndexObject::RemovePlaylist, oldId),
                               playlistIndexItem(IndexObject::Add, playlist->get_id())});
    // Lets getPlaylistById(oldId) find the playlist under newId; no topic is published.
    replacedPlaylistIds[oldId] = newId;
}
