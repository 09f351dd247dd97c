// A track of the music library: its names and sort names, numbers, dates, flags and transfer states,
// as its lists sort it and its sort names are kept. The track's lock guards every field; every getter
// and setter takes it (it nests). Setters record the changed column in the change set and never save
// or notify: the party that changed a track hands it to the library.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "native/Util/Lock.h"

class Track {
public:
    enum Column : std::int32_t {
        albumId = 0,
        albumName = 1,
        sortArtistName = 2,
        sortAlbumArtistName = 3,
        albumPexo = 4,
        pexo = 5,
        duration = 6,
        genre = 7,
        id = 8,
        objectId = 9,
        localFilePath = 10,
        sortTitle = 11,
        name = 12,
        ovaloStatus = 13,
        isMusicSubscription = 14,
        isCloud = 15,
        isDevice = 16,
        artistPexo = 17,
        albumArtistPexo = 18,
        sortAlbumName = 19,
        albumArtistName = 20,
        albumReleaseDate = 21,
        albumPrimaryGenre = 22,
        purchased = 23,
        uploaded = 24,
        instantImport = 25,
        hasLyrics = 26,
        trackNum = 27,
        discNum = 28,
        artistName = 29,
        creationDate = 30,
        uploadDate = 31,
        downloadDate = 32,
        purchaseDate = 33,
        contributors = 34,
        albumContributors = 35,
        downloadStatus = 36,
        uploadStatus = 37,
    };

    // The value a trimmed text column holds instead of an empty text.
    static const char* const unknown;

    Foundation::details::BaseLock<boost::recursive_mutex>& getLock() const { return m_lock; }
    std::set<std::int32_t> changedColumns() const;

    std::string get_name() const;
    std::string get_artistName() const;
    std::string get_albumArtistName() const;
    std::string get_albumName() const;
    std::string get_sortTitle() const;
    std::string get_sortArtistName() const;
    std::string get_sortAlbumArtistName() const;
    std::string get_sortAlbumName() const;
    std::string get_ovaloStatus() const;
    std::string get_objectId() const;
    std::string get_localFilePath() const;
    std::string get_downloadStatus() const;
    std::int32_t get_uploadStatus() const;
    std::int32_t get_trackNum() const;
    std::int32_t get_discNumber() const;
    std::uint32_t get_duration() const;
    bool get_hasLyrics() const;
    bool get_isDevice() const;
    bool get_purchased() const;
    bool get_uploaded() const;
    bool get_instantImport() const;
    // Seconds since 1970 of the date columns; 0 when the date is not set.
    std::int64_t get_sortableAlbumReleaseDate() const;
    std::int64_t get_sortableCreationDate() const;
    std::int64_t get_sortableUploadDate() const;
    std::int64_t get_sortableDownloadDate() const;
    std::int64_t get_sortablePurchaseDate() const;

    // Bought, uploaded, matched or a file on this computer.
    bool isOwned() const;
    // Owned and in the cloud library.
    bool isDownloadEligible() const;
    // A file on this computer with a path.
    bool isUploadEligible() const;

    // Text setters trim blanks at both ends and store "__UNKNOWN__" for an empty text.
    void set_name(const std::string& value);
    void set_artistName(const std::string& value);
    void set_albumArtistName(const std::string& value);
    void set_albumName(const std::string& value);
    void set_sortTitle(const std::string& value);
    void set_sortArtistName(const std::string& value);
    void set_sortAlbumArtistName(const std::string& value);
    void set_sortAlbumName(const std::string& value);
    // These keep the text as given.
    void set_ovaloStatus(const std::string& value);
    void set_objectId(const std::string& value);
    void set_localFilePath(const std::string& value);
    void set_downloadStatus(const std::string& value);
    void set_uploadStatus(const std::int32_t& value);
    void set_trackNum(const std::int32_t& value);
    void set_discNum(const std::int32_t& value);
    void set_duration(const std::uint32_t& value);
    void set_isDevice(const bool& value);
    void set_purchased(const bool& value);
    void set_uploaded(const bool& value);
    // Date setters also keep the date's seconds since 1970 for sorting.
    void set_uploadDate(const std::string& value);
    void set_downloadDate(const std::string& value);
    void set_purchaseDate(const std::string& value);
    // Columns that service data and tags fill, with the same steps as a setter of their type.
    void set_instantImport(const bool& value);
    void set_hasLyrics(const bool& value);
    void set_albumReleaseDate(const std::string& value);
    void set_creationDate(const std::string& value);

private:
    struct DateColumn {
        std::string text;
        std::int64_t sortable = 0;
    };

    template <typename T> T read(const T& field) const;
    template <typename T> bool assign(Column column, T& field, const T& value);
    void setTrimmedText(Column column, std::string& field, const std::string& value, const char* logName = nullptr);
    void setDate(Column column, DateColumn& field, const std::string& value);

    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::set<std::int32_t> m_changed;
    std::string m_name = unknown;
    std::string m_artistName = unknown;
    std::string m_albumArtistName = unknown;
    std::string m_albumName = unknown;
    std::string m_sortTitle = unknown;
    std::string m_sortArtistName = unknown;
    std::string m_sortAlbumArtistName = unknown;
    std::string m_sortAlbumName = unknown;
    std::string m_ovaloStatus;
    std::string m_objectId;
    std::string m_localFilePath;
    std::string m_downloadStatus;
    std::int32_t m_uploadStatus = 0;
    std::int32_t m_trackNum = 0;
    std::int32_t m_discNum = 0;
    std::uint32_t m_duration = 0;
    bool m_isDevice = false;
    bool m_purchased = false;
    bool m_uploaded = false;
    bool m_instantImport = false;
    bool m_hasLyrics = false;
    DateColumn m_albumReleaseDate;
    DateColumn m_creationDate;
    DateColumn m_uploadDate;
    DateColumn m_downloadDate;
    DateColumn m_purchaseDate;
};
