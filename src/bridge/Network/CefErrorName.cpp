/*
 * Turns a CEF request error code into the name of its error constant as text, giving a readable
 * name in place of the number. One switch over the constants from the CEF URL request header
 * returns each constant's own spelling, and any code without a case gives ERR_UNKNOWN.
 */
#include "bridge/Network/CefErrorName.h"

#include "platform/cef/CefURLRequest.h"

namespace Kelvra {
namespace Network {

// Each call returns a new QString; QStringLiteral keeps the text in static data, so no character
// conversion happens at run time.
QString cefErrorName(std::int32_t code)
{
    // Each label must be a distinct value or the switch does not compile, so two constants that
    // share a value cannot both be listed.
    switch (code) {
    // The no-error code has a name too, so a caller can pass any result code without checking it
    // first.
    case ERR_NONE:
        return QStringLiteral("ERR_NONE");
    case ERR_FAILED:
        return QStringLiteral("ERR_FAILED");
    case ERR_ABORTED:
        return QStringLiteral("ERR_ABORTED");
    case ERR_INVALID_ARGUMENT:
        return QStringLiteral("ERR_INVALID_ARGUMENT");
    case ERR_INVALID_HANDLE:
        return QStringLiteral("ERR_INVALID_HANDLE");
    case ERR_FILE_NOT_FOUND:
        return QStringLiteral("ERR_FILE_NOT_FOUND");
    case ERR_TIMED_OUT:
        return QStringLiteral("ERR_TIMED_OUT");
    case ERR_FILE_TOO_BIG:
        return QStringLiteral("ERR_FILE_TOO_BIG");
    case ERR_UNEXPECTED:
        return QStringLiteral("ERR_UNEXPECTED");
    case ERR_ACCESS_DENIED:
        return QStringLiteral("ERR_ACCESS_DENIED");
    case ERR_NOT_IMPLEMENTED:
        return QStringLiteral("ERR_NOT_IMPLEMENTED");
    // Example: cefErrorName(ERR_CONNECTION_RESET) returns "ERR_CONNECTION_RESET", the same
    // spelling as the constant, so a logged name can be searched for directly in the CEF header.
    case ERR_CONNECTION_CLOSED:
        return QStringLiteral("ERR_CONNECTION_CLOSED");
    case ERR_CONNECTION_RESET:
        return QStringLiteral("ERR_CONNECTION_RESET");
    case ERR_CONNECTION_REFUSED:
        return QStringLiteral("ERR_CONNECTION_REFUSED");
    case ERR_CONNECTION_ABORTED:
        return QStringLiteral("ERR_CONNECTION_ABORTED");
    case ERR_CONNECTION_FAILED:
        return QStringLiteral("ERR_CONNECTION_FAILED");
    case ERR_NAME_NOT_RESOLVED:
        return QStringLiteral("ERR_NAME_NOT_RESOLVED");
    case ERR_INTERNET_DISCONNECTED:
        return QStringLiteral("ERR_INTERNET_DISCONNECTED");
    // The SSL and certificate cases follow the same rule: the returned text is the constant's name
    // and nothing else, with no description added.
    case ERR_SSL_PROTOCOL_ERROR:
        return QStringLiteral("ERR_SSL_PROTOCOL_ERROR");
    case ERR_ADDRESS_INVALID:
        return QStringLiteral("ERR_ADDRESS_INVALID");
    case ERR_ADDRESS_UNREACHABLE:
        return QStringLiteral("ERR_ADDRESS_UNREACHABLE");
    case ERR_SSL_CLIENT_AUTH_CERT_NEEDED:
        return QStringLiteral("ERR_SSL_CLIENT_AUTH_CERT_NEEDED");
    case ERR_TUNNEL_CONNECTION_FAILED:
        return QStringLiteral("ERR_TUNNEL_CONNECTION_FAILED");
    case ERR_NO_SSL_VERSIONS_ENABLED:
        return QStringLiteral("ERR_NO_SSL_VERSIONS_ENABLED");
    case ERR_SSL_VERSION_OR_CIPHER_MISMATCH:
        return QStringLiteral("ERR_SSL_VERSION_OR_CIPHER_MISMATCH");
    case ERR_SSL_RENEGOTIATION_REQUESTED:
        return QStringLiteral("ERR_SSL_RENEGOTIATION_REQUESTED");
    case ERR_CERT_COMMON_NAME_INVALID:
        return QStringLiteral("ERR_CERT_COMMON_NAME_INVALID");
    case ERR_CERT_DATE_INVALID:
        return QStringLiteral("ERR_CERT_DATE_INVALID");
    case ERR_CERT_AUTHORITY_INVALID:
        return QStringLiteral("ERR_CERT_AUTHORITY_INVALID");
    case ERR_CERT_CONTAINS_ERRORS:
        return QStringLiteral("ERR_CERT_CONTAINS_ERRORS");
    case ERR_CERT_NO_REVOCATION_MECHANISM:
        return QStringLiteral("ERR_CERT_NO_REVOCATION_MECHANISM");
    case ERR_CERT_UNABLE_TO_CHECK_REVOCATION:
        return QStringLiteral("ERR_CERT_UNABLE_TO_CHECK_REVOCATION");
    case ERR_CERT_REVOKED:
        return QStringLiteral("ERR_CERT_REVOKED");
    case ERR_CERT_INVALID:
        return QStringLiteral("ERR_CERT_INVALID");
    case ERR_CERT_END:
        return QStringLiteral("ERR_CERT_END");
    // The URL and redirect cases come next, then the cases for failures in the response itself.
    case ERR_INVALID_URL:
        return QStringLiteral("ERR_INVALID_URL");
    case ERR_DISALLOWED_URL_SCHEME:
        return QStringLiteral("ERR_DISALLOWED_URL_SCHEME");
    case ERR_UNKNOWN_URL_SCHEME:
        return QStringLiteral("ERR_UNKNOWN_URL_SCHEME");
    case ERR_TOO_MANY_REDIRECTS:
        return QStringLiteral("ERR_TOO_MANY_REDIRECTS");
    case ERR_UNSAFE_REDIRECT:
        return QStringLiteral("ERR_UNSAFE_REDIRECT");
    case ERR_UNSAFE_PORT:
        return QStringLiteral("ERR_UNSAFE_PORT");
    case ERR_INVALID_RESPONSE:
        return QStringLiteral("ERR_INVALID_RESPONSE");
    case ERR_INVALID_CHUNKED_ENCODING:
        return QStringLiteral("ERR_INVALID_CHUNKED_ENCODING");
    case ERR_METHOD_NOT_SUPPORTED:
        return QStringLiteral("ERR_METHOD_NOT_SUPPORTED");
    case ERR_UNEXPECTED_PROXY_AUTH:
        return QStringLiteral("ERR_UNEXPECTED_PROXY_AUTH");
    case ERR_EMPTY_RESPONSE:
        return QStringLiteral("ERR_EMPTY_RESPONSE");
    case ERR_RESPONSE_HEADERS_TOO_BIG:
        return QStringLiteral("ERR_RESPONSE_HEADERS_TOO_BIG");
    case ERR_CACHE_MISS:
        return QStringLiteral("ERR_CACHE_MISS");
    case ERR_INSECURE_RESPONSE:
        return QStringLiteral("ERR_INSECURE_RESPONSE");
    // A code with no case above lands here; to give it its name, add a case, because until then it
    // reads ERR_UNKNOWN, a returned string that no constant is checked against.
    default:
        return QStringLiteral("ERR_UNKNOWN");
    }
}

} // namespace Network
} // namespace Kelvra
