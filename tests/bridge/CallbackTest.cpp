/*
 * Tests for Callback, which keeps a page function and the V8 context current when it was made,
 * then calls that function later. Each test makes the function through PageFunction, which records
 * the thread, receiver, context and arguments of every call. A run on the render thread is
 * expected to call at once in the stored context, and a run from another thread only after
 * page.pumpUntil drains the render queue. When the stored context is missing or released, the call
 * is skipped and one error is expected under the JSCallback category, carrying the function's
 * name.
 */
#include "bridge/Callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using Kelvra::JS::Callback;
using ::testing::ElementsAre;

// A page function that records where and how it was called.
class PageFunction : public CefV8Handler {
public:
    // The thread id and onRenderThread flag let tests tell an immediate call from one posted to
    // the render thread; receiver is the this-object and context the one current during the call.
    struct Call {
        std::thread::id thread;
        bool onRenderThread = false;
        CefV8ValueList arguments;
        CefRefPtr<CefV8Value> receiver;
        CefRefPtr<CefV8Context> context;
    };

    // Appended in arrival order; calls posted from workers only land here while the page is
    // pumped.
    std::vector<Call> calls;
    // Thrown by every call when not empty.
    CefString throwText;

    // Always reports the call as handled; with throwText set it raises a page exception instead of
    // returning a value, and the returned string is never checked by any test.
    bool Execute(const CefString&, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        calls.push_back({std::this_thread::get_id(), CefCurrentlyOn(TID_RENDERER), arguments, object,
                         CefV8Context::GetCurrentContext()});
        if (!throwText.empty())
            exception = throwText;
        else
            retval = CefV8Value::CreateString("ignored result");
        return true;
    }

    // The string arguments of every call, one text per call.
    std::vector<std::string> argumentTexts() const
    {
        // One entry per call, so a call with no arguments still yields an empty text; runs of
        // "first", "second" and two empty runs give {"first", "second", "", ""}.
        std::vector<std::string> texts;
        for (const Call& call : calls) {
            std::string text;
            // Reads every argument as a string, so this is only meaningful for calls whose
            // arguments are all strings.
            for (const auto& argument : call.arguments)
                text += (text.empty() ? "" : ",") + argument->GetStringValue().ToString();
            texts.push_back(text);
        }
        return texts;
    }

private:
    IMPLEMENT_REFCOUNTING(PageFunction);
};

class CallbackTest : public ::testing::Test {
protected:
    // Replaces handler on every call, so a test sees only the calls made to the last function it
    // created.
    CefRefPtr<CefV8Value> makeFunction(const std::string& name)
    {
        handler = new PageFunction();
        return CefV8Value::CreateFunction(name, handler);
    }

    // A second context in a child frame; it is kept in childContext so TearDown can release it
    // even when an assertion ends the test early.
    CefRefPtr<CefV8Context> childFrameContext()
    {
        CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(page.frame, "https://www.example.com/kelvra/child");
        childContext = CefStandIn::createV8Context(page.browser, child);
        return childContext;
    }

    void TearDown() override
    {
        // An ASSERT can return while the child context is still entered, so every entered context
        // is left before the child is released.
        while (CefV8Context::InContext())
            CefV8Context::GetCurrentContext()->Exit();
        if (childContext)
            CefStandIn::releaseV8Context(childContext);
    }

    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
    CefRefPtr<PageFunction> handler;
    CefRefPtr<CefV8Context> childContext;
    // Set while constructing the fixture on the test's own thread, which is the render thread
    // every delivered call is compared against.
    const std::thread::id renderThread = std::this_thread::get_id();
};

TEST_F(CallbackTest, KeepsTheFunctionAndTheContextCurrentWhenMade)
{
    // The child is the current context while the Callback is built, so it is the one the Callback
    // has to keep.
    CefRefPtr<CefV8Context> child = childFrameContext();
    ASSERT_TRUE(child->Enter());
    CefRefPtr<CefV8Value> function = makeFunction("onAnswer");
    CefRefPtr<Callback> callback = new Callback(function);
    child->Exit();

    ASSERT_TRUE(callback->function());
    EXPECT_TRUE(callback->function()->IsSame(function));
    ASSERT_TRUE(callback->context());
    EXPECT_TRUE(callback->context()->IsSame(child));
    EXPECT_FALSE(callback->context()->IsSame(page.context));
}

// The callback was made in the page context but runs while the child is entered; the call must use
// the page context and restore the child afterwards.
TEST_F(CallbackTest, RunOnTheRenderThreadCallsAtOnceInTheCallbacksOwnContext)
{
    CefRefPtr<CefV8Value> function = makeFunction("onAnswer");
    CefRefPtr<Callback> callback = new Callback(function);

    // Another frame's context is current when the answer arrives.
    CefRefPtr<CefV8Context> child = childFrameContext();
    ASSERT_TRUE(child->Enter());
    const CefV8ValueList arguments = {CefV8Value::CreateString("request-7"), CefV8Value::CreateInt(200)};
    callback->run(arguments);

    ASSERT_EQ(handler->calls.size(), 1u);
    const PageFunction::Call& call = handler->calls[0];
    EXPECT_EQ(call.thread, renderThread);
    ASSERT_TRUE(call.context);
    EXPECT_TRUE(call.context->IsSame(page.context));
    ASSERT_EQ(call.arguments.size(), 2u);
    EXPECT_TRUE(call.arguments[0]->IsSame(arguments[0]));
    EXPECT_TRUE(call.arguments[1]->IsSame(arguments[1]));
    // No this-object: the function sees its context's global object.
    ASSERT_TRUE(call.receiver);
    EXPECT_TRUE(call.receiver->IsSame(page.context->GetGlobal()));
    // The call leaves the context it entered.
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(child));
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(CallbackTest, RunFromAWorkerThreadDeliversOnTheRenderThreadWithTheSameArguments)
{
    CefRefPtr<CefV8Value> function = makeFunction("onAnswer");
    CefRefPtr<Callback> callback = new Callback(function);
    const CefV8ValueList arguments = {CefV8Value::CreateString("done"), CefV8Value::CreateBool(true)};

    // After join the handler is still empty, showing the call was posted rather than made on the
    // worker.
    std::thread worker([&] { callback->run(arguments); });
    worker.join();
    // Moved to the render thread, not run where it was asked.
    EXPECT_TRUE(handler->calls.empty());

    ASSERT_TRUE(page.pumpUntil([&] { return handler->calls.size() == 1; }));
    const PageFunction::Call& call = handler->calls[0];
    EXPECT_EQ(call.thread, renderThread);
    EXPECT_TRUE(call.onRenderThread);
    ASSERT_TRUE(call.context);
    EXPECT_TRUE(call.context->IsSame(page.context));
    ASSERT_EQ(call.arguments.size(), 2u);
    // Pointer equality checks that the posted call carries the very values passed to run.
    EXPECT_EQ(call.arguments[0].get(), arguments[0].get());
    EXPECT_EQ(call.arguments[1].get(), arguments[1].get());

    std::thread second([&] { callback->runWithoutArguments(); });
    second.join();
    ASSERT_TRUE(page.pumpUntil([&] { return handler->calls.size() == 2; }));
    EXPECT_EQ(handler->calls[1].thread, renderThread);
    EXPECT_TRUE(handler->calls[1].arguments.empty());
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(CallbackTest, ManyWorkersEachDeliverTheirOwnCallOnce)
{
    CefRefPtr<CefV8Value> function = makeFunction("onProgress");
    CefRefPtr<Callback> callback = new Callback(function);
    // Each thread captures its own index by value; arrival order is not fixed, so the texts are
    // sorted before comparing.
    constexpr int workers = 8;
    std::vector<CefV8ValueList> arguments;
    for (int index = 0; index < workers; ++index)
        arguments.push_back({CefV8Value::CreateString(std::to_string(index))});

    std::vector<std::thread> threads;
    for (int index = 0; index < workers; ++index)
        threads.emplace_back([&, index] { callback->run(arguments[static_cast<std::size_t>(index)]); });
    for (std::thread& thread : threads)
        thread.join();

    ASSERT_TRUE(page.pumpUntil([&] { return handler->calls.size() == static_cast<std::size_t>(workers); }));
    std::vector<std::string> seen = handler->argumentTexts();
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7"));
    for (const PageFunction::Call& call : handler->calls)
        EXPECT_EQ(call.thread, renderThread);
}

TEST_F(CallbackTest, RunnerInFlightKeepsTheFunctionAfterTheOwnerDroppedTheCallback)
{
    CefRefPtr<CefV8Value> function = makeFunction("onAnswer");
    CefRefPtr<Callback> callback = new Callback(function);
    // Drops the test's own reference, so only the Callback still holds the function.
    function = nullptr;
    const CefV8ValueList arguments = {CefV8Value::CreateString("late")};

    std::thread worker([&] { callback->run(arguments); });
    worker.join();
    // The pending-request table delivered the answer and forgets the request.
    callback = nullptr;

    ASSERT_TRUE(page.pumpUntil([&] { return handler->calls.size() == 1; }));
    EXPECT_THAT(handler->argumentTexts(), ElementsAre("late"));
}

TEST_F(CallbackTest, RunningTwiceCallsTwiceAndAThrowingFunctionDoesNotStopIt)
{
    CefRefPtr<CefV8Value> function = makeFunction("onUpdate");
    // Set before any run, so all four calls throw; the test expects every one to be delivered all
    // the same.
    handler->throwText = "page error";
    CefRefPtr<Callback> callback = new Callback(function);

    callback->run({CefV8Value::CreateString("first")});
    callback->run({CefV8Value::CreateString("second")});
    std::thread worker([&] {
        // An empty list and runWithoutArguments both reach the function with no arguments.
        callback->run({});
        callback->runWithoutArguments();
    });
    worker.join();
    ASSERT_TRUE(page.pumpUntil([&] { return handler->calls.size() == 4; }));

    EXPECT_THAT(handler->argumentTexts(), ElementsAre("first", "second", "", ""));
    ASSERT_TRUE(callback->function());
    EXPECT_TRUE(callback->function()->IsSame(function));
    ASSERT_TRUE(callback->context());
    EXPECT_TRUE(callback->context()->IsSame(page.context));
    EXPECT_TRUE(logs->withEvent("callbackContextInvalid").empty());
}

TEST_F(CallbackTest, ContextReleasedBeforeTheAnswerSkipsTheCallAndLogsTheFunctionName)
{
    struct Case {
        const char* name;
        bool fromWorker;
    };
    // Runs the same check once with the answer on the render thread and once from a worker.
    for (const Case& c : {Case{"answer on the render thread", false}, Case{"answer from a worker", true}}) {
        SCOPED_TRACE(c.name);
        // A fresh page context for each case, released before the answer arrives (the page reloaded).
        CefRefPtr<CefV8Context> context = CefStandIn::createV8Context(page.browser, page.frame);
        ASSERT_TRUE(context->Enter());
        CefRefPtr<CefV8Value> function = makeFunction("onTrackLoaded");
        CefRefPtr<Callback> callback = new Callback(function);
        context->Exit();
        CefStandIn::releaseV8Context(context);
        // Clears the records left while the context was set up, so only the answer's own log entry
        // is counted.
        logs->clear();

        const CefV8ValueList arguments = {CefV8Value::CreateString("answer")};
        if (c.fromWorker) {
            std::thread worker([&] { callback->run(arguments); });
            worker.join();
            // The worker's call is posted, so the validity check and its log happen only once the
            // render thread is pumped.
            ASSERT_TRUE(page.pumpUntil([&] { return !logs->withEvent("callbackContextInvalid").empty(); }));
        } else {
            callback->run(arguments);
        }

        EXPECT_TRUE(handler->calls.empty());
        const std::vector<TestSupport::LogEntry> records = logs->inCategory("JSCallback");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, "callbackContextInvalid");
        EXPECT_EQ(records[0].field("callbackName"), "onTrackLoaded");
    }
}

TEST_F(CallbackTest, CallbackMadeWithoutAContextLogsAndSkipsTheCall)
{
    CefRefPtr<CefV8Value> function = makeFunction("onReady");
    // With no context entered, the Callback is built without one; the page context is then
    // re-entered so run happens with a current context, showing the stored context decides the
    // outcome, not the current one.
    page.context->Exit();
    ASSERT_FALSE(CefV8Context::InContext());
    CefRefPtr<Callback> callback = new Callback(function);
    ASSERT_TRUE(page.context->Enter());
    EXPECT_FALSE(callback->context());

    callback->run({CefV8Value::CreateString("x")});

    EXPECT_TRUE(handler->calls.empty());
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("JSCallback");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].event, "callbackContextInvalid");
    EXPECT_EQ(records[0].field("callbackName"), "onReady");
}

} // namespace
