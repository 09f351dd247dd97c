// The enumerations the catalog speaks to its services with, and their wire words.
#pragma once

#include <cstdint>

namespace Kelvra {
namespace Ovalo {
namespace Browse {

// The sort key of catalog search and artist-detail lists.
enum SortOrder : std::int32_t {
    RelevanceRank = 0,
    SalesRank = 1,
    TitleRank = 2,
    TitleRankDescending = 3,
    ArtistAlbumRank = 4,
    ArtistAlbumRankDescending = 5,
    AlbumRank = 6,
    AlbumRankDescending = 7,
    RuntimeRank = 8,
    RuntimeRankDescending = 9,
    PopularityRank = 10,
    PopularityRankDescending = 11,
    PriceRank = 12,
    PriceRankDescending = 13,
    ReviewRankAuthority = 14,
    ReleaseDateDescending = 15,
    ReleaseDateAscending = 16,
};

// The service key of a sort order; the empty text for a value outside 0 to 16.
const char* rankName(const SortOrder& rank);

} // namespace Browse
} // namespace Ovalo
} // namespace Kelvra
