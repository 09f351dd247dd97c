#include "bridge/JSONUtils.h"

#include <rapidjson/error/error.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "native/Util/Logging.h"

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
} // namespace Kelvra
