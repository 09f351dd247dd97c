#include "library/Album.h"

#include "library/Track.h"

std::uint32_t Album::getDuration() const
{
    std::uint32_t total = 0;
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track)
            total += track->get_duration();
    }
    return total;
}
