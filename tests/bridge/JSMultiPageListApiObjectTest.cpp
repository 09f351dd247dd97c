// The seven paged-list functions as the page calls them: the argument checks, the page-object look-up
// with its loud and quiet failures, and the hand-over to the paged list with converted arguments.

#include "bridge/JSMultiPageListApiObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/Callback.h"
#include "bridge/Sort.h"
#include "library/MultiPageItemsMessageInterface.h"
#include "native/Util/Event/Dispatcher.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using Kelvra::JS::BaseJSObject;
using Kelvra::JS::Callback;
using Kelvra::JS::JSMultiPageListApiObject;
using Kelvra::JS::NativeJSObject;
using Kelvra::JS::Sort;
using Kelvra::ViewModel::MultiPageItemsMessageInterface;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const listApiCategory = "JSMultiPageListApiObject";
const char* const listId = "library-albums";
// A page object that shows no paged list.
const char* const plainId = "now-playing";
// Never in the table, or no longer.
const char* const goneId = "library-closed";

// Parts are joined with "|" and empty middle parts keep their separators, so
// join({"changePageSort", "3", "", ""}) gives "changePageSort|3||". The first part must not be
// empty, because the separator test looks at the text built so far.
std::string join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "|") + part;
    return text;
}

// A paged list that writes down every request in the form "operation|argument|...", the texts as it
// received them, and keeps the callbacks it was given.
class RecordingPagedList : public BaseJSObject, public MultiPageItemsMessageInterface {
public:
    // PageSectionStoreInterface is named here although it is not a direct base, so it is a virtual
    // base and this most-derived class has to construct it. It gets the same id and render thread
    // as the message interface.
    RecordingPagedList(CefRefPtr<CefV8Context> context, std::string id)
        : BaseJSObject(context)
        , PageSectionStoreInterface(id, Kelvra::Event::RENDER_THREAD)
        , MultiPageItemsMessageInterface(id, Kelvra::Event::RENDER_THREAD, context)
        , m_id(std::move(id))
    {
    }

    // Requests are kept in arrival order, so ElementsAre checks both what was asked and that
    // exactly one request arrived.
    std::vector<std::string> requests;
    // Callbacks are kept without being run, so a test can check the function and context they hold
    // and run them itself later.
    std::vector<CefRefPtr<Callback>> callbacks;
    int refreshes = 0;

    CefString objectId() override { return m_id; }
    void refresh() override { ++refreshes; }

    void changePageOffset(
        const std::string& pageName, int lowerBound, int upperBound, const std::string& subId) override
    {
        requests.push_back(
            join({"changePageOffset", pageName, std::to_string(lowerBound), std::to_string(upperBound), subId}));
    }
    void changePageSort(Sort::Field field, const std::string& subId, const std::string& direction) override
    {
        // The sort field is written as its integer value, so expectations build the same text with
        // std::to_string of a Sort constant.
        requests.push_back(join({"changePageSort", std::to_string(field), subId, direction}));
    }
    void changePageFilter(const std::string& filterType, const std::string& value) override
    {
        requests.push_back(join({"changePageFilter", filterType, value}));
    }
    // The script name getTrackIdsForRange arrives here, so the recorded operation name differs
    // from the name the page called.
    void getIdObjectForRange(int begin, int end, CefRefPtr<Callback> callback, const std::string& subId) override
    {
        requests.push_back(join({"getIdObjectForRange", std::to_string(begin), std::to_string(end), subId}));
        callbacks.push_back(callback);
    }
    void getIndexById(const std::string& id, CefRefPtr<Callback> callback, const std::string& subId) override
    {
        requests.push_back(join({"getIndexById", id, subId}));
        callbacks.push_back(callback);
    }
    void getTrackIdList(CefRefPtr<Callback> callback, const std::string& subId) override
    {
        requests.push_back(join({"getTrackIdList", subId}));
        callbacks.push_back(callback);
    }
    void getItemsForRange(int begin, int end, CefRefPtr<Callback> callback, const std::string& subId) override
    {
        requests.push_back(join({"getItemsForRange", std::to_string(begin), std::to_string(end), subId}));
        callbacks.push_back(callback);
    }

private:
    std::string m_id;
};

// A page object like the paged ones, but without the paged-list interface.
class PlainPageObject : public BaseJSObject {
public:
    explicit PlainPageObject(CefRefPtr<CefV8Context> context)
        : BaseJSObject(context)
    {
    }
    int refreshes = 0;
    // The id is fixed, so this object is stored in the table under plainId.
    CefString objectId() override { return plainId; }
    void refresh() override { ++refreshes; }
};

// An argument as the page passes it, described before any script value exists.
struct Arg {
    enum class Kind { Text, Integer, Count, Number, Boolean, Null, Undefined, Function, Object };
    Kind kind;
    std::string text;
    // Integers, counts, numbers and booleans (as 0 or 1) all share this double. Any 32-bit
    // integer, signed or unsigned, fits in it exactly.
    double number = 0;
};

Arg text(std::string value)
{
    return {Arg::Kind::Text, std::move(value), 0};
}
Arg integer(std::int32_t value)
{
    return {Arg::Kind::Integer, {}, static_cast<double>(value)};
}
Arg count(std::uint32_t value)
{
    return {Arg::Kind::Count, {}, static_cast<double>(value)};
}
// Creates a script double even for whole values, so a case can test 0.5, 3000000000.0 or 10.0 as
// the engine sees them.
Arg numberArg(double value)
{
    return {Arg::Kind::Number, {}, value};
}
Arg boolean(bool value)
{
    return {Arg::Kind::Boolean, {}, value ? 1.0 : 0.0};
}
Arg null()
{
    return {Arg::Kind::Null, {}, 0};
}
Arg undefined()
{
    return {Arg::Kind::Undefined, {}, 0};
}
Arg pageFunction()
{
    return {Arg::Kind::Function, {}, 0};
}
Arg object()
{
    return {Arg::Kind::Object, {}, 0};
}

// Used only in trace messages; std::to_string of a double prints six decimals, so 40 shows as
// "40.000000".
std::string describe(const std::vector<Arg>& arguments)
{
    std::string text;
    for (const Arg& argument : arguments) {
        std::string one;
        switch (argument.kind) {
        case Arg::Kind::Text:
            one = "\"" + argument.text + "\"";
            break;
        case Arg::Kind::Integer:
        case Arg::Kind::Count:
        case Arg::Kind::Number:
            // Integers, counts and numbers print the same way here; the trace does not tell their
            // kinds apart.
            one = std::to_string(argument.number);
            break;
        case Arg::Kind::Boolean:
            one = argument.number != 0 ? "true" : "false";
            break;
        case Arg::Kind::Null:
            one = "null";
            break;
        case Arg::Kind::Undefined:
            one = "undefined";
            break;
        case Arg::Kind::Function:
            one = "function";
            break;
        case Arg::Kind::Object:
            one = "{}";
            break;
        }
        text += (text.empty() ? "" : ", ") + one;
    }
    return "(" + text + ")";
}

using Method = bool (JSMultiPageListApiObject::*)(const CefV8ValueList&, CefRefPtr<CefV8Value>&, CefString&);

// Maps each script name to its member function; at() throws std::out_of_range for a name not
// listed, so a misspelt name fails the test. The names differ from the list's operations, for
// example getIndexForTrackId becomes getIndexById.
const std::map<std::string, Method>& methods()
{
    static const std::map<std::string, Method> byScriptName = {
        {"applyFilter", &JSMultiPageListApiObject::applyFilter},
        {"changePageSort", &JSMultiPageListApiObject::changePageSort},
        {"changePageOffset", &JSMultiPageListApiObject::changePageOffset},
        {"getTrackIdsForRange", &JSMultiPageListApiObject::getTrackIdsForRange},
        {"getIndexForTrackId", &JSMultiPageListApiObject::getIndexForTrackId},
        {"getTrackIdList", &JSMultiPageListApiObject::getTrackIdList},
        {"getItemsForRange", &JSMultiPageListApiObject::getItemsForRange},
    };
    return byScriptName;
}

// The line number a record carries in its " : line N, " part; 0 when it has none.
int lineOf(const TestSupport::LogEntry& entry)
{
    // Static, so the pattern is compiled once for all records.
    static const std::regex linePart(" : line ([0-9]+),");
    std::smatch match;
    // A record without that part gives 0, which never matches an expectation.
    return std::regex_search(entry.line, match, linePart) ? std::stoi(match[1]) : 0;
}

// A qualified name as a log line writes it, where "::" would read as the line's separator.
std::string asLogged(const std::string& qualifiedName)
{
    // "::" becomes '>' and a lone ':' becomes '-', so "A::b:c" is written "A>b-c". The extra
    // increment skips the second colon of a pair.
    std::string text;
    for (std::size_t i = 0; i < qualifiedName.size(); ++i) {
        if (qualifiedName.compare(i, 2, "::") == 0) {
            text += '>';
            ++i;
        } else {
            text += qualifiedName[i] == ':' ? '-' : qualifiedName[i];
        }
    }
    return text;
}

::testing::AssertionResult isBool(const CefRefPtr<CefV8Value>& value, bool expected)
{
    if (!value)
        return ::testing::AssertionFailure() << "no return value";
    if (!value->IsBool())
        return ::testing::AssertionFailure() << "the return value is not a boolean";
    if (value->GetBoolValue() != expected)
        return ::testing::AssertionFailure() << "the return value is " << (expected ? "false" : "true");
    return ::testing::AssertionSuccess();
}

// A module object's share: its table holds the paged-list functions, and its handler forwards the
// page's calls to the table.
class ListModule : public NativeJSObject {
public:
    explicit ListModule(const JSMultiPageListApiObject::PageObjects& pages)
        : api(pages)
    {
    }
    // Binding hands this module to the API object, which adds the seven functions to the module's
    // table.
    void bind(CefRefPtr<CefV8Value>) override { api.registerFunctions(*this); }

    JSMultiPageListApiObject api;
};

class ModuleHandler : public CefV8Handler {
public:
    // The handler keeps a raw pointer, so the module has to outlive every script call through it;
    // each test holds both in the same scope.
    explicit ModuleHandler(NativeJSObject* target)
        : m_target(target)
    {
    }
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
        CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        return m_target->Execute(name, object, arguments, retval, exception);
    }

private:
    NativeJSObject* m_target;
    // Required for a CefV8Handler subclass to be owned through CefRefPtr.
    IMPLEMENT_REFCOUNTING(ModuleHandler);
};

class JSMultiPageListApiObjectTest : public ::testing::Test {
protected:
    // handled is the member function's return value. retval stays null when the function sets
    // nothing. exception is empty when nothing was raised.
    struct Outcome {
        bool handled = false;
        CefRefPtr<CefV8Value> retval;
        std::string exception;
    };

    // The table is filled only in the body, after api has been built from it, so every test also
    // requires that api reads the table at call time rather than copying it.
    JSMultiPageListApiObjectTest()
    {
        pages[listId] = list;
        pages[plainId] = plain;
        // Every page function made by value() uses this one handler, so answers->calls records any
        // page callback that runs.
        answers = new TestSupport::RecordingHandler();
    }

    CefRefPtr<CefV8Value> value(const Arg& argument)
    {
        switch (argument.kind) {
        case Arg::Kind::Text:
            return CefV8Value::CreateString(argument.text);
        case Arg::Kind::Integer:
            return CefV8Value::CreateInt(static_cast<std::int32_t>(argument.number));
        case Arg::Kind::Count:
            return CefV8Value::CreateUInt(static_cast<std::uint32_t>(argument.number));
        case Arg::Kind::Number:
            return CefV8Value::CreateDouble(argument.number);
        case Arg::Kind::Boolean:
            return CefV8Value::CreateBool(argument.number != 0);
        case Arg::Kind::Null:
            return CefV8Value::CreateNull();
        case Arg::Kind::Undefined:
            return CefV8Value::CreateUndefined();
        case Arg::Kind::Function:
            // All page functions share the name "onAnswer" and the handler answers; tests tell
            // them apart by identity with IsSame.
            return CefV8Value::CreateFunction("onAnswer", answers);
        case Arg::Kind::Object:
            return CefV8Value::CreateObject(nullptr);
        }
        return nullptr;
    }

    CefV8ValueList values(const std::vector<Arg>& arguments)
    {
        CefV8ValueList list;
        for (const Arg& argument : arguments)
            list.push_back(value(argument));
        return list;
    }

    // The single argument of changePageSort.
    CefRefPtr<CefV8Value> sortRequest(const std::vector<std::pair<std::string, Arg>>& keys)
    {
        CefRefPtr<CefV8Value> request = CefV8Value::CreateObject(nullptr);
        for (const auto& [key, argument] : keys)
            request->SetValue(key, value(argument), V8_PROPERTY_ATTRIBUTE_NONE);
        return request;
    }

    Outcome invoke(const std::string& function, const CefV8ValueList& arguments)
    {
        Outcome outcome;
        CefString exception;
        // Calls the member directly, bypassing the script layer, so an error comes back as the
        // exception text instead of a thrown page exception.
        outcome.handled = (api.*methods().at(function))(arguments, outcome.retval, exception);
        outcome.exception = exception.ToString();
        return outcome;
    }
    Outcome invoke(const std::string& function, const std::vector<Arg>& arguments)
    {
        return invoke(function, values(arguments));
    }

    // One ERROR record of this module with the given event, line and "function" field.
    void expectOneRecord(const std::string& event, int line, const std::string& function)
    {
        const std::vector<TestSupport::LogEntry> records = logs->inCategory(listApiCategory);
        // ASSERT leaves only this helper, and the message lists every event captured so a wrong
        // count can be read.
        ASSERT_EQ(records.size(), 1u) << "records: " << ::testing::PrintToString(logs->events(listApiCategory));
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, event);
        EXPECT_EQ(lineOf(records[0]), line) << records[0].line;
        EXPECT_EQ(records[0].field("function"), asLogged(function));
    }
    // The record that the shared exception path writes: its "function" is that path's own name.
    void expectReportedException(const Outcome& outcome, const std::string& code)
    {
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, code);
        EXPECT_TRUE(isBool(outcome.retval, false));
        const std::vector<TestSupport::LogEntry> records = logs->inCategory(listApiCategory);
        ASSERT_EQ(records.size(), 1u) << "records: " << ::testing::PrintToString(logs->events(listApiCategory));
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, code);
        EXPECT_EQ(lineOf(records[0]), 32) << records[0].line;
        // The function field is checked only by its qualified prefix and its final name in logged
        // form, so the class in between is not fixed.
        EXPECT_THAT(records[0].field("function"), StartsWith(asLogged("Kelvra::JS::")));
        EXPECT_THAT(records[0].field("function"), EndsWith(asLogged("::reportException")));
    }
    void expectNothingReachedAList()
    {
        EXPECT_THAT(list->requests, IsEmpty());
        EXPECT_EQ(list->refreshes, 0);
        EXPECT_EQ(plain->refreshes, 0);
        EXPECT_THAT(answers->calls, IsEmpty()) << "no callback may run";
    }
    // Refresh counters are not reset here, because they must stay at zero for the whole test.
    void startOver()
    {
        logs->clear();
        list->requests.clear();
        list->callbacks.clear();
        answers->calls.clear();
    }

    // Declared first, so its context exists before list and plain are built from page.context.
    TestSupport::RenderPage page;
    // Capture starts as the fixture is built, before any converter or API call.
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
    boost::shared_ptr<RecordingPagedList> list = boost::make_shared<RecordingPagedList>(page.context, listId);
    boost::shared_ptr<PlainPageObject> plain = boost::make_shared<PlainPageObject>(page.context);
    JSMultiPageListApiObject::PageObjects pages;
    // Built from the table while it is still empty; the constructor fills the table afterwards.
    JSMultiPageListApiObject api{pages};
    // Every page function handed over as a callback belongs to this handler.
    CefRefPtr<TestSupport::RecordingHandler> answers;
};

TEST_F(JSMultiPageListApiObjectTest, RegistersTheSevenFunctionsAndEachScriptNameReachesItsOwnOperation)
{
    // The module shares the fixture's table, so calls through the script object reach the same
    // recording list.
    CefRefPtr<ListModule> module = new ListModule(pages);
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(module.get());
    CefRefPtr<CefV8Value> script = module->getV8Object(handler);
    ASSERT_TRUE(script);
    std::vector<CefString> keys;
    script->GetKeys(keys);
    std::vector<std::string> names;
    for (const CefString& key : keys)
        names.push_back(key.ToString());
    // ElementsAre fixes the order as well as the set of names, here alphabetical.
    EXPECT_THAT(names,
        ElementsAre("applyFilter", "changePageOffset", "changePageSort", "getIndexForTrackId", "getItemsForRange",
            "getTrackIdList", "getTrackIdsForRange"));

    struct Case {
        const char* name;
        std::vector<Arg> arguments;
        const char* request;
    };
    // A missing optional sub id appears as an empty last part, which join writes as a trailing
    // "|".
    const Case cases[] = {
        {"applyFilter", {text(listId), text("genre"), text("Jazz")}, "changePageFilter|genre|Jazz"},
        {"changePageOffset", {text(listId), text("albums"), integer(0), integer(40)}, "changePageOffset|albums|0|40|"},
        {"getTrackIdsForRange", {text(listId), count(0), count(10), pageFunction()}, "getIdObjectForRange|0|10|"},
        {"getIndexForTrackId", {text(listId), text("track-9"), pageFunction()}, "getIndexById|track-9|"},
        {"getTrackIdList", {text(listId), pageFunction(), text("disc-1")}, "getTrackIdList|disc-1"},
        {"getItemsForRange", {text(listId), count(5), count(15), pageFunction()}, "getItemsForRange|5|15|"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        startOver();
        // page.call returns null when the call threw in the page.
        CefRefPtr<CefV8Value> result = page.call(script->GetValue(entry.name), values(entry.arguments));
        ASSERT_TRUE(result) << "the call threw";
        EXPECT_THAT(list->requests, ElementsAre(entry.request));
    }
    startOver();
    CefRefPtr<CefV8Value> result = page.call(
        script->GetValue("changePageSort"), {sortRequest({{"id", text(listId)}, {"field", text("artist")}})});
    ASSERT_TRUE(result) << "the call threw";
    // Absent direction and subId keys are handed on as empty texts, hence the two empty parts
    // after the field.
    EXPECT_THAT(list->requests, ElementsAre("changePageSort|" + std::to_string(Sort::artist) + "||"));

    // A failing call is a script exception in the page whose message holds the code.
    startOver();
    CefRefPtr<CefV8Value> offset = script->GetValue("changePageOffset");
    // Equal bounds are rejected, so the call throws and page.call gives null.
    EXPECT_FALSE(page.call(offset, values({text(listId), text("albums"), integer(3), integer(3)})));
    ASSERT_TRUE(offset->HasException());
    EXPECT_THAT(offset->GetException()->GetMessage().ToString(), ::testing::HasSubstr("incorrectArguments"));
    EXPECT_THAT(list->requests, IsEmpty());
}

TEST_F(JSMultiPageListApiObjectTest, WrongArgumentCountsOrTypesThrowIncorrectArgumentsAndReachNoList)
{
    const Arg id = text(listId);
    struct Case {
        const char* function;
        std::vector<Arg> arguments;
    };
    // Optional texts may be left out but not passed as null or undefined. Counts reject negative
    // and fractional numbers. Offsets reject 0.5, 3000000000.0 (beyond int32) and booleans, even
    // false.
    const Case cases[] = {
        // Exactly three texts.
        {"applyFilter", {}},
        {"applyFilter", {id, text("genre")}},
        {"applyFilter", {id, text("genre"), text("Jazz"), text("extra")}},
        {"applyFilter", {integer(1), text("genre"), text("Jazz")}},
        {"applyFilter", {id, count(2), text("Jazz")}},
        {"applyFilter", {id, text("genre"), null()}},
        {"applyFilter", {id, text("genre"), undefined()}},
        {"applyFilter", {id, text("genre"), object()}},
        // Exactly one object.
        {"changePageSort", {}},
        {"changePageSort", {text(listId)}},
        {"changePageSort", {integer(4)}},
        {"changePageSort", {null()}},
        {"changePageSort", {undefined()}},
        {"changePageSort", {object(), object()}},
        // Two texts, two integers, an optional text.
        {"changePageOffset", {}},
        {"changePageOffset", {id, text("albums"), integer(0)}},
        {"changePageOffset", {id, text("albums"), integer(0), integer(10), text("sub"), text("extra")}},
        {"changePageOffset", {id, text("albums"), integer(0), integer(10), integer(1)}},
        {"changePageOffset", {id, text("albums"), integer(0), integer(10), null()}},
        {"changePageOffset", {id, text("albums"), integer(0), integer(10), undefined()}},
        {"changePageOffset", {integer(1), text("albums"), integer(0), integer(10)}},
        {"changePageOffset", {id, integer(1), integer(0), integer(10)}},
        {"changePageOffset", {id, text("albums"), text("0"), integer(10)}},
        {"changePageOffset", {id, text("albums"), integer(0), text("10")}},
        {"changePageOffset", {id, text("albums"), numberArg(0.5), integer(10)}},
        {"changePageOffset", {id, text("albums"), integer(0), numberArg(3000000000.0)}},
        {"changePageOffset", {id, text("albums"), boolean(false), integer(10)}},
        // Text, two counts, a function, an optional text.
        {"getTrackIdsForRange", {id, count(0), count(10)}},
        {"getTrackIdsForRange", {id, count(0), count(10), pageFunction(), text("sub"), text("extra")}},
        {"getTrackIdsForRange", {id, text("0"), count(10), pageFunction()}},
        {"getTrackIdsForRange", {id, count(0), text("10"), pageFunction()}},
        {"getTrackIdsForRange", {id, integer(-1), count(10), pageFunction()}},
        {"getTrackIdsForRange", {id, count(0), integer(-10), pageFunction()}},
        {"getTrackIdsForRange", {id, numberArg(1.5), count(10), pageFunction()}},
        {"getTrackIdsForRange", {id, count(0), count(10), text("onAnswer")}},
        {"getTrackIdsForRange", {id, count(0), count(10), object()}},
        {"getTrackIdsForRange", {id, count(0), count(10), pageFunction(), count(1)}},
        {"getTrackIdsForRange", {id, count(0), count(10), pageFunction(), null()}},
        {"getTrackIdsForRange", {count(1), count(0), count(10), pageFunction()}},
        // Two texts, a function, an optional text.
        {"getIndexForTrackId", {id, text("track-9")}},
        {"getIndexForTrackId", {id, text("track-9"), pageFunction(), text("sub"), text("extra")}},
        {"getIndexForTrackId", {id, text("track-9"), pageFunction(), integer(2)}},
        {"getIndexForTrackId", {integer(1), text("track-9"), pageFunction()}},
        {"getIndexForTrackId", {id, count(9), pageFunction()}},
        {"getIndexForTrackId", {id, text("track-9"), text("onAnswer")}},
        {"getIndexForTrackId", {id, text("track-9"), object()}},
        // Exactly text, function, text: here the sub id is not optional.
        {"getTrackIdList", {id, pageFunction()}},
        {"getTrackIdList", {id, pageFunction(), text("sub"), text("extra")}},
        {"getTrackIdList", {id, pageFunction(), integer(1)}},
        {"getTrackIdList", {id, pageFunction(), null()}},
        {"getTrackIdList", {id, text("onAnswer"), text("sub")}},
        {"getTrackIdList", {id, object(), text("sub")}},
        {"getTrackIdList", {count(1), pageFunction(), text("sub")}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.function + describe(entry.arguments));
        startOver();
        // Every rejected call has to take the shared failure path with "incorrectArguments" and
        // reach no list.
        expectReportedException(invoke(entry.function, entry.arguments), "incorrectArguments");
        expectNothingReachedAList();
    }
}

TEST_F(JSMultiPageListApiObjectTest, GetItemsForRangeWritesItsOwnRecordForWrongArguments)
{
    const Arg id = text(listId);
    // Same wrong shapes as the other range function, but this function logs under its own name
    // rather than through the shared failure path.
    const std::vector<Arg> cases[] = {
        {},
        {id, count(0), count(10)},
        {id, count(0), count(10), pageFunction(), text("sub"), text("extra")},
        {id, text("0"), count(10), pageFunction()},
        {id, count(0), text("10"), pageFunction()},
        {id, integer(-1), count(10), pageFunction()},
        {id, count(0), integer(-10), pageFunction()},
        {id, count(0), numberArg(2.5), pageFunction()},
        {id, count(0), count(10), text("onAnswer")},
        {id, count(0), count(10), object()},
        {id, count(0), count(10), pageFunction(), count(1)},
        {id, count(0), count(10), pageFunction(), undefined()},
        {count(1), count(0), count(10), pageFunction()},
        // The argument check comes before the look-up.
        {text(goneId), count(0), count(10), text("onAnswer")},
    };
    for (const std::vector<Arg>& arguments : cases) {
        SCOPED_TRACE(describe(arguments));
        startOver();
        const Outcome outcome = invoke("getItemsForRange", arguments);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "incorrectArguments");
        EXPECT_TRUE(isBool(outcome.retval, false));
        // The record's function field is this function's own qualified name, not the shared
        // reporting path.
        expectOneRecord("incorrectArguments", 280, "Kelvra::JS::JSMultiPageListApiObject::getItemsForRange");
        expectNothingReachedAList();
    }
}

TEST_F(JSMultiPageListApiObjectTest, ApplyFilterHandsFilterTypeAndValueOnAsUtf8)
{
    // Texts must arrive unchanged as UTF-8: multi-byte values, empty texts and surrounding spaces
    // are not altered or trimmed.
    const std::pair<std::string, std::string> cases[] = {
        {"genre", "Jazz"},
        {"artist", "Beyonc\xc3\xa9"},
        {"search", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5"},
        {"", ""},
        {"search", " padded  "},
    };
    for (const auto& [filterType, filterValue] : cases) {
        SCOPED_TRACE(filterType + "=" + filterValue);
        startOver();
        const Outcome outcome = invoke("applyFilter", {text(listId), text(filterType), text(filterValue)});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_TRUE(isBool(outcome.retval, true));
        EXPECT_THAT(list->requests, ElementsAre(join({"changePageFilter", filterType, filterValue})));
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    }
}

TEST_F(JSMultiPageListApiObjectTest, ApplyFilterAnswersFalseQuietlyWhenTheIdNamesNoPagedList)
{
    // A missing id, an object without a paged list and an empty id all give false, with no
    // exception and no record.
    for (const char* id : {goneId, plainId, ""}) {
        SCOPED_TRACE(id);
        startOver();
        const Outcome outcome = invoke("applyFilter", {text(id), text("genre"), text("Jazz")});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_TRUE(isBool(outcome.retval, false));
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
        expectNothingReachedAList();
    }
}

TEST_F(JSMultiPageListApiObjectTest, ChangePageSortNamesTheMissingKeyOrTheUnknownId)
{
    struct Case {
        std::vector<std::pair<std::string, Arg>> request;
        const char* code;
    };
    // Checks run in the order id, field, look-up. An id that is not a text counts as missing. Keys
    // are case-sensitive, so "ID" and "Field" are not found. A missing field is reported even when
    // the id names no list.
    const Case cases[] = {
        {{}, "missing id"},
        {{{"field", text("title")}}, "missing id"},
        {{{"id", integer(7)}, {"field", text("title")}}, "missing id"},
        {{{"id", null()}, {"field", text("title")}}, "missing id"},
        {{{"id", object()}, {"field", text("title")}}, "missing id"},
        {{{"ID", text(listId)}, {"field", text("title")}}, "missing id"},
        // The id is looked at before the field.
        {{{"id", integer(7)}}, "missing id"},
        {{{"id", text(listId)}}, "missing field"},
        {{{"id", text(listId)}, {"field", integer(4)}}, "missing field"},
        {{{"id", text(listId)}, {"field", undefined()}}, "missing field"},
        {{{"id", text(listId)}, {"Field", text("title")}}, "missing field"},
        // A missing field is reported even for an id that names no list.
        {{{"id", text(goneId)}}, "missing field"},
        {{{"id", text(goneId)}, {"field", text("title")}}, "unknownId"},
        {{{"id", text(plainId)}, {"field", text("title")}}, "unknownId"},
        {{{"id", text(plainId)}, {"field", text("artist")}, {"direction", text("descending")}}, "unknownId"},
    };
    for (const Case& entry : cases) {
        std::string trace;
        for (const auto& [key, argument] : entry.request)
            trace += key + "=" + describe({argument}) + " ";
        SCOPED_TRACE(trace);
        startOver();
        expectReportedException(invoke("changePageSort", CefV8ValueList{sortRequest(entry.request)}), entry.code);
        expectNothingReachedAList();
    }
}

TEST_F(JSMultiPageListApiObjectTest, ChangePageSortFieldNamesIgnoreLetterCaseAndUnknownNamesAskForTitle)
{
    // Field names match in any letter case. Any other name, including "artist " with a space and
    // the empty text, asks for Sort::title.
    const std::pair<const char*, Sort::Field> cases[] = {
        {"title", Sort::title},
        {"Title", Sort::title},
        {"TITLE", Sort::title},
        {"artist", Sort::artist},
        {"ALBUM", Sort::album},
        {"DiscNumber", Sort::discNumber},
        {"tracknumber", Sort::trackNumber},
        {"name", Sort::title},
        {"purchaseDate", Sort::datePurchased},
        {"DURATION", Sort::duration},
        {"none", Sort::none},
        {"rating", Sort::title},
        {"uploadEligible", Sort::title},
        {"artist ", Sort::title},
        {"", Sort::title},
    };
    for (const auto& [name, field] : cases) {
        SCOPED_TRACE(name);
        startOver();
        const Outcome outcome
            = invoke("changePageSort", CefV8ValueList{sortRequest({{"id", text(listId)}, {"field", text(name)}})});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_TRUE(isBool(outcome.retval, true));
        // Neither subId nor direction is given, so both parts are empty.
        EXPECT_THAT(list->requests, ElementsAre(join({"changePageSort", std::to_string(field), "", ""})));
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    }
}

TEST_F(JSMultiPageListApiObjectTest, ChangePageSortReadsDirectionAndSubIdOnlyWhenTheyAreText)
{
    struct Case {
        std::vector<std::pair<std::string, Arg>> optional;
        const char* direction;
        const char* subId;
    };
    // An optional key is read only when its value is a text; any other value, or a key in the
    // wrong case, gives an empty text.
    const Case cases[] = {
        {{}, "", ""},
        {{{"direction", text("descending")}}, "descending", ""},
        {{{"subId", text("disc-2")}}, "", "disc-2"},
        // The direction is the list model's to interpret: handed on exactly as written.
        {{{"direction", text(" DESC ")}, {"subId", text("Caf\xc3\xa9 \xe2\x99\xab")}}, " DESC ",
            "Caf\xc3\xa9 \xe2\x99\xab"},
        {{{"direction", integer(1)}, {"subId", integer(2)}}, "", ""},
        {{{"direction", boolean(true)}, {"subId", object()}}, "", ""},
        {{{"direction", null()}, {"subId", undefined()}}, "", ""},
        {{{"direction", text("ascending")}, {"subId", count(3)}}, "ascending", ""},
        {{{"Direction", text("ascending")}, {"subid", text("disc-2")}}, "", ""},
    };
    for (const Case& entry : cases) {
        std::string trace;
        for (const auto& [key, argument] : entry.optional)
            trace += key + "=" + describe({argument}) + " ";
        SCOPED_TRACE(trace);
        startOver();
        std::vector<std::pair<std::string, Arg>> request = {{"id", text(listId)}, {"field", text("album")}};
        request.insert(request.end(), entry.optional.begin(), entry.optional.end());
        const Outcome outcome = invoke("changePageSort", CefV8ValueList{sortRequest(request)});
        EXPECT_TRUE(isBool(outcome.retval, true));
        EXPECT_EQ(outcome.exception, "");
        // The recording list writes the sub id before the direction, so the expected text follows
        // that order.
        EXPECT_THAT(list->requests,
            ElementsAre(join({"changePageSort", std::to_string(Sort::album), entry.subId, entry.direction})));
    }
}

TEST_F(JSMultiPageListApiObjectTest, ChangePageOffsetHandsTheWindowOn)
{
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::vector<Arg> arguments;
        std::string request;
    };
    // A whole double such as 10.0 and a count such as 30 are accepted as integer bounds. The range
    // up to the int32 maximum is handed on unchanged, and an empty sub id gives an empty last
    // part.
    const Case cases[] = {
        {{text(listId), text("albums"), integer(0), integer(1)}, "changePageOffset|albums|0|1|"},
        {{text(listId), text("albums"), integer(0), integer(50), text("disc-1")},
            "changePageOffset|albums|0|50|disc-1"},
        {{text(listId), text("albums"), integer(100), integer(150), text("")}, "changePageOffset|albums|100|150|"},
        {{text(listId),
             text("Alben \xc3\x9c"
                  "bersicht"),
             integer(20), integer(40), text("\xe6\x97\xa5\xe6\x9c\xac")},
            "changePageOffset|Alben \xc3\x9c"
            "bersicht|20|40|\xe6\x97\xa5\xe6\x9c\xac"},
        {{text(listId), text(""), integer(largest - 1), integer(largest)},
            "changePageOffset||" + std::to_string(largest - 1) + "|" + std::to_string(largest) + "|"},
        // A whole number written as a double is an integer to the engine.
        {{text(listId), text("albums"), numberArg(10.0), count(30)}, "changePageOffset|albums|10|30|"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(describe(entry.arguments));
        startOver();
        const Outcome outcome = invoke("changePageOffset", entry.arguments);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_TRUE(isBool(outcome.retval, true));
        EXPECT_THAT(list->requests, ElementsAre(entry.request));
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    }
}

TEST_F(JSMultiPageListApiObjectTest, ChangePageOffsetRejectsBoundsOutsideZeroToUpperAndChangesNoWindow)
{
    const std::int32_t smallest = std::numeric_limits<std::int32_t>::min();
    struct Case {
        const char* id;
        std::int32_t lower;
        std::int32_t upper;
    };
    // A window is accepted only when 0 <= lower < upper: 5..5 and 0..0 fail because the upper
    // bound must exceed the lower one. Bad bounds are rejected before the look-up, so gone and
    // plain ids still give "incorrectArguments" rather than "unknownId".
    const Case cases[] = {
        {listId, 5, 5},
        {listId, 0, 0},
        {listId, -1, 5},
        {listId, smallest, 0},
        {listId, -5, -1},
        {listId, 7, 3},
        {listId, 0, -1},
        // The bounds are checked before the id is looked up.
        {goneId, 5, 5},
        {plainId, -1, 5},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::string(entry.id) + " " + std::to_string(entry.lower) + ".." + std::to_string(entry.upper));
        startOver();
        const Outcome outcome = invoke("changePageOffset",
            {text(entry.id), text("albums"), integer(entry.lower), integer(entry.upper), text("s")});
        expectReportedException(outcome, "incorrectArguments");
        expectNothingReachedAList();
    }
}

TEST_F(JSMultiPageListApiObjectTest, RangeFunctionsHandTheirCountsAndSubIdOn)
{
    // The int32 maximum, written as a count, is the largest value these cases hand on.
    const std::uint32_t largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    struct Case {
        std::vector<Arg> range;
        std::string handedOn;
    };
    // Begin above end is accepted, and a whole double or an int is taken as a count when it is not
    // negative.
    const Case cases[] = {
        {{count(0), count(50)}, "0|50|"},
        {{count(0), count(0)}, "0|0|"},
        // No order between begin and end is asked for.
        {{count(10), count(2)}, "10|2|"},
        {{count(largest), count(largest)}, std::to_string(largest) + "|" + std::to_string(largest) + "|"},
        {{numberArg(5.0), integer(8)}, "5|8|"},
        {{count(0), count(50), text("disc-2")}, "0|50|disc-2"},
        {{count(0), count(50), text("")}, "0|50|"},
        {{count(3), count(4), text("M\xc3\xbcnchen \xf0\x9f\x8e\xb5")}, "3|4|M\xc3\xbcnchen \xf0\x9f\x8e\xb5"},
    };
    const std::pair<const char*, const char*> functions[] = {
        {"getTrackIdsForRange", "getIdObjectForRange"},
        {"getItemsForRange", "getItemsForRange"},
    };
    for (const auto& [function, operation] : functions) {
        for (const Case& entry : cases) {
            // An optional sub id is appended after the page function, as the fifth argument.
            std::vector<Arg> arguments = {text(listId), entry.range[0], entry.range[1], pageFunction()};
            if (entry.range.size() > 2)
                arguments.push_back(entry.range[2]);
            SCOPED_TRACE(function + describe(arguments));
            startOver();
            const Outcome outcome = invoke(function, arguments);
            EXPECT_TRUE(outcome.handled);
            EXPECT_EQ(outcome.exception, "");
            EXPECT_TRUE(isBool(outcome.retval, true));
            EXPECT_THAT(list->requests, ElementsAre(std::string(operation) + "|" + entry.handedOn));
            EXPECT_EQ(list->callbacks.size(), 1u);
            // The list only stores the callback; nothing may call the page before the list
            // answers.
            EXPECT_THAT(answers->calls, IsEmpty()) << "the callback waits for the list's answer";
            EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
        }
    }
}

TEST_F(JSMultiPageListApiObjectTest, GetIndexForTrackIdHandsTrackIdAndSubIdOn)
{
    struct Case {
        std::vector<Arg> arguments;
        std::string request;
    };
    const Case cases[] = {
        {{text(listId), text("track-9"), pageFunction()}, "getIndexById|track-9|"},
        {{text(listId), text("track-9"), pageFunction(), text("disc-1")}, "getIndexById|track-9|disc-1"},
        {{text(listId), text(""), pageFunction(), text("")}, "getIndexById||"},
        {{text(listId), text("Caf\xc3\xa9-\xe2\x99\xab"), pageFunction(), text("\xce\xb1\xce\xb2")},
            "getIndexById|Caf\xc3\xa9-\xe2\x99\xab|\xce\xb1\xce\xb2"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(describe(entry.arguments));
        startOver();
        const Outcome outcome = invoke("getIndexForTrackId", entry.arguments);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_TRUE(isBool(outcome.retval, true));
        EXPECT_THAT(list->requests, ElementsAre(entry.request));
        EXPECT_EQ(list->callbacks.size(), 1u);
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    }
}

TEST_F(JSMultiPageListApiObjectTest, GetTrackIdListHandsTheSubIdOnAndLeavesTheReturnValueUnset)
{
    for (const std::string subId : {"disc-1", "", "\xe2\x99\xab \xc3\xa9t\xc3\xa9"}) {
        SCOPED_TRACE(subId);
        startOver();
        const Outcome outcome = invoke("getTrackIdList", {text(listId), pageFunction(), text(subId)});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        // getTrackIdList reports success without setting a return value.
        EXPECT_FALSE(outcome.retval) << "the return value is set";
        EXPECT_THAT(list->requests, ElementsAre(join({"getTrackIdList", subId})));
        EXPECT_EQ(list->callbacks.size(), 1u);
        EXPECT_THAT(answers->calls, IsEmpty());
    }

    // The page sees undefined.
    CefRefPtr<ListModule> module = new ListModule(pages);
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(module.get());
    CefRefPtr<CefV8Value> script = module->getV8Object(handler);
    ASSERT_TRUE(script);
    // Through the script layer, the unset return value reaches the page as undefined and not as
    // false.
    CefRefPtr<CefV8Value> result
        = page.call(script->GetValue("getTrackIdList"), values({text(listId), pageFunction(), text("disc-1")}));
    ASSERT_TRUE(result) << "the call threw";
    EXPECT_TRUE(result->IsUndefined());
}

TEST_F(JSMultiPageListApiObjectTest, GetTrackIdListAnswersAnIdNamingNoPagedListWithAnEmptyArray)
{
    // With no paged list to ask, the page function still gets an answer: an empty array, delivered
    // later, which is why the message loop is pumped.
    for (const char* id : {goneId, plainId}) {
        SCOPED_TRACE(id);
        startOver();
        const Outcome outcome = invoke("getTrackIdList", {text(id), pageFunction(), text("disc-1")});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exception, "");
        EXPECT_FALSE(outcome.retval) << "the return value is set";
        ASSERT_TRUE(page.pumpUntil([&] { return !answers->calls.empty(); })) << "the callback never ran";
        ASSERT_EQ(answers->calls.size(), 1u);
        ASSERT_EQ(answers->calls[0].arguments.size(), 1u);
        ASSERT_TRUE(answers->calls[0].arguments[0]);
        EXPECT_TRUE(answers->calls[0].arguments[0]->IsArray());
        EXPECT_EQ(answers->calls[0].arguments[0]->GetArrayLength(), 0);
        EXPECT_THAT(list->requests, IsEmpty());
        // The look-up must not refresh the plain object it found.
        EXPECT_EQ(plain->refreshes, 0);
        EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    }
}

TEST_F(JSMultiPageListApiObjectTest, OffsetRangeAndIndexFunctionsThrowUnknownIdForAnIdNamingNoPagedList)
{
    // Each function is tried with and without its optional sub id, and both have to throw
    // "unknownId" for gone and plain ids alike.
    const std::pair<const char*, std::vector<Arg>> calls[] = {
        {"changePageOffset", {text("albums"), integer(0), integer(10)}},
        {"changePageOffset", {text("albums"), integer(0), integer(10), text("disc-1")}},
        {"getTrackIdsForRange", {count(0), count(10), pageFunction()}},
        {"getTrackIdsForRange", {count(0), count(10), pageFunction(), text("disc-1")}},
        {"getIndexForTrackId", {text("track-9"), pageFunction()}},
        {"getIndexForTrackId", {text("track-9"), pageFunction(), text("disc-1")}},
    };
    for (const char* id : {goneId, plainId}) {
        for (const auto& [function, rest] : calls) {
            std::vector<Arg> arguments = {text(id)};
            arguments.insert(arguments.end(), rest.begin(), rest.end());
            SCOPED_TRACE(function + describe(arguments));
            startOver();
            expectReportedException(invoke(function, arguments), "unknownId");
            expectNothingReachedAList();
        }
    }
}

TEST_F(JSMultiPageListApiObjectTest, GetItemsForRangeIsQuietForAGoneIdAndLogsUnknownIdForAnObjectThatIsNoList)
{
    // A gone id gives false quietly, with no exception and no record.
    const Outcome gone = invoke("getItemsForRange", {text(goneId), count(0), count(10), pageFunction(), text("s")});
    EXPECT_TRUE(gone.handled);
    EXPECT_EQ(gone.exception, "");
    EXPECT_TRUE(isBool(gone.retval, false));
    EXPECT_THAT(logs->inCategory(listApiCategory), IsEmpty());
    expectNothingReachedAList();

    startOver();
    // An object that has no paged list also gives false without an exception, but it writes an
    // "unknownId" record under this function's own name.
    const Outcome notAList = invoke("getItemsForRange", {text(plainId), count(0), count(10), pageFunction()});
    EXPECT_TRUE(notAList.handled);
    EXPECT_EQ(notAList.exception, "");
    EXPECT_TRUE(isBool(notAList.retval, false));
    expectOneRecord("unknownId", 309, "Kelvra::JS::JSMultiPageListApiObject::getItemsForRange");
    expectNothingReachedAList();
}

TEST_F(JSMultiPageListApiObjectTest, CallbacksHandedToTheListRunThePagesFunctionInThePagesContext)
{
    struct Case {
        const char* function;
        std::vector<Arg> arguments;
        // The position of the page function in the argument list, so the test can check that the
        // callback holds that very value.
        std::size_t callbackAt;
    };
    const Case cases[] = {
        {"getTrackIdsForRange", {text(listId), count(0), count(10), pageFunction()}, 3},
        {"getIndexForTrackId", {text(listId), text("track-9"), pageFunction(), text("disc-1")}, 2},
        {"getTrackIdList", {text(listId), pageFunction(), text("disc-1")}, 1},
        {"getItemsForRange", {text(listId), count(0), count(10), pageFunction(), text("disc-1")}, 3},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.function);
        startOver();
        const CefV8ValueList arguments = values(entry.arguments);
        invoke(entry.function, arguments);
        ASSERT_EQ(list->callbacks.size(), 1u);
        CefRefPtr<Callback> callback = list->callbacks[0];
        ASSERT_TRUE(callback);
        ASSERT_TRUE(callback->function());
        EXPECT_TRUE(callback->function()->IsSame(arguments[entry.callbackAt]));
        ASSERT_TRUE(callback->context());
        EXPECT_TRUE(callback->context()->IsSame(page.context));

        // The list model's answer reaches the page function.
        callback->run({CefV8Value::CreateInt(17)});
        ASSERT_TRUE(page.pumpUntil([&] { return !answers->calls.empty(); })) << "the callback never ran";
        ASSERT_EQ(answers->calls.size(), 1u);
        ASSERT_EQ(answers->calls[0].arguments.size(), 1u);
        EXPECT_EQ(answers->calls[0].arguments[0]->GetIntValue(), 17);
    }
}

TEST_F(JSMultiPageListApiObjectTest, LooksPageObjectsUpInTheOwnersTableAsItIsAtTheCall)
{
    // Added after this object was made, under an id beyond ASCII.
    const std::string laterId = "biblioth\xc3\xa8que-\xf0\x9f\x8e\xb5";
    auto later = boost::make_shared<RecordingPagedList>(page.context, laterId);
    pages[laterId] = later;
    EXPECT_TRUE(isBool(invoke("applyFilter", {text(laterId), text("genre"), text("Jazz")}).retval, true));
    EXPECT_THAT(later->requests, ElementsAre("changePageFilter|genre|Jazz"));
    EXPECT_THAT(list->requests, IsEmpty());

    // Removed: the id no longer names a list.
    pages.erase(listId);
    startOver();
    expectReportedException(invoke("getIndexForTrackId", {text(listId), text("track-9"), pageFunction()}), "unknownId");
    EXPECT_THAT(list->requests, IsEmpty());
    startOver();
    invoke("getTrackIdList", {text(listId), pageFunction(), text("")});
    ASSERT_TRUE(page.pumpUntil([&] { return !answers->calls.empty(); })) << "the callback never ran";
    ASSERT_EQ(answers->calls[0].arguments.size(), 1u);
    EXPECT_EQ(answers->calls[0].arguments[0]->GetArrayLength(), 0);
    EXPECT_THAT(list->requests, IsEmpty());
}

} // namespace
