/*
 * Implements the request client. OnDownloadData counts each chunk and forwards it to the writer.
 * OnRequestComplete stops the timer, logs the response and reports the metric, then fires the
 * completion signal with the statistics or the failure signal with the error and status from
 * getRequestErrorInfo. The provider swaps the writer and the failure slot between attempts.
 */
#include "audio/hls/SegmentRequestClient.h"

#include <boost/lexical_cast.hpp>

#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/ServiceMetric.h"
#include "services/URLRequest.h"

namespace Kelvra {

namespace {

const QString segmentRequestClientCategory = QStringLiteral("AudioSegmentRequestClient");

// Gives empty text when either the request or its CefRequest is missing.
QString urlOf(CefRefPtr<CefURLRequest> request)
{
    CefRefPtr<CefRequest> cefRequest = request ? request->GetRequest() : nullptr;
    return cefRequest ? QString::fromStdString(cefRequest->GetURL().ToString()) : QString();
}

} // namespace

void logResponseComplete(CefRefPtr<CefURLRequest> request, const UrlRequestStats& stats)
{
    if (!request || !request->GetRequest() || !request->GetResponse())
        return;
    // The value of this response header is logged as deliveryResponseId; an absent header gives
    // empty text.
    const std::string deliveryId = request->GetResponse()->GetHeader("X-Zqy-Cf-Id").ToString();
    KELVRA_LOG(Logging::INFO, segmentRequestClientCategory, "segmentRequestComplete")
        .field(QStringLiteral("durationMsecs"), static_cast<qulonglong>(stats.elapsedMs()))
        .field(QStringLiteral("deliveryResponseId"), QString::fromStdString(deliveryId))
        .field(QStringLiteral("requestUrl"), urlOf(request));
}

namespace Audio {

SegmentRequestClient::SegmentRequestClient(std::shared_ptr<StreamWriter> writer, UrlRequestStats::Clock clock)
    : m_writer(std::move(writer))
    , m_stats(std::move(clock))
{
}

SegmentRequestClient::~SegmentRequestClient() = default;

void SegmentRequestClient::connectRequestComplete(CompleteSlot slot)
{
    m_requestComplete.connect(std::move(slot));
}

void SegmentRequestClient::setRequestFailedSlot(FailedSlot slot)
{
    m_requestFailed.disconnect_all_slots();
    m_requestFailed.connect(std::move(slot));
}

void SegmentRequestClient::disconnectAll()
{
    m_requestComplete.disconnect_all_slots();
    m_requestFailed.disconnect_all_slots();
}

void SegmentRequestClient::OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t dataLength)
{
    // Bytes are counted even when there is no writer.
    m_stats.addBytes(static_cast<std::uint32_t>(dataLength));
    if (!m_writer)
        return;
    int written = 0;
    m_writer->write(static_cast<const char*>(data), static_cast<int>(dataLength), &written);
}

void SegmentRequestClient::OnRequestComplete(CefRefPtr<CefURLRequest> request)
{
    // The timer is stopped first, so the log and the metric both use the final elapsed time.
    m_stats.stop();
    logResponseComplete(request, m_stats);
    reportSegmentRequestMetric(request, static_cast<std::uint32_t>(m_stats.elapsedMs()));
    // A null request counts as a failure and is reported as ERR_NONE with status 400.
    if (request && isRequestSuccessful(request)) {
        m_requestComplete(m_stats);
        return;
    }
    cef_errorcode_t error = ERR_NONE;
    int httpStatus = 0;
    getRequestErrorInfo(request, error, httpStatus);
    m_requestFailed(error, httpStatus);
}

void SegmentRequestClient::getRequestErrorInfo(CefRefPtr<CefURLRequest> request, cef_errorcode_t& error,
                                               int& httpStatus)
{
    // When there is no response, 400 stays as the status, so a failure without a response still
    // carries a status.
    httpStatus = 400;
    if (!request)
        return;
    error = request->GetRequestError();
    if (CefRefPtr<CefResponse> response = request->GetResponse())
        httpStatus = httpStatusCode(response->GetStatus());
}

Foundation::StringImpl SegmentRequestClient::segmentRequestResult(CefRefPtr<CefURLRequest> request)
{
    cef_errorcode_t error = ERR_NONE;
    int httpStatus = 0;
    getRequestErrorInfo(request, error, httpStatus);
    std::string result;
    // A framework error takes precedence over the status. With ERR_NONE, status 404 gives
    // Failure_404 and status 200 gives Success_200.
    if (error != ERR_NONE)
        result = "CefFailure_" + boost::lexical_cast<std::string>(static_cast<int>(error));
    else if (httpStatus >= 400)
        result = "Failure_" + boost::lexical_cast<std::string>(httpStatus);
    else
        result = "Success_" + boost::lexical_cast<std::string>(httpStatus);
    return Foundation::toWide(result);
}

void SegmentRequestClient::reportSegmentRequestMetric(CefRefPtr<CefURLRequest> request, std::uint32_t elapsedMs)
{
    // The metric takes the name, the result text, the elapsed milliseconds and the URL as UTF-16.
    reportPageLoadedMetric(u"hlsSegmentRequest", segmentRequestResult(request), static_cast<std::int32_t>(elapsedMs),
                           urlOf(request).toStdU16String());
}

} // namespace Audio
} // namespace Kelvra
