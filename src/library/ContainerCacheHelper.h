// The album and artist page caches of the library view models, which the library tells about the albums
// and artists its track changes touched. The view models install the operations when they start; until
// then no cache exists and the library's calls reach no one.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace Kelvra {

class ContainerCacheHelper {
public:
    using AlbumIds = std::set<std::uint32_t>;
    using ArtistNames = std::set<std::string>;

    struct Operations {
        std::function<void(const AlbumIds&)> onAlbumsChanged;
        std::function<void(const AlbumIds&)> onAlbumsRemoved;
        std::function<void(const ArtistNames&)> onArtistsChanged;
        std::function<void(const ArtistNames&)> onArtistsRemoved;
    };

    static void install(Operations operations);

    // Changed or added albums, by album id.
    static void onAlbumsChanged(const AlbumIds& albumIds);
    static void onAlbumsRemoved(const AlbumIds& albumIds);
    // Changed or added artists, by sort album-artist name.
    static void onArtistsChanged(const ArtistNames& sortNames);
    static void onArtistsRemoved(const ArtistNames& sortNames);
};

} // namespace Kelvra
