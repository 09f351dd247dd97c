// How the records find library tracks by id and the albums of tracks: the music library installs its
// lookups when it starts. Until then no id names a track and no track has an album, as in an empty
// library.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class Album;
class Track;

namespace Kelvra {

using TrackLookup = std::function<boost::shared_ptr<Track>(const std::string& trackId)>;

void setTrackLookup(TrackLookup lookup);
// The library track with the id, or an empty reference.
boost::shared_ptr<Track> lookUpTrack(const std::string& trackId);

using AlbumGrouping
    = std::function<std::vector<boost::shared_ptr<Album>>(const std::vector<boost::shared_ptr<Track>>& tracks)>;

void setAlbumGrouping(AlbumGrouping grouping);
// The library's albums of the tracks.
std::vector<boost::shared_ptr<Album>> albumsOfTracks(const std::vector<boost::shared_ptr<Track>>& tracks);

// Seconds since 1970: the latest sortable purchase date of the tracks found, 0 when none is positive.
std::int64_t latestPurchaseDate(const std::vector<std::string>& trackIds);

} // namespace Kelvra
