// An album of the local library: built by the library from the tracks that share an album id, stored
// in the library's key-value store under "album." and its id, and read by the album pages and lists.
// The album has no lock of its own: the accessors that reload or sort its tracks must not run on one
// album from two threads at once.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/serialization/version.hpp>
#include <boost/shared_ptr.hpp>

#include "bridge/JSONMemberWriters.h"
#include "library/AlbumId.h"
#include "library/InitToZero.h"
#include "library/ProductDetailsEntry.h"

class Track;
class ValueStorage;

class Album {
public:
    static constexpr unsigned int currentVersion = 3;

    Album() = default;
    // Loads the record stored for the key text (the album id in decimal); without one the album stays empty.
    Album(const boost::shared_ptr<ValueStorage>& store, const std::string& key);
    // The album of the tracks, which must share one committed album id: the stored record is loaded,
    // the values the tracks give replace its own, and the album is saved unless told not to (tracks
    // that are only part of the album must not replace its record). Throws std::invalid_argument for no
    // tracks or more than one album id.
    Album(const std::vector<boost::shared_ptr<Track>>& tracks, const boost::shared_ptr<ValueStorage>& store,
        bool saveRecord = true);
    template <class Iterator>
    Album(Iterator first, Iterator last, const boost::shared_ptr<ValueStorage>& store)
        : Album(std::vector<boost::shared_ptr<Track>>(first, last), store)
    {
    }

    static const char* typeName() { return "album"; }

    void updateId();
    // Reads the record under "album." + key and answers whether it was read. An album record of the
    // older layout under the bare key is read first and removed from there; any other value under the
    // bare key is left alone.
    bool load(const std::string& key);
    bool save() const;
    // Copies the details (unless they are the album's own) and saves; answers the save's result.
    bool setProductDetails(const Kelvra::Ovalo::ProductDetailsEntry& details);

    // The tracks, reloaded from the track ids when the list is empty or its length is not trackCount.
    std::vector<boost::shared_ptr<Track>>& trackList();
    // A copy in album order (sorted once per album object), with the same reload rule.
    std::vector<boost::shared_ptr<Track>> getTracks();
    // Looks the track ids up again; ids the library no longer knows are skipped.
    void reloadTracks();
    void refreshTrackIds();
    // The sum of the current tracks' durations, in seconds (no reload).
    std::uint32_t getDuration() const;
    // These reload when the list length differs from the number of track ids.
    std::vector<boost::shared_ptr<Track>> getDownloadEligibleTracks();
    bool isDownloadEligible();
    std::vector<std::string> getDownloadObjectIds();
    std::vector<std::string> getUploadEligibleTrackIds();
    bool isUploadEligible();
    // The first cloud track, else the first track; empty for no tracks.
    boost::shared_ptr<Track> getArtTrack();
    std::string get_albumArt() const;
    void computeDownloadFlags(bool& someDownloaded, bool& allDownloaded);

    // The album object of the web application.
    void writeJSON(Kelvra::JSON::Writer& writer);

    template <class Archive> void save(Archive& archive, unsigned int version) const;
    template <class Archive> void load(Archive& archive, unsigned int version);
    template <class Archive> void serialize(Archive& archive, unsigned int version);

    InitToZero<unsigned int> id;
    InitToZero<std::string> name;
    // The tracks' sort album name.
    InitToZero<std::string> sortName;
    InitToZero<std::string> albumArtistName;
    InitToZero<std::string> albumArtistPexo;
    // Also the key of the album's artist.
    InitToZero<std::string> sortAlbumArtistName;
    InitToZero<std::string> pexo;
    InitToZero<std::string> primaryGenre;
    InitToZero<std::string> releaseDate;
    // Seconds since 1970; 0 when not set.
    InitToZero<long long> sortableReleaseDate;
    // "OVALO", "NOT_OVALO" or another text.
    InitToZero<std::string> ovaloStatus;
    InitToZero<std::string> subscriptionStatus;
    InitToZero<bool> isPurchased;
    InitToZero<bool> isCloud;
    InitToZero<bool> isDevice;
    InitToZero<bool> isUploaded;
    InitToZero<bool> isDownloaded;
    InitToZero<bool> isFullyDownloaded;
    InitToZero<bool> canAccess;
    InitToZero<unsigned int> ownedTrackCount;
    // The latest purchase date of its tracks.
    InitToZero<long long> purchaseDate;
    std::vector<boost::shared_ptr<Track>> tracks;
    std::vector<std::string> trackIds;
    // The number of tracks when the album was built.
    InitToZero<std::uint32_t> trackCount;
    bool sorted = false;
    boost::shared_ptr<ValueStorage> store;
    Kelvra::Ovalo::ProductDetailsEntry productDetails;

private:
    void moveBareRecord(const std::string& key);
    void reloadWhenIdsDiffer();
    void takeValuesOfFirstTrack(const Track& first);
    void takeStatusOfTracks(const std::vector<boost::shared_ptr<Track>>& rangeTracks);
};

BOOST_CLASS_VERSION(Album, Album::currentVersion)

// Disc number first (unsigned), then track number (signed).
bool albumTrackOrderLess(const boost::shared_ptr<Track>& a, const boost::shared_ptr<Track>& b);
// Whether a change of these track columns means the track's album must be rebuilt.
bool albumColumnsChanged(const std::set<std::int32_t>& columns);
// Byte-wise by sort name.
bool albumSortNameLess(const boost::shared_ptr<Album>& a, const boost::shared_ptr<Album>& b);
// One album per committed album id of the tracks, built from that id's tracks in their order, in album
// id order. The albums are saved when asked; an artist's albums, which may hold only some of an album's
// tracks, are not.
std::vector<boost::shared_ptr<Album>> makeAlbumsFromTracks(const std::vector<boost::shared_ptr<Track>>& tracks,
    const boost::shared_ptr<ValueStorage>& store, bool saveRecords = true);
// The value the most tracks give, compared byte for byte; of values with equal counts the one that
// reached the count first. Empty values are skipped when asked; no value counted gives "".
std::string mostFrequentTrackValue(const std::vector<boost::shared_ptr<Track>>& tracks,
    std::string (Track::*value)() const, bool skipEmpty);
