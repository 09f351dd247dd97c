/*
 * Implements the parser flows for local media files. parseLocalFile records the file's path,
 * extension and name on the track, then calls the virtual Parse. MetaDataMediaParser::Parse opens
 * a TagLib file through openFile and runs a fixed sequence of parse steps, each backed by a
 * per-format fetch hook. writeMetadata sends edited values to per-format writers in a fixed key
 * order. Album art is read through fetchAlbumArt and also handed to a process-wide cache sink
 * guarded by a mutex. setAlbumArt reads an image file and passes its extension as the kind. PDF
 * booklets take only album-derived data.
 */
#include "media/parsers/MediaParser.h"

#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include <taglib/audioproperties.h>
#include <taglib/tag.h>
#include <taglib/tfile.h>

#include "bridge/SortName.h"
#include "library/MusicLibrary.h"
#include "library/Track.h"
#include "media/scan/MediaScanner.h"
#include "native/Util/File.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"
#include "web/Image/UrlUtils.h"

namespace Kelvra {

namespace {

// Category name shared by every log record of the metadata parsers.
const char* const parserCategory = "MetaDataMediaParser";
using Foundation::StringImpl;
using Foundation::details::ScopedLock;

// Function-local statics are built on first use, and C++11 makes that initialisation thread-safe;
// this mutex guards every read and write of cacheSink().
std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Starts as an empty std::function, so getAlbumArtOfTrack skips it until setAlbumArtCacheSink
// installs a callable.
AlbumArtCacheSink& cacheSink()
{
    static AlbumArtCacheSink sink;
    return sink;
}

// The wide path is converted to UTF-8 first, and boost builds the path from those narrow bytes.
boost::filesystem::path fsPath(const StringImpl& path)
{
    return boost::filesystem::path(Foundation::toUtf8(path));
}

// Takes only the last component, e.g. "Music/Album/01 Intro.mp3" gives "01 Intro.mp3".
std::string fileNameOf(const StringImpl& path)
{
    return fsPath(path).filename().string();
}

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Used only as a log field; parseLocalFile stores the extension without its dot.
QString fileExtensionOf(const TrackPtr& track)
{
    return text(track->get_fileExtension());
}

void logOpenFailure(const QString& function, const QString& ext)
{
    KELVRA_LOG_IN(function, Logging::WARNING, parserCategory, "tagLibOpenFileFailed").field("ext", ext);
}

// Most files miss some field, so these records are many: below the threshold they are not even built.
void logTrace(const char* prettyFunction, const char* message)
{
    if (Logging::instance().threshold() > Logging::TRACE)
        return;
    KELVRA_LOG_IN(qualifiedFunctionName(prettyFunction), Logging::TRACE, parserCategory, "") << message;
}

void setStringProperty(const TrackPtr& track, const char* key, const std::string& value)
{
    // Holds the track's lock for this single property write.
    ScopedLock guard(track->getLock());
    track->setStringProperty(key, value);
}

// Whole-file read of an image; empty when it cannot be sized, opened or read.
PictureBytes readImageFile(const StringImpl& imagePath)
{
    // Sizes of zero or above INT_MAX are refused because File::read takes an int count; e.g. a 3
    // GB image yields an empty result.
    const std::uint64_t size = Foundation::FileSystem::fileSize(fsPath(imagePath));
    if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return {};
    try {
        Foundation::File file(imagePath, Foundation::File::OPEN | Foundation::File::READ);
        PictureBytes bytes(static_cast<std::size_t>(size));
        // read may return fewer bytes than requested, so the buffer is trimmed to the count
        // actually read; a count below 1 means nothing usable.
        const int read = file.read(0, bytes.data(), static_cast<int>(size));
        if (read < 1)
            return {};
        bytes.resize(static_cast<std::size_t>(read));
        return bytes;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// Taken so that a concurrent getAlbumArtOfTrack copies either the old sink or the new one, never a
// half-assigned one.
void setAlbumArtCacheSink(AlbumArtCacheSink sink)
{
    std::lock_guard<std::mutex> guard(sinkMutex());
    cacheSink() = std::move(sink);
}

// ---- MediaParser ----

void MediaParser::ProcessMediaFields(const TrackPtr&, const StringImpl&, const MediaFieldNames&) { }

// The base parser fills nothing and reports false.
bool MediaParser::fillUnknownMetaData(const TrackPtr&)
{
    return false;
}

// Placeholder text for a field with no value; writeMetadata skips keys carrying it.
bool MediaParser::isUnknownValue(const StringImpl& text)
{
    return text == u"__UNKNOWN__";
}

bool MediaParser::parseLocalFile(const StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track, bool& unknown)
{
    // The path is stored as UTF-8 and is only set when it differs from the stored one.
    const std::string utf8 = Foundation::toUtf8(path);
    const boost::filesystem::path file(utf8);
    {
        ScopedLock guard(track->getLock());
        if (utf8 != track->get_localFilePath())
            track->set_localFilePath(utf8);
        // The extension is stored without its dot: "song.MP3" gives "MP3", and a name without an
        // extension gives "".
        std::string extension = file.extension().string();
        if (!extension.empty())
            extension.erase(0, 1);
        track->setStringProperty("fileExtension", extension);
        track->setStringProperty("fileName", file.filename().string());
    }
    // Reset before Parse so that a deduction from an earlier parse does not stick;
    // GetDataFromCurrentAlbum sets it again when it fills names.
    track->set_usedCurrentAlbumDeduction(false);
    const bool parsed = Parse(path, album, track, unknown);
    // Sort names are refreshed after Parse so they follow whatever names Parse or album deduction
    // set; only then does the album record see the track.
    JS::updateSortNames(track);
    if (album)
        album->handleNewTrack(track);
    return parsed;
}

bool MediaParser::parseWithUnknownMetaData(const TrackPtr& track)
{
    // Sort names are refreshed whether or not anything was filled.
    const bool filled = fillUnknownMetaData(track);
    JS::updateSortNames(track);
    return filled;
}

bool MediaParser::GetDataFromCurrentAlbum(const StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track,
                                          bool& unknown)
{
    // With no album record, unknown is false and the call gives up; a path outside the album sets
    // unknown to true.
    if (!album) {
        unknown = false;
        return false;
    }
    if (!album->containsPath(path)) {
        unknown = true;
        return false;
    }
    // A missing title falls back to the file name.
    if (track->get_name() == Track::unknown)
        track->set_name(fileNameOf(path));
    // Only fields still equal to Track::unknown are filled, so values taken from tags are never
    // overwritten; both genre fields read the album's "genre" value.
    const auto fill = [&](std::string (Track::*get)() const, void (Track::*set)(const std::string&), const char* key) {
        if (((*track).*get)() == Track::unknown)
            ((*track).*set)(album->valueFor(key, track));
    };
    fill(&Track::get_albumArtistName, &Track::set_albumArtistName, "albumArtist");
    fill(&Track::get_artistName, &Track::set_artistName, "artist");
    fill(&Track::get_albumName, &Track::set_albumName, "album");
    fill(&Track::get_genre, &Track::set_genre, "genre");
    fill(&Track::get_albumPrimaryGenre, &Track::set_albumPrimaryGenre, "genre");
    KELVRA_LOG(Logging::TRACE, "MediaParser", "")
        << "Processing file with current album information. File: " << Foundation::quotedPath(path);
    track->set_usedCurrentAlbumDeduction(true);
    JS::updateSortNames(track);
    return true;
}

// ---- MetaDataMediaParser: reading ----

bool MetaDataMediaParser::isOpen(const std::unique_ptr<TagLib::File>& file)
{
    // A null pointer from openFile, an invalid file and a closed file all count as not open.
    return file && file->isValid() && file->isOpen();
}

// Default: no dmid. Formats that carry one override this.
bool MetaDataMediaParser::fetchDmid(TagLib::File&, StringImpl&) const
{
    return false;
}

// Default: not DRM-protected, so parseIsDRM never sets the flag.
bool MetaDataMediaParser::probeDRM(const StringImpl&, std::string&) const
{
    return false;
}

// The base reads only the generic tag's year; 0 means missing. E.g. year 2015 goes through
// yearToIsoString(2015), and the result is later parsed by parseReleaseDate.
bool MetaDataMediaParser::fetchReleaseDate(TagLib::File& file, StringImpl& text) const
{
    const TagLib::Tag* tag = file.tag();
    const unsigned year = tag ? tag->year() : 0;
    if (year == 0)
        return false;
    text = Foundation::toWide(Foundation::Time::yearToIsoString(static_cast<int>(year)));
    return true;
}

bool MetaDataMediaParser::Parse(const StringImpl& path, CurrentAlbumInfo*, const TrackPtr& track, bool& unknown)
{
    // Duration is reset first, so a file that fails to open is left with 0 rather than a stale
    // length.
    unknown = false;
    track->set_duration(0);
    // The DRM probe works on the path before any open, so even an unreadable file can get the
    // flag.
    parseIsDRM(path, track);
    const std::unique_ptr<TagLib::File> file = openFile(path);
    if (!isOpen(file)) {
        // An open failure sets unknown to true, marking the result as worth another attempt.
        logOpenFailure(KELVRA_FUNCTION, fileExtensionOf(track));
        unknown = true;
        return false;
    }
    // parseMediaTag and parseAlbumArtist must run before the check below, since they set the names
    // it tests.
    parseMediaProperties(*file, track);
    parseMediaTag(*file, track);
    parseAlbumArtist(*file, track);
    parseDiscNumber(*file, track);
    parseDmid(*file, track);
    parseContributors(*file, track);
    parseReleaseDate(*file, track);
    // Any of the five names still equal to Track::unknown fails the parse; e.g. a file with title,
    // artist, album and genre but no album artist returns false with unknown set to true.
    for (const std::string& value : {track->get_name(), track->get_artistName(), track->get_albumName(),
                                     track->get_genre(), track->get_albumArtistName()}) {
        if (value == Track::unknown) {
            unknown = true;
            return false;
        }
    }
    return true;
}

void MetaDataMediaParser::parseIsDRM(const StringImpl& path, const TrackPtr& track) const
{
    std::string text;
    // Only a positive probe sets the property; a negative one leaves any earlier value in place.
    if (probeDRM(path, text)) {
        ScopedLock guard(track->getLock());
        track->setBoolProperty("isDRM", true);
    }
}

void MetaDataMediaParser::parseMediaProperties(TagLib::File& file, const TrackPtr& track) const
{
    const TagLib::AudioProperties* properties = file.audioProperties();
    if (!properties) {
        KELVRA_LOG(Logging::WARNING, parserCategory, "tagLibGetAudioPropertiesFail").field("ext", fileExtensionOf(track));
        return;
    }
    // Whole seconds only; a length of 0 is logged at trace level but still stored.
    track->set_duration(static_cast<std::uint32_t>(properties->lengthInSeconds()));
    if (track->get_duration() == 0)
        logTrace(__PRETTY_FUNCTION__, "tagLibGetTrackLengthFail");
}

void MetaDataMediaParser::parseMediaTag(TagLib::File& file, const TrackPtr& track) const
{
    const TagLib::Tag* tag = file.tag();
    // With no tag or an empty one, no name is read and the track keeps its earlier values.
    if (!tag || tag->isEmpty()) {
        KELVRA_LOG(Logging::WARNING, parserCategory, "tagLibCreateTagFail").field("ext", fileExtensionOf(track));
        return;
    }
    const char* function = __PRETTY_FUNCTION__;
    // An empty value leaves the track's field untouched and only logs a trace record.
    const auto take = [&](const TagLib::String& value, void (Track::*set)(const std::string&), const char* failure) {
        if (value.isEmpty())
            logTrace(function, failure);
        else
            ((*track).*set)(value.to8Bit(true));
    };
    take(tag->title(), &Track::set_name, "tagLibParseTitleFail");
    take(tag->artist(), &Track::set_artistName, "tagLibParseArtistFail");
    take(tag->album(), &Track::set_albumName, "tagLibParseAlbumFail");
    take(tag->genre(), &Track::set_genre, "tagLibParseGenreFail");
    // The track number is always stored, as 0 when the tag has none.
    track->set_trackNum(static_cast<std::int32_t>(tag->track()));
    if (track->get_trackNum() == 0)
        logTrace(__PRETTY_FUNCTION__, "tagLibParseTrackNumFail");
}

void MetaDataMediaParser::parseAlbumArtist(TagLib::File& file, const TrackPtr& track) const
{
    StringImpl text;
    if (fetchAlbumArtist(file, text))
        track->set_albumArtistName(Foundation::toUtf8(text));
    else
        logTrace(__PRETTY_FUNCTION__, "tagLibParseAlbumArtistFail");
}

void MetaDataMediaParser::parseDiscNumber(TagLib::File& file, const TrackPtr& track) const
{
    int number = 0;
    // When there is no disc number, only audio defaults to disc 1; video keeps whatever value it
    // had.
    if (fetchDiscNumber(file, number)) {
        track->set_discNum(number);
        return;
    }
    logTrace(__PRETTY_FUNCTION__, "tagLibParseDiscNumFail");
    if (assetType() == "AUDIO")
        track->set_discNum(1);
}

void MetaDataMediaParser::parseDmid(TagLib::File& file, const TrackPtr& track) const
{
    StringImpl text;
    if (fetchDmid(file, text))
        setStringProperty(track, "dmid", Foundation::toUtf8(text));
}

void MetaDataMediaParser::parseContributors(TagLib::File& file, const TrackPtr& track) const
{
    using Reader = bool (MetaDataMediaParser::*)(TagLib::File&, StringImpl&) const;
    // Each row pairs a virtual reader with the property it fills; the order of rows only sets the
    // order of the log records.
    const struct {
        Reader read;
        const char* property;
        const char* failure;
    } steps[] = {
        {&MetaDataMediaParser::fetchPerformer, "performer", "tagLibParsePerformerFail"},
        {&MetaDataMediaParser::fetchComposer, "composer", "tagLibParseComposerFail"},
        {&MetaDataMediaParser::fetchLyricist, "lyricist", "tagLibParseLyricistFail"},
        {&MetaDataMediaParser::fetchSongWriter, "songWriter", "tagLibParseSongWriterFail"},
        {&MetaDataMediaParser::fetchPublisher, "publisher", "tagLibParsePublisherFail"},
    };
    for (const auto& step : steps) {
        StringImpl text;
        if (!(this->*step.read)(file, text)) {
            logTrace(__PRETTY_FUNCTION__, step.failure);
            continue;
        }
        // The value is trimmed, and one that is whitespace only is stored as Track::unknown; a
        // failed read leaves the property unset.
        const std::string value = boost::algorithm::trim_copy(Foundation::toUtf8(text));
        setStringProperty(track, step.property, value.empty() ? std::string(Track::unknown) : value);
    }
}

void MetaDataMediaParser::parseReleaseDate(TagLib::File& file, const TrackPtr& track) const
{
    StringImpl text;
    if (!fetchReleaseDate(file, text)) {
        logTrace(__PRETTY_FUNCTION__, "tagLibParseReleaseDateFail");
        return;
    }
    const std::string utf8 = Foundation::toUtf8(text);
    // A special ptime (not-a-date-time) means the text did not parse, and nothing is stored.
    const boost::posix_time::ptime time = Foundation::Time::parseTime(utf8);
    if (time.is_special()) {
        KELVRA_LOG(Logging::TRACE, parserCategory, "") << "tagLibParseReleaseDateNotISO; releaseDate: " << utf8;
        return;
    }
    // The setter stores the sortable form and both properties when the text changes.
    track->set_albumReleaseDate(Foundation::Time::toIsoString(time));
}

void MetaDataMediaParser::ProcessMediaFields(const TrackPtr& track, const StringImpl& path, const MediaFieldNames& fields)
{
    // An empty list returns before the file is opened.
    if (fields.empty())
        return;
    const std::unique_ptr<TagLib::File> file = openFile(path);
    if (!isOpen(file)) {
        logOpenFailure(KELVRA_FUNCTION, fileExtensionOf(track));
        return;
    }
    // Only "diskNumber" is acted on; other names are ignored.
    for (const StringImpl& name : fields) {
        if (name == u"diskNumber")
            parseDiscNumber(*file, track);
    }
}

bool MetaDataMediaParser::fillUnknownMetaData(const TrackPtr& track)
{
    // The path is copied first; the name fallback runs before the lock is taken, and the size
    // update runs under it.
    const std::string path = track->get_localFilePath();
    if (track->get_name() == Track::unknown)
        track->set_name(boost::filesystem::path(path).filename().string());
    ScopedLock guard(track->getLock());
    // The file size is only read from disk when the property is absent or 0.
    if (!track->hasProperty("fileSize") || track->getIntProperty("fileSize") == 0) {
        const std::uint64_t size = Foundation::FileSystem::fileSize(boost::filesystem::path(path));
        track->setIntProperty("fileSize", static_cast<std::int32_t>(size));
    }
    return true;
}

// ---- MetaDataMediaParser: writing ----

bool MetaDataMediaParser::writeReleaseDate(TagLib::File& file, const StringImpl& text)
{
    // A text that does not parse writes nothing and returns false. Otherwise the year text is the
    // plain decimal year, e.g. "2015".
    const boost::posix_time::ptime time = Foundation::Time::parseTime(Foundation::toUtf8(text));
    if (time.is_special())
        return false;
    const boost::gregorian::date date = time.date();
    return writeReleaseDateTexts(file, Foundation::toWide(std::to_string(static_cast<int>(date.year()))),
                                 Foundation::toWide(boost::gregorian::to_simple_string(date)));
}

bool MetaDataMediaParser::writeField(TagLib::File& file, const StringImpl& key, const StringImpl& value)
{
    // Both spellings of disc and track number map to the same writer. Any other key, including
    // "albumReleaseDate", falls through to writeReleaseDate.
    if (key == u"albumArtistName")
        return writeAlbumArtist(file, value);
    if (key == u"discNum" || key == u"discNumber")
        return writeDiscNumber(file, Foundation::toInt(value));
    if (key == u"title")
        return writeTitle(file, value);
    if (key == u"artistName")
        return writeArtist(file, value);
    if (key == u"albumName")
        return writeAlbum(file, value);
    if (key == u"primaryGenre")
        return writeGenre(file, value);
    if (key == u"trackNum" || key == u"trackNumber")
        return writeTrackNumber(file, value);
    if (key == u"performer")
        return writePerformer(file, value);
    if (key == u"composer")
        return writeComposer(file, value);
    if (key == u"lyricist")
        return writeLyricist(file, value);
    if (key == u"songWriter")
        return writeSongWriter(file, value);
    if (key == u"publisher")
        return writePublisher(file, value);
    return writeReleaseDate(file, value);
}

bool MetaDataMediaParser::writeMetadata(const StringImpl& path, const MetadataFields& fields)
{
    // The fixed order sets the sequence of writes, since each writer saves the file itself. Keys
    // not in this list are ignored, and when both alias spellings are present, both are written.
    static const StringImpl order[] = {u"albumArtistName", u"discNum", u"discNumber", u"title", u"artistName",
                                       u"albumName", u"primaryGenre", u"trackNum", u"trackNumber", u"performer",
                                       u"composer", u"lyricist", u"songWriter", u"publisher", u"albumReleaseDate"};
    const std::unique_ptr<TagLib::File> file = openFile(path);
    if (!isOpen(file)) {
        logOpenFailure(KELVRA_FUNCTION, QString::fromStdU16String(path));
        return false;
    }
    // Starts true and ANDs in each result, so empty fields give true. writeField is evaluated
    // before the &&, so one failure does not skip later keys.
    bool written = true;
    for (const StringImpl& key : order) {
        const auto found = fields.find(key);
        // A placeholder for a missing value is never written into a file.
        if (found == fields.end() || isUnknownValue(found->second))
            continue;
        written = writeField(*file, key, found->second) && written;
    }
    return written;
}

// ---- MetaDataMediaParser: pictures ----

bool MetaDataMediaParser::getAlbumArt(const std::string& trackId, PictureBytes& bytes, std::string& kind)
{
    // A track id missing from the library is logged and returns false.
    const TrackPtr track = MusicLibrary::instance()->findTrackById(trackId);
    if (!track) {
        KELVRA_LOG(Logging::WARNING, parserCategory, "idNotInLibrary").field("id", text(trackId));
        return false;
    }
    return getAlbumArtOfTrack(track, bytes, kind);
}

bool MetaDataMediaParser::getAlbumArtOfTrack(const TrackPtr& track, PictureBytes& bytes, std::string& kind)
{
    const std::string path = track->get_localFilePath();
    if (path.empty()) {
        KELVRA_LOG(Logging::WARNING, parserCategory, "emptyLocalFilePath").field("id", text(track->get_id()));
        return false;
    }
    // The stored UTF-8 path is widened again for openFile.
    const std::unique_ptr<TagLib::File> file = openFile(Foundation::toWide(path));
    if (!isOpen(file)) {
        logOpenFailure(KELVRA_FUNCTION, text(path));
        return false;
    }
    PictureBytes picture;
    std::string pictureKind;
    // On failure, the caller's bytes and kind are left untouched.
    if (!fetchAlbumArt(*file, picture, pictureKind))
        return false;
    // The sink is copied under the lock and called outside it, so a slow cache write does not hold
    // the mutex or block setAlbumArtCacheSink.
    AlbumArtCacheSink sink;
    {
        std::lock_guard<std::mutex> guard(sinkMutex());
        sink = cacheSink();
    }
    // The cache entry is keyed by the track's album id.
    if (sink)
        sink(picture, pictureKind, Image::albumCacheKey(track->get_albumId()));
    // The outputs are set only after the read has succeeded.
    kind = pictureKind;
    bytes = std::move(picture);
    return true;
}

bool MetaDataMediaParser::setAlbumArt(const StringImpl& path, const StringImpl& imagePath)
{
    const std::unique_ptr<TagLib::File> file = openFile(path);
    if (!isOpen(file)) {
        logOpenFailure(KELVRA_FUNCTION, QString::fromStdU16String(path));
        return false;
    }
    // The media file is opened before the image is read; an empty or unreadable image returns
    // false before any write.
    const PictureBytes bytes = readImageFile(imagePath);
    if (bytes.empty())
        return false;
    // The kind is the extension without its dot, case kept: "cover.JPG" gives "JPG".
    std::string kind = fsPath(imagePath).extension().string();
    if (!kind.empty())
        kind.erase(0, 1);
    return writeAlbumArt(*file, bytes, kind);
}

// ---- PDFMediaParser ----

bool PDFMediaParser::Parse(const StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track, bool& unknown)
{
    // The asset type is set before deduction, and the booklet itself is never opened.
    track->set_assetType("BOOKLET");
    return GetDataFromCurrentAlbum(path, album, track, unknown);
}

} // namespace Kelvra
