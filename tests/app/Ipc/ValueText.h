// Canonical text of framework values, so whole value trees compare in one assertion and a mismatch
// shows where the trees differ. Doubles are written by their bits, strings by their UTF-16 units.
#pragma once

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cef/CefProcessMessage.h"

namespace IpcTest {

// A dictionary's key names, in its order.
inline std::vector<std::string> keysOf(const CefRefPtr<CefDictionaryValue>& dictionary)
{
    // Fills a local key list from the dictionary, then converts each key to std::string in the
    // order GetKeys reported it.
    CefDictionaryValue::KeyList keys;
    dictionary->GetKeys(keys);
    std::vector<std::string> names;
    for (const CefString& key : keys)
        names.push_back(key.ToString());
    return names;
}

// Two uppercase hex digits per byte, joined by single spaces with none trailing. For example,
// bytes {0x0A, 0xFF} give "0A FF", and zero bytes give an empty string.
inline std::string hex(const std::uint8_t* data, std::size_t size)
{
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (std::size_t i = 0; i < size; ++i)
        out << (i ? " " : "") << std::setw(2) << static_cast<int>(data[i]);
    return out.str();
}

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    return hex(bytes.data(), bytes.size());
}

inline std::string unitsText(const std::u16string& text)
{
    std::ostringstream out;
    out << '"';
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\')
            out << static_cast<char>(unit);
        else
            out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<int>(unit) << std::dec;
    }
    out << '"';
    return out.str();
}

// The decimal part uses the stream's default six significant digits, so 0.1 and 0.1000001 print
// alike. The hex of the raw bit pattern after '#' still tells them apart.
inline std::string doubleText(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::ostringstream out;
    out << "double:" << value << "#" << std::hex << bits;
    return out.str();
}

inline std::string binaryText(const CefRefPtr<CefBinaryValue>& binary)
{
    std::vector<std::uint8_t> bytes(binary->GetSize());
    // GetData is called only when there are bytes, so an empty binary gives "binary:0[]".
    if (!bytes.empty())
        binary->GetData(bytes.data(), bytes.size(), 0);
    return "binary:" + std::to_string(bytes.size()) + "[" + hex(bytes) + "]";
}

// Declared ahead because the dictionary and list overloads recurse into values of any type,
// including nested dictionaries and lists.
inline std::string describe(const CefRefPtr<CefValue>& value);

// Each entry becomes its quoted key, a colon and its described value, in GetKeys order. A null
// pointer gives a marker instead of a dereference.
inline std::string describe(const CefRefPtr<CefDictionaryValue>& dictionary)
{
    if (!dictionary)
        return "<no dictionary>";
    CefDictionaryValue::KeyList keys;
    dictionary->GetKeys(keys);
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
        text += (i ? ", " : "") + unitsText(keys[i].ToString16()) + ": " + describe(dictionary->GetValue(keys[i]));
    return text + "}";
}

inline std::string describe(const CefRefPtr<CefListValue>& list)
{
    if (!list)
        return "<no list>";
    std::string text = "[";
    for (std::size_t i = 0; i < list->GetSize(); ++i)
        text += (i ? ", " : "") + describe(list->GetValue(i));
    return text + "]";
}

inline std::string describe(const CefRefPtr<CefValue>& value)
{
    if (!value)
        return "<no value>";
    // Every handled type gets its own prefix, so int 1, double 1 and string "1" never share a
    // text.
    switch (value->GetType()) {
    case VTYPE_INVALID:
        return "invalid";
    case VTYPE_NULL:
        return "null";
    case VTYPE_BOOL:
        return value->GetBool() ? "bool:true" : "bool:false";
    case VTYPE_INT:
        return "int:" + std::to_string(value->GetInt());
    case VTYPE_DOUBLE:
        return doubleText(value->GetDouble());
    case VTYPE_STRING:
        return "string:" + unitsText(value->GetString().ToString16());
    case VTYPE_BINARY:
        return binaryText(value->GetBinary());
    case VTYPE_DICTIONARY:
        return describe(value->GetDictionary());
    case VTYPE_LIST:
        return describe(value->GetList());
    }
    // A type outside the cases above is shown by its number rather than left out.
    return "type:" + std::to_string(static_cast<int>(value->GetType()));
}

// Name, then the argument list. For example, a message named ab whose only argument is an empty
// dictionary gives "ab" [{}] with the name in quotes.
inline std::string describe(const CefRefPtr<CefProcessMessage>& message)
{
    if (!message)
        return "<no message>";
    return unitsText(message->GetName().ToString16()) + " " + describe(message->GetArgumentList());
}

} // namespace IpcTest
