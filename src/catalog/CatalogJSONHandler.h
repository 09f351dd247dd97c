// Reader states of the catalog's records for the JSON reading model. The parental-controls state is
// also the reader of that record wherever another record carries it (tracks, station tiers).
#pragma once

#include "bridge/State.h"
#include "library/ParentalControlsEntry.h"

namespace Kelvra {
namespace Ovalo {
namespace JSON {

// "__type" and "hasExplicitLanguage", as text; every end of the object is accepted.
class ParentalControlsEntryState : public JS::StringMapState<ParentalControlsEntry> {
public:
    explicit ParentalControlsEntryState(ParentalControlsEntry* entry)
        : StringMapState(entry)
    {
        addKey("__type", &entry->type);
        addKey("hasExplicitLanguage", &entry->hasExplicitLanguage);
    }
};

} // namespace JSON
} // namespace Ovalo
} // namespace Kelvra
