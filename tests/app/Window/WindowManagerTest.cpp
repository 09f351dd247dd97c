// The window manager of the main browser: the page's window commands arriving as process messages,
// the URL tests, when a load shows the window and when it is replaced by an error page, the error
// pages themselves, the life-span callbacks of the main browser, popups, and the window information
// that makes the browser a child of the native window.
//
// Most tests run the manager over a recording native window, so that each command shows exactly which
// window operations it asked for; the Windows manager itself runs over the windowing stand-in.

#include "app/Window/WindowManagerWin.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <boost/any.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "app/RequestHandler.h"
#include "app/Window/NativeWindow.h"
#include "app/Window/WindowSizeWin.h"
#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefApp.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinPipe.h"
#include "platform/win/WinWindow.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using TestSupport::asFieldValue;

using namespace std::chrono_literals;
using Kelvra::WindowManager;
using Kelvra::WindowManagerWin;
using TestSupport::LogEntry;

// The manager's start URL in most tests; the web-app and sad-cloud checks below compare other URLs
// against it case-insensitively, so variants of this text decide most expected outcomes.
const std::string startUrl = "https://music.orvane-store.com.example/kelvra/webapp/index.html";
// The start URL with the marker query appended; the URL test near the end expects
// sadCloudPageUrl() to return exactly the start URL followed by "?sadCloud=true", so this constant
// matches what the manager builds from startUrl.
const std::string sadCloudUrl = startUrl + "?sadCloud=true";
// Every URL from makeDataUrl begins with this prefix; decodeDataUrl refuses anything else, and the
// load tests use a URL with this prefix to stand for the crash page, which must not count as the
// web app.
const std::string dataUrlPrefix = "data:text/html;charset=utf-16;base64,";

// Joins with commas so that a failing EXPECT_EQ prints the whole sequence as one readable string:
// {"a","b"} gives "a,b" and {} gives "". A comma is added only once text is non-empty, so {"",
// "x"} gives "x"; expected lists here never contain empty parts.
std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

// ---- A native window that records what the manager asks of it

// What the window was asked, kept apart from the window so that it can be read after the window has
// gone with its manager.
struct CallLog {
    // One lock guards both vectors, because window operations may be recorded from any thread and
    // the test reads them from the UI thread.
    std::mutex lock;
    std::vector<std::string> calls;
    // Parallel to calls: entry i tells whether call i ran on the UI thread. The command test
    // checks every entry, which proves that the handler ran through the UI-thread task rather than
    // inside the publish.
    std::vector<bool> onUiThread;

    // Both pushes happen under one lock, so the two vectors always have the same length and
    // matching indexes.
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        onUiThread.push_back(CefCurrentlyOn(TID_UI));
    }
    // Returns a copy, so the caller can compare or iterate while other threads keep appending.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Empties both vectors together, keeping them aligned; tests call it after arrangement so that
    // only the operations of the step under test remain.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        onUiThread.clear();
    }
};

// Each overridden operation appends its name to the shared log. The operations that change state
// (mini mode, mini size enabled) also update the fields the manager reads, so a later command in
// the same test sees their effect. Always-on-top and minimum-size calls are not recorded, so they
// never appear in the expected lists.
class RecordingNativeWindow : public Kelvra::NativeWindow {
public:
    explicit RecordingNativeWindow(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {
        // The size object must exist before any command runs, because showMiniSize, showFullSize
        // and setMiniMode all write isMiniMode through it.
        windowSize = std::make_unique<Kelvra::WindowSizeWin>(this);
    }

    bool initialize() override
    {
        m_log->add("initialize");
        return true;
    }
    void closeAndQuit() override { m_log->add("closeAndQuit"); }
    bool hide() override
    {
        m_log->add("hide");
        return true;
    }
    void showMiniSize() override
    {
        m_log->add("showMiniSize");
        windowSize->isMiniMode = true;
    }
    void showFullSize(bool place) override
    {
        // The flag is folded into the recorded name, so the expected lists can tell
        // showFullSize(true) apart from showFullSize(false).
        m_log->add(place ? "showFullSize(place)" : "showFullSize(noPlace)");
        windowSize->isMiniMode = false;
    }
    void restoreFullSize() override { m_log->add("restoreFullSize"); }
    void bringToForeground() override { m_log->add("bringToForeground"); }
    void disableMiniSize() override
    {
        m_log->add("disableMiniSize");
        miniSizeEnabled = false;
    }
    void enableMiniSize() override
    {
        m_log->add("enableMiniSize");
        miniSizeEnabled = true;
    }
    void minimizeToTray() override { m_log->add("minimizeToTray"); }
    void applyAlwaysOnTop() override { }
    void clearAlwaysOnTop() override { }
    void setMinimumSize(int, int) override { }
    // Always allowed, so the command cases steer the switch to mini size only through
    // setMiniSizeEnabled.
    bool isMiniSizeAllowed() override { return true; }

    // The set... helpers write the window's fields directly without logging, so arranging a case
    // leaves the call log empty.
    void setMiniSizeEnabled(bool enabled) { miniSizeEnabled = enabled; }
    void setMiniMode(bool mini) { windowSize->isMiniMode = mini; }
    // Sets the three values that GetSettings reports and UpdateSettings changes. It does not touch
    // the flag read by getCloseToTraySet, which stays at its initial value until an UpdateSettings
    // message carries closeToTray.
    void setSettings(bool closeToTrayValue, bool miniAlwaysOnTopValue, bool isUpgradeValue)
    {
        closeToTray = closeToTrayValue;
        miniAlwaysOnTop = miniAlwaysOnTopValue;
        isUpgrade = isUpgradeValue;
    }

private:
    // Shared with the fixture, so the log outlives this window; the manager owns the window and
    // may be destroyed first.
    std::shared_ptr<CallLog> m_log;
};

// The base manager over the recording window.
class TestWindowManager : public WindowManager {
public:
    // The raw pointer is taken before the unique_ptr is moved into nativeWindow, because the
    // moved-from pointer is null afterwards. Ownership passes to the manager, so native stays
    // valid only as long as the manager lives.
    TestWindowManager(const CefString& url, std::shared_ptr<CallLog> log)
        : WindowManager(url)
    {
        auto window = std::make_unique<RecordingNativeWindow>(std::move(log));
        native = window.get();
        nativeWindow = std::move(window);
    }

    // The recording window has no system window, so no handle is given.
    HWND getNativeWindowHandle() override { return nullptr; }
    // Returns the inherited windowInfo unchanged. The Windows manager, tested at the end, instead
    // fills it from its native window's client area.
    CefWindowInfo getWindowInfo() override { return windowInfo; }

    // Non-owning; the fixture copies it into its own native pointer and clears that when it drops
    // the manager.
    RecordingNativeWindow* native = nullptr;
};

// ---- Fixtures

// The framework's threads with this thread as the UI thread, captured logs and an isolated home.
class UiThreadTest : public TestSupport::TempHomeTest {
protected:
    // Logs are captured first, so every record made from here on, including those during
    // initialization, can be inspected. The ASSERT aborts the test at once if the framework fails
    // to start.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::setRenderProcessProgram("");
        ASSERT_TRUE(CefInitialize(arguments(), CefSettings(), nullptr, nullptr));
    }

    // Shutdown runs only when initialization succeeded, because a failed ASSERT in SetUp still
    // leads to TearDown.
    void TearDown() override
    {
        if (CefStandIn::isInitialized())
            CefShutdown();
    }

    // Both the string and the argv array are static, because CefMainArgs keeps the pointer and
    // must not see it dangle after this function returns; program.data() gives the non-const char*
    // that argv needs.
    static CefMainArgs arguments()
    {
        static std::string program = "/opt/orvane/orvane-music";
        static char* argv[] = {program.data(), nullptr};
        return CefMainArgs(1, argv);
    }

    // Runs the UI thread until everything posted to it before this call has run.
    static void settle()
    {
        // The flag is shared so it stays valid if pumpUntil gives up and the task runs later.
        // Because UI-thread tasks run in the order they were posted, this closure runs only after
        // every earlier task has run. An ASSERT here returns only from settle, so the calling test
        // goes on after a recorded failure.
        auto done = std::make_shared<bool>(false);
        ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([done] { *done = true; })));
        ASSERT_TRUE(TestSupport::pumpUntil([done] { return *done; }));
    }

    // The records of the manager, in order.
    std::vector<LogEntry> managerRecords() const { return logs->inCategory("WindowManager"); }
    // Keeps only records that carry an event word and drops plain messages, so command cases can
    // list just the reports.
    std::vector<std::string> managerEvents() const
    {
        std::vector<std::string> events;
        for (const LogEntry& entry : managerRecords()) {
            if (!entry.event.empty())
                events.push_back(entry.event);
        }
        return events;
    }
    // Every line of the manager in order: "event:<word>" for a report, "INFO:<text>" (the level, then
    // the text) for a plain message.
    std::vector<std::string> managerLines() const
    {
        // Records in the manager's category become "event:<word>". Plain lines qualify only when
        // they contain " in WindowManager" and a later " : ". The level is the word ending before
        // " in", and the text follows " : ". For example, "... INFO in WindowManager ... :
        // OnLoadEnd URL: x" becomes "INFO:OnLoadEnd URL: x".
        std::vector<std::string> lines;
        for (const LogEntry& entry : logs->entries()) {
            if (entry.category == "WindowManager") {
                lines.push_back("event:" + entry.event);
                continue;
            }
            const std::size_t in = entry.line.find(" in WindowManager");
            const std::size_t text = entry.line.find(" : ");
            // Requiring text > in skips lines whose first " : " comes before the category, since
            // find returns the first occurrence and would otherwise take the wrong text.
            if (entry.event.empty() && in != std::string::npos && text != std::string::npos && text > in) {
                // rfind starts from just before " in" and finds the space before the level word.
                // If there is no space, npos + 1 wraps to 0 and the level is taken from the start
                // of the line.
                const std::size_t levelStart = entry.line.rfind(' ', in - 1) + 1;
                lines.push_back(entry.line.substr(levelStart, in - levelStart) + ":" + entry.line.substr(text + 3));
            }
        }
        return lines;
    }
    // Searches every captured line, in any category, for the substring; used where the exact
    // record shape does not matter.
    bool logged(const std::string& text) const
    {
        for (const LogEntry& entry : logs->entries()) {
            if (entry.line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

class WindowManagerFixture : public UiThreadTest {
protected:
    void SetUp() override
    {
        UiThreadTest::SetUp();
        makeManager(startUrl);
    }

    // The manager is released before the framework shuts down, so its last reference goes while
    // the framework is still initialized.
    void TearDown() override
    {
        manager = nullptr;
        UiThreadTest::TearDown();
    }

    // Replaces any earlier manager but passes the same CallLog, so operations from both land in
    // one log. The load-end cases call it again with their own start URL.
    void makeManager(const std::string& url)
    {
        manager = new TestWindowManager(url, calls);
        native = manager->native;
    }

    // Argument 0 is always a dictionary, an empty one when body is null, so a null body still
    // unpacks but lacks every key. DisableMiniPlayer then reads its flag as false.
    static CefRefPtr<CefProcessMessage> messageWith(const std::string& name, CefRefPtr<CefDictionaryValue> body)
    {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, body ? body : CefDictionaryValue::Create());
        return message;
    }

    // As the message router publishes a message from the render process.
    static void publishFromRenderer(const std::string& name, CefRefPtr<CefDictionaryValue> body = nullptr)
    {
        // The arguments have the shape the router publishes: the process ID, then the message,
        // each wrapped in boost::any. MessagesThatCannotBeUnpackedAreIgnored sends other shapes.
        Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(messageWith(name, body))});
    }

    // Declared before manager, so the log exists when SetUp calls makeManager and survives when
    // the manager is dropped.
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    CefRefPtr<TestWindowManager> manager;
    RecordingNativeWindow* native = nullptr;
};

// Each pair becomes one boolean entry; an empty list gives an empty dictionary, the same body a
// null body produces.
CefRefPtr<CefDictionaryValue> boolBody(std::initializer_list<std::pair<const char*, bool>> entries)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    for (const auto& entry : entries)
        body->SetBool(entry.first, entry.second);
    return body;
}

// ---- The page's window commands

struct CommandCase {
    // Test-case name, also returned as the gtest parameter name by the instantiation's name
    // generator.
    const char* name;
    const char* message;
    std::function<CefRefPtr<CefDictionaryValue>()> body;
    // Applied to the window before publishing, together with miniMode, so a case can start in any
    // mini state without recording calls.
    bool miniSizeEnabled;
    bool miniMode;
    // The exact window operations in order, and below them the exact report words in order; an
    // empty list asserts that nothing happened.
    std::vector<std::string> expectedCalls;
    std::vector<std::string> expectedEvents;
};

// Lets gtest print a failing case by its name instead of a byte dump of the struct.
void PrintTo(const CommandCase& value, std::ostream* out)
{
    *out << value.name;
}

class WindowManagerCommandTest : public WindowManagerFixture, public ::testing::WithParamInterface<CommandCase> { };

TEST_P(WindowManagerCommandTest, RunsOnTheUiThreadAndAsksTheWindowForExactlyItsOperation)
{
    const CommandCase& command = GetParam();
    native->setMiniSizeEnabled(command.miniSizeEnabled);
    native->setMiniMode(command.miniMode);
    // Logs are cleared after the arrangement, so only records from the command itself are
    // compared.
    logs->clear();

    publishFromRenderer(command.message, command.body ? command.body() : nullptr);
    // This thread is the UI thread but publish does not pump it, so any call recorded at this
    // point ran inside the publish instead of in a posted task.
    EXPECT_TRUE(calls->all().empty()) << "handled inside the publish instead of on the UI thread";
    settle();

    // Comparing joined strings fixes both the order and the count of operations; one extra call
    // fails the case.
    EXPECT_EQ(joined(calls->all()), joined(command.expectedCalls));
    for (bool onUi : calls->onUiThread)
        EXPECT_TRUE(onUi);
    EXPECT_EQ(joined(managerEvents()), joined(command.expectedEvents));
    // Every record of the manager for these commands is at info level.
    for (const LogEntry& entry : managerRecords())
        EXPECT_EQ(entry.level, 'I') << entry.line;
}

// The cases show that a missing "disabled" key enables the mini size, a mini switch while disabled
// only logs, a full switch while already full does nothing and reports nothing, and the tray and
// shutdown commands record no events. Shutdown without a browser goes straight to closeAndQuit.
INSTANTIATE_TEST_SUITE_P(
    Messages, WindowManagerCommandTest,
    ::testing::Values(
        CommandCase{"disableMiniPlayer", "DisableMiniPlayer_WindowProxy", [] { return boolBody({{"disabled", true}}); },
                    true, false, {"disableMiniSize"}, {"disableMiniPlayerCmd"}},
        CommandCase{"enableMiniPlayer", "DisableMiniPlayer_WindowProxy", [] { return boolBody({{"disabled", false}}); },
                    false, false, {"enableMiniSize"}, {"disableMiniPlayerCmd"}},
        CommandCase{"disableWithoutTheKeyEnables", "DisableMiniPlayer_WindowProxy", nullptr, false, false,
                    {"enableMiniSize"}, {"disableMiniPlayerCmd"}},
        CommandCase{"miniWhileEnabled", "SwitchToMiniPlayer_WindowProxy", nullptr, true, false, {"showMiniSize"},
                    {"goToMiniPlayerCmd"}},
        CommandCase{"miniWhileDisabledOnlyLogs", "SwitchToMiniPlayer_WindowProxy", nullptr, false, false, {},
                    {"goToMiniPlayerCmd", "gotToMiniBlockedDueToMiniDisabled"}},
        CommandCase{"fullFromMini", "SwitchToFullPlayer_WindowProxy", nullptr, true, true, {"showFullSize(place)"},
                    {"goToFullPlayerCmd"}},
        CommandCase{"fullWhileFullIsIgnoredSilently", "SwitchToFullPlayer_WindowProxy", nullptr, true, false, {}, {}},
        CommandCase{"minimizeToTray", "MinimizeToTray_WindowProxy", nullptr, true, false, {"minimizeToTray"}, {}},
        CommandCase{"shutdownWithoutBrowser", "Shutdown_WindowProxy", nullptr, true, false, {"closeAndQuit"}, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(WindowManagerFixture, DisableMiniPlayerLogsTheFlagItRead)
{
    // Each body pairs with the flag text the record should carry; the empty dictionary shows that
    // the missing key is logged as "false".
    const std::pair<std::function<CefRefPtr<CefDictionaryValue>()>, std::string> cases[] = {
        {[] { return boolBody({{"disabled", true}}); }, "true"},
        {[] { return boolBody({{"disabled", false}}); }, "false"},
        {[] { return CefDictionaryValue::Create(); }, "false"},
    };
    for (const auto& [body, flag] : cases) {
        // The flag text labels any failure from this round of the loop.
        SCOPED_TRACE(flag);
        logs->clear();
        publishFromRenderer("DisableMiniPlayer_WindowProxy", body());
        settle();
        // Exactly one record per message, so the command is not reported twice.
        const std::vector<LogEntry> records = logs->withEvent("disableMiniPlayerCmd");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "WindowManager");
        EXPECT_EQ(records[0].field("disableFlag"), flag);
        EXPECT_EQ(records[0].field("function"), "Kelvra>WindowManager>disableMiniPlayer");
    }
}

struct SettingsCase {
    // Expected values after the message: closeToTraySet turns true only when the message carries
    // closeToTray, whatever its value.
    const char* name;
    std::function<CefRefPtr<CefDictionaryValue>()> body;
    bool closeToTray;
    bool closeToTraySet;
    bool miniAlwaysOnTop;
};

void PrintTo(const SettingsCase& value, std::ostream* out)
{
    *out << value.name;
}

class WindowManagerUpdateSettingsTest : public WindowManagerFixture,
                                        public ::testing::WithParamInterface<SettingsCase> { };

// The window starts with both settings on and no decision recorded about closing to the tray.
TEST_P(WindowManagerUpdateSettingsTest, OnlyTheSettingsInTheMessageChange)
{
    const SettingsCase& change = GetParam();
    // Both settings start true and isUpgrade false, so each case shows a change only where it sent
    // false.
    native->setSettings(true, true, false);

    publishFromRenderer("UpdateSettings_WindowProxy", change.body());
    settle();

    EXPECT_EQ(native->getCloseToTray(), change.closeToTray);
    EXPECT_EQ(native->getCloseToTraySet(), change.closeToTraySet);
    EXPECT_EQ(native->getMiniAlwaysOnTop(), change.miniAlwaysOnTop);
    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, WindowManagerUpdateSettingsTest,
    ::testing::Values(
        SettingsCase{"closeToTrayOnly", [] { return boolBody({{"closeToTray", false}}); }, false, true, true},
        SettingsCase{"miniAlwaysOnTopOnly", [] { return boolBody({{"miniAlwaysOnTop", false}}); }, true, false, false},
        SettingsCase{"both", [] { return boolBody({{"closeToTray", false}, {"miniAlwaysOnTop", false}}); }, false,
                     true, false},
        SettingsCase{"neither", [] { return CefDictionaryValue::Create(); }, true, false, true}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// Three shapes that cannot be unpacked: a process ID alone, a process ID with a non-message value,
// and no arguments. No window operation and no record in the manager's category may follow, and
// exactly one unableToUnpackMessage record is expected across the three.
TEST_F(WindowManagerFixture, MessagesThatCannotBeUnpackedAreIgnored)
{
    native->setMiniSizeEnabled(true);
    Kelvra::Event::publish("SwitchToMiniPlayer_WindowProxy", {boost::any(PID_RENDERER)});
    Kelvra::Event::publish("MinimizeToTray_WindowProxy", {boost::any(PID_RENDERER), boost::any(42)});
    Kelvra::Event::publish("Shutdown_WindowProxy", Kelvra::Event::Arguments{});
    settle();

    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
    EXPECT_TRUE(managerRecords().empty());
    EXPECT_EQ(logs->withEvent("unableToUnpackMessage").size(), 1u);
}

// Dropping the last reference to the manager must end its subscriptions: messages published
// afterwards reach no window. The shared call log still exists, so any late call would show up
// here.
TEST_F(WindowManagerFixture, AGoneManagerHearsNoMoreMessages)
{
    native->setMiniSizeEnabled(true);
    manager = nullptr;
    // Cleared so that no test step can reach the window through a pointer owned by the released
    // manager.
    native = nullptr;

    publishFromRenderer("SwitchToMiniPlayer_WindowProxy");
    publishFromRenderer("Shutdown_WindowProxy");
    settle();

    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
    EXPECT_TRUE(logs->withEvent("goToMiniPlayerCmd").empty());
}

// ---- The settings reply, over the real pipe with the test as the render process

// The render process's end of the program's pipe: reads what the browser side sent, up to a marker
// the browser side sends after the code under test, so that a test can also tell what was not sent.
class RendererEnd {
public:
    // Sent by the browser side after the code under test; frames before it are exactly what that
    // code sent.
    static constexpr const char* markerName = "EndOfTestMessages";

    // The pipe is created by the router's init just before this call, so the connection is retried
    // every 10 ms until the deadline instead of failing on the first try.
    bool connect(std::chrono::milliseconds timeout = 10s)
    {
        const std::string path = WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName());
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            m_pipe = IpcTest::RawPipe::connectTo(path);
            if (m_pipe.valid())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Everything sent before now; nothing when the marker did not arrive.
    std::optional<std::vector<CefRefPtr<CefProcessMessage>>> sentUntilNow()
    {
        // The marker goes out through the same sending path as the replies and after them, so when
        // it is read back every earlier message has already arrived.
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
        std::vector<CefRefPtr<CefProcessMessage>> messages;
        for (;;) {
            // Each frame waits up to 20 seconds; a timeout or an unparsable frame gives nullopt,
            // which the tests assert against, so a missing marker cannot pass as "nothing sent".
            const std::optional<IpcTest::Bytes> frame = m_pipe.readFrame(20s);
            if (!frame)
                return std::nullopt;
            CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message)
                return std::nullopt;
            if (message->GetName().ToString() == markerName)
                return messages;
            messages.push_back(message);
        }
    }

private:
    IpcTest::RawPipe m_pipe;
};

class WindowManagerSettingsReplyTest : public WindowManagerFixture {
protected:
    void SetUp() override
    {
        WindowManagerFixture::SetUp();
        // The router must be running before connect, because its init creates the pipe that
        // connect looks for; TearDown shuts it down before the fixture releases the manager.
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(renderer.connect());
    }
    void TearDown() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        WindowManagerFixture::TearDown();
    }

    RendererEnd renderer;
};

TEST_F(WindowManagerSettingsReplyTest, GetSettingsIsAnsweredWithTheThreeCurrentValues)
{
    struct Values {
        bool closeToTray, miniAlwaysOnTop, isUpgrade;
    };
    // In the two value sets every flag differs from the other set, so swapping any two keys in the
    // reply would fail one round.
    for (const Values values : {Values{true, false, true}, Values{false, true, false}}) {
        SCOPED_TRACE(std::to_string(values.closeToTray) + std::to_string(values.miniAlwaysOnTop)
                     + std::to_string(values.isUpgrade));
        native->setSettings(values.closeToTray, values.miniAlwaysOnTop, values.isUpgrade);

        publishFromRenderer("GetSettings_WindowProxy");
        settle();

        const auto sent = renderer.sentUntilNow();
        ASSERT_TRUE(sent);
        // Exactly one message per request: the reply itself, with no extra messages before the
        // marker.
        ASSERT_EQ(sent->size(), 1u);
        const CefRefPtr<CefProcessMessage>& reply = sent->front();
        EXPECT_EQ(reply->GetName().ToString(), "UpdateSettings_WindowProxy");
        ASSERT_EQ(reply->GetArgumentList()->GetSize(), 1u);
        CefRefPtr<CefDictionaryValue> body = reply->GetArgumentList()->GetDictionary(0);
        ASSERT_TRUE(body);
        std::vector<std::string> names = IpcTest::keysOf(body);
        std::sort(names.begin(), names.end());
        // Sorted key names prove the body has these three keys and no others; the next loop also
        // requires each to be a boolean.
        EXPECT_EQ(names, (std::vector<std::string>{"closeToTray", "isUpgrade", "miniAlwaysOnTop"}));
        for (const char* key : {"closeToTray", "isUpgrade", "miniAlwaysOnTop"})
            EXPECT_EQ(body->GetType(key), VTYPE_BOOL) << key;
        EXPECT_EQ(body->GetBool("closeToTray"), values.closeToTray);
        EXPECT_EQ(body->GetBool("miniAlwaysOnTop"), values.miniAlwaysOnTop);
        EXPECT_EQ(body->GetBool("isUpgrade"), values.isUpgrade);
    }
    // Answering GetSettings asks nothing of the window.
    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
}

// The marker makes the check cover every message sent by these two commands: an UpdateSettings
// message arriving from the page is not echoed back, and neither command sends settings.
TEST_F(WindowManagerSettingsReplyTest, OtherCommandsSendNoSettings)
{
    publishFromRenderer("UpdateSettings_WindowProxy", boolBody({{"closeToTray", true}}));
    publishFromRenderer("MinimizeToTray_WindowProxy");
    settle();

    const auto sent = renderer.sentUntilNow();
    ASSERT_TRUE(sent);
    for (const CefRefPtr<CefProcessMessage>& message : *sent)
        EXPECT_NE(message->GetName().ToString(), "UpdateSettings_WindowProxy");
}

// ---- URL tests

struct UrlCase {
    std::string start;
    std::string url;
    bool expected;
};

std::string describeUrlCase(const UrlCase& test)
{
    return "start '" + test.start + "', url '" + test.url + "'";
}

// These tests never call CefInitialize; the URL checks work on plain strings, and each manager
// gets its own throwaway call log.
class WindowManagerUrlTest : public TestSupport::TempHomeTest {
protected:
    CefRefPtr<TestWindowManager> managerFor(const std::string& url)
    {
        return new TestWindowManager(url, std::make_shared<CallLog>());
    }
};

TEST_F(WindowManagerUrlTest, WebAppUrlsBeginWithTheStartUrlInAnyCase)
{
    // The cases show a case-insensitive prefix match on both sides: trailing text is allowed,
    // while a shorter URL, an extra leading character, an empty URL and a data URL all fail. An
    // empty start URL matches every URL, the empty one included.
    const UrlCase cases[] = {
        {startUrl, startUrl, true},
        {startUrl, startUrl + "#/albums?x=1", true},
        {startUrl, "HTTPS://MUSIC.ORVANE-STORE.COM.EXAMPLE/KELVRA/WEBAPP/INDEX.HTML", true},
        {"HTTPS://Music.Orvane-Store.Com.Example/kelvra/", startUrl, true},
        {startUrl, sadCloudUrl, true},
        {startUrl, "https://music.orvane-store.com.example/kelvra/webapp/", false},
        {startUrl, "https://music.orvane-store.com.example/kelvra/webapp/other.html", false},
        {startUrl, "xhttps://music.orvane-store.com.example/kelvra/webapp/index.html", false},
        {startUrl, " " + startUrl, false},
        {startUrl, "", false},
        {startUrl, dataUrlPrefix + "PABoAA==", false},
        {"", "https://anything.example/", true},
        {"", "about:blank", true},
        {"", "", true},
        {"file:///opt/orvane/webapp/index.html", "FILE:///OPT/ORVANE/WEBAPP/INDEX.HTML", true},
    };
    for (const UrlCase& test : cases) {
        SCOPED_TRACE(describeUrlCase(test));
        EXPECT_EQ(managerFor(test.start)->isWebAppUrl(test.url), test.expected);
    }
}

TEST_F(WindowManagerUrlTest, SadCloudUrlsContainTheMarkerAnywhereInAnyCase)
{
    CefRefPtr<TestWindowManager> manager = managerFor(startUrl);
    // The marker "?sadCloud=true" may sit anywhere, in any case, but must begin with "?":
    // "&sadCloud=true", a bare "sadCloud=true", a false value and a truncated value do not count.
    const std::pair<std::string, bool> cases[] = {
        {sadCloudUrl, true},
        {startUrl + "?SADCLOUD=TRUE", true},
        {"https://other.example/page?sadcloud=true&next=1", true},
        {"https://other.example/#/x?sadCloud=true", true},
        {"?sadCloud=true", true},
        {"https://other.example/page?sadCloud=false", false},
        {"https://other.example/page&sadCloud=true", false},
        {"https://other.example/page?sadCloud=tru", false},
        {"sadCloud=true", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(manager->isSadCloudPageUrl(url), expected);
    }
}

TEST_F(WindowManagerUrlTest, FileUrlsBeginWithTheFileSchemeInAnyCase)
{
    CefRefPtr<TestWindowManager> manager = managerFor(startUrl);
    const std::pair<std::string, bool> cases[] = {
        {"file:///opt/orvane/webapp/index.html", true},
        {"FILE:///C:/webapp/index.html", true},
        {"File://server/share/index.html", true},
        {"file://", true},
        {"file:/opt/index.html", false},
        {"https://music.example/file://x", false},
        {" file:///x", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(manager->isFileUrl(url), expected);
    }
}

TEST_F(WindowManagerUrlTest, TheSadCloudPageUrlCountsAsTheWebAppAndAsTheSadCloudPage)
{
    // With the empty start URL the sad-cloud URL is just "?sadCloud=true". It still counts as the
    // web app, because an empty start matches every URL, and as the sad-cloud page, because the
    // marker may begin the URL.
    for (const std::string& start : {startUrl, std::string("file:///opt/orvane/webapp/index.html"), std::string()}) {
        SCOPED_TRACE(start);
        CefRefPtr<TestWindowManager> manager = managerFor(start);
        const CefString url = manager->sadCloudPageUrl();
        EXPECT_EQ(url.ToString(), start + "?sadCloud=true");
        EXPECT_TRUE(manager->isWebAppUrl(url));
        EXPECT_TRUE(manager->isSadCloudPageUrl(url));
    }
}

// ---- Which loads show the window and which show the sad-cloud page

enum class Frame { Main, Sub };

struct LoadEndCase {
    const char* name;
    std::string start;
    std::string url;
    Frame frame;
    int status;
    std::vector<std::string> expectedCalls;
};

void PrintTo(const LoadEndCase& value, std::ostream* out)
{
    *out << value.name;
}

// The three outcomes: shown is the window brought back at full size, sadCloud is the mini size
// disabled, and nothing means no window call at all.
const std::vector<std::string> shown{"restoreFullSize", "bringToForeground"};
const std::vector<std::string> sadCloud{"disableMiniSize"};
const std::vector<std::string> nothing{};
const std::string fileStart = "file:///opt/orvane/webapp/index.html";

class WindowManagerLoadEndTest : public WindowManagerFixture, public ::testing::WithParamInterface<LoadEndCase> { };

// The browsers here have no host, so a sad-cloud page stays a request to the window (the mini size
// is disabled); the page itself is loaded in the tests with a real browser below.
TEST_P(WindowManagerLoadEndTest, DecidesBetweenShowingTheWindowAndTheSadCloudPage)
{
    const LoadEndCase& load = GetParam();
    // Replaces the fixture's manager with one built on this case's start URL.
    makeManager(load.start);
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(load.url);
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    if (load.frame == Frame::Sub)
        frame = CefStandIn::createChildFrame(frame, load.url);

    manager->OnLoadEnd(browser, frame, load.status);

    EXPECT_EQ(joined(calls->all()), joined(load.expectedCalls));
}

// The cases show the rules: a web-app main-frame load with 200 shows the window; any other status,
// 0 included, leads to the sad-cloud page; the sad-cloud page itself shows the window even at
// status 0; sub-frames, other sites and data URLs do nothing; with a file start URL any status
// shows the window; an empty start URL treats every main-frame URL as the web app.
INSTANTIATE_TEST_SUITE_P(
    Loads, WindowManagerLoadEndTest,
    ::testing::Values(LoadEndCase{"webApp200", startUrl, startUrl, Frame::Main, 200, shown},
                      LoadEndCase{"webAppWithFragment200", startUrl, startUrl + "#/albums", Frame::Main, 200, shown},
                      LoadEndCase{"webApp404", startUrl, startUrl, Frame::Main, 404, sadCloud},
                      LoadEndCase{"webApp500", startUrl, startUrl + "#/albums", Frame::Main, 500, sadCloud},
                      LoadEndCase{"webApp0", startUrl, startUrl, Frame::Main, 0, sadCloud},
                      LoadEndCase{"webAppUpperCase404", startUrl, "HTTPS://MUSIC.ORVANE-STORE.COM.EXAMPLE/KELVRA/WEBAPP/INDEX.HTML",
                                  Frame::Main, 404, sadCloud},
                      LoadEndCase{"sadCloudPage200", startUrl, sadCloudUrl, Frame::Main, 200, shown},
                      LoadEndCase{"sadCloudPage0", startUrl, sadCloudUrl, Frame::Main, 0, shown},
                      LoadEndCase{"subFrame404", startUrl, startUrl, Frame::Sub, 404, nothing},
                      LoadEndCase{"subFrame200", startUrl, startUrl, Frame::Sub, 200, nothing},
                      LoadEndCase{"otherSite404", startUrl, "https://other.example/", Frame::Main, 404, nothing},
                      LoadEndCase{"otherSite200", startUrl, "https://other.example/", Frame::Main, 200, nothing},
                      LoadEndCase{"crashPageDataUrl", startUrl, dataUrlPrefix + "PABoAA==", Frame::Main, 200, nothing},
                      LoadEndCase{"fileStartWith0", fileStart, fileStart, Frame::Main, 0, shown},
                      LoadEndCase{"fileStartWith500", fileStart, fileStart, Frame::Main, 500, shown},
                      LoadEndCase{"emptyStartAnyPage200", "", "https://anything.example/", Frame::Main, 200, shown},
                      LoadEndCase{"emptyStartAnyPage404", "", "https://anything.example/", Frame::Main, 404, sadCloud},
                      LoadEndCase{"emptyStartSubFrame404", "", "https://anything.example/", Frame::Sub, 404, nothing}),
    [](const ::testing::TestParamInfo<LoadEndCase>& info) { return std::string(info.param.name); });

// The window is shown on every such load, not only the first; being in mini mode does not change
// the calls, which restore the full size rather than asking for showFullSize.
TEST_F(WindowManagerFixture, EveryMainFrameLoadOfTheWebAppShowsTheWindowAgain)
{
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);
    native->setMiniMode(true);

    manager->OnLoadEnd(browser, browser->GetMainFrame(), 200);
    manager->OnLoadEnd(browser, browser->GetMainFrame(), 200);

    EXPECT_EQ(joined(calls->all()), "restoreFullSize,bringToForeground,restoreFullSize,bringToForeground");
}

// Each load end writes, in order, the status event, the URL, the main-frame flag and the time
// event; a child frame of another site is logged the same way, with its own status, although it
// changes nothing.
TEST_F(WindowManagerFixture, LoadEndIsLoggedWithItsStatusUrlFrameAndTime)
{
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);
    CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(browser->GetMainFrame(), "https://other.example/ad");
    logs->clear();

    manager->OnLoadEnd(browser, browser->GetMainFrame(), 200);
    manager->OnLoadEnd(browser, child, 404);

    EXPECT_EQ(joined(managerLines()),
              joined({"event:loadWebAppStatusCode", "INFO:OnLoadEnd URL: " + startUrl, "INFO:OnLoadEnd is main frame: 1",
                      "event:finishedLoadingWebAppTimestamp", "event:loadWebAppStatusCode",
                      "INFO:OnLoadEnd URL: https://other.example/ad", "INFO:OnLoadEnd is main frame: 0",
                      "event:finishedLoadingWebAppTimestamp"}));
    const std::vector<LogEntry> records = managerRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].field("httpStatusCode"), "200");
    EXPECT_EQ(records[2].field("httpStatusCode"), "404");
    for (const LogEntry& record : records) {
        EXPECT_EQ(record.level, 'I') << record.line;
        EXPECT_EQ(record.field("function"), "Kelvra>WindowManager>OnLoadEnd") << record.line;
        if (record.event == "finishedLoadingWebAppTimestamp") {
            // The time is a non-negative millisecond count; stoll would throw on a non-numeric
            // field and fail the test.
            EXPECT_GE(std::stoll(record.field("msecs")), 0) << record.line;
        }
    }
}

// Load starts are only logged: no window call for either frame, and the four lines keep the same
// order for each call.
TEST_F(WindowManagerFixture, LoadStartIsLoggedOnly)
{
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);
    CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(browser->GetMainFrame(), "https://other.example/ad");
    logs->clear();

    manager->OnLoadStart(browser, browser->GetMainFrame(), TT_EXPLICIT);
    manager->OnLoadStart(browser, child, TT_AUTO_SUBFRAME);

    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
    EXPECT_EQ(joined(managerLines()),
              joined({"event:startLoadingWebAppTimestamp", "INFO:OnLoadStart URL: " + startUrl,
                      "INFO:OnLoadStart is main frame: 1", "event:startLoadingWebAppTimestamp",
                      "INFO:OnLoadStart URL: https://other.example/ad", "INFO:OnLoadStart is main frame: 0"}));
    for (const LogEntry& record : managerRecords()) {
        EXPECT_EQ(record.level, 'I') << record.line;
        // The start records carry their time under the field name "mSecs".
        EXPECT_GE(std::stoll(record.field("mSecs")), 0) << record.line;
    }
}

struct LoadErrorCase {
    const char* name;
    Frame frame;
    std::string failedUrl;
    cef_errorcode_t error;
    std::vector<std::string> expectedCalls;
};

void PrintTo(const LoadErrorCase& value, std::ostream* out)
{
    *out << value.name;
}

class WindowManagerLoadErrorTest : public WindowManagerFixture, public ::testing::WithParamInterface<LoadErrorCase> { };

// Every load error is logged at error level with its code, text and URL; only a failure of the web
// app's main frame also leads to the sad-cloud page.
TEST_P(WindowManagerLoadErrorTest, IsLoggedAndAMainFrameWebAppFailureShowsTheSadCloudPage)
{
    const LoadErrorCase& load = GetParam();
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    if (load.frame == Frame::Sub)
        frame = CefStandIn::createChildFrame(frame, "https://other.example/frame");
    // Cleared after the browser and frame are created, so only the error's own records remain.
    logs->clear();

    manager->OnLoadError(browser, frame, load.error, "net::SOMETHING", load.failedUrl);

    EXPECT_EQ(joined(calls->all()), joined(load.expectedCalls));
    const std::vector<LogEntry> records = logs->withEvent("ResourceLoadError");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, "WindowManager");
    EXPECT_EQ(records[0].field("errorCode"), std::to_string(static_cast<int>(load.error)));
    EXPECT_EQ(records[0].field("errorText"), asFieldValue("net::SOMETHING"));
    EXPECT_EQ(records[0].field("url"), asFieldValue(load.failedUrl));
    EXPECT_EQ(records[0].field("function"), "Kelvra>WindowManager>OnLoadError");
}

// Even an aborted load of the web app leads to the sad-cloud page; a URL with a fragment still
// counts as the web app, while a sub-frame or another site changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Loads, WindowManagerLoadErrorTest,
    ::testing::Values(LoadErrorCase{"mainFrameAborted", Frame::Main, startUrl, ERR_ABORTED, sadCloud},
                      LoadErrorCase{"mainFrameNameNotResolved", Frame::Main, startUrl, ERR_NAME_NOT_RESOLVED, sadCloud},
                      LoadErrorCase{"mainFrameCertificate", Frame::Main, startUrl + "#/x", ERR_CERT_AUTHORITY_INVALID,
                                    sadCloud},
                      LoadErrorCase{"subFrame", Frame::Sub, startUrl, ERR_ABORTED, nothing},
                      LoadErrorCase{"otherSite", Frame::Main, "https://other.example/", ERR_ABORTED, nothing}),
    [](const ::testing::TestParamInfo<LoadErrorCase>& info) { return std::string(info.param.name); });

// ---- The error pages

// The text of a data URL of the crash page's kind, read back from its UTF-16 little-endian bytes.
std::optional<QString> decodeDataUrl(const std::string& url)
{
    // rfind with position 0 is a starts-with test, so the prefix must open the URL.
    if (url.rfind(dataUrlPrefix, 0) != 0)
        return std::nullopt;
    const QByteArray encoded = QByteArray::fromStdString(url.substr(dataUrlPrefix.size()));
    const QByteArray bytes = QByteArray::fromBase64(encoded);
    // Re-encoding must reproduce the text exactly, which rejects whitespace, missing padding and
    // stray characters that fromBase64 would silently skip; an odd byte count cannot be UTF-16.
    if (bytes.toBase64() != encoded || bytes.size() % 2 != 0)
        return std::nullopt;
    QString text;
    // Each pair is read low byte first: bytes 3C 00 give U+003C. Surrogate halves pass through as
    // two code units, so characters beyond the basic plane come back intact.
    for (int index = 0; index < bytes.size(); index += 2)
        text.append(QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[index])
                                                | (static_cast<unsigned char>(bytes[index + 1]) << 8))));
    return text;
}

// The CRC-32 that PNG uses: start with all ones, shift right with the reflected polynomial
// 0xEDB88320, and invert at the end.
std::uint32_t crc32Of(const QByteArray& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers big-endian: bytes 00 00 00 0D give 13. The caller must leave four bytes
// available at the given offset.
std::uint32_t bigEndian32(const QByteArray& bytes, int at)
{
    std::uint32_t value = 0;
    for (int index = 0; index < 4; ++index)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Checks the image's structure: signature, IHDR first, every chunk's CRC, the image data inflating to
// exactly one filtered row per line, IEND last.
::testing::AssertionResult isValidPng(const QByteArray& png, PngImage& image)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!png.startsWith(signature))
        return ::testing::AssertionFailure() << "no PNG signature";
    int at = 8;
    QByteArray imageData;
    int bitDepth = 0;
    int colourType = -1;
    bool ended = false;
    for (int chunk = 0; at < png.size(); ++chunk) {
        // Checked at the top of the loop, so any chunk after IEND fails, while IEND as the very
        // last chunk ends the loop normally.
        if (ended)
            return ::testing::AssertionFailure() << "bytes after IEND";
        if (at + 12 > png.size())
            return ::testing::AssertionFailure() << "truncated chunk at " << at;
        const std::uint32_t length = bigEndian32(png, at);
        if (at + 12 + static_cast<int>(length) > png.size())
            return ::testing::AssertionFailure() << "chunk longer than the image at " << at;
        const QByteArray typeAndData = png.mid(at + 4, static_cast<int>(length) + 4);
        const QByteArray type = typeAndData.left(4);
        const QByteArray data = typeAndData.mid(4);
        // Every chunk's CRC is checked, including types that are otherwise skipped.
        if (bigEndian32(png, at + 8 + static_cast<int>(length)) != crc32Of(typeAndData))
            return ::testing::AssertionFailure() << "bad CRC of chunk " << type.toStdString();
        // Width and height sit at data offsets 0 and 4, bit depth at 8 and colour type at 9 of the
        // 13-byte header.
        if (chunk == 0) {
            if (type != "IHDR" || length != 13)
                return ::testing::AssertionFailure() << "first chunk is not a 13-byte IHDR";
            image.width = bigEndian32(data, 0);
            image.height = bigEndian32(data, 4);
            bitDepth = static_cast<unsigned char>(data[8]);
            colourType = static_cast<unsigned char>(data[9]);
        } else if (type == "IDAT") {
            // IDAT chunks are concatenated, because together they form one zlib stream.
            imageData += data;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + static_cast<int>(length);
    }
    if (!ended)
        return ::testing::AssertionFailure() << "no IEND";
    // Indexed by PNG colour type, giving bytes per pixel at depth 8; a zero entry marks a colour
    // type this check refuses. Worked example: colour type 6 gives 4, so a 198-pixel row takes 1 +
    // 198 * 4 = 793 bytes, and 136 rows expect 107848 bytes.
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    if (bitDepth != 8 || colourType < 0 || colourType > 6 || channels[colourType] == 0)
        return ::testing::AssertionFailure() << "unexpected bit depth " << bitDepth << " / colour type " << colourType;
    // The leading 1 is the filter-type byte that starts each row.
    const std::uint32_t rowBytes = 1 + image.width * static_cast<std::uint32_t>(channels[colourType]);
    const std::uint32_t expected = rowBytes * image.height;
    // qUncompress expects the uncompressed size as four big-endian bytes in front of the zlib
    // data, so that prefix is built from the expected size.
    QByteArray withLength;
    for (int shift = 24; shift >= 0; shift -= 8)
        withLength.append(static_cast<char>((expected >> shift) & 0xFF));
    const QByteArray pixels = qUncompress(withLength + imageData);
    // The inflated size must be exactly the expected size: one filter byte and one row of pixels
    // per line.
    if (static_cast<std::uint32_t>(pixels.size()) != expected)
        return ::testing::AssertionFailure() << "image data inflates to " << pixels.size() << " bytes, not " << expected;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // Filter types range from 0 to 4; any larger first byte of a row fails.
        if (static_cast<unsigned char>(pixels[static_cast<int>(row * rowBytes)]) > 4)
            return ::testing::AssertionFailure() << "bad filter type in row " << row;
    }
    return ::testing::AssertionSuccess();
}

// The parts of the shared template, checked in the order they appear.
void expectTemplate(const QString& html, bool declaresCharset)
{
    EXPECT_TRUE(html.startsWith(QStringLiteral("<html><head>"))) << html.left(80).toStdString();
    // Only the crash page declares the charset; each page must contain exactly one style block.
    EXPECT_EQ(html.contains(QStringLiteral("<meta charset=\"UTF-16\">")), declaresCharset);
    EXPECT_EQ(html.count(QStringLiteral("<style>")), 1);
    EXPECT_TRUE(html.contains(QStringLiteral("<script></script></head>")));
    const QString orderedParts[] = {
        QStringLiteral("div, p, a {"),
        QStringLiteral("a, a:hover, a:visited {"),
        QStringLiteral("#6DAEE1"),
        QStringLiteral(".noNetworkPage {"),
        QStringLiteral("#363636"),
        QStringLiteral("Helvetica, Arial, Tahoma, sans-serif"),
        QStringLiteral(".message {"),
        QStringLiteral(".message .subText {"),
        QStringLiteral("#A0A0A0"),
        QStringLiteral(".sadFaceInYourGrill {"),
        QStringLiteral("width: 198px"),
        QStringLiteral("height: 136px"),
        QStringLiteral("data:image/png;base64,"),
        QStringLiteral("50% 40% no-repeat"),
        QStringLiteral("padding-bottom: 30px"),
        QStringLiteral("</style>"),
        QStringLiteral("<body class='noNetworkPage'>"),
        QStringLiteral("<div class='message'>"),
        QStringLiteral("<div class='sadFaceInYourGrill'></div>"),
        QStringLiteral("<p class='headline'>"),
        QStringLiteral("</p><p class='subText'>"),
    };
    int at = 0;
    for (const QString& part : orderedParts) {
        const int found = html.indexOf(part, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << part.toStdString();
        if (found >= 0)
            at = found + part.size();
    }
    EXPECT_TRUE(html.endsWith(QStringLiteral("</p></div></div></body></html>"))) << html.right(80).toStdString();

    const QString imageStart = QStringLiteral("data:image/png;base64,");
    const int begin = html.indexOf(imageStart);
    ASSERT_GE(begin, 0);
    // The image ends at the first ")" after its prefix; base64 text cannot contain that character.
    const int end = html.indexOf(QLatin1Char(')'), begin);
    ASSERT_GT(end, begin);
    const QByteArray encoded = html.mid(begin + imageStart.size(), end - begin - imageStart.size()).toLatin1();
    const QByteArray png = QByteArray::fromBase64(encoded);
    // A round trip proves the embedded image has no characters that fromBase64 would skip.
    EXPECT_EQ(png.toBase64(), encoded) << "the image is not clean base64";
    PngImage image;
    EXPECT_TRUE(isValidPng(png, image));
    // The decoded size must equal the 198 by 136 pixels the CSS rule gives the element.
    EXPECT_EQ(image.width, 198u);
    EXPECT_EQ(image.height, 136u);
}

TEST(WindowManagerErrorPageTest, SadCloudPageFollowsTheTemplateWithoutACharset)
{
    expectTemplate(QString::fromStdString(WindowManager::sadCloudPageHtml()), false);
}

// The crash page uses the same template with the charset, and its paragraph ends with the contact
// link instead of plain text.
TEST(WindowManagerErrorPageTest, CrashPageFollowsTheTemplateWithItsCharsetAndTheContactLink)
{
    const QString html = QString::fromStdString(WindowManager::crashPageHtml());
    expectTemplate(html, true);
    // The contact link follows the subtext inside its paragraph.
    EXPECT_TRUE(html.contains(QStringLiteral("<a href='")));
    EXPECT_TRUE(html.contains(QStringLiteral("' target='_blank'>&nbsp")));
    EXPECT_TRUE(html.endsWith(QStringLiteral("</a></p></div></div></body></html>")));
}

TEST(WindowManagerErrorPageTest, PagesCarryTheEnUsTextsAndTheCustomerServiceLink)
{
    // The process type, the en_US locale and the US marketplace are set first, so the pages pick
    // up these texts and this link.
    Kelvra::parseProcessType("--type=browser");
    Kelvra::Internationalization::instance().setCurrentLocale(u"en_US");
    Kelvra::CustomerInfo::setMarketplaceId(Foundation::toUtf8(Kelvra::Deployment::store(u"US").marketplaceId));
    Kelvra::CustomerInfo::commitChanges();
    // The expected link is asked from the same settings, so the test does not depend on the
    // address itself.
    const QString link = QString::fromStdU16String(Kelvra::MarketplaceSettings::getUrl(12));
    ASSERT_FALSE(link.isEmpty());
    const QString opening = QStringLiteral("<a href='") + link + QStringLiteral("' target='_blank'>");

    const QString sadCloud = QString::fromStdString(WindowManager::sadCloudPageHtml());
    // In the sad-cloud page the link closes the subtext sentence, followed by a period inside the
    // paragraph.
    EXPECT_TRUE(sadCloud.contains(QStringLiteral("<p class='headline'>We can't connect right now.</p>")));
    EXPECT_TRUE(sadCloud.contains(QStringLiteral("<p class='subText'>Check your Internet connection and try again. "
                                                 "If the problem continues, ")
        + opening + QStringLiteral("contact Customer Service</a>.</p>")));

    const QString crash = QString::fromStdString(WindowManager::crashPageHtml());
    // In the crash page the link wraps the second sentence, and the paragraph ends right after it.
    EXPECT_TRUE(crash.contains(QStringLiteral("<p class='headline'>Something went wrong.</p><p class='subText'>"
                                              "Orvane Music stopped unexpectedly. Restart it to continue.")
        + opening + QStringLiteral("&nbspIf this keeps happening, contact Customer Service.</a></p>")))
        << crash.toStdString().substr(crash.indexOf("headline"));
}

// The texts cover the empty string, one and two characters, characters from several scripts
// including one needing a surrogate pair, and code units whose high or low byte is zero; each must
// decode back unchanged.
TEST(WindowManagerErrorPageTest, DataUrlsCarryTheTextAsLittleEndianUtf16InBase64)
{
    const std::u16string texts[] = {u"", u"<", u"ab", u"<p>Caf\u00e9 \u97f3\u697d \U0001F3B5</p>", u"\uFEFF\u00ff\u0100"};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(QString::fromStdU16String(text).toStdString());
        const std::string url = WindowManager::makeDataUrl(text);
        const std::optional<QString> decoded = decodeDataUrl(url);
        ASSERT_TRUE(decoded) << url;
        EXPECT_EQ(decoded->toStdU16String(), text);
    }
    // Byte order spelled out: "<" is 3C 00, "\u0100" is 00 01.
    EXPECT_EQ(WindowManager::makeDataUrl(u"<"), dataUrlPrefix + QByteArray("<\0", 2).toBase64().toStdString());
    EXPECT_EQ(WindowManager::makeDataUrl(u"\u0100"), dataUrlPrefix + QByteArray("\0\1", 2).toBase64().toStdString());
}

// ---- The pages in a real browser of the stand-in

// The browser's client: its loads are recorded and passed on to the manager, its life-span callbacks
// go to the manager as the browser-process handler forwards them, and its request handler refuses
// or allows every page load.
class PageClient : public CefClient, public CefLoadHandler, public CefLifeSpanHandler, public CefRequestHandler {
public:
    explicit PageClient(CefRefPtr<WindowManager> manager, bool refuseLoads)
        : m_manager(std::move(manager))
        , m_refuseLoads(refuseLoads)
    {
    }

    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType transition) override
    {
        record("start " + frame->GetURL().ToString());
        m_manager->OnLoadStart(browser, frame, transition);
    }
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override
    {
        record("end " + frame->GetURL().ToString() + " " + std::to_string(status));
        m_manager->OnLoadEnd(browser, frame, status);
    }
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode error,
                     const CefString& errorText, const CefString& failedUrl) override
    {
        record("error " + failedUrl.ToString() + " " + std::to_string(static_cast<int>(error)));
        m_manager->OnLoadError(browser, frame, error, errorText, failedUrl);
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_browsers.push_back(browser);
        }
        m_manager->OnAfterCreated(browser);
    }
    bool DoClose(CefRefPtr<CefBrowser> browser) override
    {
        record("doClose");
        return m_manager->DoClose(browser);
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override
    {
        record("beforeClose");
        m_manager->OnBeforeClose(browser);
    }
    ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                     CefRefPtr<CefRequestCallback>) override
    {
        // Refusing cancels every resource request of this client, so a network start page fails
        // with an error; the tests show that about:blank, the sad-cloud page and the crash page
        // still load.
        return m_refuseLoads ? RV_CANCEL : RV_CONTINUE;
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Gives nullptr for an index past the browsers seen so far.
    CefRefPtr<CefBrowser> browser(std::size_t index = 0)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_browsers.size() ? m_browsers[index] : nullptr;
    }
    std::size_t browserCount()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_browsers.size();
    }
    bool sawEvent(const std::string& event)
    {
        const std::vector<std::string> all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    void clearEvents()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }

    // A counted reference, so the client keeps the manager alive for as long as the framework
    // holds the client.
    CefRefPtr<WindowManager> m_manager;
    // Fixed at construction, so every request of this client gets the same answer.
    const bool m_refuseLoads;
    std::mutex m_lock;
    // Guarded by m_lock like m_browsers, because callbacks and the test's reads may run on
    // different threads.
    std::vector<std::string> m_events;
    std::vector<CefRefPtr<CefBrowser>> m_browsers;
    IMPLEMENT_REFCOUNTING(PageClient);
};

class WindowManagerPageTest : public WindowManagerFixture {
protected:
    // A browser created on the URL, once the load of its first page has ended one way or the other.
    CefRefPtr<CefBrowser> openBrowser(const std::string& url, bool refuseLoads)
    {
        // Each call makes a new client, replacing the previous one.
        client = new PageClient(manager, refuseLoads);
        // A default CefWindowInfo gives the browser no parent window.
        EXPECT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client, url, CefBrowserSettings(), nullptr));
        // Waits only until OnAfterCreated has run; tests that need the first load to have ended
        // wait for its event afterwards.
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return client->browserCount() == 1; }));
        return client->browser();
    }

    CefRefPtr<PageClient> client;
};

TEST_F(WindowManagerPageTest, ARefusedStartIsReplacedOnceByTheSadCloudPageWhoseLoadShowsTheWindow)
{
    CefRefPtr<CefBrowser> browser = openBrowser(startUrl, true);
    ASSERT_TRUE(browser);
    // The extra 200 ms shows that nothing follows the sad-cloud load: the start is replaced only
    // once, and the sad-cloud page is not itself replaced.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->sawEvent("end " + sadCloudUrl + " 200"); }));
    TestSupport::pumpFor(200ms);

    EXPECT_EQ(joined(client->events()), joined({"start " + startUrl, "error " + startUrl + " -3",
                                                "start " + sadCloudUrl, "end " + sadCloudUrl + " 200"}));
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), sadCloudUrl);
    // The error disables the mini size, then the sad-cloud page's own load end shows the window.
    EXPECT_EQ(joined(calls->all()), "disableMiniSize,restoreFullSize,bringToForeground");
    // The manager recorded this browser through the forwarded OnAfterCreated.
    EXPECT_EQ(manager->getBrowser().get(), browser.get());
}

TEST_F(WindowManagerPageTest, TheCrashPageIsLoadedAsADataUrlAndDoesNotShowTheWindow)
{
    // about:blank finishes loading even with loads refused, which gives a loaded browser to start
    // from.
    CefRefPtr<CefBrowser> browser = openBrowser("about:blank", true);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->sawEvent("end about:blank 200"); }));
    client->clearEvents();
    // Events and calls from the blank page are cleared, so only the crash page's effects remain.
    calls->clear();

    manager->showCrashPage(browser);
    // The mini size is disabled synchronously, before the page load is pumped.
    EXPECT_EQ(joined(calls->all()), "disableMiniSize");
    ASSERT_TRUE(TestSupport::pumpUntil([&] {
        const std::vector<std::string> events = client->events();
        return events.size() >= 2;
    }));
    TestSupport::pumpFor(100ms);

    const std::string url = browser->GetMainFrame()->GetURL().ToString();
    EXPECT_EQ(joined(client->events()), joined({"start " + url, "end " + url + " 200"}));
    const std::optional<QString> page = decodeDataUrl(url);
    ASSERT_TRUE(page) << url.substr(0, 80);
    // The page inside the data URL is exactly crashPageHtml(), so its template can be checked like
    // the static text.
    EXPECT_EQ(page->toStdString(), WindowManager::crashPageHtml());
    expectTemplate(*page, true);
    // The data URL is not the web app, so its load end leaves the window as it was.
    EXPECT_EQ(joined(calls->all()), "disableMiniSize") << "the crash page's load must not show the window";
}

TEST_F(WindowManagerPageTest, OnlyTheFirstBrowserIsRecordedAndAnotherOnesCloseReleasesIt)
{
    CefRefPtr<CefBrowser> first = openBrowser("about:blank", false);
    ASSERT_TRUE(first);
    // The second browser comes from CefStandIn::createBrowser and reaches the manager only through
    // the direct OnAfterCreated call, which must not replace the first browser.
    CefRefPtr<CefBrowser> second = CefStandIn::createBrowser("about:blank");
    manager->OnAfterCreated(second);
    EXPECT_EQ(manager->getBrowser().get(), first.get());
    logs->clear();

    // false lets the close proceed; closing the recorded browser gives no warning.
    EXPECT_FALSE(manager->DoClose(first));
    EXPECT_TRUE(logs->withEvent("wrongBrowserIdEvent").empty());

    EXPECT_FALSE(manager->DoClose(second));
    // A foreign browser's DoClose only warns; the browser is released later, in OnBeforeClose.
    EXPECT_EQ(manager->getBrowser().get(), first.get()) << "DoClose must not release the browser";
    manager->OnBeforeClose(second);
    EXPECT_FALSE(manager->getBrowser()) << "the recorded browser is released in every case";

    const std::vector<LogEntry> warnings = logs->withEvent("wrongBrowserIdEvent");
    ASSERT_EQ(warnings.size(), 2u);
    const char* const functions[] = {"Kelvra>WindowManager>DoClose", "Kelvra>WindowManager>OnBeforeClose"};
    // Both warnings name the closing browser as actual and the recorded one as expected, one from
    // each callback in order.
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(warnings[index].level, 'W');
        EXPECT_EQ(warnings[index].category, "WindowManager");
        EXPECT_EQ(warnings[index].field("actual"), std::to_string(second->GetIdentifier()));
        EXPECT_EQ(warnings[index].field("expected"), std::to_string(first->GetIdentifier()));
        EXPECT_EQ(warnings[index].field("function"), functions[index]);
    }
}

TEST_F(WindowManagerPageTest, TheRecordedBrowsersOwnCloseReleasesItWithoutAWarning)
{
    CefRefPtr<CefBrowser> browser = openBrowser("about:blank", false);
    ASSERT_TRUE(browser);
    logs->clear();

    // Called directly, so only the manager's handling of its own browser's close is tested.
    manager->OnBeforeClose(browser);

    EXPECT_FALSE(manager->getBrowser());
    // The window handle goes with the browser.
    EXPECT_FALSE(manager->getWindowHandle());
    EXPECT_TRUE(logs->withEvent("wrongBrowserIdEvent").empty());
}

TEST_F(WindowManagerPageTest, ShutdownClosesTheBrowserAndThenTheWindow)
{
    CefRefPtr<CefBrowser> browser = openBrowser("about:blank", false);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->sawEvent("end about:blank 200"); }));
    client->clearEvents();
    logs->clear();

    // With a browser recorded, the shutdown command closes the browser and the window; the checks
    // below show doClose then beforeClose, and closeAndQuit as the only window operation.
    publishFromRenderer("Shutdown_WindowProxy");
    settle();
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->sawEvent("beforeClose"); }));

    EXPECT_EQ(joined(calls->all()), "closeAndQuit");
    EXPECT_EQ(joined(client->events()), "doClose,beforeClose");
    EXPECT_FALSE(manager->getBrowser());
    // A null host shows that the browser really closed.
    EXPECT_FALSE(browser->GetHost());
    EXPECT_TRUE(logs->withEvent("wrongBrowserIdEvent").empty());
}

// ---- Popups

struct PopupCase {
    const char* name;
    std::string url;
    // Whether the case expects the popupUrlRefused warning after the logged request.
    bool refused;
};

void PrintTo(const PopupCase& value, std::ostream* out)
{
    *out << value.name;
}

class WindowManagerPopupTest : public WindowManagerFixture, public ::testing::WithParamInterface<PopupCase> { };

// Without the application object there are no desktop services: nothing opens, whatever the URL.
TEST_P(WindowManagerPopupTest, NeverMakesAPopupAndRefusesWhatIsNotAWebAddress)
{
    const PopupCase& popup = GetParam();
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);
    CefPopupFeatures features;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> popupClient;
    CefBrowserSettings settings;
    bool noJavascriptAccess = false;
    logs->clear();

    EXPECT_TRUE(manager->OnBeforePopup(browser, browser->GetMainFrame(), popup.url, "_blank", features, windowInfo,
                                       popupClient, settings, &noJavascriptAccess));

    EXPECT_FALSE(popupClient);
    EXPECT_TRUE(calls->all().empty()) << joined(calls->all());
    // A plain line is trimmed at its end.
    std::vector<std::string> expected{"INFO:Popup window requested to open url:" + (popup.url.empty() ? "" : " " + popup.url)};
    if (popup.refused)
        expected.push_back("event:popupUrlRefused");
    EXPECT_EQ(joined(managerLines()), joined(expected));
    const std::vector<LogEntry> refusals = logs->withEvent("popupUrlRefused");
    if (popup.refused) {
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].level, 'W');
        EXPECT_EQ(refusals[0].category, "WindowManager");
        EXPECT_EQ(refusals[0].field("url"), asFieldValue(popup.url));
    }
    // No case reaches an attempt to open the URL, so the open-failure event never appears.
    EXPECT_TRUE(logs->withEvent("FailedToOpenUrl").empty());
}

// http and https are accepted in any case, a percent-encoded https address is accepted too, and
// the empty URL is not refused; javascript (encoded or not), file, mailto, custom schemes and
// scheme-less addresses are refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, WindowManagerPopupTest,
    ::testing::Values(PopupCase{"empty", "", false}, PopupCase{"https", "https://www.example.com/help?q=1", false},
                      PopupCase{"http", "http://www.example.com/", false},
                      PopupCase{"upperCaseScheme", "HTTPS://WWW.EXAMPLE.COM/", false},
                      PopupCase{"encodedHttps", "https%3A%2F%2Fwww.example.com%2Fa%20b", false},
                      PopupCase{"javascript", "javascript:alert(1)", true},
                      PopupCase{"encodedJavascript", "javascript%3Aalert(document.cookie)", true},
                      PopupCase{"file", "file:///etc/passwd", true},
                      PopupCase{"mailto", "mailto:someone@example.com", true},
                      PopupCase{"customScheme", "kvtp://track/1", true},
                      PopupCase{"relative", "www.example.com/page", true}),
    [](const ::testing::TestParamInfo<PopupCase>& info) { return std::string(info.param.name); });

// ---- The Windows manager over the windowing stand-in

class WindowManagerWinTest : public UiThreadTest {
protected:
    void SetUp() override
    {
        UiThreadTest::SetUp();
        // Built with the real Windows manager, which creates its native window during
        // construction, as the first test shows.
        manager = new WindowManagerWin(startUrl);
    }
    void TearDown() override
    {
        manager = nullptr;
        UiThreadTest::TearDown();
    }

    CefRefPtr<WindowManagerWin> manager;
};

// The native window exists at once, matches the window object's handle and stays hidden; no
// browser or browser window has been recorded yet.
TEST_F(WindowManagerWinTest, TheNativeWindowExistsHiddenFromConstruction)
{
    const HWND window = manager->getNativeWindowHandle();
    ASSERT_TRUE(window);
    ASSERT_TRUE(manager->getNativeWindow());
    EXPECT_EQ(window, manager->getNativeWindow()->getWindowHandle());
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_FALSE(manager->getBrowser());
    EXPECT_FALSE(manager->getWindowHandle());
}

TEST_F(WindowManagerWinTest, WindowInfoMakesTheBrowserAChildFillingTheClientArea)
{
    const HWND window = manager->getNativeWindowHandle();
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP;
    // The first size keeps the window's initial size; the next two resize it, so each
    // getWindowInfo call must read the client area as it is at that moment.
    for (const std::pair<int, int>& size : {std::pair<int, int>{0, 0}, {1000, 700}, {640, 480}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        if (size.first > 0) {
            ASSERT_TRUE(SetWindowPos(window, nullptr, 30, 40, size.first, size.second, SWP_NOZORDER));
        }
        RECT client{};
        ASSERT_TRUE(GetClientRect(window, &client));

        const CefWindowInfo info = manager->getWindowInfo();

        // The style, the parent and the full client rectangle must all match; positive sizes rule
        // out an empty client area, even at the initial size.
        EXPECT_EQ(info.style, style);
        EXPECT_EQ(info.parent_window, window);
        EXPECT_EQ(info.x, client.left);
        EXPECT_EQ(info.y, client.top);
        EXPECT_EQ(info.width, client.right - client.left);
        EXPECT_EQ(info.height, client.bottom - client.top);
        EXPECT_GT(info.width, 0);
        EXPECT_GT(info.height, 0);
    }
}

TEST_F(WindowManagerWinTest, TheBrowsersWindowIsAChildOfTheNativeWindow)
{
    // The client forwards OnAfterCreated, so the manager records the browser and its window
    // handle.
    CefRefPtr<PageClient> client = new PageClient(manager, false);
    const CefWindowInfo info = manager->getWindowInfo();
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(info, client, "about:blank", CefBrowserSettings(), nullptr));
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->browserCount() == 1; }));

    ASSERT_EQ(manager->getBrowser().get(), client->browser().get());
    const HWND browserWindow = manager->getWindowHandle();
    ASSERT_TRUE(browserWindow);
    EXPECT_EQ(browserWindow, client->browser()->GetHost()->GetWindowHandle());
    WinStandIn::WindowState state;
    ASSERT_TRUE(WinStandIn::windowState(browserWindow, state));
    EXPECT_EQ(state.parent, manager->getNativeWindowHandle());
    // The browser's window must have at least every style bit asked for; extra bits are allowed.
    EXPECT_EQ(state.style & info.style, info.style);
}

// The program's start while the web resources bring no filter yet: the start page is refused, the
// sad-cloud page takes its place and shows the hidden window, outside the mini player.
TEST_F(WindowManagerWinTest, ARefusedStartPageEndsWithTheWindowShownOnTheSadCloudPage)
{
    const HWND window = manager->getNativeWindowHandle();
    // Mini mode is set first, so the test can show that the sad-cloud load leaves it.
    manager->getNativeWindow()->getWindowSize()->isMiniMode = true;
    CefRefPtr<Kelvra::RequestHandler> requests = new Kelvra::RequestHandler();
    // This client gives only the manager as load handler and the application's RequestHandler as
    // request handler; that handler's refusal of the start page drives the rest of the test.
    class Client : public CefClient {
    public:
        Client(CefRefPtr<WindowManagerWin> manager, CefRefPtr<Kelvra::RequestHandler> requests)
            : m_manager(manager)
            , m_requests(requests)
        {
        }
        CefRefPtr<CefLoadHandler> GetLoadHandler() override { return m_manager.get(); }
        CefRefPtr<CefRequestHandler> GetRequestHandler() override { return m_requests.get(); }

    private:
        CefRefPtr<WindowManagerWin> m_manager;
        CefRefPtr<Kelvra::RequestHandler> m_requests;
        IMPLEMENT_REFCOUNTING(Client);
    };
    CefRefPtr<Client> client = new Client(manager, requests);

    ASSERT_TRUE(CefBrowserHost::CreateBrowser(manager->getWindowInfo(), client, startUrl, CefBrowserSettings(), nullptr));
    // Waits for the window to become visible, then pumps another 100 ms so later loads would also
    // be logged.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return IsWindowVisible(window) == TRUE; }));
    TestSupport::pumpFor(100ms);

    // The sad-cloud load leaves mini mode, and the earlier error has disabled the mini size.
    EXPECT_FALSE(manager->getNativeWindow()->getWindowSize()->isMiniMode);
    EXPECT_FALSE(manager->getNativeWindow()->isMiniSizeEnabled());
    const std::vector<LogEntry> refused = logs->withEvent("disallowedResourceLoad");
    // Exactly one refusal and one aborted error, both for the start URL; the single load status of
    // 200 belongs to the sad-cloud page, which the logged URL confirms.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("url"), asFieldValue(startUrl));
    const std::vector<LogEntry> errors = logs->withEvent("ResourceLoadError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field("url"), asFieldValue(startUrl));
    EXPECT_EQ(errors[0].field("errorCode"), std::to_string(static_cast<int>(ERR_ABORTED)));
    const std::vector<LogEntry> loads = logs->withEvent("loadWebAppStatusCode");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].field("httpStatusCode"), "200");
    EXPECT_TRUE(logged("OnLoadEnd URL: " + sadCloudUrl));
}

// One web-app load end on the main frame shows the hidden window and leaves mini mode.
TEST_F(WindowManagerWinTest, AWebAppLoadLeavesTheMiniPlayerAndShowsTheWindow)
{
    const HWND window = manager->getNativeWindowHandle();
    Kelvra::WindowSize* size = manager->getNativeWindow()->getWindowSize();
    size->isMiniMode = true;
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(startUrl);

    manager->OnLoadEnd(browser, browser->GetMainFrame(), 200);

    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(size->isMiniMode);
}

} // namespace
