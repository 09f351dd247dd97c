// The tag parsers read by the parser manager: each kind of file, made by ffmpeg and tagged with TagLib,
// fills the track's columns and properties from its own fields; edited values are written where each
// format keeps them and read back from the file.

#include "media/parsers/MediaParserManager.h"
#include "media/parsers/TagParsers.h"
#include "media/scan/MediaScanner.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <fstream>

#include "library/Track.h"
#include "native/Util/Lock.h"
#include "native/Util/Strings.h"
#include "support/LogCapture.h"
#include "support/MediaFiles.h"
#include "support/MediaTags.h"
#include "support/TempHome.h"

namespace {

using Kelvra::MediaParserManager;
using Foundation::toWide;

// Where each kind keeps the album artist, the composer and the disc number.
struct KindFields {
    // File extension for the generated file. It is also the value expected back in the track's
    // "fileExtension" property.
    std::string kind;
    // Key of the album-artist field in this kind's tag format, as passed to `addTagField`.
    std::string albumArtist;
    std::string composer;
    std::string disc;
    // True only for mp4 and wmv. The parser reads no disc number for these kinds, so their tests
    // expect the track's disc number to stay as it was.
    bool video = false;
};

// Nine kinds in three key families plus ASF attribute names. Other tests pick entries by position:
// index 0 is mp3 and index 3 is flac.
const KindFields allKinds[] = {
    {"mp3", "TPE2", "TCOM", "TPOS"},
    {"wav", "TPE2", "TCOM", "TPOS"},
    {"aiff", "TPE2", "TCOM", "TPOS"},
    {"flac", "ALBUMARTIST", "COMPOSER", "DISCNUMBER"},
    {"ogg", "ALBUMARTIST", "COMPOSER", "DISCNUMBER"},
    {"m4a", "aART", "\251wrt", "disk"},
    {"mp4", "aART", "\251wrt", "disk", true},
    {"wma", "WM/AlbumArtist", "WM/Composer", "WM/PartOfSet"},
    {"wmv", "WM/AlbumArtist", "WM/Composer", "WM/PartOfSet", true},
};

std::string property(const boost::shared_ptr<Track>& track, const char* key)
{
    // The lock covers both the check and the read, so they see the same property set.
    Foundation::details::ScopedLock guard(track->getLock());
    return track->hasProperty(key) ? track->getStringProperty(key) : "<none>";
}

// Every file a test makes lives in the temporary home's temp directory, which the base fixture
// provides fresh.
class TagParserTest : public TestSupport::TempHomeTest {
protected:
    // Builds the path only and creates nothing. Tests use it for files that must not exist.
    std::string file(const std::string& name) const { return tempHome.tempDir() + "/" + name; }

    std::string makeFile(const std::string& name, const TestSupport::MediaOptions& options = {})
    {
        const std::string path = file(name);
        // EXPECT rather than ASSERT lets the caller go on with the path, so one failed kind in a
        // loop does not hide the others.
        EXPECT_TRUE(TestSupport::makeMediaFile(path, options)) << path;
        return path;
    }

    // A file of the kind with every field the readers look at.
    std::string makeTaggedFile(const KindFields& kind, const std::string& genre = "Jazz")
    {
        // The name depends on the kind, so each round of a loop over `allKinds` gets its own file.
        const std::string path = makeFile("tagged." + kind.kind);
        TestSupport::BasicTags tags;
        tags.title = "Blue Hour";
        tags.artist = "Mara Quill";
        tags.album = "Evening Songs";
        tags.genre = genre;
        tags.year = 1999;
        tags.track = 4;
        EXPECT_TRUE(TestSupport::setBasicTags(path, tags));
        EXPECT_TRUE(TestSupport::addTagField(path, kind.albumArtist, "The Quills"));
        EXPECT_TRUE(TestSupport::addTagField(path, kind.composer, "Ada North"));
        // "3/12" is disc 3 of 12. The readers keep only the part before the slash, so tests expect
        // 3.
        EXPECT_TRUE(TestSupport::addTagField(path, kind.disc, "3/12"));
        return path;
    }

    // As the media processor hands a track over: an audio track.
    static bool parse(const std::string& path, const boost::shared_ptr<Track>& track, bool& unknown,
                      Kelvra::CurrentAlbumInfo* album = nullptr)
    {
        // Only an empty asset type is set to "AUDIO", so a type the caller set beforehand is kept;
        // the parser may still change it, as it does to "BOOKLET" for a PDF.
        if (track->get_assetType().empty())
            track->set_assetType("AUDIO");
        // The result is true only when the file was read and judged complete. `unknown` is an
        // out-parameter the parser sets, and `album` is the optional record of the folder being
        // scanned, which tracks parsed with it feed and later tracks draw on.
        return MediaParserManager::Parse(toWide(path), album, track, unknown);
    }
};

TEST_F(TagParserTest, EveryKindFillsTheTrackFromItsOwnFields)
{
    // Each kind is built, tagged and parsed in turn. SCOPED_TRACE names the kind in any failure
    // message.
    for (const KindFields& kind : allKinds) {
        SCOPED_TRACE(kind.kind);
        const std::string path = makeTaggedFile(kind);
        auto track = boost::make_shared<Track>();
        // Starting `unknown` at true proves the parser actively clears it when every field is
        // present.
        bool unknown = true;
        // Genre is set here, so the parse counts as complete. Without a genre the same file
        // returns false, as a later test shows.
        EXPECT_TRUE(parse(path, track, unknown));
        EXPECT_FALSE(unknown);
        EXPECT_EQ(track->get_name(), "Blue Hour");
        EXPECT_EQ(track->get_artistName(), "Mara Quill");
        EXPECT_EQ(track->get_albumName(), "Evening Songs");
        EXPECT_EQ(track->get_genre(), "Jazz");
        EXPECT_EQ(track->get_albumArtistName(), "The Quills");
        EXPECT_EQ(track->get_trackNum(), 4);
        EXPECT_EQ(property(track, "composer"), "Ada North");
        EXPECT_EQ(track->get_localFilePath(), path);
        // The extension and name come from the path itself, not from any tag.
        EXPECT_EQ(property(track, "fileExtension"), kind.kind);
        EXPECT_EQ(property(track, "fileName"), "tagged." + kind.kind);
        // Every generated file here has the default length, whose duration reads back as 1.
        EXPECT_EQ(track->get_duration(), 1u);
        // Video files have no disc reader and keep theirs; the rest read "3/12" as 3.
        EXPECT_EQ(track->get_discNumber(), kind.video ? 0 : 3);
        // A year tag is 1 January one second after midnight; Ogg's "DATE" of 1999 reads as midnight;
        // the ASF kinds take their date from an attribute these files do not have.
        const bool asf = kind.kind == "wma" || kind.kind == "wmv";
        const bool ogg = kind.kind == "ogg";
        EXPECT_EQ(track->get_albumReleaseDate(), asf ? "" : (ogg ? "1999-01-01T00:00:00Z" : "1999-01-01T00:00:01Z"));
        // The sortable form is the release time in seconds since the Unix epoch: 915148800 for
        // Ogg's midnight, and one more, 915148801, for the other kinds. The ASF kinds with no date
        // give 0.
        EXPECT_EQ(track->get_sortableAlbumReleaseDate(), asf ? 0 : (ogg ? 915148800 : 915148801));
        // The sort title is the title upper-cased: "Blue Hour" becomes "BLUE HOUR".
        EXPECT_EQ(track->get_sortTitle(), "BLUE HOUR");
    }
}

TEST_F(TagParserTest, DiscNumberTexts)
{
    // Only leading digits before any slash count. "3/12" gives 3 and "12" gives 12; "", "x" and
    // "/4" have no leading digits and give 0.
    const std::pair<std::u16string, int> cases[] = {{u"3/12", 3}, {u"12", 12}, {u"", 0}, {u"x", 0}, {u"/4", 0}};
    for (const auto& [text, number] : cases)
        EXPECT_EQ(Kelvra::parseDiscNumberText(text), number) << Foundation::toUtf8(text);
}

TEST_F(TagParserTest, MissingDiscNumberIsOneForAudioAndKeptForVideo)
{
    for (const char* name : {"plain.mp3", "plain.ogg", "plain.mp4"}) {
        const std::string path = makeFile(name);
        auto track = boost::make_shared<Track>();
        // A preset disc of 5 shows the difference: audio kinds overwrite it with 1 when the file
        // has no disc field, and the mp4 video keeps the 5.
        track->set_discNum(5);
        bool unknown = false;
        // The result is ignored because these untagged files lack a genre and so always come back
        // incomplete; only the disc number is under test.
        parse(path, track, unknown);
        EXPECT_EQ(track->get_discNumber(), std::string(name) == "plain.mp4" ? 5 : 1) << name;
    }
}

TEST_F(TagParserTest, CatalogSongIdComesFromTheMp3Comment)
{
    // Expected ids traced from the comment text: "Song ID: 207" yields "207", "id 12 then 2a"
    // yields "2" rather than "12", and "no such digit 13" sets no "dmid" property at all.
    const std::pair<std::string, std::string> cases[] = {
        {"Song ID: 207", "207"}, {"id 12 then 2a", "2"}, {"no such digit 13", "<none>"}};
    for (const auto& [comment, dmid] : cases) {
        // Each round reuses the same file name and re-tags it, so the comment under test is the
        // only thing that differs between rounds.
        const std::string path = makeFile("dmid.mp3");
        TestSupport::BasicTags tags;
        tags.title = "T";
        tags.comment = comment;
        ASSERT_TRUE(TestSupport::setBasicTags(path, tags));
        auto track = boost::make_shared<Track>();
        bool unknown = false;
        parse(path, track, unknown);
        EXPECT_EQ(property(track, "dmid"), dmid) << comment;
    }
}

TEST_F(TagParserTest, MissingGenreLeavesTheFileWorthAnotherAttempt)
{
    const std::string path = makeTaggedFile(allKinds[0], "");
    auto track = boost::make_shared<Track>();
    bool unknown = false;
    // A missing genre makes Parse return false and set `unknown`, marking the file for another
    // attempt. The checks below show the other fields are still filled in.
    EXPECT_FALSE(parse(path, track, unknown));
    EXPECT_TRUE(unknown);
    EXPECT_EQ(track->get_name(), "Blue Hour");
    EXPECT_EQ(track->get_albumArtistName(), "The Quills");
    // `Track::unknown` is the placeholder the track holds for a field with no value.
    EXPECT_EQ(track->get_genre(), Track::unknown);
}

TEST_F(TagParserTest, FileThatCannotBeOpenedStillRecordsItsPathAndName)
{
    // Capture starts before the parse so the open-failure record is caught.
    const auto logs = TestSupport::captureLogs();
    // The file is never created. With two dots in "Song.Live.mp3", only the text after the last
    // dot is taken as the extension.
    const std::string path = file("Song.Live.mp3");
    auto track = boost::make_shared<Track>();
    track->set_duration(7);
    bool unknown = false;
    EXPECT_FALSE(parse(path, track, unknown));
    EXPECT_TRUE(unknown);
    // A duration preset to 7 is reset to 0 when the file cannot be opened, so a stale length does
    // not survive.
    EXPECT_EQ(track->get_duration(), 0u);
    EXPECT_EQ(track->get_localFilePath(), path);
    EXPECT_EQ(property(track, "fileExtension"), "mp3");
    EXPECT_EQ(property(track, "fileName"), "Song.Live.mp3");
    ASSERT_EQ(logs->withEvent("tagLibOpenFileFailed").size(), 1u);
    // The read path logs only the extension. The write path logs the whole path in the same field,
    // as the last test of this file shows.
    EXPECT_EQ(logs->withEvent("tagLibOpenFileFailed")[0].field("ext"), "mp3");
}

TEST_F(TagParserTest, ContributorOfBlanksIsUnknown)
{
    const std::string path = makeFile("blank.flac");
    // A value of only spaces is treated as empty and becomes `Track::unknown`. A value with text
    // is trimmed, so " Lee Vance " is stored as "Lee Vance".
    ASSERT_TRUE(TestSupport::addTagField(path, "COMPOSER", "   "));
    ASSERT_TRUE(TestSupport::addTagField(path, "SONG WRITER", " Lee Vance "));
    auto track = boost::make_shared<Track>();
    bool unknown = false;
    parse(path, track, unknown);
    EXPECT_EQ(property(track, "composer"), Track::unknown);
    EXPECT_EQ(property(track, "songWriter"), "Lee Vance");
    // A contributor field absent from the file sets no property at all, unlike the blank composer
    // above.
    EXPECT_EQ(property(track, "performer"), "<none>");
}

TEST_F(TagParserTest, FlacReadsItsId3v2FrameBeforeTheXiphField)
{
    const std::string path = makeFile("both.flac");
    ASSERT_TRUE(TestSupport::addTagField(path, "ALBUMARTIST", "From Xiph"));
    // The "id3:" prefix makes the helper write an ID3v2 frame into the FLAC file alongside its
    // Xiph comment.
    ASSERT_TRUE(TestSupport::addTagField(path, "id3:TPE2", "From ID3"));
    auto track = boost::make_shared<Track>();
    bool unknown = false;
    parse(path, track, unknown);
    EXPECT_EQ(track->get_albumArtistName(), "From ID3");

    // Writing follows the same preference as reading: the ID3 frame is updated and the Xiph field
    // is left as it was.
    EXPECT_TRUE(MediaParserManager::writeFileMetadata(toWide(path), {{u"albumArtistName", u"New"}}));
    EXPECT_EQ(TestSupport::tagFieldValues(path, "id3:TPE2"), std::vector<std::string>{"New"});
    EXPECT_EQ(TestSupport::tagFieldValues(path, "ALBUMARTIST"), std::vector<std::string>{"From Xiph"});
}

TEST_F(TagParserTest, CurrentAlbumCompletesUnknownFieldsOfItsFolderOnly)
{
    Kelvra::CurrentAlbumInfo album;
    const std::string tagged = makeTaggedFile(allKinds[0]);
    auto first = boost::make_shared<Track>();
    bool unknown = false;
    // The mp3 and the flac share one folder and the same album, so `album` gathers their album,
    // genre and artists.
    ASSERT_TRUE(parse(tagged, first, unknown, &album));
    auto second = boost::make_shared<Track>();
    ASSERT_TRUE(parse(makeTaggedFile(allKinds[3]), second, unknown, &album));

    const std::string untagged = makeFile("untagged.ogg");
    auto track = boost::make_shared<Track>();
    // An untagged Ogg file in the same folder is incomplete on its own.
    EXPECT_FALSE(parse(untagged, track, unknown, &album));
    EXPECT_TRUE(unknown);
    // The path argument is passed over: the track's own file decides.
    EXPECT_TRUE(MediaParserManager::GetDataFromCurrentAlbum(u"/elsewhere/x.txt", &album, track, unknown));
    EXPECT_EQ(track->get_name(), "untagged.ogg");
    EXPECT_EQ(track->get_albumName(), "EVENING SONGS");
    // Its album was unknown when the artists were asked for: the record has no artists for that.
    EXPECT_EQ(track->get_albumArtistName(), Track::unknown);
    EXPECT_EQ(track->get_genre(), "Jazz");
    EXPECT_EQ(track->get_albumPrimaryGenre(), "Jazz");
    {
        Foundation::details::ScopedLock guard(track->getLock());
        // The track records that its fields were deduced from the folder's album rather than read
        // from its file.
        EXPECT_TRUE(track->getBoolProperty("usedCurrentAlbumDeduction"));
    }

    // With no album record the call fails but leaves `unknown` false. Starting it at true shows
    // the call clears it.
    unknown = true;
    EXPECT_FALSE(MediaParserManager::GetDataFromCurrentAlbum(toWide(untagged), nullptr, track, unknown));
    EXPECT_FALSE(unknown);
    Kelvra::CurrentAlbumInfo other;
    auto stranger = boost::make_shared<Track>();
    stranger->set_localFilePath("/other/folder/a.mp3");
    stranger->set_assetType("AUDIO");
    // `other` has seen only a track in a different folder, so its record does not apply to the
    // untagged file.
    other.handleNewTrack(stranger);
    EXPECT_FALSE(MediaParserManager::GetDataFromCurrentAlbum(toWide(untagged), &other, track, unknown));
    // A record from another folder makes the call fail and set `unknown` back to true.
    EXPECT_TRUE(unknown);
}

TEST_F(TagParserTest, BookletTakesItsNameAndTheAlbumOfItsFolder)
{
    Kelvra::CurrentAlbumInfo album;
    auto first = boost::make_shared<Track>();
    bool unknown = false;
    ASSERT_TRUE(parse(makeTaggedFile(allKinds[3]), first, unknown, &album));
    // The booklet file is never created. It is recognised by name, takes the folder's album from
    // `album`, and keeps its file name as its title.
    const std::string booklet = file("Booklet.PDF");
    auto track = boost::make_shared<Track>();
    EXPECT_TRUE(parse(booklet, track, unknown, &album));
    EXPECT_EQ(track->get_assetType(), "BOOKLET");
    EXPECT_EQ(track->get_name(), "Booklet.PDF");
    EXPECT_EQ(track->get_albumName(), "EVENING SONGS");

    Kelvra::CurrentAlbumInfo empty;
    auto lone = boost::make_shared<Track>();
    // With an empty album record the booklet cannot be completed: Parse fails and the name stays
    // unknown.
    EXPECT_FALSE(parse(booklet, lone, unknown, &empty));
    EXPECT_EQ(lone->get_name(), Track::unknown);
    // Booklets are never written to, so metadata writes to one fail.
    EXPECT_FALSE(MediaParserManager::writeFileMetadata(toWide(booklet), {{u"title", u"x"}}));
}

TEST_F(TagParserTest, UnknownMetaDataFillsTheNameAndTheFileSize)
{
    const std::string path = makeFile("fill.wav");
    auto track = boost::make_shared<Track>();
    track->set_localFilePath(path);
    // The name is the file's name and the size is read from disk, narrowed to a 32-bit signed
    // value.
    EXPECT_TRUE(MediaParserManager::ParseWithUnknownMetaData(track));
    EXPECT_EQ(track->get_name(), "fill.wav");
    EXPECT_EQ(track->get_fileSize(), static_cast<std::int32_t>(boost::filesystem::file_size(path)));

    auto missing = boost::make_shared<Track>();
    missing->set_localFilePath(file("gone.wav"));
    EXPECT_TRUE(MediaParserManager::ParseWithUnknownMetaData(missing));
    // A file that cannot be sized gets -1 when the track has no size yet.
    EXPECT_EQ(missing->get_fileSize(), -1);
    {
        Foundation::details::ScopedLock guard(missing->getLock());
        // The lock is held while setting the property, as for every property access in these
        // tests.
        missing->setIntProperty("fileSize", 77);
    }
    MediaParserManager::ParseWithUnknownMetaData(missing);
    // A size the track already holds is kept when the file cannot be sized, instead of being
    // replaced by -1.
    EXPECT_EQ(missing->get_fileSize(), 77);
}

TEST_F(TagParserTest, ProcessMediaFieldsRereadsTheDiscNumberOnly)
{
    const std::string path = makeTaggedFile(allKinds[0]);
    auto track = boost::make_shared<Track>();
    track->set_localFilePath(path);
    // Of the two keys only "diskNumber" is acted on: the disc is reread from the file and the
    // title stays unknown.
    MediaParserManager::ProcessMediaFields(track, {u"diskNumber", u"title"});
    EXPECT_EQ(track->get_discNumber(), 3);
    EXPECT_EQ(track->get_name(), Track::unknown);
}

// Where a written release date of 2015-03-20 lands in each kind, as TagLib reads the file back.
std::vector<std::string> writtenReleaseDate(const std::string& kind, const std::string& path)
{
    // Ogg keeps the written date as a DATE comment.
    if (kind == "ogg")
        return TestSupport::tagFieldValues(path, "DATE");
    // The ASF kinds get both a year attribute and a full-time attribute. Year values come first,
    // then time values, so the expected vector has that order.
    if (kind == "wma" || kind == "wmv") {
        std::vector<std::string> values = TestSupport::tagFieldValues(path, "WM/OriginalReleaseYear");
        for (const std::string& value : TestSupport::tagFieldValues(path, "WM/OriginalReleaseTime"))
            values.push_back(value);
        return values;
    }
    // Every other kind stores only the year, read back as a number and turned to text.
    return {std::to_string(TestSupport::readBasicTags(path).year)};
}

TEST_F(TagParserTest, WrittenFieldsReadBackFromEveryKind)
{
    const Kelvra::MetadataFields fields{
        {u"title", u"New Title"},      {u"artistName", u"New Artist"}, {u"albumName", u"New Album"},
        {u"primaryGenre", u"Blues"},   {u"albumArtistName", u"New AA"}, {u"composer", u"New Composer"},
        {u"trackNum", u"5"},           {u"discNum", u"2"},              {u"albumReleaseDate", u"2015-03-20T00:00:00Z"},
        {u"performer", u"Someone"},
    };
    for (const KindFields& kind : allKinds) {
        SCOPED_TRACE(kind.kind);
        const std::string path = makeTaggedFile(kind);
        // Every field is written in one call, then read back through the normal parser, so each
        // kind's field mapping is checked both ways.
        EXPECT_TRUE(MediaParserManager::writeFileMetadata(toWide(path), fields));
        auto track = boost::make_shared<Track>();
        bool unknown = false;
        EXPECT_TRUE(parse(path, track, unknown));
        EXPECT_EQ(track->get_name(), "New Title");
        EXPECT_EQ(track->get_artistName(), "New Artist");
        EXPECT_EQ(track->get_albumName(), "New Album");
        EXPECT_EQ(track->get_genre(), "Blues");
        EXPECT_EQ(track->get_albumArtistName(), "New AA");
        EXPECT_EQ(property(track, "composer"), "New Composer");
        EXPECT_EQ(track->get_trackNum(), 5);
        // Writing disc 2 does not change what the video kinds read, because they have no disc
        // reader.
        EXPECT_EQ(track->get_discNumber(), kind.video ? 0 : 2);
        // The date written as a UTC date-time ends up as the year alone for most kinds. Ogg gets a
        // day form with a month name, and the ASF kinds get both the year and that day form.
        const std::vector<std::string> expected = kind.kind == "ogg" ? std::vector<std::string>{"2015-Mar-20"}
            : (kind.kind == "wma" || kind.kind == "wmv") ? std::vector<std::string>{"2015", "2015-Mar-20"}
                                                         : std::vector<std::string>{"2015"};
        EXPECT_EQ(writtenReleaseDate(kind.kind, path), expected);
    }
}

TEST_F(TagParserTest, Mp4TrackNumberIsWrittenAsANumberPair)
{
    const std::string path = makeFile("pair.m4a");
    // A "number/total" text is stored in the MP4 track atom as a pair and reads back as the same
    // text.
    EXPECT_TRUE(MediaParserManager::writeFileMetadata(toWide(path), {{u"trackNum", u"7/9"}}));
    EXPECT_EQ(TestSupport::tagFieldValues(path, "trkn"), std::vector<std::string>{"7/9"});
}

TEST_F(TagParserTest, Mp3IsSavedAsId3v23AndReplacesOnlyTheFirstComposer)
{
    const std::string path = makeFile("two.mp3");
    ASSERT_TRUE(TestSupport::addTagField(path, "TCOM", "First"));
    ASSERT_TRUE(TestSupport::addTagField(path, "TCOM", "Second"));
    // The file starts with an ID3v2.4 tag holding two TCOM frames.
    ASSERT_EQ(TestSupport::id3v2MajorVersion(path), 4);
    auto track = boost::make_shared<Track>();
    bool unknown = false;
    parse(path, track, unknown);
    // Reading takes the first of several composer frames.
    EXPECT_EQ(property(track, "composer"), "First");

    EXPECT_TRUE(MediaParserManager::writeFileMetadata(toWide(path), {{u"composer", u"Third"}}));
    EXPECT_EQ(TestSupport::id3v2MajorVersion(path), 3);
    // Only the first frame is replaced and the second survives. Saving also turns the tag into
    // ID3v2.3.
    EXPECT_EQ(TestSupport::tagFieldValues(path, "TCOM"), (std::vector<std::string>{"Third", "Second"}));
}

TEST_F(TagParserTest, PlaceholdersAreNeverWrittenIntoFiles)
{
    for (const char* kind : {"mp3", "m4a"}) {
        const std::string path = makeTaggedFile(*std::find_if(std::begin(allKinds), std::end(allKinds),
                                                              [&](const KindFields& k) { return k.kind == kind; }));
        // The whole file is compared byte for byte, so even an unchanged re-save would fail the
        // check.
        const std::string before = TestSupport::readFileBytes(path);
        // The placeholder is skipped for every field, under both spellings of the track and disc
        // keys. The call still reports success.
        EXPECT_TRUE(MediaParserManager::writeFileMetadata(
            toWide(path), {{u"title", u"__UNKNOWN__"}, {u"trackNum", u"__UNKNOWN__"}, {u"discNum", u"__UNKNOWN__"},
                           {u"trackNumber", u"__UNKNOWN__"}, {u"discNumber", u"__UNKNOWN__"}}));
        EXPECT_TRUE(TestSupport::readFileBytes(path) == before) << kind;
        // An empty set of fields is also a successful write.
        EXPECT_TRUE(MediaParserManager::writeFileMetadata(toWide(path), {}));
    }
}

TEST_F(TagParserTest, ReleaseDateThatIsNoDateTimeIsWrittenNowhere)
{
    for (const char* name : {"date.ogg", "date.mp3", "date.wma"}) {
        const std::string path = makeFile(name);
        // A release date that does not parse as a date-time fails the whole write, and nothing is
        // stored in any kind, as the checks below confirm.
        EXPECT_FALSE(MediaParserManager::writeFileMetadata(toWide(path), {{u"albumReleaseDate", u"soon"}})) << name;
        EXPECT_TRUE(TestSupport::tagFieldValues(path, "DATE").empty());
        EXPECT_EQ(TestSupport::readBasicTags(path).year, 0u);
    }
}

TEST_F(TagParserTest, Mp3WithoutId3v2TagWritesNothingAndSaysSo)
{
    TestSupport::MediaOptions options;
    // The file is made without an ID3v2 tag, and its version reads as 0.
    options.id3v2 = false;
    const std::string path = makeFile("bare.mp3", options);
    ASSERT_EQ(TestSupport::id3v2MajorVersion(path), 0);
    // The write fails rather than adding a tag, and the file still has no ID3v2 tag afterwards.
    EXPECT_FALSE(MediaParserManager::writeFileMetadata(toWide(path), {{u"title", u"T"}, {u"composer", u"C"}}));
    EXPECT_EQ(TestSupport::id3v2MajorVersion(path), 0);
}

TEST_F(TagParserTest, OpenFailureOfAWriteIsLoggedWithThePath)
{
    const auto logs = TestSupport::captureLogs();
    const std::string path = file("missing.flac");
    EXPECT_FALSE(MediaParserManager::writeFileMetadata(toWide(path), {{u"title", u"T"}}));
    ASSERT_EQ(logs->withEvent("tagLibOpenFileFailed").size(), 1u);
    // For a write the "ext" field holds the full path as formatted by `asFieldValue`, not the
    // extension.
    EXPECT_EQ(logs->withEvent("tagLibOpenFileFailed")[0].field("ext"), TestSupport::asFieldValue(path));
}

} // namespace
