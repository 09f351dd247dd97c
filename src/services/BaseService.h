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
#include "platform/cef/CefValues.h"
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

// The writer of every request body: UTF-8 JSON into a string buffer.
using ServiceJSONWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
    rapidjson::CrtAllocator, 0>;

void writeServiceText(ServiceJSONWriter& writer, const std::string& text);
void writeServiceMember(ServiceJSONWriter& writer, const char* key, const std::string& value);

class BaseService : public URLRequestClient {
public:
    // The base URL's parts (a base that is no URL is taken as the host; without a base the host is the
    // current web domain), the path parts appended as they are, https unless the base names a scheme,
    // and the parameters as the query.
    static CefString buildRequestUrl(const CefString& baseUrl, const CefString& firstPath,
        const CefString& secondPath, CefRefPtr<CefDictionaryValue> parameters);
    // "key=value" joined by "&" in the dictionary's key order; the values percent-encoded, the keys not.
    static std::string buildQuery(CefRefPtr<CefDictionaryValue> parameters);
    // The members that open every request body: who the customer and the device are, and the operation
    // when one is given. Nothing without a marketplace or a device id.
    static void writeStandardData(ServiceJSONWriter& writer, const std::string* operation = nullptr);
    // "allowedParentalControls", only where the marketplace offers the explicit-language setting.
    static void writeParentalControls(ServiceJSONWriter& writer);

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

// The body as post data (none when empty) and its length as "Content-Length", an empty body too.
void setRequestBody(CefRefPtr<CefRequest> request, const std::string& body);

// "CefFailure_<error>" after a framework error, else "Failure_<status>" above 399, else
// "Success_<status>"; without a response the status is 400.
Foundation::StringImpl requestResultCode(CefRefPtr<URLRequest> request);

// A "pageLoaded" event for an error a service answered: the page type is the error's type after its
// first "#", or the whole type without one.
void reportServiceErrorMetric(const Foundation::StringImpl& name, const Foundation::StringImpl& exceptionType);

} // namespace Kelvra
