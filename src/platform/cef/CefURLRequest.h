// Embedded-browser stand-in: URL requests made by the program's own code.
//
// http and https requests run over libcurl on a thread of their own (real sockets and TLS, the cookie
// jar of CefCookie.h sent and updated). A request for a scheme with a registered handler factory
// (CefScheme.h) is served by that handler on the IO thread. The client's callbacks run on the thread
// that created the request, in order: progress and data as they arrive, completion last; after Cancel
// the request completes as UR_CANCELED with ERR_ABORTED. Create answers null off the framework's threads.
// CefStandIn::setTrustedCertificate and CefStandIn::setHostResolution (platform/curl/CurlSetup.h) name
// an extra CA certificate file for https and send invented hosts to the tests' own servers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cef/CefRequest.h"
#include "platform/cef/CefRequestContext.h"
#include "platform/cef/CefTask.h"
#include "platform/curl/CurlSetup.h"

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
    ERR_INVALID_HANDLE = -5,
    ERR_FILE_NOT_FOUND = -6,
    ERR_TIMED_OUT = -7,
    ERR_FILE_TOO_BIG = -8,
    ERR_UNEXPECTED = -9,
    ERR_ACCESS_DENIED = -10,
    ERR_NOT_IMPLEMENTED = -11,
    ERR_CONNECTION_CLOSED = -100,
    ERR_CONNECTION_RESET = -101,
    ERR_CONNECTION_REFUSED = -102,
    ERR_CONNECTION_ABORTED = -103,
    ERR_CONNECTION_FAILED = -104,
    ERR_NAME_NOT_RESOLVED = -105,
    ERR_INTERNET_DISCONNECTED = -106,
    ERR_SSL_PROTOCOL_ERROR = -107,
    ERR_ADDRESS_INVALID = -108,
    ERR_ADDRESS_UNREACHABLE = -109,
    ERR_SSL_CLIENT_AUTH_CERT_NEEDED = -110,
    ERR_TUNNEL_CONNECTION_FAILED = -111,
    ERR_NO_SSL_VERSIONS_ENABLED = -112,
    ERR_SSL_VERSION_OR_CIPHER_MISMATCH = -113,
    ERR_SSL_RENEGOTIATION_REQUESTED = -114,
    ERR_CERT_COMMON_NAME_INVALID = -200,
    ERR_CERT_DATE_INVALID = -201,
    ERR_CERT_AUTHORITY_INVALID = -202,
    ERR_CERT_CONTAINS_ERRORS = -203,
    ERR_CERT_NO_REVOCATION_MECHANISM = -204,
    ERR_CERT_UNABLE_TO_CHECK_REVOCATION = -205,
    ERR_CERT_REVOKED = -206,
    ERR_CERT_INVALID = -207,
    ERR_CERT_END = -213,
    ERR_INVALID_URL = -300,
    ERR_DISALLOWED_URL_SCHEME = -301,
    ERR_UNKNOWN_URL_SCHEME = -302,
    ERR_TOO_MANY_REDIRECTS = -310,
    ERR_UNSAFE_REDIRECT = -311,
    ERR_UNSAFE_PORT = -312,
    ERR_INVALID_RESPONSE = -320,
    ERR_INVALID_CHUNKED_ENCODING = -321,
    ERR_METHOD_NOT_SUPPORTED = -322,
    ERR_UNEXPECTED_PROXY_AUTH = -323,
    ERR_EMPTY_RESPONSE = -324,
    ERR_RESPONSE_HEADERS_TOO_BIG = -325,
    ERR_CACHE_MISS = -400,
    ERR_INSECURE_RESPONSE = -501,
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
    friend struct CefStandInRequests;
    explicit CefURLRequest(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    IMPLEMENT_REFCOUNTING(CefURLRequest);
};


namespace CefStandIn {

// Fault switch: the next http or https request fails with the error and without a response, as the
// transport would report it, for failures a test server cannot provoke (a time-out, say). Each call
// queues one failure for one later request.
void failNextURLRequest(CefErrorCode error);
// The next Create answers null, as it does off the framework's threads.
void failNextURLRequestCreate();
// The flags of every request created so far (UR_FLAG_SKIP_CACHE among them), in the order of creation.
std::vector<int> createdRequestFlags();

} // namespace CefStandIn
