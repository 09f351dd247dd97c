// Questions about paths and simple changes; nothing here throws.
#pragma once

#include <cstdint>
#include <ctime>

namespace boost {
namespace filesystem {
class path;
}
} // namespace boost

namespace Foundation {
namespace FileSystem {

bool exists(const boost::filesystem::path& path);
bool isDirectory(const boost::filesystem::path& path);
bool isRegularFile(const boost::filesystem::path& path);
// All bits set on any error (missing, a folder).
std::uint64_t fileSize(const boost::filesystem::path& path);
// Two regular files of the same size with the same bytes; false when either cannot be read.
bool haveSameContent(const boost::filesystem::path& first, const boost::filesystem::path& second);
// Seconds since 1970; -1 on error.
std::time_t lastWriteTime(const boost::filesystem::path& path);
// A file or an empty folder; true when something was removed.
bool remove(const boost::filesystem::path& path);
// Replaces a file at the destination; errors are ignored.
void rename(const boost::filesystem::path& from, const boost::filesystem::path& to);

} // namespace FileSystem
} // namespace Foundation
