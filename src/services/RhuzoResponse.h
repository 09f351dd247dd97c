// The registration answer of the authentication service as one record, and the reader states that
// fill it from the parsed answer. Every value is kept as text; members the record does not name are
// skipped.
//
//     Rhuzo::RhuzoResponseEntry entry;
//     if (Rhuzo::readRhuzoResponse(document, entry) && !entry.response.hasError) ...
#pragma once

#include <memory>

#include <rapidjson/fwd.h>

#include "bridge/State.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Rhuzo {

struct BearerTokenEntry {
    Foundation::StringImpl expires_in;
    Foundation::StringImpl refresh_token;
    Foundation::StringImpl access_token;
};

struct DMSTokenEntry {
    Foundation::StringImpl device_private_key;
    Foundation::StringImpl qvz_token;
};

struct StoreAuthenticationCookieEntry {
    Foundation::StringImpl cookie;
};

struct TokenMapEntry {
    BearerTokenEntry bearer;
    DMSTokenEntry mac_dms;
    StoreAuthenticationCookieEntry store_authentication_cookie;
};

struct CustomerInfoExtensionEntry {
    Foundation::StringImpl account_pool;
    Foundation::StringImpl country_of_residence;
    Foundation::StringImpl name;
    Foundation::StringImpl preferred_marketplace;
    Foundation::StringImpl user_id;
    Foundation::StringImpl source_of_country_of_residence;
    Foundation::StringImpl given_name;
};

struct ExtensionsEntry {
    CustomerInfoExtensionEntry customer_info;
};

struct SuccessResponseEntry {
    TokenMapEntry tokens;
    ExtensionsEntry extensions;
};

struct ErrorResponseEntry {
    Foundation::StringImpl code;
    Foundation::StringImpl message;
    Foundation::StringImpl detail;
};

struct ResponseStatusEntry {
    SuccessResponseEntry success;
    ErrorResponseEntry error;
    bool hasError = false;
};

struct RhuzoResponseEntry {
    ResponseStatusEntry response;
    Foundation::StringImpl request_id;
};

class RhuzoResponseEntryState : public JS::StringMapState<RhuzoResponseEntry> {
public:
    explicit RhuzoResponseEntryState(RhuzoResponseEntry* target);
    std::shared_ptr<JS::State> startObject() override;
};

class ResponseStatusEntryState : public JS::StringMapState<ResponseStatusEntry> {
public:
    using StringMapState::StringMapState;
    std::shared_ptr<JS::State> startObject() override;
};

class SuccessResponseEntryState : public JS::StringMapState<SuccessResponseEntry> {
public:
    using StringMapState::StringMapState;
    std::shared_ptr<JS::State> startObject() override;
};

class ErrorResponseEntryState : public JS::StringMapState<ErrorResponseEntry> {
public:
    explicit ErrorResponseEntryState(ErrorResponseEntry* target);
};

class TokenMapEntryState : public JS::StringMapState<TokenMapEntry> {
public:
    using StringMapState::StringMapState;
    std::shared_ptr<JS::State> startObject() override;
};

class BearerTokenEntryState : public JS::StringMapState<BearerTokenEntry> {
public:
    explicit BearerTokenEntryState(BearerTokenEntry* target);
};

class DMSTokenEntryState : public JS::StringMapState<DMSTokenEntry> {
public:
    explicit DMSTokenEntryState(DMSTokenEntry* target);
};

class StoreAuthenticationCookieEntryState : public JS::StringMapState<StoreAuthenticationCookieEntry> {
public:
    explicit StoreAuthenticationCookieEntryState(StoreAuthenticationCookieEntry* target);
};

class ExtensionsEntryState : public JS::StringMapState<ExtensionsEntry> {
public:
    using StringMapState::StringMapState;
    std::shared_ptr<JS::State> startObject() override;
};

class CustomerInfoExtensionEntryState : public JS::StringMapState<CustomerInfoExtensionEntry> {
public:
    explicit CustomerInfoExtensionEntryState(CustomerInfoExtensionEntry* target);
};

// Walks the parsed answer into the entry; false when the reading model refuses the document. A null
// document (an empty or unreadable body) leaves the entry as it was and reads as true.
bool readRhuzoResponse(const rapidjson::Value& document, RhuzoResponseEntry& entry);

} // namespace Rhuzo
} // namespace Kelvra
