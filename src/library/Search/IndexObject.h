// What the music library hands to the local search index on the topic "Search.Index.Update": after its
// load, the ids it loaded by item kind with the source "LevelDB"; after changes, the pending updates
// with the source "ExternalChange".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Kelvra {
namespace Search {

// One pending update of the index: what happened and to which item.
struct IndexObject {
    enum Type : std::int32_t {
        Add = 0,
        RemoveTrack = 1,
        RemoveAlbum = 2,
        RemoveArtist = 3,
        RemovePlaylist = 4,
    };

    std::int32_t type = Add;
    // A track or playlist id; an album id as its decimal text; an artist's sort album-artist name.
    std::string id;
};

using IndexObjectPtr = boost::shared_ptr<IndexObject>;

// Each sequence in the order the library recorded the changes.
struct LibraryIndexUpdates {
    std::vector<IndexObjectPtr> tracks;
    std::vector<IndexObjectPtr> playlists;
};

// The kinds of the load report are the view models' item types.
constexpr std::int32_t loadedTrackKind = 13;
constexpr std::int32_t loadedPlaylistKind = 8;
// The load report: item kind to the UTF-8 ids loaded.
using LoadedItemIds = std::map<std::int32_t, std::set<std::string>>;

// The second argument of the topic, telling the two payloads apart.
inline const std::string& loadSource()
{
    static const std::string source = "LevelDB";
    return source;
}
inline const std::string& changeSource()
{
    static const std::string source = "ExternalChange";
    return source;
}

} // namespace Search
} // namespace Kelvra
