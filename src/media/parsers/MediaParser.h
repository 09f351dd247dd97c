// The tag parsers: one class per file kind reads the tags and audio properties of a local media file
// into a library Track and writes edited values back. Parsers keep no state; every call opens its own
// TagLib file object and deletes it before it returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "media/parsers/AudioMetadataUtil.h"
#include "native/Util/StringImpl.h"
#include "platform/cef/CefString.h"

class Track;

namespace TagLib {
class File;
}

namespace Kelvra {

class CurrentAlbumInfo;

using TrackPtr = boost::shared_ptr<Track>;
using MetadataFields = std::map<Foundation::StringImpl, Foundation::StringImpl>;
using MediaFieldNames = std::vector<Foundation::StringImpl>;

// Where a picture read for a library track goes besides its caller: the art file cache, under the
// album's key. The album-art cache installs it; until then pictures are only handed back.
using AlbumArtCacheSink = std::function<void(const PictureBytes& bytes, const std::string& kind, const CefString& key)>;
void setAlbumArtCacheSink(AlbumArtCacheSink sink);

class MediaParser {
public:
    virtual ~MediaParser() = default;

    virtual bool writeMetadata(const Foundation::StringImpl& path, const MetadataFields& fields) = 0;
    // The picture of the library track's file, the track looked up by its id.
    virtual bool getAlbumArt(const std::string& trackId, PictureBytes& bytes, std::string& kind) = 0;
    // The picture of the track's own file.
    virtual bool getAlbumArtOfTrack(const TrackPtr& track, PictureBytes& bytes, std::string& kind) = 0;
    virtual bool setAlbumArt(const Foundation::StringImpl& path, const Foundation::StringImpl& imagePath) = 0;
    virtual void ProcessMediaFields(const TrackPtr& track, const Foundation::StringImpl& path,
                                    const MediaFieldNames& fields);
    // Fills the track's unknown names from the album record of its folder.
    virtual bool GetDataFromCurrentAlbum(const Foundation::StringImpl& path, CurrentAlbumInfo* album,
                                         const TrackPtr& track, bool& unknown);
    // True when title, artist, album, genre and album artist are all known; unknown tells a false
    // result that is worth another attempt.
    virtual bool Parse(const Foundation::StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
                       bool& unknown) = 0;
    virtual bool fillUnknownMetaData(const TrackPtr& track);

    // Records path, extension and name, parses, refreshes the sort names and feeds the album record.
    bool parseLocalFile(const Foundation::StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
                        bool& unknown);
    bool parseWithUnknownMetaData(const TrackPtr& track);

    static bool isUnknownValue(const Foundation::StringImpl& text);
};

// The tag flow shared by the audio and video parsers; the per-format classes supply the file type and
// the tag bodies.
class MetaDataMediaParser : public MediaParser {
public:
    bool writeMetadata(const Foundation::StringImpl& path, const MetadataFields& fields) override;
    bool getAlbumArt(const std::string& trackId, PictureBytes& bytes, std::string& kind) override;
    bool getAlbumArtOfTrack(const TrackPtr& track, PictureBytes& bytes, std::string& kind) override;
    bool setAlbumArt(const Foundation::StringImpl& path, const Foundation::StringImpl& imagePath) override;
    void ProcessMediaFields(const TrackPtr& track, const Foundation::StringImpl& path,
                            const MediaFieldNames& fields) override;
    bool Parse(const Foundation::StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
               bool& unknown) override;
    bool fillUnknownMetaData(const TrackPtr& track) override;

    // A file object for the path with its audio properties read at average accuracy; one that
    // cannot be read reports itself not open or not valid.
    virtual std::unique_ptr<TagLib::File> openFile(const Foundation::StringImpl& path) const = 0;
    virtual std::string assetType() const = 0;

    virtual bool fetchAlbumArtist(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    virtual bool fetchDiscNumber(TagLib::File& file, int& number) const = 0;
    virtual bool fetchDmid(TagLib::File& file, Foundation::StringImpl& text) const;
    virtual bool probeDRM(const Foundation::StringImpl& path, std::string& text) const;
    virtual bool fetchAlbumArt(TagLib::File& file, PictureBytes& bytes, std::string& kind) const = 0;
    virtual bool fetchPerformer(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    virtual bool fetchComposer(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    virtual bool fetchLyricist(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    virtual bool fetchSongWriter(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    virtual bool fetchPublisher(TagLib::File& file, Foundation::StringImpl& text) const = 0;
    // A date-time text.
    virtual bool fetchReleaseDate(TagLib::File& file, Foundation::StringImpl& text) const;

    // Each writer saves the file itself and answers whether the value was written.
    virtual bool writeAlbumArt(TagLib::File& file, const PictureBytes& bytes, const std::string& kind) = 0;
    virtual bool writeAlbumArtist(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeDiscNumber(TagLib::File& file, int number) = 0;
    virtual bool writeTitle(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeArtist(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeAlbum(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeGenre(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeTrackNumber(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writePerformer(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeComposer(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeLyricist(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writeSongWriter(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    virtual bool writePublisher(TagLib::File& file, const Foundation::StringImpl& text) = 0;
    // False, writing nothing, when the text is not a date-time.
    bool writeReleaseDate(TagLib::File& file, const Foundation::StringImpl& text);

protected:
    // The year ("2015") and the date ("2015-Mar-20") of a release date, into the format's fields.
    virtual bool writeReleaseDateTexts(TagLib::File& file, const Foundation::StringImpl& year,
                                       const Foundation::StringImpl& date) = 0;

private:
    static bool isOpen(const std::unique_ptr<TagLib::File>& file);
    void parseMediaProperties(TagLib::File& file, const TrackPtr& track) const;
    void parseMediaTag(TagLib::File& file, const TrackPtr& track) const;
    void parseAlbumArtist(TagLib::File& file, const TrackPtr& track) const;
    void parseDiscNumber(TagLib::File& file, const TrackPtr& track) const;
    void parseDmid(TagLib::File& file, const TrackPtr& track) const;
    void parseContributors(TagLib::File& file, const TrackPtr& track) const;
    void parseReleaseDate(TagLib::File& file, const TrackPtr& track) const;
    void parseIsDRM(const Foundation::StringImpl& path, const TrackPtr& track) const;
    bool writeField(TagLib::File& file, const Foundation::StringImpl& key, const Foundation::StringImpl& value);
};

class AudioMediaParser : public MetaDataMediaParser {
public:
    std::string assetType() const override { return "AUDIO"; }
};

class VideoMediaParser : public MetaDataMediaParser {
public:
    std::string assetType() const override { return "VIDEO"; }
};

// A booklet that comes with an album: never opened, it takes its title from its name and the rest
// from the album being scanned.
class PDFMediaParser : public MediaParser {
public:
    bool writeMetadata(const Foundation::StringImpl&, const MetadataFields&) override { return false; }
    bool getAlbumArt(const std::string&, PictureBytes&, std::string&) override { return false; }
    bool getAlbumArtOfTrack(const TrackPtr&, PictureBytes&, std::string&) override { return false; }
    bool setAlbumArt(const Foundation::StringImpl&, const Foundation::StringImpl&) override { return false; }
    bool Parse(const Foundation::StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
               bool& unknown) override;
};

} // namespace Kelvra
