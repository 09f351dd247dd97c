// JSON member writers that records of many subsystems share, into a rapidjson writer over a string
// buffer (Kelvra::JS::JSONWriter). Keys are UTF-8 and written as given; keys and values end at their
// first NUL character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace JSON {

// The same type as Kelvra::JS::JSONWriter, named without the writer's header.
using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
    rapidjson::CrtAllocator, 0>;

// The UTF-8 form in which the writers put a text out: empty for a text that holds a lone surrogate,
// which UTF-8 cannot carry.
std::string utf8Text(const Foundation::StringImpl& value);

// Nothing for an empty value; otherwise the key and the value in UTF-8 ("" when the value holds a lone
// surrogate, which UTF-8 cannot carry).
void writeStringMember(Writer& writer, const char* key, const Foundation::StringImpl& value);
// The key and an array of the values in UTF-8, [] for an empty list.
void writeStringArrayMember(Writer& writer, const char* key, const std::vector<Foundation::StringImpl>& values);
// Always written: the key and the UTF-8 text.
void writeTextMember(Writer& writer, const char* key, const std::string& utf8);
void writeBoolMember(Writer& writer, const char* key, bool value);
void writeUintMember(Writer& writer, const char* key, std::uint32_t value);
// Nothing for an empty value; otherwise the key and Foundation::toInt of the value as an unsigned 32-bit number.
void writeIntMember(Writer& writer, const char* key, const Foundation::StringImpl& value);

} // namespace JSON

namespace JS {

// Nothing for an empty text; otherwise the key and true when the text is "true" in any letter case,
// false for any other text.
void writeBoolFromString(JSON::Writer& writer, const char* key, const Foundation::StringImpl& text);

} // namespace JS
} // namespace Kelvra
