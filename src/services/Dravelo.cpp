#include "services/Dravelo.h"

#include <functional>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/DeviceCredentials.h"

namespace Kelvra {
namespace Dravelo {

const char* const errorRequestId = "ErrorRequest";

namespace {

const char* const category = "DraveloService";
const char* const targetPrefix = "com.orvane.dravelo.DraveloServiceExternal.";
const char* const resourceNotFound = "com.orvane.tavren.shared.model.exception#ResourceNotFoundException";
const char* const authenticationFailed = "com.orvane.tavren.shared.model.exception#AuthenticationException";
constexpr int draveloUrl = 2;

void writeText(ServiceJSONWriter& writer, const std::string& text)
{
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeMember(ServiceJSONWriter& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writeText(writer, value);
}

// The body: the standard block naming the operation, then the operation's own members.
std::string bodyOf(const std::string& operation, const std::function<void(ServiceJSONWriter&)>& members)
{
    rapidjson::StringBuffer buffer;
    ServiceJSONWriter writer(buffer);
    writer.StartObject();
    BaseService::writeStandardData(writer, &operation);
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
    preferences[ExplicitLanguage]
        = std::string("{\"hasExplicitLanguage\":") + (hasExplicitLanguage ? "true" : "false") + "}";
}

bool checkForDraveloError(const rapidjson::Value& body)
{
    if (!body.IsObject() || !body.HasMember("__type") || !body.HasMember("message"))
        return false;
    const std::string type = textOf(body, "__type");
    KELVRA_LOG_IN(QStringLiteral("`anonymous-namespace'::checkForDraveloError"), Logging::ERROR, category,
        "DraveloError")
        .field("__type", QString::fromStdString(type))
        .field("message", QString::fromStdString(textOf(body, "message")));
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

void ResponseClient::onServiceResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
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
    const CefString url = buildRequestUrl(CefString(MarketplaceSettings::getUrl(draveloUrl)), CefString(),
        CefString(operation), CefDictionaryValue::Create());
    CefRefPtr<CefRequest> request = createCefRequest(url, 0, "POST");
    setRequestBody(request, body);
    setStandardServiceHeaders(request, CefString(targetPrefix + operation));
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
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        if (responseFilters.empty())
            return;
        writer.Key("responseFilters");
        writer.StartArray();
        for (const std::string& filter : responseFilters)
            writeText(writer, filter);
        writer.EndArray();
    }));
}

std::string Service::retrieveTermsOfUse()
{
    const std::string operation = "retrieveTermsOfUse";
    return send(operation, bodyOf(operation, [](ServiceJSONWriter& writer) { writeMember(writer, "type", "MP3"); }));
}

std::string Service::retrievePreferences(const std::vector<int>& preferences)
{
    const std::string operation = "retrievePreferences";
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        writeMember(writer, "namespace", "global");
        writer.Key("keys");
        writer.StartArray();
        for (const int preference : preferences)
            writeText(writer, preferenceName(preference));
        writer.EndArray();
    }));
}

std::string Service::updatePreferences(const PreferenceMap& preferences)
{
    if (preferences.empty())
        return errorRequestId;
    const std::string operation = "updatePreferences";
    return send(operation, bodyOf(operation, [&](ServiceJSONWriter& writer) {
        writeMember(writer, "namespace", "global");
        writer.Key("preferences");
        writer.StartObject();
        for (const auto& preference : preferences) {
            const std::string key = preferenceName(preference.first);
            writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
            writeText(writer, preference.second);
        }
        writer.EndObject();
    }));
}

std::string Service::setExplicitLanguagePreference(bool hasExplicitLanguage)
{
    PreferenceMap preferences;
    addExplicitLanguagePreference(preferences, hasExplicitLanguage);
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
    PreferenceMap preferences;
    addContentLanguagePreference(preferences, languages);
    addExplicitLanguagePreference(preferences, hasExplicitLanguage);
    return updatePreferences(preferences);
}

} // namespace Dravelo
} // namespace Kelvra
