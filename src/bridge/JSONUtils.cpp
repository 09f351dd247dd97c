#include "bridge/JSONUtils.h"

#include <rapidjson/error/error.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge/JSONReader.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

namespace {

// Stops at the first container deeper than the limit, so the check itself recurses no further.
bool nestsDeeperThan(const rapidjson::Value& value, int levels)
{
    if (!value.IsArray() && !value.IsObject())
        return false;
    if (levels <= 0)
        return true;
    if (value.IsArray()) {
        for (const auto& element : value.GetArray()) {
            if (nestsDeeperThan(element, levels - 1))
                return true;
        }
        return false;
    }
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
        if (nestsDeeperThan(member->value, levels - 1))
            return true;
    }
    return false;
}

} // namespace

int getDocument(const std::string& json, rapidjson::Document& document)
{
    rapidjson::ParseResult result;
    bool tooDeep = false;
    auto read = [&json, &result, &tooDeep](rapidjson::Document& target) {
        DepthLimitedHandler<rapidjson::Document> handler(target);
        result = readJSON<rapidjson::kParseStopWhenDoneFlag>(json, handler);
        tooDeep = handler.tooDeep();
        return !result.IsError();
    };
    document.Populate(read);
    if (!result.IsError())
        return 0;
    const int code = result.Code();
    document.SetNull();
    if (tooDeep)
        KELVRA_LOG(Logging::ERROR, "JSONUtils", "getDocument")
                .field("depth", "nested deeper than allowed")
                .field("json", QString::fromStdString(json))
            << "Unable to parse JSON" << code;
    else
        KELVRA_LOG(Logging::ERROR, "JSONUtils", "getDocument").field("json", QString::fromStdString(json))
            << "Unable to parse JSON" << code;
    return code;
}

std::string toJSONText(const rapidjson::Value& value)
{
    if (value.IsNull())
        return {};
    if (nestsDeeperThan(value, maxJSONDepth)) {
        KELVRA_LOG(Logging::ERROR, "JSONUtils", "toJSONText") << "Value nested deeper than allowed";
        return {};
    }
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace JS
std::string writeStringMapJson(const std::map<std::u16string, std::u16string>& map)
{
    rapidjson::StringBuffer buffer;
    JS::JSONWriter writer(buffer);
    writer.StartObject();
    for (const auto& entry : map) {
        const std::string key = Foundation::toUtf8(entry.first);
        const std::string value = Foundation::toUtf8(entry.second);
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace Kelvra
