// The published names of the URL request error codes: every named code gives its own name, every other
// code (the pending code and the certificate codes without a name among them) gives "ERR_UNKNOWN".

#include "bridge/Network/CefErrorName.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/cef/CefURLRequest.h"

namespace {

// Checks the names that cefErrorName gives for network error codes. The namedCodes table pairs
// each listed number with its framework enumerator and its expected name. One test checks the
// table's own shape, one checks that each enumerator carries its number, and one runs each number
// through cefErrorName and compares the text. A last test feeds in numbers outside the table and
// expects "ERR_UNKNOWN" for every one of them.
struct NamedCode {
    // The number a request reports. The enumeration test compares it with the enumerator cast to
    // int32.
    std::int32_t code;
    // Kept apart from code, so that a framework value that drifts from the listed number fails on
    // its own line.
    cef_errorcode_t enumerator;
    // The expected text, also streamed into each failure message to say which entry broke.
    const char* name;
};

// From 0 downwards, as the network error list numbers them.
const NamedCode namedCodes[] = {
    {0, ERR_NONE, "ERR_NONE"},
    {-2, ERR_FAILED, "ERR_FAILED"},
    {-3, ERR_ABORTED, "ERR_ABORTED"},
    {-4, ERR_INVALID_ARGUMENT, "ERR_INVALID_ARGUMENT"},
    {-5, ERR_INVALID_HANDLE, "ERR_INVALID_HANDLE"},
    {-6, ERR_FILE_NOT_FOUND, "ERR_FILE_NOT_FOUND"},
    {-7, ERR_TIMED_OUT, "ERR_TIMED_OUT"},
    {-8, ERR_FILE_TOO_BIG, "ERR_FILE_TOO_BIG"},
    {-9, ERR_UNEXPECTED, "ERR_UNEXPECTED"},
    {-10, ERR_ACCESS_DENIED, "ERR_ACCESS_DENIED"},
    {-11, ERR_NOT_IMPLEMENTED, "ERR_NOT_IMPLEMENTED"},
    {-100, ERR_CONNECTION_CLOSED, "ERR_CONNECTION_CLOSED"},
    {-101, ERR_CONNECTION_RESET, "ERR_CONNECTION_RESET"},
    {-102, ERR_CONNECTION_REFUSED, "ERR_CONNECTION_REFUSED"},
    {-103, ERR_CONNECTION_ABORTED, "ERR_CONNECTION_ABORTED"},
    {-104, ERR_CONNECTION_FAILED, "ERR_CONNECTION_FAILED"},
    {-105, ERR_NAME_NOT_RESOLVED, "ERR_NAME_NOT_RESOLVED"},
    {-106, ERR_INTERNET_DISCONNECTED, "ERR_INTERNET_DISCONNECTED"},
    {-107, ERR_SSL_PROTOCOL_ERROR, "ERR_SSL_PROTOCOL_ERROR"},
    {-108, ERR_ADDRESS_INVALID, "ERR_ADDRESS_INVALID"},
    {-109, ERR_ADDRESS_UNREACHABLE, "ERR_ADDRESS_UNREACHABLE"},
    {-110, ERR_SSL_CLIENT_AUTH_CERT_NEEDED, "ERR_SSL_CLIENT_AUTH_CERT_NEEDED"},
    {-111, ERR_TUNNEL_CONNECTION_FAILED, "ERR_TUNNEL_CONNECTION_FAILED"},
    {-112, ERR_NO_SSL_VERSIONS_ENABLED, "ERR_NO_SSL_VERSIONS_ENABLED"},
    {-113, ERR_SSL_VERSION_OR_CIPHER_MISMATCH, "ERR_SSL_VERSION_OR_CIPHER_MISMATCH"},
    {-114, ERR_SSL_RENEGOTIATION_REQUESTED, "ERR_SSL_RENEGOTIATION_REQUESTED"},
    {-200, ERR_CERT_COMMON_NAME_INVALID, "ERR_CERT_COMMON_NAME_INVALID"},
    {-201, ERR_CERT_DATE_INVALID, "ERR_CERT_DATE_INVALID"},
    {-202, ERR_CERT_AUTHORITY_INVALID, "ERR_CERT_AUTHORITY_INVALID"},
    {-203, ERR_CERT_CONTAINS_ERRORS, "ERR_CERT_CONTAINS_ERRORS"},
    {-204, ERR_CERT_NO_REVOCATION_MECHANISM, "ERR_CERT_NO_REVOCATION_MECHANISM"},
    {-205, ERR_CERT_UNABLE_TO_CHECK_REVOCATION, "ERR_CERT_UNABLE_TO_CHECK_REVOCATION"},
    {-206, ERR_CERT_REVOKED, "ERR_CERT_REVOKED"},
    {-207, ERR_CERT_INVALID, "ERR_CERT_INVALID"},
    {-213, ERR_CERT_END, "ERR_CERT_END"},
    {-300, ERR_INVALID_URL, "ERR_INVALID_URL"},
    {-301, ERR_DISALLOWED_URL_SCHEME, "ERR_DISALLOWED_URL_SCHEME"},
    {-302, ERR_UNKNOWN_URL_SCHEME, "ERR_UNKNOWN_URL_SCHEME"},
    {-310, ERR_TOO_MANY_REDIRECTS, "ERR_TOO_MANY_REDIRECTS"},
    {-311, ERR_UNSAFE_REDIRECT, "ERR_UNSAFE_REDIRECT"},
    {-312, ERR_UNSAFE_PORT, "ERR_UNSAFE_PORT"},
    {-320, ERR_INVALID_RESPONSE, "ERR_INVALID_RESPONSE"},
    {-321, ERR_INVALID_CHUNKED_ENCODING, "ERR_INVALID_CHUNKED_ENCODING"},
    {-322, ERR_METHOD_NOT_SUPPORTED, "ERR_METHOD_NOT_SUPPORTED"},
    {-323, ERR_UNEXPECTED_PROXY_AUTH, "ERR_UNEXPECTED_PROXY_AUTH"},
    {-324, ERR_EMPTY_RESPONSE, "ERR_EMPTY_RESPONSE"},
    {-325, ERR_RESPONSE_HEADERS_TOO_BIG, "ERR_RESPONSE_HEADERS_TOO_BIG"},
    {-400, ERR_CACHE_MISS, "ERR_CACHE_MISS"},
    {-501, ERR_INSECURE_RESPONSE, "ERR_INSECURE_RESPONSE"},
};

// Guards the table itself, so the other tests can rely on it. A strictly falling order also means
// no code is listed twice.
TEST(CefErrorNameTest, NamedCodesFormTheListFromZeroDownwards)
{
    // The entry count is pinned. Adding or dropping a code must change this number and the unnamed
    // list below.
    EXPECT_EQ(std::size(namedCodes), 49u);
    // ERR_NONE at 0 anchors the list; every later entry must be below it.
    EXPECT_EQ(namedCodes[0].code, 0);
    // Starts at 1 because each entry is compared with the one before it. For example, -213 after
    // -207 passes, but a repeated -207 would fail EXPECT_LT.
    for (std::size_t index = 1; index < std::size(namedCodes); ++index)
        EXPECT_LT(namedCodes[index].code, namedCodes[index - 1].code) << namedCodes[index].name;
}

// The framework's enumeration carries the published numbers, which the requests report.
TEST(CefErrorNameTest, EnumerationCarriesThePublishedCodes)
{
    // The enumerator is an enum type, so it is cast to int32 before being compared with the plain
    // number.
    for (const NamedCode& entry : namedCodes)
        EXPECT_EQ(static_cast<std::int32_t>(entry.enumerator), entry.code) << entry.name;
}

// Each listed number must map back to exactly the name written in the table.
TEST(CefErrorNameTest, EveryNamedCodeGivesItsName)
{
    // The streamed code names the failing entry, since the compared texts alone may not show which
    // row it was.
    for (const NamedCode& entry : namedCodes)
        EXPECT_EQ(Kelvra::Network::cefErrorName(entry.code).toStdString(), entry.name) << "code " << entry.code;
}

// Numbers absent from the table, picked to sit right next to the listed ones, so an off-by-one
// range test in the lookup shows up.
TEST(CefErrorNameTest, CodesWithoutANameGiveUnknown)
{
    // -1 falls between ERR_NONE and ERR_FAILED. -208 to -212 fall between -207 and -213. Each gap
    // value sits one step past a range end, such as -12 after -11 or -99 before -100. INT_MIN and
    // INT_MAX test the extremes.
    const std::int32_t unnamed[] = {
        // the pending code
        -1,
        // the certificate codes between ERR_CERT_INVALID and ERR_CERT_END
        -208, -209, -210, -211, -212,
        // positive codes
        1, 2, 7, 100, 501, INT_MAX,
        // the gaps next to the named ranges, and the ends of the range
        -12, -99, -115, -199, -214, -299, -303, -309, -313, -319, -326, -399, -401, -500, -502, INT_MIN,
    };
    // Every one of them must give the fallback text.
    for (const std::int32_t code : unnamed)
        EXPECT_EQ(Kelvra::Network::cefErrorName(code).toStdString(), "ERR_UNKNOWN") << "code " << code;
}

} // namespace
