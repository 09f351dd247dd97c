// The music library's track container. Only the library's own sources include it (multi_index).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/functional/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>

class Track;

// A track with the copies of its values that the indexes are keyed on.
struct IndexedTrack {
    explicit IndexedTrack(const boost::shared_ptr<Track>& track);

    boost::shared_ptr<Track> track;
    std::string id;
    std::string objectId;
    // The catalog id, empty for an uploaded track.
    std::string indexPexo;
    std::string localFilePath;
    // The album id and sort album-artist name at the track's last save.
    std::uint32_t albumId = 0;
    std::string sortAlbumArtist;
    std::string sortArtist;
    // Folded by genreIndexKey: the genre index is case-insensitive.
    std::string genreKey;
};

// The genre as the genre index files it: upper-cased character by character under the global locale
// when the library files the track. Folding once there keeps the locale out of every comparison, and a
// later change of the global locale cannot disturb the order of tracks already filed.
std::string genreIndexKey(const std::string& genre);

// Orders folded genres character by character, as the comparison of upper-cased characters did.
struct FoldedGenreLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

namespace TrackIndex {
struct byId {};
struct byObjectId {};
struct byPexo {};
struct byFilePath {};
struct byAlbumId {};
struct bySortAlbumArtist {};
struct bySortArtist {};
struct byGenre {};
} // namespace TrackIndex

namespace bmi = boost::multi_index;

// Ordered indexes place an element after those with an equal key, so equal keys keep insertion order.
using TrackContainer = bmi::multi_index_container<
    IndexedTrack,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<TrackIndex::byId>, bmi::member<IndexedTrack, std::string, &IndexedTrack::id>,
                           boost::hash<std::string>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::byObjectId>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::objectId>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::byPexo>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::indexPexo>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::byFilePath>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::localFilePath>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::byAlbumId>,
                                bmi::member<IndexedTrack, std::uint32_t, &IndexedTrack::albumId>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::bySortAlbumArtist>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::sortAlbumArtist>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::bySortArtist>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::sortArtist>>,
        bmi::ordered_non_unique<bmi::tag<TrackIndex::byGenre>,
                                bmi::member<IndexedTrack, std::string, &IndexedTrack::genreKey>, FoldedGenreLess>>>;

struct MusicLibraryTracks {
    TrackContainer container;
};
