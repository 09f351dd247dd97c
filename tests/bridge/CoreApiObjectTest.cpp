// "CoreAPI": the one function through which the page attaches the function that receives every pushed
// update, called as the page calls it, on its own and under "Native" in a trusted page.
#include "bridge/CoreApiObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "app/Render/NativeBindingManager.h"
#include "bridge/UpdateDispatcher.h"
#include "native/Util/Deployment.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::keysOf;

using Kelvra::JS::UpdateDispatcher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the CoreAPI module, whose single function attachUpdateCallback lets a page register the
// function that receives pushed updates. CoreApiObjectTest binds an ApiObject into a RenderPage
// context and fetches the function from the bound script. It calls the function through page.call,
// pushes texts with the UpdateDispatcher singleton, and reads them back from RecordingHandler
// through receivedTexts. Captured logs show the error record each wrong call writes under
// "Core_API". CoreApiUnderNativeTest reaches the same function through NativeBindingManager, in a
// process marked as a renderer, on a page whose URL is built from the deployment's store domain.
// RenderProcessKind is the first member there, so the process type is set before the page and
// manager are made and reset after they are gone.
struct RenderProcessKind {
    // Parsing a renderer type flag makes code that checks the process type act as in a render
    // process for this fixture's lifetime.
    RenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    // Sets the type back to browser so that later tests in the same binary do not run as a
    // renderer.
    ~RenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

// A page of the store's web application over https: a trusted page.
std::string trustedPageUrl()
{
    // Both parts come as UTF-16 and go through QString to become std::string. Only the first
    // ending is used.
    const std::string label = QString::fromUtf16(Kelvra::Deployment::webStoreDomainLabel()).toStdString();
    const std::string ending = QString::fromUtf16(Kelvra::Deployment::webStoreEndings().at(0)).toStdString();
    return "https://www." + label + "." + ending + "/kelvra/webapp/index.html";
}

// The texts each recorded page function received, one per call; a call with other arguments shows as
// "<bad arguments>".
std::vector<std::string> receivedTexts(const TestSupport::RecordingHandler& handler)
{
    // One entry per call, in call order, so ElementsAre checks both how many updates arrived and
    // their order.
    std::vector<std::string> texts;
    for (const auto& call : handler.calls) {
        // Only a single, non-null string argument counts as a received text. Anything else becomes
        // a marker instead of being dropped, so a bad call still shows up in its position.
        if (call.arguments.size() == 1 && call.arguments[0] && call.arguments[0]->IsString())
            texts.push_back(call.arguments[0]->GetStringValue().ToString());
        else
            texts.push_back("<bad arguments>");
    }
    // Returned by value, so each call takes a fresh snapshot of the handler's calls.
    return texts;
}

// Each test gets a new ApiObject bound into the page and the attach function fetched from the
// bound object.
class CoreApiObjectTest : public ::testing::Test {
protected:
    // Logs are captured before binding, so any record written while binding stays visible to the
    // tests.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // bindToContext returns the script object the page would see. It is kept as the `this`
        // value for later calls.
        script = api->bindToContext(page.browser, page.frame, page.context);
        // ASSERT in SetUp stops the test before it uses a null object.
        ASSERT_TRUE(script && script->IsObject());
        attach = script->GetValue("attachUpdateCallback");
        // The function must exist on the bound object as a callable before any test invokes it.
        ASSERT_TRUE(attach && attach->IsFunction());
    }
    // Releases the same browser, frame and context that SetUp bound, so the next fixture starts
    // unbound.
    void TearDown() override { api->releaseContext(page.browser, page.frame, page.context); }

    // Calls attachUpdateCallback as the page does; null when it threw.
    CefRefPtr<CefV8Value> attachFromPage(const CefV8ValueList& arguments)
    {
        // The bound script object is passed as `this`, matching a page call of the form
        // CoreAPI.attachUpdateCallback(f).
        return page.call(attach, arguments, script);
    }

    // Filters the captured records to the module's own category, so records from other parts do
    // not count.
    std::vector<TestSupport::LogEntry> apiRecords() const { return logs->inCategory("Core_API"); }

    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    // A fresh ApiObject per fixture, owned through CefRefPtr and released with the fixture.
    CefRefPtr<Kelvra::Core::ApiObject> api = new Kelvra::Core::ApiObject();
    CefRefPtr<CefV8Value> script;
    CefRefPtr<CefV8Value> attach;
};

// The module is named "CoreAPI" and exposes exactly one key.
TEST_F(CoreApiObjectTest, ModuleIsNamedCoreApiAndOffersOnlyItsOneFunction)
{
    EXPECT_EQ(api->name().ToString(), "CoreAPI");
    // ElementsAre fails if any extra key appears, not only if this one is missing.
    EXPECT_THAT(keysOf(script), ElementsAre("attachUpdateCallback"));
}

// A successful attach answers true, raises no exception, and routes each pushed update to the page
// function.
TEST_F(CoreApiObjectTest, AttachedFunctionAnswersTrueAndReceivesEveryUpdate)
{
    CefRefPtr<TestSupport::RecordingHandler> handler;
    CefRefPtr<CefV8Value> result = attachFromPage({page.function("onUpdate", handler)});
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->IsBool());
    EXPECT_TRUE(result->GetBoolValue());
    EXPECT_FALSE(attach->HasException());

    // The handler is read right after these calls, so delivery must finish before sendUpdate
    // returns.
    UpdateDispatcher::instance().sendUpdate("_syncStatus");
    UpdateDispatcher::instance().sendUpdate("_mediaScanStatus");
    EXPECT_THAT(receivedTexts(*handler), ElementsAre("_syncStatus", "_mediaScanStatus"));
    // A successful attach and delivery write no log record of any kind.
    EXPECT_THAT(logs->entries(), IsEmpty());
}

// Only the most recently attached function receives updates. The first one keeps only what it got
// before the swap.
TEST_F(CoreApiObjectTest, SecondFunctionReplacesTheFirst)
{
    CefRefPtr<TestSupport::RecordingHandler> first;
    CefRefPtr<TestSupport::RecordingHandler> second;
    ASSERT_TRUE(attachFromPage({page.function("first", first)}));
    // Sent while only the first function is attached, so it must reach the first function alone.
    UpdateDispatcher::instance().sendUpdate("before");

    CefRefPtr<CefV8Value> result = attachFromPage({page.function("second", second)});
    ASSERT_TRUE(result && result->IsBool());
    EXPECT_TRUE(result->GetBoolValue());
    UpdateDispatcher::instance().sendUpdate("after");

    // The first function received "before" and nothing after it was replaced.
    EXPECT_THAT(receivedTexts(*first), ElementsAre("before"));
    EXPECT_THAT(receivedTexts(*second), ElementsAre("after"));
}

// Each malformed call throws, writes exactly one error record, and leaves the earlier function
// attached.
TEST_F(CoreApiObjectTest, WrongArgumentsThrowAfterAnErrorRecordAndKeepTheEarlierFunction)
{
    CefRefPtr<TestSupport::RecordingHandler> kept;
    ASSERT_TRUE(attachFromPage({page.function("kept", kept)}));
    // Clears the records of the successful attach, so the loop counts only the records of wrong
    // calls.
    logs->clear();

    CefRefPtr<TestSupport::RecordingHandler> first;
    CefRefPtr<TestSupport::RecordingHandler> second;
    CefRefPtr<TestSupport::RecordingHandler> third;
    struct Case {
        const char* name;
        CefV8ValueList arguments;
    };
    // The cases cover a wrong argument count (none, two, a function plus extra) and a wrong type.
    // A string holding function source is still not a function.
    const Case cases[] = {
        {"none", {}},
        {"two functions", {page.function("first", first), page.function("second", second)}},
        {"a function and more", {page.function("third", third), CefV8Value::CreateString("extra")}},
        {"function source text", {CefV8Value::CreateString("function (update) {}")}},
        {"number", {CefV8Value::CreateInt(1)}},
        {"null", {CefV8Value::CreateNull()}},
        {"undefined", {CefV8Value::CreateUndefined()}},
        {"object", {CefV8Value::CreateObject(nullptr)}},
    };
    // The kept function receives one update per case, proving it is still attached after each
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the record count checks exactly this call.
        logs->clear();
        // page.call returns null when the call threw.
        EXPECT_FALSE(attachFromPage(c.arguments));
        ASSERT_TRUE(attach->HasException());
        const std::string thrown = attach->GetException()->GetMessage().ToString();
        // Only containment of the event name in the thrown message is required, not an exact
        // match.
        EXPECT_NE(thrown.find("incorrectArguments"), std::string::npos) << thrown;

        const std::vector<TestSupport::LogEntry> records = apiRecords();
        // Exactly one record in the module's category.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, "incorrectArguments");
        // As the log line writes it: its own separators "::" become ">".
        EXPECT_EQ(records[0].field("function"), "Kelvra>Core>JSObject>attachUpdateCallback");
        // No other category logged anything for this call either.
        EXPECT_EQ(logs->size(), 1u);

        // The case name is sent as the update, so the kept function's list below shows which case
        // it followed.
        UpdateDispatcher::instance().sendUpdate(c.name);
    }
    // Eight entries, in case order: one update per failed call, all reaching the kept function.
    EXPECT_THAT(receivedTexts(*kept),
        ElementsAre("none", "two functions", "a function and more", "function source text", "number", "null",
            "undefined", "object"));
    // The functions passed in wrong calls were never attached, even when one was the first
    // argument.
    EXPECT_TRUE(first->calls.empty());
    EXPECT_TRUE(second->calls.empty());
    EXPECT_TRUE(third->calls.empty());
}

// The function's own answer to a wrong call, below the page: the exception text and a false result.
TEST_F(CoreApiObjectTest, WrongCallAnswersFalseWithTheExceptionText)
{
    // The native object behind the page's function, found by frame identifier, so Execute can be
    // called without the page's exception handling.
    CefRefPtr<Kelvra::JS::NativeJSObject> object = api->jsObjectOf(page.frame->GetIdentifier());
    ASSERT_TRUE(object);
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Execute still returns true (the call was handled) for a wrong argument; the failure goes in
    // exception and retval.
    EXPECT_TRUE(object->Execute("attachUpdateCallback", nullptr, {CefV8Value::CreateString("f")}, retval, exception));
    EXPECT_EQ(exception.ToString(), "incorrectArguments");
    ASSERT_TRUE(retval && retval->IsBool());
    // The result is false, not missing, so a caller that ignores the exception still sees a
    // failure.
    EXPECT_FALSE(retval->GetBoolValue());
}

// A wrong first call attaches nothing. A later update then finds no function and logs that fact.
TEST_F(CoreApiObjectTest, WithoutAnAttachedFunctionUpdatesStayUnattachedAfterAWrongCall)
{
    // A name string instead of a function: the call throws, so the result is null.
    EXPECT_FALSE(attachFromPage({CefV8Value::CreateString("onUpdate")}));
    // Drops the incorrectArguments record, leaving only the dispatcher's record to count.
    logs->clear();
    UpdateDispatcher::instance().sendUpdate("_syncStatus");
    // Exactly one record, for the one update sent.
    EXPECT_EQ(logs->withEvent("UpdateCallbackIsNotAttached").size(), 1u);
}

// ---- Under "Native"

class CoreApiUnderNativeTest : public ::testing::Test {
protected:
    // Logs are captured per test. The manager registers modules only when the test calls
    // OnWebKitInitialized.
    void SetUp() override { logs = TestSupport::captureLogs(); }
    // Unregisters every module the test registered, so the next test's manager starts from an
    // empty list.
    void TearDown() override { manager.UnregisterModules(); }

    // Declared first, so it is constructed before the page and manager and destroyed after them.
    RenderProcessKind kind;
    // The trusted URL is what lets the page reach "Native".
    TestSupport::RenderPage page{trustedPageUrl()};
    Kelvra::Api::NativeBindingManager manager;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// The registered module list contains LoggerLib before CoreAPI, and CoreAPI exactly once.
TEST_F(CoreApiUnderNativeTest, ModuleListHasCoreApiAfterLoggerLib)
{
    // Builds the module list. Before this call, modules() has nothing to check.
    manager.OnWebKitInitialized();
    std::vector<std::string> names;
    for (const auto& module : manager.modules())
        names.push_back(module->name().ToString());
    const auto logger = std::find(names.begin(), names.end(), "LoggerLib");
    const auto core = std::find(names.begin(), names.end(), "CoreAPI");
    ASSERT_NE(logger, names.end());
    ASSERT_NE(core, names.end());
    // Positions are compared as distances from the start of the list.
    EXPECT_LT(logger - names.begin(), core - names.begin());
    EXPECT_EQ(std::count(names.begin(), names.end(), "CoreAPI"), 1);
}

// The full page path: module registration, context creation, then
// "Native.CoreAPI.attachUpdateCallback" used like the directly bound one.
TEST_F(CoreApiUnderNativeTest, TrustedPageReachesAttachUpdateCallbackUnderNative)
{
    // Modules must be registered before the context is created, or nothing is bound into it.
    manager.OnWebKitInitialized();
    manager.OnContextCreated(page.browser, page.frame, page.context);

    CefRefPtr<CefV8Value> native = page.context->GetGlobal()->GetValue("Native");
    ASSERT_TRUE(native && native->IsObject());
    CefRefPtr<CefV8Value> logger = native->GetValue("LoggerLib");
    EXPECT_TRUE(logger && logger->IsObject());
    CefRefPtr<CefV8Value> coreApi = native->GetValue("CoreAPI");
    ASSERT_TRUE(coreApi && coreApi->IsObject());
    CefRefPtr<CefV8Value> function = coreApi->GetValue("attachUpdateCallback");
    ASSERT_TRUE(function && function->IsFunction());

    CefRefPtr<TestSupport::RecordingHandler> handler;
    // coreApi is passed as `this`, as in a page call of the form
    // Native.CoreAPI.attachUpdateCallback(f).
    CefRefPtr<CefV8Value> result = page.call(function, {page.function("onUpdate", handler)}, coreApi);
    ASSERT_TRUE(result && result->IsBool());
    EXPECT_TRUE(result->GetBoolValue());
    UpdateDispatcher::instance().sendUpdate("_syncStatus");
    EXPECT_THAT(receivedTexts(*handler), ElementsAre("_syncStatus"));

    // A wrong call through "Native" throws as well.
    EXPECT_FALSE(page.call(function, {}, coreApi));
    // The exception is read from the function object it was raised on.
    ASSERT_TRUE(function->HasException());
    EXPECT_NE(function->GetException()->GetMessage().ToString().find("incorrectArguments"), std::string::npos);
    // One error record from the wrong call, as in the direct case.
    EXPECT_EQ(logs->inCategory("Core_API").size(), 1u);
    // The absence of this event shows that the call reached a live native object instead of a
    // released one.
    EXPECT_TRUE(logs->withEvent("CallbackExecutedForInvalidObject").empty());
    // The context is released here, before TearDown unregisters the modules bound into it.
    manager.OnContextReleased(page.browser, page.frame, page.context);
}

} // namespace
