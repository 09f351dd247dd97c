// JSON text and rapidjson documents. JSON text is UTF-8.
#pragma once

#include <map>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Kelvra {
namespace JS {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// 0 on success, else rapidjson's parse error code (the document then holds null). Text after the
// first value is not examined.
int getDocument(const std::string& json, rapidjson::Document& document);
// Compact JSON text; the empty text for a null value.
std::string toJSONText(const rapidjson::Value& value);

} // namespace JS

// One JSON object with a string member per entry, in key order (UTF-8 text).
std::string writeStringMapJson(const std::map<std::u16string, std::u16string>& map);

} // namespace Kelvra
