/*
 * Maps the page enumerations to and from their JSON names. Each value-to-name function indexes a
 * static table whose order must match the enumeration's values. It goes through nameAt, so an
 * out-of-range value yields the empty text, and each ToString variant widens that UTF-8 name.
 * Parsing an item type walks an alias table in order, and the plain-name check uses a separate
 * table that holds no aliases.
 */
#include "library/ViewItemNames.h"

#include <cctype>
#include <locale>

#include "native/Util/Strings.h"

namespace Kelvra {
namespace ViewModel {

namespace {

// Both negative values and values at or past the table size give "". For an eight-entry table,
// NoItemType (8) and -1 both miss.
template <std::size_t Count>
const char* nameAt(const char* const (&names)[Count], std::int32_t value)
{
    if (value < 0 || value >= static_cast<std::int32_t>(Count))
        return "";
    return names[value];
}

// Lower-cases one char at a time with a copy of the global locale, so multi-byte UTF-8 sequences
// are not treated as letters.
std::string toLowerCopy(const std::string& text)
{
    const std::locale locale;
    std::string lower(text);
    for (char& character : lower)
        character = std::tolower(character, locale);
    return lower;
}

struct ItemTypeAlias {
    const char* name;
    ItemType type;
};

// In the order they are tried.
const ItemTypeAlias itemTypeAliases[] = {
    {"album", AlbumItem},
    {"artist", ArtistItem},
    {"track", TrackItem},
    {"OVALO_ITEMS", TrackItem},
    {"items", TrackItem},
    {"browseSongs", TrackItem},
    {"catalogPlaylist", PlaylistItem},
    {"userPlaylist", PlaylistItem},
    {"playlist", PlaylistItem},
    {"sharedPlaylist", PlaylistItem},
    {"station", StationItem},
    {"topHit", TopHitItem},
    {"genre", GenreItem},
    {"playall", PlayAllItem},
};

// Search order only; unlike the name tables, its position does not follow the enum values.
const char* const plainItemTypeNames[] = {"album", "artist", "track", "playlist",
                                          "station", "topHit", "genre", "playall"};

} // namespace

const char* itemTypeName(const ItemType& type)
{
    // Indexed by enum value, so the order must follow ItemType: TrackItem (3) gives "track" and
    // PlaylistItem (5) gives "playlist".
    static const char* const names[] = {"topHit", "artist", "station", "track",
                                        "album",  "playlist", "genre", "playall"};
    return nameAt(names, type);
}

Foundation::StringImpl itemTypeToString(const ItemType& type)
{
    return Foundation::convertUtf8ToWide(itemTypeName(type));
}

ItemType itemTypeFromString(const std::string& name)
{
    // The mixed-case aliases still match after lower-casing because the comparison ignores case.
    // For example, "Album" gives AlbumItem and "OVALO_ITEMS" gives TrackItem.
    const std::string lower = toLowerCopy(name);
    for (const auto& alias : itemTypeAliases) {
        if (Foundation::equalsIgnoringCase(lower, alias.name))
            return alias.type;
    }
    // An unknown name such as "foo" falls back to TrackItem; only the empty text gives NoItemType.
    return lower.empty() ? NoItemType : TrackItem;
}

bool isItemTypeName(const std::string& name)
{
    // No lower-casing is done here, since equalsIgnoringCase already ignores case.
    for (const char* candidate : plainItemTypeNames) {
        if (Foundation::equalsIgnoringCase(name, candidate))
            return true;
    }
    return false;
}

const char* itemSourceName(const ItemSource& source)
{
    static const char* const names[] = {"library", "ovalo", "local", "catalog"};
    return nameAt(names, source);
}

Foundation::StringImpl itemSourceToString(const ItemSource& source)
{
    return Foundation::convertUtf8ToWide(itemSourceName(source));
}

const char* loadStateName(const LoadState& state)
{
    static const char* const names[] = {"loading", "loaded", "queryFailed"};
    return nameAt(names, state);
}

Foundation::StringImpl loadStateToString(const LoadState& state)
{
    return Foundation::convertUtf8ToWide(loadStateName(state));
}

const char* layoutName(const SectionLayout& layout)
{
    static const char* const names[] = {"horizontaltilegrid", "verticaltilegroup"};
    return nameAt(names, layout);
}

Foundation::StringImpl layoutToString(const SectionLayout& layout)
{
    return Foundation::convertUtf8ToWide(layoutName(layout));
}

Foundation::StringImpl viewObjectTypeToString(const ViewObjectType& type)
{
    // Entry n must be the name of the ViewObjectType with value n. Inserting a value in the enum
    // without inserting its name here shifts every later name.
    static const char* const names[] = {
        "ALBUM_LIST",
        "ALBUM",
        "ALBUM_INFO",
        "ALBUM_BROWSE_PAGE",
        "ARTIST_BROWSE_PAGE",
        "SONG_BROWSE_PAGE",
        "PLAYLIST_BROWSE_PAGE",
        "PLAYLIST_LIST",
        "PLAYLIST",
        "PLAYLIST_INFO",
        "ARTIST",
        "ARTIST_INFO",
        "ARTIST_LIST",
        "TRACK",
        "OVALO_TRACK",
        "INSTANT_RESULT",
        "SEARCH_RESULT",
        "SEE_ALL_PAGE",
        "RECENTLY_PLAYED_PAGE",
        "RECENTLY_ADDED_PAGE",
        "RECENTLY_PURCHASED_PAGE",
        "RECENTLY_DOWNLOADED_PAGE",
        "RECENTLY_UPLOADED_PAGE",
        "AVAILABLE_RECENTS",
        "MARKETPLACE_RESOURCES",
    };
    return Foundation::convertUtf8ToWide(nameAt(names, type));
}

Foundation::StringImpl rankToString(const Ovalo::Browse::SortOrder& rank)
{
    return Foundation::convertUtf8ToWide(Ovalo::Browse::rankName(rank));
}

} // namespace ViewModel
} // namespace Kelvra
