/*
 * Locates the iTunes library XML and the folder iTunes watches for new files, counts the library's
 * local tracks, and exports audio by copying files into that folder. initialize fills
 * libraryXmlPath and then derives exportPath from it; while exportPath is empty, every export is
 * refused. An export stores its completion under the request id and posts the copying to the
 * export thread. From there a second task is posted to the same thread, which removes the stored
 * completion and calls it. Track counting drives this object's own XML handler callbacks, which
 * share the element path, the text and two flags, reset before each read.
 */
#include "media/export/iTunesMediaLib.h"

#include <mutex>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>

#include "app/App.h"
#include "media/scan/UrlDecode.h"
#include "media/scan/iTunesLibraryXMLParser.h"
#include "media/scan/iTunesPrefsXMLParser.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinFile.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinUser.h"

namespace Kelvra {
namespace Media {

const std::vector<Foundation::StringImpl> autoAddFolderNames{
    u"Automatically Add to iTunes.localized",
    u"iTunes \u306B\u81EA\u52D5\u7684\u306B\u8FFD\u52A0",
    u"iTunes\u306B\u81EA\u52D5\u7684\u306B\u8FFD\u52A0",
    u"Automatisch zu iTunes hinzuf\u00FCgen",
    u"Ajouter automatiquement \u00E0 iTunes",
    u"A\u00F1adir autom\u00E1ticamente a iTunes",
    u"Aggiungi automaticamente a iTunes",
    u"Automatically Add to iTunes",
};

namespace {

const char* const iTunesMediaLibCategory = "iTunesMediaLib";
const char* const winCategory = "iTunesWinMediaLib";
const char16_t* const mediaClientKey = u"SOFTWARE\\Clients\\Media\\iTunes";
const char16_t* const defaultLibraryFileName = u"iTunes Music Library.xml";

using Foundation::StringImpl;
using Foundation::quotedPath;

// Paths go through UTF-8 into boost::filesystem; the path helpers below all build on this
// conversion.
boost::filesystem::path localPath(const StringImpl& path)
{
    return boost::filesystem::path(Foundation::toUtf8(path));
}

// An empty path counts as absent without asking the file system, so an unset libraryXmlPath or
// exportPath reads as missing.
bool pathExists(const StringImpl& path)
{
    return !path.empty() && Foundation::FileSystem::exists(localPath(path));
}

// boost::filesystem inserts the separator, so the folder and name need no slash of their own.
StringImpl joined(const StringImpl& folder, const StringImpl& name)
{
    return Foundation::toWide((localPath(folder) / localPath(name)).string());
}

StringImpl exportFileNameOf(const StringImpl& path)
{
    return Foundation::toWide(localPath(path).filename().string());
}

// Qt's trimmed strips leading and trailing whitespace, so the indentation between plist elements
// never reaches onElementComplete.
StringImpl trimmed(const StringImpl& text)
{
    return QString::fromStdU16String(text).trimmed().toStdU16String();
}

} // namespace

iTunesMediaLib::iTunesMediaLib()
{
    initialize();
}

iTunesMediaLib::~iTunesMediaLib() = default;

void iTunesMediaLib::initialize()
{
    // The path named in the iTunes preferences wins; the default file in the iTunes directory is
    // tried only when the preferences give none.
    libraryXmlPath = parseITunesXMLPath();
    if (libraryXmlPath.empty()) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "checkingiTunesLibraryXMLDefaultLocation");
        libraryXmlPath = checkDefaultiTunesLibraryXMLFile();
    }
    if (libraryXmlPath.empty()) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLNotFound");
        return;
    }
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLFound");
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "") << "iTunes Library XML Path: " << quotedPath(libraryXmlPath);
    // The export folder is derived from the library XML, so it is searched only once a library
    // file is known; otherwise both paths stay empty and exports are refused.
    exportPath = parseITunesExportPath(libraryXmlPath);
    if (exportPath.empty()) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesAutomaticallyAddToItunesFolderNotFound");
        return;
    }
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesAutomaticallyAddToItunesFolderFound");
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "") << "iTunes Export Path: " << quotedPath(exportPath);
}

StringImpl iTunesMediaLib::parseITunesXMLPath()
{
    // iTunes keeps its preferences beside where Qt would keep a user-scope INI file of its own.
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Apple Computer", "iTunes");
    // absolutePath keeps only the folder of the INI file, so a settings file .../Apple
    // Computer/iTunes.ini gives .../Apple Computer/iTunes/iTunesPrefs.xml.
    const QString prefsPath = QFileInfo(settings.fileName()).absolutePath() + "/iTunes/iTunesPrefs.xml";
    KELVRA_LOG(Logging::DEBUG, winCategory, "") << "iTunes Prefs filePath: " << quotedPath(prefsPath.toStdU16String());
    // An empty result sends initialize on to the default location.
    return iTunesPrefsXMLParser(prefsPath.toStdU16String()).getLibraryXMLPath();
}

// Reads no member state: it returns the standard library file in the iTunes directory when that
// file exists, and an empty string otherwise.
StringImpl checkDefaultiTunesLibraryXMLFile()
{
    const StringImpl folder = Storage::getITunesDirectory().toStdU16String();
    if (!pathExists(folder)) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "defaultiTunesDirDoesNotExist")
            << "Could not find the default itunes directory at: " << folder;
        return StringImpl();
    }
    const StringImpl file = joined(folder, defaultLibraryFileName);
    if (pathExists(file)) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLFoundAtDefault")
            << "Found the itunes library XML at default location: " << file;
        return file;
    }
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLDoesNotExistAtDefault")
        << "Could not find the itunes library XML at default location: " << file;
    return StringImpl();
}

StringImpl normalizeLeadingSlashes(const StringImpl& text)
{
    // Counts the leading slashes. "///C:/Music" has first = 3 and yields "//C:/Music", "/C:/Music"
    // yields "C:/Music", and "///", with no other characters, yields "//".
    const std::size_t first = text.find_first_not_of(u'/');
    const std::size_t slashes = first == StringImpl::npos ? text.size() : first;
    const StringImpl rest = text.substr(slashes);
    return slashes >= 2 ? u"//" + rest : rest;
}

StringImpl iTunesMediaLib::parseITunesExportPath(const StringImpl& libraryPath)
{
    // The version is only logged; it does not change the result.
    const iTunesLibraryXMLParser parser(libraryPath);
    if (!parser.getApplicationVersion().empty())
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesVersionFoundInXML").field(
            "version", QString::fromStdU16String(parser.getApplicationVersion()));
    else
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesVersionNotFoundInXML");
    if (parser.getMusicFolder().empty()) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLMissingMusicDirectory")
            << "Could not find the itunes music directory from the library XML";
        return StringImpl();
    }
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesMusicDirectoryFoundInXML")
        << "Found the music directory location iTunes Library XML";
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "") << "iTunes Music Directory Path from XML: " << parser.getMusicFolder();
    StringImpl decoded;
    // The steps run in this order: leading slashes are normalized first, then the text is
    // URL-decoded, and only then is a localhost prefix stripped.
    const StringImpl folder = stripLocalhostPrefix(urlDecode(normalizeLeadingSlashes(parser.getMusicFolder()), decoded));
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "") << "iTunes MusicDirectory filePath: " << quotedPath(folder);
    // A music folder that is named in the XML but absent on disk ends the search; the default
    // iTunes directory is not tried here.
    if (!pathExists(folder)) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesMusicDirectoryFromXMLNotFound")
            << "Could not find iTunes music directory parsed from the iTunes Library XML";
        return StringImpl();
    }
    for (const StringImpl& name : autoAddFolderNames) {
        const StringImpl candidate = joined(folder, name);
        if (pathExists(candidate))
            return candidate;
    }
    KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "AddToiTunesDirectoryNotFound")
        << "Could not find an add to itunes directory under: " << folder;
    return StringImpl();
}

bool iTunesMediaLib::isAvailable() const
{
    HKEY key = nullptr;
    // Only the key's existence matters: it is opened for query and closed at once. KEY_WOW64_64KEY
    // reads the 64-bit registry view even from a 32-bit process, where the key would otherwise be
    // redirected.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, mediaClientKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key)
        == static_cast<LONG>(ERROR_SUCCESS)) {
        RegCloseKey(key);
        return true;
    }
    KELVRA_LOG(Logging::INFO, winCategory, "iTunesNotRegisteredAsMediaClientInRegistry")
        << "Couldn't find itunes registered as a media client at registry key: "
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Clients\\Media";
    return false;
}

int iTunesMediaLib::getNumTracks()
{
    // An unset or missing library file counts as zero tracks without touching the parser state.
    if (!pathExists(libraryXmlPath))
        return 0;
    // The callbacks below share this state, so it must be reset before each read; otherwise a read
    // that stopped mid-document would leave a stale path or flags behind.
    trackCount = 0;
    inTracks = false;
    locationSeen = false;
    elementText.clear();
    elementPath.clear();
    // readXMLFile drives startElement, characterData and endElement on this object for the whole
    // file before it returns.
    const XMLFileReadResult read = readXMLFile(libraryXmlPath, *this);
    // The count is taken before the outcome is checked, but a failed open or parse still returns 0
    // and discards the tracks counted before the error.
    const int counted = trackCount;
    // The next count starts from nothing, whatever this one ended with.
    trackCount = 0;
    if (read.outcome == XMLFileReadResult::OpenFailed) {
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesLibraryXMLOpenFailed") << "Cannot open iTunes Library XML";
        return 0;
    }
    if (read.outcome == XMLFileReadResult::ParseError) {
        KELVRA_LOG(Logging::ERROR, iTunesMediaLibCategory, "iTunesLibraryXMLParseError")
                .field("errorCode", read.errorCode)
                .field("lineNumber", static_cast<qulonglong>(read.lineNumber))
            << "iTunes parse error";
        return 0;
    }
    return counted;
}

void iTunesMediaLib::startElement(const QString& name)
{
    onStartElement(name.toStdU16String());
}

void iTunesMediaLib::endElement(const QString& name)
{
    onEndElement(name.toStdU16String());
}

void iTunesMediaLib::characterData(const QString& chunk)
{
    onCharacterData(chunk.toStdU16String());
}

void iTunesMediaLib::onStartElement(const StringImpl& name)
{
    // The path grows by one segment for each open element, e.g. "/plist", then "/plist/dict", then
    // "/plist/dict/key".
    elementPath += u"/" + name;
}

void iTunesMediaLib::onEndElement(const StringImpl& name)
{
    // Text is gathered across characterData chunks and is only trimmed and handed on when the
    // element closes.
    elementText = trimmed(elementText);
    onElementComplete(elementPath, name, elementText);
    elementText.clear();
    const std::size_t last = elementPath.rfind(u'/');
    // Drops the closed element's segment: "/plist/dict/key" becomes "/plist/dict", and a path
    // without a slash becomes empty.
    elementPath.erase(last == StringImpl::npos ? 0 : last);
}

void iTunesMediaLib::onCharacterData(const StringImpl& text)
{
    // The parser may deliver one element's text in several chunks, hence the appending.
    elementText += text;
}

void iTunesMediaLib::onElementComplete(const StringImpl& path, const StringImpl&, const StringImpl& text)
{
    // Each track is a dict at /plist/dict/dict/dict inside the value that follows the top-level
    // "Tracks" key. Counting starts at that key and stops when that tracks dict closes or a
    // "Playlists" key is seen.
    if (path == u"/plist/dict/key" && text == u"Tracks") {
        inTracks = true;
    } else if (path == u"/plist/dict/key" && text == u"Playlists") {
        inTracks = false;
    } else if (path == u"/plist/dict/dict") {
        inTracks = false;
    } else if (inTracks && path == u"/plist/dict/dict/dict/key" && text == u"Location") {
        locationSeen = true;
    } else if (inTracks && locationSeen && path == u"/plist/dict/dict/dict/string"
        && text.find(u"file:") != StringImpl::npos) {
        ++trackCount;
        locationSeen = false;
    }
}

int iTunesMediaLib::exportThread()
{
    // The result is the thread id given to Event::Dispatcher::post for both the copying task and
    // the completion task.
    return App::isBrowserProcess() ? TID_IO : TID_RENDERER;
}

bool iTunesMediaLib::addAudioFilesToLibrary(
    const ExportFiles& files, const StringImpl& requestId, ExportCompletion completion)
{
    if (exportPath.empty()) {
        KELVRA_LOG(Logging::ERROR, iTunesMediaLibCategory, "iTunesExportDirectoryNotFound")
            << "Trying to Export but the export file path is not found";
        return false;
    }
    // An empty id or an empty completion stores nothing, so no completion runs. A repeated id
    // replaces the stored completion, and the first export with that id to finish receives it.
    if (!requestId.empty() && completion) {
        // The completion is stored before the task is posted, so completeExport finds it even if
        // the copy finishes at once.
        std::lock_guard<Foundation::details::BaseLock<boost::mutex>> guard(m_completionsLock);
        completions[requestId] = std::move(completion);
    }
    // The reference held by the task keeps this object alive until the copying has run.
    CefRefPtr<iTunesMediaLib> self(this);
    // The folder is copied into the task, so the copies use the path that was current when the
    // export was requested.
    const StringImpl folder = exportPath;
    Event::Dispatcher::post(exportThread(),
        Event::Task([self, requestId, files, folder] { self->async_addAudioFilesToLibrary(requestId, files, folder); }));
    return true;
}

namespace {

// A file of the same name already waiting to be added: it stands for the source only when it holds the
// same bytes, since download names repeat across albums.
bool sameFileWaiting(const StringImpl& source, const StringImpl& destination)
{
    // Identical content counts as exported; different content reports failure and leaves the
    // waiting file untouched.
    if (Foundation::FileSystem::haveSameContent(localPath(source), localPath(destination))) {
        KELVRA_LOG(Logging::WARNING, iTunesMediaLibCategory, "itunesExportFileAlreadyExported");
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "")
            << "iTunes Export: File already in Automatically Add to iTunes directory. File: " << exportFileNameOf(source);
        return true;
    }
    KELVRA_LOG(Logging::WARNING, iTunesMediaLibCategory, "itunesExportOtherFileAlreadyWaiting")
        << "iTunes Export: Another file of the same name is already in Automatically Add to iTunes directory. File: "
        << exportFileNameOf(source);
    return false;
}

bool exportOneFile(const StringImpl& source, const StringImpl& exportFolder)
{
    KELVRA_LOG(Logging::TRACE, iTunesMediaLibCategory, "") << "Exporting file to itunes: " << source;
    if (!pathExists(source)) {
        KELVRA_LOG(Logging::ERROR, iTunesMediaLibCategory, "iTunesExportFileNotFound");
        KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "")
            << "iTunes Export: Could not find file to export to iTunes. File: " << quotedPath(source);
        return false;
    }
    const StringImpl destination = joined(exportFolder, exportFileNameOf(source));
    // An existing destination is never copied over; the result then depends only on whether its
    // content matches the source.
    if (pathExists(destination))
        return sameFileWaiting(source, destination);
    // exportCopyFile checks the destination again, so a file that appears between the two checks
    // makes the copy fail instead of being overwritten.
    if (exportCopyFile(source, destination))
        return true;
    KELVRA_LOG(Logging::WARNING, iTunesMediaLibCategory, "itunesExportCopyFailed")
        << "Failure copying file: " << source << " to itunes export dir: " << destination;
    return false;
}

} // namespace

void iTunesMediaLib::async_addAudioFilesToLibrary(
    const StringImpl& requestId, const ExportFiles& files, const StringImpl& exportFolder)
{
    ExportResults results;
    // Files are copied one at a time, in order; the failure of one file does not stop the rest.
    for (const StringImpl& source : files) {
        const bool exported = exportOneFile(source, exportFolder);
        if (exported) {
            KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "iTunesExportSucceeded");
            KELVRA_LOG(Logging::DEBUG, iTunesMediaLibCategory, "") << "iTunes Export Succeeded for file: " << quotedPath(source);
        } else {
            KELVRA_LOG(Logging::ERROR, iTunesMediaLibCategory, "iTunesExportCopyFailed");
            KELVRA_LOG(Logging::INFO, iTunesMediaLibCategory, "") << "iTunes Export Failed for file: " << quotedPath(source);
        }
        // Results are keyed by path, so a source listed twice keeps one entry. After a successful
        // first copy, the second pass finds its own copy waiting with the same content and records
        // true.
        results[localPath(source)] = exported;
    }
    // Without an id no completion can have been stored, so none is posted.
    if (requestId.empty())
        return;
    CefRefPtr<iTunesMediaLib> self(this);
    // The completion runs as a separate, later task on the same export thread, not inside this
    // loop.
    Event::Dispatcher::post(
        exportThread(), Event::Task([self, requestId, results] { self->completeExport(requestId, results); }));
}

void iTunesMediaLib::completeExport(const StringImpl& requestId, const ExportResults& results)
{
    ExportCompletion completion;
    {
        std::lock_guard<Foundation::details::BaseLock<boost::mutex>> guard(m_completionsLock);
        // An id with no stored completion ends here: either none was stored, or an earlier export
        // with the same id already took it.
        const auto found = completions.find(requestId);
        if (found == completions.end())
            return;
        completion = std::move(found->second);
        completions.erase(found);
    }
    // The completion is called outside the lock and after its removal. It can therefore start
    // another export, which takes the same non-recursive boost::mutex, without deadlock, and each
    // stored completion runs at most once.
    completion(requestId, results);
}

bool exportCopyFile(const StringImpl& source, const StringImpl& destination)
{
    // CopyFileW is called with bFailIfExists FALSE, so this check is what keeps a waiting file
    // from being overwritten.
    if (pathExists(destination)) {
        KELVRA_LOG(Logging::WARNING, iTunesMediaLibCategory, "itunesExportCopyFailed") << destination << " already exists in itunes dir";
        return false;
    }
    if (CopyFileW(source.c_str(), destination.c_str(), FALSE))
        return true;
    // GetLastError is read straight after the failed CopyFileW, before any other call can change
    // it.
    KELVRA_LOG(Logging::WARNING, iTunesMediaLibCategory, "itunesExportWinCopyFailed")
            .field("errorCode", static_cast<quint32>(GetLastError()))
        << "Failure copying file: " << source << " to itunes export dir: " << destination;
    return false;
}

} // namespace Media
} // namespace Kelvra
