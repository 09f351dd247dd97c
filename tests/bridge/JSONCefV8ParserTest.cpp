/*
 * Checks the conversions between JSON text, rapidjson values and CEF V8 values in a render page.
 * `JSONCefV8Parser::fromString` reads text into script values; on refused text it returns
 * undefined and logs one `RapidJsonError` record with the reason, the text and the offset.
 * `JSONCefV8Parser::parse` converts an already parsed rapidjson value by the same number and
 * string rules, without logging. `v8ToJSONText` writes script values back as compact JSON, and
 * `convertV8ObjectArray` turns an array of objects into a list of string dictionaries. The
 * `numberCases` table drives the number checks for both readers, and the fixture supplies the
 * page's context and the captured log records.
 */
#include "bridge/JSONCefV8Parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bridge/JSONUtils.h"
#include "bridge/V8ContextScope.h"
#include "native/Util/Strings.h"
#include "native/Util/UserName.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::keysOf;

using Kelvra::JS::convertV8ObjectArray;
using Kelvra::JS::getDocument;
using Kelvra::JS::JSONCefV8Parser;
using Kelvra::JS::v8ToJSONText;
using ::testing::ElementsAre;

// A text as a log line shows it: the log masks the user's login name wherever it appears (running as
// root, the word "root" of a message).
std::string v8ParserAsLogged(const std::string& text)
{
    // Widens the text, masks it as the log does, and narrows it back to UTF-8, so an expected
    // message compares equal to the logged field even when a word of it is the login name.
    return Foundation::toUtf8(Kelvra::maskUserName(Foundation::toWide(text)));
}

// A value that is missing or is no string gives a marker text, so a wrong kind fails the
// comparison rather than reading an empty string.
std::string text(const CefRefPtr<CefV8Value>& value)
{
    return value && value->IsString() ? value->GetStringValue().ToString() : "<no string>";
}

// The shape a converted number is expected to take: a V8 int, a V8 uint, a string of decimal
// digits, or a double.
enum class Number { Int, UInt, Digits, Double };

struct NumberCase {
    const char* json;
    Number kind;
    // The numeric fields compared for the Int, UInt and Double kinds; for Digits only the digits
    // text is compared.
    double value;       // Int, UInt, Double
    const char* digits; // Digits
};

// The number kinds by value: a V8 integer fits int32, an unsigned one only uint32, other 64-bit integers
// become their decimal digits (a double could not hold them exactly), the rest are doubles.
const NumberCase numberCases[] = {
    {"0", Number::Int, 0, nullptr},
    {"7", Number::Int, 7, nullptr},
    {"-1", Number::Int, -1, nullptr},
    {"2147483647", Number::Int, 2147483647.0, nullptr},
    {"-2147483648", Number::Int, -2147483648.0, nullptr},
    {"2147483648", Number::UInt, 2147483648.0, nullptr},
    {"3000000000", Number::UInt, 3000000000.0, nullptr},
    {"4294967295", Number::UInt, 4294967295.0, nullptr},
    {"-2147483649", Number::Digits, 0, "-2147483649"},
    {"-3000000000", Number::Digits, 0, "-3000000000"},
    {"4294967296", Number::Digits, 0, "4294967296"},
    {"5000000000", Number::Digits, 0, "5000000000"},
    {"9223372036854775807", Number::Digits, 0, "9223372036854775807"},
    {"-9223372036854775808", Number::Digits, 0, "-9223372036854775808"},
    {"18446744073709551615", Number::Digits, 0, "18446744073709551615"},
    {"18446744073709551616", Number::Double, 18446744073709551616.0, nullptr},
    {"1.5", Number::Double, 1.5, nullptr},
    {"-0.25", Number::Double, -0.25, nullptr},
    {"1e-3", Number::Double, 0.001, nullptr},
    {"6.02e23", Number::Double, 6.02e23, nullptr},
};

// Asserts the kind first, so a value of the wrong kind stops the check before its getter is read.
// The UInt case also requires `IsInt` to be false, so 3000000000 cannot pass as an int. The Double
// case requires `IsString` to be false, which keeps it apart from the Digits case. For example,
// "18446744073709551616" is one past the largest uint64, so it falls to Double rather than Digits.
void expectNumber(const CefRefPtr<CefV8Value>& value, const NumberCase& c)
{
    ASSERT_TRUE(value);
    switch (c.kind) {
    case Number::Int:
        ASSERT_TRUE(value->IsInt());
        // The expected value is stored as a double and cast back to int32 for the comparison;
        // every Int case lies within the int32 range, so the cast is exact.
        EXPECT_EQ(value->GetIntValue(), static_cast<std::int32_t>(c.value));
        break;
    case Number::UInt:
        ASSERT_TRUE(value->IsUInt());
        EXPECT_FALSE(value->IsInt());
        EXPECT_EQ(value->GetUIntValue(), static_cast<std::uint32_t>(c.value));
        break;
    case Number::Digits:
        ASSERT_TRUE(value->IsString());
        EXPECT_EQ(value->GetStringValue().ToString(), c.digits);
        break;
    case Number::Double:
        ASSERT_TRUE(value->IsDouble());
        EXPECT_FALSE(value->IsString());
        EXPECT_DOUBLE_EQ(value->GetDoubleValue(), c.value);
        break;
    }
}

class JSONCefV8ParserTest : public ::testing::Test {
protected:
    // Keeps only this parser's records, so records from other categories do not disturb the
    // counts.
    std::vector<TestSupport::LogEntry> parserRecords() const { return logs->inCategory("JSONCefV8Parser"); }

    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
};

// ---- JSON text into script values

TEST_F(JSONCefV8ParserTest, NumbersBecomeTheKindTheirValueFits)
{
    // Each number is read three ways, as the root, as an object member and as the sole array
    // element, so the same kind rule is checked at every position a value can take.
    for (const NumberCase& c : numberCases) {
        SCOPED_TRACE(c.json);
        expectNumber(JSONCefV8Parser::fromString(c.json), c);

        CefRefPtr<CefV8Value> object = JSONCefV8Parser::fromString(std::string(R"({"n":)") + c.json + "}");
        ASSERT_TRUE(object);
        ASSERT_TRUE(object->IsObject());
        expectNumber(object->GetValue("n"), c);

        CefRefPtr<CefV8Value> array = JSONCefV8Parser::fromString(std::string("[") + c.json + "]");
        ASSERT_TRUE(array);
        ASSERT_TRUE(array->IsArray());
        ASSERT_EQ(array->GetArrayLength(), 1);
        expectNumber(array->GetValue(0), c);
    }
    // No number in the table is refused, so no parser record may appear.
    EXPECT_TRUE(parserRecords().empty());
}

TEST_F(JSONCefV8ParserTest, StringsAndKeysAreConvertedFromUTF8)
{
    struct Case {
        std::string json;
        std::u16string expected;
    };
    // The escaped and the raw UTF-8 spelling of the same text must give the same UTF-16. A
    // surrogate-pair escape gives one code point, the short escapes give their control characters,
    // and an escaped NUL stays inside the string, which is why the expected value is built with an
    // explicit length of 10.
    const Case cases[] = {
        {R"("plain")", u"plain"},
        {R"("")", u""},
        {R"("caf\u00e9")", u"caf\u00e9"},
        {"\"caf\xC3\xA9\"", u"caf\u00e9"},
        {R"("\ud83c\udfb5 note")", u"\U0001F3B5 note"},
        {"\"\xF0\x9F\x8E\xB5 note\"", u"\U0001F3B5 note"},
        {R"("a\"b\\c\/d\n\t\r\b\f")", u"a\"b\\c/d\n\t\r\b\f"},
        {std::string(R"("nul\u0000inside")"), std::u16string(u"nul\0inside", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(c.json);
        ASSERT_TRUE(value);
        ASSERT_TRUE(value->IsString());
        EXPECT_EQ(value->GetStringValue().ToString16(), c.expected);
    }

    // Keys go through the same UTF-8 conversion as values, from both the raw and the escaped
    // spelling, and they keep their order in the text.
    CefRefPtr<CefV8Value> object = JSONCefV8Parser::fromString("{\"cl\xC3\xA9\":1,\"\\u00e9t\\u00e9\":2}");
    ASSERT_TRUE(object);
    std::vector<CefString> keys;
    ASSERT_TRUE(object->GetKeys(keys));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].ToString16(), u"cl\u00e9");
    EXPECT_EQ(keys[1].ToString16(), u"\u00e9t\u00e9");
}

TEST_F(JSONCefV8ParserTest, NestedObjectsAndArraysKeepTheirShapeAndOrder)
{
    CefRefPtr<CefV8Value> root = JSONCefV8Parser::fromString(
        R"({"name":"Mix","tracks":[{"id":1,"tags":["b","a"]},{"id":2,"tags":[]}],)"
        R"("meta":{"owner":{"id":"u1"},"empty":{}},"flags":[true,false,null],)"
        R"("matrix":[[3,1],[2,[4]]],"after":"end"})");
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->IsObject());
    // Keys come out in the order they appear in the text, not sorted.
    EXPECT_THAT(keysOf(root), ElementsAre("name", "tracks", "meta", "flags", "matrix", "after"));
    EXPECT_EQ(text(root->GetValue("name")), "Mix");
    // A field after closed containers still lands on the outer object.
    EXPECT_EQ(text(root->GetValue("after")), "end");

    CefRefPtr<CefV8Value> tracks = root->GetValue("tracks");
    ASSERT_TRUE(tracks->IsArray());
    ASSERT_EQ(tracks->GetArrayLength(), 2);
    CefRefPtr<CefV8Value> first = tracks->GetValue(0);
    EXPECT_THAT(keysOf(first), ElementsAre("id", "tags"));
    EXPECT_EQ(first->GetValue("id")->GetIntValue(), 1);
    CefRefPtr<CefV8Value> tags = first->GetValue("tags");
    ASSERT_TRUE(tags->IsArray());
    ASSERT_EQ(tags->GetArrayLength(), 2);
    EXPECT_EQ(text(tags->GetValue(0)), "b");
    EXPECT_EQ(text(tags->GetValue(1)), "a");
    EXPECT_EQ(tracks->GetValue(1)->GetValue("id")->GetIntValue(), 2);
    CefRefPtr<CefV8Value> noTags = tracks->GetValue(1)->GetValue("tags");
    ASSERT_TRUE(noTags->IsArray());
    EXPECT_EQ(noTags->GetArrayLength(), 0);

    CefRefPtr<CefV8Value> meta = root->GetValue("meta");
    EXPECT_EQ(text(meta->GetValue("owner")->GetValue("id")), "u1");
    CefRefPtr<CefV8Value> empty = meta->GetValue("empty");
    ASSERT_TRUE(empty->IsObject());
    EXPECT_FALSE(empty->IsArray());
    // An empty object stays an object and does not become an empty array.
    EXPECT_TRUE(keysOf(empty).empty());

    CefRefPtr<CefV8Value> flags = root->GetValue("flags");
    ASSERT_EQ(flags->GetArrayLength(), 3);
    EXPECT_TRUE(flags->GetValue(0)->IsBool());
    EXPECT_TRUE(flags->GetValue(0)->GetBoolValue());
    EXPECT_TRUE(flags->GetValue(1)->IsBool());
    EXPECT_FALSE(flags->GetValue(1)->GetBoolValue());
    // A JSON null inside an array becomes a V8 null, not undefined.
    EXPECT_TRUE(flags->GetValue(2)->IsNull());

    CefRefPtr<CefV8Value> matrix = root->GetValue("matrix");
    ASSERT_EQ(matrix->GetArrayLength(), 2);
    EXPECT_EQ(matrix->GetValue(0)->GetValue(0)->GetIntValue(), 3);
    EXPECT_EQ(matrix->GetValue(0)->GetValue(1)->GetIntValue(), 1);
    EXPECT_EQ(matrix->GetValue(1)->GetValue(0)->GetIntValue(), 2);
    // The deepest element checks that nesting inside arrays is kept beyond two levels.
    CefRefPtr<CefV8Value> deepest = matrix->GetValue(1)->GetValue(1);
    ASSERT_TRUE(deepest->IsArray());
    ASSERT_EQ(deepest->GetArrayLength(), 1);
    EXPECT_EQ(deepest->GetValue(0)->GetIntValue(), 4);

    EXPECT_TRUE(parserRecords().empty());
}

TEST_F(JSONCefV8ParserTest, CompactTextSurvivesTheWayIntoScriptValuesAndBack)
{
    // Each text is already in the writer's compact form, so reading and writing back must give the
    // same bytes. This covers empty and nested containers, key order, the number forms -1 and 1.5,
    // raw UTF-8 written back raw, and a bare null or false as the root.
    const char* const texts[] = {
        "[]",
        "{}",
        "[[]]",
        "[[],[[]],{},[{}]]",
        R"([{"a":[{"b":{}}]},5])",
        R"({"a":{"b":{"c":[1,[2,[3]]]}},"d":[{},{"e":null}],"f":"g"})",
        R"([true,false,null,"x",-1,1.5,3,2,1])",
        R"({"z":1,"y":{"x":[]},"w":"v"})",
        "\"caf\xC3\xA9\"",
        "null",
        "false",
    };
    for (const char* json : texts) {
        SCOPED_TRACE(json);
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(json);
        ASSERT_TRUE(value);
        EXPECT_EQ(v8ToJSONText(value), json);
    }
    EXPECT_TRUE(parserRecords().empty());
}

TEST_F(JSONCefV8ParserTest, RepeatedKeyTakesItsLastValueAndAnEmptyKeyIsAProperty)
{
    struct Case {
        const char* json;
        const char* written; // the built value as JSON text
    };
    // A repeated key keeps the position of its first appearance but takes the last value, as in
    // the third case where "a" still comes before "b" and holds 3. The empty name is an ordinary
    // property, and repeating it replaces the earlier array with the later object.
    const Case cases[] = {
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"([{"x":{"k":1,"k":2}}])", R"([{"x":{"k":2}}])"},
        {R"({"a":1,"b":{"c":true},"a":3})", R"({"a":3,"b":{"c":true}})"},
        {R"({"":0})", R"({"":0})"},
        {R"({"":[],"":{"":"x"}})", R"({"":{"":"x"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(c.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(v8ToJSONText(value), c.written);
    }
    EXPECT_TRUE(parserRecords().empty());
}

TEST_F(JSONCefV8ParserTest, TextThatIsNotWholeJSONIsRefused)
{
    // A cut byte-order mark, a NUL byte (which once ended the text early) and nesting deeper than the
    // readers allow: 100,000 levels once took the render thread most of a minute.
    const std::string deep(100000, '[');
    // Strings containing NUL are built with explicit lengths of 7 and 1, so the bytes after the
    // NUL stay in the text the parser sees. The deep text is refused both unclosed and fully
    // closed.
    const std::string texts[] = {
        std::string("\xEF\xBB{}"),
        std::string("\xEF{}"),
        std::string("{}\0junk", 7),
        std::string("[1,\0 2]", 7),
        std::string("\0", 1),
        deep,
        deep + std::string(100000, ']'),
    };
    for (const std::string& json : texts) {
        // Only the first 8 characters go into the trace, which keeps the 100,000-bracket texts out
        // of the failure output.
        SCOPED_TRACE(json.substr(0, 8));
        logs->clear();
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(json);
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->IsUndefined());
        // Each refused text gives exactly one record; the clear before each parse makes this count
        // cover that text alone.
        EXPECT_EQ(logs->withEvent("RapidJsonError").size(), 1u);
    }
}

TEST_F(JSONCefV8ParserTest, WholeByteOrderMarkAndTheDeepestAllowedNestingAreRead)
{
    // Nesting exactly at the allowed depth must be read, while the 100,000 levels of the previous
    // test are refused.
    const int depth = Kelvra::JS::maxJSONDepth;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(nested);
    ASSERT_TRUE(value);
    // Walks down depth - 1 levels of single-element arrays; the innermost level is the empty array
    // formed by the first closing bracket.
    for (int level = 1; level < depth; ++level) {
        ASSERT_TRUE(value->IsArray());
        ASSERT_EQ(value->GetArrayLength(), 1);
        value = value->GetValue(0);
    }
    ASSERT_TRUE(value->IsArray());
    EXPECT_EQ(value->GetArrayLength(), 0);

    // A complete byte-order mark in front of the object is skipped and not written back.
    CefRefPtr<CefV8Value> marked = JSONCefV8Parser::fromString("\xEF\xBB\xBF{\"a\":1}");
    ASSERT_TRUE(marked);
    EXPECT_EQ(v8ToJSONText(marked), R"({"a":1})");
    EXPECT_TRUE(parserRecords().empty());
}

TEST_F(JSONCefV8ParserTest, UnacceptableTextGivesUndefinedAndOneRecordWithTheReason)
{
    struct Case {
        const char* json;
        const char* error;
        // The offset is where the reader stopped. For example, "[1,2] more" stops at 6, the first
        // letter after the space, and "   " stops at 3, past all the white space.
        unsigned offset;
    };
    // None of the texts holds a colon, which the log line would show as "-".
    const Case cases[] = {
        {"", "The document is empty.", 0},
        {"   ", "The document is empty.", 3},
        {"[1,2] more", "The document root must not follow by other values.", 6},
        {"{} {}", "The document root must not follow by other values.", 3},
        {"tru", "Invalid value.", 3},
        {"[1,]", "Invalid value.", 3},
        {"{1}", "Missing a name for object member.", 1},
        {R"({"a" 1})", "Missing a colon after a name of object member.", 5},
        {R"({"a"=1 "b"=2})", "Missing a colon after a name of object member.", 4},
        {"[1 2]", "Missing a comma or ']' after an array element.", 3},
        {"[1,2", "Missing a comma or ']' after an array element.", 4},
        {R"("\u12G4")", "Incorrect hex digit after \\u escape in string.", 1},
        {R"("\uD800")", "The surrogate pair in string is invalid.", 1},
        {R"("\x")", "Invalid escape character in string.", 1},
        {R"("open)", "Missing a closing quotation mark in string.", 5},
        {"1e400", "Number too big to be stored in double.", 0},
        // Within the reader's exponent range, yet beyond a double's: once read as infinity, which
        // wrote back as cut-off text.
        {"2e308", "Number too big to be stored in double.", 0},
        {"[1,-2e308]", "Number too big to be stored in double.", 3},
        {"1.", "Miss fraction part in number.", 2},
        {"1e", "Miss exponent in number.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        logs->clear();
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(c.json);
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->IsUndefined());

        // Exactly one record per text, at error level, giving the reader's own message, the text
        // and the offset.
        const std::vector<TestSupport::LogEntry> records = parserRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, "RapidJsonError");
        // The logged message goes through name masking, so the expected one is masked the same
        // way.
        EXPECT_EQ(records[0].field("Error"), v8ParserAsLogged(c.error));
        // The log line trims white space around a field value.
        EXPECT_EQ(records[0].field("json"), v8ParserAsLogged(std::string(c.json) == "   " ? "" : c.json));
        EXPECT_EQ(records[0].field("error offset"), std::to_string(c.offset));
    }
}

TEST_F(JSONCefV8ParserTest, ErrorInsideAnObjectMemberLogsTheWholeText)
{
    // The text holds colons, so it also checks how the logged json field shows them.
    CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(R"({"a":1 "b":2})");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->IsUndefined());
    const std::vector<TestSupport::LogEntry> records = parserRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("Error"), v8ParserAsLogged("Missing a comma or '}' after an object member."));
    // Each colon of the text appears as "-" in the logged field, while the offset still counts the
    // original bytes: 7 is the quote that opens "b", where a comma or closing brace was expected.
    EXPECT_EQ(records[0].field("json"), v8ParserAsLogged(R"({"a"-1 "b"-2})"));
    EXPECT_EQ(records[0].field("error offset"), "7");
}

TEST_F(JSONCefV8ParserTest, TextAfterTheRootIsRejectedHereButNotByTheDocumentParser)
{
    // The same text goes through both readers: `fromString` refuses the word after the root, while
    // `getDocument` does not.
    const std::string json = "[1,2] more";
    CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(json);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->IsUndefined());
    ASSERT_EQ(logs->withEvent("RapidJsonError").size(), 1u);

    rapidjson::Document document;
    // `getDocument` returns 0 and keeps the first value, the array [1,2], ignoring the rest of the
    // text without logging.
    EXPECT_EQ(getDocument(json, document), 0);
    ASSERT_TRUE(document.IsArray());
    ASSERT_EQ(document.Size(), 2u);
    EXPECT_EQ(document[1].GetInt(), 2);
    EXPECT_TRUE(logs->withEvent("getDocument").empty());

    // Trailing white space is no further value.
    CefRefPtr<CefV8Value> padded = JSONCefV8Parser::fromString("[1,2] \t\r\n ");
    ASSERT_TRUE(padded);
    ASSERT_TRUE(padded->IsArray());
    EXPECT_EQ(padded->GetArrayLength(), 2);
    EXPECT_EQ(logs->withEvent("RapidJsonError").size(), 1u);
}

TEST_F(JSONCefV8ParserTest, EmptyTextIsErrorOneInBothParsers)
{
    for (const char* json : {"", " \n\t "}) {
        SCOPED_TRACE(json);
        logs->clear();
        CefRefPtr<CefV8Value> value = JSONCefV8Parser::fromString(json);
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->IsUndefined());
        const std::vector<TestSupport::LogEntry> records = logs->withEvent("RapidJsonError");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].field("Error"), v8ParserAsLogged("The document is empty."));

        rapidjson::Document document;
        // `getDocument` returns 1 for empty or white-space-only text, which is rapidjson's
        // document-empty error code, and leaves the document null.
        EXPECT_EQ(getDocument(json, document), 1);
        EXPECT_TRUE(document.IsNull());
    }
}

// ---- parsed values into script values

TEST_F(JSONCefV8ParserTest, ParseConvertsADocumentWithoutLogging)
{
    rapidjson::Document document;
    // The document holds a value beyond uint32 ("big"), one that fits only uint32 ("u"), a double
    // and a bool, so one conversion covers several kinds at once.
    ASSERT_EQ(getDocument(R"({"list":[1,"x",{"b":null}],"big":5000000000,"u":3000000000,"d":1.5,"t":true})",
                          document),
              0);
    CefRefPtr<CefV8Value> value = JSONCefV8Parser::parse(document);
    ASSERT_TRUE(value);
    ASSERT_TRUE(value->IsObject());
    EXPECT_THAT(keysOf(value), ElementsAre("list", "big", "u", "d", "t"));
    CefRefPtr<CefV8Value> list = value->GetValue("list");
    ASSERT_TRUE(list->IsArray());
    ASSERT_EQ(list->GetArrayLength(), 3);
    EXPECT_EQ(list->GetValue(0)->GetIntValue(), 1);
    EXPECT_EQ(text(list->GetValue(1)), "x");
    EXPECT_TRUE(list->GetValue(2)->GetValue("b")->IsNull());
    // 5000000000 does not fit uint32, so it arrives as its decimal digits, the same as through
    // `fromString`.
    EXPECT_EQ(text(value->GetValue("big")), "5000000000");
    EXPECT_TRUE(value->GetValue("u")->IsUInt());
    EXPECT_FALSE(value->GetValue("u")->IsInt());
    EXPECT_DOUBLE_EQ(value->GetValue("d")->GetDoubleValue(), 1.5);
    EXPECT_TRUE(value->GetValue("t")->GetBoolValue());

    // A member of the document converts on its own.
    CefRefPtr<CefV8Value> member = JSONCefV8Parser::parse(document["list"]);
    ASSERT_TRUE(member);
    ASSERT_TRUE(member->IsArray());
    EXPECT_EQ(member->GetArrayLength(), 3);

    // The captured log stays empty in every category, not only the parser's.
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(JSONCefV8ParserTest, ParseConvertsScalarValuesByTheSameRules)
{
    struct Case {
        const char* name;
        rapidjson::Value value;
        NumberCase expected;
    };
    // These values are built directly as rapidjson ints, uints, int64s, uint64s and doubles, with
    // no parsing. The expected entries leave json empty because `expectNumber` never reads it.
    Case cases[] = {
        {"int", rapidjson::Value(-7), {"", Number::Int, -7, nullptr}},
        {"int max", rapidjson::Value(std::numeric_limits<int>::max()), {"", Number::Int, 2147483647.0, nullptr}},
        {"unsigned", rapidjson::Value(3000000000u), {"", Number::UInt, 3000000000.0, nullptr}},
        {"negative 64-bit", rapidjson::Value(static_cast<std::int64_t>(-3000000000LL)),
         {"", Number::Digits, 0, "-3000000000"}},
        {"unsigned 64-bit", rapidjson::Value(static_cast<std::uint64_t>(5000000000ULL)),
         {"", Number::Digits, 0, "5000000000"}},
        {"double", rapidjson::Value(1.5), {"", Number::Double, 1.5, nullptr}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectNumber(JSONCefV8Parser::parse(c.value), c.expected);
    }

    rapidjson::Value null;
    CefRefPtr<CefV8Value> nullValue = JSONCefV8Parser::parse(null);
    ASSERT_TRUE(nullValue);
    EXPECT_TRUE(nullValue->IsNull());
    rapidjson::Value yes(true);
    CefRefPtr<CefV8Value> boolValue = JSONCefV8Parser::parse(yes);
    ASSERT_TRUE(boolValue);
    EXPECT_TRUE(boolValue->GetBoolValue());
    // `StringRef` does not copy the text; the literal lives for the whole program, so the
    // reference stays valid during the conversion.
    rapidjson::Value string(rapidjson::StringRef("caf\xC3\xA9"));
    EXPECT_EQ(JSONCefV8Parser::parse(string)->GetStringValue().ToString16(), u"caf\u00e9");
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(JSONCefV8ParserTest, ParseOfAnObjectWithARepeatedKeyTakesTheLastValue)
{
    // The document parser keeps both members; the script object keeps the later one.
    rapidjson::Document document;
    // Unlike `fromString`, `getDocument` keeps both "id" members, so the repeated key reaches
    // `parse` as two members.
    ASSERT_EQ(getDocument(R"({"list":[{"id":1,"id":2}]})", document), 0);

    CefRefPtr<CefV8Value> value = JSONCefV8Parser::parse(document);
    ASSERT_TRUE(value);
    EXPECT_EQ(v8ToJSONText(value), R"({"list":[{"id":2}]})");
    // The repeated key is dropped quietly: the parser category shows no event.
    EXPECT_TRUE(logs->events("JSONCefV8Parser").empty());
}

// ---- script values into JSON text

TEST_F(JSONCefV8ParserTest, UndefinedAndMissingArrayElementsAreWrittenAsNull)
{
    // The array is created with five slots and only four are set, so element 4 tests a slot that
    // was never filled.
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(5);
    array->SetValue(0, CefV8Value::CreateInt(1));
    array->SetValue(1, CefV8Value::CreateUndefined());
    array->SetValue(2, CefV8Value::CreateString("x"));
    array->SetValue(3, CefV8Value::CreateNull());
    // Element 4 was never set.
    EXPECT_EQ(v8ToJSONText(array), R"([1,null,"x",null,null])");

    // A bare undefined root is written as null as well, so any script value gives valid JSON text.
    EXPECT_EQ(v8ToJSONText(CefV8Value::CreateUndefined()), "null");
    EXPECT_EQ(v8ToJSONText(CefV8Value::CreateNull()), "null");
    EXPECT_EQ(v8ToJSONText(CefV8Value::CreateArray(0)), "[]");
}

TEST_F(JSONCefV8ParserTest, ObjectFieldsAreWrittenInTheOrderOfTheKeyList)
{
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    object->SetValue("zeta", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    object->SetValue("alpha", CefV8Value::CreateBool(false), V8_PROPERTY_ATTRIBUTE_NONE);
    object->SetValue("mid", CefV8Value::CreateString("m"), V8_PROPERTY_ATTRIBUTE_NONE);
    // Fields come out in insertion order, not sorted by name.
    EXPECT_EQ(v8ToJSONText(object), R"({"zeta":1,"alpha":false,"mid":"m"})");

    // Integer-like names come first in the engine's key list, in ascending order.
    CefRefPtr<CefV8Value> indexed = CefV8Value::CreateObject(nullptr);
    for (const char* key : {"b", "10", "a", "2"})
        indexed->SetValue(key, CefV8Value::CreateString(key), V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(v8ToJSONText(indexed), R"({"2":"2","10":"10","b":"b","a":"a"})");

    // Hidden fields are not in the key list: the observable mark is not written.
    CefRefPtr<CefV8Value> observable = Kelvra::JS::createObservableObject(nullptr);
    observable->SetValue("title", CefV8Value::CreateString("Song"), V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(v8ToJSONText(observable), R"({"title":"Song"})");

    // Names are escaped like strings; nested containers are written in place.
    CefRefPtr<CefV8Value> nested = CefV8Value::CreateObject(nullptr);
    CefRefPtr<CefV8Value> inner = CefV8Value::CreateArray(2);
    inner->SetValue(0, CefV8Value::CreateObject(nullptr));
    inner->SetValue(1, CefV8Value::CreateArray(0));
    // The key contains quotes, so it checks that names are escaped as strings are; the array under
    // it checks that an empty object and an empty array are written in place.
    nested->SetValue("say \"hi\"", inner, V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(v8ToJSONText(nested), R"({"say \"hi\"":[{},[]]})");
}

TEST_F(JSONCefV8ParserTest, StringsAreWrittenAsEscapedUTF8)
{
    struct Case {
        std::u16string value;
        std::string json;
    };
    const Case cases[] = {
        {u"plain", R"("plain")"},
        {u"", R"("")"},
        {u"q\"b\\s/", R"("q\"b\\s/")"},
        {u"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {u"\x01\x1f", R"("\u0001\u001F")"},
        {u"caf\u00e9", "\"caf\xC3\xA9\""},
        {u"\U0001F3B5", "\"\xF0\x9F\x8E\xB5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(v8ToJSONText(CefV8Value::CreateString(CefString(c.value))), c.json);
    }
}

TEST_F(JSONCefV8ParserTest, NumbersAndBooleansAreWrittenByKind)
{
    struct Case {
        const char* name;
        CefRefPtr<CefV8Value> value;
        const char* json;
    };
    // The writer goes by the V8 kind, not by the numeric value: the uint 3000000000 gets ".0",
    // while the double 2.0 is written as "2". Very large and very small doubles take the exponent
    // form, as in 1e21 and 1e-7.
    const Case cases[] = {
        {"zero", CefV8Value::CreateInt(0), "0"},
        {"int min", CefV8Value::CreateInt(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        {"int max", CefV8Value::CreateInt(std::numeric_limits<std::int32_t>::max()), "2147483647"},
        // Integral, but beyond int32: written as a double.
        {"unsigned", CefV8Value::CreateUInt(3000000000u), "3000000000.0"},
        {"integral double", CefV8Value::CreateDouble(2.0), "2"},
        {"one and a half", CefV8Value::CreateDouble(1.5), "1.5"},
        {"a tenth", CefV8Value::CreateDouble(0.1), "0.1"},
        {"negative", CefV8Value::CreateDouble(-2.5), "-2.5"},
        {"large", CefV8Value::CreateDouble(1e21), "1e21"},
        {"small", CefV8Value::CreateDouble(1e-7), "1e-7"},
        {"decimals", CefV8Value::CreateDouble(123456.789), "123456.789"},
        {"true", CefV8Value::CreateBool(true), "true"},
        {"false", CefV8Value::CreateBool(false), "false"},
        // Once cut the text off at the number.
        {"infinity", CefV8Value::CreateDouble(std::numeric_limits<double>::infinity()), "null"},
        {"not a number", CefV8Value::CreateDouble(std::numeric_limits<double>::quiet_NaN()), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v8ToJSONText(c.value), c.json);
    }
}

TEST_F(JSONCefV8ParserTest, DatesAreWrittenAsNullAndFunctionsAsObjects)
{
    CefTime time;
    // A date is written as null whatever its value, both as a root and as a member or element.
    time.SetDoubleT(1700000000.0);
    CefRefPtr<CefV8Value> date = CefV8Value::CreateDate(time);
    ASSERT_TRUE(date);
    EXPECT_EQ(v8ToJSONText(date), "null");

    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    object->SetValue("when", date, V8_PROPERTY_ATTRIBUTE_NONE);
    object->SetValue("n", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(v8ToJSONText(object), R"({"when":null,"n":1})");
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(2);
    array->SetValue(0, date);
    array->SetValue(1, CefV8Value::CreateInt(2));
    EXPECT_EQ(v8ToJSONText(array), "[null,2]");

    CefRefPtr<TestSupport::RecordingHandler> handler;
    // `page.function` sets the handler it is given. Writing the functions as text calls neither of
    // them, which the empty call list shows at the end.
    CefRefPtr<CefV8Value> bare = page.function("bare", handler);
    EXPECT_EQ(v8ToJSONText(bare), "{}");
    CefRefPtr<CefV8Value> withFields = page.function("withFields", handler);
    withFields->SetValue("k", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    // A function is written like a plain object through its key list: {} with no fields, or its
    // own fields when it has some.
    EXPECT_EQ(v8ToJSONText(withFields), R"({"k":1})");
    EXPECT_TRUE(handler->calls.empty());
}

// ---- arrays of plain objects into lists of string dictionaries

TEST_F(JSONCefV8ParserTest, ConvertingAnythingButAFilledArrayGivesAnEmptyList)
{
    // This object has a "0" element and a "length" field yet is no array, so it must still give an
    // empty list.
    CefRefPtr<CefV8Value> arrayLike = CefV8Value::CreateObject(nullptr);
    arrayLike->SetValue("0", JSONCefV8Parser::fromString(R"({"id":"a"})"), V8_PROPERTY_ATTRIBUTE_NONE);
    arrayLike->SetValue("length", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    CefRefPtr<TestSupport::RecordingHandler> handler;
    struct Case {
        const char* name;
        CefRefPtr<CefV8Value> value;
    };
    // Every case gives a valid list of size 0, never a missing one, whether the value is an empty
    // array, an object, a scalar or a function.
    const Case cases[] = {
        {"empty array", CefV8Value::CreateArray(0)},
        {"array-like object", arrayLike},
        {"plain object", JSONCefV8Parser::fromString(R"({"id":"a","name":"A"})")},
        {"string", CefV8Value::CreateString("[{\"id\":\"a\"}]")},
        {"number", CefV8Value::CreateInt(1)},
        {"undefined", CefV8Value::CreateUndefined()},
        {"null", CefV8Value::CreateNull()},
        {"function", page.function("f", handler)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CefRefPtr<CefListValue> list = convertV8ObjectArray(c.value);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetSize(), 0u);
    }
}

TEST_F(JSONCefV8ParserTest, ConvertingAnArrayOfObjectsGivesStringDictionaries)
{
    // The array mixes a string-only object, an object with every other kind of field, a bare
    // string and an empty object.
    CefRefPtr<CefV8Value> array = JSONCefV8Parser::fromString(
        R"([{"id":"a","name":"Caf\u00e9"},)"
        R"({"id":"b","count":3,"flag":true,"nested":{"x":"y"},"none":null,"list":["z"]},)"
        R"("loose",{}])");
    ASSERT_TRUE(array);
    ASSERT_TRUE(array->IsArray());

    CefRefPtr<CefListValue> list = convertV8ObjectArray(array);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->GetSize(), 4u);
    // All four elements, including the bare string "loose", become dictionaries, so the list
    // indexes match the array indexes.
    for (std::size_t index = 0; index < 4; ++index)
        EXPECT_EQ(list->GetType(index), VTYPE_DICTIONARY) << index;

    CefRefPtr<CefDictionaryValue> first = list->GetDictionary(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetSize(), 2u);
    EXPECT_EQ(first->GetString("id").ToString(), "a");
    EXPECT_EQ(first->GetString("name").ToString16(), u"Caf\u00e9");

    // Fields that are no strings are kept as empty strings.
    CefRefPtr<CefDictionaryValue> second = list->GetDictionary(1);
    ASSERT_TRUE(second);
    // All six fields are kept; besides "id", the five fields that are no strings become empty
    // strings.
    EXPECT_EQ(second->GetSize(), 6u);
    EXPECT_EQ(second->GetString("id").ToString(), "b");
    for (const char* key : {"count", "flag", "nested", "none", "list"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(second->HasKey(key));
        EXPECT_EQ(second->GetType(key), VTYPE_STRING);
        EXPECT_TRUE(second->GetString(key).empty());
    }

    // An element without fields gives an empty dictionary at its index.
    ASSERT_TRUE(list->GetDictionary(2));
    EXPECT_EQ(list->GetDictionary(2)->GetSize(), 0u);
    ASSERT_TRUE(list->GetDictionary(3));
    EXPECT_EQ(list->GetDictionary(3)->GetSize(), 0u);
}

} // namespace
