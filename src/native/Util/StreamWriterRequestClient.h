// A URL request client that writes the body into a stream writer and tells an observer how the
// transfer went. The creator owns the writer and the observer and keeps them until completion.
#pragma once

#include <cstdint>

#include "platform/cef/CefURLRequest.h"

namespace Kelvra {

class StreamWriter;

class StreamWriterRequestClientObserver {
public:
    virtual ~StreamWriterRequestClientObserver() = default;
    virtual void sendProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) = 0;
    virtual void receiveProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) = 0;
    // httpStatus is the HTTP status enumeration of the response (0 without one).
    virtual void requestSuccessful(CefRefPtr<CefURLRequest> request, CefErrorCode error,
                                   CefRefPtr<CefResponse> response, int httpStatus)
        = 0;
    virtual void requestCanceled(CefRefPtr<CefURLRequest> request, CefErrorCode error) = 0;
    virtual void requestFailure(CefRefPtr<CefURLRequest> request, CefErrorCode error) = 0;
};

class StreamWriterRequestClient : public CefURLRequestClient {
public:
    StreamWriterRequestClient(StreamWriter* writer, StreamWriterRequestClientObserver* observer);
    ~StreamWriterRequestClient() override;

    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override;
    void OnUploadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override;
    void OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override;
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) override;
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    StreamWriter* m_writer;
    StreamWriterRequestClientObserver* m_observer;
    IMPLEMENT_REFCOUNTING(StreamWriterRequestClient);
};

} // namespace Kelvra
