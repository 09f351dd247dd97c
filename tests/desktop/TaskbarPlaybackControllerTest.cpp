/*
 * Exercises the Windows taskbar playback controller: its thumbnail toolbar of Previous, Play/Pause
 * and Next, the tooltip texts and play state that arrive from the render process, and the media
 * commands it queues for the page. The WinStandIn calls record windows, toolbars, allowed messages
 * and live taskbar lists, and can fail a named call once or always. Each test builds a controller
 * with make() and builds the toolbar with announceButton(). It then delivers render messages
 * through the event broker with arrive() and waits for them with settle(). Finally it checks the
 * recorded toolbar, the log records under one category and, for commands, what reached the render
 * end of the pipe.
 */
#include "desktop/TaskbarPlaybackControllerWin.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

#include <boost/any.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Ipc/ValueText.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinPipe.h"
#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinTaskbar.h"
#include "platform/win/WinVersion.h"
#include "platform/win/WinWindow.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using Kelvra::TaskbarPlaybackControllerWin;
using namespace std::chrono_literals;

// The log category the controller writes under; events() and inCategory() filter on it, so records
// from other code do not disturb the counts.
const char* const category = "TaskbarPlaybackControllerWin";
// CoInitializeEx's changed-mode result, typed as a signed HRESULT so that std::to_string yields
// the same negative decimal the log fields hold.
constexpr HRESULT RPC_E_CHANGED_MODE_ = static_cast<HRESULT>(0x80010106u);

std::string utf8(const std::u16string& text)
{
    // Tooltips are UTF-16, so they pass through QString to compare against UTF-8 literals such as
    // "Zurück".
    return QString::fromStdU16String(text).toStdString();
}

// The toolbar's buttons as "<id>:<image>:<tooltip>".
std::vector<std::string> describeButtons(const WinStandIn::ThumbBar& bar)
{
    std::vector<std::string> texts;
    for (const WinStandIn::ThumbButton& button : bar.buttons)
        texts.push_back(std::to_string(button.id) + ":" + std::to_string(button.image) + ":" + utf8(button.tip));
    return texts;
}

std::string middleButton(const WinStandIn::ThumbBar& bar)
{
    const std::vector<std::string> buttons = describeButtons(bar);
    // Any other button count gives a sentinel text instead of indexing out of range, so the
    // expectation fails with a readable value.
    return buttons.size() == 3 ? buttons[1] : "<no toolbar of three buttons>";
}

// The render process's end of the pipe, played by the test: it reads what the browser side sends. A
// marker sent after the code under test shows that everything sent before it has arrived, so a test
// can also tell that nothing else was sent.
class RenderEnd {
public:
    // A name the controller never sends, so it can only be the test's own marker.
    static constexpr const char* markerName = "EndOfTestMessages";

    bool connect()
    {
        // The pipe belongs to the router, so ProcessMessageRouter::init must run first;
        // connectRender keeps that order.
        m_pipe = IpcTest::RawPipe::connectTo(
            WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        return m_pipe.valid();
    }

    // The messages sent since the last call, as text, in the order sent.
    std::vector<std::string> sent()
    {
        // The marker goes out after everything the code under test has queued. Frames arrive in
        // sending order, so reading up to the marker yields exactly those messages and proves
        // nothing else was sent.
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
        std::vector<std::string> texts;
        for (;;) {
            // Each frame is waited for at most 30 seconds. A missing frame records a failure and
            // returns what was read so far instead of blocking the run.
            const std::optional<IpcTest::Bytes> frame = m_pipe.readFrame(30s);
            if (!frame) {
                ADD_FAILURE() << "the marker did not arrive";
                return texts;
            }
            const CefRefPtr<CefProcessMessage> message
                = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message) {
                ADD_FAILURE() << "a frame that is no message";
                return texts;
            }
            // The marker itself is consumed and left out of the result, so the next call starts
            // clean.
            if (message->GetName().ToString() == markerName)
                return texts;
            texts.push_back(IpcTest::describe(message));
        }
    }

private:
    IpcTest::RawPipe m_pipe;
};

std::string commandMessage(const std::string& command)
{
    // The text form describe() gives a queued command; for "MediaAction_NextTrack" it is the
    // message name followed by [string:"MediaAction_NextTrack"].
    return "\"Command_NativeMessageQueue\" [string:\"" + command + "\"]";
}

// The windows need no behaviour of their own: the tests hand taskbar messages to the controller by
// calling handleTaskbarMessage directly.
LRESULT plainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// A browser process on this thread (thread 0), a main window, and the render end of the pipe.
class TaskbarPlaybackControllerTest : public TestSupport::TempHomeTest {
protected:
    // Windowing and faults are reset before any window exists, and logs are captured before any
    // controller is built, so construction records are seen. The threads start as a browser
    // process so that this thread serves as the UI thread.
    void SetUp() override
    {
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        module = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &plainWindowProcedure;
        windowClass.hInstance = module;
        windowClass.lpszClassName = u"TaskbarTestWindow";
        // ASSERT here ends the test at once if the class cannot be registered, since every later
        // step needs the window.
        ASSERT_TRUE(RegisterClassExW(&windowClass));
        window = newWindow();
        ASSERT_TRUE(window);
    }

    // A main window whose taskbar button has no toolbar yet.
    HWND newWindow() const
    {
        // Each call yields a fresh visible 800 by 600 window with no toolbar. Loops use it to
        // start a case without the previous case's toolbar.
        return CreateWindowExW(0, u"TaskbarTestWindow", u"Main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 600,
                               nullptr, nullptr, module, nullptr);
    }

    void TearDown() override
    {
        // The controller goes first, so its destructor runs while the router and the threads are
        // still up. The version probe fault is lifted last, because some tests set it.
        controller.reset();
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
        WinStandIn::clearFaults();
        WinStandIn::failVersionTests(0);
    }

    void connectRender()
    {
        // The router must be listening before the render end can connect to its pipe.
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(render.connect());
    }

    TaskbarPlaybackControllerWin& make()
    {
        // The new controller is constructed before the assignment destroys the old one. Loops
        // therefore call controller.reset() first, so that each case's construction follows the
        // previous destructor.
        controller = std::make_unique<TaskbarPlaybackControllerWin>();
        return *controller;
    }

    // RegisterWindowMessageW returns the same id for the same name, so the test and the controller
    // agree on it without sharing state.
    static UINT buttonCreatedMessage() { return RegisterWindowMessageW(u"TaskbarButtonCreated"); }

    // The shell's announcement of the main window's taskbar button.
    bool announceButton() { return controller->handleTaskbarMessage(window, buttonCreatedMessage(), module); }

    WinStandIn::ThumbBar bar() const
    {
        WinStandIn::ThumbBar toolbar;
        // EXPECT rather than ASSERT: a missing toolbar is recorded and an empty one returned, so
        // the caller can still compare.
        EXPECT_TRUE(WinStandIn::thumbBar(window, toolbar)) << "the window has no toolbar";
        return toolbar;
    }

    // As the router hands on a message from the render process: published under its name, then
    // handled on this thread.
    void arrive(const std::string& name, const QVariantMap& body)
    {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        // The body becomes a CEF dictionary at argument 0, which is where the controller's
        // handlers read it.
        Kelvra::Ipc::QtVariantMapToCefDictionaryValue(body, dictionary);
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, dictionary);
        // The payload pairs the sender's process id with the message, both wrapped in boost::any,
        // in the form the router publishes.
        Kelvra::Event::publish(name, {boost::any(PID_RENDERER), boost::any(message)});
        // Handlers run as tasks on this thread, so the effects exist only after settle().
        settle();
    }

    // For example, arrivePlayState("Playing") sends the body {"playState": "Playing"}.
    void arrivePlayState(const QString& state) { arrive("PlayToggle_NativePlaybackController", {{"playState", state}}); }

    void arriveCommandStrings(const QVariantMap& commands)
    {
        arrive("PlaybackCommandStrings_NativePlaybackController", {{"commands", commands}});
    }

    // Runs this thread's tasks until everything published so far has been handled.
    void settle()
    {
        // The flag is shared, so it stays valid even if pumpUntil gives up while the task is still
        // queued.
        auto done = std::make_shared<bool>(false);
        // This relies on the UI-thread queue running tasks in posting order: once this task has
        // run, earlier handlers have too.
        Kelvra::Event::Dispatcher::post(Kelvra::Event::UI_THREAD, Kelvra::Event::Task([done] { *done = true; }));
        ASSERT_TRUE(TestSupport::pumpUntil([done] { return *done; }));
    }

    std::vector<std::string> events() const { return logs->events(category); }

    // Shared with the capture, so records keep arriving for the whole test.
    std::shared_ptr<TestSupport::LogRecords> logs;
    HINSTANCE module = nullptr;
    HWND window = nullptr;
    RenderEnd render;
    // Owned here, so a test can destroy it at a chosen point with reset().
    std::unique_ptr<TaskbarPlaybackControllerWin> controller;
};

// ---- Windows versions

TEST_F(TaskbarPlaybackControllerTest, ToolbarIsOfferedFromWindows7On)
{
    // probeFails makes the version probe fail during construction; enabled is whether the toolbar
    // is offered.
    struct Case {
        const char* name;
        DWORD major;
        DWORD minor;
        unsigned char productType;
        bool probeFails;
        bool enabled;
    };
    // The table expects version 6.1 and later workstations, and the rows named as servers, to be
    // enabled. A failed probe disables the toolbar even when 10.0 is reported.
    const Case cases[] = {
        {"version unreadable", 10, 0, VER_NT_WORKSTATION, true, false},
        {"unknown", 4, 0, VER_NT_WORKSTATION, false, false},
        {"2000", 5, 0, VER_NT_WORKSTATION, false, false},
        {"XP", 5, 1, VER_NT_WORKSTATION, false, false},
        {"Vista", 6, 0, VER_NT_WORKSTATION, false, false},
        {"7", 6, 1, VER_NT_WORKSTATION, false, true},
        {"8", 6, 2, VER_NT_WORKSTATION, false, true},
        {"8.1", 6, 3, VER_NT_WORKSTATION, false, true},
        {"10", 10, 0, VER_NT_WORKSTATION, false, true},
        {"Server 2003", 5, 2, VER_NT_WORKSTATION, false, true},
        {"Server 2008", 6, 0, VER_NT_SERVER, false, true},
        {"Server 2012", 6, 3, VER_NT_SERVER, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old controller is dropped before the version is set, so only the new construction
        // reads it.
        controller.reset();
        WinStandIn::setReportedVersion(c.major, c.minor, c.productType);
        WinStandIn::failVersionTests(c.probeFails ? ERROR_OLD_WIN_VERSION : 0);
        logs->clear();
        // allowedMessages() accumulates across cases; only entries added after this count belong
        // to this case.
        const std::size_t allowedBefore = WinStandIn::allowedMessages().size();

        TaskbarPlaybackControllerWin& taskbar = make();
        // The probe fault is lifted right after construction, so no later call sees it.
        WinStandIn::failVersionTests(0);

        EXPECT_EQ(taskbar.isEnabled(), c.enabled);
        const std::vector<UINT> allowed = WinStandIn::allowedMessages();
        const std::vector<UINT> added(allowed.begin() + static_cast<std::ptrdiff_t>(allowedBefore), allowed.end());
        if (c.enabled) {
            EXPECT_EQ(taskbar.taskbarButtonCreatedMessageId(), buttonCreatedMessage());
            // Both messages are allowed, in this order: the button-created id, then WM_COMMAND for
            // the thumbnail clicks.
            EXPECT_EQ(added, (std::vector<UINT>{buttonCreatedMessage(), WM_COMMAND}));
            EXPECT_TRUE(events().empty());
        } else {
            // When disabled, the id is 0, so handleTaskbarMessage can match nothing.
            EXPECT_EQ(taskbar.taskbarButtonCreatedMessageId(), 0u);
            EXPECT_TRUE(added.empty());
            const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].event, "blockedTaskbarOnOldWindowsEvent");
            EXPECT_EQ(records[0].level, 'I');
            // The function field names the location as namespace, class and method joined by '>'.
            EXPECT_EQ(records[0].field("function"), "Kelvra>TaskbarPlaybackControllerWin>TaskbarPlaybackControllerWin");
        }
    }
}

TEST_F(TaskbarPlaybackControllerTest, BeforeWindows7NoToolbarIsMadeAndStateMessagesChangeNothing)
{
    WinStandIn::setReportedVersion(6, 0, VER_NT_WORKSTATION);
    TaskbarPlaybackControllerWin& taskbar = make();
    // Cleared after construction, so the informational block record is left out of the final
    // check.
    logs->clear();

    EXPECT_FALSE(announceButton());
    taskbar.createButtons(window, module);
    arrivePlayState("Playing");
    // Valid and invalid states are passed directly as well as through messages; none of them
    // reaches the toolbar or the logs.
    taskbar.togglePlaybackControls("Toggle");
    taskbar.togglePlaybackControls("nonsense");
    arriveCommandStrings({{"play", "Abspielen"}});

    WinStandIn::ThumbBar toolbar;
    EXPECT_FALSE(WinStandIn::thumbBar(window, toolbar));
    // Even "Playing" leaves the state false while the toolbar is disabled.
    EXPECT_FALSE(taskbar.isPlaying());
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
    EXPECT_TRUE(events().empty()) << "not even a bad state is looked at";
}

// ---- The message filter

TEST_F(TaskbarPlaybackControllerTest, FilterFailuresAreLoggedAndStopNothing)
{
    // failFirst fails only the next ChangeWindowMessageFilter call, the one for the button-created
    // id. failAll fails both calls.
    struct Case {
        const char* name;
        bool failFirst;
        bool failAll;
        std::vector<UINT> allowed;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"no failure", false, false, {buttonCreatedMessage(), WM_COMMAND}, {}},
        {"first fails", true, false, {WM_COMMAND}, {"filterWMTBCFailed"}},
        {"both fail", false, true, {}, {"filterWMTBCFailed", "filterWMCOMMANDFailed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        WinStandIn::clearFaults();
        logs->clear();
        if (c.failFirst)
            WinStandIn::failNext("ChangeWindowMessageFilter", ERROR_ACCESS_DENIED);
        if (c.failAll)
            WinStandIn::failAlways("ChangeWindowMessageFilter", ERROR_ACCESS_DENIED);
        const std::size_t allowedBefore = WinStandIn::allowedMessages().size();

        TaskbarPlaybackControllerWin& taskbar = make();
        // Faults are cleared after construction, so building the toolbar below is unaffected.
        WinStandIn::clearFaults();

        const std::vector<UINT> allowed = WinStandIn::allowedMessages();
        EXPECT_EQ(std::vector<UINT>(allowed.begin() + static_cast<std::ptrdiff_t>(allowedBefore), allowed.end()),
                  c.allowed);
        EXPECT_EQ(events(), c.events);
        // Each filter failure is an error record from enableTaskBarIconMessages.
        for (const TestSupport::LogEntry& record : logs->inCategory(category)) {
            EXPECT_EQ(record.level, 'E');
            EXPECT_EQ(record.field("function"), "Kelvra>TaskbarPlaybackControllerWin>enableTaskBarIconMessages");
        }
        EXPECT_EQ(taskbar.taskbarButtonCreatedMessageId(), buttonCreatedMessage());
        // A failed filter only blocks delivery by the system. Calling handleTaskbarMessage
        // directly still builds all three buttons.
        EXPECT_TRUE(announceButton());
        EXPECT_EQ(bar().buttons.size(), 3u);

        // Registered once: asking again does nothing.
        const std::size_t allowedNow = WinStandIn::allowedMessages().size();
        taskbar.enableTaskBarIconMessages();
        EXPECT_EQ(WinStandIn::allowedMessages().size(), allowedNow);
    }
}

// ---- Building the toolbar

TEST_F(TaskbarPlaybackControllerTest, TaskbarButtonCreatedBuildsPreviousPlayNextWithTheirTooltips)
{
    TaskbarPlaybackControllerWin& taskbar = make();
    ASSERT_TRUE(taskbar.isEnabled());

    // Other messages are not the controller's, and make nothing.
    for (const UINT other : {0u, WM_COMMAND, WM_USER, buttonCreatedMessage() + 1, 0xC000u + 0x3FFFu}) {
        if (other == buttonCreatedMessage())
            continue;
        SCOPED_TRACE(other);
        EXPECT_FALSE(taskbar.handleTaskbarMessage(window, other, module));
    }
    WinStandIn::ThumbBar none;
    EXPECT_FALSE(WinStandIn::thumbBar(window, none));

    EXPECT_TRUE(announceButton());

    const WinStandIn::ThumbBar toolbar = bar();
    // Four images for three buttons: index 3 is the one the middle button shows while playing, as
    // in "1:3:Pause".
    EXPECT_EQ(toolbar.images, (std::vector<std::uintptr_t>{111, 112, 113, 114}));
    EXPECT_EQ(toolbar.imageWidth, 16);
    EXPECT_EQ(toolbar.imageHeight, 16);
    EXPECT_EQ(toolbar.imageFlags, ILC_COLOR24);
    EXPECT_EQ(describeButtons(toolbar), (std::vector<std::string>{"0:0:Previous", "1:1:Play", "2:2:Next"}));
    EXPECT_EQ(toolbar.updates, 3) << "the tooltips are set one button at a time";
    EXPECT_FALSE(taskbar.isPlaying());
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0) << "every taskbar interface is released";
    EXPECT_TRUE(events().empty());
}

TEST_F(TaskbarPlaybackControllerTest, ButtonsAreAddedWithImagesOnlyAndGetTheirTooltipsFromTheUpdates)
{
    make();
    WinStandIn::failAlways("ThumbBarUpdateButtons", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_TRUE(announceButton());
    // Every tooltip update fails, so all three buttons stay without text: adding them sets images
    // only.
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:", "1:1:", "2:2:"}));
}

TEST_F(TaskbarPlaybackControllerTest, EveryTaskbarButtonCreatedRebuildsTheToolbarShowingPlayWithTheCurrentTooltips)
{
    TaskbarPlaybackControllerWin& taskbar = make();
    ASSERT_TRUE(announceButton());
    // Playing switches the middle button to image 3 with the pause text.
    arrivePlayState("Playing");
    ASSERT_TRUE(taskbar.isPlaying());
    ASSERT_EQ(middleButton(bar()), "1:3:Pause");
    arriveCommandStrings({{"prev", "Back"}, {"play", "Go"}, {"next", "On"}, {"pause", "Hold"}});
    ASSERT_EQ(middleButton(bar()), "1:3:Hold");

    EXPECT_TRUE(announceButton());

    // A rebuild starts from not playing, so the middle button returns to image 1 with the current
    // play text "Go".
    EXPECT_FALSE(taskbar.isPlaying());
    const WinStandIn::ThumbBar toolbar = bar();
    EXPECT_EQ(describeButtons(toolbar), (std::vector<std::string>{"0:0:Back", "1:1:Go", "2:2:On"}));
    EXPECT_EQ(toolbar.images, (std::vector<std::uintptr_t>{111, 112, 113, 114}));
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(TaskbarPlaybackControllerTest, RebuildWithoutAnyTooltipTextsMakesNoTooltipUpdates)
{
    make();
    ASSERT_TRUE(announceButton());
    // An empty map leaves every button without text.
    arriveCommandStrings({});
    const int updatesBefore = bar().updates;
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:", "1:1:", "2:2:"}));

    EXPECT_TRUE(announceButton());
    // With no texts kept, a rebuild makes no tooltip updates at all.
    EXPECT_EQ(bar().updates, updatesBefore);
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:", "1:1:", "2:2:"}));
}

// ---- Play state

TEST_F(TaskbarPlaybackControllerTest, PlayStateMessagesSwitchTheMiddleButton)
{
    // rejected marks a state text the controller refuses; playing and middle are what must hold
    // after each step.
    struct Step {
        const char* state;
        bool playing;
        const char* middle;
        bool rejected;
    };
    // Only "Playing", "Not Playing" and "Toggle" are accepted, and the match is exact in case and
    // spacing. Toggle flips the kept state, and a repeat of an accepted state still makes one
    // update.
    const Step steps[] = {
        {"Toggle", true, "1:3:Pause", false}, // before any state: playing was false
        {"Toggle", false, "1:1:Play", false},
        {"Playing", true, "1:3:Pause", false},
        {"Playing", true, "1:3:Pause", false},
        {"playing", true, "1:3:Pause", true},
        {"Paused", true, "1:3:Pause", true},
        {"", true, "1:3:Pause", true},
        {"Not Playing", false, "1:1:Play", false},
        {"Not Playing", false, "1:1:Play", false},
        {"NotPlaying", false, "1:1:Play", true},
        {"Toggle", true, "1:3:Pause", false},
    };
    TaskbarPlaybackControllerWin& taskbar = make();
    ASSERT_TRUE(announceButton());
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("\"") + step.state + "\"");
        logs->clear();
        // Counted per step, so an accepted state shows as exactly one update and a rejected one as
        // none.
        const int updatesBefore = bar().updates;

        arrivePlayState(step.state);

        EXPECT_EQ(taskbar.isPlaying(), step.playing);
        const WinStandIn::ThumbBar toolbar = bar();
        EXPECT_EQ(middleButton(toolbar), step.middle);
        EXPECT_EQ(describeButtons(toolbar).front(), "0:0:Previous");
        EXPECT_EQ(describeButtons(toolbar).back(), "2:2:Next");
        EXPECT_EQ(toolbar.updates - updatesBefore, step.rejected ? 0 : 1) << "one update of the middle button";
        EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
        if (step.rejected) {
            const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].event, "badTaskbarIconStateReceived");
            EXPECT_EQ(records[0].level, 'E');
            // The rejected text is logged as given, including the empty string.
            EXPECT_EQ(records[0].field("state"), step.state);
            EXPECT_EQ(records[0].field("function"), "Kelvra>TaskbarPlaybackControllerWin>togglePlaybackControls");
        } else {
            EXPECT_TRUE(events().empty());
        }
    }
}

TEST_F(TaskbarPlaybackControllerTest, StateBeforeTheButtonsExistIsAFailedUpdateAndTheBuildShowsPlay)
{
    TaskbarPlaybackControllerWin& taskbar = make();

    // With no buttons yet, the update is attempted and fails with E_INVALIDARG, but the new state
    // is still kept.
    arrivePlayState("Playing");
    EXPECT_TRUE(taskbar.isPlaying());
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "updateTaskbarIconButtonsFailure");
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].field("errorCode"), std::to_string(E_INVALIDARG));
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);

    ASSERT_TRUE(announceButton());
    // Building the toolbar resets the state, so the kept "Playing" does not survive it.
    EXPECT_FALSE(taskbar.isPlaying());
    EXPECT_EQ(middleButton(bar()), "1:1:Play");
}

// ---- Tooltip texts

TEST_F(TaskbarPlaybackControllerTest, CommandStringsReplaceTheTooltipTextsWhole)
{
    TaskbarPlaybackControllerWin& taskbar = make();

    // Before the buttons exist the texts are only kept.
    arriveCommandStrings({{"prev", QString::fromUtf8("Zurück")}, {"play", "Abspielen"}, {"next", "Weiter"}});
    EXPECT_EQ(taskbar.getCommandStrings(),
              (QVariantMap{{"prev", QString::fromUtf8("Zurück")}, {"play", "Abspielen"}, {"next", "Weiter"}}));
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(announceButton());
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:Zurück", "1:1:Abspielen", "2:2:Weiter"}));

    // The default "Pause" is not merged back.
    arrivePlayState("Playing");
    // The map has no "pause" key, so the middle button shows image 3 with an empty tooltip.
    EXPECT_EQ(middleButton(bar()), "1:3:");

    // New texts update the shown buttons at once, the middle one as it is now.
    arriveCommandStrings({{"prev", "P"}, {"play", "G"}, {"next", "N"}, {"pause", "H"}});
    // The middle button takes the text that matches the current state: playing, so image 3 with
    // "H".
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:P", "1:3:H", "2:2:N"}));

    // A message without "commands" leaves no texts at all.
    arrive("PlaybackCommandStrings_NativePlaybackController", {{"other", "x"}});
    EXPECT_TRUE(taskbar.getCommandStrings().isEmpty());
    // All three tooltips are cleared on the shown buttons, while the middle image stays at 3.
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:", "1:3:", "2:2:"}));
    EXPECT_TRUE(events().empty());
}

TEST_F(TaskbarPlaybackControllerTest, DefaultTooltipTexts)
{
    // The texts a new controller starts with, before any message arrives.
    EXPECT_EQ(make().getCommandStrings(),
              (QVariantMap{{"prev", "Previous"}, {"play", "Play"}, {"next", "Next"}, {"pause", "Pause"}}));
}

// ---- COM and shell failures

TEST_F(TaskbarPlaybackControllerTest, ButtonCreationFailuresAreLoggedAndTheTooltipUpdatesStillTried)
{
    // call is the shell or COM call failed once; hasImages is whether a toolbar record exists
    // afterwards.
    struct Case {
        const char* call;
        std::vector<std::string> events;
        bool hasImages;
    };
    const std::vector<std::string> tooltipFailures{"updateTaskbarPrevIconButtonsFailure",
                                                   "updateTaskbarPlayPauseIconButtonsFailure",
                                                   "updateTaskbarNextIconButtonsFailure"};
    // The expected events: the creation failure first, then each tooltip update failing in button
    // order.
    auto after = [&tooltipFailures](const char* first) {
        std::vector<std::string> all{first};
        all.insert(all.end(), tooltipFailures.begin(), tooltipFailures.end());
        return all;
    };
    const Case cases[] = {
        {"CoCreateInstance", after("createTaskbarIconCoCreateFailure"), false},
        {"ThumbBarSetImageList", after("createTaskbarIconSetImagesFailure"), false},
        {"ThumbBarAddButtons", after("createTaskbarIconButtonsFailure"), true},
    };
    // Injected as given; the first record must carry it back as a signed HRESULT.
    constexpr std::uint32_t failure = 0x80004005u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        controller.reset();
        // A fresh window, so a toolbar left by the previous case cannot count as this one's.
        window = newWindow();
        make();
        logs->clear();
        // Armed after make(), so construction is not affected and the failure lands in the build.
        WinStandIn::failNext(c.call, failure);

        EXPECT_TRUE(announceButton());

        EXPECT_EQ(events(), c.events);
        const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
        // Four records. The first is from createButtons with the injected code; the three tooltip
        // updates then fail with E_INVALIDARG, since no buttons were added.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].field("function"), "Kelvra>TaskbarPlaybackControllerWin>createButtons");
        EXPECT_EQ(records[0].field("errorCode"), std::to_string(static_cast<HRESULT>(failure)));
        for (std::size_t i = 1; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, 'E');
            EXPECT_EQ(records[i].field("errorCode"), std::to_string(E_INVALIDARG));
            EXPECT_EQ(records[i].field("function"),
                      "Kelvra>TaskbarPlaybackControllerWin>setPlaybcakControlCommandStrings");
        }
        WinStandIn::ThumbBar toolbar;
        const bool exists = WinStandIn::thumbBar(window, toolbar);
        // Only a failed ThumbBarAddButtons leaves a toolbar record, because the image list was
        // already set; earlier failures leave none. No case leaves any buttons.
        EXPECT_EQ(exists, c.hasImages);
        EXPECT_TRUE(toolbar.buttons.empty());
        EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
    }
}

TEST_F(TaskbarPlaybackControllerTest, ComThatCannotBeInitialisedIsLoggedAndTheButtonsAreStillMade)
{
    TaskbarPlaybackControllerWin& taskbar = make();
    // COM fails to initialise once with the changed-mode result.
    WinStandIn::failNext("CoInitializeEx", static_cast<std::uint32_t>(RPC_E_CHANGED_MODE_));

    EXPECT_TRUE(announceButton());

    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "taskbarButtonsCoInitializeExFailed");
    EXPECT_EQ(records[0].level, 'W');
    // The thread id is "0", the thread the fixture runs the browser process on.
    EXPECT_EQ(records[0].field("threadId"), "0");
    EXPECT_EQ(records[0].field("result"), std::to_string(RPC_E_CHANGED_MODE_));
    EXPECT_EQ(records[0].field("function"), "Kelvra>TaskbarPlaybackControllerWin>createButtons");
    // The failure is only a warning: the build goes on and makes all three buttons.
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:Previous", "1:1:Play", "2:2:Next"}));
    EXPECT_FALSE(taskbar.isPlaying());
}

// COM is initialised on this thread once per build; the controller gives back exactly what it took.
TEST_F(TaskbarPlaybackControllerTest, DestructionUninitialisesComOnlyWhenTheBuildInitialisedIt)
{
    make();
    ASSERT_TRUE(announceButton());
    controller.reset();
    // S_OK here shows the destructor balanced the build's own initialisation, leaving COM
    // uninitialised on this thread.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "COM was left initialised";
    CoUninitialize();

    // Here the test holds COM itself, and the build could not initialise it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    make();
    WinStandIn::failNext("CoInitializeEx", static_cast<std::uint32_t>(RPC_E_CHANGED_MODE_));
    ASSERT_TRUE(announceButton());
    controller.reset();
    // S_FALSE shows COM is still initialised from the test's call, so the destructor did not
    // uninitialise it. Both successful calls, 594 and 599, need their own CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "COM was given back without being taken";
    CoUninitialize();
    CoUninitialize();
}

TEST_F(TaskbarPlaybackControllerTest, TooltipUpdateFailuresAreLoggedEachAndTheNextUpdateIsStillMade)
{
    // always fails every tooltip update; otherwise only the first update, the Previous button's,
    // fails.
    struct Case {
        const char* name;
        bool always;
        std::vector<std::string> events;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {"the first update fails", false, {"updateTaskbarPrevIconButtonsFailure"}, {"0:0:", "1:1:G", "2:2:N"}},
        {"every update fails",
         true,
         {"updateTaskbarPrevIconButtonsFailure", "updateTaskbarPlayPauseIconButtonsFailure",
          "updateTaskbarNextIconButtonsFailure"},
         {"0:0:", "1:1:", "2:2:"}},
    };
    constexpr std::uint32_t failure = 0x80004005u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        make();
        // A build without tooltips, so that what the update leaves shows.
        arriveCommandStrings({});
        ASSERT_TRUE(announceButton());
        // Cleared after the build, so only the update's records are counted.
        logs->clear();
        if (c.always)
            WinStandIn::failAlways("ThumbBarUpdateButtons", failure);
        else
            WinStandIn::failNext("ThumbBarUpdateButtons", failure);

        arriveCommandStrings({{"prev", "P"}, {"play", "G"}, {"next", "N"}, {"pause", "H"}});
        // Cleared after the arrival, so checking the toolbar below cannot fail.
        WinStandIn::clearFaults();

        EXPECT_EQ(events(), c.events);
        for (const TestSupport::LogEntry& record : logs->inCategory(category)) {
            EXPECT_EQ(record.level, 'E');
            EXPECT_EQ(record.field("errorCode"), std::to_string(static_cast<HRESULT>(failure)));
            EXPECT_EQ(record.field("function"), "Kelvra>TaskbarPlaybackControllerWin>setPlaybcakControlCommandStrings");
        }
        // One failed update leaves only its button empty, as in "0:0:", "1:1:G", "2:2:N". The
        // later updates are still made.
        EXPECT_EQ(describeButtons(bar()), c.buttons);
        EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
    }
}

TEST_F(TaskbarPlaybackControllerTest, TaskbarListThatCannotBeMadeForAnUpdateIsLogged)
{
    constexpr std::uint32_t failure = 0x80040154u; // class not registered
    TaskbarPlaybackControllerWin& taskbar = make();
    ASSERT_TRUE(announceButton());
    logs->clear();

    // Tooltips: nothing is updated, the texts are kept.
    WinStandIn::failNext("CoCreateInstance", failure);
    arriveCommandStrings({{"prev", "P"}, {"play", "G"}, {"next", "N"}, {"pause", "H"}});
    EXPECT_EQ(describeButtons(bar()), (std::vector<std::string>{"0:0:Previous", "1:1:Play", "2:2:Next"}));
    EXPECT_EQ(taskbar.getCommandStrings().value("play").toString(), "G");

    // Play state: the new state is kept though not shown.
    WinStandIn::failNext("CoCreateInstance", failure);
    arrivePlayState("Playing");
    // The state is stored before the failed update, so it reads true while the middle button still
    // shows Play.
    EXPECT_TRUE(taskbar.isPlaying());
    EXPECT_EQ(middleButton(bar()), "1:1:Play");

    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 2u);
    for (const TestSupport::LogEntry& record : records) {
        EXPECT_EQ(record.event, "updateTaskbarIconCreateCoInstanceFailure");
        EXPECT_EQ(record.level, 'E');
        EXPECT_EQ(record.field("errorCode"), std::to_string(static_cast<HRESULT>(failure)));
    }
    EXPECT_EQ(records[0].field("function"), "Kelvra>TaskbarPlaybackControllerWin>setPlaybcakControlCommandStrings");
    EXPECT_EQ(records[1].field("function"), "Kelvra>TaskbarPlaybackControllerWin>togglePlaybackControls");

    // The next state toggles from the kept one.
    arrivePlayState("Toggle");
    // Toggle flips the kept true to false. The update now succeeds and shows the play image with
    // the kept text: "1:1:G".
    EXPECT_FALSE(taskbar.isPlaying());
    EXPECT_EQ(middleButton(bar()), "1:1:G");
}

TEST_F(TaskbarPlaybackControllerTest, MiddleButtonUpdateFailureIsLoggedAndTheStateKept)
{
    constexpr std::uint32_t failure = 0x80004005u;
    TaskbarPlaybackControllerWin& taskbar = make();
    ASSERT_TRUE(announceButton());
    logs->clear();
    // Only the single middle-button update fails.
    WinStandIn::failNext("ThumbBarUpdateButtons", failure);

    arrivePlayState("Playing");

    EXPECT_TRUE(taskbar.isPlaying());
    // The state changes although the middle button did not.
    EXPECT_EQ(middleButton(bar()), "1:1:Play");
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "updateTaskbarIconButtonsFailure");
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].field("errorCode"), std::to_string(static_cast<HRESULT>(failure)));
    EXPECT_EQ(WinStandIn::liveTaskbarLists(), 0);
}

// ---- Media actions and thumbnail clicks

TEST_F(TaskbarPlaybackControllerTest, MediaActionsAndThumbnailClicksQueueTheirCommandForThePage)
{
    // The render end must be connected before anything is queued, or sent() could not read it.
    ASSERT_NO_FATAL_FAILURE(connectRender());
    struct Version {
        const char* name;
        DWORD major;
        DWORD minor;
    };
    // The actions do not depend on the toolbar: the media keys use them on every system.
    for (const Version& version : {Version{"Windows 10", 10, 0}, Version{"Vista", 6, 0}}) {
        SCOPED_TRACE(version.name);
        controller.reset();
        WinStandIn::setReportedVersion(version.major, version.minor, VER_NT_WORKSTATION);
        TaskbarPlaybackControllerWin& taskbar = make();
        logs->clear();

        // Each action queues one command, and they arrive in call order.
        taskbar.NextTrack();
        taskbar.PrevTrack();
        taskbar.StopTrack();
        taskbar.PlayPauseToggle();
        EXPECT_EQ(render.sent(), (std::vector<std::string>{commandMessage("MediaAction_NextTrack"),
                                                           commandMessage("MediaAction_PrevTrack"),
                                                           commandMessage("MediaAction_StopTrack"),
                                                           commandMessage("MediaAction_PlayToggle")}));

        // Thumbnail ids 0, 1 and 2 map to previous, play toggle and next; true means the click was
        // handled.
        EXPECT_TRUE(taskbar.handleThumbButton(0));
        EXPECT_TRUE(taskbar.handleThumbButton(1));
        EXPECT_TRUE(taskbar.handleThumbButton(2));
        EXPECT_EQ(render.sent(), (std::vector<std::string>{commandMessage("MediaAction_PrevTrack"),
                                                           commandMessage("MediaAction_PlayToggle"),
                                                           commandMessage("MediaAction_NextTrack")}));

        // Any other id, negative or large, is declined and sends nothing, as the empty read below
        // confirms.
        for (const int other : {3, -1, 4, 0x1800}) {
            SCOPED_TRACE(other);
            EXPECT_FALSE(taskbar.handleThumbButton(other));
        }
        EXPECT_TRUE(render.sent().empty());
        // No records appear under "TaskbarManager" on either version.
        EXPECT_TRUE(logs->inCategory("TaskbarManager").empty());
    }
}

} // namespace
