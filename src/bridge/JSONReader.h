// Reading JSON text into a rapidjson handler with a bound on nesting, without recursion. Include only
// in the .cpp files that read JSON text.
#pragma once

#include <cmath>
#include <string>

#include <rapidjson/error/error.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>

#include "bridge/JSONUtils.h"

namespace Kelvra {
namespace JS {

// Passes the reader's events on and ends the read when containers nest deeper than maxJSONDepth, or at
// a number beyond a double's range (the reader refuses 1e309 itself but hands on 2e308 as infinity,
// which no JSON text can hold).
template <typename Handler> class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(Handler& handler)
        : m_handler(handler)
    {
    }

    bool tooDeep() const { return m_tooDeep; }
    bool numberTooBig() const { return m_numberTooBig; }

    bool Null() { return m_handler.Null(); }
    bool Bool(bool value) { return m_handler.Bool(value); }
    bool Int(int value) { return m_handler.Int(value); }
    bool Uint(unsigned value) { return m_handler.Uint(value); }
    bool Int64(std::int64_t value) { return m_handler.Int64(value); }
    bool Uint64(std::uint64_t value) { return m_handler.Uint64(value); }
    bool Double(double value)
    {
        m_numberTooBig = !std::isfinite(value);
        return !m_numberTooBig && m_handler.Double(value);
    }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_handler.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_handler.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return m_handler.Key(text, length, copy); }
    bool StartObject() { return enter() && m_handler.StartObject(); }
    bool StartArray() { return enter() && m_handler.StartArray(); }
    bool EndObject(rapidjson::SizeType count)
    {
        --m_depth;
        return m_handler.EndObject(count);
    }
    bool EndArray(rapidjson::SizeType count)
    {
        --m_depth;
        return m_handler.EndArray(count);
    }

private:
    bool enter()
    {
        if (++m_depth <= maxJSONDepth)
            return true;
        m_tooDeep = true;
        return false;
    }

    Handler& m_handler;
    int m_depth = 0;
    bool m_tooDeep = false;
    bool m_numberTooBig = false;
};

// Reads UTF-8 JSON text into the handler. A leading byte-order mark is skipped only when whole.
template <unsigned Flags, typename Handler>
rapidjson::ParseResult readJSON(const std::string& json, DepthLimitedHandler<Handler>& handler)
{
    static const char byteOrderMark[] = "\xEF\xBB\xBF";
    std::size_t start = 0;
    if (json.compare(0, 3, byteOrderMark) == 0)
        start = 3;
    else if (!json.empty() && static_cast<unsigned char>(json[0]) == 0xEF)
        return rapidjson::ParseResult(rapidjson::kParseErrorValueInvalid, 0);
    // Read as the NUL-terminated text it is: the reader stops at any zero byte, which no JSON text may
    // hold, as it would at the end of a bounded stream, and tests no bound at every byte.
    rapidjson::StringStream input(json.c_str() + start);
    rapidjson::Reader reader(nullptr, 256);
    rapidjson::ParseResult result = reader.Parse<Flags | rapidjson::kParseIterativeFlag>(input, handler);
    if (result.IsError()) {
        // The reader ends at the number's start, as for the numbers it refuses itself.
        result.Set(handler.numberTooBig() ? rapidjson::kParseErrorNumberTooBig : result.Code(),
                   result.Offset() + start);
    }
    return result;
}

} // namespace JS
} // namespace Kelvra
