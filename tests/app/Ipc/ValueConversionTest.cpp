/*
 * Tests the converters between Qt variant maps and lists and CEF dictionaries and lists, in both
 * directions. Small helpers wrap each converter with a fresh target, so a test can go from Qt to
 * CEF and back in one expression. The fixture starts capturing logs before each test, so every
 * test can compare the converters' error reports. The cases cover wide numbers carried as binaries
 * with a header, plain types, text, unsupported types that are left out or nulled, nested
 * containers, and converters given targets that are already filled or null. Tests that check
 * reports more than once clear the captured log between phases.
 */
#include "app/Ipc/ValueConversion.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "app/Ipc/ValueText.h"

namespace {

using namespace Kelvra::Ipc;
using Bytes = std::vector<std::uint8_t>;
using IpcTest::describe;

// Event names the converters log. reports() joins each one with the entry's type field, so
// expectations read as the event followed by a type name or number.
const std::string unsupportedQt = "UnsupportedQtToCefDictionaryValueConversion";
const std::string unsupportedCef = "UnsupportedCefDictionaryValueToQtConversion";
const std::string invalidHeader = "InvalidCefBinaryValueHeader";

Bytes bytesOf(const CefRefPtr<CefBinaryValue>& binary)
{
    // A null binary gives an empty vector instead of being dereferenced, and GetData is skipped
    // when the size is zero.
    Bytes bytes(binary ? binary->GetSize() : 0);
    if (!bytes.empty())
        binary->GetData(bytes.data(), bytes.size(), 0);
    return bytes;
}

// Wraps raw bytes as a CEF binary, so tests can feed the CEF-to-Qt converters input the Qt side
// would never produce, such as truncated or foreign headers.
CefRefPtr<CefBinaryValue> valueConversionBinaryOf(const Bytes& bytes)
{
    return CefBinaryValue::Create(bytes.data(), bytes.size());
}

// Each toCef and toQt helper starts from an empty container, so a result shows only what the
// converter wrote. ConvertersFillWhatTheyAreGiven calls the converters directly to see what
// happens with non-empty targets.
CefRefPtr<CefDictionaryValue> toCef(const QVariantMap& map)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    QtVariantMapToCefDictionaryValue(map, dictionary);
    return dictionary;
}

CefRefPtr<CefListValue> toCef(const QVariantList& list)
{
    CefRefPtr<CefListValue> values = CefListValue::Create();
    QtVariantListToCefValueList(list, values);
    return values;
}

QVariantMap toQt(const CefRefPtr<CefDictionaryValue>& dictionary)
{
    QVariantMap map;
    CefDictionaryValueToQtVariantMap(dictionary, map);
    return map;
}

QVariantList toQt(const CefRefPtr<CefListValue>& values)
{
    QVariantList list;
    CefValueListToQtVariantList(values, list);
    return list;
}

// Type and value, so that a value arriving with the right number but the wrong type shows.
std::string typed(const QVariant& value)
{
    // An invalid variant has no type name to print, so it gets its own marker instead of falling
    // through to typeName().
    if (!value.isValid())
        return "<invalid>";
    QString text;
    // Lists and maps recurse, so the types of nested elements appear as well. QVariantMap iterates
    // in key order, so two equal maps give identical strings. For example, a list {1, 2.5} prints
    // its type name followed by "(int 1, double 2.5)".
    if (value.userType() == QMetaType::QVariantList) {
        QStringList parts;
        for (const QVariant& element : value.toList())
            parts << QString::fromStdString(typed(element));
        text = "(" + parts.join(", ") + ")";
    } else if (value.userType() == QMetaType::QVariantMap) {
        QStringList parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts << it.key() + ": " + QString::fromStdString(typed(it.value()));
        text = "{" + parts.join(", ") + "}";
    } else {
        text = value.toString();
    }
    return std::string(value.typeName()) + " " + text.toStdString();
}

class ValueConversionTest : public ::testing::Test {
protected:
    // Capture starts fresh in every test, so reports from an earlier test cannot leak into this
    // one.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // The reports of the converters, as "event type".
    std::vector<std::string> reports() const
    {
        std::vector<std::string> found;
        // Only the ProcessMessageUtil category counts, and every entry there must be at error
        // level. An entry without a type field still shows up as "<no type field>", so a malformed
        // report fails the comparison instead of being skipped.
        for (const TestSupport::LogEntry& entry : logs->inCategory("ProcessMessageUtil")) {
            EXPECT_EQ(entry.level, 'E') << entry.line;
            const auto type = entry.fields.find("type");
            found.push_back(entry.event + " " + (type == entry.fields.end() ? "<no type field>" : type->second));
        }
        return found;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- Numbers CEF cannot hold travel as binary values with a type header

struct NumericCase {
    const char* name;
    QVariant value;
    // Expected binary payload, written in the spaced uppercase hex that IpcTest::hex produces.
    std::string bytes;
    // typed() of the value after the round trip. For ulong this differs from the input type,
    // because ulong comes back as uint.
    std::string back;
};

TEST_F(ValueConversionTest, UnsignedAnd64BitNumbersTravelAsHeaderedBinaryValuesBothWays)
{
    // Each value goes through both a dictionary and a list, since the map and list converters are
    // separate entry points. The extremes of each type are included to show that the full range
    // and the sign survive.
    const NumericCase cases[] = {
        {"uint", QVariant(uint(4000000000u)), "AA AA AA AA 00 28 6B EE", "uint 4000000000"},
        {"uint zero", QVariant(uint(0)), "AA AA AA AA 00 00 00 00", "uint 0"},
        {"qulonglong 2^63 + 1", QVariant(qulonglong(9223372036854775809ull)), "BB BB BB BB 01 00 00 00 00 00 00 80",
            "qulonglong 9223372036854775809"},
        {"largest qulonglong", QVariant(std::numeric_limits<qulonglong>::max()), "BB BB BB BB FF FF FF FF FF FF FF FF",
            "qulonglong 18446744073709551615"},
        {"qlonglong -5", QVariant(qlonglong(-5)), "CC CC CC CC FB FF FF FF FF FF FF FF", "qlonglong -5"},
        {"smallest qlonglong", QVariant(std::numeric_limits<qlonglong>::min()), "CC CC CC CC 00 00 00 00 00 00 00 80",
            "qlonglong -9223372036854775808"},
        {"ulong travels as uint", QVariant::fromValue<ulong>(7ul), "AA AA AA AA 07 00 00 00", "uint 7"},
    };
    for (const NumericCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CefRefPtr<CefDictionaryValue> dictionary = toCef(QVariantMap{{"n", c.value}});
        // ASSERT, because reading a non-binary entry with GetBinary would make the byte comparison
        // meaningless.
        ASSERT_EQ(dictionary->GetType(u"n"), VTYPE_BINARY);
        EXPECT_EQ(IpcTest::hex(bytesOf(dictionary->GetBinary(u"n"))), c.bytes);
        EXPECT_EQ(typed(toQt(dictionary).value("n")), c.back);

        const CefRefPtr<CefListValue> list = toCef(QVariantList{c.value});
        ASSERT_EQ(list->GetType(0), VTYPE_BINARY);
        EXPECT_EQ(IpcTest::hex(bytesOf(list->GetBinary(0))), c.bytes);
        const QVariantList back = toQt(list);
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(typed(back[0]), c.back);
    }
    // Wide numbers that are valid must convert without any report.
    EXPECT_TRUE(reports().empty());
}

TEST_F(ValueConversionTest, MapOfTheThreeWideNumbersSurvivesTheRoundTripWithTypesIntact)
{
    const QVariantMap original{
        {"u", uint(4000000000u)}, {"ull", qulonglong(9223372036854775809ull)}, {"ll", qlonglong(-5)}};

    const CefRefPtr<CefDictionaryValue> dictionary = toCef(original);
    // A four-byte header followed by the payload: four bytes for uint and eight for the 64-bit
    // types.
    EXPECT_EQ(bytesOf(dictionary->GetBinary(u"u")).size(), 8u);
    EXPECT_EQ(bytesOf(dictionary->GetBinary(u"ull")).size(), 12u);
    EXPECT_EQ(bytesOf(dictionary->GetBinary(u"ll")).size(), 12u);
    const QVariantMap back = toQt(dictionary);

    // QVariant equality compares numbers by value, so the userType checks that follow pin down the
    // exact type of each entry.
    EXPECT_EQ(back, original);
    EXPECT_EQ(back.value("u").userType(), QMetaType::UInt);
    EXPECT_EQ(back.value("ull").userType(), QMetaType::ULongLong);
    EXPECT_EQ(back.value("ll").userType(), QMetaType::LongLong);
    EXPECT_TRUE(reports().empty());
}

struct HeaderCase {
    const char* name;
    Bytes bytes;
    std::string back; // empty: dropped
    std::string reported; // empty: no report
};

TEST_F(ValueConversionTest, BinaryValuesAreReadByTheirHeaderAndUnknownOrShortOnesAreDropped)
{
    // Payloads that are too short, unknown headers and another component's stored bytes are all
    // dropped, each with one InvalidCefBinaryValueHeader report whose type field is the number the
    // expectation lists. Bytes after a complete payload are ignored, and the value is read without
    // a report.
    const HeaderCase cases[] = {
        {"header alone", {0xAA, 0xAA, 0xAA, 0xAA}, "", invalidHeader + " 2863311530"},
        {"uint one byte short", {0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3}, "", invalidHeader + " 2863311530"},
        {"qulonglong one byte short", {0xBB, 0xBB, 0xBB, 0xBB, 1, 2, 3, 4, 5, 6, 7}, "", invalidHeader + " 3149642683"},
        {"qlonglong one byte short", {0xCC, 0xCC, 0xCC, 0xCC, 1, 2, 3, 4, 5, 6, 7}, "", invalidHeader + " 3435973836"},
        {"unknown header", {0x04, 0x03, 0x02, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, "", invalidHeader + " 16909060"},
        {"stored bytes of another component", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "",
            invalidHeader + " 1196314761"},
        {"uint with bytes after it", {0xAA, 0xAA, 0xAA, 0xAA, 0x2A, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
            "uint 42", ""},
        {"qlonglong with bytes after it",
            {0xCC, 0xCC, 0xCC, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, "qlonglong -1", ""},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> expectedReports
            = c.reported.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reported};

        logs->clear();
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        dictionary->SetBinary(u"b", valueConversionBinaryOf(c.bytes));
        // A later entry shows that dropping one value does not stop the rest from converting.
        dictionary->SetInt(u"next", 1);
        const QVariantMap map = toQt(dictionary);
        EXPECT_EQ(map.contains("b"), !c.back.empty());
        if (!c.back.empty()) {
            EXPECT_EQ(typed(map.value("b")), c.back);
        }
        EXPECT_EQ(map.value("next"), QVariant(1));
        EXPECT_EQ(reports(), expectedReports);

        logs->clear();
        CefRefPtr<CefListValue> list = CefListValue::Create();
        list->SetBinary(0, valueConversionBinaryOf(c.bytes));
        list->SetInt(1, 1);
        const QVariantList values = toQt(list);
        // A dropped binary leaves no placeholder, so the list is one element shorter. The trailing
        // int is therefore checked through back() instead of a fixed index.
        ASSERT_EQ(values.size(), c.back.empty() ? 1 : 2);
        if (!c.back.empty()) {
            EXPECT_EQ(typed(values[0]), c.back);
        }
        EXPECT_EQ(values.back(), QVariant(1));
        EXPECT_EQ(reports(), expectedReports);
    }
}

TEST_F(ValueConversionTest, BinaryShorterThanAHeaderIsDroppedWithAReport)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    // Two bytes are fewer than the four-byte header. withEvent finds the report by event alone,
    // and the category check confirms where it was filed.
    dictionary->SetBinary(u"b", valueConversionBinaryOf({0xAA, 0xAA}));

    EXPECT_TRUE(toQt(dictionary).isEmpty());
    const std::vector<TestSupport::LogEntry> found = logs->withEvent(invalidHeader);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].category, "ProcessMessageUtil");
}

// ---- The other supported types

struct PlainCase {
    const char* name;
    QVariant value;
    std::string cef;
    std::string back;
};

TEST_F(ValueConversionTest, SupportedTypesMapToTheirCefValuesAndBack)
{
    // long narrows to int. The double's CEF form comes from IpcTest::doubleText instead of a
    // literal. A null QString and an empty QString both become an empty CEF string and come back
    // as an empty QString. The text case's CEF form shows UTF-16 escapes, with the character
    // outside the BMP as a surrogate pair.
    const PlainCase cases[] = {
        {"true", true, "bool:true", "bool true"},
        {"false", false, "bool:false", "bool false"},
        {"int", -7, "int:-7", "int -7"},
        {"long becomes int", QVariant::fromValue<long>(-9l), "int:-9", "int -9"},
        {"double", 0.1, IpcTest::doubleText(0.1), "double 0.1"},
        {"text", QString::fromUtf16(u"h\u00e9llo \U0001D11E"), "string:\"h\\u00e9llo \\ud834\\udd1e\"",
            "QString h\u00e9llo \U0001D11E"},
        {"empty text", QString(""), "string:\"\"", "QString "},
        {"null text", QString(), "string:\"\"", "QString "},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CefRefPtr<CefDictionaryValue> dictionary = toCef(QVariantMap{{"k", c.value}});
        EXPECT_EQ(describe(dictionary->GetValue(u"k")), c.cef);
        EXPECT_EQ(typed(toQt(dictionary).value("k")), c.back);

        const CefRefPtr<CefListValue> list = toCef(QVariantList{c.value});
        EXPECT_EQ(describe(list->GetValue(0)), c.cef);
        const QVariantList back = toQt(list);
        ASSERT_EQ(back.size(), 1);
        EXPECT_EQ(typed(back[0]), c.back);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(ValueConversionTest, KeysAndTextKeepEveryCodeUnit)
{
    const QString key = QString::fromUtf16(u"\u043a\u043b\u044e\u0447 \U0001F3B5");
    // Dictionaries copy text unit for unit, an unpaired surrogate included.
    const QString unpaired = QString::fromUtf16(u"a\xD800z", 3);
    const QString text = QString::fromUtf16(u"caf\u00e9 \U0001D11E \u65e5\u672c");

    const CefRefPtr<CefDictionaryValue> dictionary = toCef(QVariantMap{{key, text}, {"raw", unpaired}});
    // Looking the key up by its UTF-16 form shows that the Cyrillic letters and the surrogate pair
    // of the emoji were stored as they are.
    EXPECT_TRUE(dictionary->HasKey(key.toStdU16String()));
    EXPECT_EQ(dictionary->GetString(u"raw").ToString16(), unpaired.toStdU16String());
    const QVariantMap back = toQt(dictionary);
    EXPECT_EQ(back.value(key).toString(), text);
    EXPECT_EQ(back.value("raw").toString(), unpaired);

    // Lists carry text through UTF-8 on the way back; valid text arrives unchanged.
    const QVariantList list = toQt(toCef(QVariantList{text, key}));
    // The list round trip uses only valid text; the unpaired surrogate is checked through the
    // dictionary alone.
    EXPECT_EQ(list, (QVariantList{text, key}));
    EXPECT_TRUE(reports().empty());
}

// ---- Types that do not travel

struct UnsupportedCase {
    const char* name;
    QVariant value;
    std::string typeName;
};

TEST_F(ValueConversionTest, UnsupportedQtTypesAreLeftOutAndReportedWithTheirTypeName)
{
    // An invalid variant reports an empty type name, so its expected report ends in a space.
    // float, short and QChar are not widened into a supported type; each is rejected under its own
    // name.
    const UnsupportedCase cases[] = {
        {"invalid", QVariant(), ""},
        {"float", QVariant(1.5f), "float"},
        {"byte array", QVariant(QByteArray("\x01\x02", 2)), "QByteArray"},
        {"date and time", QVariant(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)), "QDateTime"},
        {"hash", QVariant(QVariantHash{{"a", 1}}), "QVariantHash"},
        {"url", QVariant(QUrl("https://example.invalid/")), "QUrl"},
        {"char", QVariant(QChar('x')), "QChar"},
        {"short", QVariant::fromValue<short>(3), "short"},
    };
    for (const UnsupportedCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const CefRefPtr<CefDictionaryValue> dictionary = toCef(QVariantMap{{"bad", c.value}, {"good", 2}});
        // Only the supported neighbour remains, so one unsupported value does not spoil the rest
        // of the map.
        EXPECT_EQ(describe(dictionary), "{\"good\": int:2}");
        EXPECT_EQ(reports(), std::vector<std::string>{unsupportedQt + " " + c.typeName});

        // In a list the element's place stays, holding null.
        logs->clear();
        const CefRefPtr<CefListValue> list = toCef(QVariantList{1, c.value, 3});
        EXPECT_EQ(describe(list), "[int:1, null, int:3]");
        EXPECT_EQ(reports(), std::vector<std::string>{unsupportedQt + " " + c.typeName});
    }
}

TEST_F(ValueConversionTest, DoubleTravelsButFloatDoesNot)
{
    // 2.25 is exact in both float and double, so only the type decides whether the value travels.
    const QVariantMap back = toQt(toCef(QVariantMap{{"d", 2.25}, {"f", 2.25f}}));

    EXPECT_EQ(typed(back.value("d")), "double 2.25");
    EXPECT_FALSE(back.contains("f"));
    EXPECT_EQ(reports(), std::vector<std::string>{unsupportedQt + " float"});
}

TEST_F(ValueConversionTest, StringListTravelsAsAMapValueButNotInsideAList)
{
    const QStringList strings{"a", "b"};

    const CefRefPtr<CefDictionaryValue> dictionary = toCef(QVariantMap{{"names", strings}});
    EXPECT_EQ(describe(dictionary), "{\"names\": [string:\"a\", string:\"b\"]}");
    const QVariant names = toQt(dictionary).value("names");
    // A QStringList map value comes back as a QVariantList of strings, not as a QStringList.
    EXPECT_EQ(names.userType(), QMetaType::QVariantList);
    EXPECT_EQ(names, QVariant(QVariantList{"a", "b"}));
    EXPECT_TRUE(reports().empty());

    // Inside a list: null on the way out, dropped on the way back, one report each way.
    const CefRefPtr<CefListValue> list = toCef(QVariantList{QVariant(strings), "after"});
    EXPECT_EQ(describe(list), "[null, string:\"after\"]");
    EXPECT_EQ(toQt(list), (QVariantList{"after"}));
    // The outward report comes first and names the Qt type. The inward one comes second and
    // carries the CEF null's type number.
    EXPECT_EQ(reports(), (std::vector<std::string>{unsupportedQt + " QStringList", unsupportedCef + " 1"}));
}

TEST_F(ValueConversionTest, NullAndInvalidCefValuesAreDroppedWithTheirTypeNumber)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    list->SetInt(0, 1);
    list->SetNull(1);
    list->SetInt(2, 3);
    // The explicit null in the middle is dropped rather than kept, so the list closes up to two
    // elements.
    EXPECT_EQ(toQt(list), (QVariantList{1, 3}));
    EXPECT_EQ(reports(), std::vector<std::string>{unsupportedCef + " 1"});

    logs->clear();
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetNull(u"a");
    // A CefValue created with nothing set carries a different type number from an explicit null,
    // as the second report shows. Both are dropped, and the reports follow the key order a, then
    // b.
    dictionary->SetValue(u"b", CefValue::Create());
    dictionary->SetBool(u"c", true);
    EXPECT_EQ(toQt(dictionary), (QVariantMap{{"c", true}}));
    EXPECT_EQ(reports(), (std::vector<std::string>{unsupportedCef + " 1", unsupportedCef + " 0"}));
}

// ---- Nesting and the containers themselves

TEST_F(ValueConversionTest, NestedMapInsideAListInsideAMapConvertsBothWays)
{
    // The uint above int range exercises the binary encoding inside nesting. The empty list and
    // empty map show that empty containers keep their own types.
    const QVariantMap inner{{"id", uint(3000000000u)}, {"title", "x"}, {"tags", QVariantList{1, 2.5}}};
    const QVariantMap original{{"items", QVariantList{inner, QVariantList{}, QVariantMap{}}}, {"n", 1}};

    const CefRefPtr<CefDictionaryValue> dictionary = toCef(original);
    ASSERT_EQ(dictionary->GetType(u"items"), VTYPE_LIST);
    const CefRefPtr<CefListValue> items = dictionary->GetList(u"items");
    ASSERT_EQ(items->GetSize(), 3u);
    ASSERT_EQ(items->GetType(0), VTYPE_DICTIONARY);
    EXPECT_EQ(items->GetDictionary(0)->GetType(u"id"), VTYPE_BINARY);
    EXPECT_EQ(items->GetDictionary(0)->GetString(u"title").ToString16(), u"x");
    EXPECT_EQ(describe(items->GetDictionary(0)->GetList(u"tags")), "[int:1, " + IpcTest::doubleText(2.5) + "]");
    EXPECT_EQ(items->GetType(1), VTYPE_LIST);
    EXPECT_EQ(items->GetType(2), VTYPE_DICTIONARY);

    const QVariantMap back = toQt(dictionary);
    // typed() is compared instead of using ==, so the numeric types of nested values must match as
    // well.
    EXPECT_EQ(typed(back), typed(original));
    EXPECT_TRUE(reports().empty());
}

TEST_F(ValueConversionTest, ConvertersFillWhatTheyAreGiven)
{
    // A CEF list takes exactly the Qt list's size, shrinking one that held more.
    CefRefPtr<CefListValue> values = CefListValue::Create();
    values->SetSize(5);
    // The preset size of five is cut to the Qt list's two elements, not merely overwritten at the
    // front.
    QtVariantListToCefValueList(QVariantList{1, 2}, values);
    EXPECT_EQ(describe(values), "[int:1, int:2]");

    // A Qt list is appended to.
    QVariantList list{"before"};
    // The converted values are appended after the existing element, not replacing it.
    CefValueListToQtVariantList(values, list);
    EXPECT_EQ(list, (QVariantList{"before", 1, 2}));

    // A Qt map gains the dictionary's keys and keeps its own.
    QVariantMap map{{"own", true}, {"shared", 0}};
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetInt(u"shared", 5);
    dictionary->SetInt(u"new", 6);
    // The shared key takes the dictionary's value, and the map's own entry is kept.
    CefDictionaryValueToQtVariantMap(dictionary, map);
    EXPECT_EQ(map, (QVariantMap{{"own", true}, {"shared", 5}, {"new", 6}}));
}

TEST_F(ValueConversionTest, EmptyCefSideIsLeftAlone)
{
    // Given null CEF targets, the Qt-to-CEF converters return without effect. Given null sources,
    // the CEF-to-Qt converters leave the Qt targets unchanged, and no call files a report.
    QtVariantMapToCefDictionaryValue(QVariantMap{{"a", 1}}, nullptr);
    QtVariantListToCefValueList(QVariantList{1}, nullptr);
    QVariantMap map{{"kept", 1}};
    CefDictionaryValueToQtVariantMap(nullptr, map);
    QVariantList list{"kept"};
    CefValueListToQtVariantList(nullptr, list);

    EXPECT_EQ(map, (QVariantMap{{"kept", 1}}));
    EXPECT_EQ(list, (QVariantList{"kept"}));
    EXPECT_TRUE(reports().empty());
}

} // namespace
