/*
 * Builds and sends the customer service's requests and applies its answers to the customer
 * information. Each Service operation builds a JSON body with bodyOf (the standard block, then its
 * own members) and hands it to send, which signs and posts it and returns the request id as UTF-8;
 * ResponseClient forwards each answer under that id. The answer appliers first let
 * checkForDraveloError claim error bodies, then check each part's shape with an isValid or
 * hasTexts test before its handler writes to CustomerInfo. They end with commitChanges, except
 * processRetrieveCustomerHome on an error body. validateDomain gates the marketplace after the
 * account or home data has been stored.
 */
#include "services/Dravelo.h"

#include <cctype>
#include <functional>
#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge/JSONUtils.h"
#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"

namespace Kelvra {
namespace Dravelo {

const char* const errorRequestId = "ErrorRequest";

namespace {

// Logging category shared by every message this file writes.
const char* const draveloCategory = "DraveloService";
// Prefixed to the operation name to form the target header, so retrieveAccount is sent as this
// prefix followed by retrieveAccount.
const char* const targetPrefix = "com.orvane.dravelo.DraveloServiceExternal.";
// These are compared as whole texts, so a __type with any extra characters falls through to the
// generic error case.
const char* const resourceNotFound = "com.orvane.tavren.shared.model.exception#ResourceNotFoundException";
const char* const authenticationFailed = "com.orvane.tavren.shared.model.exception#AuthenticationException";
// Index handed to MarketplaceSettings::getUrl to pick this service's base URL.
constexpr int draveloUrl = 2;

// The body: the standard block naming the operation, then the operation's own members.
std::string bodyOf(const std::string& operation, const std::function<void(ServiceJSONWriter&)>& members)
{
    // The writer streams into the buffer, so the object must be closed before the buffer is read;
    // the standard block comes first, whatever the operation adds.
    rapidjson::StringBuffer buffer;
    ServiceJSONWriter writer(buffer);
    writer.StartObject();
    BaseService::writeStandardData(writer, &operation);
    // An empty function, as retrieveCustomerHome passes, leaves the body with the standard block
    // alone.
    if (members)
        members(writer);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A member's text; another type reads as the empty text.
std::string textOf(const rapidjson::Value& body, const char* key)
{
    const auto member = body.FindMember(key);
    if (member == body.MemberEnd() || !member->value.IsString())
        return std::string();
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

} // namespace

// An unknown number gives the empty text, which retrievePreferences and updatePreferences still
// write as a key.
std::string preferenceName(int preference)
{
    switch (preference) {
    case ContentLanguages:
        return "contentLanguagePreferences";
    case ExplicitLanguage:
        return "allowedParentalControls";
    default:
        return std::string();
    }
}

// Set order is sorted order, so {"fr","en"} yields "en,fr"; an empty set stores the empty text,
// and any earlier ContentLanguages entry is replaced.
void addContentLanguagePreference(PreferenceMap& preferences, const std::set<std::string>& languages)
{
    std::string joined;
    for (const std::string& language : languages) {
        if (!joined.empty())
            joined += ',';
        joined += language;
    }
    preferences[ContentLanguages] = joined;
}

void addExplicitLanguagePreference(PreferenceMap& preferences, bool hasExplicitLanguage)
{
    // The value is stored as text, like every PreferenceMap entry, not as a nested JSON value.
    preferences[ExplicitLanguage]
        = std::string("{\"hasExplicitLanguage\":") + (hasExplicitLanguage ? "true" : "false") + "}";
}

bool checkForDraveloError(const rapidjson::Value& body)
{
    // Both keys must be present, whatever their type; a body missing either is treated as a normal
    // answer.
    if (!body.IsObject() || !body.HasMember("__type") || !body.HasMember("message"))
        return false;
    const std::string type = textOf(body, "__type");
    KELVRA_LOG_IN(QStringLiteral("`anonymous-namespace'::checkForDraveloError"), Logging::ERROR, draveloCategory,
        "DraveloError")
        .field("__type", QString::fromStdString(type))
        .field("message", QString::fromStdString(textOf(body, "message")));
    // Any other error type is only logged and still reported as an error, leaving the customer
    // information unchanged.
    if (type == resourceNotFound) {
        CustomerInfo::raiseException("AccountNotFoundException");
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
    } else if (type == authenticationFailed) {
        // The device registers again.
        DeviceCredentials::clearCredentials();
        CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    }
    return true;
}

// ---- answers applied ------------------------------------------------------------------------------

namespace {

const char* const accountLocked = "AccountLockedException";

// The member, or a null value when it is missing.
const rapidjson::Value& memberOf(const rapidjson::Value& object, const char* key)
{
    // Static, so the reference returned for a missing member stays valid after the call and can be
    // passed to further memberOf calls.
    static const rapidjson::Value null;
    const rapidjson::Value* member = JS::findMember(object, key);
    return member ? *member : null;
}

bool isText(const rapidjson::Value& object, const char* key)
{
    return memberOf(object, key).IsString();
}

std::string text(const rapidjson::Value& object, const char* key)
{
    return textOf(object, key);
}

// False for a non-object, or as soon as one key is missing or not a string; an object with an
// empty key list passes.
bool hasTexts(const rapidjson::Value& object, std::initializer_list<const char*> keys)
{
    if (!object.IsObject())
        return false;
    for (const char* key : keys) {
        if (!isText(object, key))
            return false;
    }
    return true;
}

bool hasAccountObject(const rapidjson::Value& body)
{
    return memberOf(body, "account").IsObject();
}

const rapidjson::Value& accountPart(const rapidjson::Value& body, const char* part)
{
    return memberOf(memberOf(body, "account"), part);
}

// Each validator first requires an "account" object, then checks the members its handler reads, so
// the handler can call GetBool or Empty without checking the type again.
bool isValidAccountInfo(const rapidjson::Value& body)
{
    return hasAccountObject(body)
        && hasTexts(accountPart(body, "accountInfo"), {"accountStatus", "customerId", "endpointDomain", "marketplaceId"});
}

bool isValidAccountHistory(const rapidjson::Value& body)
{
    return hasAccountObject(body) && memberOf(accountPart(body, "accountHistory"), "migrationHistory").IsArray();
}

bool isValidAccountLocation(const rapidjson::Value& body)
{
    return hasAccountObject(body)
        && hasTexts(accountPart(body, "accountLocation"),
            {"currentCountryOfResidence", "currentMarketplaceId", "migrationCandidate", "targetCountryOfResidence",
                "targetMarketplaceId"});
}

bool isValidAccountVerified(const rapidjson::Value& body)
{
    return hasAccountObject(body) && memberOf(accountPart(body, "accountVerified"), "verified").IsBool();
}

bool isValidCustomerBenefits(const rapidjson::Value& body)
{
    return hasAccountObject(body) && accountPart(body, "customerBenefits").IsObject();
}

// Both version texts are required because handleTermsOfUse compares them.
bool isValidTermsOfUse(const rapidjson::Value& body)
{
    const rapidjson::Value& mp3 = memberOf(memberOf(body, "termsOfUse"), "MP3");
    return mp3.IsObject() && hasTexts(memberOf(mp3, "acceptedTermsOfUse"), {"version"})
        && hasTexts(memberOf(mp3, "currentTermsOfUse"), {"version"});
}

// The stores that open only where the marketplace offers them, with the feature that does.
struct RegionalStore {
    Foundation::StringImpl host;
    // Feature number passed to MarketplaceSettings::isFeatureEnabled; the store's host is refused
    // while it is off.
    int feature;
};

const std::vector<RegionalStore>& regionalGate()
{
    // Built once, on the first call, from the deployment's production hosts.
    static const std::vector<RegionalStore> gate{{Deployment::store(u"CA").productionHost, 23},
        {Deployment::store(u"IN").productionHost, 24}, {Deployment::store(u"AU").productionHost, 25}};
    return gate;
}

bool isRegionSupported(const Foundation::StringImpl& marketplaceDomain)
{
    // A domain outside the list passes; a listed one passes only while its feature is enabled. For
    // example, the CA production host is refused while feature 23 is off.
    for (const RegionalStore& store : regionalGate()) {
        if (marketplaceDomain == store.host && !MarketplaceSettings::isFeatureEnabled(store.feature))
            return false;
    }
    return true;
}

void validateDomain()
{
    const char* const function = "`anonymous-namespace'::validateDomain";
    const Foundation::StringImpl marketplaceDomain = MarketplaceSettings::getCurrentDomain();
    // The region check returns early, so an unsupported region clears the music territory and
    // raises only its own exception, never the wrong-marketplace one.
    if (!isRegionSupported(marketplaceDomain)) {
        KELVRA_LOG_IN(QString(function), Logging::ERROR, draveloCategory, "RegionNotSupportedException")
            .field("marketPlaceDomain", QString::fromStdU16String(marketplaceDomain));
        CustomerInfo::setMusicTerritory(std::string());
        CustomerInfo::raiseException("RegionNotSupportedException");
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
        return;
    }
    const Foundation::StringImpl currentDomain = Internationalization::instance().getCurrentDomain();
    // The marketplace domain must equal the domain the interface runs under; only a mismatch is
    // logged and fails the flow.
    if (marketplaceDomain == currentDomain)
        return;
    KELVRA_LOG_IN(QString(function), Logging::ERROR, draveloCategory, "AccountWrongMarketplaceException")
        .field("currentDomain", QString::fromStdU16String(currentDomain))
        .field("marketPlaceDomain", QString::fromStdU16String(marketplaceDomain));
    CustomerInfo::raiseException("AccountWrongMarketplaceException");
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
}

void handleAccountInfo(const rapidjson::Value& body)
{
    const rapidjson::Value& info = accountPart(body, "accountInfo");
    // The values are stored before the lock and domain checks, so they remain set even when the
    // account then fails.
    CustomerInfo::setMarketplaceId(text(info, "marketplaceId"));
    CustomerInfo::setCustomerId(text(info, "customerId"));
    const std::string status = text(info, "accountStatus");
    CustomerInfo::setAccountStatus(status);
    // A locked account raises its exception without changing the authentication state; the domain
    // is still validated afterwards.
    if (status == "LOCKED")
        CustomerInfo::raiseException(accountLocked);
    validateDomain();
}

bool isUnlimited(const std::string& count)
{
    const std::string unlimited = "UNLIMITED";
    // Compares letter by letter after upper-casing, so "unlimited" or "Unlimited" match, while a
    // text of another length fails at once.
    if (count.size() != unlimited.size())
        return false;
    for (std::size_t i = 0; i < count.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(count[i])) != unlimited[i])
            return false;
    }
    return true;
}

void handleImportTier(const rapidjson::Value& benefits)
{
    // Only the exact text "PAID" makes the account premium.
    CustomerInfo::setPremiumAccount(text(benefits, "IMPORT_ELIGIBILITY_TIER") == "PAID");
    // A missing or non-string count reads as "0"; "UNLIMITED" becomes 250000 before readCount, and
    // any other text goes through readCount, so "1200" gives 1200.
    std::string count = "0";
    if (memberOf(benefits, "MAX_TRACK_COUNT").IsString())
        count = text(benefits, "MAX_TRACK_COUNT");
    if (isUnlimited(count))
        count = "250000";
    CustomerInfo::setMaxTrackCount(readCount(count));
    KELVRA_LOG_IN(QStringLiteral("`anonymous-namespace'::handleCustomerBenefits"), Logging::INFO, draveloCategory,
        "customerBenefits")
        .field("isPremium", CustomerInfo::getPremiumAccount());
}

void handleCustomerBenefits(const rapidjson::Value& body)
{
    const rapidjson::Value& benefits = accountPart(body, "customerBenefits");
    // Without the tier member, the premium flag and the track count keep their earlier values.
    if (benefits.HasMember("IMPORT_ELIGIBILITY_TIER"))
        handleImportTier(benefits);
    // Each UX needs both of its members and its feature; otherwise its flag is set false,
    // overwriting an earlier true. Access values must be the text "true": a JSON boolean reads as
    // the empty text through text(), so it counts as false.
    if (benefits.HasMember("OVALO_MUSIC_CONTENT_ACCESS") && benefits.HasMember("OVALO_MUSIC_BROWSE")
        && MarketplaceSettings::isFeatureEnabled(11)) { // showOvaloUX
        CustomerInfo::setShowOvaloUX(true);
        CustomerInfo::setOvaloAccount(text(benefits, "OVALO_MUSIC_CONTENT_ACCESS") == "true");
    } else {
        CustomerInfo::setShowOvaloUX(false);
    }
    if (benefits.HasMember("BRENMOOR_PLAYBACK_ACCESS") && benefits.HasMember("BRENMOOR_BROWSE_AND_ADD")
        && MarketplaceSettings::isFeatureEnabled(12)) { // showFaldricUX
        CustomerInfo::setShowSubscriptionUX(true);
        CustomerInfo::setSubscriptionPlaybackAccess(text(benefits, "BRENMOOR_PLAYBACK_ACCESS") == "true");
        CustomerInfo::setSubscriptionAccount(text(benefits, "BRENMOOR_BROWSE_AND_ADD") == "true");
    } else {
        CustomerInfo::setShowSubscriptionUX(false);
    }
}

void handleAccountVerified(const rapidjson::Value& body)
{
    // isValidAccountVerified has already required a boolean here, which GetBool needs.
    const bool verified = memberOf(accountPart(body, "accountVerified"), "verified").GetBool();
    CustomerInfo::setAccountVerified(verified);
    // Only a verified account finishes authentication; an unverified one raises its exception and
    // fails the flow.
    if (verified) {
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
        return;
    }
    CustomerInfo::raiseException("AccountNotVerifiedException");
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
}

void handleMigrationHistory(const rapidjson::Value& body)
{
    // isValidAccountHistory has required an array; an empty history clears the candidate flag, and
    // a non-empty one leaves it as it was.
    if (memberOf(accountPart(body, "accountHistory"), "migrationHistory").Empty())
        CustomerInfo::setMigrationCandidate(false);
}

void handleAccountLocation(const rapidjson::Value& body)
{
    const rapidjson::Value& location = accountPart(body, "accountLocation");
    const std::string candidate = text(location, "migrationCandidate");
    // Runs after handleMigrationHistory in applyCustomerResponse, so "YES" sets the flag back to
    // true even after an empty history cleared it; any other text leaves it unchanged.
    if (candidate == "NO")
        CustomerInfo::setMigrationCandidate(false);
    else if (candidate == "YES")
        CustomerInfo::setMigrationCandidate(true);
    // Stored whatever the migration text was.
    CustomerInfo::setCountryOfResidence(text(location, "currentCountryOfResidence"));
}

void handleTermsOfUse(const rapidjson::Value& body)
{
    const QString function = QStringLiteral("`anonymous-namespace'::handleTermsOfUse");
    // A body missing either version raises the same exception as a version mismatch.
    if (!isValidTermsOfUse(body)) {
        KELVRA_LOG_IN(function, Logging::ERROR, draveloCategory, "NoAcceptedTermsOfService")
            << " raising InvalidTermsOfServiceException";
        CustomerInfo::raiseException("InvalidTermsOfServiceException");
        return;
    }
    const rapidjson::Value& mp3 = memberOf(memberOf(body, "termsOfUse"), "MP3");
    const std::string current = text(memberOf(mp3, "currentTermsOfUse"), "version");
    const std::string accepted = text(memberOf(mp3, "acceptedTermsOfUse"), "version");
    // Versions compare as exact texts, so "2" and "2.0" count as different and raise the
    // exception.
    if (current == accepted) {
        KELVRA_LOG_IN(function, Logging::INFO, draveloCategory, "retrieveTermsOfUse")
            .field("acceptedVersion", QString::fromStdString(accepted));
        return;
    }
    KELVRA_LOG_IN(function, Logging::ERROR, draveloCategory, "InvalidTermsOfService")
            .field("acceptedVersion", QString::fromStdString(accepted))
            .field("currentVersion", QString::fromStdString(current))
        << " raising InvalidTermsOfServiceException";
    CustomerInfo::raiseException("InvalidTermsOfServiceException");
}

} // namespace

std::int32_t readCount(const std::string& text)
{
    // Skips leading blanks, takes one optional sign, then reads digits up to the first non-digit.
    // For example, "  -99999999999" clamps at 2147483648 and returns -2147483648, "12abc" gives
    // 12, and "abc" gives 0.
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // A count from the service may exceed the 32-bit range: it stops at the limit.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min<std::int64_t>(limit, value * 10 + (text[at] - '0'));
    return static_cast<std::int32_t>(negative ? -value : value);
}

void processRetrieveCustomerHome(const rapidjson::Value& body)
{
    // An error body returns before commitChanges, so whatever checkForDraveloError changed is not
    // committed here.
    if (checkForDraveloError(body))
        return;
    // Customer id and status are applied only when both are strings; a LOCKED status raises its
    // exception without changing the authentication state.
    if (hasTexts(body, {"customerId", "accountStatus"})) {
        CustomerInfo::setCustomerId(text(body, "customerId"));
        const std::string status = text(body, "accountStatus");
        CustomerInfo::setAccountStatus(status);
        if (status == "LOCKED")
            CustomerInfo::raiseException(accountLocked);
    }
    const rapidjson::Value& exists = memberOf(body, "accountExists");
    // A missing or non-boolean accountExists skips both branches. False fails the flow; true
    // stores the marketplace data and validates the domain, or only logs when any of the three
    // texts is missing.
    if (exists.IsBool() && !exists.GetBool()) {
        CustomerInfo::raiseException("AccountNotFoundException");
        CustomerInfo::setAuthenticationState(CustomerInfo::AuthFlowFailed);
    } else if (exists.IsBool()) {
        if (hasTexts(body, {"marketplaceId", "musicTerritory", "storageRealm"})) {
            CustomerInfo::setMarketplaceId(text(body, "marketplaceId"));
            CustomerInfo::setMusicTerritory(text(body, "musicTerritory"));
            CustomerInfo::setStorageRealm(text(body, "storageRealm"));
            validateDomain();
        } else {
            KELVRA_LOG_IN(QStringLiteral("Kelvra::Dravelo::processRetrieveCustomerHome"), Logging::ERROR, draveloCategory,
                "NoMarketplaceIdFound")
                << " RCH not returning mtr or marketplaceId for existing account";
        }
    }
    // Commits on every path that did not return early, including an answer with neither known
    // part.
    CustomerInfo::commitChanges();
}

void applyCustomerResponse(const rapidjson::Value& body)
{
    // The parts are applied in this fixed order, so handleAccountVerified's authentication state
    // is set after any failure state from handleAccountInfo's domain check.
    if (!checkForDraveloError(body) && hasAccountObject(body)) {
        if (isValidAccountInfo(body))
            handleAccountInfo(body);
        if (isValidCustomerBenefits(body))
            handleCustomerBenefits(body);
        if (isValidAccountVerified(body))
            handleAccountVerified(body);
        if (isValidAccountHistory(body))
            handleMigrationHistory(body);
        if (isValidAccountLocation(body))
            handleAccountLocation(body);
    }
    // Commits even after an error body, unlike processRetrieveCustomerHome, so the changes made by
    // checkForDraveloError are committed here.
    CustomerInfo::commitChanges();
}

void applyTermsOfUseResponse(const rapidjson::Value& body)
{
    if (!checkForDraveloError(body))
        handleTermsOfUse(body);
    CustomerInfo::commitChanges();
}

void ResponseClient::onServiceResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
    // Converts the id to UTF-8 so subclasses can compare it with the text that send returned.
    OnDraveloResponse(Foundation::toUtf8(requestId), document, httpStatus);
}

void ResponseClient::onServiceError(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    OnDraveloError(Foundation::toUtf8(requestId), document, errorCode, httpStatus);
}

Service::Service(CefRefPtr<ResponseClient> responseClient)
    : BaseService(responseClient)
{
}

std::string Service::send(const std::string& operation, const std::string& body)
{
    // The base URL comes from marketplace settings; the operation name goes into the URL build,
    // into the target header after targetPrefix, and names the signed request.
    const CefString url = buildRequestUrl(CefString(MarketplaceSettings::getUrl(draveloUrl)), CefString(),
        CefString(operation), CefDictionaryValue::Create());
    CefRefPtr<CefRequest> request = createCefRequest(url, 0, "POST");
    setRequestBody(request, body);
    setStandardServiceHeaders(request, CefString(targetPrefix + operation));
    // makeSignedRequest fills requestId; the UTF-8 copy returned is the id the response client
    // later receives.
    Foundation::StringImpl requestId;
    makeSignedRequest(requestId, request, operation);
    return Foundation::toUtf8(requestId);
}

std::string Service::retrieveCustomerHome()
{
    const std::string operation = "retrieveCustomerHome";
    return send(operation, bodyOf(operation, nullptr));
}

std::string Service::retrieveAccount(const std::vector<std::string>& responseFilters)
{
    const std::string operation = "retrieveAccount";
    // The lambda captures by reference, which is enough because bodyOf calls it before returning.
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        if (responseFilters.empty())
            return;
        writer.Key("responseFilters");
        writer.StartArray();
        for (const std::string& filter : responseFilters)
            writeServiceText(writer, filter);
        writer.EndArray();
    }));
}

std::string Service::retrieveTermsOfUse()
{
    const std::string operation = "retrieveTermsOfUse";
    // Asks only for the MP3 terms, the part that handleTermsOfUse reads.
    return send(operation, bodyOf(operation, [](ServiceJSONWriter& writer) { writeServiceMember(writer, "type", "MP3"); }));
}

std::string Service::retrievePreferences(const std::vector<int>& preferences)
{
    const std::string operation = "retrievePreferences";
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        writeServiceMember(writer, "namespace", "global");
        writer.Key("keys");
        writer.StartArray();
        // Each number is written as its name, in the vector's order and with repeats kept; {0, 1}
        // gives both known names, while an unknown number gives an empty-text key.
        for (const int preference : preferences)
            writeServiceText(writer, preferenceName(preference));
        writer.EndArray();
    }));
}

std::string Service::updatePreferences(const PreferenceMap& preferences)
{
    // An empty map returns the error id without building a body or sending anything.
    if (preferences.empty())
        return errorRequestId;
    const std::string operation = "updatePreferences";
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        writeServiceMember(writer, "namespace", "global");
        writer.Key("preferences");
        writer.StartObject();
        // The map iterates in ascending preference number, so the content languages are written
        // before the explicit-language entry.
        for (const auto& preference : preferences) {
            const std::string key = preferenceName(preference.first);
            writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
            writeServiceText(writer, preference.second);
        }
        writer.EndObject();
    }));
}

std::string Service::setExplicitLanguagePreference(bool hasExplicitLanguage)
{
    PreferenceMap preferences;
    addExplicitLanguagePreference(preferences, hasExplicitLanguage);
    // The map always holds one entry here, so this always sends.
    return updatePreferences(preferences);
}

std::string Service::setContentLanguagePreference(const std::set<std::string>& languages)
{
    if (languages.empty())
        return errorRequestId;
    PreferenceMap preferences;
    addContentLanguagePreference(preferences, languages);
    return updatePreferences(preferences);
}

std::string Service::setContentPreferences(const std::set<std::string>& languages, bool hasExplicitLanguage)
{
    // No empty-set check here: an empty set adds an empty content-language text, and the explicit
    // entry keeps the map non-empty, so the request is still sent.
    PreferenceMap preferences;
    addContentLanguagePreference(preferences, languages);
    addExplicitLanguagePreference(preferences, hasExplicitLanguage);
    return updatePreferences(preferences);
}

} // namespace Dravelo
} // namespace Kelvra
