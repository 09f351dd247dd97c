/*
 * Drives one HTTP request through the framework. create builds and starts it, and CreateURLRequest
 * sends it on a framework thread with this object as the framework's client. OnDownloadData
 * collects the body. OnRequestComplete then does one of three things: it posts the result to the
 * creating thread, schedules a retry through the policy, or posts the final error. The request,
 * response, live request, client and cancel mark are shared between threads under one mutex. Each
 * posted task holds a counted reference, so the object outlives the task.
 */
#include "services/URLRequest.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/RetryPolicy.h"
#include "web/RequestSigning.h"

namespace Kelvra {

namespace {

const char* const urlRequestCategory = "URLRequestClient";

// A status 400 stands for "no response at all".
int statusOf(CefRefPtr<CefResponse> response)
{
    return response ? httpStatusCode(response->GetStatus()) : 400;
}

} // namespace

CefRefPtr<URLRequest> URLRequest::create(
    CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy)
{
    // The constructor is private, so every request starts as soon as it is made. The caller gets a
    // request that is already in flight or queued.
    CefRefPtr<URLRequest> urlRequest = new URLRequest(request, client, retryPolicy);
    urlRequest->start();
    return urlRequest;
}

URLRequest::URLRequest(CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy)
    : m_requestId(Foundation::generateUuid())
    , m_request(std::move(request))
    , m_client(std::move(client))
    , m_receivedData(std::make_shared<std::vector<unsigned char>>())
    , m_retryPolicy(retryPolicy)
    , m_creatingThread(Event::Dispatcher::currentThreadId())
{
}

URLRequest::~URLRequest() = default;

void URLRequest::start()
{
    // On a framework thread the request is created inline. Otherwise creation is posted to the IO
    // thread with a counted reference, so the object lives until that task runs.
    if (Event::Dispatcher::isCefThread(Event::Dispatcher::currentThreadId())) {
        CreateURLRequest();
        return;
    }
    CefRefPtr<URLRequest> self(this);
    Event::Dispatcher::post(TID_IO, [self] { self->CreateURLRequest(); });
}

void URLRequest::CreateURLRequest()
{
    Event::Dispatcher::requireCefThread();
    CefRefPtr<CefRequest> request;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A retry that was already waiting when the request was cancelled must not send it again.
        if (m_cancelled || !m_request)
            return;
        request = m_request;
    }
    KELVRA_LOG(Logging::TRACE, urlRequestCategory, "") << "reqId = " << m_requestId << " url = " << request->GetURL().ToString();
    // Created outside the lock. Passing this makes the framework report data and completion to
    // this object.
    CefRefPtr<CefURLRequest> live = CefURLRequest::Create(request, this, nullptr);
    std::lock_guard<std::mutex> guard(m_lock);
    // Stored under the lock, so cancel, which reads and clears it under the same lock, sees either
    // no live request or this one.
    m_liveRequest = live;
}

void URLRequest::OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) { }

void URLRequest::OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) { }

void URLRequest::OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t dataLength)
{
    // Each chunk is appended to the shared buffer. That same buffer is later handed to the client,
    // and a retry clears it before the next try.
    m_transferTimer.addBytes(static_cast<std::uint32_t>(dataLength));
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_receivedData->insert(m_receivedData->end(), bytes, bytes + dataLength);
}

bool URLRequest::GetAuthCredentials(
    bool, const CefString&, int, const CefString&, const CefString&, CefRefPtr<CefAuthCallback>)
{
    // Returning false declines to supply credentials for every authentication challenge.
    return false;
}

void URLRequest::OnRequestComplete(CefRefPtr<CefURLRequest> request)
{
    // Stopped before the result is judged, so the duration logged below covers the transfer only.
    m_transferTimer.stop();
    CefRefPtr<URLRequestClient> client;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The framework's final request replaces the stored one, and that is what a retry sends
        // again.
        m_response = request->GetResponse();
        m_request = request->GetRequest();
        m_requestError = request->GetRequestError();
        client = m_client;
    }
    // Success needs both a framework success status and an HTTP status below 400. With no client
    // left after cancel, nothing is delivered.
    if (isRequestSuccessful(request) && client) {
        CefRefPtr<URLRequest> self(this);
        const ResponseData data = m_receivedData;
        // Delivery always goes through the creating thread's queue, never inline. The lambda keeps
        // the request, client and body alive until it runs.
        Event::Dispatcher::post(m_creatingThread, [self, client, data] { client->OnRequestComplete(self, data); });
    } else {
        const int errorCode = m_requestError;
        const int httpStatus = statusOf(m_response);
        // Every failed try is logged before the retry decision. A request that fails three times
        // in a row leaves three URLRequestFailure records.
        KELVRA_LOG(Logging::WARNING, urlRequestCategory, "URLRequestFailure")
            .field("id", QString::fromStdU16String(m_requestId))
            .field("httpStatus", httpStatusName(httpStatus))
            .field("errorCode", QString::number(errorCode))
            .field("duration", QString::number(m_transferTimer.elapsedMs()));
        // A scheduled retry returns before the fields below are cleared, because CreateURLRequest
        // needs m_request to send again.
        if (retry(errorCode, httpStatus))
            return;
        if (client)
            deliverError(client, errorCode, httpStatus);
    }
    // After a delivered success or final error, the request is released. A stale retry reaching
    // CreateURLRequest then finds no request and returns.
    std::lock_guard<std::mutex> guard(m_lock);
    m_liveRequest = nullptr;
    m_request = nullptr;
    m_client = nullptr;
}

bool URLRequest::retry(int errorCode, int httpStatus)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A cancelled request is never retried.
        if (m_cancelled)
            return false;
    }
    // Without a policy, or when the policy declines this error and status, the failure is final.
    if (!m_retryPolicy || !m_retryPolicy->shouldRetry(this, errorCode, httpStatus))
        return false;
    const std::int64_t delay = m_retryPolicy->nextDelay();
    // The failed try's body is dropped, so the next try's data does not land after it in the
    // buffer.
    m_receivedData->clear();
    KELVRA_LOG(Logging::INFO, urlRequestCategory, "URLRequestRetry")
        .field("id", QString::fromStdU16String(m_requestId))
        .field("retryTime", QString::number(delay));
    CefRefPtr<URLRequest> self(this);
    // The delay is taken as microseconds. The resend runs on the policy's thread, which must be a
    // framework thread because CreateURLRequest requires one, and it checks the cancel mark again
    // there.
    Event::Dispatcher::postDelayed(
        m_retryPolicy->retryThreadId(), [self] { self->CreateURLRequest(); }, boost::posix_time::microseconds(delay));
    return true;
}

void URLRequest::deliverError(CefRefPtr<URLRequestClient> client, int errorCode, int httpStatus)
{
    CefRefPtr<URLRequest> self(this);
    // The client receives the buffer of the last try, which may hold an error body.
    const ResponseData data = m_receivedData;
    Event::Dispatcher::post(m_creatingThread,
        [self, client, errorCode, httpStatus, data] { client->OnRequestError(self, errorCode, httpStatus, data); });
}

void URLRequest::cancel()
{
    CefRefPtr<CefURLRequest> live;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The mark is set first so that a retry already posted finds it in CreateURLRequest.
        // Dropping the client stops any later delivery from OnRequestComplete.
        m_cancelled = true;
        live = m_liveRequest;
        m_liveRequest = nullptr;
        m_client = nullptr;
    }
    // Cancel is called after the lock is released, so this framework call never runs while m_lock
    // is held.
    if (live)
        live->Cancel();
}

CefRefPtr<CefResponse> URLRequest::getResponse() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_response;
}

CefRefPtr<CefRequest> URLRequest::getRequest() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_request;
}

int URLRequest::getRequestError() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestError;
}

ResponseData URLRequest::getResponseData() const
{
    // Read without the lock because the pointer is set once in the constructor and never
    // reassigned.
    return m_receivedData;
}

bool isHttpStatusOk(CefRefPtr<CefResponse> response)
{
    // A missing response counts as OK. Status 404 fails, while 302 passes.
    return !response || response->GetStatus() < 400;
}

bool isRequestSuccessful(CefRefPtr<CefURLRequest> request)
{
    // Both parts must hold: a transport success with status 500 still fails.
    return request->GetRequestStatus() == UR_SUCCESS && isHttpStatusOk(request->GetResponse());
}

CefRefPtr<CefRequest> createCefRequest(const CefString& url, int flags, const CefString& method)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    request->SetFlags(flags);
    return request;
}

void setStandardServiceHeaders(CefRefPtr<CefRequest> request, const CefString& target)
{
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    // HeaderMap is a multimap, so emplace adds each header beside any header of the same name
    // instead of replacing it.
    headers.emplace("Content-Encoding", "zqy-1.0");
    headers.emplace("Content-Type", "application/json; charset=UTF-8");
    headers.emplace("Accept", " application/json, text/javascript, */*");
    headers.emplace("X-Zqy-Target", target);
    headers.emplace("X-Requested-With", "XMLHttpRequest");
    // Each call gets a fresh id: the fixed prefix followed by a new UUID.
    headers.emplace("x-orvn-RequestId", CefString(u"kelvraN" + Foundation::generateUuid()));
    request->SetHeaderMap(headers);
}

CefRefPtr<URLRequest> createSignedURLRequest(
    CefRefPtr<CefRequest> request, CefRefPtr<URLRequestClient> client, RetryPolicy* retryPolicy)
{
    // Only the browser process holds the device credentials. Other processes are to send the request
    // through the browser's signing scheme; until that scheme exists here they send it unsigned.
    if (currentProcessType() == ProcessType::Browser)
        RequestSigning::SignRequest(request);
    return URLRequest::create(request, client, retryPolicy);
}

} // namespace Kelvra
