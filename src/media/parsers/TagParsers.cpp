/*
 * Reads and writes the tags of each supported format through TagLib: ID3v2 frames for MP3, AIFF
 * and WAV, Xiph comments (with an optional ID3v2 tag) for FLAC and Ogg, MP4 items for M4A and MP4,
 * and ASF attributes for WMA and WMV. Each parser opens its file through openAs with the matching
 * TagLib file class. Its accessors then static_cast the TagLib::File back to that class, so every
 * file passed in must come from the same parser's openFile. Each write method sets a field and
 * then saves the file. It returns the tag helper's result, not the save's. The MP4 and ASF parsers
 * are templates, instantiated here for both the audio and the video base.
 */
#include "media/parsers/TagParsers.h"

#include <boost/regex.hpp>

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "native/Util/Strings.h"

namespace Kelvra {

using Foundation::StringImpl;

namespace {

// TagLib's Average read style for audio properties, used on every open.
constexpr auto averageAccuracy = TagLib::AudioProperties::Average;

std::string pathText(const StringImpl& path)
{
    return Foundation::toUtf8(path);
}

template <class FileType> std::unique_ptr<TagLib::File> openAs(const StringImpl& path)
{
    // The path goes to TagLib as UTF-8 bytes, and true asks it to read the audio properties as
    // well as the tags.
    return std::make_unique<FileType>(pathText(path).c_str(), true, averageAccuracy);
}

// Disc numbers are written as plain decimal text, e.g. 3 becomes "3", with no total.
StringImpl decimal(int number)
{
    return Foundation::toWide(std::to_string(number));
}

// number is left untouched when nothing was found, and the result simply passes found through.
bool readDiscText(bool found, const StringImpl& text, int& number)
{
    if (found)
        number = parseDiscNumberText(text);
    return found;
}

TagLib::MP4::Tag* mp4Tag(TagLib::File& file)
{
    // Valid only for a file opened by an MP4 parser, since the cast is unchecked.
    return static_cast<TagLib::MP4::File&>(file).tag();
}

TagLib::ASF::Tag* asfTag(TagLib::File& file)
{
    return static_cast<TagLib::ASF::File&>(file).tag();
}

} // namespace

int parseDiscNumberText(const StringImpl& text)
{
    // Keeps the text before the first '/': "2/3" gives "2", then 2. With no slash, find returns
    // npos and the whole text is parsed, so "4" gives 4.
    return Foundation::toInt(text.substr(0, text.find(u'/')));
}

// ---- ID3v2: MP3, AIFF, WAV ----

bool Id3v2AudioParser::readFrame(TagLib::File& file, const char* frameId, StringImpl& text) const
{
    return ReadTextFromID3v2Tag(frameId, id3v2Tag(file), text);
}

bool Id3v2AudioParser::writeFrame(TagLib::File& file, const char* frameId, const StringImpl& text)
{
    // The file is saved even when the frame write failed. The result reports only the frame write.
    const bool written = WriteTextForID3v2Tag(frameId, id3v2Tag(file), text);
    saveFile(file);
    return written;
}

bool Id3v2AudioParser::fetchAlbumArtist(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TPE2", text); }
bool Id3v2AudioParser::fetchDiscNumber(TagLib::File& file, int& number) const
{
    StringImpl text;
    // TPOS often holds "disc/total", e.g. "1/2", which parseDiscNumberText reduces to 1.
    return readDiscText(readFrame(file, "TPOS", text), text, number);
}
bool Id3v2AudioParser::fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const
{
    return ReadAlbumArtFromID3v2Tag(id3v2Tag(file), bytes, kind);
}
bool Id3v2AudioParser::fetchPerformer(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TOPE", text); }
bool Id3v2AudioParser::fetchComposer(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TCOM", text); }
bool Id3v2AudioParser::fetchLyricist(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TEXT", text); }
bool Id3v2AudioParser::fetchSongWriter(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TOLY", text); }
bool Id3v2AudioParser::fetchPublisher(TagLib::File& file, StringImpl& text) const { return readFrame(file, "TPUB", text); }

bool Id3v2AudioParser::writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind)
{
    // Unlike text frames, art saves the file only after a successful write.
    if (!WriteAlbumArtForID3v2Tag(id3v2Tag(file), bytes, kind))
        return false;
    saveFile(file);
    return true;
}
bool Id3v2AudioParser::writeAlbumArtist(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TPE2", text); }
// Writes only the disc number, so any total stored in TPOS is replaced, e.g. "1/2" becomes "1".
bool Id3v2AudioParser::writeDiscNumber(TagLib::File& file, int number) { return writeFrame(file, "TPOS", decimal(number)); }
bool Id3v2AudioParser::writeTitle(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TIT2", text); }
bool Id3v2AudioParser::writeArtist(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TPE1", text); }
bool Id3v2AudioParser::writeAlbum(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TALB", text); }
bool Id3v2AudioParser::writeGenre(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TCON", text); }
bool Id3v2AudioParser::writeTrackNumber(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TRCK", text); }
bool Id3v2AudioParser::writePerformer(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TOPE", text); }
bool Id3v2AudioParser::writeComposer(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TCOM", text); }
bool Id3v2AudioParser::writeLyricist(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TEXT", text); }
bool Id3v2AudioParser::writeSongWriter(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TOLY", text); }
bool Id3v2AudioParser::writePublisher(TagLib::File& file, const StringImpl& text) { return writeFrame(file, "TPUB", text); }
namespace {

// "TYER", and the year frame TagLib reads when the tag already has one: a "TDRC" of an ID3v2.4 tag
// would otherwise keep showing the old year.
bool writeYearFrames(TagLib::ID3v2::Tag* tag, const StringImpl& year)
{
    // TDRC is touched only when the tag already holds one, while TYER is always attempted. The
    // result reflects TYER alone.
    if (tag && !tag->frameList("TDRC").isEmpty())
        WriteTextForID3v2Tag("TDRC", tag, year);
    return WriteTextForID3v2Tag("TYER", tag, year);
}

} // namespace

bool Id3v2AudioParser::writeReleaseDateTexts(TagLib::File& file, const StringImpl& year, const StringImpl&)
{
    // The full date argument is not used for ID3v2 formats, only the year.
    const bool written = writeYearFrames(id3v2Tag(file), year);
    saveFile(file);
    return written;
}

std::unique_ptr<TagLib::File> MP3Parser::openFile(const StringImpl& path) const { return openAs<TagLib::MPEG::File>(path); }
TagLib::ID3v2::Tag* MP3Parser::id3v2Tag(TagLib::File& file) const
{
    // TagLib keeps an empty tag of each kind in memory; only one read from the file counts.
    auto& mpeg = static_cast<TagLib::MPEG::File&>(file);
    return mpeg.hasID3v2Tag() ? mpeg.ID3v2Tag() : nullptr;
}
void MP3Parser::saveFile(TagLib::File& file) const
{
    // Keeps all tag kinds the MPEG file holds, writes the ID3v2 tag as version 2.3, and does not
    // copy values from one tag kind into another.
    static_cast<TagLib::MPEG::File&>(file).save(TagLib::MPEG::File::AllTags, TagLib::File::StripOthers,
                                                 TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate);
}

// The catalog song id: the first "2" of the comment with the digits that follow it.
bool MP3Parser::fetchDmid(TagLib::File& file, StringImpl& text) const
{
    const TagLib::Tag* tag = file.tag();
    // A missing tag or a null comment yields false before any matching.
    if (!tag || tag->comment().isNull())
        return false;
    static const boost::regex songId("(2\\d*)");
    // to8Bit(false) gives Latin-1 text, which keeps the ASCII digits the pattern looks for.
    const std::string comment = tag->comment().to8Bit(false);
    boost::smatch match;
    // The leftmost '2' wins even inside a larger number: "id 20451" gives "20451", while "x12y"
    // gives just "2".
    if (!boost::regex_search(comment, match, songId))
        return false;
    text = Foundation::toWide(match.str(0));
    return true;
}

std::unique_ptr<TagLib::File> AIFFParser::openFile(const StringImpl& path) const
{
    return openAs<TagLib::RIFF::AIFF::File>(path);
}
TagLib::ID3v2::Tag* AIFFParser::id3v2Tag(TagLib::File& file) const
{
    // No presence check here, unlike MP3 and FLAC, so the ID3v2 tag TagLib returns is used whether
    // or not the file held one.
    return static_cast<TagLib::RIFF::AIFF::File&>(file).tag();
}
// A plain save with TagLib's default options, as for WAV below.
void AIFFParser::saveFile(TagLib::File& file) const { file.save(); }

std::unique_ptr<TagLib::File> WAVParser::openFile(const StringImpl& path) const
{
    return openAs<TagLib::RIFF::WAV::File>(path);
}
TagLib::ID3v2::Tag* WAVParser::id3v2Tag(TagLib::File& file) const
{
    // Same as AIFF: whatever ID3v2 tag TagLib returns, with no presence check.
    return static_cast<TagLib::RIFF::WAV::File&>(file).ID3v2Tag();
}
void WAVParser::saveFile(TagLib::File& file) const { file.save(); }

// ---- Xiph comments: FLAC, Ogg ----

bool XiphAudioParser::readNames(TagLib::File& file, const Names& names, StringImpl& text) const
{
    // The ID3v2 frame, when one is named, is tried first, then each Xiph name in order, and the
    // first hit wins. For album artist the order is TPE2, then ALBUMARTIST, then "ALBUM ARTIST".
    if (names.frame && ReadTextFromID3v2Tag(names.frame, id3v2Tag(file), text))
        return true;
    for (const char* field : names.fields) {
        if (ReadTextFromXiphComment(field, xiphComment(file), text))
            return true;
    }
    return false;
}

bool XiphAudioParser::writeNames(TagLib::File& file, const Names& names, const StringImpl& text)
{
    // A value is written to one place only: the ID3v2 frame if that write took, otherwise the
    // first Xiph name whose write took.
    bool written = names.frame && WriteTextForID3v2Tag(names.frame, id3v2Tag(file), text);
    for (const char* field : names.fields) {
        // The check comes before each attempt, so after a success no further name is written.
        if (written)
            break;
        written = WriteTextForXiphComment(field, xiphComment(file), text);
    }
    // Saved whether or not any write took. The result reports the writes only.
    file.save();
    return written;
}

bool XiphAudioParser::fetchAlbumArtist(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TPE2", {"ALBUMARTIST", "ALBUM ARTIST"}}, text);
}
bool XiphAudioParser::fetchDiscNumber(TagLib::File& file, int& number) const
{
    StringImpl text;
    // Disc text such as "2/3" found under TPOS, DISCNUMBER or "DISC NUMBER" becomes 2.
    return readDiscText(readNames(file, {"TPOS", {"DISCNUMBER", "DISC NUMBER"}}, text), text, number);
}
bool XiphAudioParser::fetchPerformer(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TOPE", {"PERFORMER"}}, text);
}
bool XiphAudioParser::fetchComposer(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TCOM", {"COMPOSER"}}, text);
}
bool XiphAudioParser::fetchLyricist(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TEXT", {"LYRICIST"}}, text);
}
bool XiphAudioParser::fetchSongWriter(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TOLY", {"SONGWRITER", "SONG WRITER"}}, text);
}
bool XiphAudioParser::fetchPublisher(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {"TPUB", {"PUBLISHER"}}, text);
}

bool XiphAudioParser::writeAlbumArtist(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TPE2", {"ALBUMARTIST", "ALBUM ARTIST"}}, text);
}
bool XiphAudioParser::writeDiscNumber(TagLib::File& file, int number)
{
    // The disc number is written as plain text, e.g. "3", with no total.
    return writeNames(file, {"TPOS", {"DISCNUMBER", "DISC NUMBER"}}, decimal(number));
}
bool XiphAudioParser::writeTitle(TagLib::File& file, const StringImpl& text) { return writeNames(file, {"TIT2", {"TITLE"}}, text); }
bool XiphAudioParser::writeArtist(TagLib::File& file, const StringImpl& text) { return writeNames(file, {"TPE1", {"ARTIST"}}, text); }
bool XiphAudioParser::writeAlbum(TagLib::File& file, const StringImpl& text) { return writeNames(file, {"TALB", {"ALBUM"}}, text); }
bool XiphAudioParser::writeGenre(TagLib::File& file, const StringImpl& text) { return writeNames(file, {"TCON", {"GENRE"}}, text); }
bool XiphAudioParser::writeTrackNumber(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TRCK", {"TRACKNUMBER", "TRACK NUMBER"}}, text);
}
bool XiphAudioParser::writePerformer(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TOPE", {"PERFORMER"}}, text);
}
bool XiphAudioParser::writeComposer(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TCOM", {"COMPOSER"}}, text);
}
bool XiphAudioParser::writeLyricist(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TEXT", {"LYRICIST"}}, text);
}
bool XiphAudioParser::writeSongWriter(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TOLY", {"SONGWRITER", "SONG WRITER"}}, text);
}
bool XiphAudioParser::writePublisher(TagLib::File& file, const StringImpl& text)
{
    return writeNames(file, {"TPUB", {"PUBLISHER"}}, text);
}

std::unique_ptr<TagLib::File> FLACParser::openFile(const StringImpl& path) const { return openAs<TagLib::FLAC::File>(path); }
TagLib::ID3v2::Tag* FLACParser::id3v2Tag(TagLib::File& file) const
{
    auto& flac = static_cast<TagLib::FLAC::File&>(file);
    // Null when the file has no ID3v2 tag, so reads fall through to the Xiph names in readNames.
    return flac.hasID3v2Tag() ? flac.ID3v2Tag() : nullptr;
}
TagLib::Ogg::XiphComment* FLACParser::xiphComment(TagLib::File& file) const
{
    auto& flac = static_cast<TagLib::FLAC::File&>(file);
    // Null when the file holds no Xiph comment.
    return flac.hasXiphComment() ? flac.xiphComment() : nullptr;
}
bool FLACParser::fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const
{
    // Art is read from the ID3v2 tag only, never from the Xiph comment.
    return ReadAlbumArtFromID3v2Tag(id3v2Tag(file), bytes, kind);
}
bool FLACParser::fetchReleaseDate(TagLib::File& file, StringImpl& text) const
{
    // The inherited lookup is tried first. Only when it finds nothing is the Xiph DATE field read.
    return MetaDataMediaParser::fetchReleaseDate(file, text) || readNames(file, {nullptr, {"DATE"}}, text);
}
bool FLACParser::writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind)
{
    if (!WriteAlbumArtForID3v2Tag(id3v2Tag(file), bytes, kind))
        return false;
    file.save();
    return true;
}
bool FLACParser::writeReleaseDateTexts(TagLib::File& file, const StringImpl& year, const StringImpl& date)
{
    // Tries the year frames in an ID3v2 tag first. Only when that fails is the full date written
    // to DATE, and writeNames saves the file itself on that path.
    if (writeYearFrames(id3v2Tag(file), year)) {
        file.save();
        return true;
    }
    return writeNames(file, {nullptr, {"DATE"}}, date);
}

std::unique_ptr<TagLib::File> OGGParser::openFile(const StringImpl& path) const
{
    return openAs<TagLib::Ogg::Vorbis::File>(path);
}
TagLib::Ogg::XiphComment* OGGParser::xiphComment(TagLib::File& file) const
{
    // For Ogg the Vorbis file's own tag is the Xiph comment. Every Ogg name set passes a null
    // frame, so no ID3v2 lookup happens.
    return static_cast<TagLib::Ogg::Vorbis::File&>(file).tag();
}
// Ogg looks for the spaced name first.
bool OGGParser::fetchSongWriter(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {nullptr, {"SONG WRITER", "SONGWRITER"}}, text);
}
bool OGGParser::fetchReleaseDate(TagLib::File& file, StringImpl& text) const
{
    return readNames(file, {nullptr, {"DATE"}}, text);
}
bool OGGParser::writeReleaseDateTexts(TagLib::File& file, const StringImpl&, const StringImpl& date)
{
    // Ogg keeps only the full date, and the year argument is unused.
    return writeNames(file, {nullptr, {"DATE"}}, date);
}

// ---- MP4 items: M4A, MP4 ----

template <class Base> std::unique_ptr<TagLib::File> Mp4TagParser<Base>::openFile(const StringImpl& path) const
{
    return openAs<TagLib::MP4::File>(path);
}
template <class Base> bool Mp4TagParser<Base>::saved(TagLib::File& file, bool written)
{
    // Saves in every case, including a failed write, and passes the write's result through.
    file.save();
    return written;
}
template <class Base> bool Mp4TagParser<Base>::writeText(TagLib::File& file, const char* key, const StringImpl& text)
{
    return saved(file, WriteTextForMP4Tag(key, mp4Tag(file), text));
}
template <class Base> bool Mp4TagParser<Base>::fetchAlbumArtist(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromMP4Tag("aART", mp4Tag(file), text);
}
template <class Base> bool Mp4TagParser<Base>::fetchDiscNumber(TagLib::File& file, int& number) const
{
    unsigned disc = 0;
    // On failure number keeps its old value.
    if (!ReadUIntFromMP4Tag("disk", mp4Tag(file), disc))
        return false;
    number = static_cast<int>(disc);
    return true;
}
template <class Base>
bool Mp4TagParser<Base>::fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const
{
    return ReadAlbumArtFromMP4Tag(mp4Tag(file), bytes, kind);
}
template <class Base> bool Mp4TagParser<Base>::fetchComposer(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromMP4Tag("\251wrt", mp4Tag(file), text);
}
template <class Base>
bool Mp4TagParser<Base>::writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind)
{
    if (!WriteAlbumArtForMP4Tag(mp4Tag(file), bytes, kind))
        return false;
    file.save();
    return true;
}
template <class Base> bool Mp4TagParser<Base>::writeAlbumArtist(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "aART", text);
}
// The disc item is a number pair, as TagLib stores it.
template <class Base> bool Mp4TagParser<Base>::writeDiscNumber(TagLib::File& file, int number)
{
    // The number goes in as decimal text, e.g. "3".
    return saved(file, WritePairForMP4Tag("disk", mp4Tag(file), decimal(number)));
}
template <class Base> bool Mp4TagParser<Base>::writeTitle(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "\251nam", text);
}
template <class Base> bool Mp4TagParser<Base>::writeArtist(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "\251ART", text);
}
template <class Base> bool Mp4TagParser<Base>::writeAlbum(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "\251alb", text);
}
template <class Base> bool Mp4TagParser<Base>::writeGenre(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "\251gen", text);
}
template <class Base> bool Mp4TagParser<Base>::writeTrackNumber(TagLib::File& file, const StringImpl& text)
{
    // The track text goes to the pair writer rather than to a plain text item.
    return saved(file, WritePairForMP4Tag("trkn", mp4Tag(file), text));
}
template <class Base> bool Mp4TagParser<Base>::writePerformer(TagLib::File& file, const StringImpl&)
{
    // No MP4 item is set for performer. The file is still saved and true returned, as for
    // lyricist, song writer and publisher below.
    return saved(file, true);
}
template <class Base> bool Mp4TagParser<Base>::writeComposer(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "\251wrt", text);
}
template <class Base> bool Mp4TagParser<Base>::writeLyricist(TagLib::File& file, const StringImpl&)
{
    return saved(file, true);
}
template <class Base> bool Mp4TagParser<Base>::writeSongWriter(TagLib::File& file, const StringImpl&)
{
    return saved(file, true);
}
template <class Base> bool Mp4TagParser<Base>::writePublisher(TagLib::File& file, const StringImpl&)
{
    return saved(file, true);
}
template <class Base>
bool Mp4TagParser<Base>::writeReleaseDateTexts(TagLib::File& file, const StringImpl& year, const StringImpl&)
{
    // The year alone is written to the day item, and the full date is not used.
    return writeText(file, "\251day", year);
}

// The template members are defined only in this file, so both bases are instantiated here for
// other files to link against.
template class Mp4TagParser<AudioMediaParser>;
template class Mp4TagParser<VideoMediaParser>;

// ---- ASF attributes: WMA, WMV ----

template <class Base> std::unique_ptr<TagLib::File> AsfTagParser<Base>::openFile(const StringImpl& path) const
{
    return openAs<TagLib::ASF::File>(path);
}
template <class Base> bool AsfTagParser<Base>::saved(TagLib::File& file, bool written)
{
    file.save();
    return written;
}
template <class Base> bool AsfTagParser<Base>::writeText(TagLib::File& file, const char* name, const StringImpl& text)
{
    return saved(file, WriteTextForASFTag(name, asfTag(file), text));
}
template <class Base> bool AsfTagParser<Base>::fetchAlbumArtist(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/AlbumArtist", asfTag(file), text);
}
template <class Base> bool AsfTagParser<Base>::fetchDiscNumber(TagLib::File& file, int& number) const
{
    StringImpl text;
    // WM/PartOfSet text such as "1/2" is reduced to 1.
    return readDiscText(ReadTextFromASFTag("WM/PartOfSet", asfTag(file), text), text, number);
}
template <class Base>
bool AsfTagParser<Base>::fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const
{
    return ReadAlbumArtFromASFTag(asfTag(file), bytes, kind);
}
template <class Base> bool AsfTagParser<Base>::fetchComposer(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/Composer", asfTag(file), text);
}
template <class Base> bool AsfTagParser<Base>::fetchLyricist(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/OriginalLyricist", asfTag(file), text);
}
template <class Base> bool AsfTagParser<Base>::fetchSongWriter(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/Writer", asfTag(file), text);
}
template <class Base> bool AsfTagParser<Base>::fetchPublisher(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/Publisher", asfTag(file), text);
}
template <class Base> bool AsfTagParser<Base>::fetchReleaseDate(TagLib::File& file, StringImpl& text) const
{
    return ReadTextFromASFTag("WM/OriginalReleaseTime", asfTag(file), text);
}
template <class Base>
bool AsfTagParser<Base>::writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind)
{
    // Art saves the file only after a successful write.
    if (!WriteAlbumArtForASFTag(asfTag(file), bytes, kind))
        return false;
    file.save();
    return true;
}
template <class Base> bool AsfTagParser<Base>::writeAlbumArtist(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/AlbumArtist", text);
}
template <class Base> bool AsfTagParser<Base>::writeDiscNumber(TagLib::File& file, int number)
{
    return writeText(file, "WM/PartOfSet", decimal(number));
}
template <class Base> bool AsfTagParser<Base>::writeTitle(TagLib::File& file, const StringImpl& text)
{
    TagLib::ASF::Tag* tag = asfTag(file);
    // Title uses the ASF tag's built-in field rather than a WM attribute. Without a tag the result
    // is false, though the file is still saved.
    if (tag)
        tag->setTitle(toTagString(text));
    return saved(file, tag != nullptr);
}
template <class Base> bool AsfTagParser<Base>::writeArtist(TagLib::File& file, const StringImpl& text)
{
    TagLib::ASF::Tag* tag = asfTag(file);
    // Artist, like title, is set through the ASF tag's built-in field.
    if (tag)
        tag->setArtist(toTagString(text));
    return saved(file, tag != nullptr);
}
template <class Base> bool AsfTagParser<Base>::writeAlbum(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/AlbumTitle", text);
}
template <class Base> bool AsfTagParser<Base>::writeGenre(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/Genre", text);
}
template <class Base> bool AsfTagParser<Base>::writeTrackNumber(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/TrackNumber", text);
}
template <class Base> bool AsfTagParser<Base>::writePerformer(TagLib::File& file, const StringImpl&)
{
    // No ASF attribute is set for performer. The file is saved and true returned.
    return saved(file, true);
}
template <class Base> bool AsfTagParser<Base>::writeComposer(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/Composer", text);
}
template <class Base> bool AsfTagParser<Base>::writeLyricist(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/OriginalLyricist", text);
}
template <class Base> bool AsfTagParser<Base>::writeSongWriter(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/Writer", text);
}
template <class Base> bool AsfTagParser<Base>::writePublisher(TagLib::File& file, const StringImpl& text)
{
    return writeText(file, "WM/Publisher", text);
}
template <class Base>
bool AsfTagParser<Base>::writeReleaseDateTexts(TagLib::File& file, const StringImpl& year, const StringImpl& date)
{
    TagLib::ASF::Tag* tag = asfTag(file);
    // Both attributes are attempted independently: the year goes to OriginalReleaseYear and the
    // full date to OriginalReleaseTime.
    const bool yearWritten = WriteTextForASFTag("WM/OriginalReleaseYear", tag, year);
    const bool dateWritten = WriteTextForASFTag("WM/OriginalReleaseTime", tag, date);
    // Counts as written when either attribute took.
    return saved(file, yearWritten || dateWritten);
}

// Instantiated for both bases, as with the MP4 parser, so other files can link against these
// members.
template class AsfTagParser<AudioMediaParser>;
template class AsfTagParser<VideoMediaParser>;

} // namespace Kelvra
