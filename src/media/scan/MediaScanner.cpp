/*
 * Logs the timings and counters the scanners share, and builds the per-folder album record.
 * handleNewTrack accepts tracks only from the first folder it sees, counting each album and, per
 * album, each artist key, with a rising stamp to break ties. valueFor then derives a path, genre,
 * artist or album for a track from those counts. clear empties the record for the next folder.
 */
#include "media/scan/MediaScanner.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/path.hpp>

#include "library/Track.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"

namespace Kelvra {

const std::vector<Foundation::StringImpl> mediaScannerReadFields{u"albumArt", u"diskNumber"};

namespace {

const char* const scannerCategory = "MediaScanner";
// The marker that artistFor returns when no single artist of an album stands out.
const char* const variousArtists = "__VARIOUS_ARTISTS__";

std::string timeText(const boost::posix_time::ptime& time)
{
    return Foundation::Time::formatTime(time, "%y%m%d-%H%M%S");
}

qint64 milliseconds(const boost::posix_time::ptime& start, const boost::posix_time::ptime& end)
{
    // A default ptime is not_a_date_time, so a scanner that never set one of its times logs 0
    // rather than failing.
    if (start.is_special() || end.is_special())
        return 0;
    // Microseconds are truncated to whole milliseconds, so 1999 µs logs as 1.
    return (end - start).total_microseconds() / 1000;
}

std::string lowered(const std::string& text)
{
    return boost::algorithm::to_lower_copy(text);
}

} // namespace

void MediaScanner::logCommonScannerStatistics(const std::string& prefix) const
{
    const auto event = [&](const char* name) { return QString::fromStdString(prefix + name); };
    KELVRA_LOG(Logging::INFO, scannerCategory, "") << "Overall Scan Start Time:\t" << timeText(m_overallStartTime);
    KELVRA_LOG(Logging::INFO, scannerCategory, "") << "Overall Scan End Time:\t" << timeText(m_overallEndTime);
    const qint64 overall = milliseconds(m_overallStartTime, m_overallEndTime);
    KELVRA_LOG(Logging::INFO, scannerCategory, event("ScanTotalTime")).field("msec", overall);
    KELVRA_LOG(Logging::INFO, scannerCategory, "") << "Scan Tracks Start Time:\t" << timeText(m_trackScanStartTime);
    KELVRA_LOG(Logging::INFO, scannerCategory, "") << "Scan Tracks End Time:\t" << timeText(m_trackScanEndTime);
    const qint64 tracks = milliseconds(m_trackScanStartTime, m_trackScanEndTime);
    KELVRA_LOG(Logging::INFO, scannerCategory, event("TrackScanTotalTime")).field("msec", tracks);
    // Playlist time is not measured but derived: 9000 ms overall less 7000 ms of tracks logs 2000.
    KELVRA_LOG(Logging::INFO, scannerCategory, event("PlaylistScanTotalTime")).field("msec", overall - tracks);
    const std::pair<const char*, std::uint32_t> counters[] = {
        {"FilesItemsScanned", m_filesScanned},
        {"TotalFilesParsed", m_filesParsed},
        {"TotalDuplicateFilesSkipped", m_duplicatesSkipped},
        {"TotalUnchangedFilesSkipped", m_unchangedSkipped},
        {"TotalUnsupportedFilesSkipped", m_unsupportedSkipped},
        {"TotalEmptyFilesSkipped", m_emptySkipped},
        {"TotalNotFoundFilesSkipped", m_notFoundSkipped},
        {"TotalAmountOfDataParsed", m_dataParsed},
        {"TotalNumberOfPlaylistsParsed", m_playlistsParsed},
        {"TotalNumberOfPlaylistItemsParsed", m_playlistItemsParsed},
        {"TotalNumberOfPlaylistsItemsIgnored", m_playlistItemsIgnored},
    };
    for (const auto& [name, value] : counters) {
        // Only the data amount is logged under "bytes"; every other counter uses "count".
        const char* field = std::string(name) == "TotalAmountOfDataParsed" ? "bytes" : "count";
        KELVRA_LOG(Logging::INFO, scannerCategory, event(name)).field(field, value);
    }
    const std::uint32_t playlists = m_playlistsParsed;
    // Integer averages, with no playlists giving 0 rather than a division by zero. With 3
    // playlists, 10 items parsed and 2 ignored, original is 4 and parsed is 3.
    const std::uint32_t original = playlists ? (m_playlistItemsParsed + m_playlistItemsIgnored) / playlists : 0;
    const std::uint32_t parsed = playlists ? m_playlistItemsParsed / playlists : 0;
    KELVRA_LOG(Logging::INFO, scannerCategory, event("AverageOriginalPlaylistSize")).field("count", original);
    KELVRA_LOG(Logging::INFO, scannerCategory, event("AverageParsedPlaylistSize")).field("count", parsed);
    // One event per extension, in the map's key order.
    for (const auto& [extension, number] : m_itemsByType) {
        KELVRA_LOG(Logging::INFO, scannerCategory, event("TotalItemsScannedOfType"))
            .field("ext", QString::fromStdU16String(extension))
            .field("count", number);
    }
}

void CurrentAlbumInfo::handleNewTrack(const boost::shared_ptr<Track>& track)
{
    const std::string path = track->get_localFilePath();
    const std::string assetType = track->get_assetType();
    // Tracks without a path or asset type are logged and left out of every count.
    if (assetType.empty() || path.empty()) {
        KELVRA_LOG(Logging::INFO, "CurrentAlbumInfo", "trackHasEmptyLocalMeta")
            .field("localFilePath", QString::fromStdString(path))
            .field("asssetType", QString::fromStdString(assetType));
        return;
    }
    const std::string folder = boost::filesystem::path(path).parent_path().string();
    // The first accepted track fixes the folder, and tracks from any other folder return here
    // without being counted.
    std::string& recorded = m_properties["path"];
    if (recorded.empty())
        recorded = folder;
    else if (recorded != folder)
        return;
    const std::string genre = track->get_genre();
    // The first genre other than unknown is kept; later tracks never replace it.
    if (property("genre").empty() && genre != Track::unknown)
        m_properties["genre"] = genre;
    const std::string albumKey = track->get_sortAlbumName();
    count(m_albumCounts, albumKey);
    std::string artistKey = track->get_sortAlbumArtistName();
    std::string artistName = track->get_albumArtistName();
    // When the album artist's sort key is unknown, the track's own artist key and name are counted
    // instead.
    if (artistKey == Track::unknown) {
        artistKey = track->get_sortArtistName();
        artistName = track->get_artistName();
    }
    count(m_artistsPerAlbum[albumKey], artistKey);
    // For each artist key, the last name seen wins.
    m_artistNames[artistKey] = artistName;
}

bool CurrentAlbumInfo::containsPath(const Foundation::StringImpl& filePath) const
{
    const std::string folder = property("path");
    return !folder.empty() && Foundation::toUtf8(filePath).find(folder) != std::string::npos;
}

std::string CurrentAlbumInfo::valueFor(const std::string& key, const boost::shared_ptr<Track>& track) const
{
    if (key == "path" || key == "genre")
        return property(key);
    if (key == "albumArtist" || key == "artist")
        return artistFor(track);
    if (key == "album")
        return albumFor(track);
    return std::string();
}

void CurrentAlbumInfo::clear()
{
    *this = CurrentAlbumInfo();
}

void CurrentAlbumInfo::count(CountedKeys& keys, const std::string& key)
{
    Counted& counted = keys[key];
    ++counted.count;
    // One stamp sequence runs across every counted map, so a higher stamp always means a later
    // count.
    counted.stamp = ++m_nextStamp;
}

CurrentAlbumInfo::CountedKeys::const_iterator CurrentAlbumInfo::highest(const CountedKeys& keys)
{
    // On an empty map this returns end(); both callers rule that out first.
    auto best = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->second.count > best->second.count ||
            (it->second.count == best->second.count && it->second.stamp > best->second.stamp))
            best = it;
    }
    return best;
}

std::string CurrentAlbumInfo::artistFor(const boost::shared_ptr<Track>& track) const
{
    std::string albumKey = track->get_sortAlbumName();
    // An empty album key is looked up as Track::unknown.
    if (albumKey.empty())
        albumKey = Track::unknown;
    const auto artists = m_artistsPerAlbum.find(albumKey);
    if (artists == m_artistsPerAlbum.end() || artists->second.empty())
        return std::string();
    const auto nameOf = [&](const std::string& artistKey) {
        const auto name = m_artistNames.find(artistKey);
        return name == m_artistNames.end() ? std::string() : name->second;
    };
    if (artists->second.size() == 1)
        return nameOf(artists->second.begin()->first);
    // Case-insensitive: an artist key found anywhere in the lowered file path wins outright, taken
    // in the map's key order.
    const std::string path = lowered(track->get_localFilePath());
    for (const auto& entry : artists->second) {
        if (path.find(lowered(entry.first)) != std::string::npos)
            return nameOf(entry.first);
    }
    const auto top = highest(artists->second);
    const auto album = m_albumCounts.find(albumKey);
    // The top artist wins if its count is at least half the album's count, rounded down. With 7
    // tracks split 3, 2 and 2, the count of 3 meets 3 and the top key is returned; split 2, 2, 2
    // and 1, the best count of 2 falls short and the result is variousArtists.
    if (album != m_albumCounts.end() && top->second.count >= album->second.count / 2)
        return top->first;
    return variousArtists;
}

std::string CurrentAlbumInfo::albumFor(const boost::shared_ptr<Track>& track) const
{
    const std::string path = lowered(track->get_localFilePath());
    // An album key found in the lowered path wins, in the map's key order; otherwise the most
    // counted album is chosen, with ties going to the latest stamp.
    for (const auto& entry : m_artistsPerAlbum) {
        if (path.find(lowered(entry.first)) != std::string::npos)
            return entry.first;
    }
    return m_albumCounts.empty() ? std::string() : highest(m_albumCounts)->first;
}

std::string CurrentAlbumInfo::property(const std::string& key) const
{
    const auto found = m_properties.find(key);
    return found == m_properties.end() ? std::string() : found->second;
}

} // namespace Kelvra
