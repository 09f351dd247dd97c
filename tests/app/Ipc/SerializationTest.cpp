/*
 * Tests the wire form of process messages that Serialization::serialize and deserialize handle.
 * The body is a name tag and a name, then a list tag, an argument count and tagged elements. All
 * integers are 4-byte little-endian, and text is UTF-16 code units with a byte length in front.
 * Body builds expected or malformed bytes field by field, and describe turns messages into
 * comparable text. The decoder is checked on exact encodings, on truncated and corrupted bodies,
 * and on nesting and count limits, with the exact sequence of error-level reports it logs under
 * Ipc_Serialization. CutExpectation predicts by its own walk what each truncated body must decode
 * to.
 */
#include "app/Ipc/Serialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "app/Ipc/ValueText.h"

namespace {

using Kelvra::Ipc::Serialization::deserialize;
using Kelvra::Ipc::Serialization::maxDepth;
using Kelvra::Ipc::Serialization::serialize;
using Bytes = std::vector<std::uint8_t>;
using IpcTest::describe;

// The exact event texts the decoder logs. They differ in wording ("Failed." against "Fail."
// against "failed"), and each comparison needs the exact spelling.
const std::string nativeType = "Deserialization [Native Type] Failed.";
const std::string expectString = "Deserialization [Expect String] Fail.";
const std::string expectList = "Deserialization [Expect List] Fail.";
const std::string dictKey = "Deserialization [Dict expect Key] failed";
const std::string tooDeep = "Deserialization [Too Deep] Failed.";
const std::string countTooLarge = "Deserialization [Count Too Large] Failed.";
// The text the cases expect from describe when decoding produced no message.
const std::string noMessage = "<no message>";

// Builds a body by hand, field by field, in the wire's little-endian form.
class Body {
public:
    // The start of every body: the name tag, the name and the argument-list tag.
    static Body message(const std::u16string& name)
    {
        Body body;
        // The argument count is left for the caller to append.
        body.u32(5).text(name).u32(8);
        return body;
    }

    Body& u32(std::uint32_t value)
    {
        // Low byte first: 0x12345678 goes out as 78 56 34 12.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }
    // Keeps the two's-complement bits, so -1 is written as FF FF FF FF; this is how the tests
    // build negative counts and lengths.
    Body& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    Body& raw(std::initializer_list<std::uint8_t> values)
    {
        bytes.insert(bytes.end(), values);
        return *this;
    }
    Body& text(const std::u16string& units)
    {
        // The length is in bytes, not code units: u"ab" gives length 4, then 61 00 62 00.
        u32(static_cast<std::uint32_t>(units.size() * 2));
        for (const char16_t unit : units)
            raw({static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8)});
        return *this;
    }
    // A dictionary entry's key: its tag and its text; the value's tag and payload follow.
    Body& key(const std::u16string& name) { return u32(5).text(name); }

    Bytes bytes;
};

CefRefPtr<CefProcessMessage> decode(const Bytes& body)
{
    // An exactly sized copy, so a read past the end lands outside the allocation.
    const Bytes copy(body);
    return deserialize(copy.data(), copy.size());
}

Bytes encode(const CefRefPtr<CefProcessMessage>& message)
{
    const auto body = serialize(message);
    // A failed serialize gives an empty vector, so the comparison fails visibly instead of
    // dereferencing nothing.
    return body ? *body : Bytes();
}

Bytes pattern(std::size_t size)
{
    // Each byte is (i*7+3) mod 256, giving 3, 10, 17 and so on. At i=37 it wraps to 6, so a
    // 250-byte pattern covers many byte values in no simple run.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

CefRefPtr<CefBinaryValue> binaryOf(const Bytes& bytes)
{
    return CefBinaryValue::Create(bytes.data(), bytes.size());
}

// A message that holds every value type, nested in dictionaries and lists on several levels.
CefRefPtr<CefProcessMessage> richMessage()
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"library_sync");
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();

    CefRefPtr<CefDictionaryValue> deep = CefDictionaryValue::Create();
    CefRefPtr<CefListValue> deepList = CefListValue::Create();
    deepList->SetBool(0, false);
    // A double near the top of the range, to check that all 8 bytes travel.
    deepList->SetDouble(1, 1e300);
    deep->SetList(u"deep", deepList);
    deep->SetString(u"k", u"v");

    CefRefPtr<CefListValue> items = CefListValue::Create();
    items->SetInt(0, 1);
    items->SetString(1, u"x");
    items->SetNull(2);
    items->SetDictionary(3, deep);
    items->SetList(4, CefListValue::Create());

    CefRefPtr<CefDictionaryValue> nested = CefDictionaryValue::Create();
    nested->SetDictionary(u"inner", CefDictionaryValue::Create());
    nested->SetInt(u"n", 7);

    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetBool(u"flag", true);
    body->SetBool(u"off", false);
    body->SetInt(u"count", -123456);
    body->SetDouble(u"ratio", 2.5);
    // One BMP code unit beyond ASCII and one code point stored as a surrogate pair.
    body->SetString(u"title", u"h\u00e9\U0001D11E");
    body->SetString(u"empty", u"");
    body->SetBinary(u"blob", binaryOf({0x00, 0x01, 0xFE, 0xFF, 0x7F}));
    body->SetNull(u"nothing");
    body->SetList(u"items", items);
    body->SetDictionary(u"nested", nested);

    CefRefPtr<CefListValue> blobs = CefListValue::Create();
    // A 250-byte binary inside a list. It makes the encoded body long enough for the cut test's
    // size check, and it is a large field that a cut can split.
    blobs->SetBinary(0, binaryOf(pattern(250)));

    arguments->SetDictionary(0, body);
    arguments->SetInt(1, 42);
    arguments->SetString(2, u"tail");
    arguments->SetList(3, blobs);
    return message;
}

class SerializationTest : public ::testing::Test {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // The event names logged under Ipc_Serialization since the last clear, in the order they were
    // logged.
    std::vector<std::string> reports() const { return logs->events("Ipc_Serialization"); }

    void expectAllReportsAreErrors() const
    {
        // Every decoder report must be logged at error level; entry.line is printed to show which
        // report broke this.
        for (const TestSupport::LogEntry& entry : logs->inCategory("Ipc_Serialization"))
            EXPECT_EQ(entry.level, 'E') << entry.line;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- The documented example

const Bytes goldenBody = {0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00, 0x08, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(SerializationTest, MessageWithOneEmptyDictionaryEncodesToTheTwentyEightDocumentedBytes)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"ab");
    message->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());

    // Compared as hex text, so a mismatch shows which byte differs.
    EXPECT_EQ(IpcTest::hex(encode(message)), IpcTest::hex(goldenBody));
    EXPECT_TRUE(reports().empty());
}

TEST_F(SerializationTest, TheTwentyEightDocumentedBytesDecodeToTheNameAndOneEmptyDictionary)
{
    const CefRefPtr<CefProcessMessage> message = decode(goldenBody);

    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetName().ToString16(), u"ab");
    ASSERT_EQ(message->GetArgumentList()->GetSize(), 1u);
    ASSERT_EQ(message->GetArgumentList()->GetType(0), VTYPE_DICTIONARY);
    EXPECT_EQ(message->GetArgumentList()->GetDictionary(0)->GetSize(), 0u);
    EXPECT_TRUE(reports().empty());
}

// ---- Each value's bytes

struct ValueCase {
    const char* name;
    std::function<void(CefListValue&)> set;
    Bytes tagAndPayload;
    std::string decoded;
};

TEST_F(SerializationTest, EachValueTypeIsWrittenAsItsTagAndPayloadAndReadBack)
{
    // Two of these cases do not come back as they went in: an invalid value is written with its
    // tag and read back as null, and an empty binary also arrives as null.
    const ValueCase cases[] = {
        {"null", [](CefListValue& l) { l.SetNull(0); }, {0x01, 0, 0, 0}, "null"},
        {"invalid travels as its tag and arrives as null", [](CefListValue& l) { l.SetValue(0, CefValue::Create()); },
            {0x00, 0, 0, 0}, "null"},
        {"true", [](CefListValue& l) { l.SetBool(0, true); }, {0x02, 0, 0, 0, 0x01}, "bool:true"},
        {"false", [](CefListValue& l) { l.SetBool(0, false); }, {0x02, 0, 0, 0, 0x00}, "bool:false"},
        {"negative int", [](CefListValue& l) { l.SetInt(0, -2); }, {0x03, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, "int:-2"},
        {"int byte order", [](CefListValue& l) { l.SetInt(0, 0x12345678); }, {0x03, 0, 0, 0, 0x78, 0x56, 0x34, 0x12},
            "int:305419896"},
        {"double 1.0", [](CefListValue& l) { l.SetDouble(0, 1.0); },
            {0x04, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}, IpcTest::doubleText(1.0)},
        {"double -2.5", [](CefListValue& l) { l.SetDouble(0, -2.5); },
            {0x04, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0}, IpcTest::doubleText(-2.5)},
        {"one code unit", [](CefListValue& l) { l.SetString(0, u"\u00e9"); },
            {0x05, 0, 0, 0, 0x02, 0, 0, 0, 0xE9, 0x00}, "string:\"\\u00e9\""},
        {"surrogate pair", [](CefListValue& l) { l.SetString(0, u"\U0001D11E"); },
            {0x05, 0, 0, 0, 0x04, 0, 0, 0, 0x34, 0xD8, 0x1E, 0xDD}, "string:\"\\ud834\\udd1e\""},
        {"empty string", [](CefListValue& l) { l.SetString(0, u""); }, {0x05, 0, 0, 0, 0, 0, 0, 0}, "string:\"\""},
        {"binary",
            [](CefListValue& l) {
                l.SetBinary(0, binaryOf({1, 2, 3}));
            },
            {0x06, 0, 0, 0, 0x03, 0, 0, 0, 1, 2, 3}, "binary:3[01 02 03]"},
        {"empty binary arrives as null", [](CefListValue& l) { l.SetBinary(0, binaryOf({})); },
            {0x06, 0, 0, 0, 0, 0, 0, 0}, "null"},
        {"dictionary in key order",
            [](CefListValue& l) {
                CefRefPtr<CefDictionaryValue> d = CefDictionaryValue::Create();
                // "b" is set before "a", yet the expected bytes write key "a" first, so
                // dictionaries go out in key order, not insertion order.
                d->SetInt(u"b", 1);
                d->SetNull(u"a");
                l.SetDictionary(0, d);
            },
            {0x07, 0, 0, 0, 0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x00, 0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x02,
                0, 0, 0, 0x62, 0x00, 0x03, 0, 0, 0, 0x01, 0, 0, 0},
            "{\"a\": null, \"b\": int:1}"},
        {"list",
            [](CefListValue& l) {
                CefRefPtr<CefListValue> inner = CefListValue::Create();
                inner->SetBool(0, true);
                inner->SetList(1, CefListValue::Create());
                l.SetList(0, inner);
            },
            {0x08, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x08, 0, 0, 0, 0x00, 0, 0, 0}, "[bool:true, []]"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"v");
        c.set(*message->GetArgumentList());
        Body expected = Body::message(u"v");
        // Count 1 for the single argument, then the case's tag and payload.
        expected.u32(1).bytes.insert(expected.bytes.end(), c.tagAndPayload.begin(), c.tagAndPayload.end());

        const Bytes body = encode(message);
        EXPECT_EQ(IpcTest::hex(body), IpcTest::hex(expected.bytes));
        EXPECT_EQ(describe(decode(body)), "\"v\" [" + c.decoded + "]");
        EXPECT_TRUE(reports().empty());
    }
}

TEST_F(SerializationTest, BinaryOfTwoHundredFiftyBytesIsItsLengthAndItsBytes)
{
    const Bytes data = pattern(250);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"b");
    message->GetArgumentList()->SetBinary(0, binaryOf(data));

    Body expected = Body::message(u"b");
    // A length of 250 would fit in one byte, but it is still written as a full 4-byte field after
    // tag 6.
    expected.u32(1).u32(6).u32(250).bytes.insert(expected.bytes.end(), data.begin(), data.end());
    const Bytes body = encode(message);
    EXPECT_EQ(IpcTest::hex(body), IpcTest::hex(expected.bytes));

    const CefRefPtr<CefProcessMessage> decoded = decode(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(describe(decoded), describe(message));
}

TEST_F(SerializationTest, EveryValueTypeSurvivesTheRoundTripNested)
{
    const CefRefPtr<CefProcessMessage> original = richMessage();

    const CefRefPtr<CefProcessMessage> decoded = decode(encode(original));

    ASSERT_TRUE(decoded);
    EXPECT_EQ(describe(decoded), describe(original));
    EXPECT_TRUE(reports().empty());
}

TEST_F(SerializationTest, ExtremeValuesSurviveTheRoundTripBitForBit)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"n\u00e4me \U0001F3B5");
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    arguments->SetInt(0, std::numeric_limits<int>::min());
    arguments->SetInt(1, std::numeric_limits<int>::max());
    // These values come back only if the exact bits travel: the sign of zero, infinity, a NaN and
    // the smallest denormal.
    arguments->SetDouble(2, -0.0);
    arguments->SetDouble(3, std::numeric_limits<double>::infinity());
    arguments->SetDouble(4, std::numeric_limits<double>::quiet_NaN());
    arguments->SetDouble(5, std::numeric_limits<double>::denorm_min());
    // Text travels as code units: an unpaired surrogate and an embedded zero are kept as they are.
    arguments->SetString(6, std::u16string(u"a\0b\xD800z", 5));
    CefRefPtr<CefDictionaryValue> keys = CefDictionaryValue::Create();
    // An empty key travels as a key tag with length zero.
    keys->SetInt(u"", 1);
    keys->SetInt(u"\u043a\u043b\u044e\u0447", 2);
    arguments->SetDictionary(7, keys);

    const CefRefPtr<CefProcessMessage> decoded = decode(encode(message));

    ASSERT_TRUE(decoded);
    EXPECT_EQ(describe(decoded), describe(message));
}

TEST_F(SerializationTest, MessageWithoutArgumentsAndWithoutNameRoundTrips)
{
    const CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"");

    const Bytes body = encode(message);

    // 16 bytes: the name tag, a zero name length, the list tag and a zero argument count.
    EXPECT_EQ(IpcTest::hex(body), "05 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00");
    EXPECT_EQ(describe(decode(body)), "\"\" []");
    EXPECT_TRUE(reports().empty());
}

// ---- Bodies that end early or do not follow the form

struct CorruptCase {
    const char* name;
    Bytes body;
    std::string decoded;
    std::vector<std::string> reports;
};

TEST_F(SerializationTest, TruncatedAndCorruptBodiesDecodeToWhatTheyHoldWithTheirReports)
{
    const auto ab = [] { return Body::message(u"ab"); };
    // Each case gives the exact report sequence. A field cut short takes a default and reports
    // nativeType: an int reads 0, a bool reads true, a double reads 0.0 and a missing tag reads
    // null. Negative or oversized lengths of strings and binaries give empty values without a
    // report. Negative counts read as zero, and unknown tags read as null without consuming any
    // payload.
    const CorruptCase cases[] = {
        {"empty body", {}, noMessage, {nativeType, expectString}},
        {"three bytes", {0x05, 0x00, 0x00}, noMessage, {nativeType, expectString}},
        {"starts with a list", Body().u32(8).u32(0).bytes, noMessage, {expectString}},
        {"name tag alone", Body().u32(5).bytes, noMessage, {nativeType, nativeType, expectList}},
        {"name not followed by a list", Body().u32(5).text(u"ab").u32(7).u32(0).bytes, noMessage, {expectList}},
        {"argument count missing", ab().bytes, "\"ab\" []", {nativeType}},
        {"argument count cut", ab().raw({0x01, 0x00}).bytes, "\"ab\" []", {nativeType}},
        {"no arguments", ab().u32(0).bytes, "\"ab\" []", {}},
        {"negative count reads nothing more", ab().i32(-1).u32(3).u32(9).bytes, "\"ab\" []", {}},
        {"name cut short", Body().u32(5).u32(6).raw({0x61, 0x00}).bytes, noMessage, {nativeType, expectList}},
        {"int ends in the middle", ab().u32(1).u32(3).raw({0x2A, 0x00}).bytes, "\"ab\" [int:0]", {nativeType}},
        {"bool byte missing", ab().u32(1).u32(2).bytes, "\"ab\" [bool:true]", {nativeType}},
        {"any non-zero byte is true", ab().u32(2).u32(2).raw({0x07}).u32(2).raw({0x00}).bytes,
            "\"ab\" [bool:true, bool:false]", {}},
        {"double cut", ab().u32(1).u32(4).u32(0).bytes, "\"ab\" [" + IpcTest::doubleText(0.0) + "]", {nativeType}},
        {"element tag missing", ab().u32(2).u32(3).u32(5).bytes, "\"ab\" [int:5, null]", {nativeType}},
        {"odd string length drops the last byte", ab().u32(1).u32(5).u32(3).raw({0x61, 0x00, 0x62}).bytes,
            "\"ab\" [string:\"a\"]", {}},
        {"string longer than the body", ab().u32(2).u32(5).u32(100).raw({0x61, 0x00}).bytes,
            "\"ab\" [string:\"\", null]", {nativeType}},
        {"string length far beyond the body", ab().u32(1).u32(5).u32(0x7FFFFFF0).raw({0x61, 0x00}).bytes,
            "\"ab\" [string:\"\"]", {}},
        {"negative string length", ab().u32(2).u32(5).i32(-2).u32(3).u32(9).bytes, "\"ab\" [string:\"\", int:9]", {}},
        {"string length cut", ab().u32(1).u32(5).raw({0x02}).bytes, "\"ab\" [string:\"\"]", {nativeType}},
        {"binary of length zero is null", ab().u32(2).u32(6).u32(0).u32(3).u32(9).bytes, "\"ab\" [null, int:9]", {}},
        {"negative binary length is null", ab().u32(2).u32(6).i32(-1).u32(3).u32(9).bytes, "\"ab\" [null, int:9]", {}},
        {"binary longer than the body", ab().u32(1).u32(6).u32(50).raw({1, 2, 3}).bytes, "\"ab\" [null]", {}},
        {"unknown tags are null and carry nothing", ab().u32(5).u32(0).u32(1).u32(9).i32(-7).u32(3).u32(5).bytes,
            "\"ab\" [null, null, null, null, int:5]", {}},
        {"dictionary entry without key tag is skipped", ab().u32(1).u32(7).u32(2).u32(3).key(u"k").u32(3).u32(9).bytes,
            "\"ab\" [{\"k\": int:9}]", {dictKey}},
        {"dictionary entry ends after its key", ab().u32(1).u32(7).u32(1).key(u"k").bytes, "\"ab\" [{\"k\": null}]",
            {nativeType}},
        {"dictionary count cut", ab().u32(1).u32(7).raw({0x01, 0x00}).bytes, "\"ab\" [{}]", {nativeType}},
        {"negative dictionary count", ab().u32(2).u32(7).i32(-5).u32(3).u32(1).bytes, "\"ab\" [{}, int:1]", {}},
        {"bytes after the argument list are ignored", ab().u32(1).u32(7).u32(0).raw({0xDE, 0xAD}).bytes, "\"ab\" [{}]",
            {}},
    };
    // Logs are cleared per case, so each reports() holds only that case's decoding.
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        EXPECT_EQ(describe(decode(c.body)), c.decoded);
        EXPECT_EQ(reports(), c.reports);
        expectAllReportsAreErrors();
    }
}

// What decoding a body cut after `kept` bytes must give. Every field lying wholly inside the kept bytes
// decodes to the original's value. The first field that crosses the cut takes its default, and so does
// everything after it, since the position has then passed the end: a missing tag reads as null, a
// missing count as zero, a missing dictionary key tag skips the entry.
class CutExpectation {
public:
    // Walks the original message in the same order the encoder writes it. It advances m_pos by
    // each field's width even after m_kept has been passed, so once one field crosses the cut,
    // every later field fails too, as the decoder's position does.
    explicit CutExpectation(std::size_t kept)
        : m_kept(kept)
    {
    }

    std::string message(const CefRefPtr<CefProcessMessage>& original)
    {
        // Both the tag and the check fail: nativeType and then expectString, as in the "empty
        // body" case.
        if (!fixed(4)) {
            reports.push_back(expectString);
            return noMessage;
        }
        const std::u16string name = text(original->GetName().ToString16());
        if (!fixed(4)) {
            reports.push_back(expectList);
            return noMessage;
        }
        // The list tag was in range, so the message exists and only its contents may be defaulted.
        return IpcTest::unitsText(name) + " " + list(original->GetArgumentList());
    }

    std::vector<std::string> reports;
    // Some count declares more elements than the bytes left after it could hold.
    bool countBeyondBody = false;

private:
    bool fixed(std::size_t width)
    {
        // The position moves on even when the field does not fit; that is what makes every later
        // field fail as well.
        const bool inside = m_pos + width <= m_kept;
        m_pos += width;
        if (!inside)
            reports.push_back(nativeType);
        return inside;
    }

    // Clamped at zero, since m_pos can run past m_kept.
    std::size_t remaining() const { return m_pos < m_kept ? m_kept - m_pos : 0; }

    void noteCount(std::size_t count, std::size_t smallestEntry)
    {
        // smallestEntry is the fewest bytes one entry can take. For a list element that is its
        // 4-byte tag. For a dictionary entry it is 12 bytes: the key tag, the key length and the
        // value tag. For example, 3 dictionary entries with 30 bytes left need 36, so the flag is
        // set.
        if (count * smallestEntry > remaining())
            countBeyondBody = true;
    }

    std::u16string text(const std::u16string& original)
    {
        // A cut length field reports nativeType and gives empty text. Text bytes that run past the
        // cut give empty text with no report, matching the "string length far beyond the body"
        // case.
        if (!fixed(4) || original.empty())
            return {};
        const std::size_t length = original.size() * 2;
        const bool inside = m_pos + length <= m_kept;
        m_pos += length;
        return inside ? original : std::u16string();
    }

    std::string element(const CefRefPtr<CefValue>& original) { return fixed(4) ? payload(original) : "null"; }

    std::string payload(const CefRefPtr<CefValue>& original)
    {
        switch (original->GetType()) {
        case VTYPE_BOOL:
            // A missing bool byte reads as true, as in the "bool byte missing" case.
            return fixed(1) ? describe(original) : "bool:true";
        case VTYPE_INT:
            return fixed(4) ? describe(original) : "int:0";
        case VTYPE_DOUBLE:
            return fixed(8) ? describe(original) : IpcTest::doubleText(0.0);
        case VTYPE_STRING:
            return "string:" + IpcTest::unitsText(text(original->GetString().ToString16()));
        case VTYPE_BINARY: {
            const std::size_t size = original->GetBinary()->GetSize();
            // A zero size is null even when the length fits, because the decoder turns empty
            // binaries into null.
            if (!fixed(4) || size == 0)
                return "null";
            const bool inside = m_pos + size <= m_kept;
            m_pos += size;
            return inside ? describe(original) : "null";
        }
        case VTYPE_DICTIONARY:
            return dictionary(original->GetDictionary());
        case VTYPE_LIST:
            return list(original->GetList());
        // Null and invalid values are a tag with no payload, and both read back as null.
        default:
            return "null";
        }
    }

    std::string list(const CefRefPtr<CefListValue>& original)
    {
        // A cut count reads as zero, so no element of the list is walked.
        const std::size_t count = fixed(4) ? original->GetSize() : 0;
        noteCount(count, 4);
        std::string result = "[";
        for (std::size_t i = 0; i < count; ++i)
            result += (i ? ", " : "") + element(original->GetValue(i));
        return result + "]";
    }

    std::string dictionary(const CefRefPtr<CefDictionaryValue>& original)
    {
        CefDictionaryValue::KeyList keys;
        original->GetKeys(keys);
        const std::size_t count = fixed(4) ? keys.size() : 0;
        noteCount(count, 12);
        // Keyed by the decoded key, so the text comes out sorted. Keys cut to empty text collapse
        // into one "" entry that keeps the last value, as a decoder writing into a dictionary
        // would.
        std::map<std::u16string, std::string> entries;
        for (std::size_t i = 0; i < count; ++i) {
            // A missing key tag reports nativeType from fixed and then dictKey, and the entry is
            // skipped without consuming anything more.
            if (!fixed(4)) {
                reports.push_back(dictKey);
                continue;
            }
            const std::u16string key = text(keys[i].ToString16());
            entries[key] = element(original->GetValue(keys[i]));
        }
        std::string result = "{";
        for (auto it = entries.begin(); it != entries.end(); ++it)
            result += (it == entries.begin() ? "" : ", ") + IpcTest::unitsText(it->first) + ": " + it->second;
        return result + "}";
    }

    // The number of body bytes the decoder is given.
    std::size_t m_kept;
    // The position the decoder would have reached; it may exceed m_kept.
    std::size_t m_pos = 0;
};

TEST_F(SerializationTest, BodyCutAtEveryOffsetDecodesItsPrefixWithDefaultsForTheRest)
{
    const CefRefPtr<CefProcessMessage> original = richMessage();
    const Bytes full = encode(original);
    // The 250-byte blob alone makes the body larger than this; a smaller body means richMessage no
    // longer holds it.
    ASSERT_GT(full.size(), 300u);

    // Every prefix length from zero up to and including the full size.
    for (std::size_t kept = 0; kept <= full.size(); ++kept) {
        SCOPED_TRACE("cut after " + std::to_string(kept) + " of " + std::to_string(full.size()) + " bytes");
        logs->clear();
        // A new vector of exactly kept bytes, so the decoder cannot read past the cut.
        const CefRefPtr<CefProcessMessage> decoded = decode(Bytes(full.begin(), full.begin() + kept));
        CutExpectation expected(kept);
        const std::string expectedText = expected.message(original);
        const std::vector<std::string> seen = reports();

        // A count the remaining bytes cannot hold may refuse the whole body instead.
        if (!decoded && expected.countBeyondBody && seen == std::vector<std::string>{countTooLarge})
            continue;
        EXPECT_EQ(describe(decoded), expectedText);
        EXPECT_EQ(seen, expected.reports);
    }
    // The uncut body must round-trip, which keeps the loop's last case honest.
    EXPECT_EQ(describe(decode(full)), describe(original));
}

TEST_F(SerializationTest, CorruptingAnySingleByteNeverBreaksDecoding)
{
    const Bytes full = encode(richMessage());
    for (std::size_t offset = 0; offset < full.size(); ++offset) {
        // Values chosen to hit zero, a small tag value, both sides of the sign bit of a byte, and
        // all bits set.
        for (const std::uint8_t replacement : {0x00, 0x07, 0x7F, 0x80, 0xFF}) {
            Bytes corrupt = full;
            corrupt[offset] = replacement;
            const CefRefPtr<CefProcessMessage> decoded = decode(corrupt);
            // A refused body is acceptable. Only a body that does decode is checked further.
            if (!decoded)
                continue;
            // Whatever decodes is a well-formed message: it encodes and decodes to itself.
            EXPECT_EQ(describe(decode(encode(decoded))), describe(decoded))
                << "byte " << offset << " set to " << int(replacement);
        }
    }
}

// ---- Limits on nesting and counts

CefRefPtr<CefProcessMessage> nestedMessage(int levels, bool dictionaries)
{
    // Starts from int 7 and wraps it levels times; with levels 0 the argument is the bare int.
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetInt(7);
    for (int i = 0; i < levels; ++i) {
        CefRefPtr<CefValue> outer = CefValue::Create();
        if (dictionaries) {
            CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
            dictionary->SetValue(u"x", value);
            outer->SetDictionary(dictionary);
        } else {
            CefRefPtr<CefListValue> list = CefListValue::Create();
            list->SetValue(0, value);
            outer->SetList(list);
        }
        value = outer;
    }
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"deep");
    message->GetArgumentList()->SetValue(0, value);
    return message;
}

TEST_F(SerializationTest, NestingUpToTheLimitDecodesAndOneLevelMoreIsRefused)
{
    // The argument list is the first level of the body's nesting.
    for (const bool dictionaries : {false, true}) {
        // Lists and dictionaries each count one level of nesting.
        SCOPED_TRACE(dictionaries ? "dictionaries" : "lists");
        logs->clear();
        // maxDepth-1 nested containers plus the argument list make exactly maxDepth levels; one
        // more container makes maxDepth+1 levels and is refused.
        const CefRefPtr<CefProcessMessage> deepest = nestedMessage(maxDepth - 1, dictionaries);
        EXPECT_EQ(describe(decode(encode(deepest))), describe(deepest));
        EXPECT_TRUE(reports().empty());

        const CefRefPtr<CefProcessMessage> tooDeepMessage = nestedMessage(maxDepth, dictionaries);
        EXPECT_FALSE(decode(encode(tooDeepMessage)));
        // Exactly one report, so the refusal happens once, at the first level over the limit.
        EXPECT_EQ(reports(), std::vector<std::string>{tooDeep});
        expectAllReportsAreErrors();
    }
}

TEST_F(SerializationTest, HostileNestingIsRefusedWithoutExhaustingTheStack)
{
    Body body = Body::message(u"deep");
    // Each pass writes a one-element count and a list tag, giving a million nested lists in about
    // 8 MB; the final count of zero closes the innermost one.
    for (int i = 0; i < 1000000; ++i)
        body.u32(1).u32(8);
    body.u32(0);

    EXPECT_FALSE(decode(body.bytes));
    // The test passes only if the decoder refuses this body with a single report and no crash.
    EXPECT_EQ(reports(), std::vector<std::string>{tooDeep});
}

TEST_F(SerializationTest, CountsTheRemainingBytesCannotHoldRefuseTheBody)
{
    const auto ab = [] { return Body::message(u"ab"); };
    // The count says 1000 elements, but only 100 null tags follow, which is 400 bytes, and even
    // 1000 bare tags would need 4000.
    Body hundredNulls = ab().u32(1000);
    for (int i = 0; i < 100; ++i)
        hundredNulls.u32(1);
    // The huge entry count is followed by only 20 bytes, far less than 12 bytes per entry.
    Body dictionaryJunk = ab().u32(1).u32(7).u32(0x10000000);
    for (int i = 0; i < 5; ++i)
        dictionaryJunk.u32(0);
    // A count that cannot fit refuses the whole body, even when good elements come before it, as
    // in the last case.
    const CorruptCase cases[] = {
        {"largest argument count, nothing after it", ab().u32(0x7FFFFFFF).bytes, noMessage, {countTooLarge}},
        {"a thousand elements in four hundred bytes", hundredNulls.bytes, noMessage, {countTooLarge}},
        {"nested dictionary count", dictionaryJunk.bytes, noMessage, {countTooLarge}},
        {"nested list after a good element", ab().u32(2).u32(3).u32(5).u32(8).u32(0x7FFFFFFF).bytes, noMessage,
            {countTooLarge}},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        EXPECT_EQ(describe(decode(c.body)), c.decoded);
        EXPECT_EQ(reports(), c.reports);
        expectAllReportsAreErrors();
    }
}

TEST_F(SerializationTest, CountsThatExactlyFillTheBodyDecode)
{
    // Three null tags take exactly the 12 bytes left after the count; the count check must allow
    // equality.
    Body nulls = Body::message(u"ab").u32(3);
    for (int i = 0; i < 3; ++i)
        nulls.u32(1);
    EXPECT_EQ(describe(decode(nulls.bytes)), "\"ab\" [null, null, null]");

    // Two entries of 14 bytes each: a key tag, a length of 2, 'a' as 2 bytes and a null tag. The
    // check needs 2 × 12 = 24 of the 28 bytes left, so the body is accepted.
    const Bytes entries = Body::message(u"ab").u32(1).u32(7).u32(2).key(u"a").u32(1).key(u"b").u32(1).bytes;
    EXPECT_EQ(describe(decode(entries)), "\"ab\" [{\"a\": null, \"b\": null}]");
    EXPECT_TRUE(reports().empty());
}

TEST_F(SerializationTest, LargestLegitimateTextTravels)
{
    // A library page's id list for 100,000 tracks is one text of about 11 million code units.
    std::u16string ids(11 * 1000 * 1000, u'7');
    // A comma every 37 units, so the text is not one repeated unit.
    for (std::size_t i = 0; i < ids.size(); i += 37)
        ids[i] = u',';
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(u"page_ids");
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(u"ids", ids);
    message->GetArgumentList()->SetDictionary(0, body);

    const Bytes encoded = encode(message);
    // Name: tag, length, 16 bytes; list tag and count; dictionary tag and count; key: tag, length, 6 bytes;
    // the value's tag and length, then the text.
    ASSERT_EQ(encoded.size(), (4 + 4 + 16) + (4 + 4) + (4 + 4) + (4 + 4 + 6) + (4 + 4) + ids.size() * 2);
    const CefRefPtr<CefProcessMessage> decoded = decode(encoded);

    ASSERT_TRUE(decoded);
    // The whole 11-million-unit text must come back unchanged, and with no report.
    EXPECT_EQ(decoded->GetArgumentList()->GetDictionary(0)->GetString(u"ids").ToString16(), ids);
    EXPECT_TRUE(reports().empty());
}

} // namespace
