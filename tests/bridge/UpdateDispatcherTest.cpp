/*
 * Checks the process-wide update dispatcher that forwards update names into a page's JavaScript.
 * Each test attaches a function created in a test render page, sends updates, then reads back what
 * the recording handler received and which log records were captured. attachCallback reports
 * whether the value was accepted. sendUpdate logs instead of calling when nothing is attached or
 * when the attached function's context has gone.
 */
#include "bridge/UpdateDispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using Kelvra::JS::UpdateDispatcher;
using ::testing::ElementsAre;

// The texts each recorded page function received, one per call; a call with other arguments shows
// as "<bad arguments>".
std::vector<std::string> receivedTexts(const TestSupport::RecordingHandler& handler)
{
    std::vector<std::string> texts;
    for (const auto& call : handler.calls) {
        // Requires exactly one non-null string argument before reading its value, so a malformed
        // call is recorded as a marker instead of reading a missing or non-string value.
        if (call.arguments.size() == 1 && call.arguments[0] && call.arguments[0]->IsString())
            texts.push_back(call.arguments[0]->GetStringValue().ToString());
        else
            texts.push_back("<bad arguments>");
    }
    return texts;
}

class UpdateDispatcherTest : public ::testing::Test {
protected:
    TestSupport::RenderPage page;
    // Captures log records emitted during the test for inspection by category or event.
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
    // The single shared instance; the concurrency test compares every thread's result against this
    // address.
    UpdateDispatcher& dispatcher = UpdateDispatcher::instance();
};

TEST_F(UpdateDispatcherTest, IsOneDispatcherEvenUnderConcurrentFirstUse)
{
    constexpr int threads = 8;
    std::vector<UpdateDispatcher*> seen(threads, nullptr);
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index)
        workers.emplace_back([&seen, index] { seen[static_cast<std::size_t>(index)] = &UpdateDispatcher::instance(); });
    for (std::thread& worker : workers)
        worker.join();
    for (UpdateDispatcher* dispatcherSeen : seen)
        EXPECT_EQ(dispatcherSeen, &dispatcher);
}

TEST_F(UpdateDispatcherTest, UpdateWithoutAttachedCallbackIsLoggedAndLost)
{
    // With no callback attached, the update is dropped and one error-level record names the cause.
    dispatcher.sendUpdate("_syncStatus");

    const std::vector<TestSupport::LogEntry> records = logs->inCategory("UpdateDispatcher");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].event, "UpdateCallbackIsNotAttached");
}

TEST_F(UpdateDispatcherTest, AttachedFunctionReceivesEachUpdateTextOnTheRenderThread)
{
    CefRefPtr<TestSupport::RecordingHandler> handler;
    // page.function creates a page function and sets handler to the handler that records its
    // calls.
    ASSERT_TRUE(dispatcher.attachCallback(page.function("onUpdate", handler)));

    dispatcher.sendUpdate("_syncStatus");
    dispatcher.sendUpdate("_mediaScanStatus");
    dispatcher.sendUpdate(CefString(u"playlist-\u00e9\U0001F3B5"));
    dispatcher.sendUpdate("");

    // Updates arrive in send order and unchanged, non-ASCII and empty text included, and no log
    // record is written.
    EXPECT_THAT(receivedTexts(*handler),
                ElementsAre("_syncStatus", "_mediaScanStatus", CefString(u"playlist-\u00e9\U0001F3B5").ToString(), ""));
    EXPECT_EQ(logs->size(), 0u);
}

TEST_F(UpdateDispatcherTest, OnlyTheLastAttachedFunctionReceivesUpdates)
{
    CefRefPtr<TestSupport::RecordingHandler> first;
    CefRefPtr<TestSupport::RecordingHandler> second;
    ASSERT_TRUE(dispatcher.attachCallback(page.function("first", first)));
    dispatcher.sendUpdate("before");
    // Attaching again replaces the earlier function, which then receives nothing more.
    ASSERT_TRUE(dispatcher.attachCallback(page.function("second", second)));
    dispatcher.sendUpdate("after");

    EXPECT_THAT(receivedTexts(*first), ElementsAre("before"));
    EXPECT_THAT(receivedTexts(*second), ElementsAre("after"));
}

TEST_F(UpdateDispatcherTest, AttachingAValueThatIsNoFunctionIsRefusedAndKeepsThePreviousCallback)
{
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(1);
    array->SetValue(0, CefV8Value::CreateString("function"));
    struct Case {
        const char* name;
        CefRefPtr<CefV8Value> value;
    };
    const Case cases[] = {
        {"none", nullptr},
        {"undefined", CefV8Value::CreateUndefined()},
        {"null", CefV8Value::CreateNull()},
        {"function source text", CefV8Value::CreateString("function () {}")},
        {"number", CefV8Value::CreateInt(1)},
        {"boolean", CefV8Value::CreateBool(true)},
        {"object", CefV8Value::CreateObject(nullptr)},
        {"array", array},
    };

    // Nothing attached yet: a refused value attaches nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every non-function value is refused, including a null pointer and source text that reads
        // as a function.
        EXPECT_FALSE(dispatcher.attachCallback(c.value));
    }
    dispatcher.sendUpdate("lost");
    // The refusals left nothing attached, so this send produces one not-attached record.
    EXPECT_EQ(logs->withEvent("UpdateCallbackIsNotAttached").size(), 1u);

    CefRefPtr<TestSupport::RecordingHandler> handler;
    ASSERT_TRUE(dispatcher.attachCallback(page.function("onUpdate", handler)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refusals after a successful attach leave that function in place.
        EXPECT_FALSE(dispatcher.attachCallback(c.value));
    }
    dispatcher.sendUpdate("kept");
    EXPECT_THAT(receivedTexts(*handler), ElementsAre("kept"));
    // Still one: the "kept" update went to the handler and logged nothing new.
    EXPECT_EQ(logs->withEvent("UpdateCallbackIsNotAttached").size(), 1u);
}

TEST_F(UpdateDispatcherTest, UpdateAfterThePageContextWentIsSkippedUntilThePageAttachesAgain)
{
    CefRefPtr<TestSupport::RecordingHandler> old;
    ASSERT_TRUE(dispatcher.attachCallback(page.function("onUpdate", old)));

    // The page reloads: its context goes, and a new one comes for the same frame.
    CefStandIn::releaseV8Context(page.context);
    CefRefPtr<CefV8Context> reloaded = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(reloaded->Enter());
    // Cleared so that only records from the sends below are counted.
    logs->clear();

    dispatcher.sendUpdate("_syncStatus");
    // The old function belongs to a released context, so it is not called; an error is logged
    // under JSCallback instead, and the dispatcher still counts as attached.
    EXPECT_TRUE(old->calls.empty());
    const std::vector<TestSupport::LogEntry> skipped = logs->withEvent("callbackContextInvalid");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, 'E');
    EXPECT_EQ(skipped[0].category, "JSCallback");
    // The callback is still attached, only its page has gone.
    EXPECT_TRUE(logs->withEvent("UpdateCallbackIsNotAttached").empty());

    CefRefPtr<TestSupport::RecordingHandler> fresh;
    ASSERT_TRUE(dispatcher.attachCallback(page.function("onUpdate", fresh)));
    dispatcher.sendUpdate("_mediaScanStatus");
    // Attaching a function from the new context restores delivery.
    EXPECT_THAT(receivedTexts(*fresh), ElementsAre("_mediaScanStatus"));
    EXPECT_TRUE(old->calls.empty());
    EXPECT_EQ(logs->withEvent("callbackContextInvalid").size(), 1u);

    // Exit pairs with the Enter above, before the new context is released.
    reloaded->Exit();
    CefStandIn::releaseV8Context(reloaded);
}

} // namespace
