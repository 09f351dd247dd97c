/*
 * Reads a device-authentication answer into RhuzoResponseEntry through a tree of parse states, one
 * for each JSON object level. Each state binds its string fields with addKey. In startObject it
 * picks the child state for a nested object by the key being read, m_currentKey, and hands any
 * other key to an ignoring state. The top level holds request_id and response. A response holds
 * success, with tokens (bearer, mac_dms, store_authentication_cookie) and extensions
 * (customer_info), or error, with code, message and detail.
 */
#include "services/RhuzoResponse.h"

#include "bridge/StateHandler.h"

namespace Kelvra {
namespace Rhuzo {

RhuzoResponseEntryState::RhuzoResponseEntryState(RhuzoResponseEntry* target)
    : StringMapState(target)
{
    addKey("request_id", &target->request_id);
}

std::shared_ptr<JS::State> RhuzoResponseEntryState::startObject()
{
    // Only the "response" key descends; any other nested object at the top level goes to the
    // ignoring state.
    if (m_currentKey != u"response")
        return createIgnoringState();
    // A later "response" object is read afresh as far as the error marker goes.
    m_target->response.hasError = false;
    return std::make_shared<ResponseStatusEntryState>(&m_target->response);
}

std::shared_ptr<JS::State> ResponseStatusEntryState::startObject()
{
    if (m_currentKey == u"success")
        return std::make_shared<SuccessResponseEntryState>(&m_target->success);
    if (m_currentKey == u"error") {
        // hasError only records that an "error" object was seen. A body holding both success and
        // error fills both members, and hasError reads true.
        m_target->hasError = true;
        return std::make_shared<ErrorResponseEntryState>(&m_target->error);
    }
    return createIgnoringState();
}

std::shared_ptr<JS::State> SuccessResponseEntryState::startObject()
{
    if (m_currentKey == u"tokens")
        return std::make_shared<TokenMapEntryState>(&m_target->tokens);
    if (m_currentKey == u"extensions")
        return std::make_shared<ExtensionsEntryState>(&m_target->extensions);
    return createIgnoringState();
}

ErrorResponseEntryState::ErrorResponseEntryState(ErrorResponseEntry* target)
    : StringMapState(target)
{
    addKey("code", &target->code);
    addKey("message", &target->message);
    addKey("detail", &target->detail);
}

std::shared_ptr<JS::State> TokenMapEntryState::startObject()
{
    // Matches the token kinds the registration body requests, plus store_authentication_cookie;
    // other kinds go to the ignoring state.
    if (m_currentKey == u"bearer")
        return std::make_shared<BearerTokenEntryState>(&m_target->bearer);
    if (m_currentKey == u"mac_dms")
        return std::make_shared<DMSTokenEntryState>(&m_target->mac_dms);
    if (m_currentKey == u"store_authentication_cookie")
        return std::make_shared<StoreAuthenticationCookieEntryState>(&m_target->store_authentication_cookie);
    return createIgnoringState();
}

BearerTokenEntryState::BearerTokenEntryState(BearerTokenEntry* target)
    : StringMapState(target)
{
    addKey("expires_in", &target->expires_in);
    addKey("refresh_token", &target->refresh_token);
    addKey("access_token", &target->access_token);
}

DMSTokenEntryState::DMSTokenEntryState(DMSTokenEntry* target)
    : StringMapState(target)
{
    addKey("device_private_key", &target->device_private_key);
    addKey("qvz_token", &target->qvz_token);
}

StoreAuthenticationCookieEntryState::StoreAuthenticationCookieEntryState(StoreAuthenticationCookieEntry* target)
    : StringMapState(target)
{
    addKey("cookie", &target->cookie);
}

std::shared_ptr<JS::State> ExtensionsEntryState::startObject()
{
    // Only the customer_info extension is read, the one the registration body requests.
    if (m_currentKey == u"customer_info")
        return std::make_shared<CustomerInfoExtensionEntryState>(&m_target->customer_info);
    return createIgnoringState();
}

CustomerInfoExtensionEntryState::CustomerInfoExtensionEntryState(CustomerInfoExtensionEntry* target)
    : StringMapState(target)
{
    addKey("account_pool", &target->account_pool);
    addKey("country_of_residence", &target->country_of_residence);
    addKey("name", &target->name);
    addKey("preferred_marketplace", &target->preferred_marketplace);
    addKey("user_id", &target->user_id);
    addKey("source_of_country_of_residence", &target->source_of_country_of_residence);
    addKey("given_name", &target->given_name);
}

bool readRhuzoResponse(const rapidjson::Value& document, RhuzoResponseEntry& entry)
{
    // Starts at the document's root with RhuzoResponseEntryState, fills entry in place and returns
    // parseInto's result.
    return JS::parseInto<RhuzoResponseEntryState>(document, entry);
}

} // namespace Rhuzo
} // namespace Kelvra
