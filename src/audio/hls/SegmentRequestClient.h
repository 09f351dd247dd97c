// The URL request client of one HLS segment download: streams the received bytes into its writer (the
// transport-stream filter), measures the transfer, logs the response, reports a "pageLoaded" metric
// "hlsSegmentRequest", and signals success with the statistics or failure with the framework's error
// and the HTTP status. The segment provider reuses one client for the retries of its request.
//
//   CefRefPtr<SegmentRequestClient> client = new SegmentRequestClient(filter, &TransferTimer::steadyNanoseconds);
//   client->connectRequestComplete([](Kelvra::UrlRequestStats stats) { ... });
#pragma once

#include <functional>
#include <memory>

#include <boost/signals2/signal.hpp>

#include "native/Util/StreamLockBuffer.h"
#include "native/Util/StringImpl.h"
#include "native/Util/UrlRequestStats.h"
#include "platform/cef/CefURLRequest.h"

namespace Kelvra {

// One INFO record "segmentRequestComplete" when the request and its response exist.
void logResponseComplete(CefRefPtr<CefURLRequest> request, const UrlRequestStats& stats);

namespace Audio {

class SegmentRequestClient : public CefURLRequestClient {
public:
    using CompleteSlot = std::function<void(UrlRequestStats)>;
    // The framework's error and the HTTP status (999 for a status the table does not know).
    using FailedSlot = std::function<void(cef_errorcode_t, int)>;

    // The statistics start now.
    SegmentRequestClient(std::shared_ptr<StreamWriter> writer, UrlRequestStats::Clock clock);
    ~SegmentRequestClient() override;

    // Slots run in the order they were connected.
    void connectRequestComplete(CompleteSlot slot);
    // Replaces every failure slot.
    void setRequestFailedSlot(FailedSlot slot);
    void disconnectAll();
    // The writer of the next attempt (a retry starts its segment afresh).
    void setWriter(std::shared_ptr<StreamWriter> writer) { m_writer = std::move(writer); }

    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override;
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) override;
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

    static void reportSegmentRequestMetric(CefRefPtr<CefURLRequest> request, std::uint32_t elapsedMs);
    // "Success_<status>", "Failure_<status>" from 400 on, or "CefFailure_<error>".
    static Foundation::StringImpl segmentRequestResult(CefRefPtr<CefURLRequest> request);
    // Without a response the status is 400; without a request the error is left as it was.
    static void getRequestErrorInfo(CefRefPtr<CefURLRequest> request, cef_errorcode_t& error, int& httpStatus);

private:
    std::shared_ptr<StreamWriter> m_writer;
    boost::signals2::signal<void(UrlRequestStats)> m_requestComplete;
    boost::signals2::signal<void(cef_errorcode_t, int)> m_requestFailed;
    UrlRequestStats m_stats;
    IMPLEMENT_REFCOUNTING(SegmentRequestClient);
};

} // namespace Audio
} // namespace Kelvra
