/*
 * Reads, writes and checks fixture files byte for byte, throwing std::runtime_error when a file
 * cannot be opened or written.
 */
#include "support/Fixtures.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TestSupport {

std::string readFile(const std::string& path)
{
    // Binary mode keeps line endings exactly as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read fixture " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, so no folder is created.
    if (!parent.empty())
        boost::filesystem::create_directories(parent);
    // Truncation replaces any earlier content entirely.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot write fixture " + path);
}

bool fileExists(const std::string& path)
{
    return boost::filesystem::exists(path);
}

} // namespace TestSupport
