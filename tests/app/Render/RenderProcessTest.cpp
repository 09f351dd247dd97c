/*
 * Tests the render-process handler against a simulated page and captured log records. It checks
 * the process-wide instance pointer, the text and log record made for an uncaught script
 * exception, how messages on the framework's channel are published as events or queued, how script
 * contexts reach the binding manager, and how start arguments are sent to the browser end over a
 * pipe. The fixture sets the renderer process type for its whole life and starts log capture in
 * SetUp, so each test reads only records written after that point. When a check depends on work
 * the handler posts to the render thread, settle() pumps the page until a marker task has run.
 */
#include "app/Render/RenderProcess.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <boost/make_shared.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/ProcessType.h"
#include "app/Render/HelperMessageTexts.h"
#include "support/PipePeer.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/Queue.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using Kelvra::RenderProcess;
using Kelvra::Event::Arguments;

// Sets the renderer process type while alive and restores the browser type on destruction. As the
// fixture's first member it is constructed before the page and destroyed after every other member,
// since members are destroyed in reverse order.
struct RenderProcessRenderProcessKind {
    RenderProcessRenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    ~RenderProcessRenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

std::string trustedUrl()
{
    // Joins the deployment's web-store domain label and the first of its endings into an https
    // address with the /kelvra/webapp path. at(0) requires the endings list to be non-empty. The
    // fixture's page and the second browser of the start test are both opened at this address.
    return "https://www." + QString::fromUtf16(Kelvra::Deployment::webStoreDomainLabel()).toStdString() + "."
        + QString::fromUtf16(Kelvra::Deployment::webStoreEndings().at(0)).toStdString() + "/kelvra/webapp";
}

// A subscriber that takes each event on the publishing thread.
class RecordingQueue : public Kelvra::Event::Queue {
public:
    // The slot is a no-op and 0 is passed through; push and flush are overridden below, so the
    // recording does not go through the slot.
    RecordingQueue()
        : Queue(Kelvra::Event::Slot([](const Arguments&) {}), 0)
    {
    }
    // Called on the publishing thread while the test thread may read through events(), so both
    // sides take the same mutex.
    void push(const Arguments& arguments) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(arguments);
    }
    void flush() override { }
    // Returns a copy taken under the lock, so the caller can go through it while events are still
    // being pushed.
    std::vector<Arguments> events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    // Mutable so that the const events() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Arguments> m_events;
};

// The lines of one multi-line record, from the line carrying the event to its indented continuation.
std::string recordText(const std::vector<TestSupport::LogEntry>& entries, const std::string& event)
{
    // Empty when no entry carries the event; otherwise the first such entry's line followed by
    // each directly following line that starts with five spaces, joined by newlines.
    std::string text;
    bool inRecord = false;
    for (const TestSupport::LogEntry& entry : entries) {
        // A line shorter than five characters fails this comparison, so it also ends the record.
        if (inRecord && entry.line.compare(0, 5, "     ") == 0) {
            text += "\n" + entry.line;
            continue;
        }
        // The first line without the indentation after the record ends the scan; a later record
        // with the same event is never joined on.
        if (inRecord)
            break;
        // Only the first matching entry starts a record, because the scan breaks before any later
        // one can match.
        if (entry.event == event) {
            inRecord = true;
            text = entry.line;
        }
    }
    return text;
}

std::string indented(std::string text)
{
    // Puts five spaces after each newline, the indentation that continuation lines of a record
    // carry. The search restarts at at + 6, past the newline and the five inserted spaces.
    // Example: "a\nb" becomes "a\n     b"; the newline at index 1 now spans indices 1 to 6, and
    // the next search starts at 7.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 6))
        text.replace(at, 1, "\n     ");
    return text;
}

class RenderProcessTest : public TestSupport::TempHomeTest {
protected:
    // Capture starts here, after the members are built, so records written while the page is
    // created are not included.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // Only records of the RenderProcess category; the JSException record is named after the
    // script, so it is read by event instead.
    std::vector<TestSupport::LogEntry> processRecords() const { return logs->inCategory("RenderProcess"); }

    // Runs thread 7 until every task posted so far has run.
    void settle()
    {
        // The flag is shared with the posted task, which sets it through its own copy of the
        // pointer. Tasks on the render thread run in order, so once the flag is set, every task
        // posted before it has run.
        auto done = std::make_shared<bool>(false);
        Kelvra::Event::Dispatcher::post(Kelvra::Event::RENDER_THREAD, Kelvra::Event::Task([done] { *done = true; }));
        ASSERT_TRUE(page.pumpUntil([done] { return *done; }));
    }

    // Declared before the page so that the renderer process type is already set while the page is
    // built.
    RenderProcessRenderProcessKind kind;
    TestSupport::RenderPage page{trustedUrl()};
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- The process's instance

TEST_F(RenderProcessTest, InstanceIsTheLatestHandlerAndASecondOneIsReported)
{
    // No handler exists yet. Each constructor makes itself the instance, and after both handlers
    // are released the pointer is null again.
    EXPECT_EQ(RenderProcess::instance(), nullptr);
    CefRefPtr<RenderProcess> first = new RenderProcess();
    EXPECT_EQ(RenderProcess::instance(), first.get());
    EXPECT_TRUE(processRecords().empty());

    // A second handler takes over the instance and writes exactly one error record,
    // singletonNotUnique, naming the constructor.
    CefRefPtr<RenderProcess> second = new RenderProcess();
    EXPECT_EQ(RenderProcess::instance(), second.get());
    const std::vector<TestSupport::LogEntry> records = processRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].event, "singletonNotUnique");
    EXPECT_EQ(records[0].field("function"), "Kelvra>RenderProcess>RenderProcess");

    // The second handler is released first; only after both are gone is the instance checked for
    // null.
    second = nullptr;
    first = nullptr;
    EXPECT_EQ(RenderProcess::instance(), nullptr);
}

// ---- Uncaught exceptions

CefRefPtr<CefV8Exception> exceptionAt(const char* resource)
{
    CefV8Exception::Details details;
    details.message = "Uncaught TypeError: Cannot read property 'id' of undefined";
    details.sourceLine = "    var id = track.id;";
    details.scriptResourceName = resource;
    details.lineNumber = 42;
    details.startColumn = 17;
    details.endColumn = 25;
    details.startPosition = 1200;
    details.endPosition = 1208;
    return new CefV8Exception(details);
}

TEST_F(RenderProcessTest, ExceptionReportListsTheExceptionAndEachFrame)
{
    const char* resource = "https://www.example.com/kelvra/webapp/js/player.min.js";
    CefRefPtr<CefV8StackTrace> trace = new CefV8StackTrace({
        {"https://www.example.com/kelvra/webapp/js/player.min.js", "onTrackEnded", 42, 17},
        {"https://www.example.com/kelvra/webapp/js/app.js", "", 7, 3},
        {"", "dispatch", 0, 0},
    });

    // Each frame gives one line, "function at line: N in file: URL". An empty function name leaves
    // the line starting with a space, and an empty file leaves "in file: " followed directly by
    // the newline.
    EXPECT_EQ(RenderProcess::exceptionReport(exceptionAt(resource), trace),
              "Message:\t Uncaught TypeError: Cannot read property 'id' of undefined\n"
              "For Line:\t    var id = track.id;\n"
              "In File:\t https://www.example.com/kelvra/webapp/js/player.min.js\n"
              "Line Number: \t42\n"
              "At Column: \t17\n"
              "Stack Trace: \n"
              "onTrackEnded at line: 42 in file: https://www.example.com/kelvra/webapp/js/player.min.js\n"
              " at line: 7 in file: https://www.example.com/kelvra/webapp/js/app.js\n"
              "dispatch at line: 0 in file: \n");
}

TEST_F(RenderProcessTest, ExceptionReportWithoutFramesEndsAfterItsHeading)
{
    // With no frames the report ends with the "Stack Trace: " heading and its newline.
    EXPECT_EQ(RenderProcess::exceptionReport(exceptionAt("https://www.example.com/js/app.js"),
                                             new CefV8StackTrace(std::vector<CefV8StackFrame::Details>{})),
              "Message:\t Uncaught TypeError: Cannot read property 'id' of undefined\n"
              "For Line:\t    var id = track.id;\n"
              "In File:\t https://www.example.com/js/app.js\n"
              "Line Number: \t42\n"
              "At Column: \t17\n"
              "Stack Trace: \n");
}

TEST_F(RenderProcessTest, UncaughtExceptionIsOneErrorRecordNamedAfterTheScript)
{
    CefRefPtr<RenderProcess> process = new RenderProcess();
    CefRefPtr<CefV8StackTrace> trace = new CefV8StackTrace({
        {"https://www.example.com/kelvra/webapp/js/player.js", "onTrackEnded", 42, 17},
        {"https://www.example.com/kelvra/webapp/js/main.js", "start", 9, 1},
    });
    CefRefPtr<CefV8Exception> exception = exceptionAt("https://www.example.com/kelvra/webapp/js/player.js");
    // Constructing the handler and the trace may write records; clearing here leaves only those of
    // the call under test.
    logs->clear();

    process->OnUncaughtException(page.browser, page.frame, page.context, exception, trace);

    const std::vector<TestSupport::LogEntry> entries = logs->entries();
    ASSERT_EQ(logs->withEvent("JSException").size(), 1u);
    const TestSupport::LogEntry record = logs->withEvent("JSException")[0];
    EXPECT_EQ(record.level, 'E');
    // The category is the script's file name without its path and extension: player.js gives
    // "player".
    EXPECT_EQ(record.category, "player");
    // The record names no function and has no other fields.
    EXPECT_EQ(record.field("function"), "<missing>");
    EXPECT_TRUE(record.fields.empty());

    std::string report = RenderProcess::exceptionReport(exception, trace);
    // The report's trailing newline does not appear in the log, so it is removed before comparing.
    report.pop_back(); // the record's text is trimmed
    // The record text is a heading line and then "Stack trace in logs:" with the report, each
    // following line indented by five spaces.
    const std::string expected = " : E player : JSException : line 42, Comment In Log:     "
        + indented("Stack trace in logs:\n" + report);
    const std::string text = recordText(entries, "JSException");
    // Only the end of the record is compared, so whatever the log writer puts before the level and
    // category is not checked.
    ASSERT_GE(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    // Nothing else was written.
    std::size_t lines = 1;
    for (const char c : expected)
        lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(entries.size(), lines);
}

TEST_F(RenderProcessTest, UncaughtExceptionWithoutFramesEndsTheRecordAtTheHeading)
{
    CefRefPtr<RenderProcess> process = new RenderProcess();
    logs->clear();
    process->OnUncaughtException(page.browser, page.frame, page.context, exceptionAt("https://www.example.com/app.js"),
                                 new CefV8StackTrace(std::vector<CefV8StackFrame::Details>{}));

    const std::string text = recordText(logs->entries(), "JSException");
    // The trimming also removes the space after "Stack Trace:", so the record ends with the
    // indented column line and the bare heading.
    const std::string end = "\n     At Column: \t17\n     Stack Trace:";
    ASSERT_GE(text.size(), end.size()) << text;
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    // The category comes from app.js, and the message line follows the heading as the first
    // indented continuation.
    EXPECT_NE(text.find(" : E app : JSException : line 42, Comment In Log:     Stack trace in logs:\n     Message:\t "),
              std::string::npos)
        << text;
}

// ---- Messages through the framework's own channel

TEST_F(RenderProcessTest, MessageFromTheFrameworkChannelIsPublishedUnderItsNameAfterAWarning)
{
    CefRefPtr<RenderProcess> process = new RenderProcess();
    auto subscriber = boost::make_shared<RecordingQueue>();
    // Subscribes under the message's name, the name the handler publishes it under.
    boost::shared_ptr<Kelvra::Event::Connection> subscription = Kelvra::Event::subscribe("player_state", subscriber);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("player_state");
    message->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    logs->clear();

    // True means the handler took the message.
    EXPECT_TRUE(process->OnProcessMessageReceived(page.browser, PID_BROWSER, message));

    const std::vector<Arguments> events = subscriber->events();
    ASSERT_EQ(events.size(), 1u);
    // The published arguments carry the very message object that was received.
    EXPECT_EQ(Kelvra::Ipc::getMessage(events[0]).get(), message.get());
    const std::vector<TestSupport::LogEntry> records = processRecords();
    ASSERT_EQ(records.size(), 1u);
    // Each message on this channel also writes one warning, legacyIPCUsed, naming the message.
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].event, "legacyIPCUsed");
    EXPECT_EQ(records[0].field("msgName"), "player_state");
    EXPECT_EQ(records[0].field("function"), "Kelvra>RenderProcess>OnProcessMessageReceived");
}

TEST_F(RenderProcessTest, QueueCommandFromTheFrameworkChannelReachesTheProcesssQueue)
{
    CefRefPtr<RenderProcess> process = new RenderProcess();
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("Command_NativeMessageQueue");
    // The first argument is the command that should end up in the handler's queue.
    message->GetArgumentList()->SetString(0, "MediaAction_StopTrack");

    EXPECT_TRUE(process->OnProcessMessageReceived(page.browser, PID_BROWSER, message));
    // Runs any tasks the handler posted to the render thread, so the queue is read only after they
    // are done.
    settle();

    ASSERT_FALSE(process->nativeMessageQueue().isEmpty());
    // Taking the message removes it, and the queue is then empty, so exactly one message arrived.
    EXPECT_EQ(process->nativeMessageQueue().takeMessage(), QStringLiteral("MediaAction_StopTrack"));
    EXPECT_TRUE(process->nativeMessageQueue().isEmpty());
}

// ---- Script contexts

TEST_F(RenderProcessTest, ContextsArePassedToTheBindingManager)
{
    CefRefPtr<RenderProcess> process = new RenderProcess();
    // Registers the binding manager's modules; without this call no modules exist for a context.
    process->OnWebKitInitialized();
    EXPECT_FALSE(process->bindingManager().modules().empty());

    // Creating the context installs a global Native object whose nativeAPIVersion call returns
    // "4.0".
    process->OnContextCreated(page.browser, page.frame, page.context);
    CefRefPtr<CefV8Value> native = page.context->GetGlobal()->GetValue("Native");
    ASSERT_TRUE(native && native->IsObject());
    CefRefPtr<CefV8Value> version = page.call(native->GetValue("nativeAPIVersion"));
    ASSERT_TRUE(version && version->IsString());
    EXPECT_EQ(version->GetStringValue().ToString(), "4.0");

    // Releasing the context removes the Native global again.
    process->OnContextReleased(page.browser, page.frame, page.context);
    EXPECT_FALSE(page.context->GetGlobal()->HasValue("Native"));
    // This test never ends the browser, which is what unregisters the modules in the next test, so
    // it does so here.
    process->bindingManager().UnregisterModules();
}

// The end of the browser asks the binding manager to shut down: the modules go at once when no trusted
// context is left, else with the release of the last one.
TEST_F(RenderProcessTest, TheBrowsersEndUnregistersTheModules)
{
    // Each pass uses a fresh handler: one where the context is released before the browser ends
    // and one where it is still open.
    for (const bool contextOpenAtTheEnd : {false, true}) {
        SCOPED_TRACE(contextOpenAtTheEnd);
        CefRefPtr<RenderProcess> process = new RenderProcess();
        process->OnWebKitInitialized();
        process->OnContextCreated(page.browser, page.frame, page.context);
        if (!contextOpenAtTheEnd)
            process->OnContextReleased(page.browser, page.frame, page.context);

        process->OnBrowserDestroyed(page.browser);
        // Right after the end, the modules are gone only when no context was left open.
        EXPECT_EQ(process->bindingManager().modules().empty(), !contextOpenAtTheEnd);
        if (contextOpenAtTheEnd)
            process->OnContextReleased(page.browser, page.frame, page.context);
        // In both passes the modules are gone once the last context is released.
        EXPECT_TRUE(process->bindingManager().modules().empty());
    }
}

// ---- Start arguments, over the pipe to a stand-in browser process

class RenderProcessStartTest : public RenderProcessTest {
protected:
    void SetUp() override
    {
        RenderProcessTest::SetUp();
        // The browser end must be listening before the handler is created, since startRenderThread
        // expects a connection to arrive.
        ASSERT_TRUE(browserEnd.isListening());
        process = new RenderProcess();
    }
    // The process message router is a single shared instance and outlives the fixture, so it is
    // shut down after each test.
    void TearDown() override { Kelvra::Ipc::ProcessMessageRouter::instance().shutdown(); }

    void startRenderThread(CefRefPtr<CefListValue> extraInfo)
    {
        process->OnRenderThreadCreated(extraInfo);
        // Starting the render thread must connect to the listening browser end; accept fails the
        // test otherwise.
        ASSERT_TRUE(browserEnd.accept());
    }

    // The helper commands sent up to now.
    std::vector<std::u16string> sentHelperMessages()
    {
        // Sends a marker and reads up to it, so every SyncForHelper message sent before the marker
        // is collected. Each call reads up to its own marker, so a later call sees only messages
        // sent after the previous one.
        TestSupport::PipePeer::sendMarker();
        std::vector<CefRefPtr<CefProcessMessage>> sent;
        EXPECT_TRUE(browserEnd.namedUntilMarker("SyncForHelper", sent));
        return RenderTest::helperMessagesOf(sent);
    }

    TestSupport::PipePeer browserEnd{TestSupport::PipePeer::listening};
    CefRefPtr<RenderProcess> process;
};

TEST_F(RenderProcessStartTest, StartArgumentsGoOutOnceWhenTheFirstBrowserIsCreated)
{
    // Five start values: the integer at index 2 is skipped with one log record, and
    // "--waitDebugger=10" is not among the sent commands, which leaves three in their original
    // order.
    CefRefPtr<CefListValue> extraInfo = CefListValue::Create();
    extraInfo->SetString(0, "--waitDebugger=10");
    extraInfo->SetString(1, "play/album/B0001");
    extraInfo->SetInt(2, 3);
    // Non-ASCII text, including a character outside the Basic Multilingual Plane, must arrive
    // unchanged.
    extraInfo->SetString(3, u"download/track/M\u00fcller \u97f3\u697d \U0001F3B5");
    extraInfo->SetString(4, "--enable-logging");
    startRenderThread(extraInfo);

    // The one argument that is not a string was skipped by the reader.
    const std::vector<TestSupport::LogEntry> skipped = logs->withEvent("unexpectedValueType");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].category, "NativeMessageQueue");
    EXPECT_EQ(skipped[0].field("function"), "Kelvra>NativeMessageQueue>getMessagesFromValueList");
    // Nothing goes out before a browser exists.
    EXPECT_TRUE(sentHelperMessages().empty());

    process->OnBrowserCreated(page.browser);
    EXPECT_EQ(sentHelperMessages(), (std::vector<std::u16string>{u"play/album/B0001",
                                                                 u"download/track/M\u00fcller \u97f3\u697d \U0001F3B5",
                                                                 u"--enable-logging"}));

    // A second browser sends nothing, so the arguments go out only once.
    CefRefPtr<CefBrowser> secondBrowser = CefStandIn::createBrowser(trustedUrl());
    process->OnBrowserCreated(secondBrowser);
    EXPECT_TRUE(sentHelperMessages().empty());
}

TEST_F(RenderProcessStartTest, EmptyStartListSendsNothing)
{
    // An empty start list still opens the connection, but no command goes out when the browser is
    // created.
    startRenderThread(CefListValue::Create());
    process->OnBrowserCreated(page.browser);
    EXPECT_TRUE(sentHelperMessages().empty());
}

TEST_F(RenderProcessStartTest, RenderThreadStartsTheQtPump)
{
    startRenderThread(CefListValue::Create());
    bool delivered = false;
    QObject receiver;
    // A queued call on this thread is only run when Qt's posted events are delivered.
    QMetaObject::invokeMethod(&receiver, [&] { delivered = true; }, Qt::QueuedConnection);

    // Only the framework's tasks run here: the pump that the handler started delivers Qt's events.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The loop runs only the framework's tasks for up to three seconds; the call has to be
    // delivered by the pump that OnRenderThreadCreated started.
    while (!delivered && std::chrono::steady_clock::now() < end) {
        CefDoMessageLoopWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(delivered);
}

} // namespace
