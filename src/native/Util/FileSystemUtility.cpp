/*
 * Helpers for checking folders and choosing file names. The writability probe creates a missing
 * folder only for the test and removes it again afterwards. The file also holds a check against
 * system folders, free-space queries, and a generator of short random names.
 */
#include "native/Util/FileSystemUtility.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>
#include <QUuid>

#include <vector>

#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "platform/win/WinFile.h"

namespace Kelvra {
namespace FileSystemUtility {

namespace {

const char* const fileSystemUtilityCategory = "FileSystemUtility";

// Removes the folder and then each parent that became empty, up to the first one that existed.
void removeCreatedFolder(const QString& folder, const QString& firstExisting)
{
    QString path = QDir::cleanPath(folder);
    // rmdir fails on a folder that is not empty, which stops the climb before any folder holding
    // other content is touched.
    while (path != firstExisting && QDir().rmdir(path)) {
        const QString parent = QFileInfo(path).path();
        // At a root the parent equals the path, which ends the loop.
        if (parent == path)
            break;
        path = parent;
    }
}

QString firstExistingAncestor(const QString& folder)
{
    QString path = QDir::cleanPath(QDir(folder).absolutePath());
    // Climbs until a folder exists; a missing root is returned as it is.
    while (!QDir(path).exists()) {
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    return path;
}

QChar base36Digit(int value)
{
    // Expects a value below 36; 35 gives 'z'.
    return QString::number(value, 36).at(0);
}

} // namespace

bool DirectoryIsWritable(const QString& folder)
{
    // System folders are reported as not writable without probing.
    if (IsSystemPath(folder))
        return false;
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    QString created;
    QString existingAncestor;
    if (!QDir(absolute).exists()) {
        KELVRA_LOG(Logging::INFO, fileSystemUtilityCategory, "directoryNotWritableDueToNotFound") << "Path: " << absolute;
        // Found before mkpath runs, so the cleanup stops at the folder that already existed.
        existingAncestor = firstExistingAncestor(absolute);
        if (!QDir().mkpath(absolute))
            return false;
        created = absolute;
    }
    // A UUID name keeps the probe from colliding with an existing file.
    QFile probe(QDir(absolute).filePath(QUuid::createUuid().toString()));
    const bool writable = probe.open(QIODevice::ReadWrite);
    if (!writable) {
        KELVRA_LOG(Logging::INFO, fileSystemUtilityCategory, "directoryNotWritable").field("error", probe.errorString())
            << "Path: " << QFileInfo(probe.fileName()).absoluteFilePath();
    }
    probe.close();
    // The probe is removed whether or not it could be opened.
    probe.remove();
    if (!created.isEmpty())
        removeCreatedFolder(created, existingAncestor);
    return writable;
}

bool IsSystemPath(const QString& path)
{
    // Built once, on the first call, and reused afterwards; the check is a plain case-sensitive
    // prefix match.
    static const QStringList prefixes{
        Storage::getAppDataRoot(), QString::fromStdString(WinStandIn::programFilesDirectory()), WindowsDirectory()};
    for (const QString& prefix : prefixes) {
        if (!prefix.isEmpty() && path.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

QString WindowsDirectory()
{
    std::vector<WCHAR> buffer(32767);
    const UINT length = GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // Zero means failure, and a length not below the buffer size means the path did not fit.
    if (length == 0 || length >= buffer.size())
        return QString::fromStdString(WinStandIn::systemRoot() + "usr/");
    return QString::fromUtf16(buffer.data(), static_cast<int>(length));
}

std::uint64_t FreeDiskSpaceMB(const QString& path)
{
    // absolutePath gives the folder that contains path, not path itself.
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    const std::u16string wide = folder.toStdU16String();
    ULONGLONG freeToCaller = 0;
    // A failed query returns all bits set, so HasEnoughDiskSpace then answers true.
    if (!GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, nullptr, nullptr))
        return UINT64_MAX;
    // Shifting right by 20 gives whole mebibytes, rounded down.
    return freeToCaller >> 20;
}

bool HasEnoughDiskSpace(const QString& path, std::uint64_t bytes)
{
    // Both sides are in whole mebibytes. A need of 1572864 bytes becomes 1, so 1 MiB free is
    // enough.
    return FreeDiskSpaceMB(path) >= (bytes >> 20);
}

QString UniqueFileName(const QString& folder, const QString& extension)
{
    // The last four base-36 digits of the millisecond clock, shared by all ten candidates.
    const QString timeText = QString::number(QDateTime::currentMSecsSinceEpoch(), 36).right(4);
    const QDir dir(folder);
    QString found;
    int tries = 1;
    for (; tries <= 10; ++tries) {
        // Each try puts two random base-36 digits in front, giving a six-character name plus the
        // extension.
        QString name = QString(base36Digit(QRandomGenerator::global()->bounded(36)))
            + base36Digit(QRandomGenerator::global()->bounded(36)) + timeText;
        if (!extension.isEmpty())
            name += "." + extension;
        const QString candidate = dir.filePath(name);
        KELVRA_LOG(Logging::DEBUG, fileSystemUtilityCategory, "") << "name " << candidate << " tries " << tries;
        // The name is only checked, not created, so it is known to be free at this moment only.
        if (!QFileInfo::exists(candidate)) {
            found = candidate;
            break;
        }
    }
    // tries is 11 when all ten candidates existed, and found is then an empty string.
    KELVRA_LOG(Logging::INFO, fileSystemUtilityCategory, "downloadFileCreateNumTries").field("count", tries);
    return found;
}

} // namespace FileSystemUtility
} // namespace Kelvra
