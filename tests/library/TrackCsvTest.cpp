/*
 * Checks the comma-separated row a track writes: the fixed header, the defaults of a fresh track,
 * and how each kind of field is rendered. Rows are split on every comma. The tests therefore use
 * only values without commas, which keeps the count of 58 fields.
 */
#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <gtest/gtest.h>

#include "library/Track.h"
#include "native/Util/Strings.h"
#include "support/TempHome.h"
#include "web/Image/UrlUtils.h"

namespace {

using Foundation::details::ScopedLock;

// Splits on each comma and ignores quotes, so a quoted value that holds a comma would give extra
// fields. Empty values between two commas are kept as empty strings.
std::vector<std::string> fieldsOf(const Foundation::StringImpl& row)
{
    std::vector<std::string> fields;
    const std::string text = Foundation::toUtf8(row);
    boost::algorithm::split(fields, text, [](char c) { return c == ','; });
    return fields;
}

TEST(TrackCsvTest, HeaderNamesTheFiftyEightFields)
{
    EXPECT_EQ(Foundation::toUtf8(Track::csvHeader()),
        "id,objectId,pexo,duration,genre,name,sortTitle,composer,trackNum,discNum,hasLyrics,status,explicitStatus,"
        "ovaloStatus,isMusicSubscription,creationDate,purchaseDate,orderId,fileSize,bitrate,lastUpdatedDate,"
        "publisher,songWriter,lyricist,isCloud,isDevice,localFilePath,fileExtension,canAccess,uploaded,"
        "instantImport,isDownloadEligible,isDownloaded,downloadStatus,downloadDate,downloadErrorState,"
        "downloadProgress,uploadStatus,isUploadEligible,uploadDate,uploadErrorState,uploadProgress,isInLibrary,"
        "isOwned,purchased,albumName,albumId,albumArt,albumPexo,albumArtistName,albumPrimaryGenre,albumReleaseDate,"
        "sortArtistName,artistName,artistPexo,contributors,albumContributors,assetType");
}

TEST(TrackCsvTest, FreshTrackRow)
{
    Track track("ML-fresh");
    // A fresh track writes quoted texts, including empty ones as "", and bare numbers.
    const std::vector<std::string> fields = fieldsOf(track.toCSVstr());
    ASSERT_EQ(fields.size(), 58u);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 4),
        (std::vector<std::string>{"\"ML-fresh\"", "\"\"", "\"\"", "0"}));
    EXPECT_EQ(fields[37], "");   // the upload status name of no status
    EXPECT_EQ(fields[55], "");   // no contributors
    EXPECT_EQ(fields[57], "\"\"");
}

TEST(TrackCsvTest, RowShowsEachForm)
{
    Track track("ML-row");
    track.set_name("Say \"Hi\"");
    track.set_duration(215);
    track.set_trackNum(-2);
    track.set_hasLyrics(true);
    track.set_isDevice(true);
    track.set_localFilePath("/m/a.mp3");
    track.set_contributors({{"C1", "One"}, {"C2", "Two \"2\""}});
    track.set_uploadStatus(Kelvra::Upload::trackSuccess);
    track.set_downloadProgress(42);
    track.set_albumName("Album");
    track.set_assetType("AU\"DIO");
    {
        // Direct property writes are made while the track's lock is held, as everywhere else in
        // these tests.
        ScopedLock guard(track.getLock());
        track.setIntProperty("fileSize", 1234);
        track.setStringProperty("downloadErrorType", "disk");
    }
    const std::vector<std::string> fields = fieldsOf(track.toCSVstr());
    ASSERT_EQ(fields.size(), 58u);
    // Positions count from one and are lowered by one on lookup. The expected forms show several
    // rules. In the name, inner double quotes become single ones. Numbers and flags are bare, and
    // -2 keeps its sign. The contributor list is unquoted, with " | " after each pair. The asset
    // type keeps its inner quote.
    const std::pair<int, std::string> expected[] = {
        {4, "215"},
        {6, "\"Say 'Hi'\""},
        {9, "-2"},
        {11, "1"},
        {19, "1234"},
        {26, "1"},
        {27, "\"/m/a.mp3\""},
        {36, "\"disk\""},
        {37, "42"},
        {38, "trackSuccess"},
        {39, "1"},
        {44, "1"},
        {45, "0"},
        {46, "\"Album\""},
        {47, std::to_string(track.get_albumId())},
        {48, "\"" + Kelvra::Image::albumArtUrl(track.get_albumId()).ToString() + "\""},
        {56, "C1=One | C2=Two \"2\" | "},
        {58, "\"AU\"DIO\""},
    };
    for (const auto& field : expected)
        EXPECT_EQ(fields[field.first - 1], field.second) << "field " << field.first;
    // Each double quote is replaced on its own, including adjacent ones: three quotes in give
    // three apostrophes out.
    EXPECT_EQ(replaceDoubleQuotes("a\"b\"\""), "a'b''");
}

} // namespace
