// An album of the library as its lists show it: the values its lists sort by, and its tracks. The
// album has no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "library/InitToZero.h"

class Track;

class Album {
public:
    // The sum of the tracks' durations, in seconds.
    std::uint32_t getDuration() const;

    // The tracks' sort album name.
    InitToZero<std::string> sortName;
    InitToZero<std::string> sortAlbumArtistName;
    // "OVALO", "NOT_OVALO" or another text.
    InitToZero<std::string> ovaloStatus;
    // Seconds since 1970; 0 when not set.
    InitToZero<long long> sortableReleaseDate;
    // The latest purchase date of its tracks.
    InitToZero<long long> purchaseDate;
    // The number of tracks when the album was built.
    InitToZero<std::uint32_t> trackCount;
    std::vector<boost::shared_ptr<Track>> tracks;
};
