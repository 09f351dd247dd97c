// The scanners' common statistics report and the record of a folder's album that completes tracks
// whose own tags fall short.

#include "media/scan/MediaScanner.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "library/Track.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_from_string;

// Describes one recorded track; the genre defaults to Track::unknown so most callers can leave it
// out.
struct AlbumTrackSpec {
    std::string path;
    std::string album;
    std::string artistKey;
    std::string artistName;
    std::string genre = Track::unknown;
};

// The asset type is set because handleNewTrack logs and skips a track without one, as a later test
// checks.
boost::shared_ptr<Track> albumTrack(const AlbumTrackSpec& spec)
{
    auto track = boost::make_shared<Track>();
    track->set_localFilePath(spec.path);
    track->set_assetType("AUDIO");
    track->set_sortAlbumName(spec.album);
    track->set_sortAlbumArtistName(spec.artistKey);
    track->set_albumArtistName(spec.artistName);
    track->set_genre(spec.genre);
    return track;
}

// Records count tracks of the album per artist key ("KEY" with display name "Name of KEY").
void recordArtists(Kelvra::CurrentAlbumInfo& info, const std::vector<std::pair<std::string, int>>& counts)
{
    // Counts across all keys, so every track gets its own file name (1.mp3, 2.mp3, ...) in the one
    // folder /music/disc.
    int number = 0;
    for (const auto& [key, count] : counts) {
        for (int i = 0; i < count; ++i)
            info.handleNewTrack(albumTrack({"/music/disc/" + std::to_string(++number) + ".mp3", "ALBUM", key, "Name of " + key}));
    }
}

// A scanner that scans nothing, so the shared statistics report can be logged from fields the test
// sets; the "fs" passed to logCommonScannerStatistics starts every event name.
class ScannerStatistics : public Kelvra::MediaScanner {
public:
    void scanMediaLibrary() override { }
    void logStatistics() override { logCommonScannerStatistics("fs"); }
    void setTimes()
    {
        // The overall scan spans 5000 ms and the track scan runs from 1000 to 3500 ms; the
        // statistics test expects 2500 ms for both the track and the playlist scan times.
        m_overallStartTime = time_from_string("2020-01-02 03:04:05");
        m_overallEndTime = m_overallStartTime + milliseconds(5000);
        m_trackScanStartTime = m_overallStartTime + milliseconds(1000);
        m_trackScanEndTime = m_overallStartTime + milliseconds(3500);
        m_filesScanned = 7;
        m_dataParsed = 1234;
        // mp3 is listed first, yet the report is expected to log flac first.
        m_itemsByType = {{u"mp3", 4}, {u"flac", 3}};
    }
    // With 2 playlists, 7 items parsed and 4 ignored, the expected averages are 5 and 3, which fit
    // (7 + 4) / 2 and 7 / 2 with the remainder dropped.
    void setPlaylists(std::uint32_t playlists, std::uint32_t parsed, std::uint32_t ignored)
    {
        m_playlistsParsed = playlists;
        m_playlistItemsParsed = parsed;
        m_playlistItemsIgnored = ignored;
    }
    // Needed because the test holds the scanner in a CefRefPtr.
    IMPLEMENT_REFCOUNTING(ScannerStatistics);
};

class CurrentAlbumInfoTest : public TestSupport::TempHomeTest { };

TEST_F(CurrentAlbumInfoTest, OneArtistAlbumCompletesAnUntaggedFileOfItsFolder)
{
    Kelvra::CurrentAlbumInfo info;
    // Track 1 has the unknown genre, track 2 Jazz and tracks 3 to 10 Rock; the expected genre is
    // Jazz, so neither the unknown value nor the eight Rock tracks win.
    for (int i = 1; i <= 10; ++i) {
        info.handleNewTrack(albumTrack({"/music/Owls/Night/" + std::to_string(i) + ".mp3", "NIGHT", "OWLS", "The Owls",
                                        i == 1 ? Track::unknown : (i == 2 ? "Jazz" : "Rock")}));
    }
    auto untagged = boost::make_shared<Track>();
    untagged->set_localFilePath("/music/Owls/Night/11.mp3");
    // containsPath goes by the folder alone: file 11 was never recorded.
    EXPECT_TRUE(info.containsPath(u"/music/Owls/Night/11.mp3"));
    // Without an album name the track matches no recorded album and gets empty text.
    EXPECT_EQ(info.valueFor("albumArtist", untagged), "");
    untagged->set_sortAlbumName("NIGHT");
    EXPECT_EQ(info.valueFor("albumArtist", untagged), "The Owls");
    EXPECT_EQ(info.valueFor("artist", untagged), "The Owls");
    EXPECT_EQ(info.valueFor("album", untagged), "NIGHT");
    EXPECT_EQ(info.valueFor("genre", untagged), "Jazz");
    // The folder comes back without its trailing slash.
    EXPECT_EQ(info.valueFor("path", untagged), "/music/Owls/Night");
    // A field the record does not keep gives empty text.
    EXPECT_EQ(info.valueFor("composer", untagged), "");
}

TEST_F(CurrentAlbumInfoTest, ArtistOfAMixedAlbumByCountsOrByThePath)
{
    // ALPHA holds 6 of 10 tracks and is given by its key, not its display name; with 4, 3 and 3
    // the various-artists marker is given; a 3 to 3 tie gives BETA; a folder named after BETA,
    // matched ignoring case, gives BETA's display name although ALPHA has 5 of 6.
    struct Case {
        std::vector<std::pair<std::string, int>> counts;
        std::string path;
        std::string expected;
    } cases[] = {
        {{{"ALPHA", 6}, {"BETA", 3}, {"GAMMA", 1}}, "/music/disc/x.mp3", "ALPHA"},
        {{{"ALPHA", 4}, {"BETA", 3}, {"GAMMA", 3}}, "/music/disc/x.mp3", "__VARIOUS_ARTISTS__"},
        {{{"ALPHA", 3}, {"BETA", 3}}, "/music/disc/x.mp3", "BETA"},
        {{{"ALPHA", 5}, {"BETA", 1}}, "/music/Beta Live/x.mp3", "Name of BETA"},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so counts from earlier cases do not carry over.
        Kelvra::CurrentAlbumInfo info;
        recordArtists(info, c.counts);
        auto track = boost::make_shared<Track>();
        // The name matches the recorded "ALBUM"; the first three paths share the recorded folder.
        track->set_sortAlbumName("ALBUM");
        track->set_localFilePath(c.path);
        EXPECT_EQ(info.valueFor("artist", track), c.expected) << c.path;
        EXPECT_EQ(info.valueFor("albumArtist", track), c.expected) << c.path;
    }
}

TEST_F(CurrentAlbumInfoTest, AlbumFoundInThePathIgnoringCase)
{
    Kelvra::CurrentAlbumInfo info;
    // All three tracks share one path; NIGHT is recorded once and DAY twice.
    for (const char* album : {"NIGHT", "DAY", "DAY"})
        info.handleNewTrack(albumTrack({"/music/a/1.mp3", album, "OWLS", "Owls"}));
    auto track = boost::make_shared<Track>();
    track->set_localFilePath("/music/a/Night bonus.mp3");
    // "Night bonus" holds the album name ignoring case, so NIGHT wins over the more frequent DAY.
    EXPECT_EQ(info.valueFor("album", track), "NIGHT");
    track->set_localFilePath("/music/a/other.mp3");
    // With no album name in the path, the most frequent album, DAY, is given.
    EXPECT_EQ(info.valueFor("album", track), "DAY");
    EXPECT_EQ(Kelvra::CurrentAlbumInfo().valueFor("album", track), "");
}

TEST_F(CurrentAlbumInfoTest, FilesOfAnotherFolderAreNeitherRecordedNorCompleted)
{
    Kelvra::CurrentAlbumInfo info;
    EXPECT_FALSE(info.containsPath(u"/music/a/1.mp3"));
    // The first recorded track fixes the folder /music/a; the track from /music/b is then not
    // recorded.
    info.handleNewTrack(albumTrack({"/music/a/1.mp3", "A", "X", "X"}));
    info.handleNewTrack(albumTrack({"/music/b/1.mp3", "B", "Y", "Y", "Pop"}));
    EXPECT_FALSE(info.containsPath(u"/music/b/2.mp3"));
    // Folder matching is case-sensitive.
    EXPECT_FALSE(info.containsPath(u"/Music/A/2.mp3"));
    EXPECT_TRUE(info.containsPath(u"/music/a/2.mp3"));
    auto track = boost::make_shared<Track>();
    track->set_localFilePath("/music/a/2.mp3");
    EXPECT_EQ(info.valueFor("album", track), "A");
    // Empty: the /music/a track has the unknown genre, and the Pop track was never recorded.
    EXPECT_EQ(info.valueFor("genre", track), "");
}

TEST_F(CurrentAlbumInfoTest, TrackWithoutAssetTypeOrPathIsLoggedAndSkipped)
{
    const auto logs = TestSupport::captureLogs();
    Kelvra::CurrentAlbumInfo info;
    auto noType = boost::make_shared<Track>();
    noType->set_localFilePath("/music/a/1.mp3");
    info.handleNewTrack(noType);
    EXPECT_FALSE(info.containsPath(u"/music/a/1.mp3"));
    ASSERT_EQ(logs->withEvent("trackHasEmptyLocalMeta").size(), 1u);
    // The field key is used as the log writes it; the missing asset type is logged as empty text.
    EXPECT_EQ(logs->withEvent("trackHasEmptyLocalMeta")[0].field("asssetType"), "");
}

TEST_F(CurrentAlbumInfoTest, StatisticsAreLoggedInOrderWithZeroAveragesWithoutPlaylists)
{
    const auto logs = TestSupport::captureLogs();
    CefRefPtr<ScannerStatistics> scanner(new ScannerStatistics());
    scanner->setTimes();
    scanner->logStatistics();
    const std::vector<TestSupport::LogEntry> entries = logs->inCategory("MediaScanner");
    std::vector<std::string> events;
    for (const auto& entry : entries) {
        // Plain lines without an event, such as the start-time line, are left out of the order
        // check.
        if (!entry.event.empty())
            events.push_back(entry.event);
    }
    const std::vector<std::string> expected{"fsScanTotalTime", "fsTrackScanTotalTime", "fsPlaylistScanTotalTime",
        "fsFilesItemsScanned", "fsTotalFilesParsed", "fsTotalDuplicateFilesSkipped", "fsTotalUnchangedFilesSkipped",
        "fsTotalUnsupportedFilesSkipped", "fsTotalEmptyFilesSkipped", "fsTotalNotFoundFilesSkipped",
        "fsTotalAmountOfDataParsed", "fsTotalNumberOfPlaylistsParsed", "fsTotalNumberOfPlaylistItemsParsed",
        "fsTotalNumberOfPlaylistsItemsIgnored", "fsAverageOriginalPlaylistSize", "fsAverageParsedPlaylistSize",
        "fsTotalItemsScannedOfType", "fsTotalItemsScannedOfType"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(logs->withEvent("fsScanTotalTime")[0].field("msec"), "5000");
    EXPECT_EQ(logs->withEvent("fsTrackScanTotalTime")[0].field("msec"), "2500");
    EXPECT_EQ(logs->withEvent("fsPlaylistScanTotalTime")[0].field("msec"), "2500");
    EXPECT_EQ(logs->withEvent("fsTotalAmountOfDataParsed")[0].field("bytes"), "1234");
    // With no playlists both averages are logged as 0.
    EXPECT_EQ(logs->withEvent("fsAverageOriginalPlaylistSize")[0].field("count"), "0");
    EXPECT_EQ(logs->withEvent("fsAverageParsedPlaylistSize")[0].field("count"), "0");
    EXPECT_EQ(logs->withEvent("fsTotalItemsScannedOfType")[0].field("ext"), "flac");
    const auto all = logs->entries();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const TestSupport::LogEntry& entry) {
        // The start time 2020-01-02 03:04:05 is printed as 200102-030405.
        return entry.line.find("Overall Scan Start Time:\t200102-030405") != std::string::npos;
    }));

    // Cleared so that only the second report's events are found.
    logs->clear();
    scanner->setPlaylists(2, 7, 4);
    scanner->logStatistics();
    EXPECT_EQ(logs->withEvent("fsAverageOriginalPlaylistSize")[0].field("count"), "5");
    EXPECT_EQ(logs->withEvent("fsAverageParsedPlaylistSize")[0].field("count"), "3");
}

} // namespace
