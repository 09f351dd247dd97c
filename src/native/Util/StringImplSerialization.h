// Boost.Serialization of Foundation::StringImpl for every record that stores wide texts: an object of
// class version 0 whose body is the count of UTF-16 code units (32-bit) and then the units (16-bit each).
//
//   #include "native/Util/StringImplSerialization.h"
//   archive & record.name; // a Foundation::StringImpl
//
// Include it wherever a StringImpl is archived, so that every archive agrees on the form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include "native/Util/StringImpl.h"

namespace boost {
namespace serialization {

template <class Archive> void save(Archive& archive, const Foundation::StringImpl& text, const unsigned int)
{
    const std::uint32_t count = static_cast<std::uint32_t>(text.size());
    archive << count;
    if (count == 0)
        return;
    std::vector<std::uint16_t> units(text.begin(), text.begin() + count);
    archive << boost::serialization::make_array(units.data(), units.size());
}

template <class Archive> void load(Archive& archive, Foundation::StringImpl& text, const unsigned int)
{
    std::uint32_t count = 0;
    archive >> count;
    Foundation::StringImpl read;
    // In pieces, so that a damaged count fails at the end of the data instead of allocating it all first.
    constexpr std::uint32_t piece = 64 * 1024;
    std::vector<std::uint16_t> units;
    for (std::uint32_t done = 0; done < count;) {
        units.resize(std::min(piece, count - done));
        archive >> boost::serialization::make_array(units.data(), units.size());
        read.append(units.begin(), units.end());
        done += static_cast<std::uint32_t>(units.size());
    }
    text.swap(read);
}

template <class Archive> void serialize(Archive& archive, Foundation::StringImpl& text, const unsigned int version)
{
    boost::serialization::split_free(archive, text, version);
}

} // namespace serialization
} // namespace boost

BOOST_CLASS_IMPLEMENTATION(Foundation::StringImpl, boost::serialization::object_class_info)
BOOST_CLASS_TRACKING(Foundation::StringImpl, boost::serialization::track_never)
BOOST_CLASS_VERSION(Foundation::StringImpl, 0)
