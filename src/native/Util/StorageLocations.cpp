/*
 * Decides the per-user folder paths from Qt's standard locations, keeps them in one function-local
 * static, and creates them at start-up. InitStorageLocations must run before the getters are
 * useful. It builds the paths, picks the music folder, makes the root, then walks requiredFolders
 * in order, creating each folder and, for the store and the log, proving it takes a file. A failed
 * required folder stops the walk with false, so the folders after it are not made; a failed
 * optional one is only logged.
 */
#include "native/Util/StorageLocations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/filesystem.hpp>

#include <QDir>
#include <QStandardPaths>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Storage {

namespace {

// One path per folder. requiredFolders names these members by pointer-to-member, so a folder that
// must be created needs both a field here and an entry there.
struct Locations {
    QString appDataRoot, data, artworkCache, lyricsCache, library, localStorage, logs, appCache, crashReports, download,
        streamingCache, searchIndex, libraryDump, updater, userData, iTunes, music, oldIpc;
};

Locations& locations()
{
    // Built on first use; every path is an empty QString until buildPaths fills it.
    static Locations paths;
    return paths;
}

QString child(const QString& parent, const QString& name)
{
    // Plain concatenation with '/', e.g. child("/home/u/.local/share", "Orvane Music") gives
    // "/home/u/.local/share/Orvane Music".
    return parent + QLatin1Char('/') + name;
}

void buildPaths(Locations& p)
{
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString musicLocation = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    p.appDataRoot = child(dataLocation, "Orvane Music");
    p.data = child(p.appDataRoot, "Data");
    p.artworkCache = child(p.data, "Artwork Cache");
    p.lyricsCache = child(p.data, "Tolvin Cache");
    p.library = child(p.data, "Library");
    p.localStorage = child(p.data, "Local Storage");
    p.logs = child(p.appDataRoot, "Logs");
    p.appCache = child(p.data, "App Cache");
    p.userData = child(p.appDataRoot, "User Data");
    // Two levels below User Data; create_directories later makes the Crashpad level too.
    p.crashReports = child(child(p.userData, "Crashpad"), "reports");
    p.download = child(p.data, "Download");
    p.streamingCache = child(p.data, "Streaming Cache");
    p.searchIndex = child(p.data, "Search Index Cache");
    p.libraryDump = child(p.appDataRoot, "LibraryDump");
    p.updater = child(p.appDataRoot, "Updater");
    p.iTunes = child(musicLocation, "iTunes");
    p.oldIpc = child(p.data, "Ipc");
}

// Older versions kept downloads in "Orvane MP3"; keep using it where it exists.
void chooseMusicFolder(Locations& p)
{
    const QDir musicLocation(QStandardPaths::writableLocation(QStandardPaths::MusicLocation));
    const QString legacy = musicLocation.absoluteFilePath("Orvane MP3");
    // The legacy folder is kept only if it exists now. Otherwise the new name is chosen, but it is
    // not created here.
    if (QDir(legacy).exists()) {
        p.music = legacy;
        KELVRA_LOG(Logging::WARNING, "KelvraStorage", "usingOldUruduDirectory").field("oldDirectory", legacy);
    } else {
        p.music = musicLocation.absoluteFilePath("Orvane Music");
        KELVRA_LOG(Logging::WARNING, "KelvraStorage", "rebrandToNewMusicDirectory").field("newDirectory", p.music);
    }
}

// The program's folders hold the user's account data and logs: a folder made here is owner-only.
// On failure the reason is the system's.
bool createFolder(const QString& path, std::string& reason)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    // An existing folder is accepted as it is, and its permissions are left untouched.
    if (fs::is_directory(path.toStdString(), error))
        return true;
    fs::create_directories(path.toStdString(), error);
    // Checked again so that success means a directory really stands at the path; otherwise the
    // error becomes not_a_directory.
    if (!error && !fs::is_directory(path.toStdString(), error))
        error = boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
    // Only the leaf gets owner_all (0700). Parents made by create_directories keep the default
    // mode, which is why the root is made first.
    if (!error)
        fs::permissions(path.toStdString(), fs::owner_all, error);
    // reason is overwritten on every call, success included, so callers go by the return value.
    reason = error.message();
    return !error;
}

// A folder the program must write to: made, and shown to take a file.
bool usableFolder(const QString& path, std::string& reason)
{
    if (!createFolder(path, reason))
        return false;
    // The process id keeps two running instances from using the same probe name.
    const std::string probe = path.toStdString() + "/.write-check-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The folder counts as usable only when the open, a one-byte write and fsync all succeed.
    // errno is read on the next line, before close and unlink can change it.
    const bool written = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    reason = written ? std::string() : std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());
    return written;
}

// Said on standard error too: without its folders the program may have no log to say it in.
void reportUnusableFolder(const QString& path, const std::string& reason)
{
    std::fprintf(stderr, "Orvane Music cannot use the folder %s: %s\n", path.toLocal8Bit().constData(), reason.c_str());
    KELVRA_LOG(Logging::ERROR, "KelvraStorage", "FolderUnusable")
        .field("folder", path)
        .field("reason", QString::fromStdString(reason));
}

struct RequiredFolder {
    // The Locations member holding this folder's path, read as p.*path.
    QString Locations::*path;
    const char* failureEvent;
    // When a required folder fails, InitStorageLocations returns false; when an optional one
    // fails, only its event is logged.
    bool required;
    bool mustTakeFiles = false; // written to at once: the store and the log
};

const RequiredFolder requiredFolders[] = {
    {&Locations::data, "CouldNotCreateDataDirectory", true},
    {&Locations::artworkCache, "CouldNotCreateArtworkCacheDirectory", true},
    {&Locations::lyricsCache, "CouldNotCreateLyricsCacheDirectory", true},
    {&Locations::library, "CouldNotCreateLibraryDirectory", false},
    {&Locations::localStorage, "CouldNotCreateLocalStorageDirectory", true, true},
    {&Locations::logs, "CouldNotCreateLogsDirectory", true, true},
    {&Locations::appCache, "CouldNotCreateAppCacheDirectory", true},
    {&Locations::crashReports, "CouldNotCreateCrashDumpDirectory", true},
    {&Locations::download, "CouldNotCreateTempDownloadDirectory", true},
    {&Locations::streamingCache, "CouldNotCreateStreamingCacheDirectory", true},
    {&Locations::searchIndex, "CouldNotCreateSearchIndexDirectory", true},
    {&Locations::libraryDump, "CouldNotCreateLibraryDumpDirectory", true},
};

} // namespace

bool InitStorageLocations()
{
    Locations& p = locations();
    buildPaths(p);
    chooseMusicFolder(p);
    std::string reason;
    // Made first, so that every folder below it is out of other users' reach however it is made.
    createFolder(p.appDataRoot, reason);
    for (const RequiredFolder& folder : requiredFolders) {
        const bool usable = folder.mustTakeFiles ? usableFolder(p.*folder.path, reason)
                                                 : createFolder(p.*folder.path, reason);
        if (usable)
            continue;
        // Every failure logs its own event, whether the folder is required or not.
        KELVRA_LOG(Logging::ERROR, "KelvraStorage", folder.failureEvent);
        if (folder.required) {
            reportUnusableFolder(p.*folder.path, reason);
            // Returns at the first required failure, so the later folders and the Ipc cleanup are
            // skipped.
            return false;
        }
    }
    if (QDir(p.oldIpc).exists())
        QDir().rmdir(p.oldIpc); // only when empty
    return true;
}

QString getAppDataRoot()
{
    return locations().appDataRoot;
}
QString getDataDirectory()
{
    return locations().data;
}
QString getArtworkCacheDirectory()
{
    return locations().artworkCache;
}
QString getLyricsCacheDirectory()
{
    return locations().lyricsCache;
}
QString getLibraryDirectory()
{
    return locations().library;
}
QString getLocalStorageDirectory()
{
    return locations().localStorage;
}
QString getLogsDirectory()
{
    return locations().logs;
}
QString getAppCacheDirectory()
{
    return locations().appCache;
}
QString getDownloadDirectory()
{
    return locations().download;
}
QString getStreamingCacheDirectory()
{
    return locations().streamingCache;
}
QString getSearchIndexDirectory()
{
    return locations().searchIndex;
}
QString getLibraryDumpDirectory()
{
    return locations().libraryDump;
}
QString getUpdaterDirectory()
{
    return locations().updater;
}
QString getUserDataDirectory()
{
    return locations().userData;
}

QString getCrashReportsDirectory()
{
    return locations().crashReports;
}
QString getITunesDirectory()
{
    return locations().iTunes;
}
QString getMusicDirectory()
{
    // Set by chooseMusicFolder and never created by this code.
    return locations().music;
}

} // namespace Storage
} // namespace Kelvra
