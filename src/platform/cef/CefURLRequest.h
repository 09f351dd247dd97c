// Embedded-browser stand-in: URL requests made by the program's own code.
//
// http and https requests run over libcurl on a thread of their own (real sockets and TLS, the cookie
// jar of CefCookie.h sent and updated). A request for a scheme with a registered handler factory
// (CefScheme.h) is served by that handler on the IO thread. The client's callbacks run on the thread
// that created the request, in order: progress and data as they arrive, completion last; after Cancel
// the request completes as UR_CANCELED with ERR_ABORTED. Create answers null off the framework's threads.
// CefStandIn::setTrustedCertificate names an extra CA certificate file for https (tests' own servers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/cef/CefRequest.h"
#include "platform/cef/CefTask.h"

enum cef_urlrequest_status_t {
    UR_UNKNOWN = 0,
    UR_SUCCESS,
    UR_IO_PENDING,
    UR_CANCELED,
    UR_FAILED,
};
using CefURLRequestStatus = cef_urlrequest_status_t;

enum cef_errorcode_t {
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_INVALID_ARGUMENT = -4,
    ERR_FILE_NOT_FOUND = -6,
    ERR_TIMED_OUT = -7,
    ERR_CONNECTION_CLOSED = -100,
    ERR_CONNECTION_RESET = -101,
    ERR_CONNECTION_REFUSED = -102,
    ERR_CONNECTION_FAILED = -104,
    ERR_NAME_NOT_RESOLVED = -105,
    ERR_INTERNET_DISCONNECTED = -106,
    ERR_SSL_PROTOCOL_ERROR = -107,
    ERR_ADDRESS_UNREACHABLE = -109,
    ERR_CERT_COMMON_NAME_INVALID = -200,
    ERR_CERT_DATE_INVALID = -201,
    ERR_CERT_AUTHORITY_INVALID = -202,
    ERR_INVALID_URL = -300,
    ERR_DISALLOWED_URL_SCHEME = -301,
    ERR_UNKNOWN_URL_SCHEME = -302,
    ERR_TOO_MANY_REDIRECTS = -310,
    ERR_EMPTY_RESPONSE = -324,
};
using CefErrorCode = cef_errorcode_t;

class CefURLRequest;

class CefAuthCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(const CefString& username, const CefString& password) = 0;
    virtual void Cancel() = 0;
};

class CefURLRequestClient : public virtual CefBaseRefCounted {
public:
    virtual void OnRequestComplete(CefRefPtr<CefURLRequest> request) = 0;
    virtual void OnUploadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) = 0;
    virtual void OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) = 0;
    virtual void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) = 0;
    virtual bool GetAuthCredentials(bool isProxy, const CefString& host, int port, const CefString& realm,
                                    const CefString& scheme, CefRefPtr<CefAuthCallback> callback)
        = 0;
};

// Requests here always use the global context; no other context exists.
class CefRequestContext : public virtual CefBaseRefCounted { };

class CefURLRequest : public virtual CefBaseRefCounted {
public:
    struct State;

    static CefRefPtr<CefURLRequest> Create(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                           CefRefPtr<CefRequestContext> requestContext);

    CefRefPtr<CefRequest> GetRequest() const;
    CefRefPtr<CefURLRequestClient> GetClient() const;
    CefURLRequestStatus GetRequestStatus() const;
    CefErrorCode GetRequestError() const;
    CefRefPtr<CefResponse> GetResponse() const;
    void Cancel();

    ~CefURLRequest() override;

private:
    explicit CefURLRequest(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    IMPLEMENT_REFCOUNTING(CefURLRequest);
};

namespace CefStandIn {

// A PEM file of a certificate authority that https requests trust besides the system's.
void setTrustedCertificate(const std::string& caFile);

} // namespace CefStandIn
