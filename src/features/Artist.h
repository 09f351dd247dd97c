// An artist of the library: the values that summarise its tracks, the artist information last fetched
// for it, and its catalog ids. The library creates one per artist sort name, fills it from the artist's
// albums and tracks, and keeps it; the record saves itself in the library's key-value store under
// "artist." + sort name. The artist has no lock of its own; it is shared through a shared pointer, and
// every track value it reads is read under the track's lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/serialization/version.hpp>
#include <boost/shared_ptr.hpp>

#include "features/ArtistInfo.h"
#include "features/StationItem.h"

class Album;
class Track;
class ValueStorage;

class Artist {
public:
    using AlbumPtr = boost::shared_ptr<Album>;
    using TrackPtr = boost::shared_ptr<Track>;

    // Records are written with this version; versions 0 to 3 are read.
    static constexpr unsigned int currentVersion = 2;

    Artist() = default;
    // Loads the record stored for the key; without one the artist keeps its initial members.
    Artist(const boost::shared_ptr<ValueStorage>& store, const std::string& key);
    // The artist of its album-artist tracks and its track-artist tracks: named after the first
    // album-artist track, else the first track-artist track; loaded from its record, or saved as new;
    // its albums built from both lists and its totals taken from them. No tracks: an empty artist.
    // Throws std::invalid_argument when an album cannot be built.
    Artist(const std::vector<TrackPtr>& albumArtistTracks, const std::vector<TrackPtr>& trackArtistTracks,
        const boost::shared_ptr<ValueStorage>& store);

    static const char* typeName() { return "artist"; }

    // Writes the record under "artist." + sortName, recomputing both download flags on the way. False
    // without a store, or when the record cannot be built or stored.
    bool save();
    // Reads the record stored for the id. An artist record left under the bare id by the older key
    // layout is read first and removed from there; any other value under the bare id is left alone.
    // False without a store, or when "artist." + id is missing or unreadable (what was read stays).
    bool load(const std::string& id);

    // Each replaces its part of the artist information and answers the save's result.
    bool setArtistInfo(const Kelvra::ArtistInfoEntry& info);
    // False, without a save, when the url is the stored hero image's.
    bool setHeroImage(const Kelvra::ImageEntry& image);
    bool setImages(const std::vector<Kelvra::ImageEntry>& images);
    // Keeps an id of exactly ten characters that differs from the stored one; does not save.
    void setContributorPexo(const std::string& id);
    // Replaces the stations; they are not stored.
    void setStations(const std::vector<Kelvra::Stations::StationItem>& items);

    // The first gallery image, else the hero image; its url carries an "art_" cache key.
    Kelvra::ImageEntry getImage() const;
    // The hero image, else the first gallery image; the key is made from the url without the image
    // service's tags, so that every size of the picture shares it.
    Kelvra::ImageEntry getHeroImage() const;

    // Built from trackIds when empty, sorted by the albums' sort names once per artist.
    std::vector<AlbumPtr> getAlbums();
    void rebuildAlbums();
    // The ids of the tracks of getAlbums, album by album.
    void rebuildTrackIds();
    // In trackIds order; ids the library does not know are skipped.
    std::vector<TrackPtr> getDownloadEligibleTracks() const;
    std::vector<std::string> getDownloadEligibleObjectIds() const;
    bool isDownloadEligible() const;
    // The upload-eligible tracks of albums as they stand (they are not built here).
    std::vector<std::string> getUploadEligibleTrackIds() const;
    bool isUploadEligible() const;
    // any: some download-eligible track is downloaded or on the device; all: every one is.
    void computeDownloadFlags(bool& any, bool& all) const;
    // Takes the contributor id from the first contributor (else album contributor) of the track whose
    // name has the artist's sort name; a new id clears the pictures fetched for the old one. Answers
    // whether an entry matched.
    bool updateContributorPexo(const Track& track);

    // The artist as an item of the web application's lists.
    void toJSON(Kelvra::JSON::Writer& writer) const;
    // The artist detail page's members, into the caller's open object.
    void writeDetailJSON(Kelvra::JSON::Writer& writer) const;

    template <class Archive> void serialize(Archive& archive, unsigned int version);

    std::string name;
    std::string pexo;
    // Ten characters when set; the artist image lookups ask by it.
    std::string contributorPexo;
    // Also the artist's id and key.
    std::string sortName;
    Kelvra::ArtistInfoEntry artistInfo;
    // Catalog statuses of the artist's content, as text.
    std::string isOvalo;
    std::string isMusicSubscription;
    bool isPurchased = false;
    bool isUploaded = false;
    bool isDownloaded = false;
    bool isFullyDownloaded = false;
    bool isCloud = false;
    bool isDevice = false;
    std::uint32_t numOwned = 0;
    std::uint32_t numberOfTracks = 0;
    std::set<std::string> genres;
    bool canAccess = false;
    // Seconds since 1970 (UTC); 0 when none.
    std::int64_t purchaseDate = 0;
    // Not persisted.
    std::vector<AlbumPtr> albums;
    // Library ids of the artist's tracks, album by album.
    std::vector<std::string> trackIds;
    // May be empty.
    boost::shared_ptr<ValueStorage> storage;
    // Set by the artist detail page; not persisted.
    std::vector<Kelvra::Stations::StationItem> stations;
    bool albumsSorted = false;

private:
    void takeIdentity(const std::string& id, const std::string& catalogId, const std::string& artistName);
    void takeTotalsOfAlbums();
    bool matchContributor(const std::vector<std::pair<std::string, std::string>>& entries);
    void moveBareRecord(const std::string& id);
    void writeDownloadMembers(Kelvra::JSON::Writer& writer) const;
};

BOOST_CLASS_VERSION(Artist, Artist::currentVersion)

// Whether a change of these track columns concerns the track's artist.
bool isArtistChange(const std::set<std::int32_t>& columns);
