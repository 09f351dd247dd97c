#include "library/TrackLookup.h"

#include <algorithm>
#include <mutex>

#include "library/Track.h"

namespace Kelvra {

namespace {

std::mutex lookupMutex;

TrackLookup& installedLookup()
{
    static TrackLookup lookup;
    return lookup;
}

AlbumGrouping& installedGrouping()
{
    static AlbumGrouping grouping;
    return grouping;
}

} // namespace

void setTrackLookup(TrackLookup lookup)
{
    std::lock_guard<std::mutex> guard(lookupMutex);
    installedLookup() = std::move(lookup);
}

boost::shared_ptr<Track> lookUpTrack(const std::string& trackId)
{
    TrackLookup lookup;
    {
        std::lock_guard<std::mutex> guard(lookupMutex);
        lookup = installedLookup();
    }
    return lookup ? lookup(trackId) : boost::shared_ptr<Track>();
}

void setAlbumGrouping(AlbumGrouping grouping)
{
    std::lock_guard<std::mutex> guard(lookupMutex);
    installedGrouping() = std::move(grouping);
}

std::vector<boost::shared_ptr<Album>> albumsOfTracks(const std::vector<boost::shared_ptr<Track>>& tracks)
{
    AlbumGrouping grouping;
    {
        std::lock_guard<std::mutex> guard(lookupMutex);
        grouping = installedGrouping();
    }
    return grouping ? grouping(tracks) : std::vector<boost::shared_ptr<Album>>();
}

std::int64_t latestPurchaseDate(const std::vector<std::string>& trackIds)
{
    std::int64_t latest = 0;
    for (const std::string& id : trackIds) {
        if (const boost::shared_ptr<Track> track = lookUpTrack(id))
            latest = std::max(latest, track->get_sortablePurchaseDate());
    }
    return latest;
}

} // namespace Kelvra
