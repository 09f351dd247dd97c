/*
 * Turns prepared CEF requests into retried URL requests and tracks each one by its request id in
 * m_pendingRequests until OnRequestComplete or OnRequestError arrives. Both callbacks parse the
 * body as JSON, forward it to the response client, then report a metric and erase the entry. Free
 * helpers build request URLs and queries, write the customer and device members that start a
 * request body, set the post body with its Content-Length, and turn a request's outcome or a
 * service error type into pageLoaded metric names.
 */
#include "services/BaseService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "desktop/Internationalization.h"
#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/UrlEncode.h"
#include "platform/cef/CefParser.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "services/RetryPolicy.h"
#include "services/ServiceMetric.h"
#include "services/ServiceResponse.h"

namespace Kelvra {

namespace {

const char* const baseServiceCategory = "BaseService";

// The framework's URL-request flag of value 4.
constexpr int unsignedRequestFlags = 4;

// Decimal text as UTF-16, used in metric names such as "Failure_404".
Foundation::StringImpl numberText(int value)
{
    return Foundation::toWide(std::to_string(value));
}

// One metric per finished request: the code comes from requestResultCode and the transfer time in
// milliseconds is cast to 32 bits.
void reportRequestMetric(const std::string& apiName, CefRefPtr<URLRequest> request)
{
    reportPageLoadedMetric(Foundation::toWide(apiName), requestResultCode(request),
        static_cast<std::int32_t>(request->transferTimer().elapsedMs()));
}

} // namespace

// ---- building requests ----------------------------------------------------------------------------

CefString BaseService::buildRequestUrl(const CefString& baseUrl, const CefString& firstPath,
    const CefString& secondPath, CefRefPtr<CefDictionaryValue> parameters)
{
    CefURLParts parts;
    if (!baseUrl.empty()) {
        CefParseURL(baseUrl, parts);
        // When parsing yields no host, as for a bare host name without a scheme, the whole base is
        // used as the host.
        if (parts.host.empty())
            parts.host = baseUrl;
    } else {
        parts.host = CefString(Internationalization::instance().getCurrentDomain());
    }
    // Paths are joined raw after the base path, so callers supply their own slashes: base path
    // "/a" with "b" and "c" gives "/abc".
    if (!firstPath.empty() || !secondPath.empty())
        parts.path = CefString(parts.path.ToString16() + firstPath.ToString16() + secondPath.ToString16());
    if (parts.scheme.empty())
        parts.scheme = CefString("https");
    // The parsed whole would win over the parts.
    parts.spec = CefString();
    // A non-empty query replaces any query the base had; with no parameters the base's own query
    // is kept.
    const std::string query = buildQuery(parameters);
    if (!query.empty())
        parts.query = CefString(query);
    CefString url;
    CefCreateURL(parts, url);
    return url;
}

std::string BaseService::buildQuery(CefRefPtr<CefDictionaryValue> parameters)
{
    std::string query;
    CefDictionaryValue::KeyList keys;
    // A null dictionary, or one whose keys cannot be listed, gives an empty query.
    if (!parameters || !parameters->GetKeys(keys))
        return query;
    for (const CefString& key : keys) {
        if (!query.empty())
            query += '&';
        // Each value is read as a string; {a:"1", b:"2"} gives "a=1&b=2".
        query += key.ToString() + '=' + urlEncode(parameters->GetString(key).ToString());
    }
    return query;
}

namespace {

// A copy of the customer fields that writeStandardData needs, so the checks and the values written
// agree.
struct StandardCustomer {
    std::string customerId;
    std::string marketplaceId;
    std::string musicTerritory;
    bool validCustomerId = false;
    bool validMarketplaceId = false;
    bool validTerritory = false;
};

// One look at the customer, under its lock, so the block describes one state of it.
StandardCustomer standardCustomer()
{
    CustomerInfo& info = CustomerInfo::instance();
    // Held only while the six fields are copied; the device id is read afterwards, outside the
    // lock.
    Foundation::details::ScopedLock guard(info.lock());
    StandardCustomer customer;
    customer.customerId = CustomerInfo::getCustomerId();
    customer.marketplaceId = CustomerInfo::getMarketplaceId();
    customer.musicTerritory = CustomerInfo::getMusicTerritory();
    customer.validCustomerId = CustomerInfo::hasValidCustomerId();
    customer.validMarketplaceId = CustomerInfo::hasValidMarketplaceId();
    customer.validTerritory = CustomerInfo::hasValidUruduTerritory();
    return customer;
}

} // namespace

void writeServiceText(ServiceJSONWriter& writer, const std::string& text)
{
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeServiceMember(ServiceJSONWriter& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writeServiceText(writer, value);
}

// Writes members only, so the caller opens and closes the object.
void BaseService::writeStandardData(ServiceJSONWriter& writer, const std::string* operation)
{
    const StandardCustomer customer = standardCustomer();
    const std::string deviceId = CustomerInfo::getDeviceId();
    // With no valid marketplace id or no device id nothing at all is written, not even the
    // operation, and only an error is logged.
    if (!customer.validMarketplaceId || deviceId.empty()) {
        KELVRA_LOG(Logging::ERROR, baseServiceCategory, "invalidCustomerInfo")
            .field("hasValidCustomerId", customer.validCustomerId)
            .field("hasValidMarketplaceId", customer.validMarketplaceId)
            .field("deviceId", QString::fromStdString(deviceId));
        return;
    }
    // The customer id is optional: without a valid one the body goes on with the device members
    // and only a warning is logged.
    if (customer.validCustomerId)
        writeServiceMember(writer, "customerId", customer.customerId);
    else
        KELVRA_LOG(Logging::WARNING, baseServiceCategory, "MissingCustomerId");
    writeServiceMember(writer, "deviceId", deviceId);
    writeServiceMember(writer, "deviceType", CustomerInfo::getDeviceType());
    // Exactly one of musicTerritory and marketplaceId is written, the territory whenever it is
    // valid.
    if (customer.validTerritory)
        writeServiceMember(writer, "musicTerritory", customer.musicTerritory);
    else
        writeServiceMember(writer, "marketplaceId", customer.marketplaceId);
    if (operation)
        writeServiceMember(writer, "Operation", *operation);
}

void BaseService::writeParentalControls(ServiceJSONWriter& writer)
{
    // Nothing is written when the feature is off; otherwise a nested object with the single member
    // hasExplicitLanguage.
    if (!MarketplaceSettings::isFeatureEnabled(29)) // enableELFSettings
        return;
    writer.Key("allowedParentalControls");
    writer.StartObject();
    writer.Key("hasExplicitLanguage");
    writer.Bool(CustomerInfo::isExplicitLanguageAllowed());
    writer.EndObject();
}

void setRequestBody(CefRefPtr<CefRequest> request, const std::string& body)
{
    // An empty body sets no post data but still gets a Content-Length of "0".
    if (!body.empty()) {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(body.size(), body.data());
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        postData->AddElement(element);
        request->SetPostData(postData);
    }
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    // The byte length of the UTF-8 body: "{}" gives "2".
    headers.insert(std::make_pair(CefString("Content-Length"), CefString(std::to_string(body.size()))));
    request->SetHeaderMap(headers);
}

// ---- sending --------------------------------------------------------------------------------------

BaseService::BaseService(CefRefPtr<ServiceResponseClient> responseClient)
    : m_responseClient(std::move(responseClient))
{
}

BaseService::~BaseService()
{
    // Cancelling first means no request calls back into a service that is being destroyed.
    if (!m_pendingRequests.empty())
        cancelAllRequests();
}

void BaseService::makeSignedRequest(
    Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName)
{
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    // Every signed request is sent as JSON, whatever headers the caller set.
    headers.emplace("Content-Type", "application/json; charset=UTF-8");
    request->SetHeaderMap(headers);

    // this is the client, so results come back to OnRequestComplete or OnRequestError; each
    // request gets its own retry policy.
    CefRefPtr<URLRequest> urlRequest = createSignedURLRequest(request, this, new ExponentialRetryPolicy);
    // Looked up in the header copy read before signing, so only an id the caller already set is
    // logged; otherwise the text is empty.
    const auto orvnRequestId = headers.find("x-orvn-RequestId");
    KELVRA_LOG(Logging::INFO, baseServiceCategory, "makeRequest")
        << " apiName: " << apiName << " Request id: " << urlRequest->requestId()
        << " orvn request id: " << (orvnRequestId == headers.end() ? std::string() : orvnRequestId->second.ToString());
    // Registered before the id is handed back; a result whose id is not in the map is dropped with
    // an error log.
    addPending(urlRequest, apiName);
    requestId = urlRequest->requestId();
}

void BaseService::makeRequest(
    Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName)
{
    // The flags are set before the URL request is created from the request.
    request->SetFlags(unsignedRequestFlags);
    CefRefPtr<URLRequest> urlRequest = URLRequest::create(request, this, new ExponentialRetryPolicy);
    KELVRA_LOG(Logging::INFO, baseServiceCategory, "makeRequest")
        << " apiName: " << apiName << " Request id: " << urlRequest->requestId();
    addPending(urlRequest, apiName);
    requestId = urlRequest->requestId();
}

void BaseService::addPending(CefRefPtr<URLRequest> request, const std::string& apiName)
{
    // A repeated id overwrites the earlier entry.
    m_pendingRequests[request->requestId()] = PendingRequest{request, apiName};
}

void BaseService::cancelAllRequests()
{
    std::map<Foundation::StringImpl, PendingRequest> cancelled;
    // The map is swapped out before cancelling, so a result arriving for one of these ids finds no
    // entry and is ignored, and requests made meanwhile go into the fresh map.
    cancelled.swap(m_pendingRequests);
    for (auto& entry : cancelled)
        entry.second.request->cancel();
}

void BaseService::OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    const auto entry = m_pendingRequests.find(id);
    if (entry == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, baseServiceCategory, "OnRequestComplete") << " Unknown Request Id : " << id;
        return;
    }
    // Kept apart: the client's callback may cancel every request and so erase the entry.
    const std::string apiName = entry->second.apiName;
    // The client may cancel or release this service from its callback.
    CefRefPtr<BaseService> self(this);
    KELVRA_LOG(Logging::INFO, baseServiceCategory, "OnRequestComplete")
        << " Request completed successfully: " << id << " took " << request->transferTimer().elapsedMs() << " ms ";
    rapidjson::Document document;
    // The body is parsed whatever its status; the client decides what a non-200 document means.
    makeJsonDocument(data, baseServiceCategory, document);
    CefRefPtr<CefResponse> response = request->getResponse();
    // Without a response the client gets a status of 0.
    const int httpStatus = response ? httpStatusCode(response->GetStatus()) : 0;
    if (m_responseClient)
        m_responseClient->onServiceResponse(id, document, httpStatus, getTTL(response));
    // The metric and the erase come after the callback; erasing by id does nothing if the callback
    // already cancelled everything.
    reportRequestMetric(apiName, request);
    m_pendingRequests.erase(id);
}

void BaseService::OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    const auto entry = m_pendingRequests.find(id);
    if (entry == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, baseServiceCategory, "OnRequestError") << " Invalid Request : " << id;
        return;
    }
    const std::string apiName = entry->second.apiName;
    // Held across the client's error callback, which may cancel requests or release this service.
    CefRefPtr<BaseService> self(this);
    KELVRA_LOG(Logging::ERROR, baseServiceCategory, "OnRequestError")
        << " Error Code : " << errorCode << " HTTPStatus: " << httpStatus;
    rapidjson::Document document;
    makeJsonDocument(data, baseServiceCategory, document);
    if (m_responseClient)
        m_responseClient->onServiceError(id, document, errorCode, httpStatus);
    reportRequestMetric(apiName, request);
    // Erased only after the metric, as for a completed request.
    m_pendingRequests.erase(id);
}

int BaseService::getTTL(CefRefPtr<CefResponse> response)
{
    return timeToLive(response, baseServiceCategory);
}

Foundation::StringImpl requestResultCode(CefRefPtr<URLRequest> request)
{
    // A framework error -2 gives "CefFailure_-2"; otherwise status 404 gives "Failure_404", status
    // 200 gives "Success_200", and no response gives "Failure_400".
    const int errorCode = request->getRequestError();
    if (errorCode != 0)
        return u"CefFailure_" + numberText(errorCode);
    CefRefPtr<CefResponse> response = request->getResponse();
    const int httpStatus = response ? httpStatusCode(response->GetStatus()) : 400;
    if (httpStatus > 399)
        return u"Failure_" + numberText(httpStatus);
    return u"Success_" + numberText(httpStatus);
}

void reportServiceErrorMetric(const Foundation::StringImpl& name, const Foundation::StringImpl& exceptionType)
{
    // "Type#Name" gives the page type "Name", and "Plain" stays "Plain"; the time reported is 0.
    const std::size_t hash = exceptionType.find(u'#');
    const Foundation::StringImpl pageType
        = hash == Foundation::StringImpl::npos ? exceptionType : exceptionType.substr(hash + 1);
    reportPageLoadedMetric(name, pageType, 0);
}

} // namespace Kelvra
