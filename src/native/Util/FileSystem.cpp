/*
 * Wraps Boost.Filesystem calls in their error_code forms, so failures come back as sentinel values
 * or false instead of exceptions.
 */
#include "native/Util/FileSystem.h"

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <algorithm>
#include <array>

namespace Foundation {
namespace FileSystem {

namespace fs = boost::filesystem;

bool exists(const fs::path& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A status that cannot be read counts as not existing.
    return !error && fs::exists(status);
}

bool isDirectory(const fs::path& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::is_directory(status);
}

bool isRegularFile(const fs::path& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::is_regular_file(status);
}

std::uint64_t fileSize(const fs::path& path)
{
    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? UINT64_MAX : static_cast<std::uint64_t>(size);
}

bool haveSameContent(const fs::path& first, const fs::path& second)
{
    if (!isRegularFile(first) || !isRegularFile(second))
        return false;
    const std::uint64_t size = fileSize(first);
    // Sizes are compared first, so files of different length are never opened.
    if (size == UINT64_MAX || size != fileSize(second))
        return false;
    fs::ifstream a(first, std::ios::binary);
    fs::ifstream b(second, std::ios::binary);
    if (!a || !b)
        return false;
    // Both files are read in 64 KiB blocks, and each pair of blocks is compared byte for byte.
    std::array<char, 65536> blockA;
    std::array<char, 65536> blockB;
    for (;;) {
        a.read(blockA.data(), blockA.size());
        b.read(blockB.data(), blockB.size());
        const std::streamsize count = a.gcount();
        // A block count that differs between the two files, or any differing byte, gives false.
        if (count != b.gcount() || !std::equal(blockA.begin(), blockA.begin() + count, blockB.begin()))
            return false;
        // A short block means a has reached its end. For two 100000-byte files, the second pass
        // reads 34464 bytes and a fails; the result is true only if a hit its end and b has no
        // byte left.
        if (count == 0 || !a)
            return a.eof() && !b.read(blockB.data(), 1);
    }
}

std::time_t lastWriteTime(const fs::path& path)
{
    boost::system::error_code error;
    const std::time_t time = fs::last_write_time(path, error);
    return error ? static_cast<std::time_t>(-1) : time;
}

bool remove(const fs::path& path)
{
    boost::system::error_code error;
    const bool removed = fs::remove(path, error);
    return !error && removed;
}

void rename(const fs::path& from, const fs::path& to)
{
    boost::system::error_code ignored;
    // Errors are discarded, so the caller learns nothing about a failure.
    fs::rename(from, to, ignored);
}

} // namespace FileSystem
} // namespace Foundation
