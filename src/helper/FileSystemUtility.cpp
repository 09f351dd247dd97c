/*
 * Prunes a folder's regular files, oldest first, until a file count or a byte total is within its
 * limit. Both entry points scan the folder once into a FolderStatistics holding the count, the
 * total size and an age-ordered multimap. They then walk that map from the oldest file and delete
 * through deleteFile, which turns a refused deletion into a logged false. Exceptions from the scan
 * or from reading sizes are caught and logged at the entry point.
 */
#include "helper/FileSystemUtility.h"

#include <ctime>
#include <map>

#include <boost/filesystem.hpp>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"

namespace Kelvra {
namespace FileSystemUtility {

namespace {

namespace fs = boost::filesystem;

constexpr const char* fileSystemUtilityCategory = "FileSystemUtility";

struct FolderStatistics {
    std::uint32_t fileCount = 0;
    std::uint64_t totalBytes = 0;
    // Oldest first; equal times keep the order of the listing.
    std::multimap<std::int64_t, fs::path> filesByAge;
};

FolderStatistics scanFolder(const fs::path& folder)
{
    FolderStatistics statistics;
    // A missing or unreadable folder throws here, and the entry point's catch logs it before
    // anything is deleted.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!fs::is_regular_file(entry.status()))
            continue;
        ++statistics.fileCount;
        statistics.totalBytes += fs::file_size(entry.path());
        // Keyed by the write time as a time_t in seconds, so files written within the same second
        // keep their listing order.
        statistics.filesByAge.emplace(static_cast<std::int64_t>(fs::last_write_time(entry.path())), entry.path());
    }
    return statistics;
}

bool deleteFile(const fs::path& path)
{
    try {
        // CI runs as root, where permissions cannot refuse a deletion: the stand-in's fault switch can.
        if (WinStandIn::takeFault("DeleteFileW") != 0)
            throw fs::filesystem_error("boost::filesystem::remove", path,
                boost::system::errc::make_error_code(boost::system::errc::permission_denied));
        // fs::remove returns false when the path no longer exists, for example a file removed by
        // something else after the scan.
        return fs::remove(path);
    } catch (const std::exception& error) {
        KELVRA_LOG_IN(QStringLiteral("`anonymous-namespace'::deleteFile"), Logging::ERROR, fileSystemUtilityCategory,
            "ExceptionDeletingFile")
            << "Exception: " << error.what();
        return false;
    }
}

} // namespace

void deleteOldestFilesByCount(const Foundation::StringImpl& folder, std::uint32_t maximum)
{
    try {
        const FolderStatistics statistics = scanFolder(fs::path(Foundation::toUtf8(folder)));
        if (statistics.fileCount <= maximum)
            return;
        // For example, 12 files with a maximum of 10 remove the two oldest; the counter drops on
        // every attempt, so a file that refuses deletion is not made up by a newer one.
        std::uint32_t toDelete = statistics.fileCount - maximum;
        for (auto file = statistics.filesByAge.begin(); file != statistics.filesByAge.end() && toDelete > 0;
             ++file, --toDelete)
            deleteFile(file->second);
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, fileSystemUtilityCategory, "ExceptionDeletingOldestFilesByCount") << "Exception: " << error.what();
    }
}

void deleteOldestFilesBySize(const Foundation::StringImpl& folder, std::uint64_t maximum)
{
    try {
        const FolderStatistics statistics = scanFolder(fs::path(Foundation::toUtf8(folder)));
        if (statistics.totalBytes <= maximum)
            return;
        // For example, 100 MB against a maximum of 70 MB leaves an excess of 30 MB; files of 20 MB
        // and 15 MB go, the second clearing the excess, and the folder ends at 65 MB.
        std::uint64_t excess = statistics.totalBytes - maximum;
        for (auto file = statistics.filesByAge.begin(); file != statistics.filesByAge.end() && excess != 0; ++file) {
            // Sizes are read again here, so a file counts at its current size; a file gone since
            // the scan makes file_size throw, which ends the loop through the outer catch.
            const std::uint64_t size = fs::file_size(file->second);
            // A file larger than the rest of the excess clears it to zero instead of wrapping the
            // unsigned value.
            excess = size <= excess ? excess - size : 0;
            deleteFile(file->second); // a file that stays still counts as handled
        }
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, fileSystemUtilityCategory, "ExceptionDeletingOldestFilesBySize") << "Exception: " << error.what();
    }
}

} // namespace FileSystemUtility
} // namespace Kelvra
