// The archive form of a stored item: a Boost binary archive with its standard header, then the object.
#pragma once

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream.hpp>

#include "storage/StorageKey.h"

namespace Kelvra {

template <typename T> void StorageItem::saveObject(const T& object)
{
    m_data.clear();
    boost::iostreams::stream<boost::iostreams::back_insert_device<std::vector<char>>> out(m_data);
    {
        boost::archive::binary_oarchive archive(out);
        archive << object;
    }
    out.flush();
}

template <typename T> void StorageItem::loadObject(T& object) const
{
    if (m_data.empty())
        return;
    boost::iostreams::stream<boost::iostreams::array_source> in(m_data.data(), m_data.size());
    boost::archive::binary_iarchive archive(in);
    archive >> object;
}

} // namespace Kelvra
