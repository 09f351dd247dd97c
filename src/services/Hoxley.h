// The request base of the store's handlers: JSON POSTs to a handler path on the current store domain.
// A twin of BaseService with its own response-client interface, which also receives the answer's
// time-to-live; it adds no header of its own, and only answered requests are reported as "pageLoaded"
// events. The derived service supplies the reference count.
#pragma once

#include <map>

#include <rapidjson/fwd.h>

#include "native/Util/StringImpl.h"
#include "services/URLRequest.h"

namespace Kelvra {

class HoxleyResponseClient : public virtual CefBaseRefCounted {
public:
    ~HoxleyResponseClient() override = default;
    // The status is 0 without a response.
    virtual void OnHoxleyResponse(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int timeToLive)
        = 0;
    virtual void OnHoxleyError(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
        = 0;
};

class Hoxley : public URLRequestClient {
public:
    // "https://" + the current web domain, or the default store host without one, + path + name.
    static CefString buildHandlerUrl(const Foundation::StringImpl& path, const Foundation::StringImpl& name);
    // Seconds; the service base's rule.
    static int getTTL(CefRefPtr<CefResponse> response);

    void makeRequest(
        Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const Foundation::StringImpl& apiName);
    // Nothing is delivered for the cancelled requests.
    void cancelAllRequests();

    void OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data) override;
    void OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data) override;

    std::size_t pendingRequestCount() const { return m_pendingRequests.size(); }

protected:
    explicit Hoxley(CefRefPtr<HoxleyResponseClient> responseClient);
    ~Hoxley() override;

private:
    struct PendingRequest {
        CefRefPtr<URLRequest> request;
        Foundation::StringImpl apiName;
    };

    std::map<Foundation::StringImpl, PendingRequest> m_pendingRequests;
    CefRefPtr<HoxleyResponseClient> m_responseClient;
};

} // namespace Kelvra
