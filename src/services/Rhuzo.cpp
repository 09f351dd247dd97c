/*
 * Builds the three device-authentication requests and forwards their answers to the user's
 * callbacks. Registration and token refresh go to the service URL the marketplace settings give,
 * under "auth/". The cookie exchange goes to the store domain it is given. The body builders are
 * static and use only their arguments, the customer information and the program version.
 * Registration and exchange carry the bodies built here; the refresh goes through the signed path
 * with no body set here.
 */
#include "services/Rhuzo.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "native/Util/ProgramVersion.h"
#include "native/Util/Strings.h"
#include "native/Util/SystemInfo.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"

namespace Kelvra {
namespace Rhuzo {

namespace {

// The URL number passed to MarketplaceSettings::getUrl.
constexpr int rhuzoUrl = 17;
const char* const applicationName = "Orvane Music";
// The name the service knows the program's token requests by.
const char* const tokenClientName = "Kelvra";

void writeTextArray(ServiceJSONWriter& writer, const char* key, std::initializer_list<const char*> texts)
{
    writer.Key(key);
    writer.StartArray();
    for (const char* text : texts)
        writer.String(text);
    writer.EndArray();
}

CefRefPtr<CefRequest> postRequest(const CefString& url)
{
    return createCefRequest(url, 0, "POST");
}

CefString rhuzoRequestUrl(const char* operation)
{
    // The base comes from the marketplace settings, then "auth/" and the operation, with no query
    // parameters. registerDevice uses "register" and requestTokenRefresh uses "token".
    return BaseService::buildRequestUrl(
        CefString(MarketplaceSettings::getUrl(rhuzoUrl)), CefString("auth/"), CefString(operation),
        CefDictionaryValue::Create());
}

} // namespace

void ResponseClient::onServiceResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int timeToLive)
{
    // Both callbacks only forward to the Rhuzo-named hooks, so a subclass implements those two and
    // leaves the ServiceResponseClient methods alone.
    OnRhuzoResponse(requestId, document, httpStatus, timeToLive);
}

void ResponseClient::onServiceError(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    OnRhuzoError(requestId, document, errorCode, httpStatus);
}

Service::Service(CefRefPtr<ResponseClient> responseClient)
    : BaseService(responseClient)
{
}

std::string Service::registrationBody(const std::string& deviceName, const CefCookie& cookie)
{
    // The device type is sent twice, as device_model and as device_type; device_serial is the
    // customer information's device id.
    const std::string deviceType = CustomerInfo::getDeviceType();
    rapidjson::StringBuffer buffer;
    ServiceJSONWriter writer(buffer);
    writer.StartObject();
    writer.Key("auth_data");
    writer.StartObject();
    writer.Key("auth_token");
    writer.StartObject();
    // The sign-in cookie's value travels as atmain inside auth_token, next to max_age 3600 and the
    // client context "KelvraAuth".
    writeServiceMember(writer, "atmain", cookie.value.ToString());
    writer.Key("max_age");
    writer.Int(3600);
    writeServiceMember(writer, "client_context", "KelvraAuth");
    writer.EndObject();
    writer.EndObject();
    writer.Key("registration_data");
    writer.StartObject();
    writeServiceMember(writer, "domain", "Device");
    writeServiceMember(writer, "device_name", deviceName);
    writeServiceMember(writer, "device_model", deviceType);
    writeServiceMember(writer, "app_name", applicationName);
    writeServiceMember(writer, "app_version", programVersion);
    writeServiceMember(writer, "device_type", deviceType);
    writeServiceMember(writer, "device_serial", CustomerInfo::getDeviceId());
    writeServiceMember(writer, "os_version", Orvane::SystemInfo::getOSVersion());
    writer.EndObject();
    // Asks for the bearer and mac_dms tokens and the customer_info extension, which RhuzoResponse
    // reads back.
    writeTextArray(writer, "requested_token_type", {"bearer", "mac_dms"});
    writeTextArray(writer, "requested_extensions", {"customer_info"});
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Service::exchangeDomain(const std::string& domain)
{
    return domain.compare(0, 3, "www") == 0 ? domain.substr(3) : domain;
}

std::string Service::exchangeBody(const std::string& refreshToken, const std::string& domain)
{
    // The service reads the values as they are: nothing is percent-encoded.
    return std::string("source_token_type=refresh_token&requested_token_type=auth_cookies&domain=")
        + exchangeDomain(domain) + "&source_token=" + refreshToken + "&app_name=" + tokenClientName
        + "&app_version=" + programVersion;
}

Foundation::StringImpl Service::registerDevice(const std::string& deviceName, const CefCookie& cookie)
{
    // The cookie inside the body is what authenticates this request.
    CefRefPtr<CefRequest> request = postRequest(rhuzoRequestUrl("register"));
    setRequestBody(request, registrationBody(deviceName, cookie));
    Foundation::StringImpl requestId;
    makeRequest(requestId, request, "register");
    return requestId;
}

Foundation::StringImpl Service::requestTokenRefresh()
{
    CefRefPtr<CefRequest> request = postRequest(rhuzoRequestUrl("token"));
    Foundation::StringImpl requestId;
    makeSignedRequest(requestId, request, "token");
    return requestId;
}

Foundation::StringImpl Service::exchangeTokenForCookies(const std::string& refreshToken, const std::string& domain)
{
    // The full domain, "www" included, is the URL's host, while the body names it without "www".
    const CefString url = buildRequestUrl(
        CefString(domain), CefString("/ap/exchangetoken/"), CefString("cookie"), CefDictionaryValue::Create());
    CefRefPtr<CefRequest> request = postRequest(url);
    setRequestBody(request, exchangeBody(refreshToken, domain));
    Foundation::StringImpl requestId;
    makeRequest(requestId, request, "cookie");
    return requestId;
}

} // namespace Rhuzo
} // namespace Kelvra
