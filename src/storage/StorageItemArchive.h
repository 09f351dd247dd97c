// The archive form of a stored item: a Boost binary archive with its standard header, then the object.
#pragma once

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream_buffer.hpp>

#include "storage/StorageKey.h"

namespace Kelvra {

// The archives work on the stream buffers directly and without a locale of their own: binary
// archives of char bytes convert nothing, so the bytes are the same.
template <typename T> void StorageItem::saveObject(const T& object)
{
    m_data.clear();
    boost::iostreams::stream_buffer<boost::iostreams::back_insert_device<std::vector<char>>> out(m_data);
    {
        boost::archive::binary_oarchive archive(out, boost::archive::no_codecvt);
        archive << object;
    }
    out.pubsync();
}

template <typename T> void StorageItem::loadObject(T& object) const
{
    if (m_data.empty())
        return;
    boost::iostreams::stream_buffer<boost::iostreams::array_source> in(m_data.data(), m_data.size());
    boost::archive::binary_iarchive archive(in, boost::archive::no_codecvt);
    archive >> object;
}

} // namespace Kelvra
