// Downloads the media segments of one HLS stream, at most one request per segment URL at a time,
// through a request client, the transport-stream filter and a segment builder into a segment buffer;
// retries transient network failures twice and reports the finished buffer or the final failure.
// All its work runs on the render process's main thread (7); calls from elsewhere post themselves.
//
//   CefRefPtr<SegmentProvider> provider = new SegmentProvider();
//   provider->requestSegment(url, index, onSuccess, onFailure);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QString>

#include "native/Util/UrlRequestStats.h"
#include "platform/cef/CefURLRequest.h"

namespace Kelvra {
namespace Audio {

class SegmentBuffer;
class SegmentBufferBuilder;
class SegmentRequestClient;

class SegmentProvider : public virtual CefBaseRefCounted {
public:
    using SuccessCallback = std::function<void(const CefString&, std::shared_ptr<SegmentBuffer>, UrlRequestStats)>;
    // The framework's error and the HTTP status.
    using FailureCallback = std::function<void(const CefString&, cef_errorcode_t, int)>;
    using PreBuffCallback = std::function<void(const CefString&, std::shared_ptr<SegmentBuffer>)>;

    SegmentProvider();
    ~SegmentProvider() override;

    void requestSegment(const CefString& url, std::int32_t index, SuccessCallback onSuccess, FailureCallback onFailure);
    // Also delivers one snapshot as soon as more than 3 s of audio are ahead of real time.
    void requestPreBuffSegment(const CefString& url, std::int32_t index, PreBuffCallback onPreBuffReady,
                               SuccessCallback onSuccess, FailureCallback onFailure);
    // Does nothing for a URL already pending for the same index: the second caller's callbacks never run.
    // A request for another index whose URL is pending (a playlist may repeat a URI) waits for that
    // request to end and then goes out, so that no caller waits for an answer that never comes.
    void createNewRequest(const CefString& url, std::int32_t index, SuccessCallback onSuccess,
                          FailureCallback onFailure, std::shared_ptr<SegmentBufferBuilder> builder);
    // Cancels every running request without calling back. From any thread: once it returns, no
    // callback of an earlier request runs any more, and one that was running has ended.
    void cancelAllRequests();
    void setSource(const QString& source) { m_source = source; }

private:
    struct RequestTableEntry;
    struct WaitingRequest;
    struct CallbackGate;

    // The callback, run only while no cancel has come since this call.
    template <typename... Args>
    std::function<void(Args...)> gated(std::function<void(Args...)> callback) const;
    void addRequest(const CefString& url, std::int32_t index, SuccessCallback onSuccess, FailureCallback onFailure,
                    std::shared_ptr<SegmentBufferBuilder> builder);
    void cancelRunningRequests();

    // Posts the requests that waited for the URL's entry, which has just left the table.
    void issueWaitingRequests(const CefString& url, std::vector<WaitingRequest> waiting);

    void startRequest(const CefString& url, std::int32_t index, RequestTableEntry& entry,
                      std::shared_ptr<SegmentBufferBuilder> builder, SuccessCallback onSuccess);
    // A fresh buffer and filter for the entry's attempt.
    void prepareAttempt(RequestTableEntry& entry);
    void issueRequest(RequestTableEntry& entry, const CefString& url);
    void onRequestFailure(const CefString& url, cef_errorcode_t error, int httpStatus, int attempt);
    static bool shouldRetry(cef_errorcode_t error, int attempt, int httpStatus);
    void retryRequest(const CefString& url, int attempt);
    void removeRequestAndNotifyFailure(const CefString& url, cef_errorcode_t error, int httpStatus);
    void requestSucceeded(const CefString& url, std::shared_ptr<SegmentBuffer> buffer, const UrlRequestStats& stats);
    void removeRequestTableEntry(const CefString& url);

    std::map<CefString, RequestTableEntry> m_requestTable;
    // Raised by cancelAllRequests: a waiting request posted before it never goes out.
    std::uint64_t m_cancelCount = 0;
    // Callers' callbacks run under it, so a caller that cancels on its way out is never called again.
    std::shared_ptr<CallbackGate> m_gate;
    QString m_source;
    IMPLEMENT_REFCOUNTING(SegmentProvider);
};

} // namespace Audio
} // namespace Kelvra
