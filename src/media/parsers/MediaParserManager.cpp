/*
 * Picks a tag parser for a media path by its lower-cased extension and hands each public entry
 * point to that parser. Three static tables map extension keys to factories, and createParser
 * searches them in the order audio, video, document, building a fresh parser on every call. When
 * no parser matches, each entry point logs the extension and returns false, or simply returns.
 * Parse, ProcessMediaFields and writeFileMetadata run the parser inside guarded, so an exception
 * becomes a logged false. GetDataFromCurrentAlbum and ParseWithUnknownMetaData catch nothing and
 * take the path from the track's local file.
 */
#include "media/parsers/MediaParserManager.h"

#include <functional>
#include <map>

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>

#include "library/Track.h"
#include "media/parsers/TagParsers.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {

using Foundation::StringImpl;

namespace {

const char* const managerCategory = "MediaParserManager";

using Factory = std::function<boost::shared_ptr<MediaParser>()>;
using ParserTable = std::map<StringImpl, Factory>;

// Each call of the returned function allocates a new parser, so two callers never share parser
// state.
template <class Parser> Factory factory()
{
    return [] { return boost::shared_ptr<MediaParser>(new Parser()); };
}

const ParserTable& audioParsers()
{
    // Built once on first use, and C++11 makes that first construction thread-safe. Keys are lower
    // case with no point, the form normalizeExtension yields. m4b and aac also go to M4AParser,
    // and aif goes to AIFFParser.
    static const ParserTable table{
        {u"mp3", factory<MP3Parser>()},   {u"m4a", factory<M4AParser>()},   {u"m4b", factory<M4AParser>()},
        {u"aac", factory<M4AParser>()},   {u"wma", factory<WMAParser>()},   {u"flac", factory<FLACParser>()},
        {u"ogg", factory<OGGParser>()},   {u"aiff", factory<AIFFParser>()}, {u"aif", factory<AIFFParser>()},
        {u"wav", factory<WAVParser>()},
    };
    return table;
}

const ParserTable& videoParsers()
{
    static const ParserTable table{{u"mp4", factory<MP4Parser>()}, {u"wmv", factory<WMVParser>()}};
    return table;
}

const ParserTable& documentParsers()
{
    static const ParserTable table{{u"pdf", factory<PDFMediaParser>()}};
    return table;
}

// From the last point of the last path element on, point included.
StringImpl extensionOf(const StringImpl& path)
{
    // Only '/' counts as a separator. For "/music/a.b/song.MP3" the name is "song.MP3" and the
    // result is ".MP3". Cutting to the last element first keeps "/music/a.b/song" from giving
    // ".b/song". A trailing point, as in "song.", gives ".", and a name with no point gives an
    // empty string.
    const std::size_t nameStart = path.find_last_of(u'/');
    const StringImpl name = nameStart == StringImpl::npos ? path : path.substr(nameStart + 1);
    const std::size_t point = name.rfind(u'.');
    return point == StringImpl::npos ? StringImpl() : name.substr(point);
}

QString extensionText(const StringImpl& path)
{
    return QString::fromStdU16String(extensionOf(path));
}

void logNoParser(const QString& function, const StringImpl& path)
{
    // Only the extension is logged, never the whole path.
    KELVRA_LOG_IN(function, Logging::ERROR, managerCategory, "mediaParserNotFound").field("ext", extensionText(path));
}

// Runs the operation, logging what it throws; false when it threw.
template <typename Operation> bool guarded(const QString& function, const StringImpl& path, Operation&& operation)
{
    try {
        operation();
        return true;
    } catch (const std::exception& error) {
        KELVRA_LOG_IN(function, Logging::ERROR, managerCategory, "caughtStandardExceptionParsingFile")
            .field("ext", extensionText(path))
            .field("exception", QString::fromStdString(error.what()));
    } catch (...) {
        KELVRA_LOG_IN(function, Logging::ERROR, managerCategory, "caughtAnExceptionParsingFile")
            .field("ext", extensionText(path));
    }
    // Reached only after one of the catch blocks ran.
    return false;
}

StringImpl trackPath(const TrackPtr& track)
{
    return Foundation::toWide(track->get_localFilePath());
}

} // namespace

StringImpl MediaParserManager::stripLeadingPoint(const StringImpl& extension)
{
    // Removes at most one point, so "..mp3" becomes ".mp3" and finds no table entry.
    return !extension.empty() && extension.front() == u'.' ? extension.substr(1) : extension;
}

StringImpl MediaParserManager::normalizeExtension(const StringImpl& extension)
{
    // The locale is generated once and then reused. Lower-casing runs on the UTF-8 form and is
    // converted back, so ".MP3" becomes "mp3".
    static const std::locale locale = boost::locale::generator()("en_US.UTF-8");
    const std::string stripped = Foundation::toUtf8(stripLeadingPoint(extension));
    return Foundation::toWide(boost::locale::to_lower(stripped, locale));
}

bool MediaParserManager::isAudioExtension(const StringImpl& extension)
{
    // Looks only in the audio table, so "mp4" and "pdf" answer false.
    return audioParsers().count(normalizeExtension(extension)) != 0;
}

boost::shared_ptr<MediaParser> MediaParserManager::createParser(const StringImpl& path)
{
    const StringImpl key = normalizeExtension(extensionOf(path));
    // The keys of the three tables do not overlap, so the order matters only if one key is added
    // to two tables. An empty key, from a path with no extension, matches nothing and yields a
    // null parser.
    for (const ParserTable* table : {&audioParsers(), &videoParsers(), &documentParsers()}) {
        const auto found = table->find(key);
        if (found != table->end())
            return found->second();
    }
    return {};
}

bool MediaParserManager::Parse(const StringImpl& path, CurrentAlbumInfo* album, const TrackPtr& track, bool& unknown)
{
    const boost::shared_ptr<MediaParser> parser = createParser(path);
    if (!parser) {
        logNoParser(KELVRA_FUNCTION, path);
        // unknown is forced to false on both failure paths, so a caller never reads a stale value
        // after a false return.
        unknown = false;
        return false;
    }
    bool parsed = false;
    // The lambda captures by reference, so parsed holds the parser's answer only when no exception
    // was thrown.
    if (!guarded(KELVRA_FUNCTION, path, [&] { parsed = parser->parseLocalFile(path, album, track, unknown); })) {
        unknown = false;
        return false;
    }
    return parsed;
}

bool MediaParserManager::GetDataFromCurrentAlbum(const StringImpl&, CurrentAlbumInfo* album, const TrackPtr& track,
                                                 bool& unknown)
{
    // The path argument is ignored, and the parser is chosen and run on the track's own local
    // file.
    const StringImpl path = trackPath(track);
    const boost::shared_ptr<MediaParser> parser = createParser(path);
    if (!parser) {
        logNoParser(KELVRA_FUNCTION, path);
        return false;
    }
    return parser->GetDataFromCurrentAlbum(path, album, track, unknown);
}

bool MediaParserManager::ParseWithUnknownMetaData(const TrackPtr& track)
{
    const StringImpl path = trackPath(track);
    const boost::shared_ptr<MediaParser> parser = createParser(path);
    if (!parser) {
        logNoParser(KELVRA_FUNCTION, path);
        return false;
    }
    return parser->parseWithUnknownMetaData(track);
}

void MediaParserManager::ProcessMediaFields(const TrackPtr& track, const MediaFieldNames& fields)
{
    const StringImpl path = trackPath(track);
    const boost::shared_ptr<MediaParser> parser = createParser(path);
    if (!parser) {
        logNoParser(KELVRA_FUNCTION, path);
        return;
    }
    guarded(KELVRA_FUNCTION, path, [&] { parser->ProcessMediaFields(track, path, fields); });
}

bool MediaParserManager::writeFileMetadata(const StringImpl& path, const MetadataFields& fields)
{
    const boost::shared_ptr<MediaParser> parser = createParser(path);
    if (!parser) {
        logNoParser(KELVRA_FUNCTION, path);
        return false;
    }
    bool written = false;
    // True only when nothing was thrown and writeMetadata itself reported success.
    return guarded(KELVRA_FUNCTION, path, [&] { written = parser->writeMetadata(path, fields); }) && written;
}

} // namespace Kelvra
