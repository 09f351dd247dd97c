// JSON text from the page and the services, read into a document and written back, and read into
// script values.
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
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CefRefPtr<CefV8Value> script = JS::JSONCefV8Parser::fromString(text);
    ORVANE_FUZZ_CHECK(script);
    rapidjson::Document document;
    if (JS::getDocument(text, document) != 0) {
        // What the script reader accepts is JSON.
        ORVANE_FUZZ_CHECK(script->IsUndefined());
        ORVANE_FUZZ_CHECK(document.IsNull());
        return 0;
    }
    // What reads writes as JSON text that reads again and writes the same.
    const std::string written = JS::toJSONText(document);
    if (document.IsNull())
        return 0;
    rapidjson::Document again;
    ORVANE_FUZZ_CHECK(JS::getDocument(written, again) == 0);
    ORVANE_FUZZ_CHECK(JS::toJSONText(again) == written);
    return 0;
}
