// The per-user folder tree, decided and created once at start-up; the getters return copies
// (empty before InitStorageLocations has run).
#pragma once

#include <QString>

namespace Kelvra {
namespace Storage {

bool InitStorageLocations();

QString getAppDataRoot();
QString getDataDirectory();
QString getArtworkCacheDirectory();
QString getLyricsCacheDirectory();
QString getLibraryDirectory();
QString getLocalStorageDirectory();
QString getLogsDirectory();
QString getAppCacheDirectory();
QString getDownloadDirectory();
QString getStreamingCacheDirectory();
QString getSearchIndexDirectory();
QString getLibraryDumpDirectory();
QString getUpdaterDirectory();
QString getUserDataDirectory();
// "User Data/Crashpad/reports": where the browser engine's crash handler leaves its dumps.
QString getCrashReportsDirectory();
QString getITunesDirectory();
QString getMusicDirectory();

} // namespace Storage
} // namespace Kelvra
