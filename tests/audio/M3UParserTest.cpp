/*
 * Checks M3UParser against a table of playlist texts. Each text is parsed once in a single call
 * and once one byte per call. The verdicts of parse and finish, the variant flag, the target
 * duration and every item of the resulting MediaPlaylist are then compared with the table. Further
 * tests show that a failed parser stays failed, that findItemAt maps a time to the item whose span
 * holds it, and that a playlist written by ffmpeg parses with durations adding up to its audio's
 * length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include "audio/hls/M3UParser.h"
#include "support/MediaFiles.h"

using Kelvra::M3UParser;
using Kelvra::MediaPlaylist;

namespace {

// Aggregate-initialised in field order, so a row such as {"a.ts", "", 1.0, 0, 0, 1000, 0} means a
// duration of 1.0, a start of 0, no bandwidth, a byte range length of 1000 and an offset of 0. The
// last three fields default to 0 for rows that stop after start.
struct ExpectedPlaylistItem {
    std::string uri;
    std::string title;
    double duration;
    double start;
    std::uint32_t bandwidth = 0;
    std::uint32_t byteRangeLength = 0;
    std::uint32_t byteRangeOffset = 0;
};

// parsed is what parse returns when given the whole text at once, and finished is what finish
// returns afterwards. items are compared only when parsed is true. variant and targetDuration
// default to false and 0.0, so only the rows that set them check them.
struct PlaylistTextCase {
    const char* name;
    std::string text;
    bool parsed;
    bool finished;
    std::vector<ExpectedPlaylistItem> items;
    bool variant = false;
    double targetDuration = 0.0;
};

const char* const endList = "#EXT-X-ENDLIST\n";

std::vector<PlaylistTextCase> playlistTextCases()
{
    // Texts without this header expect 9.97 to come out as 9, cut rather than rounded. So do texts
    // whose first nonzero version tag is below 3.
    const std::string v3 = "#EXTM3U\n#EXT-X-VERSION:3\n";
    // Worked values in the rows: in "start times add up", b.ts starts at 2.5, the duration of a.ts
    // before it. Bandwidth 0x100 reads as 256 and 010 as 8, so the prefixes choose base 16 and
    // base 8. A byte range of 0x10@0x20 gives length 16 and offset 32. A byte range without an @
    // gives offset 0.
    return {
        {"empty", "", true, false, {}},
        {"version 3 keeps fractions", v3 + "#EXTINF:9.97, a\nseg1.ts\n" + endList, true, true, {{"seg1.ts", "a", 9.97, 0}}},
        {"before version 3 whole seconds", "#EXTINF:9.97, a\nseg1.ts\n" + std::string(endList), true, true,
         {{"seg1.ts", "a", 9, 0}}},
        // The standard form: the duration ends at its comma.
        {"duration and comma at version 3", v3 + "#EXTINF:10.0,\nseg1.ts\n" + endList, true, true,
         {{"seg1.ts", "", 10.0, 0}}},
        {"duration and comma before version 3", "#EXTINF:10.0,\nseg1.ts\n" + std::string(endList), true, true,
         {{"seg1.ts", "", 10, 0}}},
        {"title after comma and blank", v3 + "#EXTINF:4.5, The Title, Part 2\ns.ts\n" + endList, true, true,
         {{"s.ts", "The Title, Part 2", 4.5, 0}}},
        {"undecodable duration", v3 + "#EXTINF:abc,\ns.ts\n" + endList, true, true, {{"s.ts", "", 0.0, 0}}},
        {"start times add up", v3 + "#EXT-X-TARGETDURATION:10\n#EXTINF:2.5,\na.ts\n#EXTINF:3.5,\nb.ts\n" + endList,
         true, true, {{"a.ts", "", 2.5, 0}, {"b.ts", "", 3.5, 2.5}}, false, 10.0},
        {"end tag without line end", v3 + "#EXTINF:1.0,\na.ts\n#EXT-X-ENDLIST", true, true, {{"a.ts", "", 1.0, 0}}},
        {"lines after the end tag are ignored", v3 + "#EXTINF:1.0,\na.ts\n" + endList + "stray.ts\n", true, true,
         {{"a.ts", "", 1.0, 0}}},
        {"no end tag", v3 + "#EXTINF:1.0,\na.ts\n", true, false, {{"a.ts", "", 1.0, 0}}},
        {"end tag while an entry waits", v3 + "#EXTINF:1.0,\n" + endList, false, false, {}},
        {"uri without entry", v3 + "a.ts\n" + endList, false, false, {}},
        {"two entries in a row", v3 + "#EXTINF:1.0,\n#EXTINF:2.0,\na.ts\n" + endList, false, false, {}},
        {"comment between entry and uri", v3 + "#EXTINF:1.0,\n# a comment\n\na.ts\n" + endList, true, true,
         {{"a.ts", "", 1.0, 0}}},
        {"carriage return stays in the uri", v3 + "#EXTINF:1.0,\na.ts\r\n\r\n" + endList, true, true,
         {{"a.ts\r", "", 1.0, 0}}},
        {"first version wins", "#EXT-X-VERSION:2\n#EXT-X-VERSION:3\n#EXTINF:9.97,\na.ts\n" + std::string(endList),
         true, true, {{"a.ts", "", 9, 0}}},
        {"a zero version does not count", "#EXT-X-VERSION:0\n#EXT-X-VERSION:3\n#EXTINF:9.97,\na.ts\n"
         + std::string(endList), true, true, {{"a.ts", "", 9.97, 0}}},
        {"target duration not a number", v3 + "#EXT-X-TARGETDURATION:ten\n" + endList, false, false, {}},
        {"target duration out of range", v3 + "#EXT-X-TARGETDURATION:1e999\n" + endList, false, false, {}},
        {"byte range with offset", v3 + "#EXTINF:1.0,\n#EXT-X-BYTERANGE:1000@0\na.ts\n" + endList, true, true,
         {{"a.ts", "", 1.0, 0, 0, 1000, 0}}},
        {"byte range without offset", v3 + "#EXTINF:1.0,\n#EXT-X-BYTERANGE:1000\na.ts\n" + endList, true, true,
         {{"a.ts", "", 1.0, 0, 0, 1000, 0}}},
        {"byte range of hexadecimal numbers", v3 + "#EXTINF:1.0,\n#EXT-X-BYTERANGE:0x10@0x20\na.ts\n" + endList,
         true, true, {{"a.ts", "", 1.0, 0, 0, 16, 32}}},
        {"byte range with a letter offset", v3 + "#EXTINF:1.0,\n#EXT-X-BYTERANGE:1000@x\na.ts\n" + endList, false,
         false, {}},
        {"byte range of length 0", v3 + "#EXTINF:1.0,\n#EXT-X-BYTERANGE:0@10\na.ts\n" + endList, false, false, {}},
        {"variant taken by flush", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlow.m3u8", true,
         true, {{"low.m3u8", "", 0, 0, 64000}}, true},
        {"variant bandwidth in hexadecimal", "#EXT-X-STREAM-INF:BANDWIDTH=0x100\nhex.m3u8\n", true, true,
         {{"hex.m3u8", "", 0, 0, 256}}, true},
        {"variant bandwidth in octal", "#EXT-X-STREAM-INF:BANDWIDTH=010\noct.m3u8\n", true, true,
         {{"oct.m3u8", "", 0, 0, 8}}, true},
        {"variant without bandwidth", "#EXT-X-STREAM-INF:CODECS=\"x\"\na.m3u8\n", false, false, {}},
        {"variant of bandwidth 0", "#EXT-X-STREAM-INF:BANDWIDTH=0\na.m3u8\n", false, false, {}},
        {"variant followed by a comment", "#EXT-X-STREAM-INF:BANDWIDTH=1\n# note\na.m3u8\n", false, false, {}},
        {"stream tag not at the start is ignored", "# #EXT-X-STREAM-INF:BANDWIDTH=5\n", true, false, {}},
    };
}

// Compares the playlist with a table row, field by field, using the row index as the failure
// message. It then checks that the playlist's total equals the sum of the expected durations, so a
// truncated 9.97 counts as 9 in that total too.
void expectPlaylist(const PlaylistTextCase& c, const MediaPlaylist& playlist)
{
    EXPECT_EQ(playlist.isVariantPlaylist(), c.variant);
    EXPECT_DOUBLE_EQ(playlist.targetDuration(), c.targetDuration);
    // ASSERT returns from this helper on a size mismatch, so the loop below never indexes past the
    // shorter of the two vectors.
    ASSERT_EQ(playlist.items().size(), c.items.size());
    double total = 0.0;
    for (std::size_t index = 0; index < c.items.size(); ++index) {
        const auto& item = playlist.items()[index];
        const ExpectedPlaylistItem& expected = c.items[index];
        EXPECT_EQ(item.uri().toStdString(), expected.uri) << index;
        EXPECT_EQ(item.title().toStdString(), expected.title) << index;
        EXPECT_DOUBLE_EQ(item.duration(), expected.duration) << index;
        EXPECT_DOUBLE_EQ(item.startTime(), expected.start) << index;
        EXPECT_EQ(item.bandwidth(), expected.bandwidth) << index;
        EXPECT_EQ(item.byteRangeLength(), expected.byteRangeLength) << index;
        EXPECT_EQ(item.byteRangeOffset(), expected.byteRangeOffset) << index;
        total += expected.duration;
    }
    EXPECT_DOUBLE_EQ(playlist.totalDuration(), total);
}

} // namespace

TEST(M3UParserTest, PlaylistTextsGiveTheirItemsAndVerdicts)
{
    for (const PlaylistTextCase& c : playlistTextCases()) {
        SCOPED_TRACE(c.name);
        M3UParser parser;
        // finish is always called, even after a failed parse, because its verdict is itself part
        // of each row.
        EXPECT_EQ(parser.parse(c.text.data(), c.text.size()), c.parsed);
        EXPECT_EQ(parser.finish(), c.finished);
        // For a refused text the table lists no items, so nothing about the playlist is checked.
        if (c.parsed)
            expectPlaylist(c, parser.playlist());
    }
}

TEST(M3UParserTest, PiecesOfOneByteReadAsTheWholeText)
{
    for (const PlaylistTextCase& c : playlistTextCases()) {
        // The end tag stops only the rest of its own piece.
        if (!c.parsed || std::string(c.name) == "lines after the end tag are ignored")
            continue;
        SCOPED_TRACE(c.name);
        M3UParser parser;
        bool parsed = true;
        for (char byte : c.text)
            parsed = parser.parse(&byte, 1) && parsed;
        EXPECT_TRUE(parsed);
        EXPECT_EQ(parser.finish(), c.finished);
        expectPlaylist(c, parser.playlist());
    }
}

// Shows that once a parse fails, the state stays Failed. Later well-formed input is refused too,
// and finish keeps answering false on repeated calls.
TEST(M3UParserTest, FailedIsFinalAndFinishSettlesOnce)
{
    M3UParser parser;
    const std::string bad = "stray.ts\n";
    EXPECT_FALSE(parser.parse(bad.data(), bad.size()));
    const std::string good = "#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n";
    EXPECT_FALSE(parser.parse(good.data(), good.size()));
    EXPECT_EQ(parser.state(), M3UParser::Failed);
    EXPECT_FALSE(parser.finish());
    EXPECT_FALSE(parser.finish());
    // Even an empty piece reports the failure rather than succeeding trivially.
    EXPECT_FALSE(parser.parse(nullptr, 0));
}

TEST(M3UParserTest, FindItemAtAnswersTheItemHoldingTheTime)
{
    const std::string text = "#EXT-X-VERSION:3\n#EXTINF:2.0,\na.ts\n#EXTINF:3.0,\nb.ts\n#EXT-X-ENDLIST\n";
    M3UParser parser;
    ASSERT_TRUE(parser.parse(text.data(), text.size()));
    ASSERT_TRUE(parser.finish());
    const MediaPlaylist& playlist = parser.playlist();
    const auto end = playlist.items().end();
    struct Case {
        double time;
        int index; // -1: the end
    };
    // Items span [0, 2) and [2, 5). So 1.99 finds a.ts, a time exactly at 2.0 belongs to the later
    // item, 5.0 (the total duration) and anything after it find the end, and so does a negative
    // time.
    for (const Case c : {Case{0.0, 0}, Case{1.99, 0}, Case{2.0, 1}, Case{4.5, 1}, Case{5.0, -1}, Case{7.0, -1},
                         Case{-1.0, -1}}) {
        const auto found = playlist.findItemAt(c.time);
        if (c.index < 0) {
            EXPECT_EQ(found, end) << c.time;
        } else {
            ASSERT_NE(found, end) << c.time;
            EXPECT_EQ(found - playlist.items().begin(), c.index) << c.time;
        }
    }
    // On a playlist with no items every lookup answers the end iterator.
    EXPECT_EQ(MediaPlaylist().findItemAt(0.0), MediaPlaylist().items().end());
}

TEST(M3UParserTest, AnFfmpegPlaylistHasItsRealDurations)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string playlistPath = folder.filePath("tone.m3u8").toStdString();
    // Five seconds of tone cut into segments of about 2 seconds must give at least two items.
    // Their durations must add up to 5 within 0.1.
    ASSERT_TRUE(TestSupport::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=5", "-c:a",
                                        "aac", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                                        "-hls_segment_filename", folder.filePath("seg%d.ts").toStdString(),
                                        playlistPath}));
    const std::string text = TestSupport::readFileBytes(playlistPath);
    M3UParser parser;
    ASSERT_TRUE(parser.parse(text.data(), text.size())) << text;
    ASSERT_TRUE(parser.finish()) << text;
    const MediaPlaylist& playlist = parser.playlist();
    ASSERT_GE(playlist.items().size(), 2u) << text;
    EXPECT_NEAR(playlist.totalDuration(), 5.0, 0.1) << text;
    EXPECT_GT(playlist.targetDuration(), 0.0);
    for (const auto& item : playlist.items()) {
        EXPECT_GT(item.duration(), 0.0) << item.uri().toStdString();
        // Item URIs are resolved against the folder, so the parser keeps the relative names ffmpeg
        // wrote without changing them.
        EXPECT_TRUE(QDir(folder.path()).exists(item.uri())) << item.uri().toStdString();
    }
    // Seeking finds the item of every time inside the playlist.
    EXPECT_EQ(playlist.findItemAt(playlist.totalDuration() - 0.01), playlist.items().end() - 1);
}
