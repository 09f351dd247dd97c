// JSON text and rapidjson documents. JSON text is UTF-8.
#pragma once

#include <map>
#include <set>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Kelvra {
namespace JS {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Containers nested deeper are refused by the readers and not written: walking a value recurses once
// per level.
constexpr int maxJSONDepth = 1000;

// 0 on success, else rapidjson's parse error code (the document then holds null). Text after the
// first value is not examined. Text nested deeper than maxJSONDepth is refused (kParseErrorTermination).
int getDocument(const std::string& json, rapidjson::Document& document);
// Compact JSON text; the empty text for a null value and, after an ERROR record, for a value nested
// deeper than maxJSONDepth.
std::string toJSONText(const rapidjson::Value& value);
// As toJSONText, with every member of one of the names left out wherever it stands (for log records of
// answers that carry secrets).
std::string toJSONTextWithout(const rapidjson::Value& value, const std::set<std::string>& names);
// The member of that name when the value is an object that has one, else null: a value of another
// kind has no members to look among.
const rapidjson::Value* findMember(const rapidjson::Value& value, const char* name);

} // namespace JS

// One JSON object with a string member per entry, in key order (UTF-8 text).
std::string writeStringMapJson(const std::map<std::u16string, std::u16string>& map);

} // namespace Kelvra
