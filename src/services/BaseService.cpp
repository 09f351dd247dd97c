#include "services/BaseService.h"

#include <rapidjson/document.h>

#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/RetryPolicy.h"
#include "services/ServiceMetric.h"
#include "services/ServiceResponse.h"

namespace Kelvra {

namespace {

const char* const category = "BaseService";

// The framework's URL-request flag of value 4.
constexpr int unsignedRequestFlags = 4;

Foundation::StringImpl numberText(int value)
{
    return Foundation::toWide(std::to_string(value));
}

void reportRequestMetric(const std::string& apiName, CefRefPtr<URLRequest> request)
{
    reportPageLoadedMetric(Foundation::toWide(apiName), requestResultCode(request),
        static_cast<std::int32_t>(request->transferTimer().elapsedMs()));
}

} // namespace

BaseService::BaseService(CefRefPtr<ServiceResponseClient> responseClient)
    : m_responseClient(std::move(responseClient))
{
}

BaseService::~BaseService()
{
    if (!m_pendingRequests.empty())
        cancelAllRequests();
}

void BaseService::makeSignedRequest(
    Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName)
{
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    headers.emplace("Content-Type", "application/json; charset=UTF-8");
    request->SetHeaderMap(headers);

    CefRefPtr<URLRequest> urlRequest = createSignedURLRequest(request, this, new ExponentialRetryPolicy);
    const auto orvnRequestId = headers.find("x-orvn-RequestId");
    KELVRA_LOG(Logging::INFO, category, "makeRequest")
        << " apiName: " << apiName << " Request id: " << urlRequest->requestId()
        << " orvn request id: " << (orvnRequestId == headers.end() ? std::string() : orvnRequestId->second.ToString());
    addPending(urlRequest, apiName);
    requestId = urlRequest->requestId();
}

void BaseService::makeRequest(
    Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName)
{
    request->SetFlags(unsignedRequestFlags);
    CefRefPtr<URLRequest> urlRequest = URLRequest::create(request, this, new ExponentialRetryPolicy);
    KELVRA_LOG(Logging::INFO, category, "makeRequest")
        << " apiName: " << apiName << " Request id: " << urlRequest->requestId();
    addPending(urlRequest, apiName);
    requestId = urlRequest->requestId();
}

void BaseService::addPending(CefRefPtr<URLRequest> request, const std::string& apiName)
{
    m_pendingRequests[request->requestId()] = PendingRequest{request, apiName};
}

void BaseService::cancelAllRequests()
{
    std::map<Foundation::StringImpl, PendingRequest> cancelled;
    cancelled.swap(m_pendingRequests);
    for (auto& entry : cancelled)
        entry.second.request->cancel();
}

void BaseService::OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    const auto entry = m_pendingRequests.find(id);
    if (entry == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, category, "OnRequestComplete") << " Unknown Request Id : " << id;
        return;
    }
    // Kept apart: the client's callback may cancel every request and so erase the entry.
    const std::string apiName = entry->second.apiName;
    // The client may cancel or release this service from its callback.
    CefRefPtr<BaseService> self(this);
    KELVRA_LOG(Logging::INFO, category, "OnRequestComplete")
        << " Request completed successfully: " << id << " took " << request->transferTimer().elapsedMs() << " ms ";
    rapidjson::Document document;
    makeJsonDocument(data, category, document);
    CefRefPtr<CefResponse> response = request->getResponse();
    const int httpStatus = response ? httpStatusCode(response->GetStatus()) : 0;
    if (m_responseClient)
        m_responseClient->onServiceResponse(id, document, httpStatus, getTTL(response));
    reportRequestMetric(apiName, request);
    m_pendingRequests.erase(id);
}

void BaseService::OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    const auto entry = m_pendingRequests.find(id);
    if (entry == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, category, "OnRequestError") << " Invalid Request : " << id;
        return;
    }
    const std::string apiName = entry->second.apiName;
    CefRefPtr<BaseService> self(this);
    KELVRA_LOG(Logging::ERROR, category, "OnRequestError")
        << " Error Code : " << errorCode << " HTTPStatus: " << httpStatus;
    rapidjson::Document document;
    makeJsonDocument(data, category, document);
    if (m_responseClient)
        m_responseClient->onServiceError(id, document, errorCode, httpStatus);
    reportRequestMetric(apiName, request);
    m_pendingRequests.erase(id);
}

int BaseService::getTTL(CefRefPtr<CefResponse> response)
{
    return timeToLive(response, category);
}

Foundation::StringImpl requestResultCode(CefRefPtr<URLRequest> request)
{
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
    const std::size_t hash = exceptionType.find(u'#');
    const Foundation::StringImpl pageType
        = hash == Foundation::StringImpl::npos ? exceptionType : exceptionType.substr(hash + 1);
    reportPageLoadedMetric(name, pageType, 0);
}

} // namespace Kelvra
