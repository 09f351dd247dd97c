// Refreshes what the services know of the signed-in customer's account: the account with its benefits
// and verification, the accepted terms of use and, where the trial offers are shown, whether a trial is
// on offer. Requests are throttled by markers in the content cache; "BenefitsFacade.UpdateComplete"
// (argument: whether a customer-service request failed) follows whenever nothing is pending.
#pragma once

#include <string>

#include "services/Dravelo.h"
#include "services/Hoxley.h"

namespace Kelvra {

class OvaloMusicService;

namespace Account {

class BenefitsFacade : public Dravelo::ResponseClient, public HoxleyResponseClient {
public:
    static const char* const updateCompleteTopic; // "BenefitsFacade.UpdateComplete"

    BenefitsFacade();
    ~BenefitsFacade() override;

    void update();
    // Abandons every pending request and reports completion; always true.
    bool cancel();
    // The next update sends both customer-service requests.
    void clearCachedRequests();
    // Asks for the trial offers where they are shown, unless a request is pending.
    void requestTrialEligibility();

    void OnDraveloResponse(const std::string& requestId, const rapidjson::Document& document, int httpStatus) override;
    void OnDraveloError(
        const std::string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus) override;
    void OnHoxleyResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus,
        int timeToLive) override;
    void OnHoxleyError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

private:
    void makeCachedRequest(const std::string& key, void (BenefitsFacade::*maker)());
    void makeRetrieveAccountRequest();
    void makeRetrieveTermsOfUseRequest();
    void releaseDraveloServiceWhenIdle();
    void checkComplete();

    CefRefPtr<Dravelo::Service> m_draveloService;
    std::string m_accountRequestId;
    std::string m_termsOfUseRequestId;
    CefRefPtr<OvaloMusicService> m_ovaloMusicService;
    Foundation::StringImpl m_trialRequestId;
    bool m_hadError = false;

    IMPLEMENT_REFCOUNTING(BenefitsFacade);
};

} // namespace Account
} // namespace Kelvra
