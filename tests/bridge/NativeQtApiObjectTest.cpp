/*
 * Tests the binder that exposes a Qt object tree to a V8 context: the MenuModule fixture with
 * ConfigObject children, some named and one unnamed. bindToObjectTree and bindToContext build one
 * script object per named object. Each object carries its own properties as accessor entries, its
 * own public methods as functions, its signals as objects and its named children as nested
 * read-only objects. One binder per object is both the functions' handler and the properties'
 * accessor: it picks an overload by counting exact type matches, converts the arguments, invokes
 * the method and converts the return value. A refused call logs one error in the binder's category
 * and leaves the page with undefined.
 */
#include "bridge/NativeQtApiObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "BinderFixtures.h"
#include "native/Util/Logging.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using BinderFixtures::ConfigObject;
using BinderFixtures::MenuModule;
using Kelvra::Api::bindToObjectTree;

// The log category that binderErrors filters on.
constexpr const char* binderCategory = "NativeQtApiObject";

// Each helper makes one V8 kind explicitly. Overload scoring tells unsigned, signed and double
// apart, so unsignedNumber(3) is not an exact match for int while signedNumber(-1) is.
CefRefPtr<CefV8Value> text(const std::string& value)
{
    return CefV8Value::CreateString(value);
}
CefRefPtr<CefV8Value> unsignedNumber(std::uint32_t value)
{
    return CefV8Value::CreateUInt(value);
}
CefRefPtr<CefV8Value> signedNumber(std::int32_t value)
{
    return CefV8Value::CreateInt(value);
}
CefRefPtr<CefV8Value> fraction(double value)
{
    return CefV8Value::CreateDouble(value);
}

// Key names in the order the object reports them.
std::vector<std::string> nativeQtApiObjectKeysOf(CefRefPtr<CefV8Value> object)
{
    std::vector<CefString> keys;
    object->GetKeys(keys);
    std::vector<std::string> names;
    for (const CefString& key : keys)
        names.push_back(key.ToString());
    return names;
}

// Yields an empty list for a null or non-array value, and a placeholder for each non-string
// element, so a wrong shape shows up in the comparison.
std::vector<std::string> stringsOf(CefRefPtr<CefV8Value> array)
{
    std::vector<std::string> values;
    if (!array || !array->IsArray())
        return values;
    for (int i = 0; i < array->GetArrayLength(); ++i) {
        CefRefPtr<CefV8Value> element = array->GetValue(i);
        values.push_back(element && element->IsString() ? element->GetStringValue().ToString() : "<not a string>");
    }
    return values;
}

// The module tree of the tests: the module, a named child with a named child of its own, an unnamed
// child whose named child must stay hidden, and a second named child after it.
class NativeQtApiObjectTest : public ::testing::Test {
protected:
    NativeQtApiObjectTest()
        : module(new MenuModule())
    {
        // Qt parents own these objects: config and window under the module, deep under config,
        // hidden under an unnamed object.
        config = new ConfigObject(QStringLiteral("Config"), module.get());
        deep = new ConfigObject(QStringLiteral("Deep"), config);
        auto* unnamed = new QObject(module.get());
        hidden = new ConfigObject(QStringLiteral("Hidden"), unnamed);
        window = new ConfigObject(QStringLiteral("Window"), module.get());
        // Capture starts before binding, so binding's log lines are recorded too.
        logs = TestSupport::captureLogs();
        // The top script object, bound in the page's context but not placed on the global object.
        tree = module->bindToContext(page.browser, page.frame, page.context);
    }

    // Fails the test with the name when the entry is missing or not a function, and returns null
    // in that case.
    CefRefPtr<CefV8Value> function(CefRefPtr<CefV8Value> object, const std::string& name)
    {
        CefRefPtr<CefV8Value> found = object ? object->GetValue(name) : nullptr;
        EXPECT_TRUE(found && found->IsFunction()) << name;
        return found && found->IsFunction() ? found : nullptr;
    }

    // Calls a method of the module as the page does.
    CefRefPtr<CefV8Value> callAsPage(const std::string& name, const CefV8ValueList& arguments)
    {
        // Calls with the module's script object as this, as page script calling a module method
        // would.
        CefRefPtr<CefV8Value> method = function(tree, name);
        return method ? page.call(method, arguments, tree) : nullptr;
    }

    CefRefPtr<CefV8Handler> handlerOf(CefRefPtr<CefV8Value> object, const std::string& name)
    {
        CefRefPtr<CefV8Value> method = function(object, name);
        return method ? method->GetFunctionHandler() : nullptr;
    }

    // The binder serves both the functions and the accessor properties of its object.
    CefV8Accessor* accessorOf(CefRefPtr<CefV8Value> object, const std::string& methodName)
    {
        // Null when the function's handler does not also implement CefV8Accessor.
        CefRefPtr<CefV8Handler> handler = handlerOf(object, methodName);
        return handler ? dynamic_cast<CefV8Accessor*>(handler.get()) : nullptr;
    }

    // Keeps only error-level entries of the binder's category, dropping trace lines and other
    // categories.
    std::vector<TestSupport::LogEntry> binderErrors() const
    {
        std::vector<TestSupport::LogEntry> errors;
        for (const TestSupport::LogEntry& entry : logs->inCategory(binderCategory)) {
            if (entry.level == 'E')
                errors.push_back(entry);
        }
        return errors;
    }

    // Declared first so that the page, its context and the binders go before the objects they point to.
    CefRefPtr<MenuModule> module;
    // Not owned here; they go with the module through their Qt parents.
    ConfigObject* config = nullptr;
    ConfigObject* deep = nullptr;
    ConfigObject* hidden = nullptr;
    ConfigObject* window = nullptr;
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<CefV8Value> tree;
};

// ---- The module and the shape of its script objects

TEST_F(NativeQtApiObjectTest, ModuleNameIsBothTheObjectNameAndTheModuleName)
{
    EXPECT_EQ(module->objectName(), QStringLiteral("Menu"));
    EXPECT_EQ(module->name().ToString(), "Menu");
    // createJSObject yields no object for this module; its tree comes from bindToContext.
    EXPECT_EQ(module->createJSObject(page.browser, page.frame, page.context), nullptr);
}

TEST_F(NativeQtApiObjectTest, ObjectShowsItsOwnPropertiesMethodsAndNamedChildrenInOrder)
{
    ASSERT_TRUE(tree && tree->IsObject());
    // Properties and methods each in code-unit order of their names (so "Label" comes before
    // "count"), one entry per overloaded name, then the named children in child order. The signal is
    // checked on its own below.
    std::vector<std::string> keys = nativeQtApiObjectKeysOf(tree);
    // The signal's key is left out here because its position is not part of this check.
    std::vector<std::string> withoutSignal;
    for (const std::string& key : keys) {
        if (key != "changed")
            withoutSignal.push_back(key);
    }
    const std::vector<std::string> expected = {
        "Label", "count", "items", "ratio", "title",
        "appendMenuItem", "eleven", "mark", "names", "nothing", "opaque", "pick", "place", "play", "rank",
        "setIndex", "ten",
        "Config", "Window",
    };
    EXPECT_EQ(withoutSignal, expected);

    // A child shows its own property, then its method, then its named child; "Hidden" never
    // appears because its parent has no name.
    EXPECT_EQ(nativeQtApiObjectKeysOf(tree->GetValue("Config")), (std::vector<std::string>{"bitrate", "whoAmI", "Deep"}));
    EXPECT_EQ(nativeQtApiObjectKeysOf(tree->GetValue("Config")->GetValue("Deep")), (std::vector<std::string>{"bitrate", "whoAmI"}));
    EXPECT_EQ(nativeQtApiObjectKeysOf(tree->GetValue("Window")), (std::vector<std::string>{"bitrate", "whoAmI"}));
}

TEST_F(NativeQtApiObjectTest, InheritedHiddenAndNonPublicMembersAreNotBound)
{
    ASSERT_TRUE(tree);
    // Each entry is present on the C++ side but must not be bound.
    const char* absent[] = {
        "objectName", "deleteLater", "destroyed", "objectNameChanged", // QObject's
        "inheritedLevel", "inheritedCall", "inheritedSlot", "inheritedSignal", // the module's base class
        "secret", "guarded", // private and protected slots
        "Hidden", // below a child without a name
    };
    for (const char* name : absent)
        EXPECT_FALSE(tree->HasValue(name)) << name;
    EXPECT_FALSE(tree->GetValue("Config")->HasValue("objectName"));
    EXPECT_FALSE(tree->GetValue("Config")->HasValue("Hidden"));
    EXPECT_FALSE(tree->GetValue("Window")->HasValue("Hidden"));

    // The signal is a signal object, not a method.
    ASSERT_TRUE(tree->HasValue("changed"));
    // Bound as an object, so the page cannot call it as a function.
    CefRefPtr<CefV8Value> signal = tree->GetValue("changed");
    ASSERT_TRUE(signal);
    EXPECT_TRUE(signal->IsObject());
    EXPECT_FALSE(signal->IsFunction());
}

TEST_F(NativeQtApiObjectTest, FunctionsCarryTheirNameAndAttributesMatchTheKindOfEntry)
{
    ASSERT_TRUE(tree);
    EXPECT_EQ(function(tree, "appendMenuItem")->GetFunctionName().ToString(), "appendMenuItem");
    EXPECT_EQ(function(tree, "play")->GetFunctionName().ToString(), "play");

    struct Case {
        const char* name;
        bool replaceable;
    };
    // Read-only properties are checked together with their values further down.
    const Case cases[] = {
        {"Config", false}, {"Window", false}, // children
        {"changed", false}, // signal objects
        {"play", true}, {"ten", true}, // methods
    };
    // Methods may be replaced by the page; children and signal objects refuse the write and remain
    // the same value.
    for (const Case& c : cases) {
        CefRefPtr<CefV8Value> before = tree->GetValue(c.name);
        EXPECT_EQ(tree->SetValue(c.name, text("replaced"), V8_PROPERTY_ATTRIBUTE_NONE), c.replaceable) << c.name;
        if (!c.replaceable) {
            EXPECT_TRUE(tree->GetValue(c.name)->IsSame(before)) << c.name;
        }
    }
}

TEST_F(NativeQtApiObjectTest, ObjectWithoutNameYieldsNothingAndItsNamedChildrenAreNotVisited)
{
    // No parent and no name; its named child "Inner" must not be reached.
    ConfigObject unnamed(QString(), nullptr);
    new ConfigObject(QStringLiteral("Inner"), &unnamed);
    CefRefPtr<CefV8Value> parent = CefV8Value::CreateObject(nullptr);

    // Nothing is bound and nothing is added to the parent.
    EXPECT_EQ(bindToObjectTree(&unnamed, parent, page.context), nullptr);
    EXPECT_TRUE(nativeQtApiObjectKeysOf(parent).empty());

    // A module with an empty name gets no tree from bindToContext either.
    CefRefPtr<MenuModule> nameless = new MenuModule(QString());
    EXPECT_EQ(nameless->bindToContext(page.browser, page.frame, page.context), nullptr);
}

TEST_F(NativeQtApiObjectTest, TreeIsAttachedToAGivenParentUnderTheObjectNameReadOnly)
{
    CefRefPtr<CefV8Value> parent = CefV8Value::CreateObject(nullptr);
    // Attached to the given parent under the object's name, as a read-only entry.
    CefRefPtr<CefV8Value> bound = bindToObjectTree(module.get(), parent, page.context);
    ASSERT_TRUE(bound);
    EXPECT_EQ(nativeQtApiObjectKeysOf(parent), std::vector<std::string>{"Menu"});
    EXPECT_TRUE(parent->GetValue("Menu")->IsSame(bound));
    // The page cannot replace the module entry.
    EXPECT_FALSE(parent->SetValue("Menu", text("replaced"), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_TRUE(parent->GetValue("Menu")->IsSame(bound));

    // The top object of bindToContext has no parent; the caller places it.
    EXPECT_FALSE(page.context->GetGlobal()->HasValue("Menu"));
}

TEST_F(NativeQtApiObjectTest, EveryContextGetsItsOwnTreeThatGoesWithTheContext)
{
    CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(page.frame, "https://www.example.com/kelvra/child");
    // The other context is entered while binding, so the second tree's values are made in it.
    CefRefPtr<CefV8Context> other = CefStandIn::createV8Context(page.browser, child);
    ASSERT_TRUE(other->Enter());
    CefRefPtr<CefV8Value> otherTree = module->bindToContext(page.browser, child, other);
    ASSERT_TRUE(other->Exit());
    ASSERT_TRUE(otherTree);
    EXPECT_FALSE(otherTree->IsSame(tree));

    CefRefPtr<CefV8Value> otherPlay = otherTree->GetValue("play");
    ASSERT_TRUE(otherPlay && otherPlay->IsFunction());
    // Calls the other tree's function in its own context with that tree as this.
    otherPlay->ExecuteFunctionWithContext(other, otherTree, {text("other")});
    callAsPage("play", {text("main")});
    // Both trees reach the same C++ module, in call order.
    EXPECT_EQ(module->calls, (QStringList{"play(QString): other", "play(QString): main"}));

    // Releasing the other context invalidates its tree; the page's tree keeps working.
    CefStandIn::releaseV8Context(other);
    EXPECT_FALSE(otherTree->IsValid());
    module->calls.clear();
    callAsPage("play", {text("still")});
    EXPECT_EQ(module->calls, QStringList{"play(QString): still"});
}

TEST_F(NativeQtApiObjectTest, BindingAndCallsAreTracedEntryByEntry)
{
    // The binder's trace lines are logged only from this level up.
    Kelvra::Logging::instance().setMinLogLevel(QStringLiteral("trace"));
    // The free text of the binder's trace lines, in order.
    auto traced = [this] {
        std::vector<std::string> messages;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            const std::size_t at = entry.line.find(" TRACE in NativeQtApiObject ");
            const std::size_t text = entry.line.find(" : ");
            if (at != std::string::npos && text != std::string::npos && at < text)
                messages.push_back(entry.line.substr(text + 3));
        }
        return messages;
    };

    logs->clear();
    ASSERT_TRUE(bindToObjectTree(module.get(), nullptr, page.context));
    // One header line per object, then its properties and then its methods, each group in name
    // order.
    std::vector<std::string> expected = {"BindToObjectTree > Menu"};
    for (const char* name : {"Label", "count", "items", "ratio", "title"})
        expected.push_back(std::string("   Property > ") + name);
    // One line per overload.
    for (const char* name : {"appendMenuItem", "appendMenuItem", "appendMenuItem", "appendMenuItem", "eleven", "mark",
                             "mark", "names", "nothing", "opaque", "pick", "pick", "place", "play", "play", "rank",
                             "rank", "setIndex", "ten"})
        expected.push_back(std::string("   Method > ") + name);
    // Children are bound depth first: Deep follows Config before Window.
    for (const char* child : {"Config", "Deep", "Window"}) {
        expected.push_back(std::string("BindToObjectTree > ") + child);
        expected.push_back("   Property > bitrate");
        expected.push_back("   Method > whoAmI");
    }
    EXPECT_EQ(traced(), expected);

    logs->clear();
    // A call traces the chosen signature before invoking and again after it succeeded; an unsigned
    // 3 appears as int.
    callAsPage("appendMenuItem", {text("File"), unsignedNumber(3)});
    EXPECT_EQ(traced(), (std::vector<std::string>{"Calling appendMenuItem(QString,int)",
                                                  "Call to appendMenuItem(QString,int) succeeded."}));
}

// ---- Method calls

TEST_F(NativeQtApiObjectTest, OverloadWithMostExactMatchesWinsAndDeclarationOrderBreaksTies)
{
    struct Case {
        const char* scenario;
        const char* name;
        CefV8ValueList arguments;
        const char* reached;
    };
    // Each case names the overload the module must record. For ("File", "7", "8"), both
    // three-parameter overloads match two types exactly, so declaration order decides and "7" is
    // converted to int. For pick and rank, an unsigned argument matches neither int nor double
    // exactly.
    const Case cases[] = {
        {"only overload with two parameters; 3 becomes an int", "appendMenuItem", {text("File"), unsignedNumber(3)},
         "appendMenuItem(QString,int): File,3"},
        {"two exact matches beat one", "appendMenuItem", {text("File"), text("open"), unsignedNumber(3)},
         "appendMenuItem(QString,QString,int): File,open,3"},
        {"two exact matches beat one, other order", "appendMenuItem", {text("File"), unsignedNumber(3), text("Ctrl+O")},
         "appendMenuItem(QString,int,QString): File,3,Ctrl+O"},
        {"four arguments", "appendMenuItem", {text("File"), text("open"), unsignedNumber(3), text("Ctrl+O")},
         "appendMenuItem(QString,QString,int,QString): File,open,3,Ctrl+O"},
        {"negative integer matches int exactly", "appendMenuItem", {text("File"), signedNumber(-1)},
         "appendMenuItem(QString,int): File,-1"},
        {"three strings: both three-parameter overloads score two", "appendMenuItem", {text("File"), text("7"), text("8")},
         "appendMenuItem(QString,int,QString): File,7,8"},
        {"no arguments", "play", {}, "play(): "},
        {"one string", "play", {text("song.mp3")}, "play(QString): song.mp3"},
        {"a number becomes a string", "play", {unsignedNumber(1)}, "play(QString): 1"},
        {"no exact match: the first declared", "pick", {text("7")}, "pick(int): 7"},
        {"unsigned: no exact match either", "pick", {unsignedNumber(3)}, "pick(int): 3"},
        {"exact match declared later", "pick", {fraction(2.5)}, "pick(double): 2.5"},
        {"first declared even though it is double", "rank", {unsignedNumber(3)}, "rank(double): 3"},
        {"exact int declared later wins", "rank", {signedNumber(-2)}, "rank(int): -2"},
        {"one exact match each", "mark", {text("x"), unsignedNumber(1)}, "mark(QString,int): x,1"},
        {"two exact matches", "mark", {text("x"), fraction(1.5)}, "mark(QString,double): x,1.5"},
        {"string of digits passed as the number", "setIndex", {text("42")}, "setIndex(int): 42"},
        {"strings of digits for every parameter", "place", {text("5"), text("6")}, "place(int,int): 5,6"},
    };
    // Every chosen method returns void: the page sees undefined, no exception, exactly one
    // recorded call and no binder error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        module->calls.clear();
        logs->clear();
        CefRefPtr<CefV8Value> method = function(tree, c.name);
        ASSERT_TRUE(method);
        CefRefPtr<CefV8Value> result = page.call(method, c.arguments, tree);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->IsUndefined());
        EXPECT_FALSE(method->HasException());
        EXPECT_EQ(module->calls, QStringList{QString::fromUtf8(c.reached)});
        EXPECT_TRUE(binderErrors().empty());
    }
}

TEST_F(NativeQtApiObjectTest, RefusedCallsAreLoggedAndLeaveThePageWithUndefined)
{
    // Prefixes of the exception text the handler reports; the effective signature follows each.
    const std::string mismatch = "Argument Type Mismatch: Couldn't find signature matching: ";
    const std::string coercion = "Argument Coercion Failed: signature: ";
    const std::string invoke = "QMetaMethod::invoke failed - effective signature: ";
    CefV8ValueList elevenNumbers;
    // One more than the ten arguments a call can pass, so the invoke itself fails.
    for (std::uint32_t n = 1; n <= 11; ++n)
        elevenNumbers.push_back(unsignedNumber(n));
    CefRefPtr<CefV8Value> list = CefV8Value::CreateArray(1);
    list->SetValue(0, unsignedNumber(1));

    struct Case {
        const char* scenario;
        const char* name;
        CefV8ValueList arguments;
        const char* event;
        std::string signature;
        std::string exceptionPrefix;
    };
    // The logged signature shows each argument's type as seen: null and undefined as InvalidType,
    // an array as QVariantList, an object as QVariantMap.
    const Case cases[] = {
        {"too few arguments", "appendMenuItem", {text("File")}, "nativeFunctionAgumentTypeMismatch",
         "appendMenuItem(QString)", mismatch},
        {"no arguments", "appendMenuItem", {}, "nativeFunctionAgumentTypeMismatch", "appendMenuItem()", mismatch},
        {"too many arguments", "play", {text("a"), text("b")}, "nativeFunctionAgumentTypeMismatch",
         "play(QString,QString)", mismatch},
        {"null", "appendMenuItem", {text("File"), CefV8Value::CreateNull()}, "nativeFunctionAgumentTypeMismatch",
         "appendMenuItem(QString,InvalidType)", mismatch},
        {"undefined", "setIndex", {CefV8Value::CreateUndefined()}, "nativeFunctionAgumentTypeMismatch",
         "setIndex(InvalidType)", mismatch},
        {"null for a string", "play", {CefV8Value::CreateNull()}, "nativeFunctionAgumentTypeMismatch",
         "play(InvalidType)", mismatch},
        {"array for an int", "appendMenuItem", {text("File"), list}, "nativeFunctionAgumentTypeMismatch",
         "appendMenuItem(QString,QVariantList)", mismatch},
        {"object for an int", "appendMenuItem", {text("File"), CefV8Value::CreateObject(nullptr)},
         "nativeFunctionAgumentTypeMismatch", "appendMenuItem(QString,QVariantMap)", mismatch},
        // A failed conversion leaves its argument typed as the parameter; later ones stay as they came.
        {"letters for an int", "setIndex", {text("abc")}, "nativeFunctionAgumentCoercionFailed", "setIndex(int)",
         coercion},
        {"letters in the second argument", "place", {text("5"), text("x")}, "nativeFunctionAgumentCoercionFailed",
         "place(int,int)", coercion},
        {"letters in the first argument", "place", {text("x"), text("5")}, "nativeFunctionAgumentCoercionFailed",
         "place(int,QString)", coercion},
        {"eleven parameters", "eleven", elevenNumbers, "invokeMethodFailed",
         "eleven(int,int,int,int,int,int,int,int,int,int,int)", invoke},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        module->calls.clear();
        logs->clear();
        CefRefPtr<CefV8Value> method = function(tree, c.name);
        ASSERT_TRUE(method);

        CefRefPtr<CefV8Value> result = page.call(method, c.arguments, tree);
        // A non-null result means the page saw no exception even though the call was refused.
        ASSERT_TRUE(result) << "the page saw an exception";
        EXPECT_TRUE(result->IsUndefined());
        EXPECT_FALSE(method->HasException());
        EXPECT_TRUE(module->calls.isEmpty());
        const std::vector<TestSupport::LogEntry> errors = binderErrors();
        // Exactly one error per refused call, carrying its event name and the effective signature.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].event, c.event);
        EXPECT_EQ(errors[0].field("signature"), c.signature);
        EXPECT_NE(errors[0].field("function"), "<missing>");

        // The handler reports the call as not handled, with the text it would have thrown.
        CefRefPtr<CefV8Value> retval;
        CefString exception;
        // Calling the handler directly shows that Execute answers false with the text it would
        // throw, and leaves retval unset; through the page that becomes undefined, with nothing
        // thrown.
        EXPECT_FALSE(method->GetFunctionHandler()->Execute(c.name, tree, c.arguments, retval, exception));
        EXPECT_EQ(exception.ToString(), c.exceptionPrefix + c.signature);
        EXPECT_FALSE(retval);
        EXPECT_TRUE(module->calls.isEmpty());
    }
}

TEST_F(NativeQtApiObjectTest, UnknownNameReachesOnlyAHandlerCalledDirectly)
{
    CefRefPtr<CefV8Handler> handler = handlerOf(tree, "play");
    ASSERT_TRUE(handler);
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // A name the binder does not know is reported as unhandled and logged as unknownFunction.
    EXPECT_FALSE(handler->Execute("noSuchMethod", tree, {}, retval, exception));
    EXPECT_EQ(exception.ToString(), "No such function: noSuchMethod");
    EXPECT_FALSE(retval);
    const std::vector<TestSupport::LogEntry> errors = binderErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].event, "unknownFunction");
    EXPECT_EQ(errors[0].field("name"), "noSuchMethod");

    // Names match exactly, and inherited methods are unknown too.
    for (const char* name : {"Play", "deleteLater", "inheritedCall", "secret"}) {
        SCOPED_TRACE(name);
        logs->clear();
        exception = CefString();
        EXPECT_FALSE(handler->Execute(name, tree, {}, retval, exception));
        EXPECT_EQ(exception.ToString(), std::string("No such function: ") + name);
        ASSERT_EQ(binderErrors().size(), 1u);
        EXPECT_EQ(binderErrors()[0].event, "unknownFunction");
    }
    EXPECT_TRUE(module->calls.isEmpty());

    // The name decides which method runs, not the function that holds the handler.
    exception = CefString();
    // The handler taken from "play" runs setIndex when given that name, converting "9" to int.
    EXPECT_TRUE(handler->Execute("setIndex", tree, {text("9")}, retval, exception));
    EXPECT_TRUE(exception.empty());
    EXPECT_EQ(module->calls, QStringList{"setIndex(int): 9"});
}

TEST_F(NativeQtApiObjectTest, ReturnValuesReachThePageConverted)
{
    CefV8ValueList tenNumbers;
    for (std::uint32_t n = 1; n <= 10; ++n)
        tenNumbers.push_back(unsignedNumber(n));

    CefRefPtr<CefV8Value> names = callAsPage("names", {});
    ASSERT_TRUE(names);
    EXPECT_EQ(stringsOf(names), (std::vector<std::string>{"alpha", "beta"}));

    // Ten arguments is the most a call can pass.
    CefRefPtr<CefV8Value> sum = callAsPage("ten", tenNumbers);
    ASSERT_TRUE(sum);
    EXPECT_TRUE(sum->IsInt());
    EXPECT_EQ(sum->GetIntValue(), 55);

    // Methods whose results do not convert reach the page as undefined, like a void method.
    for (const char* name : {"opaque", "nothing"}) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> result = callAsPage(name, {});
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->IsUndefined());
    }
    EXPECT_EQ(module->calls, (QStringList{"ten: ", "opaque(): ", "nothing(): "}));
    EXPECT_TRUE(binderErrors().empty());
    // Without a known return type there is no value to convert, so the converter reports nothing.
    EXPECT_TRUE(logs->inCategory("JSBridgeTypeConverter").empty());

    // A child's functions run on the child.
    CefRefPtr<CefV8Value> configObject = tree->GetValue("Config");
    CefRefPtr<CefV8Value> deepObject = configObject->GetValue("Deep");
    // Each whoAmI call uses its own object as this, and the result names the object the call ran
    // on.
    for (const auto& [object, expected] :
         {std::pair{configObject, "Config"}, std::pair{deepObject, "Deep"}, std::pair{tree->GetValue("Window"), "Window"}}) {
        CefRefPtr<CefV8Value> method = function(object, "whoAmI");
        ASSERT_TRUE(method);
        CefRefPtr<CefV8Value> result = page.call(method, {}, object);
        ASSERT_TRUE(result && result->IsString());
        EXPECT_EQ(result->GetStringValue().ToString(), expected);
    }

    // Called directly, a successful call is handled with the converted value.
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Called directly, a successful call answers true with the converted value in retval.
    EXPECT_TRUE(handlerOf(tree, "names")->Execute("names", tree, {}, retval, exception));
    EXPECT_TRUE(exception.empty());
    EXPECT_EQ(stringsOf(retval), (std::vector<std::string>{"alpha", "beta"}));
}

// ---- Properties

TEST_F(NativeQtApiObjectTest, PropertyReadsAskTheObjectEachTime)
{
    ASSERT_TRUE(tree);
    CefRefPtr<CefV8Value> label = tree->GetValue("Label");
    ASSERT_TRUE(label && label->IsString());
    EXPECT_EQ(label->GetStringValue().ToString(), "Main menu");
    EXPECT_EQ(stringsOf(tree->GetValue("items")), (std::vector<std::string>{"File", "Edit"}));

    struct Case {
        const char* name;
        double before;
        double after;
    };
    // Both numeric properties read as doubles; after setProperty the next read sees the new value,
    // so reads are not cached.
    const Case numbers[] = {{"count", 4, 11}, {"ratio", 0.5, 0.125}};
    for (const Case& c : numbers) {
        SCOPED_TRACE(c.name);
        CefRefPtr<CefV8Value> value = tree->GetValue(c.name);
        ASSERT_TRUE(value && value->IsDouble());
        EXPECT_EQ(value->GetDoubleValue(), c.before);
        module->setProperty(c.name, c.after);
        EXPECT_EQ(tree->GetValue(c.name)->GetDoubleValue(), c.after);
    }

    module->setTitle(QStringLiteral("Renamed"));
    EXPECT_EQ(tree->GetValue("title")->GetStringValue().ToString(), "Renamed");

    config->setBitrate(96);
    CefRefPtr<CefV8Value> bitrate = tree->GetValue("Config")->GetValue("bitrate");
    // An unsigned C++ property reads back as a V8 unsigned int.
    ASSERT_TRUE(bitrate && bitrate->IsUInt());
    EXPECT_EQ(bitrate->GetUIntValue(), 96u);
    EXPECT_TRUE(binderErrors().empty());
}

TEST_F(NativeQtApiObjectTest, PageWritesConvertToThePropertyTypeOrLeaveItAsItWas)
{
    struct Case {
        const char* scenario;
        const char* property;
        CefRefPtr<CefV8Value> value;
        QVariant expected;
    };
    // Each case writes one value; a value Qt cannot convert leaves the property at its reset value
    // of 4.
    const Case cases[] = {
        {"unsigned into int", "count", unsignedNumber(12), 12},
        {"negative into int", "count", signedNumber(-3), -3},
        {"digits into int", "count", text("7"), 7},
        {"letters into int: unchanged", "count", text("abc"), 4},
        {"array into int: unchanged", "count", CefV8Value::CreateArray(0), 4},
        {"fraction into double", "ratio", fraction(2.25), 2.25},
        {"digits into double", "ratio", text("1.5"), 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Resets both properties so each case starts from count 4 and ratio 0.5.
        module->setCount(4);
        module->setRatio(0.5);
        // The page's assignment reports success even when the conversion fails and the value is
        // unchanged.
        EXPECT_TRUE(tree->SetValue(c.property, c.value, V8_PROPERTY_ATTRIBUTE_NONE));
        EXPECT_EQ(module->property(c.property), c.expected);
    }

    CefRefPtr<CefV8Value> configObject = tree->GetValue("Config");
    EXPECT_TRUE(configObject->SetValue("bitrate", unsignedNumber(320), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_EQ(config->bitrate(), 320u);
    // Window keeps its own bitrate of 160, since each child has its own binder and C++ object.
    EXPECT_EQ(window->bitrate(), 160u);
}

TEST_F(NativeQtApiObjectTest, ReadOnlyPropertiesRefuseThePage)
{
    for (const char* name : {"title", "Label", "items"}) {
        SCOPED_TRACE(name);
        const QVariant before = module->property(name);
        // Read-only properties refuse the page's write and keep their C++ value.
        EXPECT_FALSE(tree->SetValue(name, text("changed"), V8_PROPERTY_ATTRIBUTE_NONE));
        EXPECT_EQ(module->property(name), before);
    }
    EXPECT_EQ(tree->GetValue("title")->GetStringValue().ToString(), "Orvane");
}

TEST_F(NativeQtApiObjectTest, AccessorReportsPropertiesItDoesNotServe)
{
    CefV8Accessor* accessor = accessorOf(tree, "play");
    ASSERT_NE(accessor, nullptr) << "the binder of a module is its functions' handler and its accessor";

    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // A property the binder serves reads through the accessor as a double.
    EXPECT_TRUE(accessor->Get("count", tree, retval, exception));
    ASSERT_TRUE(retval);
    EXPECT_EQ(retval->GetDoubleValue(), 4);

    struct Case {
        const char* scenario;
        bool write;
        const char* property;
        const char* event;
    };
    // Each refusal answers false, sets no exception and no value, and logs one error naming the
    // property and the module.
    const Case cases[] = {
        {"read of an unknown name", false, "noSuchProperty", "unknownPropertyReadAccess"},
        {"read of an inherited property", false, "objectName", "unknownPropertyReadAccess"},
        {"read of the base class's property", false, "inheritedLevel", "unknownPropertyReadAccess"},
        {"write of an unknown name", true, "noSuchProperty", "unknownPropertyWriteAccess"},
        {"write of an inherited property", true, "objectName", "unknownPropertyWriteAccess"},
        {"write of a read-only property", true, "title", "writeToReadOnlyProperty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        retval = nullptr;
        exception = CefString();
        const bool served = c.write ? accessor->Set(c.property, tree, text("value"), exception)
                                    : accessor->Get(c.property, tree, retval, exception);
        EXPECT_FALSE(served);
        EXPECT_TRUE(exception.empty());
        EXPECT_FALSE(retval);
        const std::vector<TestSupport::LogEntry> errors = binderErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].event, c.event);
        EXPECT_EQ(errors[0].field("property"), c.property);
        EXPECT_EQ(errors[0].field("module"), "Menu");
    }
    EXPECT_EQ(module->title(), QStringLiteral("Orvane"));
    EXPECT_EQ(module->objectName(), QStringLiteral("Menu"));

    // A write that Qt cannot convert fails quietly; one it can succeeds.
    logs->clear();
    // A write Qt cannot convert answers false without logging, and the value stays 4; "8" converts
    // and is stored.
    EXPECT_FALSE(accessor->Set("count", tree, text("abc"), exception));
    EXPECT_EQ(module->count(), 4);
    EXPECT_TRUE(accessor->Set("count", tree, text("8"), exception));
    EXPECT_EQ(module->count(), 8);
    EXPECT_TRUE(exception.empty());
    EXPECT_TRUE(binderErrors().empty());

    // A child's binder names the child as the module.
    CefV8Accessor* childAccessor = accessorOf(tree->GetValue("Config"), "whoAmI");
    ASSERT_NE(childAccessor, nullptr);
    EXPECT_FALSE(childAccessor->Get("count", tree->GetValue("Config"), retval, exception));
    ASSERT_EQ(binderErrors().size(), 1u);
    EXPECT_EQ(binderErrors()[0].event, "unknownPropertyReadAccess");
    EXPECT_EQ(binderErrors()[0].field("module"), "Config");
}

} // namespace

// The fixtures' meta-objects, generated from the header next to this file.
#include "moc_BinderFixtures.cpp"
