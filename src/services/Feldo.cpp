/*
 * Sends the remote-configuration query. queryConfiguration writes the three caller texts into one
 * JSON object, posts it signed to the marketplace's configuration URL and returns the request id.
 * ResponseClient then hands the answer to OnFeldoResponse or OnFeldoError under that same id.
 */
#include "services/Feldo.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "services/MarketplaceSettings.h"

namespace Kelvra {
namespace Feldo {

namespace {

// Sent as the target header, while apiName names the signed request.
const char* const target = "RemoteConfigurationDistributionService.QueryConfiguration";
const char* const apiName = "getRemoteConfig";
constexpr int feldoUrl = 16;

} // namespace

// Passes the id through as it is, without the UTF-8 conversion the customer-service client
// applies.
void ResponseClient::onServiceResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
    OnFeldoResponse(requestId, document, httpStatus);
}

void ResponseClient::onServiceError(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    OnFeldoError(requestId, document, errorCode, httpStatus);
}

Service::Service(CefRefPtr<ResponseClient> responseClient)
    : BaseService(responseClient)
{
}

Foundation::StringImpl Service::queryConfiguration(
    const std::string& appConfigId, const std::string& clientAttributes, const std::string& lastSeenEntityTag)
{
    rapidjson::StringBuffer buffer;
    ServiceJSONWriter writer(buffer);
    writer.StartObject();
    // Written in this fixed order; each member is written on every call.
    writeServiceMember(writer, "appConfigId", appConfigId);
    writeServiceMember(writer, "clientAttributes", clientAttributes);
    writeServiceMember(writer, "lastSeenEntityTag", lastSeenEntityTag);
    writer.EndObject();

    // Passes an empty path and no parameters, so the URL is built from the configured base alone.
    const CefString url
        = buildRequestUrl(CefString(MarketplaceSettings::getUrl(feldoUrl)), CefString(), CefString(), nullptr);
    CefRefPtr<CefRequest> request = createCefRequest(url, 0, "POST");
    setRequestBody(request, std::string(buffer.GetString(), buffer.GetSize()));
    setStandardServiceHeaders(request, target);
    Foundation::StringImpl requestId;
    makeSignedRequest(requestId, request, apiName);
    return requestId;
}

} // namespace Feldo
} // namespace Kelvra
