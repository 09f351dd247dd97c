/*
 * Sends signed requests with exponential retry for a response client and tracks each one by
 * request id until it completes or fails. makeRequest stores the request and its API name in the
 * pending map and hands the id back to the caller. OnRequestComplete and OnRequestError look that
 * id up, parse the body into a JSON document, pass it to the client, and then drop the entry.
 * cancelAllRequests empties the map before it cancels anything, so a result whose id is no longer
 * pending is logged and dropped; this is how cancelled requests stay silent.
 */
#include "services/Hoxley.h"

#include <rapidjson/document.h>

#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefParser.h"
#include "services/BaseService.h"
#include "services/RetryPolicy.h"
#include "services/ServiceMetric.h"
#include "services/ServiceResponse.h"

namespace Kelvra {

namespace {

const char* const hoxleyCategory = "Hoxley";

} // namespace

Hoxley::Hoxley(CefRefPtr<HoxleyResponseClient> responseClient)
    : m_responseClient(std::move(responseClient))
{
}

Hoxley::~Hoxley()
{
    // Every pending request is cancelled and its entry dropped before the map goes away with the
    // object.
    cancelAllRequests();
}

CefString Hoxley::buildHandlerUrl(const Foundation::StringImpl& path, const Foundation::StringImpl& name)
{
    Foundation::StringImpl host = Internationalization::instance().getCurrentDomain();
    // An empty current domain falls back to the default store host, so the URL is built from one
    // or the other.
    if (host.empty())
        host = Deployment::defaultStoreHost();
    CefURLParts parts;
    parts.scheme = CefString("https");
    parts.host = CefString(host);
    parts.path = CefString(path + name);
    CefString url;
    // The assembled URL is written into the out value; only scheme, host and path are set, so
    // there is no query or port.
    CefCreateURL(parts, url);
    return url;
}

int Hoxley::getTTL(CefRefPtr<CefResponse> response)
{
    return timeToLive(response, hoxleyCategory);
}

void Hoxley::makeRequest(
    Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const Foundation::StringImpl& apiName)
{
    // This object is the request's client, so completion and errors come back through
    // OnRequestComplete and OnRequestError.
    CefRefPtr<URLRequest> urlRequest = createSignedURLRequest(request, this, new ExponentialRetryPolicy);
    KELVRA_LOG_IN(QStringLiteral("Kelvra::Hoxley::makeRequest"), Logging::INFO, hoxleyCategory, "makeRequest")
        << " apiName: " << apiName << " Request id: " << urlRequest->requestId();
    // The entry is keyed by the request's own id; an id already pending would have its entry
    // overwritten.
    m_pendingRequests[urlRequest->requestId()] = PendingRequest{urlRequest, apiName};
    requestId = urlRequest->requestId();
}

void Hoxley::cancelAllRequests()
{
    std::map<Foundation::StringImpl, PendingRequest> cancelled;
    // Swapping first empties the member map, so a result that reaches OnRequestComplete or
    // OnRequestError after the cancel finds no entry and is dropped.
    cancelled.swap(m_pendingRequests);
    for (auto& entry : cancelled)
        entry.second.request->cancel();
}

void Hoxley::OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    const auto entry = m_pendingRequests.find(id);
    if (entry == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, hoxleyCategory, "OnRequestComplete") << " Unknown Request Id : " << id;
        return;
    }
    // Kept apart: the client's callback may cancel every request and so erase the entry.
    const Foundation::StringImpl apiName = entry->second.apiName;
    // The client may cancel or release this service from its callback.
    CefRefPtr<Hoxley> self(this);
    KELVRA_LOG(Logging::INFO, hoxleyCategory, "OnRequestComplete")
        << " Request completed successfully: " << id << " took " << request->transferTimer().elapsedMs() << " ms ";
    rapidjson::Document document;
    makeJsonDocument(data, hoxleyCategory, document);
    CefRefPtr<CefResponse> response = request->getResponse();
    const int httpStatus = response ? httpStatusCode(response->GetStatus()) : 0;
    if (m_responseClient)
        m_responseClient->OnHoxleyResponse(id, document, httpStatus, getTTL(response));
    // The metric uses the copied apiName and is reported after the client callback, since the
    // entry may already be gone by then.
    reportPageLoadedMetric(
        apiName, requestResultCode(request), static_cast<std::int32_t>(request->transferTimer().elapsedMs()));
    // Erasing by id does nothing if the client's callback already emptied the map.
    m_pendingRequests.erase(id);
}

void Hoxley::OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data)
{
    const Foundation::StringImpl& id = request->requestId();
    if (m_pendingRequests.find(id) == m_pendingRequests.end()) {
        KELVRA_LOG(Logging::ERROR, hoxleyCategory, "OnRequestError") << " Invalid Request : " << id;
        return;
    }
    // This is the same keep-alive as in OnRequestComplete, because the client may release this
    // service from its error callback.
    CefRefPtr<Hoxley> self(this);
    KELVRA_LOG(Logging::ERROR, hoxleyCategory, "OnRequestError")
        << " Error Code : " << errorCode << " HTTPStatus: " << httpStatus;
    rapidjson::Document document;
    makeJsonDocument(data, hoxleyCategory, document);
    if (m_responseClient)
        m_responseClient->OnHoxleyError(id, document, errorCode, httpStatus);
    // Unlike the service base, a failed handler request is not reported as a "pageLoaded" event.
    m_pendingRequests.erase(id);
}

} // namespace Kelvra
