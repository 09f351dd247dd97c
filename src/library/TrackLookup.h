// How the records find library tracks by id: the music library installs its lookup when it starts.
// Until one is installed no id names a track, as in an empty library.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class Track;

namespace Kelvra {

using TrackLookup = std::function<boost::shared_ptr<Track>(const std::string& trackId)>;

void setTrackLookup(TrackLookup lookup);
// The library track with the id, or an empty reference.
boost::shared_ptr<Track> lookUpTrack(const std::string& trackId);

// Seconds since 1970: the latest sortable purchase date of the tracks found, 0 when none is positive.
std::int64_t latestPurchaseDate(const std::vector<std::string>& trackIds);

} // namespace Kelvra
