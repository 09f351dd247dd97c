/*
 * Converts between V8 values and JSON in both directions. writeV8Value and v8ToJSONText walk a V8
 * value into a JSON writer and write null for anything JSON cannot hold. fromString parses text
 * and parse walks a rapidjson value; both feed the same SAX-style events into a CefV8Builder. The
 * builder keeps a stack of open child builders: each container start opens a child under the
 * innermost one, and each end hands the finished value to its parent, so the root ends up holding
 * the whole value. convertV8ObjectArray flattens an array of objects into a CefListValue of string
 * dictionaries.
 */
#include "bridge/JSONCefV8Parser.h"

#include <cmath>
#include <limits>

#include <rapidjson/error/en.h>

#include "bridge/JSONReader.h"

#include <QString>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace JS {

namespace {

const char* const parserCategory = "JSONCefV8Parser";

// Deeper structures (a value that contains itself) are written as null rather than recursing on.
constexpr int maxWriteDepth = 128;

void writeValue(CefRefPtr<CefV8Value> value, JSONWriter& writer, int depth)
{
    // Depth counts from 0 at the root, so an element at depth 129 is written as null. Dates,
    // undefined and missing values also become null.
    if (!value || depth > maxWriteDepth || value->IsUndefined() || value->IsNull() || value->IsDate()) {
        writer.Null();
        return;
    }
    if (value->IsArray()) {
        writer.StartArray();
        const int length = value->GetArrayLength();
        for (int index = 0; index < length; ++index)
            writeValue(value->GetValue(index), writer, depth + 1);
        writer.EndArray();
    } else if (value->IsObject()) {
        writer.StartObject();
        std::vector<CefString> keys;
        // Members are written in the order GetKeys returns them.
        value->GetKeys(keys);
        for (const CefString& key : keys) {
            const std::string name = key.ToString();
            writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
            writeValue(value->GetValue(key), writer, depth + 1);
        }
        writer.EndObject();
    } else if (value->IsString()) {
        const std::string text = value->GetStringValue().ToString();
        writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    } else if (value->IsInt()) {
        writer.Int(value->GetIntValue());
    } else if (value->IsBool()) {
        writer.Bool(value->GetBoolValue());
    } else if (value->IsDouble()) {
        // Infinity and NaN have no JSON text; the page's own writer puts null for them too.
        const double number = value->GetDoubleValue();
        if (std::isfinite(number))
            writer.Double(number);
        else
            writer.Null();
    } else {
        writer.Null();
    }
}

const char* errorMessage(int code)
{
    // The messages follow the order of rapidjson's ParseErrorCode values, so a parse result's code
    // selects its text directly. 16 is the termination code, used below when the builder refuses
    // the input.
    switch (code) {
    case 0:
        return "No error.";
    case 1:
        return "The document is empty.";
    case 2:
        return "The document root must not follow by other values.";
    case 3:
        return "Invalid value.";
    case 4:
        return "Missing a name for object member.";
    case 5:
        return "Missing a colon after a name of object member.";
    case 6:
        return "Missing a comma or '}' after an object member.";
    case 7:
        return "Missing a comma or ']' after an array element.";
    case 8:
        return "Incorrect hex digit after \\u escape in string.";
    case 9:
        return "The surrogate pair in string is invalid.";
    case 10:
        return "Invalid escape character in string.";
    case 11:
        return "Missing a closing quotation mark in string.";
    case 12:
        return "Invalid encoding in string.";
    case 13:
        return "Number too big to be stored in double.";
    case 14:
        return "Miss fraction part in number.";
    case 15:
        return "Miss exponent in number.";
    case 16:
        return "Terminate parsing due to Handler error.";
    case 17:
        return "Unspecific syntax error.";
    default:
        return "Unknown error.";
    }
}

CefRefPtr<CefV8Value> integerValue(std::int64_t value)
{
    // Example: 42 becomes an Int. 3000000000 is too big for int32 but fits uint32, so it becomes a
    // UInt. 5000000000 and -3000000000 fit neither and become decimal strings.
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
        return CefV8Value::CreateInt(static_cast<std::int32_t>(value));
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max())
        return CefV8Value::CreateUInt(static_cast<std::uint32_t>(value));
    return CefV8Value::CreateString(std::to_string(value));
}

CefRefPtr<CefV8Value> unsignedValue(std::uint64_t value)
{
    // Values above the int64 maximum go straight to text; smaller ones take the integerValue path.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return integerValue(static_cast<std::int64_t>(value));
    return CefV8Value::CreateString(std::to_string(value));
}

// Walks a parsed value into the builder in the reader's event order.
bool walk(const rapidjson::Value& value, JSONCefV8Parser::CefV8Builder& builder)
{
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return builder.Null();
    case rapidjson::kFalseType:
        return builder.Bool(false);
    case rapidjson::kTrueType:
        return builder.Bool(true);
    case rapidjson::kStringType:
        return builder.String(value.GetString(), value.GetStringLength(), false);
    case rapidjson::kNumberType:
        // Numbers are tried from the narrowest type: 7 goes as Int and 3000000000 as Uint. Larger
        // values go as Int64 or Uint64, and only non-integers reach Double.
        if (value.IsInt())
            return builder.Int(value.GetInt());
        if (value.IsUint())
            return builder.Uint(value.GetUint());
        if (value.IsInt64())
            return builder.Int64(value.GetInt64());
        if (value.IsUint64())
            return builder.Uint64(value.GetUint64());
        return builder.Double(value.GetDouble());
    case rapidjson::kObjectType:
        if (!builder.StartObject())
            return false;
        for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
            if (!builder.Key(member->name.GetString(), member->name.GetStringLength(), false)
                || !walk(member->value, builder))
                return false;
        }
        // The member and element counts passed to the End calls let the builder check that no
        // value was dropped.
        return builder.EndObject(value.MemberCount());
    case rapidjson::kArrayType:
        if (!builder.StartArray())
            return false;
        for (const auto& element : value.GetArray()) {
            if (!walk(element, builder))
                return false;
        }
        return builder.EndArray(value.Size());
    }
    // This is reached only for a type outside those listed, and the walk then fails.
    return false;
}

} // namespace

void writeV8Value(CefRefPtr<CefV8Value> value, JSONWriter& writer)
{
    writeValue(value, writer, 0);
}

std::string v8ToJSONText(CefRefPtr<CefV8Value> value)
{
    // nullptr makes the buffer use its own allocator. 256 bytes is the starting capacity, and the
    // buffer grows as needed.
    rapidjson::StringBuffer buffer(nullptr, 256);
    JSONWriter writer(buffer);
    writeV8Value(value, writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- builder --------------------------------------------------------------------------------------

JSONCefV8Parser::CefV8Builder::CefV8Builder(Kind kind)
    : m_kind(kind)
{
    // A Root builder starts with no value. An Array builder's empty array only marks success until
    // finishArray replaces it.
    if (kind == Object)
        m_value = CefV8Value::CreateObject(nullptr);
    else if (kind == Array)
        m_value = CefV8Value::CreateArray(0);
}

JSONCefV8Parser::CefV8Builder& JSONCefV8Parser::CefV8Builder::innermost()
{
    // m_open lists the open containers outermost first, so its last entry receives the next value.
    // With none open, values go to the root.
    return m_open.empty() ? *this : *m_open.back();
}

bool JSONCefV8Parser::CefV8Builder::add(CefRefPtr<CefV8Value> value)
{
    // A null value from a failed Create call stops the build.
    if (!value)
        return false;
    switch (m_kind) {
    // An object value needs the key set by the preceding Key event; without one, the value is
    // rejected.
    case Object:
        // A repeated key takes its last value, as in the page's own JSON reader.
        if (!m_hasPendingKey || !m_value->SetValue(CefString(m_pendingKey), value, V8_PROPERTY_ATTRIBUTE_NONE))
            return false;
        m_hasPendingKey = false;
        // The count rises per added value, so a repeated key counts twice and still matches the
        // reader's member count.
        ++m_memberCount;
        return true;
    case Array:
        // Array values are held until finishArray, which knows the final length.
        m_elements.push_back(value);
        return true;
    case Root:
        // The root takes one value and is then finished, so a later container start fails.
        m_value = value;
        m_finished = true;
        return true;
    }
    return false;
}

bool JSONCefV8Parser::CefV8Builder::Null()
{
    return innermost().add(CefV8Value::CreateNull());
}

bool JSONCefV8Parser::CefV8Builder::Bool(bool value)
{
    return innermost().add(CefV8Value::CreateBool(value));
}

bool JSONCefV8Parser::CefV8Builder::Int(int value)
{
    return innermost().add(integerValue(value));
}

bool JSONCefV8Parser::CefV8Builder::Uint(unsigned value)
{
    return innermost().add(integerValue(value));
}

bool JSONCefV8Parser::CefV8Builder::Int64(std::int64_t value)
{
    return innermost().add(integerValue(value));
}

bool JSONCefV8Parser::CefV8Builder::Uint64(std::uint64_t value)
{
    return innermost().add(unsignedValue(value));
}

bool JSONCefV8Parser::CefV8Builder::Double(double value)
{
    return innermost().add(CefV8Value::CreateDouble(value));
}

bool JSONCefV8Parser::CefV8Builder::RawNumber(const char*, rapidjson::SizeType, bool)
{
    // Returning false makes the reader stop with a termination error if raw numbers ever arrive.
    return false; // numbers arrive parsed; raw numbers are not requested from the reader
}

bool JSONCefV8Parser::CefV8Builder::String(const char* text, rapidjson::SizeType length, bool)
{
    return innermost().add(CefV8Value::CreateString(CefString(std::string(text, length))));
}

bool JSONCefV8Parser::CefV8Builder::Key(const char* text, rapidjson::SizeType length, bool)
{
    CefV8Builder& target = innermost();
    // The key is stored on the innermost builder, the object the next value goes into.
    target.m_pendingKey.assign(text, length);
    target.m_hasPendingKey = true;
    return true;
}

bool JSONCefV8Parser::CefV8Builder::startContainer(Kind kind)
{
    // The new child hangs off the innermost builder, which owns it through m_child; m_open holds
    // only a raw pointer to it.
    CefV8Builder& target = innermost();
    // A finished builder, such as a root that already holds a value, takes no second container.
    if (target.m_finished)
        return false;
    target.m_child = new CefV8Builder(kind);
    m_open.push_back(target.m_child.get());
    // This fails when the new container's value could not be made.
    return target.m_child->m_value != nullptr;
}

bool JSONCefV8Parser::CefV8Builder::StartObject()
{
    return startContainer(Object);
}

bool JSONCefV8Parser::CefV8Builder::StartArray()
{
    return startContainer(Array);
}

bool JSONCefV8Parser::CefV8Builder::finishObject(rapidjson::SizeType memberCount)
{
    // Example: {"a":1,"b":2} ends with memberCount 2 after two adds. A rejected member would leave
    // the count short and fail here.
    if (m_memberCount != memberCount) {
        KELVRA_LOG(Logging::ERROR, parserCategory, "ObjectMissingMembers");
        return false;
    }
    m_finished = true;
    return true;
}

bool JSONCefV8Parser::CefV8Builder::finishArray(rapidjson::SizeType elementCount)
{
    if (m_elements.size() != elementCount) {
        KELVRA_LOG(Logging::ERROR, parserCategory, "ArrayMissingElements");
        return false;
    }
    // The array is made at its final length and filled from the front of the queue, which keeps
    // document order.
    m_value = CefV8Value::CreateArray(static_cast<int>(elementCount));
    if (!m_value)
        return false;
    for (int index = 0; !m_elements.empty(); ++index) {
        m_value->SetValue(index, m_elements.front());
        m_elements.pop_front();
    }
    m_finished = true;
    return true;
}

// The innermost open container has ended: its parent takes its value.
bool JSONCefV8Parser::CefV8Builder::finishChild(bool isObject)
{
    if (m_open.empty())
        return false;
    // The parent is the container one below the top of the stack, or the root itself when only one
    // container is open.
    CefV8Builder* parent = m_open.size() > 1 ? m_open[m_open.size() - 2] : this;
    // The child is held in a local reference before the parent's m_child is reset, so it lives
    // until its value is added.
    CefRefPtr<CefV8Builder> child = parent->m_child;
    m_open.pop_back();
    // An end event must match the kind of the container it closes.
    if (child->m_kind != (isObject ? Object : Array))
        return false;
    if (!(isObject ? child->finishObject(m_endCount) : child->finishArray(m_endCount)))
        return false;
    parent->m_child = nullptr;
    // Walkthrough for [{"a":1}]: StartArray opens A under the root, and StartObject opens O under
    // A. Key and Int add "a" to O. EndObject(1) finishes O and adds it to A. EndArray(1) finishes
    // A and adds it to the root, which is then finished.
    return parent->add(child->m_value);
}

bool JSONCefV8Parser::CefV8Builder::EndObject(rapidjson::SizeType memberCount)
{
    // The count is kept in a member because finishChild always runs on the root builder, whatever
    // the depth.
    m_endCount = memberCount;
    return finishChild(true);
}

bool JSONCefV8Parser::CefV8Builder::EndArray(rapidjson::SizeType elementCount)
{
    m_endCount = elementCount;
    return finishChild(false);
}

// ---- entry points ---------------------------------------------------------------------------------

CefRefPtr<CefV8Value> JSONCefV8Parser::fromString(const std::string& json)
{
    CefRefPtr<CefV8Builder> builder = new CefV8Builder(CefV8Builder::Root);
    DepthLimitedHandler<CefV8Builder> handler(*builder);
    // The reader takes a NUL byte for the end of the text; JSON text never holds one.
    const std::size_t nul = json.find('\0');
    const rapidjson::ParseResult result = nul == std::string::npos
        ? readJSON<rapidjson::kParseDefaultFlags>(json, handler)
        : rapidjson::ParseResult(rapidjson::kParseErrorDocumentRootNotSingular, nul);
    // Success needs both a clean parse and a value on the root.
    if (result && builder->value())
        return builder->value();
    builder->clear();
    // When the reader succeeded but the root holds no value, code 16 is logged.
    const int code = result.IsError() ? static_cast<int>(result.Code()) : 16;
    KELVRA_LOG(Logging::ERROR, parserCategory, "RapidJsonError")
        .field("Error", QString::fromLatin1(errorMessage(code)))
        .field("json", QString::fromStdString(json))
        .field("error offset", static_cast<qulonglong>(result.Offset()));
    // Failure gives undefined here, while parse below gives nullptr, which getItemObject turns
    // into null.
    return CefV8Value::CreateUndefined();
}

CefRefPtr<CefV8Value> JSONCefV8Parser::parse(const rapidjson::Value& value)
{
    CefRefPtr<CefV8Builder> builder = new CefV8Builder(CefV8Builder::Root);
    // Unlike fromString, this path logs nothing. On failure it clears the partial tree and returns
    // nullptr.
    if (walk(value, *builder))
        return builder->value();
    builder->clear();
    return nullptr;
}

CefRefPtr<CefListValue> convertV8ObjectArray(CefRefPtr<CefV8Value> value)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    // A null or non-array value gives an empty list, not null.
    if (!value || !value->IsArray())
        return list;
    const int length = value->GetArrayLength();
    for (int index = 0; index < length; ++index) {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        CefRefPtr<CefV8Value> element = value->GetValue(index);
        std::vector<CefString> keys;
        // A non-object element gives an empty dictionary at its index, so indexes line up with the
        // input.
        if (element && element->IsObject())
            element->GetKeys(keys);
        for (const CefString& key : keys) {
            CefRefPtr<CefV8Value> field = element->GetValue(key);
            // Example: [{"a":"x","b":2}, 5] gives [{"a":"x","b":""}, {}]. Fields that are not text
            // keep their key with empty text.
            dictionary->SetString(key, field && field->IsString() ? field->GetStringValue() : CefString());
        }
        list->SetDictionary(static_cast<std::size_t>(index), dictionary);
    }
    return list;
}

} // namespace JS
} // namespace Kelvra
