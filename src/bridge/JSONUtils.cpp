/*
 * Reads JSON text into rapidjson documents and writes documents back as compact text, both bounded
 * by maxJSONDepth. getDocument feeds a DepthLimitedHandler over the document to readJSON and logs
 * an ERROR record on failure. toJSONTextWithout checks the depth with nestsDeeperThan before
 * walking the value, then streams it through MemberFilter into a writer so listed members are
 * dropped on the way out. writeStringMapJson builds its object directly from a string map.
 */
#include "bridge/JSONUtils.h"

#include <algorithm>

#include <rapidjson/error/error.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bridge/JSONReader.h"
#include "bridge/State.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

namespace {

// Stops at the first container deeper than the limit, so the check itself recurses no further.
bool nestsDeeperThan(const rapidjson::Value& value, int levels)
{
    if (!value.IsArray() && !value.IsObject())
        return false;
    // Reached only for a container, so one with no levels left is one too many. With levels 1,
    // [[]] is too deep: the outer array passes, and the inner one meets levels 0.
    if (levels <= 0)
        return true;
    if (value.IsArray()) {
        for (const auto& element : value.GetArray()) {
            if (nestsDeeperThan(element, levels - 1))
                return true;
        }
        return false;
    }
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
        if (nestsDeeperThan(member->value, levels - 1))
            return true;
    }
    return false;
}

// Passes the events of a value on to a writer, leaving out each member whose name is listed.
class MemberFilter {
public:
    MemberFilter(JSONWriter& writer, const std::set<std::string>& names)
        : m_writer(writer)
        , m_names(names)
    {
    }

    bool Null() { return skipped() || m_writer.Null(); }
    bool Bool(bool value) { return skipped() || m_writer.Bool(value); }
    bool Int(int value) { return skipped() || m_writer.Int(value); }
    bool Uint(unsigned value) { return skipped() || m_writer.Uint(value); }
    bool Int64(std::int64_t value) { return skipped() || m_writer.Int64(value); }
    bool Uint64(std::uint64_t value) { return skipped() || m_writer.Uint64(value); }
    bool Double(double value) { return skipped() || m_writer.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return skipped() || m_writer.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return skipped() || m_writer.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy)
    {
        // Keys inside a left-out member are dropped with the rest of its value.
        if (m_skipDepth > 0)
            return true;
        if (listed(text, length)) {
            // The key is held back, and the flag makes the next value event, scalar or container,
            // be left out with it.
            m_skipNext = true;
            return true;
        }
        return m_writer.Key(text, length, copy);
    }
    bool StartObject() { return opened() || m_writer.StartObject(); }
    bool StartArray() { return opened() || m_writer.StartArray(); }
    bool EndObject(rapidjson::SizeType count) { return closed() || m_writer.EndObject(count); }
    bool EndArray(rapidjson::SizeType count) { return closed() || m_writer.EndArray(count); }

private:
    // The readers decode a key from UTF-8 dropping the bytes that are not, so a key holding such bytes
    // reads as the listed name it otherwise spells and is left out as well.
    bool listed(const char* text, rapidjson::SizeType length) const
    {
        if (m_names.count(std::string(text, length)) != 0)
            return true;
        // An ASCII key decodes to itself, so the exact test above has already settled it.
        if (std::all_of(text, text + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return false;
        const Foundation::StringImpl key = jsonUtf8ToWide(text, length);
        return std::any_of(m_names.begin(), m_names.end(), [&key](const std::string& name) {
            return jsonUtf8ToWide(name.data(), name.size()) == key;
        });
    }

    // A scalar inside a left-out member, or the whole value of one.
    bool skipped()
    {
        if (m_skipDepth > 0)
            return true;
        // A scalar after a listed key consumes the flag, so only that one value is dropped and
        // writing resumes at the next key.
        const bool skip = m_skipNext;
        m_skipNext = false;
        return skip;
    }
    bool opened()
    {
        if (m_skipDepth > 0 || m_skipNext) {
            m_skipNext = false;
            // Each container opened while skipping counts a level, and closed() undoes one per
            // end, so writing resumes only after the left-out value's own end. Example:
            // {"token":{"a":[1]},"b":2} with names {"token"} comes out as {"b":2}.
            ++m_skipDepth;
            return true;
        }
        return false;
    }
    bool closed()
    {
        if (m_skipDepth == 0)
            return false;
        --m_skipDepth;
        return true;
    }

    JSONWriter& m_writer;
    const std::set<std::string>& m_names;
    bool m_skipNext = false;
    int m_skipDepth = 0;
};

} // namespace

int getDocument(const std::string& json, rapidjson::Document& document)
{
    rapidjson::ParseResult result;
    bool tooDeep = false;
    auto read = [&json, &result, &tooDeep](rapidjson::Document& target) {
        DepthLimitedHandler<rapidjson::Document> handler(target);
        result = readJSON<rapidjson::kParseStopWhenDoneFlag>(json, handler);
        tooDeep = handler.tooDeep();
        return !result.IsError();
    };
    // Populate hands the document to read as its handler and moves the built value into the
    // document only when read returns true.
    document.Populate(read);
    if (!result.IsError())
        return 0;
    const int code = result.Code();
    // The document is set to null so callers see one fixed state after any error.
    document.SetNull();
    Logging::LogStream record(KELVRA_LOG_RECORD(Logging::ERROR, "JSONUtils", "getDocument"));
    if (tooDeep)
        record.field("depth", "nested deeper than allowed");
    record.field("json", QString::fromStdString(json)) << "Unable to parse JSON" << code;
    return code;
}

const rapidjson::Value* findMember(const rapidjson::Value& value, const char* name)
{
    if (!value.IsObject())
        return nullptr;
    const auto member = value.FindMember(name);
    return member == value.MemberEnd() ? nullptr : &member->value;
}

std::string toJSONText(const rapidjson::Value& value)
{
    static const std::set<std::string> none;
    return toJSONTextWithout(value, none);
}

std::string toJSONTextWithout(const rapidjson::Value& value, const std::set<std::string>& names)
{
    if (value.IsNull())
        return {};
    // Checked before Accept walks the value, so a value too deep to write is refused whole rather
    // than cut short.
    if (nestsDeeperThan(value, maxJSONDepth)) {
        KELVRA_LOG(Logging::ERROR, "JSONUtils", "toJSONText") << "Value nested deeper than allowed";
        return {};
    }
    rapidjson::StringBuffer buffer(nullptr, 256);
    JSONWriter writer(buffer);
    MemberFilter filter(writer, names);
    value.Accept(filter);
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
        // The whole converted length is passed, so unlike the member writers a NUL inside a key or
        // value does not end it.
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace Kelvra
