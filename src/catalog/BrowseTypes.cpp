/*
 * Maps a sort order to its service key by indexing a table laid out in the enumeration's order.
 */
#include "catalog/BrowseTypes.h"

namespace Kelvra {
namespace Ovalo {
namespace Browse {

const char* rankName(const SortOrder& rank)
{
    static const char* const keys[] = {
        "relevancerank", "salesrank", "titlerank", "-titlerank", "artistalbumrank", "-artistalbumrank",
        "albumrank", "-albumrank", "runtimerank", "-runtimerank", "popularity-rank", "-popularity-rank",
        "pricerank", "-pricerank", "reviewrank_authority", "-releasedate", "+releasedate",
    };
    const auto value = static_cast<std::int32_t>(rank);
    // TitleRankDescending (3) gives "-titlerank"; a value cast to 17 or -1 would fall outside the
    // table and gives the empty text.
    if (value < 0 || value >= static_cast<std::int32_t>(sizeof keys / sizeof keys[0]))
        return "";
    return keys[value];
}

} // namespace Browse
} // namespace Ovalo
} // namespace Kelvra
