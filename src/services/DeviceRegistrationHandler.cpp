/*
 * Registers this device with the service for the signed-in customer and keeps CustomerInfo's
 * device state in step. Signing in, or a raised DeviceNotRegistered exception, starts the work on
 * the IO thread. Cached credentials are applied directly; otherwise the auth cookie is fetched
 * asynchronously, a registration request is sent through Rhuzo::Service, and the answer comes back
 * through OnRhuzoResponse or OnRhuzoError. pendingRequestId allows one request at a time and is
 * cleared, together with service, on each answer. Success stores the token pair, sets
 * DeviceRegistered and clears the exception; failure raises DeviceRegistrationFailedException or
 * sets a failed state, and every path ends in a commit.
 */
#include "services/DeviceRegistrationHandler.h"

#include <set>

#include <rapidjson/document.h>

#include <QByteArray>

#include "bridge/JSONUtils.h"
#include "native/Util/DeviceIdDigest.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefTask.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "services/RhuzoResponse.h"
#include "storage/CookieUtil.h"
#include "storage/DeviceCredentials.h"
#include "storage/SecureStorage.h"

namespace Kelvra {

namespace {

const char* const deviceRegistrationHandlerCategory = "DeviceRegistrationHandler";
const char* const deviceNotRegistered = "DeviceNotRegisteredException";
const char* const registrationFailed = "DeviceRegistrationFailedException";
// Key passed to MarketplaceSettings::getSetting to get the name of the auth cookie.
constexpr int authCookieName = 1;

// The answer as log text, without the credentials it may carry.
std::string loggableResponse(const rapidjson::Value& document)
{
    // The "tokens" member is left out of the logged text; the set is built once.
    static const std::set<std::string> credentialMembers{"tokens"};
    return JS::toJSONTextWithout(document, credentialMembers);
}

void logInvalidResponse(const QString& function, const rapidjson::Value& document)
{
    KELVRA_LOG_IN(function, Logging::ERROR, deviceRegistrationHandlerCategory, "invalidDeviceRegistrationResponse")
        .field("response", QString::fromStdString(loggableResponse(document)));
}

} // namespace

DeviceRegistrationHandler::DeviceRegistrationHandler()
{
    // Both handlers run on TID_IO and capture this, so the destructor resets the connections to
    // stop further calls into the object.
    m_deviceNotRegisteredConnection = Event::subscribeOnThread(CustomerInfo::exceptionEventName(deviceNotRegistered),
        [this](const Event::Arguments&) { onDeviceNotRegistered(); }, TID_IO);
    m_signedInConnection = Event::subscribeOnThread(CustomerInfo::authenticationStateEventName(CustomerInfo::SignedIn),
        [this](const Event::Arguments&) { verifyDevice(); }, TID_IO);
}

DeviceRegistrationHandler::~DeviceRegistrationHandler()
{
    service = nullptr;
    m_deviceNotRegisteredConnection.reset();
    m_signedInConnection.reset();
}

std::string DeviceRegistrationHandler::getDeviceName()
{
    // The service fills the placeholders in.
    return std::string("%FIRST_NAME%'s%DUPE_STRATEGY_1ST%") + "PC";
}

// An empty token gives an empty id rather than the hash of an empty string.
std::string DeviceRegistrationHandler::deviceTokenIdOf(const std::string& token)
{
    return token.empty() ? std::string() : Util::sha256HexText(token);
}

void DeviceRegistrationHandler::verifyDevice()
{
    // Stored credentials skip the network request entirely.
    if (DeviceCredentials::hasCredentials()) {
        applyCachedCredentials();
        return;
    }
    KELVRA_LOG(Logging::INFO, deviceRegistrationHandlerCategory, "NoCachedDeviceCredentials") << "Calling registerDevice";
    registerDevice();
}

void DeviceRegistrationHandler::applyCachedCredentials()
{
    QByteArray token;
    QByteArray signingKey;
    // The token is hashed before both buffers are securely released; the signing key is read only
    // to be released again.
    DeviceCredentials::getCredentials(token, signingKey);
    CustomerInfo::setDeviceTokenId(deviceTokenIdOf(token.toStdString()));
    Util::secureRelease(token);
    Util::secureRelease(signingKey);
    // The empty customer id passes this check, since only "notSignedIn" counts as invalid.
    if (CustomerInfo::hasValidCustomerId() && CustomerInfo::hasValidMarketplaceId()) {
        CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
        CustomerInfo::clearException(deviceNotRegistered);
        CustomerInfo::commitChanges();
    } else {
        reportRegistrationFailure();
    }
}

void DeviceRegistrationHandler::onDeviceNotRegistered()
{
    // Clearing the exception publishes the same topic as raising it, so this check lets only a
    // raise start a registration.
    if (CustomerInfo::hasException(deviceNotRegistered))
        registerDevice();
}

void DeviceRegistrationHandler::registerDevice()
{
    // pendingRequestId is set only once the request is sent, so calls made during the cookie fetch
    // get past here; onAuthCookieRetrieved checks again.
    if (!pendingRequestId.empty()) {
        KELVRA_LOG(Logging::WARNING, deviceRegistrationHandlerCategory, "pendingDeviceRegistration");
        return;
    }
    // The reference keeps the handler alive until the cookie callback has run.
    CefRefPtr<DeviceRegistrationHandler> self(this);
    CookieUtil::getCookie(CefString(CustomerInfo::getAuthenticationUrl()),
        CefString(MarketplaceSettings::getSetting(authCookieName)),
        [self](CefCookie cookie, bool found) { self->onAuthCookieRetrieved(cookie, found); });
}

void DeviceRegistrationHandler::onAuthCookieRetrieved(CefCookie cookie, bool found)
{
    if (!pendingRequestId.empty()) {
        KELVRA_LOG(Logging::WARNING, deviceRegistrationHandlerCategory, "pendingDeviceRegistration");
        return;
    }
    // Without the cookie the state falls back to None and no exception is raised.
    if (!found) {
        KELVRA_LOG(Logging::ERROR, deviceRegistrationHandlerCategory, "UnableToFindAuthCookie");
        CustomerInfo::setAuthenticationState(CustomerInfo::None);
        CustomerInfo::commitChanges();
        return;
    }
    // service is reset after every answer, so each request creates a new one.
    if (!service)
        service = new Rhuzo::Service(this);
    pendingRequestId = service->registerDevice(getDeviceName(), cookie);
}

void DeviceRegistrationHandler::OnRhuzoResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
    // Only a 200 answer is parsed; any other status sets AuthFlowFailed without raising the
    // failure exception.
    if (httpStatus == 200) {
        if (processDeviceRegistrationResponse(document)) {
            CustomerInfo::setAuthenticationState(CustomerInfo::DeviceRegistered);
            CustomerInfo::clearException(deviceNotRegistered);
        } else {
            reportRegistrationFailure();
        }
    } else {
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
        KELVRA_LOG(Logging::ERROR, deviceRegistrationHandlerCategory, "OnDeviceRegistrationResponse")
                .field("id", QString::fromStdU16String(requestId))
                .field("httpStatus", httpStatus)
            << "response: " << loggableResponse(document);
    }
    // Cleared before the commit, so a registration started after the topics are published is not
    // refused as pending.
    service = nullptr;
    pendingRequestId.clear();
    CustomerInfo::commitChanges();
}

void DeviceRegistrationHandler::OnRhuzoError(
    const Foundation::StringImpl&, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    KELVRA_LOG(Logging::ERROR, deviceRegistrationHandlerCategory, "OnDeviceRegistrationError")
            .field("error", errorCode)
            .field("httpStatus", httpStatus)
        << "response: " << loggableResponse(document);
    service = nullptr;
    pendingRequestId.clear();
    // Raises the failure exception and commits; the authentication state is left unchanged.
    reportRegistrationFailure();
}

bool DeviceRegistrationHandler::processDeviceRegistrationResponse(const rapidjson::Document& document)
{
    Rhuzo::RhuzoResponseEntry entry;
    // An unreadable answer is logged without its tokens and registers nothing.
    if (!Rhuzo::readRhuzoResponse(document, entry)) {
        logInvalidResponse(KELVRA_FUNCTION, document);
        return false;
    }
    if (entry.response.hasError) {
        KELVRA_LOG(Logging::ERROR, deviceRegistrationHandlerCategory, "deviceRegistrationError")
            .field("reason", QString::fromStdU16String(entry.response.error.message))
            .field("error", QString::fromStdU16String(entry.response.error.code));
        return false;
    }
    const Rhuzo::DMSTokenEntry& credentials = entry.response.success.tokens.mac_dms;
    // An answer without a whole pair registers nothing: the stored pair stays as it is.
    if (credentials.qvz_token.empty() || credentials.device_private_key.empty()) {
        logInvalidResponse(KELVRA_FUNCTION, document);
        return false;
    }
    const Rhuzo::CustomerInfoExtensionEntry& customer = entry.response.success.extensions.customer_info;
    // The given name is preferred and the full name is the fallback; the change is only queued
    // until the caller commits.
    CustomerInfo::setName(Foundation::toUtf8(customer.given_name.empty() ? customer.name : customer.given_name));
    const std::string token = Foundation::toUtf8(credentials.qvz_token);
    // The token pair is saved before the token id is set; the id is the SHA-256 hex text of the
    // token.
    DeviceCredentials::saveCredentials(token, Foundation::toUtf8(credentials.device_private_key));
    CustomerInfo::setDeviceTokenId(deviceTokenIdOf(token));
    KELVRA_LOG(Logging::INFO, deviceRegistrationHandlerCategory, "deviceRegistrationSuccess");
    return true;
}

void DeviceRegistrationHandler::reportRegistrationFailure()
{
    // The commit publishes the exception's topic right away.
    CustomerInfo::raiseException(registrationFailed);
    CustomerInfo::commitChanges();
}

} // namespace Kelvra
