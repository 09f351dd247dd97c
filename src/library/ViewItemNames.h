// The kinds of page items, item sources, load states, section layouts and cross-process page objects,
// with the names they are written under in the pages' JSON. The names are a wire form: letter for
// letter, case included. Every function here is pure.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/BrowseTypes.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace ViewModel {

enum ItemType : std::int32_t {
    TopHitItem = 0,
    ArtistItem = 1,
    StationItem = 2,
    TrackItem = 3,
    AlbumItem = 4,
    PlaylistItem = 5,
    GenreItem = 6,
    PlayAllItem = 7,
    NoItemType = 8,
};

enum ItemSource : std::int32_t {
    LibrarySource = 0,
    OvaloSource = 1,
    LocalSource = 2,
    CatalogSource = 3,
};

enum LoadState : std::int32_t {
    Loading = 0,
    Loaded = 1,
    QueryFailed = 2,
};

enum SectionLayout : std::int32_t {
    HorizontalTileGrid = 0,
    VerticalTileGroup = 1,
};

// Its value is what a page object's create request carries as "type".
enum ViewObjectType : std::int32_t {
    ALBUM_LIST = 0,
    ALBUM = 1,
    ALBUM_INFO = 2,
    ALBUM_BROWSE_PAGE = 3,
    ARTIST_BROWSE_PAGE = 4,
    SONG_BROWSE_PAGE = 5,
    PLAYLIST_BROWSE_PAGE = 6,
    PLAYLIST_LIST = 7,
    PLAYLIST = 8,
    PLAYLIST_INFO = 9,
    ARTIST = 10,
    ARTIST_INFO = 11,
    ARTIST_LIST = 12,
    TRACK = 13,
    OVALO_TRACK = 14,
    INSTANT_RESULT = 15,
    SEARCH_RESULT = 16,
    SEE_ALL_PAGE = 17,
    RECENTLY_PLAYED_PAGE = 18,
    RECENTLY_ADDED_PAGE = 19,
    RECENTLY_PURCHASED_PAGE = 20,
    RECENTLY_DOWNLOADED_PAGE = 21,
    RECENTLY_UPLOADED_PAGE = 22,
    AVAILABLE_RECENTS = 23,
    MARKETPLACE_RESOURCES = 24,
};

// The name of a value; the empty text for any value without one (NoItemType included).
const char* itemTypeName(const ItemType& type);
Foundation::StringImpl itemTypeToString(const ItemType& type);
// Lower-cases the text, then matches it, case ignored, against the item type names and their aliases
// ("OVALO_ITEMS", "items", "browseSongs" for tracks; "catalogPlaylist", "userPlaylist",
// "sharedPlaylist" for playlists). No match: NoItemType for the empty text, otherwise a track.
ItemType itemTypeFromString(const std::string& name);
// True only for the eight plain item type names, case ignored; the aliases are not names.
bool isItemTypeName(const std::string& name);

const char* itemSourceName(const ItemSource& source);
Foundation::StringImpl itemSourceToString(const ItemSource& source);
const char* loadStateName(const LoadState& state);
Foundation::StringImpl loadStateToString(const LoadState& state);
const char* layoutName(const SectionLayout& layout);
Foundation::StringImpl layoutToString(const SectionLayout& layout);
// The empty wide text for a value outside the enumeration.
Foundation::StringImpl viewObjectTypeToString(const ViewObjectType& type);
// The catalog service key of a browse rank.
Foundation::StringImpl rankToString(const Ovalo::Browse::SortOrder& rank);

} // namespace ViewModel
} // namespace Kelvra
