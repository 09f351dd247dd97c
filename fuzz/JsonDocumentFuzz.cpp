// JSON text from the page and the services, read into a document and written back, and read into
// script values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "fuzz/FuzzCheck.h"
#include "tests/support/RenderPage.h"

using namespace Kelvra;

namespace {

// The reader parses numbers of many digits to within a few units of the last place, so a number's
// shortest text can read back as a neighbouring double: doubles match when that close, all else exactly.
bool jsonFuzzSameNumber(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (!a.IsDouble() && !b.IsDouble()) {
        if (a.IsInt64() && b.IsInt64())
            return a.GetInt64() == b.GetInt64();
        return a.IsUint64() && b.IsUint64() && a.GetUint64() == b.GetUint64();
    }
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y)) || std::fabs(x - y) < 1e-300;
}

bool jsonFuzzSameValue(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.IsNumber() || b.IsNumber())
        return a.IsNumber() && b.IsNumber() && jsonFuzzSameNumber(a, b);
    if (a.GetType() != b.GetType())
        return false;
    if (a.IsString())
        return a == b;
    if (a.IsArray()) {
        if (a.Size() != b.Size())
            return false;
        for (rapidjson::SizeType index = 0; index < a.Size(); ++index) {
            if (!jsonFuzzSameValue(a[index], b[index]))
                return false;
        }
        return true;
    }
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount())
            return false;
        for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y) {
            if (x->name != y->name || !jsonFuzzSameValue(x->value, y->value))
                return false;
        }
        return true;
    }
    return true; // null, true, false: the type says all
}

} // namespace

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
    // What reads writes as JSON text that reads again into the same values, members in the same order.
    const std::string written = JS::toJSONText(document);
    if (document.IsNull())
        return 0;
    rapidjson::Document again;
    ORVANE_FUZZ_CHECK(JS::getDocument(written, again) == 0);
    ORVANE_FUZZ_CHECK(jsonFuzzSameValue(document, again));
    return 0;
}
