/*
 * Checks the bridge's value conversion in both directions, Qt variants to CEF script values and
 * back, including which inputs yield log records instead of values. Each test builds a table of
 * cases, converts each value, and compares a text rendering made by the two describe overloads, so
 * containers are compared element by element and in order. The fixture starts log capture before
 * every test, and reportedTypes reads the converter's records. Every case therefore checks either
 * that the converter stayed silent or the exact list of type names it reported. Most loops clear
 * the captured records per case, so each expectation sees only its own conversion.
 */
#include "bridge/JSBridgeTypeConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QBitArray>
#include <QByteArray>
#include <QChar>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QRegExp>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QUrl>
#include <QVariant>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include "support/LogCapture.h"
#include "support/RenderPage.h"

// A type the converter has no rule for.
struct ConverterOpaque {
    int value = 0;
};
// Registering the struct lets QVariant::fromValue hold it, and the tests expect the converter to
// find no rule for it.
Q_DECLARE_METATYPE(ConverterOpaque)

namespace {

// Only records under this category are read by the checks; records in other categories do not
// affect them.
constexpr const char* converterCategory = "JSBridgeTypeConverter";

// Seventeen significant digits are enough to round-trip any double, so values such as
// 9007199254740992 or 1.8446744073709552e+19 compare exactly. NaN and the infinities get fixed
// words, so the text does not depend on how the C library spells them.
std::string number(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // "%.17g" writes at most a sign, 17 digits, a point and an exponent, well under 40 characters.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// A script value as text: its kind and value, containers with their elements in order.
std::string describe(CefRefPtr<CefV8Value> value)
{
    // A null reference is what the converter returns for an unsupported Qt value, and it prints
    // differently from a script undefined.
    if (!value)
        return "<empty>";
    if (value->IsUndefined())
        return "undefined";
    if (value->IsNull())
        return "null";
    if (value->IsBool())
        return value->GetBoolValue() ? "bool true" : "bool false";
    if (value->IsString())
        return "string \"" + value->GetStringValue().ToString() + "\"";
    // A date prints as whole seconds since the epoch plus its millisecond field, so a conversion
    // that drops milliseconds shows up as ".000".
    if (value->IsDate()) {
        const CefTime time = value->GetDateValue();
        // ".%03d" of a millisecond in 0..999 needs five characters with the terminator, so eight
        // is enough.
        char millis[8];
        std::snprintf(millis, sizeof millis, ".%03d", time.millisecond);
        return "date " + std::to_string(static_cast<long long>(time.GetTimeT())) + millis;
    }
    // Arrays and functions are tested before the general object case so that each gets its own
    // rendering rather than the key listing.
    if (value->IsArray()) {
        std::string text = "[";
        for (int i = 0; i < value->GetArrayLength(); ++i)
            text += (i ? ", " : "") + describe(value->GetValue(i));
        return text + "]";
    }
    if (value->IsFunction())
        return "function";
    // Keys print in the order GetKeys returns them, so the expected strings also fix that order.
    if (value->IsObject()) {
        std::vector<CefString> keys;
        value->GetKeys(keys);
        std::string text = "{";
        for (std::size_t i = 0; i < keys.size(); ++i)
            text += (i ? ", " : "") + keys[i].ToString() + ": " + describe(value->GetValue(keys[i]));
        return text + "}";
    }
    // An integral number can pass more than one of these checks, so the first match picks the
    // label: int before uint, then double.
    if (value->IsInt())
        return "int " + std::to_string(value->GetIntValue());
    if (value->IsUInt())
        return "uint " + std::to_string(value->GetUIntValue());
    if (value->IsDouble())
        return "double " + number(value->GetDoubleValue());
    return "<unknown>";
}

// A Qt value as text: its type name and value, containers with their elements in order.
std::string describe(const QVariant& value)
{
    // ConvertFromV8ToQt gives an invalid variant for null, undefined and functions, and that
    // prints as "invalid".
    if (!value.isValid())
        return "invalid";
    // The metatype name becomes the label, for example "QString" or "QVariantList", so
    // expectations also check the exact result type.
    const std::string type = value.typeName();
    // Any type not listed prints as "<other>", so an unexpected result type still fails the
    // comparison and shows its name.
    switch (value.userType()) {
    case QMetaType::Bool:
        return type + (value.toBool() ? " true" : " false");
    case QMetaType::Int:
        return type + " " + std::to_string(value.toInt());
    case QMetaType::UInt:
        return type + " " + std::to_string(value.toUInt());
    case QMetaType::Double:
        return type + " " + number(value.toDouble());
    case QMetaType::QString:
        return type + " \"" + value.toString().toStdString() + "\"";
    case QMetaType::QDateTime:
        // Date-times print as milliseconds since the epoch, so the script-to-Qt date tests can see
        // whether sub-second parts survive.
        return type + " " + std::to_string(value.toDateTime().toMSecsSinceEpoch()) + "ms";
    case QMetaType::QVariantList: {
        std::string text = type + " [";
        const QVariantList list = value.toList();
        for (int i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + describe(list[i]);
        return text + "]";
    }
    case QMetaType::QVariantMap: {
        std::string text = type + " {";
        const QVariantMap map = value.toMap();
        bool first = true;
        // QVariantMap iterates in ascending key order, so the rendering of a map is always sorted
        // by key.
        for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
            text += (first ? "" : ", ") + entry.key().toStdString() + ": " + describe(entry.value());
            first = false;
        }
        return text + "}";
    }
    default:
        return type + " <other>";
    }
}

// QVariant::fromValue stores the value under its own metatype, so long, short, char, float and
// pointers reach the converter as those types rather than as whatever a QVariant constructor
// overload would choose.
template <class T> QVariant variantOf(const T& value)
{
    return QVariant::fromValue(value);
}

class JSBridgeTypeConverterTest : public ::testing::Test {
protected:
    // Capture starts before each test body, so the converter records of that test are all seen.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // The "type" fields of the converter's records with this event, in order; all must be errors.
    std::vector<std::string> reportedTypes(const std::string& event) const
    {
        // Every converter record must have the asked-for event and level 'E', so a record of
        // another kind fails the test even when its type name matches.
        std::vector<std::string> types;
        for (const TestSupport::LogEntry& entry : logs->inCategory(converterCategory)) {
            EXPECT_EQ(entry.event, event) << entry.line;
            EXPECT_EQ(entry.level, 'E') << entry.line;
            // Types are collected in record order with duplicates kept, so two unsupported
            // QByteArray elements must give two entries.
            types.push_back(entry.field("type"));
        }
        return types;
    }

    // CefV8Value objects are created inside the script context this page supplies, so it has to
    // outlive every value a test builds.
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- Qt to script

TEST_F(JSBridgeTypeConverterTest, QtScalarsBecomeScriptPrimitives)
{
    // These are wrapped by QVariant(QMetaType::QVariant, ...) into variants that hold a variant,
    // and the cases expect the inner value to be converted.
    QVariant nested(5);
    QVariant nestedText(QStringLiteral("inside"));
    struct Case {
        const char* scenario;
        QVariant value;
        std::string expected;
    };
    // Worked numbers: qlonglong 2^53+1 = 9007199254740993 has no exact double and arrives as
    // 9007199254740992, and qulonglong 2^64-1 becomes 1.8446744073709552e+19. An unsigned long of
    // 3000000000 is read as a signed 32-bit value: 3000000000 - 4294967296 = -1294967296.
    const Case cases[] = {
        {"bool true", true, "bool true"},
        {"bool false", false, "bool false"},
        {"int", -7, "int -7"},
        {"int minimum", std::numeric_limits<int>::min(), "int -2147483648"},
        {"uint above the int range", 3000000000u, "uint 3000000000"},
        {"qlonglong", Q_INT64_C(-5), "int -5"},
        {"qlonglong above 2^53 loses precision", Q_INT64_C(9007199254740993), "double 9007199254740992"},
        {"qulonglong maximum", Q_UINT64_C(18446744073709551615), "double 1.8446744073709552e+19"},
        {"double", 5.5, "double 5.5"},
        {"QString", QStringLiteral("h\u00e9llo"), "string \"h\u00e9llo\""},
        {"QString outside the basic plane", QString::fromUtf8("\xF0\x9D\x84\x9E"), "string \"\xF0\x9D\x84\x9E\""},
        {"empty QString", QString(), "string \"\""},
        {"long", variantOf<long>(-7), "int -7"},
        {"short", variantOf<short>(-300), "int -300"},
        {"unsigned long", variantOf<unsigned long>(5), "int 5"},
        // Unsigned long is taken as 32 bits with the sign bit: the page sees a negative integer.
        {"unsigned long from 2^31 up", variantOf<unsigned long>(3000000000UL), "int -1294967296"},
        {"unsigned short", variantOf<ushort>(65535), "int 65535"},
        {"float", variantOf<float>(1.5f), "double 1.5"},
        {"variant holding an int", QVariant(QMetaType::QVariant, &nested), "int 5"},
        {"variant holding a string", QVariant(QMetaType::QVariant, &nestedText), "string \"inside\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Records are cleared per case, and no supported scalar may leave one.
        logs->clear();
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromQtToV8(c.value)), c.expected);
        EXPECT_TRUE(logs->inCategory(converterCategory).empty());
    }
}

// The values compare equal as numbers, so only the integer kind and its sign tell the uint rule
// and the unsigned long rule apart.
TEST_F(JSBridgeTypeConverterTest, UnsignedValuesAreUnsignedAndUnsignedLongIsSigned)
{
    // Number values of the page are tested by value, so the sign is what tells the rules apart.
    CefRefPtr<CefV8Value> fromUInt = JSBridgeTypeConverter::ConvertFromQtToV8(QVariant(4294967295u));
    ASSERT_TRUE(fromUInt);
    EXPECT_TRUE(fromUInt->IsUInt());
    EXPECT_EQ(fromUInt->GetUIntValue(), 4294967295u);

    // 4294967295 has all 32 bits set, so reading it as a signed int gives -1 while the uint path
    // keeps 4294967295.
    CefRefPtr<CefV8Value> fromULong = JSBridgeTypeConverter::ConvertFromQtToV8(variantOf<unsigned long>(4294967295UL));
    ASSERT_TRUE(fromULong);
    EXPECT_TRUE(fromULong->IsInt());
    EXPECT_EQ(fromULong->GetIntValue(), -1);
}

TEST_F(JSBridgeTypeConverterTest, QtDatesAndTimesBecomeScriptDatesAtWholeSeconds)
{
    // toTime_t reads the date-time in local time, so the expected midnight follows the test
    // machine's time zone instead of a fixed number.
    const std::int64_t midnight = QDateTime(QDate(2020, 5, 17), QTime(0, 0)).toTime_t();
    struct Case {
        const char* scenario;
        QVariant value;
        std::string expected;
    };
    // Milliseconds are dropped on the way in: a time with 456 ms gives ".000" after its whole
    // seconds.
    const Case cases[] = {
        {"date and time: milliseconds dropped", QDateTime(QDate(2020, 5, 17), QTime(10, 20, 30, 456), Qt::UTC),
         "date 1589710830.000"},
        {"date: its local midnight", QDate(2020, 5, 17), "date " + std::to_string(midnight) + ".000"},
        {"the epoch", QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), "date 0.000"},
        // A time alone has no date-time reading, and the invalid date-time's seconds are all ones.
        {"time of day", QTime(10, 20, 30), "date 4294967295.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromQtToV8(c.value)), c.expected);
    }
    // The log is not cleared between these cases, so this single check covers all of them.
    EXPECT_TRUE(logs->inCategory(converterCategory).empty());
}

TEST_F(JSBridgeTypeConverterTest, QtContainersBecomeScriptObjectsAndArrays)
{
    QVariantMap unordered;
    unordered.insert(QStringLiteral("zeta"), 1);
    unordered.insert(QStringLiteral("alpha"), 2);
    unordered.insert(QStringLiteral("Mid"), 3);
    // The QByteArray entry has no conversion; the cases expect it to be left out of the object
    // while its type is still reported.
    QVariantMap withBytes;
    withBytes.insert(QStringLiteral("b"), 1);
    withBytes.insert(QStringLiteral("a"), QByteArray("raw"));
    withBytes.insert(QStringLiteral("c"), QStringLiteral("three"));
    QVariantMap nestedMap;
    nestedMap.insert(QStringLiteral("x"), true);
    QVariantMap outer;
    // A list holding a map and a QStringList checks that conversion recurses through mixed
    // container kinds.
    outer.insert(QStringLiteral("list"), QVariantList{nestedMap, QStringList{QStringLiteral("s")}});
    QVariantHash hash;
    hash.insert(QStringLiteral("only"), 2.5);

    struct Case {
        const char* scenario;
        QVariant value;
        std::string expected;
        std::vector<std::string> unsupported;
    };
    // Key order is by UTF-16 code unit, so "Mid" comes before "alpha" because 'M' (77) is below
    // 'a' (97). An unconvertible map entry disappears, but an unconvertible list element stays as
    // undefined so later elements keep their positions. Each unsupported element is reported once,
    // in element order.
    const Case cases[] = {
        {"map: keys in ascending code-unit order", unordered, "{Mid: int 3, alpha: int 2, zeta: int 1}", {}},
        {"map entry without conversion is left out", withBytes, "{b: int 1, c: string \"three\"}", {"QByteArray"}},
        {"empty map", QVariantMap(), "{}", {}},
        {"list", QVariantList{1, QStringLiteral("x"), false}, "[int 1, string \"x\", bool false]", {}},
        {"list element without conversion stays undefined", QVariantList{1, QByteArray("raw"), QStringLiteral("x")},
         "[int 1, undefined, string \"x\"]", {"QByteArray"}},
        {"every unsupported element is reported", QVariantList{QByteArray("a"), QChar('c'), QByteArray("b")},
         "[undefined, undefined, undefined]", {"QByteArray", "QChar", "QByteArray"}},
        {"empty list", QVariantList(), "[]", {}},
        {"string list", QStringList{QStringLiteral("a"), QString(), QStringLiteral("c")},
         "[string \"a\", string \"\", string \"c\"]", {}},
        {"nested containers", outer, "{list: [{x: bool true}, [string \"s\"]]}", {}},
        {"hash", hash, "{only: double 2.5}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromQtToV8(c.value)), c.expected);
        // An empty expected list means the conversion must write no record at all.
        EXPECT_EQ(reportedTypes("UnsupportedQtToV8Conversion"), c.unsupported);
    }

    // A hash lists its entries in its own order; all of them arrive.
    QVariantHash several;
    several.insert(QStringLiteral("one"), 1);
    several.insert(QStringLiteral("two"), 2);
    several.insert(QStringLiteral("three"), 3);
    CefRefPtr<CefV8Value> object = JSBridgeTypeConverter::ConvertFromQtToV8(several);
    ASSERT_TRUE(object && object->IsObject());
    std::vector<CefString> keys;
    object->GetKeys(keys);
    // Exactly three keys means no entry was dropped or duplicated on the way.
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(describe(object->GetValue("one")), "int 1");
    EXPECT_EQ(describe(object->GetValue("two")), "int 2");
    EXPECT_EQ(describe(object->GetValue("three")), "int 3");
}

TEST_F(JSBridgeTypeConverterTest, QtTypesWithoutConversionGiveAnEmptyValueAndOneRecord)
{
    int target = 0;
    QObject owner;
    struct Case {
        const char* scenario;
        QVariant value;
        // A null type name skips only the name check; the single record is still required.
        const char* type; // null: the type's name is not checked
    };
    // An invalid variant has no type name to compare, and the user type's registered name is not
    // checked, so both leave the type unchecked.
    const Case cases[] = {
        {"invalid variant", QVariant(), nullptr},
        {"QChar", QChar('x'), "QChar"},
        {"QByteArray", QByteArray("raw"), "QByteArray"},
        {"QBitArray", QBitArray(3, true), "QBitArray"},
        {"QUrl", QUrl(QStringLiteral("https://www.example.com/")), "QUrl"},
        {"QPoint", QPoint(1, 2), "QPoint"},
        {"QSize", QSize(3, 4), "QSize"},
        {"QRect", QRect(0, 0, 5, 6), "QRect"},
        {"QLocale", QLocale::c(), "QLocale"},
        {"QRegExp", QRegExp(QStringLiteral("a+")), "QRegExp"},
        {"char", variantOf<char>('a'), "char"},
        {"unsigned char", variantOf<uchar>(7), "uchar"},
        {"object pointer", variantOf<QObject*>(&owner), "QObject*"},
        {"untyped pointer", variantOf<void*>(&target), "void*"},
        {"user type", variantOf(ConverterOpaque{3}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        // A null result prints as "<empty>"; the converter gives neither undefined nor null for
        // these types.
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromQtToV8(c.value)), "<empty>");
        const std::vector<std::string> types = reportedTypes("UnsupportedQtToV8Conversion");
        // ASSERT stops the case when there is not exactly one record, so the indexing below is
        // always in range.
        ASSERT_EQ(types.size(), 1u);
        if (c.type) {
            EXPECT_EQ(types[0], c.type);
        }
        // Besides its type, each record has to carry a function field naming where it came from.
        EXPECT_NE(logs->inCategory(converterCategory)[0].field("function"), "<missing>");
    }
}

// ---- Script to Qt

TEST_F(JSBridgeTypeConverterTest, ScriptPrimitivesBecomeQtScalars)
{
    struct Case {
        const char* scenario;
        CefRefPtr<CefV8Value> value;
        std::string expected;
        std::vector<std::string> unsupported;
    };
    // Non-negative integers come back as uint: CreateInt(5) gives uint 5 and 7.0 gives uint 7.
    // 4294967296 is 2^32, one past the uint range, so it stays a double. Negative integers down to
    // -2147483648 become int, and -2147483649 becomes a double. A NUL code unit ends the string:
    // "ab\0cd" gives "ab". Null, undefined and functions give an invalid variant and one record
    // naming the script kind.
    const Case cases[] = {
        {"string", CefV8Value::CreateString("text"), "QString \"text\"", {}},
        {"empty string", CefV8Value::CreateString(""), "QString \"\"", {}},
        {"embedded NUL cuts the string", CefV8Value::CreateString(std::u16string(u"ab\0cd", 5)), "QString \"ab\"", {}},
        {"leading NUL leaves nothing", CefV8Value::CreateString(std::u16string(u"\0ab", 3)), "QString \"\"", {}},
        {"outside the basic plane", CefV8Value::CreateString(u"\U0001D11E"), "QString \"\xF0\x9D\x84\x9E\"", {}},
        {"true", CefV8Value::CreateBool(true), "bool true", {}},
        {"false", CefV8Value::CreateBool(false), "bool false", {}},
        {"small integer", CefV8Value::CreateInt(5), "uint 5", {}},
        {"zero", CefV8Value::CreateInt(0), "uint 0", {}},
        {"largest unsigned", CefV8Value::CreateUInt(4294967295u), "uint 4294967295", {}},
        {"integer-valued double", CefV8Value::CreateDouble(7.0), "uint 7", {}},
        {"just above unsigned", CefV8Value::CreateDouble(4294967296.0), "double 4294967296", {}},
        {"negative integer", CefV8Value::CreateInt(-5), "int -5", {}},
        {"smallest int", CefV8Value::CreateInt(std::numeric_limits<int>::min()), "int -2147483648", {}},
        {"just below int", CefV8Value::CreateDouble(-2147483649.0), "double -2147483649", {}},
        {"fraction", CefV8Value::CreateDouble(5.5), "double 5.5", {}},
        {"negative fraction", CefV8Value::CreateDouble(-0.5), "double -0.5", {}},
        {"NaN", CefV8Value::CreateDouble(std::nan("")), "double nan", {}},
        {"infinity", CefV8Value::CreateDouble(std::numeric_limits<double>::infinity()), "double inf", {}},
        {"null", CefV8Value::CreateNull(), "invalid", {"Null"}},
        {"undefined", CefV8Value::CreateUndefined(), "invalid", {"Undefined"}},
        {"function", CefV8Value::CreateFunction("f", nullptr), "invalid", {"Function"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        // A failed creation would give a null value, and the converter is never called with one.
        ASSERT_TRUE(c.value);
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromV8ToQt(c.value)), c.expected);
        EXPECT_EQ(reportedTypes("UnsupportedV8ToQtConversion"), c.unsupported);
    }
}

TEST_F(JSBridgeTypeConverterTest, ScriptContainersBecomeQtListsAndMaps)
{
    // The null element is kept as an invalid entry, so the list keeps length three and still
    // reports "Null".
    CefRefPtr<CefV8Value> mixed = CefV8Value::CreateArray(3);
    mixed->SetValue(0, CefV8Value::CreateInt(1));
    mixed->SetValue(1, CefV8Value::CreateString("a"));
    mixed->SetValue(2, CefV8Value::CreateNull());

    CefRefPtr<CefV8Value> inner = CefV8Value::CreateArray(1);
    inner->SetValue(0, CefV8Value::CreateInt(-1));
    CefRefPtr<CefV8Value> nestedArray = CefV8Value::CreateArray(1);
    nestedArray->SetValue(0, inner);

    // The function-valued key stays in the map as an invalid value, and the map renders its keys
    // sorted: count, name, run.
    CefRefPtr<CefV8Value> withFunction = CefV8Value::CreateObject(nullptr);
    withFunction->SetValue("name", CefV8Value::CreateString("x"), V8_PROPERTY_ATTRIBUTE_NONE);
    withFunction->SetValue("run", CefV8Value::CreateFunction("run", nullptr), V8_PROPERTY_ATTRIBUTE_NONE);
    withFunction->SetValue("count", CefV8Value::CreateDouble(2.5), V8_PROPERTY_ATTRIBUTE_NONE);

    CefRefPtr<CefV8Value> deep = CefV8Value::CreateObject(nullptr);
    CefRefPtr<CefV8Value> child = CefV8Value::CreateObject(nullptr);
    child->SetValue("flag", CefV8Value::CreateBool(true), V8_PROPERTY_ATTRIBUTE_NONE);
    deep->SetValue("child", child, V8_PROPERTY_ATTRIBUTE_NONE);
    // The same inner array is reused here after being placed in nestedArray, so one script value
    // is converted in two places.
    deep->SetValue("list", inner, V8_PROPERTY_ATTRIBUTE_NONE);
    deep->SetValue("none", CefV8Value::CreateUndefined(), V8_PROPERTY_ATTRIBUTE_NONE);

    struct Case {
        const char* scenario;
        CefRefPtr<CefV8Value> value;
        std::string expected;
        std::vector<std::string> unsupported;
    };
    // An undefined property is kept as an invalid entry and reported once as "Undefined", just
    // like a null array element.
    const Case cases[] = {
        {"array with a null", mixed, "QVariantList [uint 1, QString \"a\", invalid]", {"Null"}},
        {"empty array", CefV8Value::CreateArray(0), "QVariantList []", {}},
        {"array in an array", nestedArray, "QVariantList [QVariantList [int -1]]", {}},
        {"object with a function", withFunction, "QVariantMap {count: double 2.5, name: QString \"x\", run: invalid}",
         {"Function"}},
        {"empty object", CefV8Value::CreateObject(nullptr), "QVariantMap {}", {}},
        {"nested object", deep, "QVariantMap {child: QVariantMap {flag: bool true}, list: QVariantList [int -1], none: invalid}",
         {"Undefined"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        EXPECT_EQ(describe(JSBridgeTypeConverter::ConvertFromV8ToQt(c.value)), c.expected);
        EXPECT_EQ(reportedTypes("UnsupportedV8ToQtConversion"), c.unsupported);
    }
}

TEST_F(JSBridgeTypeConverterTest, ScriptDatesBecomeDateTimesAtWholeSeconds)
{
    // The 789 ms set below must not survive: the expected value ends in 000 ms.
    CefTime withMillis(static_cast<std::time_t>(1589710830));
    withMillis.millisecond = 789;
    struct Case {
        const char* scenario;
        CefTime time;
        std::int64_t expectedMs;
    };
    // 4294967295 seconds lies past the signed 32-bit range and must convert to 4294967295000 ms
    // without wrapping.
    const Case cases[] = {
        {"milliseconds are dropped", withMillis, Q_INT64_C(1589710830000)},
        {"the epoch", CefTime(static_cast<std::time_t>(0)), 0},
        {"last second of unsigned 32 bits", CefTime(static_cast<std::time_t>(4294967295LL)), Q_INT64_C(4294967295000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const QVariant converted = JSBridgeTypeConverter::ConvertFromV8ToQt(CefV8Value::CreateDate(c.time));
        EXPECT_EQ(describe(converted), "QDateTime " + std::to_string(c.expectedMs) + "ms");
    }

    // Both ways round, a date keeps its whole seconds.
    const QDateTime original(QDate(2031, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const QVariant back = JSBridgeTypeConverter::ConvertFromV8ToQt(JSBridgeTypeConverter::ConvertFromQtToV8(original));
    EXPECT_EQ(back.toDateTime(), original);
    // No date conversion, in either direction, may write a converter record.
    EXPECT_TRUE(logs->inCategory(converterCategory).empty());
}

// Each value holds a reference to itself, so the conversion has to end; the test checks only the
// ordinary entries and not what "self" becomes.
TEST_F(JSBridgeTypeConverterTest, ScriptValuesThatContainThemselvesStillConvert)
{
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    object->SetValue("n", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    object->SetValue("self", object, V8_PROPERTY_ATTRIBUTE_NONE);
    const QVariant map = JSBridgeTypeConverter::ConvertFromV8ToQt(object);
    ASSERT_EQ(map.userType(), QMetaType::QVariantMap);
    EXPECT_EQ(describe(map.toMap().value(QStringLiteral("n"))), "uint 1");

    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(2);
    array->SetValue(0, CefV8Value::CreateString("first"));
    array->SetValue(1, array);
    const QVariant list = JSBridgeTypeConverter::ConvertFromV8ToQt(array);
    ASSERT_EQ(list.userType(), QMetaType::QVariantList);
    // The list must not be empty, so first() is only called on a list that has an element.
    ASSERT_FALSE(list.toList().isEmpty());
    EXPECT_EQ(describe(list.toList().first()), "QString \"first\"");

    // The cycles reference themselves; the context's release frees them with the page.
    object->DeleteValue("self");
    array->DeleteValue(1);
}

} // namespace
