/*
 * Asks a Dravelo service for the customer home whenever the device is registered or the page asks
 * for an account sync, and once it answers refreshes the benefits through the BenefitsFacade. The
 * constructor subscribes four IO-thread handlers, and each of them captures this.
 * onCustomerInfoChanged creates the service on demand and records the one pending request id. The
 * response and error callbacks clear that id when it matches, then releaseServiceWhenIdle drops
 * the service, so the service exists only while a request is outstanding. The authentication-URL
 * message writes the new URL into CustomerInfo and commits it.
 */
#include "services/AccountManager.h"

#include <rapidjson/document.h>

#include "app/Ipc/ProcessMessageRouter.h"
#include "bridge/JSONUtils.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefTask.h"
#include "services/BenefitsFacade.h"
#include "services/CustomerInfo.h"
#include "services/DeviceRegistrationHandler.h"

namespace Kelvra {

namespace {

const char* const accountManagerCategory = "accountManager";

} // namespace

AccountManager::AccountManager()
    : benefitsFacade(new Account::BenefitsFacade())
    , deviceRegistrationHandler(new DeviceRegistrationHandler())
{
    // Each lambda holds this without a reference, so the connections must be gone before the
    // manager is; the destructor resets all four.
    m_deviceRegisteredConnection
        = Event::subscribeOnThread(CustomerInfo::authenticationStateEventName(CustomerInfo::DeviceRegistered),
            [this](const Event::Arguments&) { onCustomerInfoChanged(); }, TID_IO);
    m_startAccountSyncConnection = Event::subscribeOnThread("StartAccountSync_AccountManager",
        [this](const Event::Arguments& arguments) { handleStartAccountSyncMsg(arguments); }, TID_IO);
    m_changeAuthenticationUrlConnection = Event::subscribeOnThread("ChangeAuthenticationUrl_AccountManager",
        [this](const Event::Arguments& arguments) { handleChangeAuthenticationUrlMsg(arguments); }, TID_IO);
    m_contentCacheLoadedConnection = Event::subscribeOnThread(
        "ContentCache.Loaded", [this](const Event::Arguments&) { onContentCacheLoaded(); }, TID_IO);
}

AccountManager::~AccountManager()
{
    // The facade is dropped first, then the pending id and the service, so no later answer matches
    // a request of this manager.
    benefitsFacade = nullptr;
    customerHomeRequestId.clear();
    draveloService = nullptr;
    // Resetting the connections keeps the IO-thread handlers, which hold this, from reaching the
    // manager once it is destroyed.
    m_deviceRegisteredConnection.reset();
    m_startAccountSyncConnection.reset();
    m_changeAuthenticationUrlConnection.reset();
    m_contentCacheLoadedConnection.reset();
    deviceRegistrationHandler = nullptr;
}

void AccountManager::onCustomerInfoChanged()
{
    // A pending request suppresses duplicates: a device registration and an account sync that
    // arrive together send one request, and the answer clears the id for the next trigger.
    if (!customerHomeRequestId.empty())
        return;
    // Created with this as its response client; releaseServiceWhenIdle drops it again once no
    // request is pending.
    if (!draveloService)
        draveloService = new Dravelo::Service(this);
    const std::string requestId = draveloService->retrieveCustomerHome();
    // On the error id nothing is recorded, so the id stays empty, the service is released just
    // below, and the next trigger tries again.
    if (requestId == Dravelo::errorRequestId)
        KELVRA_LOG(Logging::ERROR, accountManagerCategory, "retrieveAccountError");
    else
        customerHomeRequestId = requestId;
    releaseServiceWhenIdle();
}

void AccountManager::handleStartAccountSyncMsg(const std::vector<boost::any>& arguments)
{
    // Only arguments that carry an IPC process message count; anything else is ignored.
    if (!Ipc::getMessage(arguments))
        return;
    // Removing the markers first makes the benefits update that follows the customer home send
    // both requests again instead of skipping them as recent.
    benefitsFacade->clearCachedRequests();
    onCustomerInfoChanged();
}

void AccountManager::onContentCacheLoaded()
{
    // Removes the current customer's benefit request markers, so the next update sends both
    // requests whatever the loaded cache holds.
    benefitsFacade->clearCachedRequests();
}

void AccountManager::handleChangeAuthenticationUrlMsg(const std::vector<boost::any>& arguments)
{
    CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    if (!body)
        return;
    // A missing "url" key reads as empty text, which the check below rejects with an error log.
    const std::string url = body->GetString("url").ToString();
    if (url.empty()) {
        KELVRA_LOG(Logging::ERROR, accountManagerCategory, "ChangeAuthenticationUrlMsg") << " missing url in the parameter list";
        return;
    }
    KELVRA_LOG(Logging::INFO, accountManagerCategory, "setAuthenticationUrl").field("url", QString::fromStdString(url));
    // The setter is followed by commitChanges, the same pairing onCustomerAuthUrlChanged uses
    // after it changes the state.
    CustomerInfo::setAuthenticationUrl(url);
    CustomerInfo::commitChanges();
}

void AccountManager::OnDraveloResponse(const std::string& requestId, const rapidjson::Document& document, int httpStatus)
{
    // Only the pending customer-home request is handled; an answer for any other id falls through
    // to the release check.
    if (requestId == customerHomeRequestId) {
        // Whatever its status, the request is over: a later trigger may ask again.
        customerHomeRequestId.clear();
        if (httpStatus == 200) {
            Dravelo::processRetrieveCustomerHome(document);
            // Benefits are refreshed only after a 200 whose processing left no exceptions in
            // CustomerInfo; any other status refreshes nothing.
            if (CustomerInfo::getExceptions().empty())
                benefitsFacade->update();
        }
    }
    releaseServiceWhenIdle();
}

void AccountManager::OnDraveloError(
    const std::string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    // Unlike the success path, logging and applying the document below happen whatever the request
    // id.
    if (requestId == customerHomeRequestId)
        customerHomeRequestId.clear();
    KELVRA_LOG(Logging::ERROR, accountManagerCategory, "OnDraveloError").field("error", errorCode).field("httpStatus", httpStatus)
        << "response: " << JS::toJSONText(document);
    Dravelo::applyCustomerResponse(document);
    // The customer is known from an earlier run: the benefits can still be brought up to date.
    if (CustomerInfo::hasValidCustomerId() && CustomerInfo::hasValidMarketplaceId()
        && CustomerInfo::hasValidUruduTerritory() && !CustomerInfo::getStorageRealm().empty())
        benefitsFacade->update();
    releaseServiceWhenIdle();
}

// The service lives only while a request is pending; it and this manager hold each other meanwhile.
void AccountManager::releaseServiceWhenIdle()
{
    if (customerHomeRequestId.empty())
        draveloService = nullptr;
}

} // namespace Kelvra
