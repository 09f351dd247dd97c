// A radio station as the stations pages, the recently played lists and the artist page show it, and
// its reader states for the JSON reading model. Flags are kept as the service's texts ("true",
// "false", or empty when absent); a station is read only when it has both its key and its title.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <rapidjson/fwd.h>

#include "bridge/State.h"
#include "library/ParentalControlsEntry.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Stations {

struct SubscriptionTierDetails {
    Ovalo::ParentalControlsEntry parentalControls;
};

// At most the tiers "MUSIC_SUBSCRIPTION" and "OVALO".
using SubscriptionTierMap = std::map<Foundation::StringImpl, SubscriptionTierDetails>;

struct StationItem {
    Foundation::StringImpl stationKey;
    Foundation::StringImpl stationTitle;
    Foundation::StringImpl seedId;
    Foundation::StringImpl stationImageUrl;
    Foundation::StringImpl cleanExplicit;
    // Filled by "isOvalo" and by "isTamrikItem"; the later one in the document wins.
    Foundation::StringImpl isOvalo;
    Foundation::StringImpl isMusicSubscription;
    // Not read from the service's station JSON.
    std::int32_t popularity = 0;
    SubscriptionTierMap subscriptionTierToDetails;
};

class StationState : public JS::StringMapState<StationItem> {
public:
    explicit StationState(StationItem* item);

    std::shared_ptr<JS::State> startObject() override;
    // Refuses a station without its key or its title.
    bool endObject(std::size_t) override;
};

class SubscriptionTierToDetailsState : public JS::ObjectState<SubscriptionTierMap> {
public:
    using ObjectState::ObjectState;

    std::shared_ptr<JS::State> startObject() override;
};

class SubscriptionTierDetailsState : public JS::StringMapState<SubscriptionTierDetails> {
public:
    using StringMapState::StringMapState;

    std::shared_ptr<JS::State> startObject() override;
};

// Walks the parsed document into the item; true when the whole walk was accepted. The item keeps what
// was read either way.
bool readStationItem(const rapidjson::Document& document, StationItem& item);

} // namespace Stations
} // namespace Kelvra
