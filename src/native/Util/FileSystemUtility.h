// Folders chosen by the user, free disk space and free file names. Nothing here throws.
#pragma once

#include <cstdint>

#include <QString>

namespace Kelvra {
namespace FileSystemUtility {

// False for system folders; a missing folder is created for the probe and removed again.
bool DirectoryIsWritable(const QString& folder);
// The path begins with the application folder, the programs folder or the Windows folder (exact prefix).
bool IsSystemPath(const QString& path);
QString WindowsDirectory();
// Free MiB for the calling user on the volume holding the path; all bits set when the query fails.
std::uint64_t FreeDiskSpaceMB(const QString& path);
bool HasEnoughDiskSpace(const QString& path, std::uint64_t bytes);
// A free path in the folder (the name only is chosen), or a null string after ten taken candidates.
QString UniqueFileName(const QString& folder, const QString& extension);

} // namespace FileSystemUtility
} // namespace Kelvra
