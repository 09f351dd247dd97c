/*
 * Tests the CEF V8 wrappers (values, properties, accessors, functions, contexts, dates) and the
 * calendar-time conversions, mostly as tables of cases run in a loop under SCOPED_TRACE so a
 * failure names its row. Each value test first builds a RenderPage, whose context is already
 * current, because object-like values can only be made inside a context on the render thread.
 * Three recording helpers are shared by the tests: Released reports its own destruction,
 * CefV8ScriptedHandler answers function calls, and MapAccessor serves accessor properties. The
 * last two tests use only the free time functions and build no page.
 */
#include "platform/cef/CefV8.h"
#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/RenderPage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TestSupport::RenderPage;

// Lists an object's own enumerable keys as std::string so gmock matchers can compare them with
// plain literals. If GetKeys fails, a non-fatal failure is recorded and whatever keys were filled
// in are still returned, possibly none.
std::vector<std::string> keysOf(const CefRefPtr<CefV8Value>& value)
{
    std::vector<CefString> keys;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(value->GetKeys(keys));
    std::vector<std::string> names;
    for (const CefString& key : keys)
        names.push_back(key.ToString());
    return names;
}

// Sets a flag when the last reference goes, so a test sees who still holds the object.
class Released : public CefBaseRefCounted {
public:
    // The flag is held by reference, so it must outlive the object; every test declares it before
    // creating the object.
    explicit Released(bool& released)
        : m_released(released)
    {
    }
    // Runs when the last CefRefPtr goes, through the count kept by IMPLEMENT_REFCOUNTING. Until
    // then a holder such as a value's user data is still keeping the object.
    ~Released() override { m_released = true; }

    // Lets the object keep a script value alive, as bound native objects do with their wrappers.
    CefRefPtr<CefV8Value> held;

private:
    bool& m_released;
    IMPLEMENT_REFCOUNTING(Released);
};

// A handler whose answer each test chooses: handled or not, a result, or an exception text.
class CefV8ScriptedHandler : public CefV8Handler {
public:
    CefV8ScriptedHandler() = default;
    // The default constructor leaves m_released null, so only handlers built with a flag report
    // their destruction.
    explicit CefV8ScriptedHandler(bool* released)
        : m_released(released)
    {
    }
    ~CefV8ScriptedHandler() override
    {
        if (m_released)
            *m_released = true;
    }

    // Returned from Execute as it stands, even when an exception text or a result was also given,
    // so a test can pair "not handled" with a result to see whether that result is dropped.
    bool handled = true;
    // When non-empty, this text is reported as the exception and makeResult is not called at all.
    CefString throwText;
    // Called only when there is no exception text; if it is unset, retval is left untouched.
    std::function<CefRefPtr<CefV8Value>()> makeResult;
    // Runs inside the call before any outcome is chosen, so it sees the context the call runs in
    // and can create values there.
    std::function<void()> duringCall;

    // Filled in on every call whatever the outcome, including calls that throw, so a test can
    // check the receiver and arguments in every case.
    int calls = 0;
    CefString lastName;
    CefRefPtr<CefV8Value> lastObject;
    CefV8ValueList lastArguments;

    // Records the call, runs duringCall, then picks an outcome: exception text first, otherwise a
    // made result, and returns the handled flag in every case.
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        ++calls;
        lastName = name;
        lastObject = object;
        lastArguments = arguments;
        if (duringCall)
            duringCall();
        if (!throwText.empty())
            exception = throwText;
        else if (makeResult)
            retval = makeResult();
        return handled;
    }

private:
    bool* m_released = nullptr;
    IMPLEMENT_REFCOUNTING(CefV8ScriptedHandler);
};

// Serves accessor properties from a map and records the calls.
class MapAccessor : public CefV8Accessor {
public:
    MapAccessor() = default;
    explicit MapAccessor(bool* released)
        : m_released(released)
    {
    }
    ~MapAccessor() override
    {
        if (m_released)
            *m_released = true;
    }

    // Get looks names up here on each call, so a test may change an entry directly between reads
    // and the next read returns the new value; Set writes assigned values back here.
    std::map<std::string, CefRefPtr<CefV8Value>> values;
    // When non-empty, every read fails with this text and the map is not consulted.
    CefString getThrowText;
    // When non-empty, every write fails with this text and the map keeps its old value.
    CefString setThrowText;
    // Names in call order, one per call, recorded before the throw check, so failed reads and
    // writes are counted too.
    std::vector<std::string> gets;
    std::vector<std::string> sets;
    CefRefPtr<CefV8Value> lastObject;

    // Answers true with an exception when told to throw, false for a name not in the map (not
    // handled), and true with the stored value otherwise.
    bool Get(const CefString& name, const CefRefPtr<CefV8Value> object, CefRefPtr<CefV8Value>& retval,
             CefString& exception) override
    {
        gets.push_back(name.ToString());
        lastObject = object;
        if (!getThrowText.empty()) {
            exception = getThrowText;
            // Returning true together with an exception text makes the read fail and carry that
            // text, as the throwing-accessor test checks.
            return true;
        }
        const auto found = values.find(name.ToString());
        if (found == values.end())
            return false;
        retval = found->second;
        return true;
    }

    // Stores the value under its name unless told to throw. It never returns false, so every write
    // it is asked to make counts as handled.
    bool Set(const CefString& name, const CefRefPtr<CefV8Value> object, const CefRefPtr<CefV8Value> value,
             CefString& exception) override
    {
        sets.push_back(name.ToString());
        lastObject = object;
        if (!setThrowText.empty()) {
            exception = setThrowText;
            // Returning before the assignment keeps the map unchanged, which the throwing-accessor
            // test checks through values.count.
            return true;
        }
        values[name.ToString()] = value;
        return true;
    }

private:
    bool* m_released = nullptr;
    IMPLEMENT_REFCOUNTING(MapAccessor);
};

// ---- numbers --------------------------------------------------------------------------------------

struct NumberCase {
    // Shown by SCOPED_TRACE so a failing row can be found.
    const char* name;
    std::function<CefRefPtr<CefV8Value>()> make;
    // Whether IsInt should hold, decided by the value alone: an integral number from -2147483648
    // to 2147483647.
    bool isInt;
    // Whether IsUInt should hold: an integral number from 0 to 4294967295, so -1 fails this and
    // 2147483648 passes it.
    bool isUInt;
    // The exact double GetDoubleValue must return.
    double value;
};

// Shows that a number's integer type tests depend only on its value: CreateDouble(42.0) counts as
// an int, while CreateUInt(2147483648u) does not, because it is above the int32 range.
TEST(CefV8Value, NumberTypeTestsFollowTheValueNotHowItWasMade)
{
    RenderPage page;
    // Kept as doubles so that the row arithmetic is done in double and cannot overflow: int32Max +
    // 1 is 2147483648.0 and int32Min - 1 is -2147483649.0, each just outside its integer range.
    constexpr double int32Min = std::numeric_limits<std::int32_t>::min();
    constexpr double int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr double uint32Max = std::numeric_limits<std::uint32_t>::max();
    const std::vector<NumberCase> cases = {
        {"int zero", [] { return CefV8Value::CreateInt(0); }, true, true, 0},
        {"int one", [] { return CefV8Value::CreateInt(1); }, true, true, 1},
        {"int minus one", [] { return CefV8Value::CreateInt(-1); }, true, false, -1},
        {"int max", [] { return CefV8Value::CreateInt(std::numeric_limits<std::int32_t>::max()); }, true, true,
         int32Max},
        {"int min", [] { return CefV8Value::CreateInt(std::numeric_limits<std::int32_t>::min()); }, true, false,
         int32Min},
        {"uint zero", [] { return CefV8Value::CreateUInt(0); }, true, true, 0},
        {"uint above int max", [] { return CefV8Value::CreateUInt(2147483648u); }, false, true, 2147483648.0},
        {"uint max", [] { return CefV8Value::CreateUInt(std::numeric_limits<std::uint32_t>::max()); }, false, true,
         uint32Max},
        {"uint small", [] { return CefV8Value::CreateUInt(7); }, true, true, 7},
        {"double integral", [] { return CefV8Value::CreateDouble(42.0); }, true, true, 42},
        {"double negative integral", [] { return CefV8Value::CreateDouble(-42.0); }, true, false, -42},
        {"double int max", [=] { return CefV8Value::CreateDouble(int32Max); }, true, true, int32Max},
        {"double int max + 1", [=] { return CefV8Value::CreateDouble(int32Max + 1); }, false, true, int32Max + 1},
        {"double int min", [=] { return CefV8Value::CreateDouble(int32Min); }, true, false, int32Min},
        {"double int min - 1", [=] { return CefV8Value::CreateDouble(int32Min - 1); }, false, false, int32Min - 1},
        {"double uint max", [=] { return CefV8Value::CreateDouble(uint32Max); }, false, true, uint32Max},
        {"double uint max + 1", [=] { return CefV8Value::CreateDouble(uint32Max + 1); }, false, false,
         uint32Max + 1},
        {"fraction", [] { return CefV8Value::CreateDouble(0.5); }, false, false, 0.5},
        {"negative fraction", [] { return CefV8Value::CreateDouble(-2.25); }, false, false, -2.25},
        {"fraction near int max", [=] { return CefV8Value::CreateDouble(int32Max - 0.5); }, false, false,
         int32Max - 0.5},
        {"large", [] { return CefV8Value::CreateDouble(1e300); }, false, false, 1e300},
        {"infinity", [] { return CefV8Value::CreateDouble(std::numeric_limits<double>::infinity()); }, false,
         false, std::numeric_limits<double>::infinity()},
    };
    // Each row makes a fresh value, so no row depends on another.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CefRefPtr<CefV8Value> value = c.make();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->IsInt(), c.isInt);
        EXPECT_EQ(value->IsUInt(), c.isUInt);
        // Every number reports IsDouble, whether it was made as an int, a uint or a double.
        EXPECT_TRUE(value->IsDouble());
        EXPECT_EQ(value->GetDoubleValue(), c.value);
        // The integer reads are compared only when the value fits, because converting an
        // out-of-range double to an integer type is undefined in C++.
        if (c.isInt) {
            EXPECT_EQ(value->GetIntValue(), static_cast<std::int32_t>(c.value));
        }
        if (c.isUInt) {
            EXPECT_EQ(value->GetUIntValue(), static_cast<std::uint32_t>(c.value));
        }
        EXPECT_FALSE(value->IsObject());
        EXPECT_FALSE(value->IsString());
        EXPECT_FALSE(value->IsBool());
    }

    // NaN is a double that is neither integral nor in any range, so both integer tests fail; it is
    // checked with isnan because NaN never compares equal.
    const CefRefPtr<CefV8Value> notANumber = CefV8Value::CreateDouble(std::nan(""));
    EXPECT_TRUE(notANumber->IsDouble());
    EXPECT_FALSE(notANumber->IsInt());
    EXPECT_FALSE(notANumber->IsUInt());
    EXPECT_TRUE(std::isnan(notANumber->GetDoubleValue()));
}

// ---- kinds ----------------------------------------------------------------------------------------

struct KindCase {
    const char* name;
    std::function<CefRefPtr<CefV8Value>()> make;
    // One flag per type test, in the column order shown in the table's header comment.
    bool isUndefined, isNull, isBool, isNumber, isString, isDate, isObject, isArray, isFunction;
};

// Checks every type test against every kind; dates, arrays and functions must also answer
// IsObject.
TEST(CefV8Value, EachKindAnswersOnlyItsOwnTestsAndEveryObjectLikeKindIsAnObject)
{
    RenderPage page;
    // One handler is shared, so the function row captures it by reference.
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    const std::vector<KindCase> cases = {
        // clang-format off
        //                                                                   undef  null   bool   num    str    date   obj    array  func
        {"undefined", [] { return CefV8Value::CreateUndefined(); },          true,  false, false, false, false, false, false, false, false},
        {"null",      [] { return CefV8Value::CreateNull(); },               false, true,  false, false, false, false, false, false, false},
        {"bool",      [] { return CefV8Value::CreateBool(false); },          false, false, true,  false, false, false, false, false, false},
        {"number",    [] { return CefV8Value::CreateInt(3); },               false, false, false, true,  false, false, false, false, false},
        {"string",    [] { return CefV8Value::CreateString("3"); },          false, false, false, false, true,  false, false, false, false},
        {"date",      [] { return CefV8Value::CreateDate(CefTime(std::time_t(0))); },
                                                                             false, false, false, false, false, true,  true,  false, false},
        {"object",    [] { return CefV8Value::CreateObject(nullptr); },      false, false, false, false, false, false, true,  false, false},
        {"array",     [] { return CefV8Value::CreateArray(0); },             false, false, false, false, false, false, true,  true,  false},
        {"function",  [&] { return CefV8Value::CreateFunction("f", handler); },
                                                                             false, false, false, false, false, false, true,  false, true},
        // clang-format on
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CefRefPtr<CefV8Value> value = c.make();
        ASSERT_TRUE(value);
        EXPECT_TRUE(value->IsValid());
        EXPECT_EQ(value->IsUndefined(), c.isUndefined);
        EXPECT_EQ(value->IsNull(), c.isNull);
        EXPECT_EQ(value->IsBool(), c.isBool);
        EXPECT_EQ(value->IsDouble(), c.isNumber);
        // Compared with the same number flag as IsDouble, because the only number row is
        // CreateInt(3), which is both a double and an int.
        EXPECT_EQ(value->IsInt(), c.isNumber);
        EXPECT_EQ(value->IsString(), c.isString);
        EXPECT_EQ(value->IsDate(), c.isDate);
        EXPECT_EQ(value->IsObject(), c.isObject);
        EXPECT_EQ(value->IsArray(), c.isArray);
        EXPECT_EQ(value->IsFunction(), c.isFunction);
        // Reading a string from a value that is not a string gives empty text rather than a
        // failure.
        if (!c.isString) {
            EXPECT_TRUE(value->GetStringValue().empty());
        }
        if (!c.isBool) {
            EXPECT_FALSE(value->GetBoolValue());
        }
    }

    EXPECT_TRUE(CefV8Value::CreateBool(true)->GetBoolValue());
    // A UTF-16 literal with non-ASCII letters must come back unchanged.
    EXPECT_EQ(CefV8Value::CreateString(u"Grüße")->GetStringValue(), CefString(u"Grüße"));
    EXPECT_TRUE(CefV8Value::CreateObject(nullptr)->IsUserCreated());
}

// ---- object properties ----------------------------------------------------------------------------

TEST(CefV8Value, KeysListIntegerLikeKeysAscendingThenOthersInInsertionOrder)
{
    // Worked order: the index-like keys "0", "2" and "10" come first, ascending by number and not
    // by insertion; the rest follow in the order they were set; "hidden" is left out because it is
    // DONTENUM.
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    for (const char* key : {"title", "10", "artist", "2", "01", "-1", "hidden", "0", "1.5", "album"}) {
        const auto attribute
            = std::string(key) == "hidden" ? V8_PROPERTY_ATTRIBUTE_DONTENUM : V8_PROPERTY_ATTRIBUTE_NONE;
        // The key is streamed into the failure message because the loop has no SCOPED_TRACE.
        ASSERT_TRUE(object->SetValue(key, CefV8Value::CreateString(key), attribute)) << key;
    }

    // "01", "-1" and "1.5" are no array indices, so they keep their insertion place.
    EXPECT_THAT(keysOf(object), ElementsAre("0", "2", "10", "title", "artist", "01", "-1", "1.5", "album"));
    // Left out of the listing, the property is still there.
    EXPECT_TRUE(object->HasValue("hidden"));
    EXPECT_EQ(object->GetValue("hidden")->GetStringValue(), CefString("hidden"));
}

TEST(CefV8Value, ReplacingAValueKeepsItsPlaceWhileDeletingAndAddingAgainMovesItLast)
{
    // Three keys in the order a, b, c, all set to 1.
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    for (const char* key : {"a", "b", "c"})
        ASSERT_TRUE(object->SetValue(key, CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));

    // Assigning to an existing key changes its value but not its place in the listing.
    ASSERT_TRUE(object->SetValue("a", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_THAT(keysOf(object), ElementsAre("a", "b", "c"));
    EXPECT_EQ(object->GetValue("a")->GetIntValue(), 2);

    // After deleting, the key is gone: HasValue is false and a read gives undefined rather than
    // null.
    ASSERT_TRUE(object->DeleteValue("b"));
    EXPECT_FALSE(object->HasValue("b"));
    EXPECT_TRUE(object->GetValue("b")->IsUndefined());
    // Adding the key again appends it, so the order becomes a, c, b.
    ASSERT_TRUE(object->SetValue("b", CefV8Value::CreateInt(3), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_THAT(keysOf(object), ElementsAre("a", "c", "b"));
}

struct AttributeCase {
    const char* name;
    // Held as an int because OR-ing the enum constants gives an int; it is cast back to
    // CefV8PropertyAttribute when used.
    int attribute;
    bool replaceable;
    bool deletable;
    bool listed;
};

// Each row sets "key" with its attributes and then tries to list, replace and delete it. READONLY
// blocks replacing, DONTDELETE blocks deleting and DONTENUM hides the key from listing, each on
// its own.
TEST(CefV8Value, PropertyAttributesGuardReplacingDeletingAndListing)
{
    RenderPage page;
    const std::vector<AttributeCase> cases = {
        {"none", V8_PROPERTY_ATTRIBUTE_NONE, true, true, true},
        {"read-only", V8_PROPERTY_ATTRIBUTE_READONLY, false, true, true},
        {"not enumerable", V8_PROPERTY_ATTRIBUTE_DONTENUM, true, true, false},
        {"not deletable", V8_PROPERTY_ATTRIBUTE_DONTDELETE, true, false, true},
        {"read-only, not deletable", V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTDELETE, false, false,
         true},
        {"all three",
         V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM | V8_PROPERTY_ATTRIBUTE_DONTDELETE, false,
         false, false},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per row, because a row may leave "key" undeletable.
        const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
        const CefRefPtr<CefV8Value> first = CefV8Value::CreateString("first");
        ASSERT_TRUE(object->SetValue("key", first, static_cast<CefV8PropertyAttribute>(c.attribute)));
        // A second, plain key keeps the listing non-empty, so a hidden "key" shows as a missing
        // entry rather than as an empty list.
        ASSERT_TRUE(object->SetValue("other", CefV8Value::CreateInt(0), V8_PROPERTY_ATTRIBUTE_NONE));

        const std::vector<std::string> listed = {"key", "other"};
        const std::vector<std::string> unlisted = {"other"};
        EXPECT_EQ(keysOf(object), c.listed ? listed : unlisted);

        // The refused replacement returns false and leaves "first" in place, checked on the next
        // line.
        EXPECT_EQ(object->SetValue("key", CefV8Value::CreateString("second"), V8_PROPERTY_ATTRIBUTE_NONE),
                  c.replaceable);
        EXPECT_EQ(object->GetValue("key")->GetStringValue(), CefString(c.replaceable ? "second" : "first"));

        // A refused delete returns false and the key stays, so HasValue is the inverse of
        // deletable.
        EXPECT_EQ(object->DeleteValue("key"), c.deletable);
        EXPECT_EQ(object->HasValue("key"), !c.deletable);
    }
}

// Shows that a value read back is the same object that was stored, so changes made through a read
// reach the original.
TEST(CefV8Value, ValuesReadBackAreTheObjectsStoredNotCopies)
{
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    const CefRefPtr<CefV8Value> inner = CefV8Value::CreateObject(nullptr);
    ASSERT_TRUE(object->SetValue("inner", inner, V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(object->GetValue("inner")->SetValue("x", CefV8Value::CreateInt(9), V8_PROPERTY_ATTRIBUTE_NONE));

    EXPECT_TRUE(object->GetValue("inner")->IsSame(inner));
    EXPECT_EQ(inner->GetValue("x")->GetIntValue(), 9);
    // A missing key reads as undefined but HasValue reports false, so only HasValue tells "absent"
    // from "set to undefined".
    EXPECT_TRUE(object->GetValue("missing")->IsUndefined());
    EXPECT_FALSE(object->HasValue("missing"));
    // A primitive has no properties.
    EXPECT_FALSE(CefV8Value::CreateInt(1)->GetValue("x"));
    // A primitive string takes no properties, so the write is refused.
    EXPECT_FALSE(CefV8Value::CreateString("s")->SetValue("x", inner, V8_PROPERTY_ATTRIBUTE_NONE));
}

// ---- accessors ------------------------------------------------------------------------------------

TEST(CefV8Value, AccessorPropertiesAreServedThroughTheObjectsAccessor)
{
    // Checks that an accessor-declared property is listed like a plain one, read and written only
    // through the accessor, and that plain properties of the same object never reach it.
    RenderPage page;
    CefRefPtr<MapAccessor> accessor = new MapAccessor();
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(accessor);
    // Passing an access-control value instead of a value declares "volume" as an accessor
    // property, backed by the object's accessor.
    ASSERT_TRUE(object->SetValue("volume", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(object->SetValue("plain", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
    // Filled after the declaration, which works because the accessor looks the value up on each
    // read.
    accessor->values["volume"] = CefV8Value::CreateInt(30);

    EXPECT_THAT(keysOf(object), ElementsAre("volume", "plain"));
    EXPECT_TRUE(object->HasValue("volume"));

    const CefRefPtr<CefV8Value> read = object->GetValue("volume");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetIntValue(), 30);
    EXPECT_THAT(accessor->gets, ElementsAre("volume"));
    ASSERT_TRUE(accessor->lastObject);
    // The accessor is given the object the property was read from.
    EXPECT_TRUE(accessor->lastObject->IsSame(object));

    ASSERT_TRUE(object->SetValue("volume", CefV8Value::CreateInt(55), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_THAT(accessor->sets, ElementsAre("volume"));
    EXPECT_EQ(accessor->values["volume"]->GetIntValue(), 55);
    // The property keeps being served by the accessor after an assignment.
    accessor->values["volume"] = CefV8Value::CreateInt(70);
    EXPECT_EQ(object->GetValue("volume")->GetIntValue(), 70);
    // Two reads so far, the first and this one; the write between them did not count as a read.
    EXPECT_EQ(accessor->gets.size(), 2u);

    // Plain properties of the same object do not reach the accessor.
    EXPECT_EQ(object->GetValue("plain")->GetIntValue(), 1);
    ASSERT_TRUE(object->SetValue("plain", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_NONE));
    // The counts are unchanged after reading and writing "plain", proving both went past the
    // accessor.
    EXPECT_EQ(accessor->gets.size(), 2u);
    EXPECT_EQ(accessor->sets.size(), 1u);
}

TEST(CefV8Value, AReadOnlyAccessorPropertyRefusesAssignmentWithoutCallingTheSetter)
{
    RenderPage page;
    CefRefPtr<MapAccessor> accessor = new MapAccessor();
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(accessor);
    // Declared READONLY, so writes are refused before they reach the accessor.
    ASSERT_TRUE(object->SetValue("version", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_READONLY));
    accessor->values["version"] = CefV8Value::CreateString("1.0");

    // The refused write returns false, sets records nothing, and a read still returns "1.0".
    EXPECT_FALSE(object->SetValue("version", CefV8Value::CreateString("2.0"), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_TRUE(accessor->sets.empty());
    EXPECT_EQ(object->GetValue("version")->GetStringValue(), CefString("1.0"));
}

// An accessor's exception text turns the read or write into a failure, and the text is kept on the
// object until cleared.
TEST(CefV8Value, AnAccessorThatThrowsFailsTheReadOrWriteWithItsText)
{
    RenderPage page;
    CefRefPtr<MapAccessor> accessor = new MapAccessor();
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(accessor);
    ASSERT_TRUE(object->SetValue("state", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE));

    accessor->getThrowText = "no state yet";
    // The failed read returns null rather than undefined.
    EXPECT_FALSE(object->GetValue("state"));
    ASSERT_TRUE(object->HasException());
    EXPECT_THAT(object->GetException()->GetMessage().ToString(), HasSubstr("no state yet"));
    // Cleared here so the write below is checked on its own exception.
    EXPECT_TRUE(object->ClearException());
    EXPECT_FALSE(object->HasException());

    accessor->setThrowText = "state is fixed";
    EXPECT_FALSE(object->SetValue("state", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(object->HasException());
    EXPECT_THAT(object->GetException()->GetMessage().ToString(), HasSubstr("state is fixed"));
    // The throwing Set returned before storing, so the map gains no entry.
    EXPECT_EQ(accessor->values.count("state"), 0u);
}

// ---- functions ------------------------------------------------------------------------------------

enum class Outcome { Value, HandledWithoutValue, Unhandled, Throws };

// One row per Outcome value; the handler is set up from the outcome alone.
struct CallCase {
    const char* name;
    Outcome outcome;
};

TEST(CefV8Value, CallingAFunctionYieldsWhatItsHandlerAnswers)
{
    RenderPage page;
    const std::vector<CallCase> cases = {
        {"answers a value", Outcome::Value},
        {"handled without a value", Outcome::HandledWithoutValue},
        {"not handled", Outcome::Unhandled},
        {"throws", Outcome::Throws},
    };
    // A fresh handler per row, so calls and recorded arguments start from zero.
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
        const CefRefPtr<CefV8Value> answer = CefV8Value::CreateString("answer");
        handler->handled = c.outcome != Outcome::Unhandled;
        // Unhandled also gets a result, to show that a handler answering false has its result
        // dropped: the call yields undefined.
        if (c.outcome == Outcome::Value || c.outcome == Outcome::Unhandled)
            handler->makeResult = [answer] { return answer; };
        if (c.outcome == Outcome::Throws)
            handler->throwText = "track not found";

        const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("play", handler);
        EXPECT_EQ(function->GetFunctionName(), CefString("play"));
        // The function hands back the same handler object it was created with.
        EXPECT_EQ(function->GetFunctionHandler().get(), handler.get());
        const CefRefPtr<CefV8Value> receiver = CefV8Value::CreateObject(nullptr);
        const CefRefPtr<CefV8Value> result
            = page.call(function, {CefV8Value::CreateInt(4), CefV8Value::CreateString("x")}, receiver);

        // Checked the same way for every outcome: one call, the receiver passed as the object, and
        // both arguments in order.
        ASSERT_EQ(handler->calls, 1);
        EXPECT_EQ(handler->lastName, CefString("play"));
        ASSERT_TRUE(handler->lastObject);
        EXPECT_TRUE(handler->lastObject->IsSame(receiver));
        ASSERT_EQ(handler->lastArguments.size(), 2u);
        EXPECT_EQ(handler->lastArguments[0]->GetIntValue(), 4);
        EXPECT_EQ(handler->lastArguments[1]->GetStringValue(), CefString("x"));

        // A value yields that exact object; handled-without-value and unhandled both give
        // undefined with no exception; a throw gives null and keeps the exception on the function.
        switch (c.outcome) {
        case Outcome::Value:
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->IsSame(answer));
            EXPECT_FALSE(function->HasException());
            break;
        case Outcome::HandledWithoutValue:
        case Outcome::Unhandled:
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->IsUndefined());
            EXPECT_FALSE(function->HasException());
            EXPECT_FALSE(function->GetException());
            break;
        case Outcome::Throws:
            EXPECT_FALSE(result);
            ASSERT_TRUE(function->HasException());
            ASSERT_TRUE(function->GetException());
            EXPECT_THAT(function->GetException()->GetMessage().ToString(), HasSubstr("track not found"));
            // Reported until cleared.
            EXPECT_TRUE(function->HasException());
            EXPECT_TRUE(function->ClearException());
            EXPECT_FALSE(function->HasException());
            EXPECT_FALSE(function->GetException());
            break;
        }
    }
}

TEST(CefV8Value, AFunctionCalledWithoutAReceiverGetsTheGlobalObject)
{
    // Calling with no receiver must give the handler the page's global object.
    RenderPage page;
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", handler);

    ASSERT_TRUE(page.call(function));
    ASSERT_TRUE(handler->lastObject);
    // The receiver seen by the handler is the global of the page's context, which is the context
    // current when the test starts.
    EXPECT_TRUE(handler->lastObject->IsSame(page.context->GetGlobal()));
    EXPECT_TRUE(handler->lastArguments.empty());
}

// ExecuteFunction with a null object and no arguments runs in whatever context is current, here
// the page's.
TEST(CefV8Value, ExecuteFunctionRunsInTheCurrentContext)
{
    RenderPage page;
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    CefRefPtr<CefV8Context> inside;
    handler->duringCall = [&] { inside = CefV8Context::GetCurrentContext(); };
    handler->makeResult = [] { return CefV8Value::CreateInt(8); };
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", handler);

    // The result of makeResult, 8, is returned by the call.
    const CefRefPtr<CefV8Value> result = function->ExecuteFunction(nullptr, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetIntValue(), 8);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->IsSame(page.context));
}

// Covers running a call in another context: the handler sees the child context as current, the
// caller's context comes back afterwards, values made during the call die with the child context,
// and a released context refuses later calls.
TEST(CefV8Value, ExecuteFunctionWithContextEntersThatContextForTheCall)
{
    RenderPage page;
    // A child frame gives a second context that is separate from the page's.
    const CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(page.frame, "https://www.example.com/child");
    const CefRefPtr<CefV8Context> childContext = CefStandIn::createV8Context(page.browser, child);
    ASSERT_TRUE(childContext);

    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    CefRefPtr<CefV8Context> inside;
    bool inContextInside = false;
    CefRefPtr<CefV8Value> madeInside;
    handler->duringCall = [&] {
        inside = CefV8Context::GetCurrentContext();
        inContextInside = CefV8Context::InContext();
        madeInside = CefV8Value::CreateObject(nullptr);
    };
    // The function belongs to the page's context; the call still runs in the child's.
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", handler);

    // The null object makes the handler's receiver the child context's global, as checked below.
    ASSERT_TRUE(function->ExecuteFunctionWithContext(childContext, nullptr, {}));
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->IsSame(childContext));
    EXPECT_FALSE(inside->IsSame(page.context));
    EXPECT_TRUE(inContextInside);
    // The receiver is the global of the context entered for the call, not of the context the
    // function was made in.
    EXPECT_TRUE(handler->lastObject->IsSame(childContext->GetGlobal()));
    // Afterwards the caller's context is current again.
    ASSERT_TRUE(CefV8Context::GetCurrentContext());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));

    // What the handler made belongs to the context it ran in.
    ASSERT_TRUE(madeInside);
    // Releasing the child context invalidates what was made in it, but the function was made in
    // the page's context and stays valid.
    CefStandIn::releaseV8Context(childContext);
    EXPECT_FALSE(madeInside->IsValid());
    EXPECT_TRUE(function->IsValid());

    // A released context cannot be entered, so the handler is not run.
    EXPECT_FALSE(function->ExecuteFunctionWithContext(childContext, nullptr, {}));
    EXPECT_EQ(handler->calls, 1);
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
}

TEST(CefV8Value, AThrowingCallStillLeavesTheContextItEntered)
{
    // Checks that the entered context is left again even when the call throws.
    RenderPage page;
    const CefRefPtr<CefV8Context> other = CefStandIn::createV8Context(page.browser, page.frame);
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    handler->throwText = "boom";
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", handler);

    // The throw makes the call return null and stay recorded on the function.
    EXPECT_FALSE(function->ExecuteFunctionWithContext(other, nullptr, {}));
    EXPECT_TRUE(function->HasException());
    ASSERT_TRUE(CefV8Context::GetCurrentContext());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
}

// ---- contexts -------------------------------------------------------------------------------------

TEST(CefV8Context, EnterAndExitKeepAStackOfCurrentContexts)
{
    // Shows that contexts are entered as a stack; only the top one may exit, and the page's
    // context starts entered once.
    RenderPage page;
    const CefRefPtr<CefV8Context> second = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->IsValid());
    EXPECT_FALSE(second->IsSame(page.context));
    EXPECT_TRUE(second->GetBrowser()->IsSame(page.browser));
    EXPECT_EQ(second->GetFrame()->GetIdentifier(), page.frame->GetIdentifier());
    ASSERT_TRUE(second->GetGlobal());
    EXPECT_TRUE(second->GetGlobal()->IsObject());
    EXPECT_FALSE(second->GetGlobal()->IsSame(page.context->GetGlobal()));
    // Making a context does not enter it.
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));

    // Entering makes this context current on top of the page's.
    ASSERT_TRUE(second->Enter());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(second));
    // A context may be entered while already on the stack; the page's context is now on it twice.
    ASSERT_TRUE(page.context->Enter()); // entered again, nested
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));

    // Exit is refused for any context other than the current one, and the stack is unchanged.
    EXPECT_FALSE(second->Exit()); // not the current one
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
    EXPECT_TRUE(page.context->Exit());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(second));
    EXPECT_TRUE(second->Exit());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
    EXPECT_TRUE(CefV8Context::InContext());

    // The page's context was entered once before the test began, so this exit empties the stack:
    // no current context, and a further Exit fails.
    EXPECT_TRUE(page.context->Exit());
    EXPECT_FALSE(CefV8Context::InContext());
    EXPECT_FALSE(CefV8Context::GetCurrentContext());
    EXPECT_FALSE(page.context->Exit());
}

TEST(CefV8Context, ObjectsNeedACurrentContextWhilePrimitivesDoNot)
{
    // Leaving the page's context first means nothing is entered during the creates below.
    RenderPage page;
    ASSERT_TRUE(page.context->Exit());
    ASSERT_FALSE(CefV8Context::InContext());
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();

    // Objects, arrays, functions and dates need a current context, so each create returns null.
    EXPECT_FALSE(CefV8Value::CreateObject(nullptr));
    EXPECT_FALSE(CefV8Value::CreateArray(2));
    EXPECT_FALSE(CefV8Value::CreateFunction("f", handler));
    EXPECT_FALSE(CefV8Value::CreateDate(CefTime(std::time_t(0))));
    // Primitives are made without a context.
    EXPECT_TRUE(CefV8Value::CreateInt(1));
    EXPECT_TRUE(CefV8Value::CreateString("s"));
    EXPECT_TRUE(CefV8Value::CreateNull());
}

TEST(CefV8Context, AReleasedContextCannotBeEnteredAndMakesNoValues)
{
    // Shows that a released context that is still current makes no values, can still be exited,
    // and can't be entered again.
    RenderPage page;
    const CefRefPtr<CefV8Context> other = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(other->Enter());
    CefStandIn::releaseV8Context(other);
    EXPECT_FALSE(other->IsValid());
    // Still current until left, but values can no longer be made in it.
    EXPECT_FALSE(CefV8Value::CreateObject(nullptr));
    // Exit still works, which pops the released context and makes the page's context current
    // again.
    EXPECT_TRUE(other->Exit());

    // A released context can't be entered again, and the current context stays the page's.
    EXPECT_FALSE(other->Enter());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
    EXPECT_TRUE(CefV8Value::CreateObject(nullptr));
}

TEST(CefV8Context, ReleasingAContextInvalidatesItsValuesAndReleasesWhatTheyHold)
{
    // Fills a context with values that hold native objects (user data, accessor, handler, a
    // reference cycle and an array element's user data), then shows that releasing the context
    // invalidates them all and releases every native object, while a value in another context is
    // left alone.
    RenderPage page;
    const CefRefPtr<CefV8Context> doomed = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(doomed->Enter());

    bool userDataReleased = false;
    bool cyclicUserDataReleased = false;
    bool handlerReleased = false;
    bool accessorReleased = false;
    bool propertyUserDataReleased = false;

    // The accessor is created inline, so the object is its only holder and its release shows the
    // object gave it up.
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(new MapAccessor(&accessorReleased));
    ASSERT_TRUE(object->SetUserData(new Released(userDataReleased)));
    const CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(1);
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", new CefV8ScriptedHandler(&handlerReleased));
    {
        // A value held only by its own user data, as a native wrapper pointing back at its script object.
        const CefRefPtr<CefV8Value> wrapper = CefV8Value::CreateObject(nullptr);
        // The wrapper holds cyclic as user data and cyclic holds the wrapper, a reference cycle
        // that only releasing the context can break.
        CefRefPtr<Released> cyclic = new Released(cyclicUserDataReleased);
        cyclic->held = wrapper;
        ASSERT_TRUE(wrapper->SetUserData(cyclic));
        // An element's own user data goes with the context too.
        const CefRefPtr<CefV8Value> element = CefV8Value::CreateObject(nullptr);
        ASSERT_TRUE(element->SetUserData(new Released(propertyUserDataReleased)));
        ASSERT_TRUE(array->SetValue(0, element));
    }
    ASSERT_TRUE(object->SetValue("key", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
    // Exit before making survivor, so survivor is made in the page's context and not in the doomed
    // one.
    ASSERT_TRUE(doomed->Exit());
    const CefRefPtr<CefV8Value> survivor = CefV8Value::CreateObject(nullptr); // in the page's context
    ASSERT_TRUE(survivor->SetValue("key", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_NONE));
    bool survivorDataReleased = false;
    ASSERT_TRUE(survivor->SetUserData(new Released(survivorDataReleased)));

    // Nothing has been released yet, so the flags checked after the release come from the release
    // itself.
    ASSERT_FALSE(userDataReleased);
    CefStandIn::releaseV8Context(doomed);

    EXPECT_FALSE(doomed->IsValid());
    // The context's global becomes invalid too, not only the values made in it.
    for (const auto& value : {object, array, function, doomed->GetGlobal()}) {
        EXPECT_FALSE(value->IsValid());
    }
    EXPECT_TRUE(userDataReleased);
    EXPECT_TRUE(cyclicUserDataReleased);
    EXPECT_TRUE(propertyUserDataReleased);
    EXPECT_TRUE(handlerReleased);
    EXPECT_TRUE(accessorReleased);
    // A dead object gives null for user data and reads, refuses writes, and reports no keys.
    EXPECT_FALSE(object->GetUserData());
    EXPECT_FALSE(object->GetValue("key"));
    EXPECT_FALSE(object->HasValue("key"));
    EXPECT_FALSE(object->SetValue("key", CefV8Value::CreateInt(3), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_FALSE(object->SetUserData(new Released(userDataReleased)));
    EXPECT_FALSE(function->GetFunctionHandler());
    // A function whose context is gone can't be called.
    EXPECT_FALSE(page.call(function));

    // Another context's values are untouched.
    EXPECT_TRUE(survivor->IsValid());
    EXPECT_EQ(survivor->GetValue("key")->GetIntValue(), 2);
    EXPECT_FALSE(survivorDataReleased);
    ASSERT_TRUE(survivor->GetUserData());
}

TEST(CefV8Value, UserDataIsKeptUntilReplaced)
{
    // An object keeps its user data alive until other user data replaces it.
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    bool firstReleased = false;
    bool secondReleased = false;
    CefRefPtr<Released> first = new Released(firstReleased);
    ASSERT_TRUE(object->SetUserData(first));
    EXPECT_EQ(object->GetUserData().get(), static_cast<CefBaseRefCounted*>(first.get()));
    // Dropping the test's own reference doesn't release first, because the object still holds it.
    first = nullptr;
    EXPECT_FALSE(firstReleased);

    // Replacing the user data releases first but keeps the new one.
    ASSERT_TRUE(object->SetUserData(new Released(secondReleased)));
    EXPECT_TRUE(firstReleased);
    EXPECT_FALSE(secondReleased);
    // A primitive can't carry user data, so the call returns false.
    EXPECT_FALSE(CefV8Value::CreateInt(1)->SetUserData(new Released(secondReleased)));
}

// ---- threads --------------------------------------------------------------------------------------

TEST(CefV8Value, ValuesMadeOffTheRenderThreadAreNull)
{
    // Every create and the page's context are tried from a second thread, where all of them must
    // fail, and then the same creates must still work on the render thread.
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    const std::vector<std::pair<const char*, std::function<CefRefPtr<CefV8Value>()>>> creators = {
        {"undefined", [] { return CefV8Value::CreateUndefined(); }},
        {"null", [] { return CefV8Value::CreateNull(); }},
        {"bool", [] { return CefV8Value::CreateBool(true); }},
        {"int", [] { return CefV8Value::CreateInt(1); }},
        {"uint", [] { return CefV8Value::CreateUInt(1); }},
        {"double", [] { return CefV8Value::CreateDouble(1.5); }},
        {"string", [] { return CefV8Value::CreateString("s"); }},
        {"date", [] { return CefV8Value::CreateDate(CefTime(std::time_t(0))); }},
        {"object", [] { return CefV8Value::CreateObject(nullptr); }},
        {"array", [] { return CefV8Value::CreateArray(1); }},
        {"function", [&] { return CefV8Value::CreateFunction("f", handler); }},
    };

    std::vector<std::string> madeElsewhere;
    bool enteredElsewhere = true;
    bool validElsewhere = true;
    // The lambda writes the vector and flags captured by reference; join below makes those writes
    // visible before they are read.
    std::thread other([&] {
        for (const auto& creator : creators) {
            if (creator.second())
                madeElsewhere.push_back(creator.first);
        }
        // Entering and checking the page's context from another thread both fail.
        enteredElsewhere = page.context->Enter();
        validElsewhere = page.context->IsValid();
    });
    other.join();

    EXPECT_TRUE(madeElsewhere.empty()) << ::testing::PrintToString(madeElsewhere);
    EXPECT_FALSE(enteredElsewhere);
    EXPECT_FALSE(validElsewhere);
    // The render thread itself is unaffected.
    for (const auto& creator : creators)
        EXPECT_TRUE(creator.second()) << creator.first;
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
}

// ---- arrays ---------------------------------------------------------------------------------------

TEST(CefV8Value, ArraysGrowOnWritesBeyondTheirLengthAndReadHolesAsUndefined)
{
    // Shows that an array's length and its elements are separate: slots below the length can be
    // holes, a write past the end extends the length, and a delete leaves a hole without shrinking
    // it.
    RenderPage page;
    const CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(3);
    ASSERT_TRUE(array);
    // CreateArray(3) sets the length to 3 but fills no slots, so each index reads as undefined,
    // HasValue is false and no keys are listed.
    EXPECT_EQ(array->GetArrayLength(), 3);
    for (int index = 0; index < 3; ++index) {
        EXPECT_FALSE(array->HasValue(index)) << index;
        ASSERT_TRUE(array->GetValue(index)) << index;
        EXPECT_TRUE(array->GetValue(index)->IsUndefined()) << index;
    }
    EXPECT_TRUE(keysOf(array).empty());

    const CefRefPtr<CefV8Value> element = CefV8Value::CreateString("sixth");
    // Writing at index 5 of a length-3 array sets the length to 6 and leaves indices 3 and 4 as
    // holes.
    ASSERT_TRUE(array->SetValue(5, element));
    EXPECT_EQ(array->GetArrayLength(), 6);
    EXPECT_TRUE(array->GetValue(5)->IsSame(element));
    EXPECT_TRUE(array->HasValue(5));
    EXPECT_TRUE(array->GetValue(4)->IsUndefined());
    EXPECT_FALSE(array->HasValue(4));
    // Reading past the end gives undefined, not null.
    EXPECT_TRUE(array->GetValue(6)->IsUndefined());

    ASSERT_TRUE(array->SetValue(1, CefV8Value::CreateInt(1)));
    EXPECT_EQ(array->GetArrayLength(), 6);
    // Only the filled slots are listed, ascending.
    EXPECT_THAT(keysOf(array), ElementsAre("1", "5"));

    // Deleting leaves a hole; the length stays.
    ASSERT_TRUE(array->DeleteValue(5));
    EXPECT_EQ(array->GetArrayLength(), 6);
    EXPECT_FALSE(array->HasValue(5));
    EXPECT_TRUE(array->GetValue(5)->IsUndefined());

    EXPECT_EQ(CefV8Value::CreateArray(0)->GetArrayLength(), 0);
    // A plain object reports a length of 0.
    EXPECT_EQ(CefV8Value::CreateObject(nullptr)->GetArrayLength(), 0);
}

// ---- identity -------------------------------------------------------------------------------------

struct SameCase {
    const char* name;
    std::function<CefRefPtr<CefV8Value>()> left;
    std::function<CefRefPtr<CefV8Value>()> right;
    bool same;
};

// Objects, including arrays, functions and dates, are the same only when they are the identical
// object; primitives are the same when type and value match, and int, uint and double count as one
// number type.
TEST(CefV8Value, IsSameComparesObjectsByIdentityAndPrimitivesByValue)
{
    RenderPage page;
    const CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
    CefRefPtr<CefV8ScriptedHandler> handler = new CefV8ScriptedHandler();
    const CefRefPtr<CefV8Value> function = CefV8Value::CreateFunction("f", handler);
    const CefTime epoch(std::time_t(0));
    const std::vector<SameCase> cases = {
        {"one object", [&] { return object; }, [&] { return object; }, true},
        {"two empty objects", [] { return CefV8Value::CreateObject(nullptr); },
         [] { return CefV8Value::CreateObject(nullptr); }, false},
        {"two empty arrays", [] { return CefV8Value::CreateArray(0); }, [] { return CefV8Value::CreateArray(0); },
         false},
        {"one function", [&] { return function; }, [&] { return function; }, true},
        {"two functions of one handler", [&] { return function; },
         [&] { return CefV8Value::CreateFunction("f", handler); }, false},
        {"two dates of one time", [&] { return CefV8Value::CreateDate(epoch); },
         [&] { return CefV8Value::CreateDate(epoch); }, false},
        {"equal ints", [] { return CefV8Value::CreateInt(5); }, [] { return CefV8Value::CreateInt(5); }, true},
        {"int and equal double", [] { return CefV8Value::CreateInt(5); }, [] { return CefV8Value::CreateDouble(5.0); },
         true},
        {"int and equal uint", [] { return CefV8Value::CreateInt(5); }, [] { return CefV8Value::CreateUInt(5); },
         true},
        {"different numbers", [] { return CefV8Value::CreateInt(5); }, [] { return CefV8Value::CreateInt(6); },
         false},
        {"equal strings", [] { return CefV8Value::CreateString("a"); }, [] { return CefV8Value::CreateString("a"); },
         true},
        {"different strings", [] { return CefV8Value::CreateString("a"); },
         [] { return CefV8Value::CreateString("b"); }, false},
        {"equal bools", [] { return CefV8Value::CreateBool(true); }, [] { return CefV8Value::CreateBool(true); },
         true},
        {"different bools", [] { return CefV8Value::CreateBool(true); }, [] { return CefV8Value::CreateBool(false); },
         false},
        {"undefined twice", [] { return CefV8Value::CreateUndefined(); }, [] { return CefV8Value::CreateUndefined(); },
         true},
        {"null twice", [] { return CefV8Value::CreateNull(); }, [] { return CefV8Value::CreateNull(); }, true},
        {"null and undefined", [] { return CefV8Value::CreateNull(); }, [] { return CefV8Value::CreateUndefined(); },
         false},
        {"one and true", [] { return CefV8Value::CreateInt(1); }, [] { return CefV8Value::CreateBool(true); }, false},
        {"zero and its text", [] { return CefV8Value::CreateInt(0); }, [] { return CefV8Value::CreateString("0"); },
         false},
        {"empty object and null", [] { return CefV8Value::CreateObject(nullptr); },
         [] { return CefV8Value::CreateNull(); }, false},
    };
    for (const SameCase& c : cases) {
        // Each side is made fresh per row, so an object row that should differ never shares an
        // instance by chance.
        SCOPED_TRACE(c.name);
        const CefRefPtr<CefV8Value> left = c.left();
        const CefRefPtr<CefV8Value> right = c.right();
        // Checked in both directions, since the rows expect IsSame to be symmetric.
        EXPECT_EQ(left->IsSame(right), c.same);
        EXPECT_EQ(right->IsSame(left), c.same);
    }
    // Comparing with null gives false.
    EXPECT_FALSE(object->IsSame(nullptr));
}

// ---- dates ----------------------------------------------------------------------------------------

struct DateCase {
    // Calendar fields as CefTime numbers them: month from 1, dayOfMonth from 1.
    int year, month, dayOfMonth, hour, minute, second, millisecond;
    // Sunday is 0; 1970-01-01 was a Thursday, hence 4.
    int dayOfWeek;
    // The expected GetDoubleT, which counts fractions: 1969-12-31 23:59:59.500 is -0.5.
    double secondsSince1970;
};

// Each row is built as a CefTime, checked against its seconds, turned into a date value and read
// back field by field, with millisecond precision and a recomputed weekday.
TEST(CefV8Value, DatesRoundTripThroughCefTimeToTheMillisecond)
{
    RenderPage page;
    const std::vector<DateCase> cases = {
        {1970, 1, 1, 0, 0, 0, 0, 4, 0.0},
        {1970, 1, 1, 0, 0, 0, 1, 4, 0.001},
        {1969, 12, 31, 23, 59, 59, 500, 3, -0.5},
        {1999, 12, 31, 23, 59, 59, 999, 5, 946684799.999},
        {2000, 2, 29, 12, 0, 0, 250, 2, 951825600.25},
        {2024, 2, 29, 23, 59, 59, 1, 4, 1709251199.001},
        {2038, 1, 19, 3, 14, 8, 123, 2, 2147483648.123},
        {2100, 3, 1, 0, 0, 0, 999, 1, 4107542400.999},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.dayOfMonth << " " << c.hour << ":"
                                          << c.minute << ":" << c.second << "." << c.millisecond);
        CefTime time;
        time.year = c.year;
        time.month = c.month;
        time.day_of_month = c.dayOfMonth;
        time.hour = c.hour;
        time.minute = c.minute;
        time.second = c.second;
        time.millisecond = c.millisecond;
        // Worked example: Thursday 4 is set as (4 + 3) % 7 = 0, Sunday, yet the weekday read back
        // is 4.
        time.day_of_week = (c.dayOfWeek + 3) % 7; // a wrong weekday is ignored on the way in

        // A tolerance is used because fractional seconds such as 946684799.999 are not exact in a
        // double.
        EXPECT_NEAR(time.GetDoubleT(), c.secondsSince1970, 1e-6);
        const CefRefPtr<CefV8Value> date = CefV8Value::CreateDate(time);
        ASSERT_TRUE(date);
        ASSERT_TRUE(date->IsDate());
        const CefTime back = date->GetDateValue();
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day_of_month, c.dayOfMonth);
        EXPECT_EQ(back.hour, c.hour);
        EXPECT_EQ(back.minute, c.minute);
        EXPECT_EQ(back.second, c.second);
        EXPECT_EQ(back.millisecond, c.millisecond);
        // The weekday read back is computed from the date, not the wrong one set above.
        EXPECT_EQ(back.day_of_week, c.dayOfWeek);
        EXPECT_NEAR(back.GetDoubleT(), c.secondsSince1970, 1e-6);
    }

    // A date carries no primitive value.
    const CefRefPtr<CefV8Value> date = CefV8Value::CreateDate(CefTime(std::time_t(86400)));
    // A date is an object, so the number and string reads give nothing.
    EXPECT_FALSE(date->IsDouble());
    EXPECT_FALSE(date->IsInt());
    EXPECT_TRUE(date->GetStringValue().empty());
}

// ---- calendar time --------------------------------------------------------------------------------

struct TimeCase {
    // Whole-second calendar fields; dayOfWeek again counts from Sunday as 0.
    int year, month, dayOfMonth, hour, minute, second;
    int dayOfWeek;
    // Seconds since 1970; 2147483648 (2^31) and 4294967296 (2^32) are just past the signed and
    // unsigned 32-bit ranges.
    std::int64_t time;
};

// Converts each row both ways with the C functions, then round-trips the seconds through the
// CefTime class.
TEST(CefV8Time, ConvertsBetweenCalendarTimeAndSecondsSince1970)
{
    const std::vector<TimeCase> cases = {
        {1970, 1, 1, 0, 0, 0, 4, 0},
        {1970, 1, 1, 0, 0, 1, 4, 1},
        {1969, 12, 31, 23, 59, 59, 3, -1},
        {1999, 12, 31, 23, 59, 59, 5, 946684799},
        {2000, 2, 29, 12, 0, 0, 2, 951825600},
        {2000, 3, 1, 0, 0, 0, 3, 951868800},
        {2024, 2, 29, 23, 59, 59, 4, 1709251199},
        {2038, 1, 19, 3, 14, 7, 2, 2147483647},
        {2038, 1, 19, 3, 14, 8, 2, 2147483648},
        {2100, 3, 1, 0, 0, 0, 1, 4107542400},
        {2106, 2, 7, 6, 28, 16, 0, 4294967296},
    };
    // The last rows, such as 4294967296, do not fit a 32-bit time_t.
    static_assert(sizeof(std::time_t) >= 8, "dates past 2038 need a 64-bit time_t");
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "time " << c.time);
        cef_time_t fields{};
        fields.year = c.year;
        fields.month = c.month;
        fields.day_of_month = c.dayOfMonth;
        fields.hour = c.hour;
        fields.minute = c.minute;
        fields.second = c.second;
        // The 700 milliseconds are dropped in the conversion, so the result is still the row's
        // whole seconds.
        fields.millisecond = 700; // whole seconds only
        // Preset to a value no row expects, so the check proves the conversion wrote it.
        std::time_t converted = 12345;
        ASSERT_EQ(cef_time_to_timet(&fields, &converted), 1);
        EXPECT_EQ(static_cast<std::int64_t>(converted), c.time);

        cef_time_t back{};
        // Preset to 999 so that the expected 0 shows the conversion clears the milliseconds.
        back.millisecond = 999;
        ASSERT_EQ(cef_time_from_timet(static_cast<std::time_t>(c.time), &back), 1);
        EXPECT_EQ(back.year, c.year);
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day_of_month, c.dayOfMonth);
        EXPECT_EQ(back.hour, c.hour);
        EXPECT_EQ(back.minute, c.minute);
        EXPECT_EQ(back.second, c.second);
        EXPECT_EQ(back.day_of_week, c.dayOfWeek);
        EXPECT_EQ(back.millisecond, 0);

        // CefTime built from time_t and read back by GetTimeT gives the same seconds.
        EXPECT_EQ(static_cast<std::int64_t>(CefTime(static_cast<std::time_t>(c.time)).GetTimeT()), c.time);
    }
}

// Each conversion returns 0, meaning failure, when either its input or output pointer is null.
TEST(CefV8Time, ConversionsRefuseNullPointers)
{
    cef_time_t fields{};
    std::time_t time = 0;
    double seconds = 0;
    EXPECT_EQ(cef_time_to_timet(nullptr, &time), 0);
    EXPECT_EQ(cef_time_to_timet(&fields, nullptr), 0);
    EXPECT_EQ(cef_time_from_timet(0, nullptr), 0);
    EXPECT_EQ(cef_time_to_doublet(nullptr, &seconds), 0);
    EXPECT_EQ(cef_time_to_doublet(&fields, nullptr), 0);
    EXPECT_EQ(cef_time_from_doublet(0.0, nullptr), 0);
}

} // namespace
