// The music library's playlist container. Only the library's own sources include it (multi_index).
#pragma once

#include <string>

#include <boost/functional/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>

class Playlist;

// A playlist with the copies of its values that the indexes are keyed on, taken when the library files
// it, so that a caller changing the playlist cannot disturb the order.
struct IndexedPlaylist {
    explicit IndexedPlaylist(const boost::shared_ptr<Playlist>& playlist);

    boost::shared_ptr<Playlist> playlist;
    std::string id;
    std::string pexo;
    std::string title;
    std::string sharedId;
};

namespace PlaylistIndex {
struct byId {};
struct byPexo {};
struct byTitle {};
struct bySharedId {};
} // namespace PlaylistIndex

// Ordered indexes place an element after those with an equal key, so equal keys keep insertion order.
using PlaylistContainer = boost::multi_index::multi_index_container<
    IndexedPlaylist,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<
            boost::multi_index::tag<PlaylistIndex::byId>,
            boost::multi_index::member<IndexedPlaylist, std::string, &IndexedPlaylist::id>, boost::hash<std::string>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<PlaylistIndex::byPexo>,
            boost::multi_index::member<IndexedPlaylist, std::string, &IndexedPlaylist::pexo>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<PlaylistIndex::byTitle>,
            boost::multi_index::member<IndexedPlaylist, std::string, &IndexedPlaylist::title>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<PlaylistIndex::bySharedId>,
            boost::multi_index::member<IndexedPlaylist, std::string, &IndexedPlaylist::sharedId>>>>;

struct MusicLibraryPlaylists {
    PlaylistContainer container;
};
