// The outward forms of a playlist: its image URLs and cache keys, its row of the library's text dump
// and its JSON objects. Everything built on the entries is computed without the playlist lock.
#include "features/Playlist.h"

#include <set>

#include <boost/algorithm/string/split.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "web/Image/UrlUtils.h"

using Foundation::details::ScopedLock;

namespace {

// The starting value of every album hash; when no entry has a resolved track, the hash is just
// this value's decimal text.
const std::uint32_t albumHashSeed = 0x9a979ab4u;
// The most distinct albums a banner key hashes. The four-square key takes at most four, so the two
// keys of a playlist with five or more albums may differ.
const std::size_t bannerAlbumLimit = 9;
const std::size_t fourSquareAlbumLimit = 4;

// Passing the length makes the written string exactly value.size() bytes long, whatever the bytes
// are.
void writeString(Kelvra::JSON::Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeBool(Kelvra::JSON::Writer& writer, const char* key, bool value)
{
    writer.Key(key);
    writer.Bool(value);
}

void writeUint(Kelvra::JSON::Writer& writer, const char* key, std::uint32_t value)
{
    writer.Key(key);
    writer.Uint(value);
}

// One CSV row, each piece converted from UTF-8 on its own.
class CsvRow {
public:
    // Wraps the value in double quotes after passing it through replaceDoubleQuotes, so commas in
    // titles or descriptions stay inside one column.
    void addQuoted(const std::string& value) { add("\"" + replaceDoubleQuotes(value) + "\""); }
    void addFlag(bool value) { add(value ? "1" : "0"); }
    void addNumber(std::uint64_t value) { add(std::to_string(value)); }
    // Still writes the separating comma, so later columns keep their places.
    void addEmpty() { add(std::string()); }
    // Appends text that is already wide unchanged; toCSVstr uses it for the converted track-list
    // column.
    void add(const Foundation::StringImpl& wide)
    {
        separate();
        m_text += wide;
    }
    void add(const std::string& utf8)
    {
        separate();
        Foundation::appendUtf8ToWide(m_text, utf8);
    }
    const Foundation::StringImpl& text() const { return m_text; }

private:
    // Puts a comma before every column but the first. m_columns counts the columns added so far.
    void separate()
    {
        if (m_columns++ > 0)
            m_text += u",";
    }

    Foundation::StringImpl m_text;
    std::size_t m_columns = 0;
};

} // namespace

// ---- Images ----

std::string playlistAlbumHash(const Playlist::PlaylistTracks& entries, std::size_t albumLimit)
{
    std::uint32_t seed = albumHashSeed;
    std::set<std::uint32_t> albums;
    // Reads the entries in order and stops once albumLimit distinct albums are folded in. With
    // limit 4 and albums 7,7,3,9,5,2, the seed takes 7,3,9,5 and 2 is never read. A limit of 0
    // returns the seed unchanged.
    for (const Playlist::PlaylistTrackPtr& entry : entries) {
        if (albums.size() >= albumLimit)
            break;
        // An entry without a resolved track adds nothing and does not count toward the limit.
        if (!entry || !entry->track)
            continue;
        const std::uint32_t albumId = entry->track->get_albumId();
        // Only the first sighting of an album changes the seed, so repeats of one album leave the
        // key unchanged.
        if (albums.insert(albumId).second)
            seed = Kelvra::Image::hashCombine(seed, albumId);
    }
    return std::to_string(seed);
}

std::string playlistIdFromCacheKey(const CefString& cacheKey)
{
    const Foundation::StringImpl& key = cacheKey.ToString16();
    // A key with no "_" is returned whole as the id.
    const std::size_t first = key.find(u'_');
    if (first == Foundation::StringImpl::npos)
        return Foundation::toUtf8(key);
    // The hash after the last "_" has none of its own, while a playlist id may ("create_temp_7").
    const std::size_t last = key.rfind(u'_');
    // With a single "_" the id runs to the end. Otherwise it lies strictly between the first and
    // last "_": "plt4s_ab_42" has first 5 and last 8, so substr(6, 2) gives "ab".
    const std::size_t end = last == first ? Foundation::StringImpl::npos : last - first - 1;
    return Foundation::toUtf8(key.substr(first + 1, end));
}

// The key includes the album hash, so the cache key follows the leading albums of the entries it
// is given.
std::string Playlist::bannerCacheKey(const PlaylistTracks& entries) const
{
    return "pltbnr_" + get_id() + "_" + playlistAlbumHash(entries, bannerAlbumLimit);
}

std::string Playlist::fourSquareCacheKey(const PlaylistTracks& entries) const
{
    return "plt4s_" + get_id() + "_" + playlistAlbumHash(entries, fourSquareAlbumLimit);
}

std::string Playlist::getBannerImageUrl() const
{
    // Only "user" playlists get a generated collage. Because getTracks resolves every entry
    // through library look-ups, it runs without the playlist lock.
    if (getType() != "user")
        return getBannerArtUrl();
    return Kelvra::Image::addCacheKeyToUrl(placeholderImageUrl, bannerCacheKey(getTracks())).ToString();
}

std::string Playlist::getFourSquareImageUrl() const
{
    if (getType() != "user")
        return getFourSquareArtUrl();
    return Kelvra::Image::addCacheKeyToUrl(placeholderImageUrl, fourSquareCacheKey(getTracks())).ToString();
}

void Playlist::setBannerArtUrl(const std::string& url) { setArtUrl("bannerArtUrl", url); }

void Playlist::setFourSquareArtUrl(const std::string& url) { setArtUrl("fourSquareArtUrl", url); }

void Playlist::setArtUrl(const char* key, const std::string& url)
{
    if (url.empty())
        return;
    // Held across the read of the old URL, the purge and the write, so the three happen as one
    // step with respect to other writers.
    ScopedLock guard(m_lock);
    // The stored value is the URL with a cache key derived from it, so the comparison below is
    // made against that decorated form.
    const std::string value =
        Kelvra::Image::addCacheKeyToUrl(url, Kelvra::Image::generateCacheKey(u"plt_", url)).ToString();
    const std::string old = getStringProperty(key);
    // If the same URL arrives again, nothing is purged or written.
    if (!old.empty() && old == value)
        return;
    // The old picture is purged by the old URL's cache key before that URL is overwritten and can
    // no longer be read.
    if (!old.empty())
        Kelvra::purgeCachedImage(Kelvra::Image::cacheKeyOfUrl(old).ToString16());
    setStringProperty(key, value);
}

// ---- CSV ----

Foundation::StringImpl Playlist::csvHeader()
{
    return u"id,leftNavCat,type,isFollowed,pexo,title,description,curatedBy,isOvalo,isMusicSubscription,"
           u"numOwnedTracks,canAccess,isDownloadElig,isDownloaded,durationSecs,trackList";
}

Foundation::StringImpl Playlist::csvTrackList() const
{
    // Uses the active text, so the dump shows the local override while it is in use.
    const std::string text = getActiveTrackListText();
    Foundation::StringImpl column;
    // Returns early because splitting "" gives one empty piece, which would otherwise be logged as
    // malformed.
    if (text.empty())
        return column;
    std::vector<std::string> pieces;
    // Each comma piece is split on ";" and its second part is written, so "a;1,b;2" becomes "1" ;
    // "2" ;, with each value quoted.
    boost::algorithm::split(pieces, text, [](char c) { return c == ','; });
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, piece, [](char c) { return c == ';'; });
        // A piece with other than two parts, such as "a" or "a;b;c", is logged and left out.
        if (parts.size() != 2) {
            KELVRA_LOG_IN(QStringLiteral("Playlist::toCSVstr"), Kelvra::Logging::ERROR, "Playlist",
                "BadPlaylistTrackListEntry")
                .field("entry", QString::fromStdString(piece));
            continue;
        }
        Foundation::appendUtf8ToWide(column, "\"" + replaceDoubleQuotes(parts[1]) + "\" ; ");
    }
    return column;
}

Foundation::StringImpl Playlist::toCSVstr() const
{
    // These look up library tracks, so they run before the playlist lock is taken. The
    // short-circuit skips isDownloaded when the playlist is not eligible.
    const std::size_t owned = getNumOwnedTracks();
    const bool downloadEligible = isDownloadEligible();
    const bool downloaded = downloadEligible && isDownloaded();
    ScopedLock guard(m_lock);
    CsvRow row;
    row.addQuoted(m_id);
    row.addQuoted(getCategory());
    row.addQuoted(getType());
    row.addFlag(isFollowed());
    row.addQuoted(m_pexo);
    row.addQuoted(m_title);
    row.addQuoted(m_description);
    row.addQuoted(getCuratedBy());
    row.addFlag(isOvalo());
    row.addFlag(isMusicSubscription());
    row.addNumber(owned);
    row.addFlag(get_canAccess());
    row.addFlag(downloadEligible);
    // When the playlist is not eligible, the column is left empty instead of 0. The row must stay
    // in step with the 16 columns of csvHeader.
    if (downloadEligible)
        row.addFlag(downloaded);
    else
        row.addEmpty();
    row.addNumber(m_durationSeconds);
    row.add(csvTrackList());
    return row.text();
}

// ---- JSON ----

void Playlist::writeJSON(Kelvra::JSON::Writer& writer)
{
    // Read before refreshAccessFlags below, so "canAccess" reports the value from before this
    // call's refresh.
    const std::size_t owned = getNumOwnedTracks();
    const bool canAccess = get_canAccess();
    const std::string type = getType();
    const bool userOrShared = type == "user" || type == "shared";
    if (userOrShared)
        refreshAccessFlags();
    // The image and download values resolve entries, so they are computed before the lock is
    // taken.
    const std::string image = getFourSquareImageUrl();
    const bool downloadEligible = isDownloadEligible();
    const bool downloaded = downloadEligible && isDownloaded();

    writer.StartObject();
    ScopedLock guard(m_lock);
    writeString(writer, "uniqueId", m_id);
    writeString(writer, "id", m_id);
    writeString(writer, "category", getCategory());
    writeBool(writer, "isShared", type == "shared");
    // A user playlist is always "TRUE"; other playlists follow isFollowed.
    writeString(writer, "addToLibraryStatus", type == "user" || isFollowed() ? "TRUE" : "FALSE");
    // Always "playlist". The playlist's own type shows only through "isShared" and "category".
    writeString(writer, "type", "playlist");
    writeString(writer, "pexo", m_pexo);
    writeString(writer, "title", m_title);
    writeString(writer, "description", m_description);
    writeString(writer, "curatedBy", getCuratedBy());
    writeUint(writer, "numOwned", static_cast<std::uint32_t>(owned));
    writeBool(writer, "canAccess", canAccess);
    writeBool(writer, "isLocal", isLocal());
    writeBool(writer, "isCurator", getBoolProperty("isCurator"));
    writeUint(writer, "totalTrackCount", m_totalTrackCount);
    writeUint(writer, "durationSeconds", m_durationSeconds);
    writeString(writer, "sharingUrl", getSharingUrl());
    writeString(writer, "sharedId", m_sharedId);
    // Written only for user or shared playlists, the same ones whose flags were refreshed above.
    if (userOrShared)
        writeBool(writer, "canAccessAnyTracks", getBoolProperty("canAccessAnyTracks"));
    writeBool(writer, "isOvalo", isOvalo());
    writeBool(writer, "isMusicSubscription", isMusicSubscription());
    writeString(writer, "image", image);
    writeBool(writer, "isDownloadEligible", downloadEligible);
    // Left out entirely when the playlist is not download eligible.
    if (downloadEligible)
        writeBool(writer, "isDownloaded", downloaded);
    writer.EndObject();
}

void Playlist::toJSON(Kelvra::JSON::Writer& writer)
{
    const Kelvra::Logging::ScopedMicroTimer timer("toJSON", "Playlist::toJSON", "Playlist", __LINE__);
    // writeJSON writes a complete object, which becomes the value of this key.
    writer.Key("playlistInfo");
    writeJSON(writer);
    writer.Key("duration");
    // Written as a signed 32-bit number, unlike the unsigned "durationSeconds" inside
    // playlistInfo.
    writer.Int(static_cast<std::int32_t>(get_durationSeconds()));
    // Resolves the entries a second time, after the ones writeJSON resolved for its image.
    writeString(writer, "bannerImage", getBannerImageUrl());
}

void Playlist::writeSummaryJSON(Kelvra::JSON::Writer& writer) const
{
    ScopedLock guard(m_lock);
    writer.StartObject();
    writeString(writer, "id", m_id);
    writeString(writer, "category", getCategory());
    writeString(writer, "title", m_title);
    writeUint(writer, "totalTrackCount", m_totalTrackCount);
    writeBool(writer, "isLocal", isLocal());
    // The pexo member is left out when empty, so the object may lack it.
    if (!m_pexo.empty())
        writeString(writer, "pexo", m_pexo);
    writer.EndObject();
}
