/*
 * Writes object members into a rapidjson writer: each helper puts out a key and one value taken
 * from a UTF-16 text, a UTF-8 string, a bool or a number, and text goes through utf8Text first.
 * The caller must already have opened the object; no helper opens or closes one.
 */
#include "bridge/JSONMemberWriters.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <boost/locale/encoding_utf.hpp>

#include "bridge/JSONUtils.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace JSON {

// A change to either alias then stops the build instead of letting these functions take a writer
// of another type.
static_assert(std::is_same<Writer, JS::JSONWriter>::value, "one writer type for every JSON writer");

namespace {

void writeKey(Writer& writer, const char* key)
{
    writer.Key(key, static_cast<rapidjson::SizeType>(std::strlen(key)));
}

void writeText(Writer& writer, const Foundation::StringImpl& value)
{
    const std::string utf8 = utf8Text(value);
    writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(std::strlen(utf8.c_str())));
}

} // namespace

std::string utf8Text(const Foundation::StringImpl& value)
{
    try {
        // With the stop method boost throws on an unpaired surrogate instead of replacing it; the
        // catch turns that into the empty text.
        return boost::locale::conv::utf_to_utf<char>(value, boost::locale::conv::stop);
    } catch (...) {
        return {};
    }
}

void writeStringMember(Writer& writer, const char* key, const Foundation::StringImpl& value)
{
    if (value.empty())
        return;
    writeKey(writer, key);
    writeText(writer, value);
}

void writeStringArrayMember(Writer& writer, const char* key, const std::vector<Foundation::StringImpl>& values)
{
    writeKey(writer, key);
    writer.StartArray();
    // Unlike writeStringMember, an empty element is not left out but written as "", so element
    // positions match the input list.
    for (const Foundation::StringImpl& value : values)
        writeText(writer, value);
    writer.EndArray();
}

void writeTextMember(Writer& writer, const char* key, const std::string& utf8)
{
    writeKey(writer, key);
    writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(std::strlen(utf8.c_str())));
}

void writeBoolMember(Writer& writer, const char* key, bool value)
{
    writeKey(writer, key);
    writer.Bool(value);
}

void writeUintMember(Writer& writer, const char* key, std::uint32_t value)
{
    writeKey(writer, key);
    writer.Uint(value);
}

void writeIntMember(Writer& writer, const char* key, const Foundation::StringImpl& value)
{
    if (value.empty())
        return;
    writeKey(writer, key);
    writer.Uint(static_cast<std::uint32_t>(Foundation::toInt(value)));
}

} // namespace JSON

namespace JS {

namespace {

bool isTrueText(const Foundation::StringImpl& text)
{
    static const char16_t word[] = u"true";
    if (text.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // Only ASCII A to Z are folded, so "TRUE" and "tRuE" match; the size test above already
        // refuses "true " or "t".
        const char16_t unit = text[i] >= u'A' && text[i] <= u'Z' ? char16_t(text[i] - u'A' + u'a') : text[i];
        if (unit != word[i])
            return false;
    }
    return true;
}

} // namespace

void writeBoolFromString(JSON::Writer& writer, const char* key, const Foundation::StringImpl& text)
{
    if (text.empty())
        return;
    JSON::writeKey(writer, key);
    writer.Bool(isTrueText(text));
}

} // namespace JS
} // namespace Kelvra
