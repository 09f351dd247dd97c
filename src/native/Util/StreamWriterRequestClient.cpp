/*
 * Adapts URL request callbacks to a StreamWriter and an observer. Body chunks go to the writer as
 * they arrive, and progress goes straight to the observer. Completion is sorted into success,
 * cancel or failure. Both pointers are borrowed and are checked only for null before use.
 */
#include "native/Util/StreamWriterRequestClient.h"

#include <climits>

#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/StreamLockBuffer.h"

namespace Kelvra {

namespace {

const char* const streamWriterRequestClientCategory = "StreamWriterRequestClient";

} // namespace

StreamWriterRequestClient::StreamWriterRequestClient(StreamWriter* writer, StreamWriterRequestClientObserver* observer)
    : m_writer(writer)
    , m_observer(observer)
{
}

StreamWriterRequestClient::~StreamWriterRequestClient()
{
    // Only forgets the borrowed pointers; neither object is deleted.
    m_writer = nullptr;
    m_observer = nullptr;
}

void StreamWriterRequestClient::OnRequestComplete(CefRefPtr<CefURLRequest> request)
{
    if (!m_observer) {
        KELVRA_LOG(Logging::ERROR, streamWriterRequestClientCategory, "RequestCompleteWithNoObserver");
        return;
    }
    if (!request) {
        KELVRA_LOG(Logging::ERROR, streamWriterRequestClientCategory, "RequestCompleteWithNoRequestObject");
        // The observer is still told, with the null request and ERR_FAILED.
        m_observer->requestFailure(request, ERR_FAILED);
        return;
    }
    const CefErrorCode error = request->GetRequestError();
    switch (request->GetRequestStatus()) {
    case UR_SUCCESS: {
        CefRefPtr<CefResponse> response = request->GetResponse();
        const int status = response ? response->GetStatus() : 0;
        // A framework success with an HTTP status of 400 or more counts as a failure and is
        // reported as ERR_FAILED, not as the request error. A missing response gives status 0 and
        // counts as success.
        if (status >= 400)
            m_observer->requestFailure(request, ERR_FAILED);
        else
            m_observer->requestSuccessful(request, error, response, httpStatusCode(status));
        break;
    }
    case UR_CANCELED:
        m_observer->requestCanceled(request, error);
        break;
    // Any other status, such as failed or still pending, is reported with the framework's error.
    default:
        m_observer->requestFailure(request, error);
        break;
    }
}

void StreamWriterRequestClient::OnUploadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current,
                                                 std::int64_t total)
{
    if (m_observer)
        m_observer->sendProgress(request, current, total);
}

void StreamWriterRequestClient::OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current,
                                                   std::int64_t total)
{
    if (m_observer)
        m_observer->receiveProgress(request, current, total);
}

void StreamWriterRequestClient::OnDownloadData(CefRefPtr<CefURLRequest>, const void* data, std::size_t dataLength)
{
    if (!m_writer)
        return;
    const char* bytes = static_cast<const char*>(data);
    // Pieces that fit the writer's length, so that no chunk is cut short unnoticed.
    while (dataLength > 0) {
        // A chunk over INT_MAX bytes is written in INT_MAX-sized pieces; for example,
        // 5,000,000,000 bytes go out in three pieces.
        const int piece = static_cast<int>(std::min<std::size_t>(dataLength, INT_MAX));
        int written = 0;
        const int result = m_writer->write(bytes, piece, &written);
        // A writer error, such as a closed buffer, drops the rest of this chunk; later chunks are
        // still offered to the writer.
        if (result != 0) {
            KELVRA_LOG(Logging::ERROR, streamWriterRequestClientCategory, "StreamWriterWriteFailed")
                << "Failed to write to stream writer error: " << result << " wrote: " << written;
            return;
        }
        bytes += piece;
        dataLength -= static_cast<std::size_t>(piece);
    }
}

} // namespace Kelvra
