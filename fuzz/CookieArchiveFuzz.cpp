// The cookie text archive read back from secure storage.
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "storage/CookieUtil.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<CefCookie> cookies;
    try {
        cookies = CookieUtil::deserializeCookies(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0; // the caller drops unreadable text
    }
    // A list that reads is stored as text that reads back the same list.
    const std::string written = CookieUtil::serializeCookies(cookies);
    ORVANE_FUZZ_CHECK(CookieUtil::serializeCookies(CookieUtil::deserializeCookies(written)) == written);
    return 0;
}
