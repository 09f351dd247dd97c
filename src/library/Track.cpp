#include "library/Track.h"

#include <boost/algorithm/string/trim.hpp>

#include "native/Util/Logging.h"
#include "native/Util/Time.h"

using Foundation::details::ScopedLock;

const char* const Track::unknown = "__UNKNOWN__";

template <typename T> T Track::read(const T& field) const
{
    ScopedLock guard(m_lock);
    return field;
}

// True when the column changed; the caller holds the lock.
template <typename T> bool Track::assign(Column column, T& field, const T& value)
{
    if (field == value)
        return false;
    m_changed.insert(column);
    field = value;
    return true;
}

void Track::setTrimmedText(Column column, std::string& field, const std::string& value, const char* logName)
{
    std::string trimmed = boost::algorithm::trim_copy(value);
    if (trimmed.empty())
        trimmed = unknown;
    ScopedLock guard(m_lock);
    if (field == trimmed)
        return;
    if (logName)
        KELVRA_LOG_IN(QStringLiteral("Track::set_") + logName, Kelvra::Logging::DEBUG, "Track", "")
            << "Changing " << logName << " old: " << field << " new: " << trimmed;
    assign(column, field, trimmed);
}

void Track::setDate(Column column, DateColumn& field, const std::string& value)
{
    ScopedLock guard(m_lock);
    if (assign(column, field.text, value))
        field.sortable = Foundation::Time::toEpochSeconds(value);
}

std::set<std::int32_t> Track::changedColumns() const { return read(m_changed); }
std::string Track::get_name() const { return read(m_name); }
std::string Track::get_artistName() const { return read(m_artistName); }
std::string Track::get_albumArtistName() const { return read(m_albumArtistName); }
std::string Track::get_albumName() const { return read(m_albumName); }
std::string Track::get_sortTitle() const { return read(m_sortTitle); }
std::string Track::get_sortArtistName() const { return read(m_sortArtistName); }
std::string Track::get_sortAlbumArtistName() const { return read(m_sortAlbumArtistName); }
std::string Track::get_sortAlbumName() const { return read(m_sortAlbumName); }
std::string Track::get_ovaloStatus() const { return read(m_ovaloStatus); }
std::string Track::get_objectId() const { return read(m_objectId); }
std::string Track::get_localFilePath() const { return read(m_localFilePath); }
std::string Track::get_downloadStatus() const { return read(m_downloadStatus); }
std::int32_t Track::get_uploadStatus() const { return read(m_uploadStatus); }
std::int32_t Track::get_trackNum() const { return read(m_trackNum); }
std::int32_t Track::get_discNumber() const { return read(m_discNum); }
std::uint32_t Track::get_duration() const { return read(m_duration); }
bool Track::get_hasLyrics() const { return read(m_hasLyrics); }
bool Track::get_isDevice() const { return read(m_isDevice); }
bool Track::get_purchased() const { return read(m_purchased); }
bool Track::get_uploaded() const { return read(m_uploaded); }
bool Track::get_instantImport() const { return read(m_instantImport); }
std::int64_t Track::get_sortableAlbumReleaseDate() const { return read(m_albumReleaseDate.sortable); }
std::int64_t Track::get_sortableCreationDate() const { return read(m_creationDate.sortable); }
std::int64_t Track::get_sortableUploadDate() const { return read(m_uploadDate.sortable); }
std::int64_t Track::get_sortableDownloadDate() const { return read(m_downloadDate.sortable); }
std::int64_t Track::get_sortablePurchaseDate() const { return read(m_purchaseDate.sortable); }

bool Track::isOwned() const
{
    ScopedLock guard(m_lock);
    return m_purchased || m_uploaded || m_instantImport || m_isDevice;
}

bool Track::isDownloadEligible() const
{
    ScopedLock guard(m_lock);
    return isOwned() && !m_objectId.empty();
}

bool Track::isUploadEligible() const
{
    ScopedLock guard(m_lock);
    return m_isDevice && !m_localFilePath.empty();
}

void Track::set_name(const std::string& value) { setTrimmedText(name, m_name, value); }
void Track::set_artistName(const std::string& value) { setTrimmedText(artistName, m_artistName, value); }
void Track::set_albumArtistName(const std::string& value) { setTrimmedText(albumArtistName, m_albumArtistName, value); }
void Track::set_albumName(const std::string& value) { setTrimmedText(albumName, m_albumName, value, "albumName"); }
void Track::set_sortTitle(const std::string& value) { setTrimmedText(sortTitle, m_sortTitle, value); }

void Track::set_sortArtistName(const std::string& value)
{
    setTrimmedText(sortArtistName, m_sortArtistName, value, "sortArtistName");
}

void Track::set_sortAlbumArtistName(const std::string& value)
{
    setTrimmedText(sortAlbumArtistName, m_sortAlbumArtistName, value, "sortAlbumArtistName");
}

void Track::set_sortAlbumName(const std::string& value) { setTrimmedText(sortAlbumName, m_sortAlbumName, value); }

#define TRACK_PLAIN_SETTER(column, type)                                                                               \
    void Track::set_##column(const type& value)                                                                        \
    {                                                                                                                  \
        ScopedLock guard(m_lock);                                                                                      \
        assign(column, m_##column, value);                                                                             \
    }

TRACK_PLAIN_SETTER(ovaloStatus, std::string)
TRACK_PLAIN_SETTER(objectId, std::string)
TRACK_PLAIN_SETTER(localFilePath, std::string)
TRACK_PLAIN_SETTER(downloadStatus, std::string)
TRACK_PLAIN_SETTER(uploadStatus, std::int32_t)
TRACK_PLAIN_SETTER(trackNum, std::int32_t)
TRACK_PLAIN_SETTER(duration, std::uint32_t)
TRACK_PLAIN_SETTER(isDevice, bool)
TRACK_PLAIN_SETTER(purchased, bool)
TRACK_PLAIN_SETTER(uploaded, bool)
TRACK_PLAIN_SETTER(instantImport, bool)
TRACK_PLAIN_SETTER(hasLyrics, bool)

#undef TRACK_PLAIN_SETTER

void Track::set_discNum(const std::int32_t& value)
{
    ScopedLock guard(m_lock);
    assign(discNum, m_discNum, value);
}

void Track::set_uploadDate(const std::string& value) { setDate(uploadDate, m_uploadDate, value); }
void Track::set_downloadDate(const std::string& value) { setDate(downloadDate, m_downloadDate, value); }
void Track::set_purchaseDate(const std::string& value) { setDate(purchaseDate, m_purchaseDate, value); }
void Track::set_albumReleaseDate(const std::string& value) { setDate(albumReleaseDate, m_albumReleaseDate, value); }
void Track::set_creationDate(const std::string& value) { setDate(creationDate, m_creationDate, value); }
