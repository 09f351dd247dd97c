// JSON text from the page and the services, read into a document and written back.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "bridge/JSONUtils.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document document;
    if (JS::getDocument(text, document) != 0) {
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
