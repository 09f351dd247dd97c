// The sort of a list: one field in one direction, with the list types' defaults and the texts the page
// and the stored table use.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "bridge/JSONUtils.h"

namespace Kelvra {
namespace JS {

class Sorter;

class Sort {
public:
    enum ListType : std::int32_t {
        ITEM_LIST = 0,
        ALBUM = 1,
        ALBUM_OVALO = 2,
        ARTIST_LIBRARY = 3,
        PLAYLIST = 4,
        SEE_ALL = 5,
        DOWNLOAD_LIST = 6,
        PURCHASE_LIST = 7,
        UPLOAD_LIST = 8,
        ADD_LIST = 9,
    };

    enum Field : std::int32_t {
        trackNumber = 0,
        discNumber = 1,
        originalIndex = 2,
        album = 3,
        title = 4,
        artist = 5,
        downloadDate = 6,
        releaseDate = 7,
        numberOfTracks = 8,
        lyrics = 9,
        isOvalo = 10,
        duration = 11,
        popularity = 12,
        creationDate = 13,
        uploadDate = 14,
        datePurchased = 15,
        downloadEligible = 16,
        uploadEligible = 17,
        none = 18,
    };

    Sort() = default;
    Sort(Field field, bool ascending, bool isDefault)
        : field(field)
        , ascending(ascending)
        , isDefault(isDefault)
    {
    }
    virtual ~Sort() = default;

    static Sort defaultSort(std::int32_t listType);
    static bool defaultAscending(std::int32_t field);
    static std::string fieldName(std::int32_t field);
    // Letter case ignored; a text that names no field gives title.
    static Field fieldFromName(const std::string& name);
    static std::string listTypeName(std::int32_t listType);
    // The list type of a library page's view object type.
    static ListType listTypeOf(std::int32_t viewObjectType);
    // The list type's own chain of sorters, all ascending; empty for SEE_ALL.
    static boost::shared_ptr<Sorter> createSorter(std::int32_t listType);

    // {"field", "ascending", "isDefault"}
    void toJSON(JSONWriter& writer) const;

    // Whether field and direction are the list type's default.
    bool matchesDefaultOf(std::int32_t listType) const;

    std::int32_t field = title;
    bool ascending = true;
    bool isDefault = false;
};

} // namespace JS
} // namespace Kelvra
