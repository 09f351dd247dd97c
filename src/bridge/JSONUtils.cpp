#include "bridge/JSONUtils.h"

#include <rapidjson/error/error.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

int getDocument(const std::string& json, rapidjson::Document& document)
{
    document.Parse<rapidjson::kParseStopWhenDoneFlag>(json.c_str(), json.size());
    if (!document.HasParseError())
        return 0;
    const int code = document.GetParseError();
    document.SetNull();
    KELVRA_LOG(Logging::ERROR, "JSONUtils", "getDocument").field("json", QString::fromStdString(json))
        << "Unable to parse JSON" << code;
    return code;
}

std::string toJSONText(const rapidjson::Value& value)
{
    if (value.IsNull())
        return {};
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
