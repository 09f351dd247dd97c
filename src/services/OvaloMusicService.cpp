/*
 * Builds the free-trial offer query for the store's offer handler and turns its answer into the
 * customer information's trial-eligibility flag. requestTrialOffers posts a JSON body that names
 * the current marketplace and asks for every free-trial plan. The answer arrives through the
 * response client passed to the constructor. Its owner can then check it with
 * isValidTrialOffersResponse and store it with applyTrialOffersResponse. Both read the same path
 * through offerList, so a body that one accepts is accepted by the other.
 */
#include "services/OvaloMusicService.h"

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "native/Util/Deployment.h"
#include "services/BaseService.h"
#include "services/CustomerInfo.h"

namespace Kelvra {

namespace {

const char16_t* const handlerName = u"ovaloOffers";

// The handler route under the deployment's compartment, as "/hoxley/compartments/<id>/handlers/";
// buildHandlerUrl then adds the handler name.
Foundation::StringImpl handlerPath()
{
    return u"/hoxley/compartments/" + Foundation::StringImpl(Deployment::handlerCompartmentId()) + u"/handlers/";
}

std::string currentMarketplaceId()
{
    // The marketplace id is read under the customer information's own lock, which is released when
    // this returns.
    CustomerInfo& info = CustomerInfo::instance();
    Foundation::details::ScopedLock guard(info.lock());
    return CustomerInfo::getMarketplaceId();
}

std::string trialOffersBody()
{
    rapidjson::StringBuffer buffer;
    ServiceJSONWriter writer(buffer);
    // The id is read before the writer starts, so that lock is not held while the body is built.
    // The result is
    // {"marketplaceId":id,"offerFilterList":[{"filterId":"kelvra_filter","filterStrategy":"ALL_OFFERS","planPropertyMap":{"PLAN_PAYMENT_CLASS":"FREE_TRIAL"},"benefitList":[]}]}.
    const std::string marketplaceId = currentMarketplaceId();
    writer.StartObject();
    writer.Key("marketplaceId");
    writer.String(marketplaceId.c_str(), static_cast<rapidjson::SizeType>(marketplaceId.size()));
    writer.Key("offerFilterList");
    writer.StartArray();
    writer.StartObject();
    writer.Key("filterId");
    writer.String("kelvra_filter");
    writer.Key("filterStrategy");
    writer.String("ALL_OFFERS");
    writer.Key("planPropertyMap");
    writer.StartObject();
    writer.Key("PLAN_PAYMENT_CLASS");
    writer.String("FREE_TRIAL");
    writer.EndObject();
    writer.Key("benefitList");
    writer.StartArray();
    writer.EndArray();
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Walks body.filterResponseList[0].offerInformationResponseList and returns that array. It returns
// null when a step is missing or has the wrong type, or when the response list is empty. Filter
// responses after the first are never looked at.
const rapidjson::Value* offerList(const rapidjson::Value& body)
{
    if (!body.IsObject())
        return nullptr;
    const auto responses = body.FindMember("filterResponseList");
    if (responses == body.MemberEnd() || !responses->value.IsArray() || responses->value.Empty())
        return nullptr;
    const rapidjson::Value& first = responses->value[0];
    if (!first.IsObject())
        return nullptr;
    const auto offers = first.FindMember("offerInformationResponseList");
    if (offers == first.MemberEnd() || !offers->value.IsArray())
        return nullptr;
    return &offers->value;
}

} // namespace

OvaloMusicService::OvaloMusicService(CefRefPtr<HoxleyResponseClient> responseClient)
    : Hoxley(std::move(responseClient))
{
}

Foundation::StringImpl OvaloMusicService::requestTrialOffers()
{
    // The returned id is the one makeRequest fills in; the answer comes later through the response
    // client.
    CefRefPtr<CefRequest> request = createCefRequest(buildHandlerUrl(handlerPath(), handlerName), 0, "POST");
    setRequestBody(request, trialOffersBody());
    Foundation::StringImpl requestId;
    makeRequest(requestId, request, handlerName);
    return requestId;
}

bool OvaloMusicService::isValidTrialOffersResponse(const rapidjson::Value& body)
{
    return offerList(body) != nullptr;
}

bool OvaloMusicService::applyTrialOffersResponse(const rapidjson::Value& body)
{
    const rapidjson::Value* offers = offerList(body);
    if (!offers)
        return false;
    // An empty offer array is still a valid answer and stores false:
    // {"filterResponseList":[{"offerInformationResponseList":[]}]} makes the customer not
    // eligible.
    CustomerInfo::setOvaloTrialEligibility(!offers->Empty());
    CustomerInfo::commitChanges();
    return true;
}

} // namespace Kelvra
