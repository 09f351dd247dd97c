// The base of every client of the maker's JSON web services. It sends prepared requests as URL requests
// with the exponential retry policy, keeps them by request id until their result arrives, parses the
// answer as JSON and hands it, with the HTTP status and time-to-live, to the service's response client.
// Every finished request, answered or failed, is reported as a "pageLoaded" event named by its api name.
//
//   std::u16string requestId;
//   makeSignedRequest(requestId, request, "getCustomerHome");
//
// Requests are sent and their results arrive on one thread (the sender's); the pending map has no lock.
#pragma once

#include <map>
#include <string>

#include <rapidjson/fwd.h>

#include "native/Util/StringImpl.h"
#include "services/URLRequest.h"

namespace Kelvra {

// What every service's ResponseClient derives from: the base calls these two, the service's interface
// forwards them to its own response and error operations.
class ServiceResponseClient : public virtual CefBaseRefCounted {
public:
    ~ServiceResponseClient() override = default;
    virtual void onServiceResponse(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int timeToLive)
        = 0;
    virtual void onServiceError(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
        = 0;
};

class BaseService : public URLRequestClient {
public:
    // Without a response client results are only logged.
    explicit BaseService(CefRefPtr<ServiceResponseClient> responseClient);
    ~BaseService() override;

    // Signed in the browser process; the usual way to send.
    void makeSignedRequest(
        Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName);
    // Unsigned, for the requests that obtain the credentials.
    void makeRequest(Foundation::StringImpl& requestId, CefRefPtr<CefRequest> request, const std::string& apiName);
    // Nothing is delivered for the cancelled requests.
    void cancelAllRequests();

    void OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data) override;
    void OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data) override;

    // Seconds; 300 unless "Cache-Control" holds a max-age.
    static int getTTL(CefRefPtr<CefResponse> response);

    std::size_t pendingRequestCount() const { return m_pendingRequests.size(); }

private:
    struct PendingRequest {
        CefRefPtr<URLRequest> request;
        std::string apiName;
    };

    void addPending(CefRefPtr<URLRequest> request, const std::string& apiName);

    std::map<Foundation::StringImpl, PendingRequest> m_pendingRequests;
    CefRefPtr<ServiceResponseClient> m_responseClient;
    IMPLEMENT_REFCOUNTING(BaseService);
};

// "CefFailure_<error>" after a framework error, else "Failure_<status>" above 399, else
// "Success_<status>"; without a response the status is 400.
Foundation::StringImpl requestResultCode(CefRefPtr<URLRequest> request);

// A "pageLoaded" event for an error a service answered: the page type is the error's type after its
// first "#", or the whole type without one.
void reportServiceErrorMetric(const Foundation::StringImpl& name, const Foundation::StringImpl& exceptionType);

} // namespace Kelvra
