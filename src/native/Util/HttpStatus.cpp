#include "native/Util/HttpStatus.h"

#include <map>

namespace Kelvra {

int httpStatusCode(int status)
{
    const bool known = status == 0 || status == 100 || status == 101 || (status >= 200 && status <= 206)
        || (status >= 300 && status <= 305) || status == 307 || (status >= 400 && status <= 417)
        || (status >= 500 && status <= 505);
    return known ? status : 999;
}

QString httpStatusName(int status)
{
    static const std::map<int, const char*> names{{0, "NONE"}, {100, "CONTINUE"}, {101, "SWITCHING_PROTOCOLS"},
        {200, "OK"}, {201, "CREATED"}, {202, "ACCEPTED"}, {203, "NON_AUTHORITATIVE_INFO"}, {204, "NO_CONTENT"},
        {205, "RESET_CONTENT"}, {206, "PARTIAL_CONTENT"}, {300, "MULTIPLE_CHOICES"}, {301, "MOVED_PERMANENTLY"},
        {302, "FOUND"}, {303, "SEE_OTHER"}, {304, "NOT_MODIFIED"}, {305, "USE_PROXY"}, {307, "TEMPORARY_REDIRECT"},
        {400, "BAD_REQUEST"}, {401, "UNAUTHORIZED"}, {402, "PAYMENT_REQUIRED"}, {403, "FORBIDDEN"},
        {404, "NOT_FOUND"}, {405, "METHOD_NOT_ALLOWED"}, {406, "NOT_ACCEPTABLE"}, {407, "PROXY_AUTHREQUIRED"},
        {408, "REQUEST_TIMEOUT"}, {409, "CONFLICT"}, {410, "GONE"}, {411, "LENGTH_REQUIRED"},
        {412, "PRECONDITION_FAILED"}, {413, "REQUEST_ENTITY_TOO_LARGE"}, {414, "REQUEST_URI_TOO_LONG"},
        {415, "UNSUPPORTED_MEDIA_TYPE"}, {416, "REQUESTED_RANGE_NOT_SATISFIABLE"}, {417, "EXPECTATION_FAILED"},
        {500, "INTERNAL_SERVER_ERROR"}, {501, "NOT_IMPLEMENTED"}, {502, "BAD_GATEWAY"},
        {503, "SERVICE_UNAVAILABLE"}, {504, "GATEWAY_TIMEOUT"}, {505, "HTTP_VERSION_NOT_SUPPORTED"},
        {999, "UNKNOWN"}};
    const auto found = names.find(status);
    return found != names.end() ? QString::fromLatin1(found->second) : QStringLiteral("UKNOWN_%1").arg(status);
}

} // namespace Kelvra
