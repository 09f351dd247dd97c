/*
 * Reads a station's JSON into a StationItem through a chain of reader states. StationState fills
 * the flat string fields by key and hands the "subscriptionTierToDetails" object to
 * SubscriptionTierToDetailsState. That state opens one SubscriptionTierDetailsState for each of
 * the two tiers it knows, which in turn hands "parentalControls" to the parental-controls reader.
 * Every other nested object is read past through an ignoring state, so nothing of it is stored.
 */
#include "features/StationItem.h"

#include <rapidjson/document.h>

#include "bridge/StateHandler.h"
#include "catalog/CatalogJSONHandler.h"

namespace Kelvra {
namespace Stations {

StationState::StationState(StationItem* item)
    : StringMapState(item)
{
    addKey("stationKey", &item->stationKey);
    addKey("stationTitle", &item->stationTitle);
    addKey("seedId", &item->seedId);
    addKey("stationImageUrl", &item->stationImageUrl);
    addKey("cleanExplicit", &item->cleanExplicit);
    addKey("isOvalo", &item->isOvalo);
    addKey("isTamrikItem", &item->isOvalo);
    addKey("isMusicSubscription", &item->isMusicSubscription);
}

std::shared_ptr<JS::State> StationState::startObject()
{
    // Only this one key opens a nested reader; an object under any other key of the station is
    // skipped whole.
    if (m_currentKey == u"subscriptionTierToDetails")
        return std::make_shared<SubscriptionTierToDetailsState>(&m_target->subscriptionTierToDetails);
    return createIgnoringState();
}

bool StationState::endObject(std::size_t)
{
    // Runs when the station's object closes; false here makes readStationItem report the whole
    // read as refused.
    return !m_target->stationKey.empty() && !m_target->stationTitle.empty();
}

std::shared_ptr<JS::State> SubscriptionTierToDetailsState::startObject()
{
    if (m_currentKey != u"MUSIC_SUBSCRIPTION" && m_currentKey != u"OVALO")
        return createIgnoringState();
    // A tier read before keeps what it holds; the object is read over it.
    return std::make_shared<SubscriptionTierDetailsState>(&(*m_target)[m_currentKey]);
}

std::shared_ptr<JS::State> SubscriptionTierDetailsState::startObject()
{
    if (m_currentKey == u"parentalControls")
        return std::make_shared<Ovalo::JSON::ParentalControlsEntryState>(&m_target->parentalControls);
    return createIgnoringState();
}

bool readStationItem(const rapidjson::Document& document, StationItem& item)
{
    return JS::parseInto<StationState>(document, item);
}

} // namespace Stations
} // namespace Kelvra
