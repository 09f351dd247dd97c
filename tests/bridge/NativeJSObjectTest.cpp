/*
 * Tests NativeJSObject, which keeps a table of named native functions that a derived class fills
 * in bind, dispatches Execute by exact name, and builds a script object through getV8Object. Each
 * test derives an object, wraps it in a ModuleHandler and asks it for its script object;
 * getV8Object runs bind, then sets one function per table entry on the object. A page call of such
 * a function goes from the handler to the object's Execute and then to the registered member. The
 * script object is kept while its context lives and is rebuilt, with bind run again, once that
 * context is released. Later tests cover V8ContextScope, which enters a context only when it is
 * not already current, and the helpers that make plain and observable objects.
 */
#include "bridge/NativeJSObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/V8ContextScope.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::keysOf;

using Kelvra::JS::createObservableObject;
using Kelvra::JS::createV8Object;
using Kelvra::JS::markObservable;
using Kelvra::JS::NativeJSObject;
using Kelvra::JS::V8ContextScope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The module object's part: the script functions' handler forwards every call to the native object.
// A plain pointer, since the object's script functions hold the handler.
class ModuleHandler : public CefV8Handler {
public:
    // The target is not retained; each test holds its own CefRefPtr to the object for as long as
    // the handler is used.
    explicit ModuleHandler(NativeJSObject* target)
        : m_target(target)
    {
    }
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        // Passes the script function's own name along, so the object's table, not this handler,
        // decides which member runs.
        return m_target->Execute(name, object, arguments, retval, exception);
    }

private:
    NativeJSObject* m_target;
    IMPLEMENT_REFCOUNTING(ModuleHandler);
};

// A script object as a module would write one: methods bound by name in bind.
class PlayerObject : public NativeJSObject {
public:
    // Counts bind runs, which shows whether getV8Object reused its script object or built a new
    // one.
    int bindCalls = 0;
    // The object handed to each bind, compared with what getV8Object returned.
    std::vector<CefRefPtr<CefV8Value>> boundObjects;
    // Each registerFunction result in call order, four per bind; a test reads a duplicate or a
    // leftover name as false here.
    std::vector<bool> registrations;
    // Names of the members that ran, in order, across page calls and direct Execute calls alike.
    std::vector<std::string> ran;
    // Copied by play so a test can compare the received values with the ones the page passed.
    CefV8ValueList lastArguments;

    // Registers three names, then "play" a second time to show that the first registration is
    // kept. On a second bind after a context reload, all four names are already in the table, so
    // all four results are false.
    void bind(CefRefPtr<CefV8Value> object) override
    {
        ++bindCalls;
        boundObjects.push_back(object);
        registrations.push_back(registerFunction("play", this, &PlayerObject::play));
        registrations.push_back(registerFunction("pause", this, &PlayerObject::pause));
        registrations.push_back(registerFunction("stop", this, &PlayerObject::stop));
        registrations.push_back(registerFunction("play", this, &PlayerObject::playAgain));
        // bind runs before the table's functions are set, so this read-only property is the first
        // key of the script object.
        object->SetValue("version", CefV8Value::CreateInt(3), V8_PROPERTY_ATTRIBUTE_READONLY);
    }

    // Returns true, meaning handled, so the page receives "playing" as the call's result.
    bool play(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString&)
    {
        ran.push_back("play");
        lastArguments = arguments;
        retval = CefV8Value::CreateString("playing");
        return true;
    }
    // Never expected to run; its text would appear only if the second "play" registration had
    // replaced the first.
    bool playAgain(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
    {
        ran.push_back("playAgain");
        retval = CefV8Value::CreateString("second registration");
        return true;
    }
    // Without arguments it sets exception text but still answers true, so Execute reports the call
    // as handled and the page throws that text; with any argument it returns true as the value.
    bool pause(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
    {
        ran.push_back("pause");
        if (arguments.empty())
            exception = "incorrectArguments";
        else
            retval = CefV8Value::CreateBool(true);
        return true;
    }
    // Leaves the call unhandled.
    bool stop(const CefV8ValueList&, CefRefPtr<CefV8Value>&, CefString&)
    {
        ran.push_back("stop");
        return false;
    }
};

// Knows the name it was registered under, so a test sees which table entry ran.
class TaggedFunctor : public NativeJSObject::AbstractFunctionFunctor {
public:
    // The vector is not owned; the tests point it at the owning TableObject's ran member.
    TaggedFunctor(std::string tag, std::vector<std::string>* ran)
        : m_tag(std::move(tag))
        , m_ran(ran)
    {
    }
    // Writes its tag both to the shared list and to the result, so a test sees the order of runs
    // and which entry answered a call.
    bool call(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&) override
    {
        m_ran->push_back(m_tag);
        retval = CefV8Value::CreateString(m_tag);
        return true;
    }

private:
    std::string m_tag;
    std::vector<std::string>* m_ran;
};

// Registers the given names, in the given order, when bound.
class TableObject : public NativeJSObject {
public:
    // Names are only stored here and are registered when bind runs, in the order given.
    explicit TableObject(std::vector<CefString> names)
        : m_names(std::move(names))
    {
    }
    std::vector<std::string> ran;

    // Ignores the script object and drops each registerFunction result, so a repeated name in the
    // list leaves the first entry in place.
    void bind(CefRefPtr<CefV8Value>) override
    {
        for (const CefString& name : m_names)
            registerFunction(name, std::make_unique<TaggedFunctor>(name.ToString(), &ran));
    }

private:
    std::vector<CefString> m_names;
};

// Each test gets a page whose context is already entered and current, and a log capture that
// starts with the fixture.
class NativeJSObjectTest : public ::testing::Test {
protected:
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
};

TEST_F(NativeJSObjectTest, RegisteringANameTwiceKeepsTheFirstFunction)
{
    CefRefPtr<TableObject> object = new TableObject({});
    // The first "load" goes in; the second is refused and its functor is not used, as the ran list
    // below shows.
    EXPECT_TRUE(object->registerFunction("load", std::make_unique<TaggedFunctor>("first", &object->ran)));
    EXPECT_FALSE(object->registerFunction("load", std::make_unique<TaggedFunctor>("second", &object->ran)));
    EXPECT_TRUE(object->registerFunction("unload", std::make_unique<TaggedFunctor>("other", &object->ran)));

    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Execute with a null this-object and no arguments: dispatch goes by name alone.
    EXPECT_TRUE(object->Execute("load", nullptr, {}, retval, exception));
    EXPECT_TRUE(object->Execute("unload", nullptr, {}, retval, exception));
    EXPECT_THAT(object->ran, ElementsAre("first", "other"));

    // The same through a class's bind and the page.
    CefRefPtr<PlayerObject> player = new PlayerObject();
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(player.get());
    // Runs bind once, which fills the table and records the four registration results checked
    // next.
    CefRefPtr<CefV8Value> script = player->getV8Object(handler);
    ASSERT_TRUE(script);
    EXPECT_THAT(player->registrations, ElementsAre(true, true, true, false));
    // Calls the function as page script would: the handler forwards "play" to Execute, which finds
    // the first registration.
    CefRefPtr<CefV8Value> result = page.call(script->GetValue("play"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetStringValue().ToString(), "playing");
    EXPECT_THAT(player->ran, ElementsAre("play"));
}

TEST_F(NativeJSObjectTest, ExecuteOfANameNotInTheTableAnswersFalseTouchesNothingAndLogsNothing)
{
    CefRefPtr<PlayerObject> player = new PlayerObject();
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(player.get());
    ASSERT_TRUE(player->getV8Object(handler));
    // Clears what binding may have logged, so the final count covers only the Execute calls below.
    logs->clear();

    // Near misses of "play", "pause" and "stop": the look-up is exact.
    const char* const names[] = {"", "Play", "play ", " play", "pla", "plays", "PAUSE", "stop\n", "version"};
    // "version" is a property that bind set, not a table entry, so it is unknown to Execute like
    // the other near misses. retval and exception start as sentinels to show that an unknown name
    // writes neither.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> untouched = CefV8Value::CreateString("untouched");
        CefRefPtr<CefV8Value> retval = untouched;
        CefString exception = "kept";
        EXPECT_FALSE(player->Execute(name, nullptr, {CefV8Value::CreateInt(1)}, retval, exception));
        EXPECT_EQ(retval.get(), untouched.get());
        EXPECT_EQ(exception.ToString(), "kept");
    }
    EXPECT_TRUE(player->ran.empty());

    // A page function whose name the object does not know: not handled, so the page sees undefined.
    CefRefPtr<CefV8Value> stray = CefV8Value::CreateFunction("rewind", handler);
    CefRefPtr<CefV8Value> result = page.call(stray);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsUndefined());
    EXPECT_FALSE(stray->HasException());
    EXPECT_TRUE(player->ran.empty());

    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(NativeJSObjectTest, ExecuteHandsTheMethodTheCallAndAnswersWhatTheMethodAnswers)
{
    CefRefPtr<PlayerObject> player = new PlayerObject();
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(player.get());
    CefRefPtr<CefV8Value> script = player->getV8Object(handler);
    ASSERT_TRUE(script);

    // Arguments in, result out.
    const CefV8ValueList arguments = {CefV8Value::CreateString("track-1"), CefV8Value::CreateInt(5)};
    // Passes two arguments and the script object as this; play keeps the list so the exact values
    // can be compared.
    CefRefPtr<CefV8Value> result = page.call(script->GetValue("play"), arguments, script);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetStringValue().ToString(), "playing");
    ASSERT_EQ(player->lastArguments.size(), 2u);
    // Pointer equality: the method receives the same value objects the page passed, not rebuilt
    // ones.
    EXPECT_EQ(player->lastArguments[0].get(), arguments[0].get());
    EXPECT_EQ(player->lastArguments[1].get(), arguments[1].get());

    // The method's exception text is thrown in the page.
    CefRefPtr<CefV8Value> pause = script->GetValue("pause");
    // page.call yields null when the function threw; the thrown message stays on the function
    // value.
    EXPECT_FALSE(page.call(pause));
    ASSERT_TRUE(pause->HasException());
    EXPECT_NE(pause->GetException()->GetMessage().ToString().find("incorrectArguments"), std::string::npos);

    // Directly: the exception text reaches the caller, and a method's false is Execute's false.
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Handled and failed at once: Execute answers true and carries the method's exception text.
    EXPECT_TRUE(player->Execute("pause", nullptr, {}, retval, exception));
    EXPECT_EQ(exception.ToString(), "incorrectArguments");
    CefString noException;
    // stop answers false, so Execute does too and leaves the exception text empty.
    EXPECT_FALSE(player->Execute("stop", nullptr, {}, retval, noException));
    EXPECT_TRUE(noException.empty());

    // "pause" appears twice: once from the page call and once from the direct Execute.
    EXPECT_THAT(player->ran, ElementsAre("play", "pause", "pause", "stop"));
}

TEST_F(NativeJSObjectTest, ScriptObjectIsMadeAndBoundOnceWhileItLives)
{
    CefRefPtr<PlayerObject> player = new PlayerObject();
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(player.get());

    CefRefPtr<CefV8Value> first = player->getV8Object(handler);
    // The second request returns the cached object, so bind must not run again.
    CefRefPtr<CefV8Value> second = player->getV8Object(handler);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->IsSame(second));
    EXPECT_EQ(player->bindCalls, 1);
    ASSERT_EQ(player->boundObjects.size(), 1u);
    EXPECT_TRUE(player->boundObjects[0]->IsSame(first));

    // What bind set comes first; the table's functions follow in name order.
    EXPECT_THAT(keysOf(first), ElementsAre("version", "pause", "play", "stop"));
    EXPECT_EQ(first->GetValue("version")->GetIntValue(), 3);
}

TEST_F(NativeJSObjectTest, FunctionsAreSetInTableOrderAsFunctionsOfTheHandler)
{
    // Registered out of order. The table compares UTF-16 code units: the empty name first, capitals
    // before "_" before small letters, and a character outside the basic plane (a surrogate pair, from
    // 0xD800) before a full-width letter (0xFF46), unlike an order of code points or UTF-8 bytes.
    const std::vector<CefString> registered = {
        "zeta", CefString(u"\uFF46ull"), "alpha2", "_hidden", CefString(u"\U0001F600smile"), "Beta", "alpha", "",
    };
    const std::vector<std::string> expected = {
        "", "Beta", "_hidden", "alpha", "alpha2", "zeta", CefString(u"\U0001F600smile").ToString(),
        CefString(u"\uFF46ull").ToString(),
    };
    // An entry beyond the basic plane is stored as two UTF-16 units starting 0xD83D, below 0xFF46,
    // so "smile" sorts before the full-width "ull" entry even though its code point 0x1F600 is
    // larger.
    CefRefPtr<TableObject> object = new TableObject(registered);
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(object.get());
    CefRefPtr<CefV8Value> script = object->getV8Object(handler);
    ASSERT_TRUE(script);

    // Every registered name, the empty one included, becomes a key, in table order rather than
    // registration order.
    ASSERT_THAT(keysOf(script), ElementsAreArray(expected));
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> function = script->GetValue(name);
        ASSERT_TRUE(function);
        ASSERT_TRUE(function->IsFunction());
        EXPECT_EQ(function->GetFunctionName().ToString(), name);
        // Every function shares the handler passed to getV8Object, so only its name tells Execute
        // which entry to run.
        EXPECT_EQ(function->GetFunctionHandler().get(), handler.get());
        CefRefPtr<CefV8Value> result = page.call(function);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetStringValue().ToString(), name);
    }
    // Calls were made in table order, so each entry ran exactly once, in that order.
    EXPECT_EQ(object->ran, expected);

    // Set without attributes: the page may replace and delete them.
    EXPECT_TRUE(script->SetValue("zeta", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_TRUE(script->GetValue("zeta")->IsInt());
    EXPECT_TRUE(script->DeleteValue("alpha"));
    EXPECT_FALSE(script->HasValue("alpha"));
}

TEST_F(NativeJSObjectTest, ScriptObjectIsRemadeAfterItsContextWasReleased)
{
    CefRefPtr<PlayerObject> player = new PlayerObject();
    CefRefPtr<ModuleHandler> handler = new ModuleHandler(player.get());
    CefRefPtr<CefV8Value> old = player->getV8Object(handler);
    ASSERT_TRUE(old);

    // The page reloads: its context goes and the frame gets a new one.
    CefStandIn::releaseV8Context(page.context);
    EXPECT_FALSE(old->IsValid());
    CefRefPtr<CefV8Context> reloaded = CefStandIn::createV8Context(page.browser, page.frame);
    // Entered so the next getV8Object builds its object in the new context.
    ASSERT_TRUE(reloaded->Enter());

    // The cached object is no longer valid, so a new one is made and bind runs a second time.
    CefRefPtr<CefV8Value> fresh = player->getV8Object(handler);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->IsValid());
    EXPECT_FALSE(fresh->IsSame(old));
    EXPECT_EQ(player->bindCalls, 2);
    // The table was filled by the first bind and keeps those entries.
    EXPECT_THAT(player->registrations, ElementsAre(true, true, true, false, false, false, false, false));
    EXPECT_THAT(keysOf(fresh), ElementsAre("version", "pause", "play", "stop"));

    CefRefPtr<CefV8Value> result
        = fresh->GetValue("play")->ExecuteFunctionWithContext(reloaded, nullptr, {CefV8Value::CreateInt(9)});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetStringValue().ToString(), "playing");
    EXPECT_THAT(player->ran, ElementsAre("play"));

    // And it is kept again while the new context lives.
    EXPECT_TRUE(player->getV8Object(handler)->IsSame(fresh));
    EXPECT_EQ(player->bindCalls, 2);

    // Leaves the test's own entry before releasing the context it made.
    reloaded->Exit();
    CefStandIn::releaseV8Context(reloaded);
}

// ---- scoped context entry

TEST_F(NativeJSObjectTest, ContextScopeDoesNotEnterOrLeaveTheCurrentContext)
{
    ASSERT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
    {
        // The scope is given the context that is already current.
        V8ContextScope scope(page.context);
        EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
        // Had the scope entered again, the page's context would still be current after one exit.
        ASSERT_TRUE(page.context->Exit());
        EXPECT_FALSE(CefV8Context::InContext());
        ASSERT_TRUE(page.context->Enter());
    }
    // Nor does it leave the page's own entry.
    ASSERT_TRUE(CefV8Context::InContext());
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
    // One Exit leaves no context, so the scope changed neither the entry count nor the current
    // context.
    ASSERT_TRUE(page.context->Exit());
    EXPECT_FALSE(CefV8Context::InContext());
    // Restores the entry the test started with.
    page.context->Enter();
}

TEST_F(NativeJSObjectTest, ContextScopeEntersAContextThatIsNotCurrentAndLeavesItAfter)
{
    // A second frame with its own context, used as the "other" current context.
    CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(page.frame, "https://www.example.com/kelvra/child");
    CefRefPtr<CefV8Context> childContext = CefStandIn::createV8Context(page.browser, child);

    struct Case {
        const char* name;
        bool otherContextCurrent;
    };
    // Two starting states: no context at all, or the child frame's context current.
    for (const Case& c : {Case{"no context current", false}, Case{"another frame's context current", true}}) {
        SCOPED_TRACE(c.name);
        // Each case starts with the page's context left, so the scope must enter it itself.
        page.context->Exit();
        ASSERT_FALSE(CefV8Context::InContext());
        if (c.otherContextCurrent)
            ASSERT_TRUE(childContext->Enter());
        {
            V8ContextScope scope(page.context);
            ASSERT_TRUE(CefV8Context::InContext());
            EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(page.context));
            // Values made now belong to the entered context.
            CefRefPtr<CefV8Value> object = createV8Object();
            ASSERT_TRUE(object);
        }
        // After the scope ends, the child's context is current again: the scope's exit undid only
        // its own entry.
        if (c.otherContextCurrent) {
            ASSERT_TRUE(CefV8Context::InContext());
            EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(childContext));
            childContext->Exit();
        }
        EXPECT_FALSE(CefV8Context::InContext());
        // Re-enters the page's context so the next case and the test's end start as the fixture
        // set them up.
        page.context->Enter();
    }
    CefStandIn::releaseV8Context(childContext);
}

// ---- plain and observable objects

class RecordingAccessor : public CefV8Accessor {
public:
    // Property names read through this accessor, in order.
    std::vector<std::string> reads;

    // Answers 42 for any name and records it, so a test sees the read went through the accessor.
    bool Get(const CefString& name, const CefRefPtr<CefV8Value>, CefRefPtr<CefV8Value>& retval, CefString&) override
    {
        reads.push_back(name.ToString());
        retval = CefV8Value::CreateInt(42);
        return true;
    }
    // Accepts every write and discards the value.
    bool Set(const CefString&, const CefRefPtr<CefV8Value>, const CefRefPtr<CefV8Value>, CefString&) override
    {
        return true;
    }

private:
    IMPLEMENT_REFCOUNTING(RecordingAccessor);
};

// Checks the "_observable" mark: present and true, absent from the enumerable keys, and unchanged
// after an attempted overwrite.
void expectObservableMark(const CefRefPtr<CefV8Value>& object)
{
    CefRefPtr<CefV8Value> mark = object->GetValue("_observable");
    ASSERT_TRUE(mark);
    ASSERT_TRUE(mark->IsBool());
    EXPECT_TRUE(mark->GetBoolValue());
    // Not enumerable: the page's key walks (and JSON of the object) do not see it.
    for (const std::string& key : keysOf(object))
        EXPECT_NE(key, "_observable");
    // Not writable: an assignment is refused and the mark stays.
    EXPECT_FALSE(object->SetValue("_observable", CefV8Value::CreateBool(false), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_TRUE(object->GetValue("_observable")->GetBoolValue());
}

TEST_F(NativeJSObjectTest, ObservableObjectCarriesAHiddenReadOnlyMarkAndItsAccessor)
{
    CefRefPtr<RecordingAccessor> accessor = new RecordingAccessor();
    CefRefPtr<CefV8Value> object = createObservableObject(accessor);
    ASSERT_TRUE(object);
    ASSERT_TRUE(object->IsObject());
    EXPECT_FALSE(object->IsArray());
    expectObservableMark(object);
    // No enumerable keys: the only property so far is the hidden mark.
    EXPECT_TRUE(keysOf(object).empty());

    // Declares an accessor property; this works only because the object was made with an accessor.
    ASSERT_TRUE(object->SetValue("volume", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE));
    CefRefPtr<CefV8Value> volume = object->GetValue("volume");
    ASSERT_TRUE(volume);
    // The value comes from RecordingAccessor::Get, which also logged the read.
    EXPECT_EQ(volume->GetIntValue(), 42);
    EXPECT_THAT(accessor->reads, ElementsAre("volume"));
    EXPECT_THAT(keysOf(object), ElementsAre("volume"));

    // Read-only and hidden, nothing more: the mark may be deleted.
    EXPECT_TRUE(object->DeleteValue("_observable"));
}

TEST_F(NativeJSObjectTest, ObservableObjectWithoutAccessorAndMarkingAnExistingObject)
{
    CefRefPtr<CefV8Value> object = createObservableObject(nullptr);
    ASSERT_TRUE(object);
    expectObservableMark(object);
    // Without an accessor the object cannot take an accessor property, so the declaration fails.
    EXPECT_FALSE(object->SetValue("volume", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE));

    CefRefPtr<CefV8Value> existing = createV8Object();
    ASSERT_TRUE(existing);
    existing->SetValue("title", CefV8Value::CreateString("Song"), V8_PROPERTY_ATTRIBUTE_NONE);
    existing->SetValue("rating", CefV8Value::CreateInt(4), V8_PROPERTY_ATTRIBUTE_NONE);
    // Marks an object that already has properties; their values and order stay as they were.
    markObservable(existing);
    expectObservableMark(existing);
    EXPECT_THAT(keysOf(existing), ElementsAre("title", "rating"));
    EXPECT_EQ(existing->GetValue("title")->GetStringValue().ToString(), "Song");
}

TEST_F(NativeJSObjectTest, PlainObjectIsEmptyWithoutAccessorOrMark)
{
    CefRefPtr<CefV8Value> object = createV8Object();
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->IsObject());
    EXPECT_FALSE(object->IsArray());
    EXPECT_FALSE(object->IsFunction());
    // Reported as created by native code.
    EXPECT_TRUE(object->IsUserCreated());
    EXPECT_TRUE(keysOf(object).empty());
    EXPECT_FALSE(object->HasValue("_observable"));
    // A plain object has no accessor, so an accessor property cannot be declared on it.
    EXPECT_FALSE(object->SetValue("volume", V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE));
    // Each call makes a new object.
    EXPECT_FALSE(createV8Object()->IsSame(object));
}

} // namespace
