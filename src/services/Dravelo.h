// The client of the customer service: the customer home, the account, the terms of use and the
// customer's global preferences. Each operation is one signed POST whose body opens with the standard
// block; the answer goes to the owner's response client.
//
//     CefRefPtr<Dravelo::Service> service = new Dravelo::Service(this);
//     const std::string id = service->retrieveAccount({"BENEFITS", "VERIFIED"});
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "services/BaseService.h"

namespace Kelvra {
namespace Dravelo {

// What an operation returns when it refused to send.
extern const char* const errorRequestId; // "ErrorRequest"

enum Preference { ContentLanguages = 0, ExplicitLanguage = 1 };

// "contentLanguagePreferences", "allowedParentalControls", else the empty text.
std::string preferenceName(int preference);

// Preference number to its value text; a body lists them in ascending number order.
using PreferenceMap = std::map<int, std::string>;
// The codes joined by "," in set order.
void addContentLanguagePreference(PreferenceMap& preferences, const std::set<std::string>& languages);
// {"hasExplicitLanguage":true} or false, as text.
void addExplicitLanguagePreference(PreferenceMap& preferences, bool hasExplicitLanguage);

// True for an error body (an object with "__type" and "message"), which it logs. The two exceptions of
// a missing account and of failed authentication change the customer information (not committed).
bool checkForDraveloError(const rapidjson::Value& body);

// The answers applied to the customer information. Each part of an answer is applied only when it
// has its expected shape; the customer's marketplace must be one this domain may serve.
// A customer-home answer; an error body returns without committing.
void processRetrieveCustomerHome(const rapidjson::Value& body);
// An account answer or an error body; commits in every case.
void applyCustomerResponse(const rapidjson::Value& body);
// A terms-of-use answer or an error body; commits in every case.
void applyTermsOfUseResponse(const rapidjson::Value& body);

// The leading decimal number of a count text (blanks and a sign allowed, 0 without digits), held to
// the 32-bit range.
std::int32_t readCount(const std::string& text);

class ResponseClient : public ServiceResponseClient {
public:
    ~ResponseClient() override = default;

    // The time-to-live is not passed on.
    void onServiceResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int timeToLive) override;
    void onServiceError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

    virtual void OnDraveloResponse(const std::string& requestId, const rapidjson::Document& document, int httpStatus)
        = 0;
    virtual void OnDraveloError(
        const std::string& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
        = 0;
};

class Service : public BaseService {
public:
    explicit Service(CefRefPtr<ResponseClient> responseClient);

    std::string retrieveCustomerHome();
    // The filters in order; none leaves "responseFilters" out.
    std::string retrieveAccount(const std::vector<std::string>& responseFilters);
    std::string retrieveTermsOfUse();
    std::string retrievePreferences(const std::vector<int>& preferences);
    // "ErrorRequest", without sending, for an empty map.
    std::string updatePreferences(const PreferenceMap& preferences);
    std::string setExplicitLanguagePreference(bool hasExplicitLanguage);
    // "ErrorRequest", without sending, for an empty set.
    std::string setContentLanguagePreference(const std::set<std::string>& languages);
    std::string setContentPreferences(const std::set<std::string>& languages, bool hasExplicitLanguage);

private:
    std::string send(const std::string& operation, const std::string& body);
};

} // namespace Dravelo
} // namespace Kelvra
