// JSON text from the page and the services made into script values, and those values written back as
// the JSON text the other process or a service receives.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "fuzz/FuzzCheck.h"
#include "tests/support/RenderPage.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Script values are made inside a page's context; the page lives as long as the process.
    static TestSupport::RenderPage* const page = new TestSupport::RenderPage();
    (void)page;
    const CefRefPtr<CefV8Value> script
        = JS::JSONCefV8Parser::fromString(std::string(reinterpret_cast<const char*>(data), size));
    ORVANE_FUZZ_CHECK(script);
    if (script->IsUndefined())
        return 0; // refused
    // The values write as JSON, which both readers accept. (The text is not compared after a second
    // pass: the readers parse numbers of many digits to within a few units of the last place, so a
    // number's shortest text can read back as a neighbouring number.)
    const std::string written = JS::v8ToJSONText(script);
    rapidjson::Document document;
    ORVANE_FUZZ_CHECK(JS::getDocument(written, document) == 0);
    const CefRefPtr<CefV8Value> again = JS::JSONCefV8Parser::fromString(written);
    ORVANE_FUZZ_CHECK(again && !again->IsUndefined());
    ORVANE_FUZZ_CHECK(!JS::v8ToJSONText(again).empty());
    return 0;
}
