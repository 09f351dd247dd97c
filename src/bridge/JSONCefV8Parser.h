// JSON text and script values: JSON straight into script values, script values into JSON, and an array
// of plain objects into a list of string dictionaries. On the render main thread, inside a context.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "bridge/JSONUtils.h"

#include "platform/cef/CefValues.h"
#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace JS {

void writeV8Value(CefRefPtr<CefV8Value> value, JSONWriter& writer);
std::string v8ToJSONText(CefRefPtr<CefV8Value> value);

class JSONCefV8Parser {
public:
    // Receives the reader's events for one open container level; the innermost open level takes them.
    class CefV8Builder : public virtual CefBaseRefCounted {
    public:
        enum Kind { Root = 0, Object = 1, Array = 2 };

        explicit CefV8Builder(Kind kind);

        bool Null();
        bool Bool(bool value);
        bool Int(int value);
        bool Uint(unsigned value);
        bool Int64(std::int64_t value);
        bool Uint64(std::uint64_t value);
        bool Double(double value);
        bool RawNumber(const char* text, rapidjson::SizeType length, bool copy);
        bool String(const char* text, rapidjson::SizeType length, bool copy);
        bool StartObject();
        bool Key(const char* text, rapidjson::SizeType length, bool copy);
        bool EndObject(rapidjson::SizeType memberCount);
        bool StartArray();
        bool EndArray(rapidjson::SizeType elementCount);

        CefRefPtr<CefV8Value> value() const { return m_value; }
        void clear() { m_value = nullptr; }

    private:
        CefV8Builder& innermost();
        bool add(CefRefPtr<CefV8Value> value);
        bool startContainer(Kind kind);
        bool finishObject(rapidjson::SizeType memberCount);
        bool finishArray(rapidjson::SizeType elementCount);
        bool finishChild(bool isObject);

        Kind m_kind;
        bool m_finished = false;
        CefRefPtr<CefV8Builder> m_child;
        // The root's open levels, outermost first: each event goes to the last one.
        std::vector<CefV8Builder*> m_open;
        std::string m_pendingKey;
        bool m_hasPendingKey = false;
        rapidjson::SizeType m_memberCount = 0;
        CefRefPtr<CefV8Value> m_value;
        std::deque<CefRefPtr<CefV8Value>> m_elements;
        rapidjson::SizeType m_endCount = 0;
        IMPLEMENT_REFCOUNTING(CefV8Builder);
    };

    // Undefined, after an ERROR record, for text that is not one JSON value.
    static CefRefPtr<CefV8Value> fromString(const std::string& json);
    // Null when the builder refused a step.
    static CefRefPtr<CefV8Value> parse(const rapidjson::Value& value);
};

CefRefPtr<CefListValue> convertV8ObjectArray(CefRefPtr<CefV8Value> value);

} // namespace JS
} // namespace Kelvra
