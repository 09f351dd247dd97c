// One entry of a catalog list (a top hit, artist, station, track, album, playlist, genre or "play
// all"), as far as the lists sort it. A plain value: numbers and flags are kept as the service's
// texts.
#pragma once

#include <cstdint>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Ovalo {

struct PartialArtistEntry {
    Foundation::StringImpl name;
    Foundation::StringImpl sortName;
    Foundation::StringImpl pexo;
};

struct PartialAlbumEntry {
    Foundation::StringImpl title;
    Foundation::StringImpl pexo;
    Foundation::StringImpl id;
};

struct ItemEntry {
    Foundation::StringImpl title;
    PartialArtistEntry artist;
    PartialAlbumEntry album;
    Foundation::StringImpl popularity;
    Foundation::StringImpl isOvalo;
    Foundation::StringImpl hasLyrics;
    Foundation::StringImpl discNum;
    Foundation::StringImpl trackNum;
    Foundation::StringImpl duration;
    Foundation::StringImpl originalReleaseDate;
    // 0 top hit, 1 artist, 2 station, 3 track, 4 album, 5 playlist, 6 genre, 7 play all.
    std::int32_t type = 0;
};

} // namespace Ovalo
} // namespace Kelvra
