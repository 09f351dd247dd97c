// Store records written as an older or a damaged writer left them: any class version, and entries with
// any kind index, each a text or an unsigned value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/serialization/level.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

template <unsigned Version> struct RawRecord {
    struct Entry {
        std::string key;
        int kind;
        std::string text;
        std::uint32_t number;
    };
    std::string id;
    std::vector<Entry> entries;

    template <class Archive> void serialize(Archive& archive, const unsigned int)
    {
        const std::uint8_t tracking = 0;
        const std::uint32_t classVersion = 0;
        const std::uint64_t count = entries.size();
        const std::uint32_t itemVersion = 0;
        // The map's class header, its count and item version; the pair's and the value union's class
        // headers come once, before their first use.
        archive << id << tracking << classVersion << count << itemVersion;
        bool first = true;
        for (const Entry& entry : entries) {
            if (first)
                archive << tracking << classVersion;
            archive << entry.key;
            if (first)
                archive << tracking << classVersion;
            first = false;
            archive << entry.kind;
            if (entry.kind == 0)
                archive << entry.text;
            else
                archive << entry.number;
        }
    }
};

namespace boost {
namespace serialization {
template <unsigned V> struct version<RawRecord<V>> {
    typedef mpl::int_<V> type;
    typedef mpl::integral_c_tag tag;
    BOOST_STATIC_CONSTANT(int, value = V);
};
} // namespace serialization
} // namespace boost
