// Gives the signed-in customer a registered device: the credentials already stored on this machine,
// or new ones from the authentication service in exchange for the store's sign-in cookie. Everything
// it decides reaches the program through the customer information (authentication state,
// exceptions, name and device token id). Lives in the browser process; works on the IO thread.
#pragma once

#include <rapidjson/fwd.h>

#include <boost/shared_ptr.hpp>

#include "services/Rhuzo.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class DeviceRegistrationHandler : public Rhuzo::ResponseClient {
public:
    DeviceRegistrationHandler();
    ~DeviceRegistrationHandler() override;

    // The customer signed in: the stored credentials, else a registration.
    void verifyDevice();
    // "DeviceNotRegisteredException" was raised or cleared: registers while it is held.
    void onDeviceNotRegistered();
    // Looks the sign-in cookie up, unless a registration is in flight.
    void registerDevice();
    void onAuthCookieRetrieved(CefCookie cookie, bool found);

    void OnRhuzoResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int timeToLive) override;
    void OnRhuzoError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

    // Reads and applies a registration answer; true when it brought a whole pair of credentials.
    bool processDeviceRegistrationResponse(const rapidjson::Document& document);

    static std::string getDeviceName();
    // What the customer information shows of a device token: a digest that identifies the token without
    // revealing it; empty for no token.
    static std::string deviceTokenIdOf(const std::string& token);

private:
    void applyCachedCredentials();
    void reportRegistrationFailure();

    boost::shared_ptr<Event::Connection> m_deviceNotRegisteredConnection;
    boost::shared_ptr<Event::Connection> m_signedInConnection;
    CefRefPtr<Rhuzo::Service> service;
    Foundation::StringImpl pendingRequestId;
    IMPLEMENT_REFCOUNTING(DeviceRegistrationHandler);
};

} // namespace Kelvra
