// Records of the library's key-value store: a Boost binary archive with its standard header, holding one
// object. Only the .cpp files that store records include this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream.hpp>

#include "storage/StorageItemArchive.h"
#include "storage/ValueStorage.h"

namespace Kelvra {
namespace Records {

template <typename T> std::vector<char> toBytes(const T& object)
{
    std::vector<char> bytes;
    {
        boost::iostreams::stream<boost::iostreams::back_insert_device<std::vector<char>>> out(bytes);
        {
            boost::archive::binary_oarchive archive(out);
            archive << object;
        }
        out.flush();
    }
    return bytes;
}

// Throws the archive's exceptions; what was read before an error stays in the object. Read as stored
// items are, so that a damaged length or count is refused before it is allocated.
template <typename T> void fromBytes(const char* data, std::size_t size, T& object)
{
    StorageItemIArchive archive(data, size);
    archive >> object;
}

template <typename T> void fromBytes(const std::vector<char>& bytes, T& object)
{
    fromBytes(bytes.data(), bytes.size(), object);
}

// False for a record that cannot be read; what was read before the damage stays in the object.
template <typename T> bool readBytes(const char* data, std::size_t size, T& object)
{
    try {
        fromBytes(data, size, object);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// False for a missing key and for a record that cannot be read.
template <typename T> bool read(ValueStorage& storage, const std::string& key, T& object)
{
    std::vector<char> bytes;
    return storage.readBuf(key, bytes) && readBytes(bytes.data(), bytes.size(), object);
}

// False when the record cannot be built or the database write fails.
template <typename T> bool write(ValueStorage& storage, const std::string& key, const T& object)
{
    std::vector<char> bytes;
    try {
        bytes = toBytes(object);
    } catch (const std::exception&) {
        return false;
    }
    return storage.writeBuf(key, bytes);
}

} // namespace Records
} // namespace Kelvra
