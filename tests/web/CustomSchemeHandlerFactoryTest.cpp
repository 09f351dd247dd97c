// The factory of the program's own URL schemes: the names the browser declares, its registration in
// the browser process only, and a fresh handler of the scheme's kind for every request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "support/LogCapture.h"
#include "web/CredentialsSchemeHandler.h"
#include "web/CustomSchemeHandlerFactory.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Category of the factory's own log records. Tests count records in this category only, so records
// written by other parts of the program never change the counts checked here.
const char* const category = "CustomSchemeHandlerFactory";

// How a field's UTF-8 text shows in a log line: trimmed, one byte per character (Latin-1).
std::string latin1LineText(const std::string& utf8)
{
    // Decoding through QString turns each multi-byte UTF-8 sequence into one character, and
    // trimmed() drops outer blanks, so "credentials " is expected as "credentials". A character at
    // or below 0xff becomes that one byte, and any higher character becomes '?'.
    std::string text;
    for (QChar character : QString::fromUtf8(utf8.c_str()).trimmed())
        text += character.unicode() <= 0xff ? static_cast<char>(character.unicode()) : '?';
    return text;
}

// Runs the work on the thread and returns once it has run.
bool customSchemeHandlerFactoryOnThread(CefThreadId thread, std::function<void()> work)
{
    // The wait state lives behind a shared pointer because the posted task may still run after
    // this function has timed out and returned. The task must never touch a dead stack object.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // Only shared pointers are captured by the closure, so the work and the flag stay alive for as
    // long as the task holds them.
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    // When the task cannot be posted, the result is false at once and the work never runs.
    if (!CefPostTask(thread, CefCreateClosureTask([state, shared] {
            (*shared)();
            std::lock_guard<std::mutex> guard(state->mutex);
            state->done = true;
            state->changed.notify_all();
        })))
        return false;
    std::unique_lock<std::mutex> lock(state->mutex);
    // The wait lasts at most 10 seconds. The predicate covers a task that finished before the wait
    // began, as well as spurious wakeups. On timeout the result is false, and the work may still
    // run later.
    return state->changed.wait_for(lock, 10s, [&] { return state->done; });
}

class CustomSchemeHandlerFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // The threads start as a browser process. The registration test asserts that
        // currentProcessType() reports Browser under this setup.
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    }

    void TearDown() override
    {
        // After the threads stop, every registered factory is cleared. A registration made in one
        // test then cannot be seen in the next, which the ASSERT_FALSE before registering relies
        // on.
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    // The factory's Create, on the IO thread as the framework calls it.
    CefRefPtr<CefResourceHandler> create(CefRefPtr<CefFrame> frame, const CefString& scheme)
    {
        CefRefPtr<CefResourceHandler> handler;
        CefRefPtr<CefRequest> request = CefRequest::Create();
        // The URL joins the given scheme to the fixed host "device". The scheme is also passed to
        // Create on its own, and that argument is the one the unknown-scheme cases vary.
        request->SetURL(scheme.ToString() + "://device/");
        // Create runs on the IO thread while this thread waits. If it does not finish within the
        // timeout, the EXPECT fails and the handler returned is null. With no frame, both the
        // browser and the frame passed are null.
        EXPECT_TRUE(customSchemeHandlerFactoryOnThread(
            TID_IO, [&] { handler = factory->Create(frame ? frame->GetBrowser() : nullptr, frame, scheme, request); }));
        return handler;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    // Each test gets its own factory object, because the registration checks compare the
    // registered factory by pointer.
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> factory = new Kelvra::CustomSchemeHandlerFactory();
};

TEST_F(CustomSchemeHandlerFactoryTest, DeclaresTheCredentialsScheme)
{
    std::vector<std::string> names;
    for (const CefString& name : factory->schemeNames())
        names.push_back(name.ToString());
    // The factory declares exactly one name, in this spelling.
    EXPECT_EQ(names, std::vector<std::string>{"credentials"});
}

TEST_F(CustomSchemeHandlerFactoryTest, TheBrowserProcessRegistersItForEveryHostOfTheScheme)
{
    ASSERT_EQ(Kelvra::currentProcessType(), Kelvra::ProcessType::Browser);
    // Nothing is registered beforehand, so the matches below can only come from registerWithCef.
    ASSERT_FALSE(CefStandIn::schemeHandlerFactoryFor("credentials://x"));
    factory->registerWithCef();

    // The host, path and query make no difference: all three URLs resolve to the same factory.
    for (const char* url : {"credentials://x", "credentials://device/", "credentials://other.example/path?q=1"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(CefStandIn::schemeHandlerFactoryFor(url).get(), factory.get());
    }
    EXPECT_FALSE(CefStandIn::schemeHandlerFactoryFor("https://x")) << "registered for a scheme not its own";
    EXPECT_FALSE(CefStandIn::schemeHandlerFactoryFor("kvtp://x"));

    // A later registration (a second start-up step, another factory) replaces the earlier one quietly.
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> second = new Kelvra::CustomSchemeHandlerFactory();
    second->registerWithCef();
    EXPECT_EQ(CefStandIn::schemeHandlerFactoryFor("credentials://x").get(), second.get());
    // Replacing a registration writes no record in the factory's category.
    EXPECT_TRUE(logs->inCategory(category).empty());
}

TEST_F(CustomSchemeHandlerFactoryTest, ARenderProcessRegistersNothingAndLogsNothing)
{
    // Switching the process type to renderer here makes registerWithCef add nothing.
    Kelvra::parseProcessType("--type=renderer");
    ASSERT_EQ(Kelvra::currentProcessType(), Kelvra::ProcessType::Renderer);
    // Records are cleared after the switch, so only what registerWithCef writes is counted, in
    // every category.
    logs->clear();

    factory->registerWithCef();

    EXPECT_FALSE(CefStandIn::schemeHandlerFactoryFor("credentials://x"));
    // The streamed line is built only when the check fails, and at that point at least one entry
    // exists.
    EXPECT_EQ(logs->size(), 0u) << logs->entries().front().line;
}

TEST_F(CustomSchemeHandlerFactoryTest, EveryRequestGetsAHandlerOfItsOwn)
{
    CefRefPtr<CefResourceHandler> first = create(nullptr, "credentials");
    CefRefPtr<CefResourceHandler> second = create(nullptr, "credentials");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Two calls give two distinct objects, and both are CredentialsSchemeHandler.
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(dynamic_cast<Kelvra::CredentialsSchemeHandler*>(first.get()), nullptr);
    EXPECT_NE(dynamic_cast<Kelvra::CredentialsSchemeHandler*>(second.get()), nullptr);

    // Also for the program's trusted page.
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser("https://www.orvane-store.com.example/kelvra/webapp");
    CefRefPtr<CefResourceHandler> third = create(browser->GetMainFrame(), "credentials");
    ASSERT_TRUE(third);
    EXPECT_NE(third.get(), first.get());
    EXPECT_NE(third.get(), second.get());
    EXPECT_TRUE(logs->inCategory(category).empty());
}

TEST_F(CustomSchemeHandlerFactoryTest, AnUnknownSchemeGetsNoHandlerAndAWarning)
{
    // Lookup is exact: another case or a blank is another scheme.
    const char* const schemes[] = {"kvtp", "reqsign", "https", "Credentials", "CREDENTIALS", "credentials ",
        "cr\xc3\xa9"
        "dentials"};
    // Each scheme that is not exactly "credentials" yields a null handler and exactly one warning.
    // The warning's scheme field is written the way latin1LineText renders it.
    for (const char* scheme : schemes) {
        SCOPED_TRACE(scheme);
        logs->clear();
        EXPECT_FALSE(create(nullptr, scheme));
        const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'W');
        EXPECT_EQ(records[0].event, "requestWithUnknownCustomScheme");
        EXPECT_EQ(records[0].field("scheme"), latin1LineText(scheme));
    }
}

TEST_F(CustomSchemeHandlerFactoryTest, ASenderTheSchemeDoesNotServeGetsNoHandler)
{
    // Here the path is the same but the host is foreign. The page URL of the requesting frame
    // decides the refusal: one warning carries both the scheme and that URL.
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser("https://evil.example/kelvra/webapp");
    EXPECT_FALSE(create(browser->GetMainFrame(), "credentials"));
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].event, "customSchemeRequestRefused");
    EXPECT_EQ(records[0].field("scheme"), "credentials");
    // The check only requires that the url field contains the page's host. It does not compare the
    // whole URL.
    EXPECT_NE(records[0].field("url").find("evil.example"), std::string::npos) << records[0].line;
}

} // namespace
