/*
 * Checks the JSON member writers by writing each member into one object and comparing the whole
 * text. String, int and boolean-from-text members are left out for empty text, while array, text,
 * flag and unsigned members are always written.
 */
#include "bridge/JSONMemberWriters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge/JSONUtils.h"

namespace {

namespace JSON = Kelvra::JSON;
using Foundation::StringImpl;

// The members written into one object.
std::string objectWith(const std::function<void(JSON::Writer&)>& write)
{
    // Opening and closing the object here makes a member that is left out show as {} and a written
    // one as {"key":value}, so each case compares one whole text.
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    writer.StartObject();
    write(writer);
    writer.EndObject();
    return buffer.GetString();
}

TEST(JSONMemberWritersTest, StringMembersAreLeftOutWhenEmpty)
{
    // Only an empty value is left out. A value whose UTF-16 is malformed, such as a lone low
    // surrogate or "ok" ending in a high surrogate, is still written, with the whole text as "".
    // The key is read up to its first NUL, and a value stops at an embedded NUL.
    const struct {
        const char* key;
        StringImpl value;
        const char* expected;
    } cases[] = {
        {"name", u"", R"({})"},
        {"name", u"caf\u00e9 \"q\" \U0001F3B5", "{\"name\":\"caf\xC3\xA9 \\\"q\\\" \xF0\x9F\x8E\xB5\"}"},
        {"name\0ignored", u"a", R"({"name":"a"})"},
        {"name", StringImpl(u"a\0b", 3), R"({"name":"a"})"},
        {"name", StringImpl(1, static_cast<char16_t>(0xDC00)), R"({"name":""})"},
        {"name", StringImpl(u"ok") + static_cast<char16_t>(0xD800), R"({"name":""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objectWith([&](JSON::Writer& w) { JSON::writeStringMember(w, c.key, c.value); }), c.expected)
            << c.expected;
}

TEST(JSONMemberWritersTest, StringArraysAreAlwaysWritten)
{
    // Unlike string members, an empty list still writes its key with []. Elements keep their
    // order, empty ones stay, and a malformed one becomes "".
    EXPECT_EQ(objectWith([](JSON::Writer& w) { JSON::writeStringArrayMember(w, "roles", {}); }), R"({"roles":[]})");
    EXPECT_EQ(objectWith([](JSON::Writer& w) {
        JSON::writeStringArrayMember(w, "roles", {u"b", u"", u"a", StringImpl(1, static_cast<char16_t>(0xD800))});
    }),
        R"({"roles":["b","","a",""]})");
}

TEST(JSONMemberWritersTest, TextFlagAndNumberMembersAreAlwaysWritten)
{
    // An empty std::string is still written and a text is cut at an embedded NUL. false and 0
    // appear rather than being left out, and 4294967295 is the largest 32-bit unsigned value.
    const struct {
        std::function<void(JSON::Writer&)> write;
        const char* expected;
    } cases[] = {
        {[](JSON::Writer& w) { JSON::writeTextMember(w, "name", ""); }, R"({"name":""})"},
        {[](JSON::Writer& w) { JSON::writeTextMember(w, "name", "caf\xC3\xA9 \"q\""); },
            "{\"name\":\"caf\xC3\xA9 \\\"q\\\"\"}"},
        {[](JSON::Writer& w) { JSON::writeTextMember(w, "name", std::string("a\0b", 3)); }, R"({"name":"a"})"},
        {[](JSON::Writer& w) { JSON::writeBoolMember(w, "flag", false); }, R"({"flag":false})"},
        {[](JSON::Writer& w) { JSON::writeUintMember(w, "count", 0u); }, R"({"count":0})"},
        {[](JSON::Writer& w) { JSON::writeUintMember(w, "count", 4294967295u); }, R"({"count":4294967295})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objectWith(c.write), c.expected);
}

TEST(JSONMemberWritersTest, IntMembersReadTheTextAsAnUnsignedNumber)
{
    // Only empty text is left out. Text that is not a number writes 0, and -1 reads as 4294967295,
    // the 32-bit unsigned value with all bits set.
    const struct {
        StringImpl value;
        const char* expected;
    } cases[] = {
        {u"", R"({})"},
        {u"1970", R"({"year":1970})"},
        {u"abc", R"({"year":0})"},
        {u"4294967295", R"({"year":4294967295})"},
        {u"-1", R"({"year":4294967295})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(objectWith([&](JSON::Writer& w) { JSON::writeIntMember(w, "year", c.value); }), c.expected)
            << c.expected;
}

TEST(JSONMemberWritersTest, BooleansFromTextsAreTrueOnlyForTrueInAnyCase)
{
    // Matching ignores case but not blanks, so "true " is false. Any other non-empty text writes
    // false, while empty text writes no member.
    const struct {
        StringImpl text;
        const char* expected;
    } cases[] = {
        {u"TRUE", R"({"flag":true})"},
        {u"true", R"({"flag":true})"},
        {u"tRuE", R"({"flag":true})"},
        {u"false", R"({"flag":false})"},
        {u"yes", R"({"flag":false})"},
        {u"1", R"({"flag":false})"},
        {u"true ", R"({"flag":false})"},
        {u"", R"({})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(objectWith([&](JSON::Writer& w) { Kelvra::JS::writeBoolFromString(w, "flag", c.text); }),
            c.expected);
    }
}

} // namespace
