#include "native/Util/StorageLocations.h"

#include <QDir>
#include <QStandardPaths>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Storage {

namespace {

struct Locations {
    QString appDataRoot, data, artworkCache, lyricsCache, library, localStorage, logs, appCache, crashReports, download,
        streamingCache, searchIndex, libraryDump, updater, userData, iTunes, music, oldIpc;
};

Locations& locations()
{
    static Locations paths;
    return paths;
}

QString child(const QString& parent, const QString& name)
{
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
    if (QDir(legacy).exists()) {
        p.music = legacy;
        KELVRA_LOG(Logging::WARNING, "KelvraStorage", "usingOldUruduDirectory").field("oldDirectory", legacy);
    } else {
        p.music = musicLocation.absoluteFilePath("Orvane Music");
        KELVRA_LOG(Logging::WARNING, "KelvraStorage", "rebrandToNewMusicDirectory").field("newDirectory", p.music);
    }
}

bool createFolder(const QString& path)
{
    return QDir().mkpath(path) && QDir(path).exists();
}

struct RequiredFolder {
    QString Locations::*path;
    const char* failureEvent;
    bool required;
};

const RequiredFolder requiredFolders[] = {
    {&Locations::data, "CouldNotCreateDataDirectory", true},
    {&Locations::artworkCache, "CouldNotCreateArtworkCacheDirectory", true},
    {&Locations::lyricsCache, "CouldNotCreateLyricsCacheDirectory", true},
    {&Locations::library, "CouldNotCreateLibraryDirectory", false},
    {&Locations::localStorage, "CouldNotCreateLocalStorageDirectory", true},
    {&Locations::logs, "CouldNotCreateLogsDirectory", true},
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
    for (const RequiredFolder& folder : requiredFolders) {
        if (createFolder(p.*folder.path))
            continue;
        KELVRA_LOG(Logging::ERROR, "KelvraStorage", folder.failureEvent);
        if (folder.required)
            return false;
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
    return locations().music;
}

} // namespace Storage
} // namespace Kelvra
