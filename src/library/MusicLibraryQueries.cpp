// The library's read operations: each holds libraryLock throughout and answers copies.
#include <algorithm>

#include "features/Playlist.h"
#include "library/MusicLibrary.h"
#include "library/MusicLibraryPlaylists.h"
#include "library/MusicLibraryTracks.h"
#include "library/Track.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

using Foundation::details::ScopedLock;

namespace {

// Answers lookups over the library's track and playlist containers and its catalog track maps,
// returning shared pointers or copied values. Keyed lookups go through verifiedRange, which
// re-reads each hit's live value and logs and drops entries whose copied index key no longer
// matches. Distinct-value and count queries walk an index and skip runs of equal keys. Methods
// call one another while holding libraryLock (getTrackById into findTrackById), so the lock must
// let the same thread take it again. tracksWhere takes no lock and relies on its callers to hold
// it.
const char* const musicLibraryQueriesCategory = "MusicLibrary";

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

// The items of the index's range for the key whose live value still equals the key; the others are
// reported and left out. The result keeps the index order, so equal keys come in insertion order.
template <typename Item, typename Index, typename Key, typename Report>
std::vector<boost::shared_ptr<Item>> verifiedRange(const Index& index, const Key& key,
                                                   boost::shared_ptr<Item> Index::value_type::*item,
                                                   Key (Item::*liveValue)() const, Report reportMismatch)
{
    std::vector<boost::shared_ptr<Item>> found;
    const auto range = index.equal_range(key);
    // Example: a track filed under objectId "x" whose get_objectId now returns "y" is passed to
    // reportMismatch and left out of the result. The end() test is an extra guard on the range
    // walk.
    for (auto it = range.first; it != range.second && it != index.end(); ++it) {
        // item and liveValue are member pointers, so the same walk serves both track and playlist
        // indexes.
        const boost::shared_ptr<Item>& candidate = (*it).*item;
        const Key live = ((*candidate).*liveValue)();
        if (live == key)
            found.push_back(candidate);
        else
            reportMismatch(live);
    }
    return found;
}

// Binds the item member to IndexedTrack::track for the track indexes.
template <typename Index, typename Key, typename Report>
MusicLibrary::Tracks verifiedTracks(const Index& index, const Key& key, Key (Track::*liveValue)() const,
                                    Report reportMismatch)
{
    return verifiedRange(index, key, &IndexedTrack::track, liveValue, reportMismatch);
}

} // namespace

// Looks only at the library's own tracks, through the hashed id index; null when absent.
MusicLibrary::TrackPtr MusicLibrary::findTrackById(const std::string& trackId) const
{
    ScopedLock guard(libraryLock);
    const auto& byId = tracks->container.get<TrackIndex::byId>();
    const auto found = byId.find(trackId);
    return found == byId.end() ? TrackPtr() : found->track;
}

MusicLibrary::TrackPtr MusicLibrary::getTrackById(const std::string& trackId) const
{
    ScopedLock guard(libraryLock);
    // Library tracks win over catalog tracks with the same id; the nested lookups re-take
    // libraryLock.
    if (TrackPtr track = findTrackById(trackId))
        return track;
    return findCatalogTrack(trackId);
}

MusicLibrary::TrackPtr MusicLibrary::findCatalogTrack(const std::string& trackId) const
{
    ScopedLock guard(libraryLock);
    // Catalog tracks the library owns are checked before weakly held ones. A weak entry whose
    // track has been released yields null, as does an id found in neither map.
    const auto owned = catalogTracks.find(trackId);
    if (owned != catalogTracks.end())
        return owned->second;
    const auto weak = weakCatalogTracks.find(trackId);
    return weak == weakCatalogTracks.end() ? TrackPtr() : weak->second.lock();
}

MusicLibrary::TrackPtr MusicLibrary::getCatalogTrackByPexo(const std::string& pexo) const
{
    ScopedLock guard(libraryLock);
    // Only owned catalog tracks are found this way, under the key makeCatalogTrackKey builds from
    // the pexo; weakly held ones are not searched.
    const auto found = catalogTracks.find(makeCatalogTrackKey(true, pexo));
    return found == catalogTracks.end() ? TrackPtr() : found->second;
}

MusicLibrary::TrackPtr MusicLibrary::getTrackByObjectId(const std::string& objectId) const
{
    ScopedLock guard(libraryLock);
    const Tracks found = verifiedTracks(tracks->container.get<TrackIndex::byObjectId>(), objectId,
                                        &Track::get_objectId, [&objectId](const std::string& live) {
                                            KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                                .field("objectId", text(objectId))
                                                .field("incorrectObjectId", text(live));
                                        });
    // With several matches, the first in index order is returned after logging; a mismatch logged
    // by verifiedTracks does not count as a match.
    if (found.empty())
        return TrackPtr();
    if (found.size() > 1)
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "multipleTracksWithObjectId").field("objectId", text(objectId));
    return found.front();
}

MusicLibrary::Tracks MusicLibrary::getLibraryTracksByPexo(const std::string& pexo) const
{
    ScopedLock guard(libraryLock);
    return verifiedTracks(tracks->container.get<TrackIndex::byPexo>(), pexo, &Track::get_pexo,
                          [&pexo](const std::string& live) {
                              KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                  .field("pexo", text(pexo))
                                  .field("incorrectPexo", text(live));
                          });
}

MusicLibrary::Tracks MusicLibrary::getLibraryTrackByFilepath(const Foundation::StringImpl& path) const
{
    ScopedLock guard(libraryLock);
    // Index keys are UTF-8, so the path is converted before the lookup and compared with
    // get_localFilePath.
    const std::string key = Foundation::toUtf8(path);
    return verifiedTracks(tracks->container.get<TrackIndex::byFilePath>(), key, &Track::get_localFilePath,
                          [&key](const std::string& live) {
                              KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                  << "path: " << key << " incorrectPath: " << live;
                          });
}

MusicLibrary::Tracks MusicLibrary::getLocalOnlyTracksByFilepath(const Foundation::StringImpl& path) const
{
    ScopedLock guard(libraryLock);
    Tracks found = getLibraryTrackByFilepath(path);
    // Keeps only tracks whose get_isDevice is true and whose objectId is empty. Example: a device
    // track with objectId "abc" is dropped, as is any non-device track.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const TrackPtr& track) {
                                   return !track->get_isDevice() || !track->get_objectId().empty();
                               }),
                found.end());
    return found;
}

// Scans the whole container in its first index's order and takes no lock; every caller here holds
// libraryLock.
MusicLibrary::Tracks MusicLibrary::tracksWhere(const std::function<bool(const Track&)>& predicate) const
{
    Tracks found;
    for (const IndexedTrack& entry : tracks->container) {
        if (predicate(*entry.track))
            found.push_back(entry.track);
    }
    return found;
}

// Results are intersected property by property: the first property scans every track, later ones
// only filter what is left, and an empty result returns at once. An empty query returns an empty
// list, not every track.
MusicLibrary::Tracks MusicLibrary::findTracksByProperties(const PropertyQuery& query) const
{
    ScopedLock guard(libraryLock);
    Tracks result;
    bool first = true;
    for (const auto& property : query) {
        // The lambda captures matcher and value by reference, so it is used only within this
        // iteration.
        const Track::Matcher matcher = Track::makePropertyMatcher(property.first);
        // A structured binding cannot be captured in C++17 (clang refuses it).
        const auto& value = property.second;
        const auto matches = [&matcher, &value](const Track& track) { return matcher(track, value); };
        if (first) {
            result = tracksWhere(matches);
            first = false;
        } else {
            result.erase(std::remove_if(result.begin(), result.end(),
                                        [&matches](const TrackPtr& track) { return !matches(*track); }),
                         result.end());
        }
        if (result.empty())
            return result;
    }
    return result;
}

// Same as findTracksByProperties with the single condition isCloud equal to true; getDeviceTracks
// does the same for isDevice.
MusicLibrary::Tracks MusicLibrary::getCloudTracks() const { return findTracksByProperties({{"isCloud", true}}); }

MusicLibrary::Tracks MusicLibrary::getDeviceTracks() const { return findTracksByProperties({{"isDevice", true}}); }

MusicLibrary::Tracks MusicLibrary::getAllTracks() const
{
    ScopedLock guard(libraryLock);
    // Every track, in the container's first index order.
    return tracksWhere([](const Track&) { return true; });
}

MusicLibrary::Tracks MusicLibrary::albumTracks(std::uint32_t albumId) const
{
    ScopedLock guard(libraryLock);
    // Hits are checked against get_committedAlbumId, not get_albumId.
    return verifiedTracks(tracks->container.get<TrackIndex::byAlbumId>(), albumId, &Track::get_committedAlbumId,
                          [albumId](std::uint32_t live) {
                              KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                  .field("albumId", albumId)
                                  .field("incorrectAlbumId", live);
                          });
}

MusicLibrary::Tracks MusicLibrary::albumArtistTracks(const std::string& sortName) const
{
    ScopedLock guard(libraryLock);
    // Checked against the committed sort album artist name, whereas trackArtistTracks checks
    // get_sortArtistName.
    return verifiedTracks(tracks->container.get<TrackIndex::bySortAlbumArtist>(), sortName,
                          &Track::get_committedSortAlbumArtistName, [&sortName](const std::string& live) {
                              KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                  .field("sortAlbumArtist", text(sortName))
                                  .field("incorrectSortAlbumArtist", text(live));
                          });
}

MusicLibrary::Tracks MusicLibrary::trackArtistTracks(const std::string& sortName) const
{
    ScopedLock guard(libraryLock);
    return verifiedTracks(tracks->container.get<TrackIndex::bySortArtist>(), sortName, &Track::get_sortArtistName,
                          [&sortName](const std::string& live) {
                              KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                  .field("sortArtist", text(sortName))
                                  .field("incorrectSortArtist", text(live));
                          });
}

std::uint32_t MusicLibrary::getTrackAlbumId(const std::string& trackId) const
{
    ScopedLock guard(libraryLock);
    const TrackPtr track = findTrackById(trackId);
    // 0 when the track is not in the library, since catalog tracks are not consulted; otherwise
    // the live get_albumId.
    return track ? track->get_albumId() : 0;
}

std::string MusicLibrary::getTrackSortAlbumArtist(const std::string& trackId) const
{
    ScopedLock guard(libraryLock);
    const auto& byId = tracks->container.get<TrackIndex::byId>();
    const auto found = byId.find(trackId);
    // Returns the sort album artist copied into the index entry, not a value read from the track,
    // and an empty string for an unknown id.
    return found == byId.end() ? std::string() : found->sortAlbumArtist;
}

namespace {

// The distinct values read from the elements in walk order; a run of equal values is asked about once.
template <typename Range, typename Item>
std::set<std::string> distinctValuesOf(const Range& range, boost::shared_ptr<Item> Range::value_type::*item,
                                       std::string (Item::*value)() const,
                                       const MusicLibrary::ValuePredicate& predicate)
{
    std::set<std::string> values;
    // started is needed because previous begins empty: without it, a first element whose value is
    // empty would be skipped. Example: values rock, rock, pop give one predicate call each for
    // rock and pop, and the set {pop, rock}; a null predicate accepts every value.
    std::string previous;
    bool started = false;
    for (const auto& entry : range) {
        std::string current = ((*(entry.*item)).*value)();
        // Only adjacent repeats are skipped; non-adjacent ones are asked about again, and the set
        // removes the duplicate.
        if (started && current == previous)
            continue;
        started = true;
        if (!predicate || predicate(current))
            values.insert(current);
        previous = std::move(current);
    }
    return values;
}

template <typename Range>
std::set<std::string> distinctValues(const Range& range, std::string (Track::*value)() const,
                                     const MusicLibrary::ValuePredicate& predicate)
{
    return distinctValuesOf(range, &IndexedTrack::track, value, predicate);
}

} // namespace

std::set<std::string> MusicLibrary::getGenres() const
{
    ScopedLock guard(libraryLock);
    // getGenres walks the genre index; the other callers walk the container in its first index's
    // order.
    return distinctValues(tracks->container.get<TrackIndex::byGenre>(), &Track::get_genre, nullptr);
}

std::set<std::string> MusicLibrary::getAlbumGenres() const
{
    ScopedLock guard(libraryLock);
    return distinctValues(tracks->container, &Track::get_albumPrimaryGenre, nullptr);
}

std::set<std::string> MusicLibrary::getTrackPexosWhere(const ValuePredicate& predicate) const
{
    ScopedLock guard(libraryLock);
    return distinctValues(tracks->container, &Track::get_pexo, predicate);
}

std::set<std::string> MusicLibrary::getTrackIdsWhere(const ValuePredicate& predicate) const
{
    ScopedLock guard(libraryLock);
    return distinctValues(tracks->container, &Track::get_id, predicate);
}

int MusicLibrary::getAlbumCount() const
{
    KELVRA_SCOPED_TIMER("getAlbumCount", musicLibraryQueriesCategory);
    ScopedLock guard(libraryLock);
    int count = 0;
    const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
    // upper_bound jumps past every entry with the current album id, so the loop runs once per
    // distinct id. Example: album ids 3, 3, 7 give a count of 2.
    for (auto it = byAlbumId.begin(); it != byAlbumId.end(); it = byAlbumId.upper_bound(it->albumId))
        ++count;
    return count;
}

int MusicLibrary::getArtistCount() const
{
    KELVRA_SCOPED_TIMER("getArtistCount", musicLibraryQueriesCategory);
    ScopedLock guard(libraryLock);
    int count = 0;
    const auto& byArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
    // The same jump over the copied sortAlbumArtist key gives one count per distinct sort name.
    for (auto it = byArtist.begin(); it != byArtist.end(); it = byArtist.upper_bound(it->sortAlbumArtist))
        ++count;
    return count;
}

std::vector<MusicLibrary::AlbumTitle> MusicLibrary::getAlbumTitles() const
{
    KELVRA_SCOPED_TIMER("getAlbumTitles", musicLibraryQueriesCategory);
    ScopedLock guard(libraryLock);
    std::vector<AlbumTitle> titles;
    const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
    // Each album id contributes one title, built from the first track filed under it.
    for (auto it = byAlbumId.begin(); it != byAlbumId.end(); it = byAlbumId.upper_bound(it->albumId)) {
        const Track& track = *it->track;
        titles.push_back(AlbumTitle{it->albumId, track.get_albumName(), track.get_sortAlbumName(),
                                    track.get_albumArtistName(), track.get_albumPexo()});
    }
    // stable_sort keeps album-id order among albums with equal sort names. Example: ids 4 and 9
    // both sorted as "Live" stay 4 then 9.
    std::stable_sort(titles.begin(), titles.end(), [](const AlbumTitle& a, const AlbumTitle& b) {
        return a.sortAlbumName < b.sortAlbumName;
    });
    return titles;
}

std::vector<MusicLibrary::AlbumArtist> MusicLibrary::getAlbumArtistList() const
{
    ScopedLock guard(libraryLock);
    std::vector<AlbumArtist> artists;
    const auto& byArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
    // One entry per distinct sortAlbumArtist key, in that index's order with no further sort; the
    // names and artist pexo come from the first track of each run.
    for (auto it = byArtist.begin(); it != byArtist.end(); it = byArtist.upper_bound(it->sortAlbumArtist)) {
        const Track& track = *it->track;
        artists.push_back(AlbumArtist{track.get_albumArtistName(), it->sortAlbumArtist, track.get_artistPexo()});
    }
    return artists;
}

// ---- Playlists ----

MusicLibrary::PlaylistPtr MusicLibrary::getPlaylistById(const std::string& playlistId) const
{
    ScopedLock guard(libraryLock);
    // One hop through replacedPlaylistIds: after replacePlaylistId("a", "b"), a lookup of "a"
    // searches for "b". Ids with no mapping are searched as given.
    const auto replaced = replacedPlaylistIds.find(playlistId);
    const std::string& current = replaced == replacedPlaylistIds.end() ? playlistId : replaced->second;
    const auto& byId = playlists->container.get<PlaylistIndex::byId>();
    const auto found = byId.find(current);
    return found == byId.end() ? PlaylistPtr() : found->playlist;
}

MusicLibrary::Playlists MusicLibrary::getPlaylistsByPexo(const std::string& pexo) const
{
    ScopedLock guard(libraryLock);
    // The pexo index is ordered non-unique, so equal pexos come back in insertion order, minus any
    // whose live get_pexo no longer matches.
    return verifiedRange(playlists->container.get<PlaylistIndex::byPexo>(), pexo, &IndexedPlaylist::playlist,
                         &Playlist::get_pexo, [&pexo](const std::string& live) {
                             KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                 .field("playlistPexo", text(pexo))
                                 .field("incorrectPlaylistPexo", text(live));
                         });
}

MusicLibrary::Playlists MusicLibrary::getPlaylistsByTitle(const std::string& title) const
{
    ScopedLock guard(libraryLock);
    // Same for titles, checked against get_title.
    return verifiedRange(playlists->container.get<PlaylistIndex::byTitle>(), title, &IndexedPlaylist::playlist,
                         &Playlist::get_title, [&title](const std::string& live) {
                             KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryQueriesCategory, "equal_rangeFailed")
                                 .field("playlistTitle", text(title))
                                 .field("incorrectPlaylistTitle", text(live));
                         });
}

MusicLibrary::Playlists MusicLibrary::getAllPlaylists() const
{
    ScopedLock guard(libraryLock);
    Playlists all;
    // The order follows the container's first index, the hashed id index, so it is unspecified.
    all.reserve(playlists->container.size());
    for (const IndexedPlaylist& entry : playlists->container)
        all.push_back(entry.playlist);
    return all;
}

std::set<std::string> MusicLibrary::getPlaylistIdsWhere(const ValuePredicate& predicate) const
{
    ScopedLock guard(libraryLock);
    // Reads get_id from each playlist; a null predicate keeps all.
    return distinctValuesOf(playlists->container, &IndexedPlaylist::playlist, &Playlist::get_id, predicate);
}
