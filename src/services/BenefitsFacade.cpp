/*
 * Runs one benefits update: two Dravelo requests, for the account (BENEFITS and VERIFIED) and for
 * the terms of use, and, once the account answers, an optional trial-offers request through
 * OvaloMusicService. Each request id field is set while its request is outstanding and cleared
 * when it is answered, fails or is cancelled. checkComplete publishes updateCompleteTopic with the
 * error flag whenever all three fields are clear, and releaseDraveloServiceWhenIdle drops the
 * Dravelo service once both of its ids are clear. Recent requests are skipped through per-customer
 * ContentCache markers that last 300 seconds; errors and clearCachedRequests remove them.
 */
#include "services/BenefitsFacade.h"

#include <rapidjson/document.h>

#include "bridge/JSONUtils.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "services/OvaloMusicService.h"
#include "storage/ContentCache.h"

namespace Kelvra {
namespace Account {

const char* const BenefitsFacade::updateCompleteTopic = "BenefitsFacade.UpdateComplete";

namespace {

const char* const benefitsFacadeCategory = "BenefitsFacade";
const char* const accountMarker = "retrieveAccount_";
const char* const termsOfUseMarker = "retrieveTermsOfUse_";
constexpr std::uint32_t markerSeconds = 300;
constexpr std::int32_t markerGroup = 1;
constexpr int trialEligibilityFeature = 21; // getOvaloTrialEligibility

// Markers are per customer: customer "C1" gives "retrieveAccount_C1".
std::string markerFor(const char* prefix)
{
    return prefix + CustomerInfo::getCustomerId();
}

QString responseText(const rapidjson::Document& document)
{
    return QString::fromStdString("response: " + JS::toJSONText(document));
}

} // namespace

BenefitsFacade::BenefitsFacade() = default;

BenefitsFacade::~BenefitsFacade() = default;

void BenefitsFacade::update()
{
    // Without a valid customer or marketplace no request is sent, and completion is published at
    // once with false.
    if (!CustomerInfo::hasValidCustomerId() || !CustomerInfo::hasValidMarketplaceId()) {
        KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "AccountSyncClientSyncFailure")
            << "No valid customer information to perform sync with";
        Event::publish(updateCompleteTopic, {boost::any(false)});
        return;
    }
    // Resets the state for a new round; ids from an earlier round are forgotten, so their late
    // answers no longer match anything.
    m_hadError = false;
    m_accountRequestId.clear();
    m_termsOfUseRequestId.clear();
    m_trialRequestId.clear();
    if (!m_draveloService)
        m_draveloService = new Dravelo::Service(this);
    makeCachedRequest(markerFor(accountMarker), &BenefitsFacade::makeRetrieveAccountRequest);
    makeCachedRequest(markerFor(termsOfUseMarker), &BenefitsFacade::makeRetrieveTermsOfUseRequest);
    // If both requests were skipped as cached, the service is dropped here and checkComplete
    // publishes at once.
    releaseDraveloServiceWhenIdle();
    checkComplete();
}

// While the customer is signed in, a request sent in the last five minutes is not sent again.
void BenefitsFacade::makeCachedRequest(const std::string& key, void (BenefitsFacade::*maker)())
{
    // Skipped only in the AuthFinished state with a marker present. Otherwise the request is made
    // and the marker (empty value, 300 seconds, group 1) is written after the maker returns,
    // whatever its outcome.
    if (CustomerInfo::getAuthenticationState() == CustomerInfo::AuthFinished && ContentCache::instance()->contains(key)) {
        KELVRA_LOG(Logging::INFO, benefitsFacadeCategory, "Request found in cache");
        return;
    }
    (this->*maker)();
    ContentCache::instance()->insert(key, std::string(), markerSeconds, markerGroup);
}

void BenefitsFacade::makeRetrieveAccountRequest()
{
    const std::string id = m_draveloService->retrieveAccount({"BENEFITS", "VERIFIED"});
    // On the error id the field stays empty, so the request counts as finished and checkComplete
    // can publish with the error flag set.
    if (id == Dravelo::errorRequestId) {
        KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "retrieveAccountError");
        m_hadError = true;
        checkComplete();
        return;
    }
    m_accountRequestId = id;
}

void BenefitsFacade::makeRetrieveTermsOfUseRequest()
{
    const std::string id = m_draveloService->retrieveTermsOfUse();
    if (id == Dravelo::errorRequestId) {
        KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "retrieveTermsOfUseError");
        m_hadError = true;
        checkComplete();
        return;
    }
    m_termsOfUseRequestId = id;
}

bool BenefitsFacade::cancel()
{
    KELVRA_LOG(Logging::INFO, benefitsFacadeCategory, "cancelling benefits facade sync");
    // Each service cancels its requests before its ids are cleared and it is dropped; cancelled
    // requests deliver nothing, so the checkComplete below publishes the completion instead.
    // Always returns true.
    if (m_draveloService) {
        m_draveloService->cancelAllRequests();
        m_accountRequestId.clear();
        m_termsOfUseRequestId.clear();
        m_draveloService = nullptr;
    }
    if (m_ovaloMusicService) {
        m_ovaloMusicService->cancelAllRequests();
        m_trialRequestId.clear();
        m_ovaloMusicService = nullptr;
    }
    checkComplete();
    return true;
}

void BenefitsFacade::clearCachedRequests()
{
    // The keys use the current customer id, so markers written for another customer stay in the
    // cache.
    ContentCache::instance()->remove(markerFor(accountMarker));
    ContentCache::instance()->remove(markerFor(termsOfUseMarker));
}

void BenefitsFacade::requestTrialEligibility()
{
    // At most one trial request at a time, and only when the Ovalo UX is shown and the feature is
    // on.
    if (!CustomerInfo::getShowOvaloUX() || !m_trialRequestId.empty()
        || !MarketplaceSettings::isFeatureEnabled(trialEligibilityFeature))
        return;
    if (!m_ovaloMusicService)
        m_ovaloMusicService = new OvaloMusicService(this);
    m_trialRequestId = m_ovaloMusicService->requestTrialOffers();
}

void BenefitsFacade::OnDraveloResponse(const std::string& requestId, const rapidjson::Document& document, int httpStatus)
{
    // Kept alive across the answer: the owner may drop the facade when it hears of the completion.
    CefRefPtr<BenefitsFacade> self(this);
    if (httpStatus == 200) {
        // The empty-id check keeps an empty requestId from matching a field that is not in use.
        if (!requestId.empty() && requestId == m_accountRequestId) {
            m_accountRequestId.clear();
            Dravelo::applyCustomerResponse(document);
            // Chained after the account answer, so the trial id is set before the checkComplete
            // below runs and completion waits for the trial answer too.
            requestTrialEligibility();
        } else if (!requestId.empty() && requestId == m_termsOfUseRequestId) {
            m_termsOfUseRequestId.clear();
            Dravelo::applyTermsOfUseResponse(document);
        }
    }
    releaseDraveloServiceWhenIdle();
    checkComplete();
}

void BenefitsFacade::OnDraveloError(
    const std::string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    CefRefPtr<BenefitsFacade> self(this);
    if (!requestId.empty() && requestId == m_accountRequestId) {
        m_accountRequestId.clear();
        // Removing the marker makes the next update retry the request instead of skipping it.
        ContentCache::instance()->remove(markerFor(accountMarker));
        // A failed account request leaves the state AuthFinished when the account is already
        // verified, and AuthFlowFailed otherwise.
        CustomerInfo::setAuthenticationState(
            CustomerInfo::getAccountVerified() ? CustomerInfo::AuthFinished : CustomerInfo::AuthFlowFailed);
    } else if (!requestId.empty() && requestId == m_termsOfUseRequestId) {
        m_termsOfUseRequestId.clear();
        ContentCache::instance()->remove(markerFor(termsOfUseMarker));
    }
    m_hadError = true;
    KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "OnDraveloError").field("error", errorCode).field("httpStatus", httpStatus)
        << responseText(document);
    // Applied for every error, whether or not its id matched.
    Dravelo::applyCustomerResponse(document);
    releaseDraveloServiceWhenIdle();
    checkComplete();
}

void BenefitsFacade::OnHoxleyResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
    CefRefPtr<BenefitsFacade> self(this);
    if (!requestId.empty() && requestId == m_trialRequestId) {
        // The service is dropped on its answer, which allows the next trial request.
        m_ovaloMusicService = nullptr;
        m_trialRequestId.clear();
        if (httpStatus == 200) {
            OvaloMusicService::applyTrialOffersResponse(document);
        } else {
            KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "OnHoxleyResponse")
                    .field("httpStatus", httpStatus)
                    .field("id", QString::fromStdU16String(requestId))
                << responseText(document);
        }
    }
    checkComplete();
}

void BenefitsFacade::OnHoxleyError(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    CefRefPtr<BenefitsFacade> self(this);
    KELVRA_LOG(Logging::ERROR, benefitsFacadeCategory, "OnHoxleyError").field("error", errorCode).field("httpStatus", httpStatus)
        << responseText(document);
    // An error for another id is only logged and does not recheck completion.
    if (requestId.empty() || requestId != m_trialRequestId)
        return;
    m_ovaloMusicService = nullptr;
    m_trialRequestId.clear();
    checkComplete();
}

void BenefitsFacade::releaseDraveloServiceWhenIdle()
{
    // Only the Dravelo ids count here; the trial service is dropped separately when its answer
    // arrives.
    if (m_accountRequestId.empty() && m_termsOfUseRequestId.empty())
        m_draveloService = nullptr;
}

void BenefitsFacade::checkComplete()
{
    // Publishes on every call where all three ids are clear, so cancel or an unmatched answer
    // after completion publishes again.
    if (m_accountRequestId.empty() && m_termsOfUseRequestId.empty() && m_trialRequestId.empty())
        Event::publish(updateCompleteTopic, {boost::any(m_hadError)});
}

} // namespace Account
} // namespace Kelvra
