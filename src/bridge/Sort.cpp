/*
 * Translates the integer codes of list types and sort fields to and from their texts, and picks
 * each list type's default Sort. The two name tables are indexed directly by enum value, so every
 * lookup is guarded by a range check first. defaultSort also serves matchesDefaultOf, and toJSON
 * writes the field's text through fieldName.
 */
#include "bridge/Sort.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Kelvra {
namespace JS {

namespace {

// Indexed by ListType value, so the order must stay that of the enum: ITEM_LIST is 0 and ADD_LIST
// is 9.
const char* const listTypeNames[] = {"ITEM_LIST", "ALBUM", "ALBUM_OVALO", "ARTIST_LIBRARY", "PLAYLIST",
    "SEE_ALL", "DOWNLOAD_LIST", "PURCHASE_LIST", "UPLOAD_LIST", "ADD_LIST"};

// Indexed by Field value 0 to 18. fieldFromName reads these texts back, except downloadEligible
// and uploadEligible, which it does not accept.
const char* const fieldNames[] = {"trackNumber", "discNumber", "originalIndex", "album", "title", "artist",
    "downloadDate", "releaseDate", "numberOfTracks", "lyrics", "isOvalo", "duration", "popularity", "creationDate",
    "uploadDate", "datePurchased", "downloadEligible", "uploadEligible", "none"};

bool isListType(std::int32_t listType)
{
    // Relies on the ListType values being contiguous.
    return listType >= Sort::ITEM_LIST && listType <= Sort::ADD_LIST;
}

bool isField(std::int32_t field)
{
    return field >= Sort::trackNumber && field <= Sort::none;
}

} // namespace

// Date-sorted lists default to descending and the others to ascending. SEE_ALL is the only type
// whose Sort, on none, is not marked default. Any other code, ITEM_LIST included, falls to title
// ascending.
Sort Sort::defaultSort(std::int32_t listType)
{
    switch (listType) {
    case ALBUM:
    case ALBUM_OVALO:
        return Sort(discNumber, true, true);
    case ARTIST_LIBRARY:
        return Sort(album, true, true);
    case PLAYLIST:
        return Sort(originalIndex, true, true);
    case SEE_ALL:
        return Sort(none, true, false);
    case DOWNLOAD_LIST:
        return Sort(downloadDate, false, true);
    case PURCHASE_LIST:
        return Sort(datePurchased, false, true);
    case UPLOAD_LIST:
        return Sort(uploadDate, false, true);
    case ADD_LIST:
        return Sort(creationDate, false, true);
    default:
        return Sort(title, true, true);
    }
}

bool Sort::defaultAscending(std::int32_t field)
{
    // Fields from downloadDate (6) through none (18) start descending: title (4) gives true,
    // popularity (12) gives false.
    return !(field >= downloadDate && field <= none);
}

std::string Sort::fieldName(std::int32_t field)
{
    // An out-of-range code such as 19 or -1 gives an empty text.
    return isField(field) ? fieldNames[field] : std::string();
}

Sort::Field Sort::fieldFromName(const std::string& name)
{
    // Two aliases are accepted: "name" maps to title and "purchaseDate" maps to datePurchased.
    static const std::pair<const char*, Field> accepted[] = {{"discNumber", discNumber},
        {"trackNumber", trackNumber}, {"title", title}, {"name", title}, {"artist", artist}, {"album", album},
        {"originalIndex", originalIndex}, {"downloadDate", downloadDate}, {"releaseDate", releaseDate},
        {"numberOfTracks", numberOfTracks}, {"lyrics", lyrics}, {"isOvalo", isOvalo}, {"duration", duration},
        {"popularity", popularity}, {"none", none}, {"creationDate", creationDate}, {"uploadDate", uploadDate},
        {"datePurchased", datePurchased}, {"purchaseDate", datePurchased}};
    for (const auto& entry : accepted) {
        if (boost::algorithm::iequals(name, entry.first))
            return entry.second;
    }
    // Unmatched text, the empty text included, gives title.
    return title;
}

std::string Sort::listTypeName(std::int32_t listType)
{
    return isListType(listType) ? listTypeNames[listType] : std::string();
}

Sort::ListType Sort::listTypeOf(std::int32_t viewObjectType)
{
    // Only the listed codes have their own list type; any other, such as 3, gives ITEM_LIST.
    switch (viewObjectType) {
    case 0:
    case 1:
    case 2:
        return ALBUM;
    case 7:
    case 8:
    case 9:
        return PLAYLIST;
    case 10:
    case 11:
    case 12:
        return ARTIST_LIBRARY;
    case 19:
        return ADD_LIST;
    case 20:
        return PURCHASE_LIST;
    case 21:
        return DOWNLOAD_LIST;
    case 22:
        return UPLOAD_LIST;
    default:
        return ITEM_LIST;
    }
}

bool Sort::matchesDefaultOf(std::int32_t listType) const
{
    const Sort standard = defaultSort(listType);
    // The isDefault flag plays no part: Sort(title, true, false) still matches ITEM_LIST's
    // default.
    return field == standard.field && ascending == standard.ascending;
}

void Sort::toJSON(JSONWriter& writer) const
{
    // An out-of-range field is written as an empty "field" string.
    const std::string name = fieldName(field);
    writer.StartObject();
    writer.Key("field");
    writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.Key("ascending");
    writer.Bool(ascending);
    writer.Key("isDefault");
    writer.Bool(isDefault);
    writer.EndObject();
}

} // namespace JS
} // namespace Kelvra
