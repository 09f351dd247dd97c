// The client of the device-authentication service: it registers the device with the store's sign-in
// cookie, refreshes the device token and exchanges a refresh token for a store domain's sign-in
// cookies. It keeps nothing of its own; its user receives every answer through its ResponseClient and
// keeps the service only while one of its flows runs.
//
//     CefRefPtr<Rhuzo::Service> service = new Rhuzo::Service(this);
//     pendingRequestId = service->registerDevice(deviceName, cookie);
#pragma once

#include <string>

#include <rapidjson/fwd.h>

#include "native/Util/StringImpl.h"
#include "platform/cef/CefCookie.h"
#include "services/BaseService.h"

namespace Kelvra {
namespace Rhuzo {

class ResponseClient : public ServiceResponseClient {
public:
    ~ResponseClient() override = default;

    void onServiceResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int timeToLive) override;
    void onServiceError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

    virtual void OnRhuzoResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int timeToLive)
        = 0;
    virtual void OnRhuzoError(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int errorCode, int httpStatus)
        = 0;
};

class Service : public BaseService {
public:
    explicit Service(CefRefPtr<ResponseClient> responseClient);

    // Unsigned: the cookie is what obtains the credentials.
    Foundation::StringImpl registerDevice(const std::string& deviceName, const CefCookie& cookie);
    // Signed; the signing step gives it its body.
    Foundation::StringImpl requestTokenRefresh();
    // Unsigned, to https://<domain>/ap/exchangetoken/cookie.
    Foundation::StringImpl exchangeTokenForCookies(const std::string& refreshToken, const std::string& domain);

    // The bodies as sent.
    static std::string registrationBody(const std::string& deviceName, const CefCookie& cookie);
    static std::string exchangeBody(const std::string& refreshToken, const std::string& domain);
    // The cookie domain the exchange names: a leading "www" removed.
    static std::string exchangeDomain(const std::string& domain);
};

} // namespace Rhuzo
} // namespace Kelvra
