// The parental-control information of a catalog item: whether it contains explicit language, as the
// service sends it. Its archive form is in ParentalControlsEntryArchive.h.
#pragma once

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Ovalo {

struct ParentalControlsEntry {
    // The type name the service gives the object ("__type").
    Foundation::StringImpl type;
    // "true" when the item contains explicit language; empty when the service did not say.
    Foundation::StringImpl hasExplicitLanguage;

    bool operator==(const ParentalControlsEntry& other) const
    {
        return type == other.type && hasExplicitLanguage == other.hasExplicitLanguage;
    }
    bool operator!=(const ParentalControlsEntry& other) const { return !(*this == other); }
};

} // namespace Ovalo
} // namespace Kelvra
