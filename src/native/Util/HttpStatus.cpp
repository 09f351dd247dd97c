/*
 * Translates HTTP status codes and method numbers into the names written to request logs. Both
 * status functions use one map from code to name: httpStatusCode reduces codes outside the map to
 * 999, and httpStatusName reads the name or builds a numbered fallback.
 */
#include "native/Util/HttpStatus.h"

#include <map>
#include <string>

namespace Kelvra {

namespace {

// A function-local static, so the map is built once, on first call, with thread-safe
// initialisation.
const std::map<int, const char*>& statusNames()
{
    static const std::map<int, const char*> names = {
        {0, "NONE"},
        {100, "CONTINUE"},
        {101, "SWITCHING_PROTOCOLS"},
        {200, "OK"},
        {201, "CREATED"},
        {202, "ACCEPTED"},
        {203, "NON_AUTHORITATIVE_INFO"},
        {204, "NO_CONTENT"},
        {205, "RESET_CONTENT"},
        {206, "PARTIAL_CONTENT"},
        {300, "MULTIPLE_CHOICES"},
        {301, "MOVED_PERMANENTLY"},
        {302, "FOUND"},
        {303, "SEE_OTHER"},
        {304, "NOT_MODIFIED"},
        {305, "USE_PROXY"},
        {307, "TEMPORARY_REDIRECT"},
        {400, "BAD_REQUEST"},
        {401, "UNAUTHORIZED"},
        {402, "PAYMENT_REQUIRED"},
        {403, "FORBIDDEN"},
        {404, "NOT_FOUND"},
        {405, "METHOD_NOT_ALLOWED"},
        {406, "NOT_ACCEPTABLE"},
        {407, "PROXY_AUTHREQUIRED"},
        {408, "REQUEST_TIMEOUT"},
        {409, "CONFLICT"},
        {410, "GONE"},
        {411, "LENGTH_REQUIRED"},
        {412, "PRECONDITION_FAILED"},
        {413, "REQUEST_ENTITY_TOO_LARGE"},
        {414, "REQUEST_URI_TOO_LONG"},
        {415, "UNSUPPORTED_MEDIA_TYPE"},
        {416, "REQUESTED_RANGE_NOT_SATISFIABLE"},
        {417, "EXPECTATION_FAILED"},
        {500, "INTERNAL_SERVER_ERROR"},
        {501, "NOT_IMPLEMENTED"},
        {502, "BAD_GATEWAY"},
        {503, "SERVICE_UNAVAILABLE"},
        {504, "GATEWAY_TIMEOUT"},
        {505, "HTTP_VERSION_NOT_SUPPORTED"},
        {999, "UNKNOWN"},
    };
    return names;
}

} // namespace

int httpStatusCode(int status)
{
    // Codes absent from the map, such as 306 or 418, become 999, while 0 maps to itself.
    const bool known = status != 999 && statusNames().count(status) != 0;
    return known ? status : 999;
}

// "UKNOWN_" is the spelling the log readers match.
QString httpStatusName(int status)
{
    const auto found = statusNames().find(status);
    if (found != statusNames().end())
        return QString::fromLatin1(found->second);
    // Only codes outside the map reach this line, e.g. 418 gives "UKNOWN_418". 999 is found above
    // and gives "UNKNOWN".
    return QStringLiteral("UKNOWN_") + QString::number(status);
}

Foundation::StringImpl httpMethodName(int method)
{
    switch (method) {
    case 0:
        return u"GET";
    case 1:
        return u"POST";
    case 2:
        return u"PUT";
    default: {
        const std::string number = std::to_string(method);
        // The decimal digits are ASCII, so copying them unit for unit into UTF-16 is exact; -1
        // gives "UKNOWN_-1".
        return u"UKNOWN_" + Foundation::StringImpl(number.begin(), number.end());
    }
    }
}

} // namespace Kelvra
