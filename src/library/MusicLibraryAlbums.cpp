// Albums and artists of the library: built from ranges of the track indexes when asked for, and kept as
// records in the library database. Every operation holds libraryLock throughout.
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "features/Artist.h"
#include "library/Album.h"
#include "library/MetadataManager.h"
#include "library/MusicLibrary.h"
#include "library/MusicLibraryTracks.h"
#include "library/Track.h"
#include "native/Util/Logging.h"
#include "storage/ValueStorage.h"

using Foundation::details::ScopedLock;

namespace {

// Names the log category under which every warning and error in this file is written.
const char* const musicLibraryAlbumsCategory = "MusicLibrary";
// Album records are stored under this prefix followed by the album id, so the key "album.42" gives
// the id "42" once getAllAlbums strips the prefix.
const std::string albumPrefix = "album.";
// Artist records use this prefix the same way, followed by the artist's id.
const std::string artistPrefix = "artist.";

// Lists every key under the prefix first and only then purges each one. Without storage it does
// nothing, so a library without a database has no records to drop.
void purgePrefix(ValueStorage* storage, const std::string& prefix)
{
    if (!storage)
        return;
    for (const std::string& key : storage->readPrefix(prefix))
        storage->purge(key);
}

// Without storage this returns no keys, which makes getAllAlbums and getAllArtists rebuild from
// the tracks.
std::vector<std::string> keysWithPrefix(ValueStorage* storage, const std::string& prefix)
{
    return storage ? storage->readPrefix(prefix) : std::vector<std::string>();
}

} // namespace

// The metadata manager can be absent, for example before initialization or after release. Callers
// then get an empty pointer, and the helpers above treat that as having no records.
boost::shared_ptr<ValueStorage> MusicLibrary::recordStorage() const
{
    ScopedLock guard(libraryLock);
    return metadataManager ? metadataManager->getStorage() : boost::shared_ptr<ValueStorage>();
}

// Built from the verified range of the album id index. When the Album constructor rejects the
// tracks with std::invalid_argument, the failure is logged and an empty pointer is returned rather
// than the exception.
MusicLibrary::AlbumPtr MusicLibrary::getAlbumById(std::uint32_t albumId) const
{
    ScopedLock guard(libraryLock);
    const Tracks found = albumTracks(albumId);
    if (found.empty())
        return AlbumPtr();
    try {
        return boost::make_shared<Album>(found, recordStorage());
    } catch (const std::invalid_argument&) {
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryAlbumsCategory, "invalidAlbum")
            .field("id", QString::fromStdString(std::to_string(albumId)));
        return AlbumPtr();
    }
}

// A linear scan in album id order finds the first track whose live album catalog id matches. The
// run then grows while the indexed album id stays the same and the catalog id still matches. For
// example, album 7 with tracks carrying P, P, Q, P gives an album of only the first two.
MusicLibrary::AlbumPtr MusicLibrary::getAlbumByPexo(const std::string& pexo) const
{
    if (pexo.empty())
        return AlbumPtr();
    ScopedLock guard(libraryLock);
    const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
    auto it = byAlbumId.begin();
    while (it != byAlbumId.end() && it->track->get_albumPexo() != pexo)
        ++it;
    if (it == byAlbumId.end())
        return AlbumPtr();
    const std::uint32_t albumId = it->albumId;
    Tracks run;
    for (; it != byAlbumId.end() && it->albumId == albumId && it->track->get_albumPexo() == pexo; ++it)
        run.push_back(it->track);
    try {
        return boost::make_shared<Album>(run, recordStorage());
    } catch (const std::invalid_argument&) {
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryAlbumsCategory, "invalidAlbum").field("pexo", QString::fromStdString(pexo));
        return AlbumPtr();
    }
}

// Combines the tracks filed under this sort album-artist name with those filed under the same sort
// artist name. The result is empty only when both ranges are empty.
MusicLibrary::ArtistPtr MusicLibrary::getArtistBySortName(const std::string& sortName) const
{
    ScopedLock guard(libraryLock);
    const Tracks albumArtist = albumArtistTracks(sortName);
    const Tracks trackArtist = trackArtistTracks(sortName);
    if (albumArtist.empty() && trackArtist.empty())
        return ArtistPtr();
    // An album that cannot be built (a track changed under the library) must not escape to the page.
    try {
        return boost::make_shared<Artist>(albumArtist, trackArtist, recordStorage());
    } catch (const std::invalid_argument&) {
        KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryAlbumsCategory, "invalidArtist").field("name", QString::fromStdString(sortName));
        return ArtistPtr();
    }
}

// Each entry is tested for the album-artist catalog id before the track-artist one, so the first
// entry in sort album-artist order decides. The recursive libraryLock lets getArtistBySortName
// lock again from inside this loop.
MusicLibrary::ArtistPtr MusicLibrary::getArtistByPexo(const std::string& pexo) const
{
    if (pexo.empty())
        return ArtistPtr();
    ScopedLock guard(libraryLock);
    for (const IndexedTrack& entry : tracks->container.get<TrackIndex::bySortAlbumArtist>()) {
        if (entry.track->get_catalogAlbumArtistPexo() == pexo)
            return getArtistBySortName(entry.sortAlbumArtist);
        if (entry.track->get_catalogArtistPexo() == pexo)
            return getArtistBySortName(entry.track->get_sortArtistName());
    }
    return ArtistPtr();
}

// The stored records are trusted only when their key count equals the number of albums. With 120
// albums and 118 keys, or with no keys at all, every record is rebuilt. A key holding only the
// prefix still counts in that comparison but yields no album.
MusicLibrary::Albums MusicLibrary::getAllAlbums() const
{
    KELVRA_SCOPED_TIMER("getAllAlbums", musicLibraryAlbumsCategory);
    ScopedLock guard(libraryLock);
    const boost::shared_ptr<ValueStorage> storage = recordStorage();
    const std::vector<std::string> keys = keysWithPrefix(storage.get(), albumPrefix);
    const int albumCount = getAlbumCount();
    if (keys.empty() || keys.size() != static_cast<std::size_t>(albumCount)) {
        KELVRA_LOG(Kelvra::Logging::WARNING, musicLibraryAlbumsCategory, "albumKeysMissing")
            .field("albumCount", albumCount)
            .field("albumKeyCount", static_cast<unsigned int>(keys.size()));
        return recalculateAllAlbums();
    }
    Albums albums;
    for (const std::string& key : keys) {
        const std::string albumId = key.substr(albumPrefix.size());
        if (!albumId.empty())
            albums.push_back(boost::make_shared<Album>(storage, albumId));
    }
    return albums;
}

// Works like getAllAlbums, with artist keys compared against getArtistCount.
MusicLibrary::Artists MusicLibrary::getAllArtists() const
{
    KELVRA_SCOPED_TIMER("getAllArtists", musicLibraryAlbumsCategory);
    ScopedLock guard(libraryLock);
    const boost::shared_ptr<ValueStorage> storage = recordStorage();
    const std::vector<std::string> keys = keysWithPrefix(storage.get(), artistPrefix);
    const int artistCount = getArtistCount();
    if (keys.empty() || keys.size() != static_cast<std::size_t>(artistCount)) {
        KELVRA_LOG(Kelvra::Logging::WARNING, musicLibraryAlbumsCategory, "artistKeysMissing")
            .field("artistCount", artistCount)
            .field("artistKeyCount", static_cast<unsigned int>(keys.size()));
        return recalculateAllArtists();
    }
    Artists artists;
    for (const std::string& key : keys) {
        const std::string artistId = key.substr(artistPrefix.size());
        if (!artistId.empty())
            artists.push_back(boost::make_shared<Artist>(storage, artistId));
    }
    return artists;
}

// Stored album records are purged before the rebuild, so no record outlives an album that lost its
// last track. Each run between a track and upper_bound of its album id becomes one album. A run
// the Album constructor rejects is left out without a log entry.
MusicLibrary::Albums MusicLibrary::recalculateAllAlbums() const
{
    KELVRA_SCOPED_TIMER("recalculateAllAlbums", musicLibraryAlbumsCategory);
    ScopedLock guard(libraryLock);
    const boost::shared_ptr<ValueStorage> storage = recordStorage();
    purgePrefix(storage.get(), albumPrefix);
    Albums albums;
    const auto& byAlbumId = tracks->container.get<TrackIndex::byAlbumId>();
    for (auto it = byAlbumId.begin(); it != byAlbumId.end();) {
        const auto runEnd = byAlbumId.upper_bound(it->albumId);
        Tracks run;
        for (; it != runEnd; ++it)
            run.push_back(it->track);
        try {
            albums.push_back(boost::make_shared<Album>(run, storage));
        } catch (const std::invalid_argument&) {
        }
    }
    return albums;
}

// Runs are taken from the sort album-artist index. Each run is paired with the sort-artist index's
// range under the same name. A name that appears only as a track artist and never as an album
// artist therefore gets no record here.
MusicLibrary::Artists MusicLibrary::recalculateAllArtists() const
{
    KELVRA_SCOPED_TIMER("recalculateAllArtists", musicLibraryAlbumsCategory);
    ScopedLock guard(libraryLock);
    const boost::shared_ptr<ValueStorage> storage = recordStorage();
    purgePrefix(storage.get(), artistPrefix);
    Artists artists;
    const auto& byAlbumArtist = tracks->container.get<TrackIndex::bySortAlbumArtist>();
    const auto& bySortArtist = tracks->container.get<TrackIndex::bySortArtist>();
    for (auto it = byAlbumArtist.begin(); it != byAlbumArtist.end();) {
        const std::string sortName = it->sortAlbumArtist;
        const auto runEnd = byAlbumArtist.upper_bound(sortName);
        Tracks run;
        for (; it != runEnd; ++it)
            run.push_back(it->track);
        Tracks trackArtist;
        const auto sameArtist = bySortArtist.equal_range(sortName);
        for (auto entry = sameArtist.first; entry != sameArtist.second; ++entry)
            trackArtist.push_back(entry->track);
        try {
            artists.push_back(boost::make_shared<Artist>(run, trackArtist, storage));
        } catch (const std::invalid_argument&) {
            KELVRA_LOG(Kelvra::Logging::ERROR, musicLibraryAlbumsCategory, "invalidArtist").field("name", QString::fromStdString(sortName));
        }
    }
    return artists;
}
