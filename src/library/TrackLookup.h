// How the records reach the music library and the image cache, which are built above them: the library
// installs its look-ups when it starts and the image cache its purge when it is set up. Until then no id
// names a track, no catalog id has library tracks, no track has an album, a release does nothing and no
// picture is purged, as with an empty library and no cache.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"

class Album;
class Track;

namespace Kelvra {

using TrackLookup = std::function<boost::shared_ptr<Track>(const std::string& trackId)>;
using TracksByPexoLookup = std::function<std::vector<boost::shared_ptr<Track>>(const std::string& pexo)>;
using CatalogTrackRelease = std::function<void(const std::string& trackId)>;
using ImagePurge = std::function<void(const Foundation::StringImpl& cacheKey)>;

void setTrackLookup(TrackLookup lookup);
// The library's own track with the id, else a catalog track it keeps, else an empty reference.
boost::shared_ptr<Track> lookUpTrack(const std::string& trackId);

void setLibraryTracksByPexoLookup(TracksByPexoLookup lookup);
// The library tracks that carry the catalog id, in the library's order.
std::vector<boost::shared_ptr<Track>> lookUpLibraryTracksByPexo(const std::string& pexo);

void setCatalogTrackRelease(CatalogTrackRelease release);
// The library drops the catalog track when its own reference is the last one.
void releaseCatalogTrack(const std::string& trackId);

void setImagePurge(ImagePurge purge);
// Removes the key's picture from the image cache.
void purgeCachedImage(const Foundation::StringImpl& cacheKey);

using AlbumGrouping
    = std::function<std::vector<boost::shared_ptr<Album>>(const std::vector<boost::shared_ptr<Track>>& tracks)>;

void setAlbumGrouping(AlbumGrouping grouping);
// The library's albums of the tracks.
std::vector<boost::shared_ptr<Album>> albumsOfTracks(const std::vector<boost::shared_ptr<Track>>& tracks);

// Seconds since 1970: the latest sortable purchase date of the tracks found, 0 when none is positive.
std::int64_t latestPurchaseDate(const std::vector<std::string>& trackIds);

} // namespace Kelvra
