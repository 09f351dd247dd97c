// The client of the remote-configuration service: one query for the application's current
// configuration, saying which version the caller already holds. The caller interprets the answer.
#pragma once

#include <string>

#include "services/BaseService.h"

namespace Kelvra {
namespace Feldo {

class ResponseClient : public ServiceResponseClient {
public:
    ~ResponseClient() override = default;

    // The time-to-live is not passed on.
    void onServiceResponse(const Foundation::StringImpl& requestId, const rapidjson::Document& document,
        int httpStatus, int timeToLive) override;
    void onServiceError(const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode,
        int httpStatus) override;

    virtual void OnFeldoResponse(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int httpStatus)
        = 0;
    virtual void OnFeldoError(
        const Foundation::StringImpl& requestId, const rapidjson::Document& document, int errorCode, int httpStatus)
        = 0;
};

class Service : public BaseService {
public:
    explicit Service(CefRefPtr<ResponseClient> responseClient);

    // All three are UTF-8 texts sent as JSON strings: clientAttributes is JSON text, and the entity tag
    // is empty while the caller holds no configuration. Returns the request id.
    Foundation::StringImpl queryConfiguration(
        const std::string& appConfigId, const std::string& clientAttributes, const std::string& lastSeenEntityTag);
};

} // namespace Feldo
} // namespace Kelvra
