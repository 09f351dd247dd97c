// The cookie exchange's answer: the cookies object found and set into the browser's cookie store, and
// the answer logged without its secrets when it is refused.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "bridge/JSONUtils.h"
#include "fuzz/FuzzCheck.h"
#include "services/CookieExchangeClient.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rapidjson::Document document;
    JS::getDocument(std::string(reinterpret_cast<const char*>(data), size), document);
    CefRefPtr<Account::CookieExchangeClient> client = new Account::CookieExchangeClient(nullptr);
    if (Account::CookieExchangeClient::hasCookies(document)) {
        const rapidjson::Value& cookies = document["response"]["tokens"]["cookies"];
        ORVANE_FUZZ_CHECK(cookies.IsObject());
        client->injectCookie(cookies);
    }
    // An answer under an id of no request of the client ends as a failed run.
    client->OnRhuzoResponse(u"unknown", document, 200, 0);
    return 0;
}
