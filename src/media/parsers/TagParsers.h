// The parser of each media file kind: the TagLib file type it opens, the tag its readers and writers
// use and how it saves.
#pragma once

#include <initializer_list>

#include "media/parsers/MediaParser.h"

namespace TagLib {
namespace ID3v2 {
// Forward-declared only, since this header uses the ID3v2 tag solely through the pointers that the
// id3v2Tag hooks return.
class Tag;
}
} // namespace TagLib

namespace Kelvra {

// A disc number from "3/12" or "12"; 0 for text that is not a decimal number.
int parseDiscNumberText(const Foundation::StringImpl& text);

// MP3, AIFF and WAV: ID3v2 frames.
class Id3v2AudioParser : public AudioMediaParser {
public:
    // These are the AudioMediaParser readers that the ID3v2 family overrides; each returns a bool
    // and hands its value back through the reference parameter. fetchDmid is not among them, and
    // MP3Parser alone adds it.
    bool fetchAlbumArtist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchDiscNumber(TagLib::File& file, int& number) const override;
    // Album art travels as picture bytes plus a kind string in two out-parameters, and
    // writeAlbumArt takes the same pair back.
    bool fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const override;
    bool fetchPerformer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchComposer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchLyricist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchSongWriter(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchPublisher(TagLib::File& file, Foundation::StringImpl& text) const override;

    // The writers are non-const, unlike the readers. What is specific to each container is left to
    // the two pure hooks below, which MP3Parser, AIFFParser and WAVParser supply.
    bool writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind) override;
    bool writeAlbumArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeDiscNumber(TagLib::File& file, int number) override;
    bool writeTitle(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeAlbum(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeGenre(TagLib::File& file, const Foundation::StringImpl& text) override;
    // The track number is written as text, whereas the disc number goes in and out as an int.
    bool writeTrackNumber(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePerformer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeComposer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeLyricist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeSongWriter(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePublisher(TagLib::File& file, const Foundation::StringImpl& text) override;

protected:
    // A protected hook that receives a release date as two texts, a year and a date; every tagging
    // family in this header overrides it again.
    bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                               const Foundation::StringImpl& date) override;
    // MP3Parser, AIFFParser and WAVParser each supply this for their own TagLib file type, so the
    // shared readers and writers need not know the container.
    virtual TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const = 0;
    // Saving differs by container, so each concrete parser decides how it is done; MP3Parser's
    // choice is described at its declaration.
    virtual void saveFile(TagLib::File& file) const = 0;

private:
    // Private helpers keyed by an ID3v2 frame identifier given as a C string. readFrame is const
    // like the readers, and writeFrame is non-const like the writers.
    bool readFrame(TagLib::File& file, const char* frameId, Foundation::StringImpl& text) const;
    bool writeFrame(TagLib::File& file, const char* frameId, const Foundation::StringImpl& text);
};

// The only ID3v2 parser that also overrides fetchDmid.
class MP3Parser : public Id3v2AudioParser {
public:
    // Returns an owning pointer to the opened TagLib file. The readers and writers take that same
    // object by reference, so it must outlive those calls.
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;
    bool fetchDmid(TagLib::File& file, Foundation::StringImpl& text) const override;

protected:
    TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const override;
    // Every tag kind kept, ID3v2 as version 2.3.
    void saveFile(TagLib::File& file) const override;
};

// Has the same shape as WAVParser: only the file type, the tag lookup and the save step differ
// from the shared ID3v2 base.
class AIFFParser : public Id3v2AudioParser {
public:
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;

protected:
    TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const override;
    void saveFile(TagLib::File& file) const override;
};

class WAVParser : public Id3v2AudioParser {
public:
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;

protected:
    TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const override;
    void saveFile(TagLib::File& file) const override;
};

// Xiph comments (Ogg), or an existing ID3v2 tag before the Xiph comment (FLAC).
class XiphAudioParser : public AudioMediaParser {
public:
    // Unlike the ID3v2 family, this base declares no album-art methods; FLACParser and OGGParser
    // supply those, and each also adds fetchReleaseDate.
    bool fetchAlbumArtist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchDiscNumber(TagLib::File& file, int& number) const override;
    bool fetchPerformer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchComposer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchLyricist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchSongWriter(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchPublisher(TagLib::File& file, Foundation::StringImpl& text) const override;

    bool writeAlbumArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeDiscNumber(TagLib::File& file, int number) override;
    bool writeTitle(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeAlbum(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeGenre(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeTrackNumber(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePerformer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeComposer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeLyricist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeSongWriter(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePublisher(TagLib::File& file, const Foundation::StringImpl& text) override;

protected:
    // Names one value in both tag schemes, and is the argument that readNames and writeNames take.
    struct Names {
        const char* frame; // the ID3v2 frame tried first, or none
        // The Xiph comment field names for the same value; as an initializer_list it holds any
        // number of them, fixed where the Names is built.
        std::initializer_list<const char*> fields;
    };
    // OGGParser returns nullptr here, so any caller has to allow for a file with no ID3v2 tag.
    virtual TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const = 0;
    // Each subclass returns the Xiph comment from its own TagLib file type.
    virtual TagLib::Ogg::XiphComment* xiphComment(TagLib::File& file) const = 0;
    // Const, unlike writeNames, matching the split between the public readers and writers.
    bool readNames(TagLib::File& file, const Names& names, Foundation::StringImpl& text) const;
    // The first alternative that can be written; the file is saved in every case.
    bool writeNames(TagLib::File& file, const Names& names, const Foundation::StringImpl& text);
};

// Adds album art and the release date to the shared Xiph logic, and gives id3v2Tag a real lookup,
// unlike OGGParser.
class FLACParser : public XiphAudioParser {
public:
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;
    bool fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const override;
    bool fetchReleaseDate(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind) override;

protected:
    bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                               const Foundation::StringImpl& date) override;
    TagLib::ID3v2::Tag* id3v2Tag(TagLib::File& file) const override;
    TagLib::Ogg::XiphComment* xiphComment(TagLib::File& file) const override;
};

// Has no ID3v2 tag and no album art: both art methods return false without touching the file, and
// id3v2Tag always returns nullptr.
class OGGParser : public XiphAudioParser {
public:
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;
    bool fetchAlbumArt(TagLib::File&, PictureBytes&, std::string&) const override { return false; }
    // The only Xiph parser that overrides fetchSongWriter again.
    bool fetchSongWriter(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchReleaseDate(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool writeAlbumArt(TagLib::File&, const PictureBytes&, const std::string&) override { return false; }

protected:
    bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                               const Foundation::StringImpl& date) override;
    TagLib::ID3v2::Tag* id3v2Tag(TagLib::File&) const override { return nullptr; }
    TagLib::Ogg::XiphComment* xiphComment(TagLib::File& file) const override;
};

// MP4 item lists (M4A audio, MP4 video).
template <class Base> class Mp4TagParser : public Base {
public:
    // Base is AudioMediaParser or VideoMediaParser, so one body of MP4 item-list code serves both
    // M4AParser and MP4Parser. Each override here must exist in whichever base the template is
    // instantiated with.
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;
    bool fetchAlbumArtist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchDiscNumber(TagLib::File& file, int& number) const override;
    bool fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const override;
    // Performer, lyricist, song writer and publisher are never read from MP4 files, since these
    // four return false; their writers are still declared below.
    bool fetchPerformer(TagLib::File&, Foundation::StringImpl&) const override { return false; }
    bool fetchComposer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchLyricist(TagLib::File&, Foundation::StringImpl&) const override { return false; }
    bool fetchSongWriter(TagLib::File&, Foundation::StringImpl&) const override { return false; }
    bool fetchPublisher(TagLib::File&, Foundation::StringImpl&) const override { return false; }

    bool writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind) override;
    bool writeAlbumArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeDiscNumber(TagLib::File& file, int number) override;
    bool writeTitle(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeAlbum(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeGenre(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeTrackNumber(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePerformer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeComposer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeLyricist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeSongWriter(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePublisher(TagLib::File& file, const Foundation::StringImpl& text) override;

protected:
    // This template declares only the write-side release-date hook and no fetchReleaseDate.
    bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                               const Foundation::StringImpl& date) override;

private:
    // Writes one item by a C-string key. writeText and saved are private, so subclasses reach them
    // only through the public writers.
    bool writeText(TagLib::File& file, const char* key, const Foundation::StringImpl& text);
    bool saved(TagLib::File& file, bool written);
};

// Adds nothing to the template instantiated on AudioMediaParser.
class M4AParser : public Mp4TagParser<AudioMediaParser> { };

// Video files keep every MP4 reader except the disc number, which this class never reads.
class MP4Parser : public Mp4TagParser<VideoMediaParser> {
public:
    bool fetchDiscNumber(TagLib::File&, int&) const override { return false; }
};

// ASF attributes (WMA audio, WMV video).
template <class Base> class AsfTagParser : public Base {
public:
    // The same arrangement as Mp4TagParser, with Base again the audio or the video parser.
    std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const override;
    bool fetchAlbumArtist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchDiscNumber(TagLib::File& file, int& number) const override;
    bool fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const override;
    bool fetchPerformer(TagLib::File&, Foundation::StringImpl&) const override { return false; }
    // Unlike the MP4 template, composer, lyricist, song writer and publisher are all read here;
    // only the performer reader returns false.
    bool fetchComposer(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchLyricist(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchSongWriter(TagLib::File& file, Foundation::StringImpl& text) const override;
    bool fetchPublisher(TagLib::File& file, Foundation::StringImpl& text) const override;
    // The release date is read here as well, which the MP4 template does not declare.
    bool fetchReleaseDate(TagLib::File& file, Foundation::StringImpl& text) const override;

    bool writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind) override;
    bool writeAlbumArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeDiscNumber(TagLib::File& file, int number) override;
    // The ASF tag's own title and artist, which the readers read.
    bool writeTitle(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeArtist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeAlbum(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeGenre(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeTrackNumber(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePerformer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeComposer(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeLyricist(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writeSongWriter(TagLib::File& file, const Foundation::StringImpl& text) override;
    bool writePublisher(TagLib::File& file, const Foundation::StringImpl& text) override;

protected:
    bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                               const Foundation::StringImpl& date) override;

private:
    // Keyed by an ASF attribute name given as a C string.
    bool writeText(TagLib::File& file, const char* name, const Foundation::StringImpl& text);
    bool saved(TagLib::File& file, bool written);
};

// WMA audio, with nothing beyond the template.
class WMAParser : public AsfTagParser<AudioMediaParser> { };

// WMV reads neither the disc number nor the performer; both return false.
class WMVParser : public AsfTagParser<VideoMediaParser> {
public:
    bool fetchDiscNumber(TagLib::File&, int&) const override { return false; }
};

} // namespace Kelvra
