/*
 * Keeps one table entry per segment URL and drives each request through it on the render thread.
 * addRequest creates the entry, startRequest builds the buffer, builder, filter and client,
 * issueRequest sends it, and the client's slots end in requestSucceeded or onRequestFailure.
 * onRequestFailure either retries on the same entry or removes it. A request for a URL already in
 * the table waits in that entry and is posted again once the entry leaves. Callers' callbacks are
 * wrapped by gated, which shares one generation counter with cancelAllRequests; the cancel also
 * raises m_cancelCount so that waiting requests already posted are dropped.
 */
#include "audio/hls/SegmentProvider.h"

#include <atomic>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "audio/hls/MPEG2TSFilter.h"
#include "audio/hls/SegmentBuffer.h"
#include "audio/hls/SegmentRequestClient.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "services/URLRequest.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString segmentProviderCategory = QStringLiteral("AudioSegmentProvider");
constexpr int renderThread = TID_RENDERER;
constexpr double preBufferSeconds = 3.0;
constexpr int lastAttempt = 2;

// For log lines only: the URL as Qt text, converted through UTF-16.
QString text(const CefString& url)
{
    return QString::fromStdU16String(url.ToString16());
}

} // namespace

// A request parked behind the pending request of its URL. Its callbacks were gated in
// createNewRequest, so addRequest does not gate them again when it is posted.
struct SegmentProvider::WaitingRequest {
    std::int32_t index = 0;
    SuccessCallback onSuccess;
    FailureCallback onFailure;
    std::shared_ptr<SegmentBufferBuilder> builder;
};

struct SegmentProvider::RequestTableEntry {
    FailureCallback onFailure;
    CefRefPtr<CefRequest> request;
    CefRefPtr<CefURLRequest> urlRequest;
    CefRefPtr<SegmentRequestClient> client;
    // The buffer of the current attempt, shared with the client's success slots.
    std::shared_ptr<std::shared_ptr<SegmentBuffer>> buffer;
    std::shared_ptr<SegmentBufferBuilder> builder;
    std::int32_t index = 0;
    // Requests for the same URL at other indexes, sent once this one has ended.
    std::vector<WaitingRequest> waiting;
};

struct SegmentProvider::CallbackGate {
    // Recursive: a callback may request again or cancel.
    std::recursive_mutex mutex;
    // Read without the mutex when a request is made, which may be on a thread holding its caller's lock.
    std::atomic<std::uint64_t> generation{0};
};

SegmentProvider::SegmentProvider()
    : m_gate(std::make_shared<CallbackGate>())
{
}

SegmentProvider::~SegmentProvider() = default;

template <typename... Args>
std::function<void(Args...)> SegmentProvider::gated(std::function<void(Args...)> callback) const
{
    // The wrapper holds its own reference to the gate and fixes the generation current at this
    // moment. After any later cancelAllRequests the generation differs, and the wrapper drops
    // every call.
    const std::shared_ptr<CallbackGate> gate = m_gate;
    const std::uint64_t generation = gate->generation.load();
    return [gate, generation, callback](Args... args) {
        // The lock is taken for each call. cancelAllRequests raises the generation under the same
        // mutex, so it waits for a call that is in progress to finish.
        std::lock_guard<std::recursive_mutex> hold(gate->mutex);
        if (gate->generation.load() == generation)
            callback(std::forward<Args>(args)...);
    };
}

void SegmentProvider::requestSegment(const CefString& url, std::int32_t index, SuccessCallback onSuccess,
                                     FailureCallback onFailure)
{
    createNewRequest(url, index, std::move(onSuccess), std::move(onFailure),
                     std::make_shared<SegmentBufferBuilder>());
}

void SegmentProvider::requestPreBuffSegment(const CefString& url, std::int32_t index, PreBuffCallback onPreBuffReady,
                                            SuccessCallback onSuccess, FailureCallback onFailure)
{
    // Gated here, before the builder ever sees it, so a snapshot that arrives after a cancel is
    // dropped. bound adds the URL to the builder's one-argument call.
    const PreBuffCallback onReady = gated(std::move(onPreBuffReady));
    auto bound = [url, onReady](std::shared_ptr<SegmentBuffer> snapshot) { onReady(url, snapshot); };
    createNewRequest(url, index, std::move(onSuccess), std::move(onFailure),
                     std::make_shared<PreBuffSegmentBuilder>(bound, preBufferSeconds));
}

void SegmentProvider::createNewRequest(const CefString& url, std::int32_t index, SuccessCallback onSuccess,
                                       FailureCallback onFailure, std::shared_ptr<SegmentBufferBuilder> builder)
{
    // Gating happens on the caller's thread at the moment of the call, before addRequest may post
    // itself. A cancel made after this call therefore silences the request even if it has not gone
    // out yet.
    addRequest(url, index, gated(std::move(onSuccess)), gated(std::move(onFailure)), std::move(builder));
}

void SegmentProvider::addRequest(const CefString& url, std::int32_t index, SuccessCallback onSuccess,
                                 FailureCallback onFailure, std::shared_ptr<SegmentBufferBuilder> builder)
{
    // Off the render thread the call reposts itself with copies of every argument, so the table is
    // only ever touched on the render thread.
    if (!CefCurrentlyOn(TID_RENDERER)) {
        CefRefPtr<SegmentProvider> self(this);
        Event::Dispatcher::post(renderThread, [self, url, index, onSuccess, onFailure, builder] {
            self->addRequest(url, index, onSuccess, onFailure, builder);
        });
        return;
    }
    // emplace leaves an existing entry untouched and reports it through inserted.second being
    // false.
    const auto inserted = m_requestTable.emplace(url, RequestTableEntry());
    if (!inserted.second) {
        RequestTableEntry& pending = inserted.first->second;
        if (pending.index != index) {
            KELVRA_LOG(Logging::TRACE, segmentProviderCategory, "") << "request waits for the pending one of its url: " << text(url);
            pending.waiting.push_back({index, std::move(onSuccess), std::move(onFailure), std::move(builder)});
            return;
        }
        KELVRA_LOG(Logging::TRACE, segmentProviderCategory, "") << "already have pending request for url: " << text(url);
        return;
    }
    // Only the failure callback lives on the entry; the success callback goes into the client's
    // slot in startRequest.
    inserted.first->second.onFailure = std::move(onFailure);
    KELVRA_LOG(Logging::TRACE, segmentProviderCategory, "") << "making request for url: " << text(url);
    KELVRA_LOG(Logging::INFO, segmentProviderCategory, "makingRequest").field(QStringLiteral("index"), index)
        << " source > " << stringHash(m_source);
    startRequest(url, index, inserted.first->second, std::move(builder), std::move(onSuccess));
    // If the request cannot be created, issueRequest erases the entry itself and reports the
    // failure, so the entry reference is not used after this line.
    issueRequest(inserted.first->second, url);
}

void SegmentProvider::prepareAttempt(RequestTableEntry& entry)
{
    *entry.buffer = std::make_shared<SegmentBuffer>(entry.index, 0);
    entry.builder->setBuffer(*entry.buffer);
}

void SegmentProvider::startRequest(const CefString& url, std::int32_t index, RequestTableEntry& entry,
                                   std::shared_ptr<SegmentBufferBuilder> builder, SuccessCallback onSuccess)
{
    entry.index = index;
    entry.builder = std::move(builder);
    // The holder is made once per entry; retries change only its content, through prepareAttempt.
    entry.buffer = std::make_shared<std::shared_ptr<SegmentBuffer>>();
    prepareAttempt(entry);
    // The filter writes into the builder, and the builder fills the buffer that was just prepared.
    entry.client = new SegmentRequestClient(std::make_shared<MPEG2TSFilter>(entry.builder),
                                            &TransferTimer::steadyNanoseconds);
    const auto buffer = entry.buffer;
    // The caller hears first, while the URL is still pending.
    entry.client->connectRequestComplete(
        [onSuccess, url, buffer](UrlRequestStats stats) { onSuccess(url, *buffer, stats); });
    CefRefPtr<SegmentProvider> self(this);
    // This slot runs after the caller's slot. It removes the entry, which posts any waiting
    // requests.
    entry.client->connectRequestComplete(
        [self, url, buffer](UrlRequestStats stats) { self->requestSucceeded(url, *buffer, stats); });
    // The first send is attempt 0; retryRequest replaces this slot with one that carries the next
    // attempt number.
    entry.client->setRequestFailedSlot(
        [self, url](cef_errorcode_t error, int status) { self->onRequestFailure(url, error, status, 0); });
}

void SegmentProvider::issueRequest(RequestTableEntry& entry, const CefString& url)
{
    // UR_FLAG_SKIP_CACHE makes every attempt, retries included, go to the network instead of a
    // cached response.
    entry.request = createCefRequest(url, UR_FLAG_SKIP_CACHE, "GET");
    entry.urlRequest = CefURLRequest::Create(entry.request, entry.client.get(), nullptr);
    // A request that was never created never calls the client back. Its failure is reported here
    // with a fixed error and status 400, without a retry.
    if (!entry.urlRequest)
        removeRequestAndNotifyFailure(url, ERR_ADDRESS_INVALID, 400);
}

void SegmentProvider::onRequestFailure(const CefString& url, cef_errorcode_t error, int httpStatus, int attempt)
{
    // Example: a timeout on attempt 0 is retried as attempt 1, while ERR_NONE with status 404 is
    // reported at once.
    if (shouldRetry(error, attempt, httpStatus))
        retryRequest(url, attempt);
    else
        removeRequestAndNotifyFailure(url, error, httpStatus);
}

bool SegmentProvider::shouldRetry(cef_errorcode_t error, int attempt, int httpStatus)
{
    // With lastAttempt 2, failures of attempts 0 and 1 are retried and the failure of attempt 2 is
    // reported, so a segment is sent at most three times.
    if (attempt >= lastAttempt)
        return false;
    switch (error) {
    case ERR_NONE:
        // No network error but a 5xx status from the server is retried; 4xx and other statuses are
        // not.
        return httpStatus >= 500;
    case ERR_TIMED_OUT:
    case ERR_CONNECTION_CLOSED:
    case ERR_CONNECTION_RESET:
    case ERR_CONNECTION_ABORTED:
    case ERR_CONNECTION_FAILED:
        return true;
    default:
        return false;
    }
}

void SegmentProvider::retryRequest(const CefString& url, int attempt)
{
    KELVRA_LOG(Logging::INFO, segmentProviderCategory, "retry").field(QStringLiteral("attempts"), attempt);
    // Without an entry there is nothing to retry, and no failure is reported either.
    const auto found = m_requestTable.find(url);
    if (found == m_requestTable.end()) {
        KELVRA_LOG(Logging::ERROR, segmentProviderCategory, "retryUnknownRequest");
        return;
    }
    RequestTableEntry& entry = found->second;
    // Afresh: the failed attempt's bytes never mix with the new attempt's.
    prepareAttempt(entry);
    // The client is reused, so its success slots stay in place; only the writer and the failure
    // slot change for the new attempt.
    entry.client->setWriter(std::make_shared<MPEG2TSFilter>(entry.builder));
    SegmentProvider* self = this;
    entry.client->setRequestFailedSlot([self, url, attempt](cef_errorcode_t error, int status) {
        self->onRequestFailure(url, error, status, attempt + 1);
    });
    issueRequest(entry, url);
}

void SegmentProvider::removeRequestAndNotifyFailure(const CefString& url, cef_errorcode_t error, int httpStatus)
{
    // An aborted request, which is what a cancel produces, is not reported to the caller.
    if (error == ERR_ABORTED)
        return;
    const auto found = m_requestTable.find(url);
    if (found == m_requestTable.end()) {
        KELVRA_LOG(Logging::ERROR, segmentProviderCategory, "notifyFailureUnknownRequest");
        return;
    }
    // Copied before the erase, because the caller is told only after the entry has left the table,
    // so that it may request the same URL again from its callback.
    const FailureCallback onFailure = found->second.onFailure;
    // The client is reporting: it stays alive until its report has returned.
    const CefRefPtr<SegmentRequestClient> client = found->second.client;
    const CefRefPtr<CefURLRequest> urlRequest = found->second.urlRequest;
    // Its slots hold references to this provider; they go with the entry.
    client->disconnectAll();
    std::vector<WaitingRequest> waiting = std::move(found->second.waiting);
    m_requestTable.erase(found);
    onFailure(url, error, httpStatus);
    // Requests that waited for this URL go out only after the caller has heard of the failure.
    issueWaitingRequests(url, std::move(waiting));
}

void SegmentProvider::issueWaitingRequests(const CefString& url, std::vector<WaitingRequest> waiting)
{
    // Posted: the ended request's callbacks are still running, and its URL must be out of the table.
    CefRefPtr<SegmentProvider> self(this);
    // The count is captured now; cancelRunningRequests raises it, and a posted request that finds
    // a different count is dropped.
    const std::uint64_t cancelCount = m_cancelCount;
    // Each request goes through addRequest again. The first to run makes the new entry; a later
    // one for another index parks behind it again, and one for the same index is dropped.
    for (WaitingRequest& request : waiting) {
        Event::Dispatcher::post(renderThread, [self, url, cancelCount, request] {
            if (self->m_cancelCount == cancelCount)
                self->addRequest(url, request.index, request.onSuccess, request.onFailure, request.builder);
        });
    }
}

void SegmentProvider::requestSucceeded(const CefString& url, std::shared_ptr<SegmentBuffer> buffer,
                                       const UrlRequestStats& stats)
{
    // A null buffer is logged with index -1 and size 0.
    KELVRA_LOG(Logging::INFO, segmentProviderCategory, "successfulCompletion")
        .field(QStringLiteral("index"), buffer ? buffer->sequenceIndex() : -1)
        .field(QStringLiteral("bandwidth"), static_cast<qlonglong>(stats.bytesPerSecond()))
        .field(QStringLiteral("latency"), static_cast<qlonglong>(stats.timeToFirstByteMs()))
        .field(QStringLiteral("size"), static_cast<qulonglong>(buffer ? buffer->size() : 0))
        .field(QStringLiteral("totalBytes"), stats.byteCount())
        .field(QStringLiteral("duration"), static_cast<qlonglong>(stats.elapsedMs()));
    removeRequestTableEntry(url);
}

void SegmentProvider::removeRequestTableEntry(const CefString& url)
{
    const auto found = m_requestTable.find(url);
    if (found == m_requestTable.end()) {
        KELVRA_LOG(Logging::WARNING, segmentProviderCategory, "unknownRequest");
        return;
    }
    // Disconnecting drops the slots' references to this provider and to the caller's callbacks.
    found->second.client->disconnectAll();
    // The request objects outlive the completion callback that is still running.
    CefRefPtr<SegmentProvider> self(this);
    CefRefPtr<CefRequest> request = found->second.request;
    CefRefPtr<CefURLRequest> urlRequest = found->second.urlRequest;
    CefRefPtr<SegmentRequestClient> client = found->second.client;
    // The task does nothing: its only effect is to release the three captured references 1 ms
    // later on the render thread, after the running completion has returned.
    Event::Dispatcher::postDelayed(renderThread, [self, request, urlRequest, client] {},
                                   boost::posix_time::milliseconds(1));
    std::vector<WaitingRequest> waiting = std::move(found->second.waiting);
    m_requestTable.erase(found);
    issueWaitingRequests(url, std::move(waiting));
}

void SegmentProvider::cancelAllRequests()
{
    {
        // Waits for a callback that is running on the render thread to end.
        std::lock_guard<std::recursive_mutex> hold(m_gate->mutex);
        // From here on, every wrapper made by gated before this line drops its calls, whichever
        // thread it runs on.
        ++m_gate->generation;
    }
    // This part may be posted to the render thread. The gate above is what makes the silence
    // immediate for the calling thread.
    cancelRunningRequests();
}

void SegmentProvider::cancelRunningRequests()
{
    if (!CefCurrentlyOn(TID_RENDERER)) {
        CefRefPtr<SegmentProvider> self(this);
        Event::Dispatcher::post(renderThread, [self] { self->cancelRunningRequests(); });
        return;
    }
    // Drops waiting requests that issueWaitingRequests has already posted but that have not run
    // yet.
    ++m_cancelCount;
    std::vector<CefRefPtr<CefURLRequest>> running;
    for (auto& entry : m_requestTable) {
        // Parked requests are discarded without their callbacks ever running.
        entry.second.waiting.clear();
        // The slots are disconnected before Cancel, so the client's completion for the cancelled
        // request reaches no slot.
        entry.second.client->disconnectAll();
        if (entry.second.urlRequest)
            running.push_back(entry.second.urlRequest);
    }
    for (const auto& request : running)
        request->Cancel();
}

} // namespace Audio
} // namespace Kelvra
