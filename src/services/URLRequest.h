// One HTTP request of a web-service client, sent through the framework's URL requests with a retry
// policy; its result reaches the client on the thread that created the request, never inline.
//
//   CefRefPtr<URLRequest> request = URLRequest::create(cefRequest, client, new ExponentialRetryPolicy);
//
// The request keeps the policy and deletes it with itself.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "native/Util/StringImpl.h"
#include "native/Util/TransferTimer.h"
#include "platform/cef/CefURLRequest.h"

namespace Kelvra {

class RetryPolicy;
class URLRequest;

using ResponseData = std::shared_ptr<std::vector<unsigned char>>;

class URLRequestClient : public virtual CefBaseRefCounted {
public:
    ~URLRequestClient() override = default;
    virtual void OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data) = 0;
    // Final: no further try follows. The data is the body of the last try.
    virtual void OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data) = 0;
};

class URLRequest : public CefURLRequestClient {
public:
    static CefRefPtr<URLRequest> create(
        CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy);
    ~URLRequest() override;

    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override;
    void OnUploadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override;
    void OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override;
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) override;
    bool GetAuthCredentials(bool isProxy, const CefString& host, int port, const CefString& realm,
        const CefString& scheme, CefRefPtr<CefAuthCallback> callback) override;

    // Stops the request and any retry still waiting; nothing is delivered afterwards.
    virtual void cancel();
    virtual CefRefPtr<CefResponse> getResponse() const;
    virtual CefRefPtr<CefRequest> getRequest() const;
    virtual int getRequestError() const;
    virtual ResponseData getResponseData() const;

    const Foundation::StringImpl& requestId() const { return m_requestId; }
    const TransferTimer& transferTimer() const { return m_transferTimer; }
    int creatingThread() const { return m_creatingThread; }

    // On a framework thread at once, else on the browser's IO thread.
    void start();
    // Requires a framework thread.
    void CreateURLRequest();

private:
    URLRequest(CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy);
    bool retry(int errorCode, int httpStatus);
    void deliverError(CefRefPtr<URLRequestClient> client, int errorCode, int httpStatus);

    const Foundation::StringImpl m_requestId;
    // Guards the request, response, live request, client and the cancelled mark: cancel runs on the
    // creating thread while the framework reports on another.
    mutable std::mutex m_lock;
    CefRefPtr<CefRequest> m_request;
    CefRefPtr<CefResponse> m_response;
    CefRefPtr<CefURLRequest> m_liveRequest;
    CefRefPtr<URLRequestClient> m_client;
    int m_requestError = 0;
    ResponseData m_receivedData;
    TransferTimer m_transferTimer;
    std::unique_ptr<RetryPolicy> m_retryPolicy;
    const int m_creatingThread;
    bool m_cancelled = false;
    IMPLEMENT_REFCOUNTING(URLRequest);
};

// True without a response, or when its status is below 400.
bool isHttpStatusOk(CefRefPtr<CefResponse> response);
bool isRequestSuccessful(CefRefPtr<CefURLRequest> request);

CefRefPtr<CefRequest> createCefRequest(const CefString& url, int flags, const CefString& method);

// Adds the six headers of a service request, keeping every header already there.
void setStandardServiceHeaders(CefRefPtr<CefRequest> request, const CefString& target);

// Signs the request in the browser process, then creates it.
CefRefPtr<URLRequest> createSignedURLRequest(
    CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy);

} // namespace Kelvra
