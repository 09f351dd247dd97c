// Boost.Serialization of the parental-controls entry: class version 0, the flag before the type. Every
// record that embeds an entry includes this header.
#pragma once

#include <boost/serialization/version.hpp>

#include "library/ParentalControlsEntry.h"
#include "native/Util/StringImplSerialization.h"

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& archive, Kelvra::Ovalo::ParentalControlsEntry& entry, const unsigned int)
{
    archive & entry.hasExplicitLanguage;
    archive & entry.type;
}

} // namespace serialization
} // namespace boost

BOOST_CLASS_VERSION(Kelvra::Ovalo::ParentalControlsEntry, 0)
