// The authentication service's registration answer: read into its record, and written for the log
// without its tokens.
#include <cstdint>
#include <set>
#include <string>

#include <rapidjson/document.h>

#include "bridge/JSONUtils.h"
#include "fuzz/FuzzCheck.h"
#include "services/RhuzoResponse.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document document;
    if (JS::getDocument(text, document) != 0)
        return 0;
    Rhuzo::RhuzoResponseEntry entry;
    Rhuzo::readRhuzoResponse(document, entry);

    // The log text reads again, and nothing of the tokens is read from it.
    const std::string logged = JS::toJSONTextWithout(document, {"tokens"});
    if (logged.empty())
        return 0;
    rapidjson::Document again;
    ORVANE_FUZZ_CHECK(JS::getDocument(logged, again) == 0);
    Rhuzo::RhuzoResponseEntry fromLog;
    Rhuzo::readRhuzoResponse(again, fromLog);
    const Rhuzo::TokenMapEntry& tokens = fromLog.response.success.tokens;
    ORVANE_FUZZ_CHECK(tokens.mac_dms.qvz_token.empty() && tokens.mac_dms.device_private_key.empty());
    ORVANE_FUZZ_CHECK(tokens.bearer.access_token.empty() && tokens.bearer.refresh_token.empty());
    ORVANE_FUZZ_CHECK(tokens.store_authentication_cookie.cookie.empty());
    return 0;
}
