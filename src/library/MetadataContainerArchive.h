// The record of a property store: class version 2; the id, then the values in key order, each its kind
// index and the value. Included by the code that reads or writes store records.
#pragma once

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "library/MetadataContainer.h"
#include "library/ParentalControlsEntryArchive.h"

namespace Kelvra {
namespace Records {

template <class Archive> struct ValueWriter : boost::static_visitor<void> {
    Archive& archive;
    explicit ValueWriter(Archive& a)
        : archive(a)
    {
    }
    template <typename T> void operator()(const T& value) const { archive << value; }
    void operator()(const MetadataContainer::LegacyUnsigned& value) const { archive << value.value; }
};

template <typename T, class Archive> MetadataContainer::Value readValue(Archive& archive)
{
    T value{};
    archive >> value;
    return MetadataContainer::Value(value);
}

} // namespace Records
} // namespace Kelvra

namespace boost {
namespace serialization {

template <class Archive> void save(Archive& archive, const MetadataContainer::Value& value, const unsigned int)
{
    const int which = value.which();
    archive << which;
    boost::apply_visitor(Kelvra::Records::ValueWriter<Archive>(archive), value);
}

template <class Archive> void load(Archive& archive, MetadataContainer::Value& value, const unsigned int)
{
    using namespace Kelvra::Records;
    int which = 0;
    archive >> which;
    switch (which) {
    case 0: value = readValue<std::string>(archive); break;
    case 1: value = readValue<bool>(archive); break;
    case 2: value = readValue<short>(archive); break;
    case 3: value = readValue<unsigned short>(archive); break;
    case 4: value = readValue<std::int32_t>(archive); break;
    // Both unsigned kinds are held as the second one.
    case 5:
    case 6: value = readValue<std::uint32_t>(archive); break;
    case 7: value = readValue<MetadataContainer::PairList>(archive); break;
    case 8: value = readValue<std::int64_t>(archive); break;
    case 9: value = readValue<MetadataContainer::TextSet>(archive); break;
    case 10: value = readValue<Kelvra::Upload::UploadStatus>(archive); break;
    case 11: value = readValue<Kelvra::Ovalo::ParentalControlsEntry>(archive); break;
    default: throw boost::archive::archive_exception(boost::archive::archive_exception::unsupported_version);
    }
}

template <class Archive> void serialize(Archive& archive, MetadataContainer::Value& value, const unsigned int version)
{
    boost::serialization::split_free(archive, value, version);
}

} // namespace serialization
} // namespace boost

BOOST_CLASS_VERSION(MetadataContainer, 2)

template <class Archive> void MetadataContainer::save(Archive& archive, const unsigned int) const
{
    archive << m_id;
    archive << m_values;
}

template <class Archive> void MetadataContainer::load(Archive& archive, const unsigned int version)
{
    archive >> m_id;
    m_version = version;
    archive >> m_values;
}

template <class Archive> void MetadataContainer::serialize(Archive& archive, const unsigned int version)
{
    boost::serialization::split_member(archive, *this, version);
}
