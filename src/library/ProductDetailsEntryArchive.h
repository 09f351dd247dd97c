// Boost.Serialization of the product details: class version 1; the first six texts, then, from
// version 1, the copyright.
#pragma once

#include <boost/serialization/version.hpp>

#include "library/ProductDetailsEntry.h"
#include "native/Util/StringImplSerialization.h"

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& archive, Kelvra::Ovalo::ProductDetailsEntry& entry, const unsigned int version)
{
    archive & entry.label;
    archive & entry.merchantId;
    archive & entry.merchantName;
    archive & entry.primaryGenreName;
    archive & entry.primaryGenre;
    archive & entry.sellerOfRecordId;
    if (version >= 1)
        archive & entry.copyright;
}

} // namespace serialization
} // namespace boost

BOOST_CLASS_VERSION(Kelvra::Ovalo::ProductDetailsEntry, 1)
