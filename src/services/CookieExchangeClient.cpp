/*
 * Trades the device credentials for a web store domain's sign-in cookies in two steps through a
 * Rhuzo service. startTokenRefresh records the domain and asks for a refresh token. The token from
 * that answer is sent in a cookie exchange, and the exchange answer's response.tokens.cookies goes
 * to injectCookie, which sets each cookie through the global CEF cookie manager. The two request
 * ids tell which step an answer belongs to, and a run is in flight while either id is set. Answers
 * and errors end a run through endRun, which cancels what is left, drops the service and calls the
 * completion.
 */
#include "services/CookieExchangeClient.h"

#include <set>
#include <utility>

#include <QString>
#include <rapidjson/document.h>

#include "bridge/JSONUtils.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefCookie.h"
#include "storage/CookieUtil.h"

namespace Kelvra {
namespace Account {

namespace {

// The category that every log entry of this client is filed under.
const char* const cookieExchangeClientCategory = "CookieExchangeClient";

// The answers' secrets, left out of every logged response.
const std::set<std::string>& secretMembers()
{
    static const std::set<std::string> names{"refresh_token", "cookies"};
    return names;
}

QString loggableExchangeResponse(const rapidjson::Value& document)
{
    return QString::fromStdString("response: " + JS::toJSONTextWithout(document, secretMembers()));
}

// Gives null both when the member is missing and when it is not an object, so hasCookies can chain
// lookups without meeting a value of another type.
const rapidjson::Value* objectMember(const rapidjson::Value& value, const char* name)
{
    const rapidjson::Value* member = JS::findMember(value, name);
    return member && member->IsObject() ? member : nullptr;
}

// A missing member, or one that is not a string, reads as empty text.
CefString textMember(const rapidjson::Value& cookie, const char* name)
{
    const rapidjson::Value* member = JS::findMember(cookie, name);
    if (!member || !member->IsString())
        return CefString();
    return CefString(std::string(member->GetString(), member->GetStringLength()));
}

// Only the JSON value true counts, not the text "true".
bool isTrue(const rapidjson::Value& cookie, const char* name)
{
    const rapidjson::Value* member = JS::findMember(cookie, name);
    return member && member->IsTrue();
}

} // namespace

CookieExchangeClient::CookieExchangeClient(Completion completion)
    : m_completion(std::move(completion))
{
}

CookieExchangeClient::~CookieExchangeClient() = default;

bool CookieExchangeClient::runInFlight() const
{
    // Each id is set while its step waits for an answer; endRun and cancel clear both.
    return !m_refreshRequestId.empty() || !m_exchangeRequestId.empty();
}

void CookieExchangeClient::startTokenRefresh(const std::string& domain)
{
    // A second refresh would take over the first one's id and leave the run without its service.
    if (runInFlight()) {
        KELVRA_LOG(Logging::WARNING, cookieExchangeClientCategory, "cookieExchangeInProgress")
            .field("domain", QString::fromStdString(domain));
        return;
    }
    m_targetDomain = domain;
    // The service is made on first use and dropped by endRun, so a start after an ended run gets a
    // new service.
    if (!m_service)
        m_service = new Rhuzo::Service(this);
    // OnRhuzoResponse matches the answer against this id to know it belongs to the refresh step.
    m_refreshRequestId = m_service->requestTokenRefresh();
}

void CookieExchangeClient::cancel()
{
    // Cancelling clears both ids but keeps the service and calls no completion, so the run ends
    // unreported.
    if (m_service) {
        m_service->cancelAllRequests();
        m_refreshRequestId.clear();
        m_exchangeRequestId.clear();
    } else if (m_completion) {
        m_completion(true);
    }
}

void CookieExchangeClient::endRun(bool success)
{
    // A run that ended leaves no request behind, whichever answer ended it: a late answer of the run
    // would otherwise end it a second time.
    if (m_service)
        m_service->cancelAllRequests();
    m_refreshRequestId.clear();
    m_exchangeRequestId.clear();
    // Dropping the service here means the next startTokenRefresh creates a fresh one.
    m_service = nullptr;
    if (m_completion)
        m_completion(success);
}

void CookieExchangeClient::OnRhuzoResponse(
    const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus, int)
{
    // Any status but 200 goes down the error path, which ends the run with false even when the id
    // matches a pending step.
    if (httpStatus != 200) {
        OnRhuzoError(requestId, document, 0, httpStatus);
        return;
    }
    if (!requestId.empty() && requestId == m_refreshRequestId) {
        // Cleared before the exchange is sent, so that from here on only the exchange id keeps the
        // run in flight.
        m_refreshRequestId.clear();
        // An empty or unreadable body is a null document, which has no members.
        const rapidjson::Value* token = JS::findMember(document, "refresh_token");
        if (token && token->IsString()) {
            KELVRA_LOG(Logging::INFO, cookieExchangeClientCategory, "tokenRefreshSuccess");
            // The refresh token and the domain recorded at the start go into the exchange; its id
            // becomes the run's pending step.
            m_exchangeRequestId = m_service->exchangeTokenForCookies(
                std::string(token->GetString(), token->GetStringLength()), m_targetDomain);
            return;
        }
        KELVRA_LOG(Logging::ERROR, cookieExchangeClientCategory, "invalidRefreshTokenResponse").field("httpStatus", httpStatus)
            << loggableExchangeResponse(document);
        endRun(false);
    } else if (!requestId.empty() && requestId == m_exchangeRequestId) {
        m_exchangeRequestId.clear();
        if (hasCookies(document)) {
            KELVRA_LOG(Logging::INFO, cookieExchangeClientCategory, "cookieRefreshSuccess");
            // hasCookies has checked that all three levels are objects, so none of these lookups
            // can give null.
            injectCookie(*objectMember(*objectMember(*objectMember(document, "response"), "tokens"), "cookies"));
            endRun(true);
            return;
        }
        KELVRA_LOG(Logging::ERROR, cookieExchangeClientCategory, "authPortalResponseHasNoCookies").field("httpStatus", httpStatus)
            << loggableExchangeResponse(document);
        endRun(false);
    } else {
        // An answer matching neither pending id is handled as an error, which ends the run with
        // false.
        OnRhuzoError(requestId, document, 0, httpStatus);
    }
}

void CookieExchangeClient::OnRhuzoError(
    const Foundation::StringImpl&, const rapidjson::Document& document, int errorCode, int httpStatus)
{
    // The run ends before the log entry is written, so the completion runs first.
    endRun(false);
    KELVRA_LOG(Logging::ERROR, cookieExchangeClientCategory, "OnRhuzoError")
            .field("error", QString::number(errorCode))
            .field("httpStatus", QString::number(httpStatus))
        << loggableExchangeResponse(document);
}

void CookieExchangeClient::injectCookie(const rapidjson::Value& cookies)
{
    // Every cookie is set against the target domain's https URL, while each cookie carries the
    // domain named by its own member.
    const CefString url("https://" + m_targetDomain);
    for (auto domainMember = cookies.MemberBegin(); domainMember != cookies.MemberEnd(); ++domainMember) {
        const std::string domain(domainMember->name.GetString(), domainMember->name.GetStringLength());
        KELVRA_LOG(Logging::DEBUG, cookieExchangeClientCategory, "") << "Setting cookies for domain: " << QString::fromStdString(domain);
        // The first member of the name, as a repeated domain is looked up again.
        const auto list = cookies.FindMember(domainMember->name);
        // The service sends arrays of objects; anything else is passed over.
        if (!list->value.IsArray())
            continue;
        for (const rapidjson::Value& entry : list->value.GetArray()) {
            if (!entry.IsObject())
                continue;
            const CefString name = textMember(entry, "Name");
            KELVRA_LOG(Logging::DEBUG, cookieExchangeClientCategory, "") << "Setting cookie: " << QString::fromStdString(name.ToString());
            const CefCookie cookie = CookieUtil::createCookie(name, textMember(entry, "Value"),
                textMember(entry, "Path"), textMember(entry, "Expires"), CefString(domain), isTrue(entry, "HttpOnly"),
                isTrue(entry, "Secure"));
            // A failed set is logged and the loop moves on to the next cookie; the run still
            // reports success afterwards.
            if (!CefCookieManager::GetGlobalManager(nullptr)->SetCookie(url, cookie, nullptr)) {
                KELVRA_LOG(Logging::ERROR, cookieExchangeClientCategory, "SetCookieError")
                    .field("name", QString::fromStdString(name.ToString()))
                    .field("domain", QString::fromStdString(domain));
            }
        }
    }
}

bool CookieExchangeClient::hasCookies(const rapidjson::Value& document)
{
    // True when response, response.tokens and response.tokens.cookies are all objects; an empty
    // cookies object still counts as having cookies.
    const rapidjson::Value* response = objectMember(document, "response");
    const rapidjson::Value* tokens = response ? objectMember(*response, "tokens") : nullptr;
    return tokens && objectMember(*tokens, "cookies");
}

} // namespace Account
} // namespace Kelvra
