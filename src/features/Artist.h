// An artist of the library as its lists show it: the values its lists sort by. The artist has no
// lock of its own; it is shared through a shared pointer.
#pragma once

#include <cstdint>
#include <string>

class Artist {
public:
    // Also the artist's id and key.
    std::string sortName;
    std::string isOvalo;
    std::uint32_t numberOfTracks = 0;
    // Seconds since 1970 (UTC); 0 when none.
    std::int64_t purchaseDate = 0;
};
