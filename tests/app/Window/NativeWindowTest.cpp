// The main window: its class and creation, the placement it opens at, its window procedure (sizing
// limits, the size-driven switch between full and mini player, moves, close to the tray, suspend, media
// keys, taskbar and tray commands), the media-key hook, bringing it to the front, the mini-player
// reports to the page, and the user's window settings kept per customer.
//
// What the window sends to the render process is read at a bare socket that plays the render end of
// the pipe; a marker sent after the code under test shows that everything before it has arrived, so a
// test also sees what was not sent.

#include "app/Window/NativeWindowWin.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/serialization/version.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "app/Window/WindowRects.h"
#include "app/Window/WindowSizeWin.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Queue.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinPipe.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinShell.h"
#include "platform/win/WinThread.h"
#include "platform/win/WinWindow.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "storage/StorageKey.h"
#include "support/CustomerSession.h"
#include "services/MarketplaceSettings.h"
#include "support/MessageLoopPump.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

// The stored settings as another build of the program wrote them: the mini player on top since
// version 1, close to the tray since 2, whether the user has decided about it since 3.
template <unsigned Version> struct StoredForm {
    // Defaults are false, so a field that an archive's version does not carry stays false after
    // loading.
    bool miniAlwaysOnTop = false;
    bool closeToTray = false;
    bool closeToTraySet = false;
    // Each serialize call sets this to the version it was given. storedText resets it before a
    // load and reads it after, so it reports the version the stored archive carries. Being static
    // in a template, each instantiation keeps its own.
    static inline unsigned lastVersion = 0;

    // The same function saves and loads. Fields are taken in a fixed order and cut off by version,
    // so StoredForm<1> writes only miniAlwaysOnTop even when closeToTray is true. A version 1
    // archive loaded into StoredForm<3> leaves the other two flags false.
    template <class Archive> void serialize(Archive& archive, const unsigned int fileVersion)
    {
        lastVersion = fileVersion;
        archive& miniAlwaysOnTop;
        if (fileVersion >= 2)
            archive& closeToTray;
        if (fileVersion >= 3)
            archive& closeToTraySet;
    }
};

} // namespace

// Each instantiation gets its own class version. Its save writes that version into the archive,
// and serialize then sees it as fileVersion. The macro specializes a template in boost's
// namespace, so it stands outside the unnamed one.
BOOST_CLASS_VERSION(StoredForm<1>, 1)
BOOST_CLASS_VERSION(StoredForm<2>, 2)
BOOST_CLASS_VERSION(StoredForm<3>, 3)

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::LocalStorage;
using Kelvra::NativeWindowWin;
using Kelvra::StorageItem;
using Kelvra::StorageKey;
using Kelvra::WindowRect;
using Kelvra::WindowSize;
using Edge = WindowSize::ResizeEdge;

// Bounds each frame read and each pump wait, so a message or storage answer that never comes fails
// the test instead of hanging it.
constexpr auto deadline = 30s;
using TestSupport::pumpFor;
using TestSupport::signIn;
using TestSupport::signOut;
// Name of the message that sent() appends after the code under test. It must differ from every
// name the window sends, or sent() would stop early.
constexpr const char* markerName = "EndOfTestMessages";
// Spelled out, so that a change of the names the program uses shows.
constexpr const char16_t* placementKey = u"SOFTWARE\\Orvane\\Orvane Music\\WindowPos";
// Used both as the registered class name and, in the creation test, as the expected title.
constexpr const char16_t* className = u"Orvane Music";
// The message the tray icon's notifications reach the window procedure with; the procedure test
// sends it with a mouse move and a right-button release.
constexpr UINT trayNotification = 0x8064;
// Topic of the event that the first close publishes; the close tests count it with a
// TopicRecorder.
const std::string trayExceptionTopic = "CustomerInfo.Exception.MinimizeToTrayOnCloseException";

// The limits at 96 DPI with the stand-in's sizing frame (4) and caption (23).
constexpr std::int32_t miniMinWidth = 258;
constexpr std::int32_t miniMinHeight = 281;
// Every expected rectangle of a mode switch and every MINMAXINFO minimum is built from these and
// the mini limits. For example, the mini-to-full case places the left edge at 800 - 791 = 9.
constexpr std::int32_t fullMinWidth = 791;
constexpr std::int32_t fullMinHeight = 500;

// rect() takes left, right, top, bottom, while RECT holds left, top, right, bottom, so RECT{100,
// 50, 1400, 900} becomes rect(100, 1400, 50, 900).
WindowRect rectOf(const RECT& r)
{
    return rect(r.left, r.right, r.top, r.bottom);
}

// The reverse order, for handing a WindowRect to a message as the RECT it points to.
RECT winRect(const WindowRect& r)
{
    return RECT{r.left, r.top, r.right, r.bottom};
}

// Rectangles are compared as this text so that a failing assertion prints all four sides by name.
std::string text(const WindowRect& r)
{
    return "{left " + std::to_string(r.left) + ", right " + std::to_string(r.right) + ", top " + std::to_string(r.top)
        + ", bottom " + std::to_string(r.bottom) + "}";
}

std::string text(const RECT& r)
{
    return text(rectOf(r));
}

// Edges are compared by name with EXPECT_STREQ, so a failure shows Left or Top rather than a
// number.
const char* edgeName(Edge edge)
{
    switch (edge) {
    case WindowSize::Top:
        return "Top";
    case WindowSize::Bottom:
        return "Bottom";
    case WindowSize::Left:
        return "Left";
    case WindowSize::Right:
        return "Right";
    case WindowSize::None:
        return "None";
    }
    // Reached only by a value outside the five named edges.
    return "?";
}

// Primary monitor with the taskbar at the top, so its work area does not start at its origin; a
// taller second monitor to its right.
const std::vector<WinStandIn::Monitor> twoMonitors = {
    {{0, 0, 1920, 1080}, {0, 40, 1920, 1080}, 96},
    {{1920, 0, 3840, 1200}, {1920, 0, 3840, 1160}, 96},
};
const WindowRect primaryWork = rect(0, 1920, 40, 1080);
// The second monitor's work area, which sizing on that monitor must be given even while the
// current rectangle lies on the first.
const WindowRect secondWork = rect(1920, 3840, 0, 1160);

// Each of these builds the text IpcTest::describe gives for one message, so tests compare whole
// messages, name and arguments together.
std::string enabledMessage(bool enabled)
{
    return std::string("\"MiniWindowEnabled_WindowProxy\" [{\"isEnabled\": bool:") + (enabled ? "true" : "false") + "}]";
}

std::string modeMessage(bool mini)
{
    return std::string("\"MiniWindowModeChanged_WindowProxy\" [{\"isMiniMode\": bool:") + (mini ? "true" : "false")
        + "}]";
}

std::string commandMessage(const std::string& action)
{
    return "\"Command_NativeMessageQueue\" [string:\"" + action + "\"]";
}

// The pause request carries one empty dictionary as its argument.
const std::string pauseMessage = "\"pausePlayback\" [{}]";
using Texts = std::vector<std::string>;

// ---- the registry's placement values

std::optional<std::int32_t> placementValue(const char16_t* name)
{
    // Returns nothing when the key cannot be opened or the value is absent, not a DWORD or not
    // four bytes. storedPlacement can then show an absent value as - apart from a stored 0.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, placementKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD data = 0;
    // In and out: the buffer size goes in and the bytes written come back, checked below.
    DWORD size = sizeof data;
    const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    // Closed before the result is judged, so both return paths leave no key open.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return std::nullopt;
    // Cast back to signed, so a stored -80 reads as -80 rather than as a large unsigned value.
    return static_cast<std::int32_t>(data);
}

void storePlacementValue(const char16_t* name, std::int32_t value)
{
    HKEY key = nullptr;
    // A failing ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, placementKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    // A negative coordinate is stored as its two's complement DWORD, which placementValue turns
    // back.
    const DWORD data = static_cast<DWORD>(value);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
}

// Writes only the full player's four sides and the maximized flag; any mini-player values stay as
// they were.
void storeFullPlacement(const WindowRect& full, bool maximized)
{
    storePlacementValue(u"Left", full.left);
    storePlacementValue(u"Right", full.right);
    storePlacementValue(u"Top", full.top);
    storePlacementValue(u"Bottom", full.bottom);
    storePlacementValue(u"Maximized", maximized ? 1 : 0);
}

// The nine values, as text, so that one assertion shows them all.
std::string storedPlacement()
{
    std::string result;
    // Order: full left, right, top, bottom, then the mini player's four, then Maximized. With
    // nothing stored the result is nine dashes separated by spaces.
    for (const char16_t* name : {u"Left", u"Right", u"Top", u"Bottom", u"miniPlayerLeft", u"miniPlayerRight",
                                 u"miniPlayerTop", u"miniPlayerBottom", u"Maximized"}) {
        const std::optional<std::int32_t> value = placementValue(name);
        result += (result.empty() ? "" : " ") + (value ? std::to_string(*value) : std::string("-"));
    }
    return result;
}

std::string placementText(const WindowRect& full, const WindowRect& mini, bool maximized)
{
    std::string result;
    // Same order as storedPlacement. Full rect(110, 1310, 70, 870), mini rect(1500, 1800, 60, 360)
    // and not maximized give 110 1310 70 870 1500 1800 60 360 0.
    for (std::int32_t value :
         {full.left, full.right, full.top, full.bottom, mini.left, mini.right, mini.top, mini.bottom, maximized ? 1 : 0})
        result += (result.empty() ? "" : " ") + std::to_string(value);
    return result;
}

// ---- seams

// Records the calls of the mode-rectangle operations with the edges and work area they were given;
// answers with a fixed rectangle when one is set.
class RecordingSize : public Kelvra::WindowSizeWin {
public:
    explicit RecordingSize(Observer* observer)
        : WindowSizeWin(observer)
    {
    }

    // One call of a mode-rectangle operation: which operation, the rectangle and work area it got,
    // and the two dragged edges.
    struct Call {
        std::string operation;
        WindowRect rect;
        WindowRect workArea;
        Edge horizontal;
        Edge vertical;
    };

    // Records the call, then answers with the fixed rectangle if one is set, else with what the
    // base computes. While no answer is set, the window sizes as usual.
    WindowRect rectForFull(const WindowRect& r, const WindowRect& work, Edge h, Edge v) const override
    {
        calls.push_back({"full", r, work, h, v});
        return answer ? *answer : WindowSizeWin::rectForFull(r, work, h, v);
    }
    WindowRect rectForMini(const WindowRect& r, const WindowRect& work, Edge h, Edge v) const override
    {
        calls.push_back({"mini", r, work, h, v});
        return answer ? *answer : WindowSizeWin::rectForMini(r, work, h, v);
    }
    WindowRect rectForSameMode(const WindowRect& r, const WindowRect& work, Edge h, Edge v) const override
    {
        calls.push_back({"same", r, work, h, v});
        return answer ? *answer : WindowSizeWin::rectForSameMode(r, work, h, v);
    }

    // Mutable because the overridden operations are const.
    mutable std::vector<Call> calls;
    // When set, all three operations return it whatever their input.
    std::optional<WindowRect> answer;
};

// The window with a count of its stores and a record of the storage hooks that ran.
class TestWindow : public NativeWindowWin {
public:
    // Records the hook before running the base, so the base's loading behaviour is unchanged.
    void onLoaded() override
    {
        hooks.push_back("loaded");
        NativeWindowWin::onLoaded();
    }
    void onLoadFailed() override
    {
        hooks.push_back("loadFailed");
        NativeWindowWin::onLoadFailed();
    }
    // Counts stores without calling the base.
    void onStored() override { ++stores; }

    // Swaps the window's size object for a recorder that has the window as its observer; the
    // returned pointer stays valid while the window holds it. Called before open(), the recorder
    // sees initialization too.
    RecordingSize* useRecordingSize()
    {
        auto recording = std::make_unique<RecordingSize>(this);
        RecordingSize* raw = recording.get();
        windowSize = std::move(recording);
        return raw;
    }

    std::vector<std::string> hooks;
    int stores = 0;
};

// Takes each event on the publishing thread.
class TopicRecorder : public Kelvra::Event::Queue {
public:
    // The base gets a slot that does nothing, since push below never hands an event on.
    TopicRecorder()
        : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), 0)
    {
    }
    // Counts on the publishing thread, so the count is current as soon as the publish returns,
    // with no pumping.
    void push(const Kelvra::Event::Arguments&) override
    {
        // Locked because the publishing thread and the test thread may differ.
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
    }
    // Nothing is queued, so there is nothing to flush.
    void flush() override { }
    int count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }

private:
    mutable std::mutex m_mutex;
    int m_count = 0;
};

// Another program's keyboard hook, installed before the window's, so the window's hook runs first
// and this one sees what it passes on.
struct SeenKey {
    DWORD key;
    WPARAM message;
};
// The test clears it before each key, so it holds only what passed the window's hook for that key.
std::vector<SeenKey> g_keysSeenAfterTheWindow;

LRESULT laterHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Records only HC_ACTION calls with a key record. Every call, recorded or not, goes on to the
    // next hook.
    if (code == HC_ACTION && lParam)
        g_keysSeenAfterTheWindow.push_back({reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam)->vkCode, wParam});
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// ---- fixture

class NativeWindowTest : public TestSupport::TempHomeTest {
protected:
    // Windowing and faults are reset before anything is created, and logs are captured, so this
    // test sees only its own log. The process is declared the browser before the router starts,
    // and the raw pipe then connects where the render process would.
    void SetUp() override
    {
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        logs = TestSupport::captureLogs();
        Kelvra::parseProcessType("--type=browser");
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        render = IpcTest::RawPipe::connectTo(
            WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(render.valid());
    }
    void TearDown() override
    {
        // The window is destroyed while the router still runs, then the router stops, then faults
        // and windowing are reset for the next test.
        window.reset();
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        WinStandIn::clearFaults();
        WinStandIn::resetWindowing();
    }

    // Constructs without initializing, so a test can swap in a recorder or arm a fault first.
    void makeWindow() { window = std::make_unique<TestWindow>(); }

    // A window made and initialized; check with ASSERT_NO_FATAL_FAILURE.
    void open()
    {
        // Keeps a window that a test has already made, such as one with a recorder.
        if (!window)
            makeWindow();
        ASSERT_TRUE(window->initialize());
        handle = window->getWindowHandle();
        ASSERT_TRUE(handle);
    }

    // Opened and shown at its rectangle, with what that sent read off.
    void openShown()
    {
        ASSERT_NO_FATAL_FAILURE(open());
        // Placing shows the window and may send reports. sent() and clear() drop them, so the
        // test's assertions see only what the test itself causes.
        window->placeAtCurrentRect();
        sent();
        logs->clear();
    }

    // The window's own size state; tests read it and also set its rectangles and flags directly.
    WindowSize& size() { return *window->getWindowSize(); }

    // Everything sent to the render process since the last call, in order.
    Texts sent()
    {
        // Messages arrive on the pipe in the order sent. Once the marker is read, everything sent
        // before it has been read too, so an empty result proves that nothing was sent.
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), markerName);
        Texts texts;
        for (;;) {
            const std::optional<IpcTest::Bytes> frame = render.readFrame(deadline);
            // A timed-out read fails the test and returns what was read so far.
            if (!frame) {
                ADD_FAILURE() << "the marker did not arrive";
                return texts;
            }
            CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message) {
                ADD_FAILURE() << "a frame that does not decode";
                return texts;
            }
            // The marker ends the read and is not itself reported.
            if (message->GetName().ToString() == markerName)
                return texts;
            texts.push_back(IpcTest::describe(message));
        }
    }

    // Acts on the window while its procedure does not see it, as the system might before a message.
    template <typename Action> void withoutProcedure(Action act)
    {
        // The window procedure finds its object through GWLP_USERDATA. With that zeroed, messages
        // raised by act get only the default handling, so the object's state stays what the test
        // set. The old value is put back afterwards.
        const LONG_PTR self = SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
        act();
        SetWindowLongPtrW(handle, GWLP_USERDATA, self);
    }

    WinStandIn::WindowState state() const
    {
        WinStandIn::WindowState result;
        // On failure the test is marked and a default state is returned.
        EXPECT_TRUE(WinStandIn::windowState(handle, result));
        return result;
    }

    WindowRect screenRect() const
    {
        RECT r{};
        EXPECT_TRUE(GetWindowRect(handle, &r));
        return rectOf(r);
    }

    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        // Synchronous: the procedure has run and its result is returned by the time this returns.
        return SendMessageW(handle, message, wParam, lParam);
    }

    Texts windowEvents() const { return logs->events("NativeWindowWin"); }

    // The notification-area icons of this window (earlier windows of a test may have left theirs).
    std::size_t trayIcons() const
    {
        // Counts only icons owned by this handle, since icons of windows made earlier in the same
        // test may still be listed.
        std::size_t count = 0;
        for (const WinStandIn::NotifyIcon& icon : WinStandIn::notifyIcons())
            count += icon.window == handle ? 1 : 0;
        return count;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    IpcTest::RawPipe render;
    std::unique_ptr<TestWindow> window;
    HWND handle = nullptr;
};

// ---- the window class and the window

TEST_F(NativeWindowTest, InitializeRegistersTheProgramsWindowClass)
{
    ASSERT_NO_FATAL_FAILURE(open());

    WinStandIn::ClassInfo info;
    ASSERT_TRUE(WinStandIn::classInfo(className, info));
    // Every field of the class is checked, so a change to any of them shows here.
    EXPECT_EQ(info.style, 0u);
    EXPECT_EQ(info.classExtra, 0);
    EXPECT_EQ(info.windowExtra, 0);
    EXPECT_EQ(info.iconId, 101u);
    EXPECT_EQ(info.smallIconId, 101u);
    EXPECT_EQ(info.cursorId, 32512u) << "the arrow cursor";
    EXPECT_EQ(info.background, RGB(38, 38, 38));
    EXPECT_FALSE(info.hasMenu);
}

TEST_F(NativeWindowTest, InitializeCreatesAHiddenTopLevelWindowAtTheStoredPlacementAndLogsItsCoordinates)
{
    // The stored full placement, 1300 by 850 at 100, 50, is where the window must be created.
    storeFullPlacement(rect(100, 1400, 50, 900), false);

    ASSERT_NO_FATAL_FAILURE(open());

    const WinStandIn::WindowState created = state();
    EXPECT_EQ(created.className, className);
    EXPECT_EQ(created.title, u"Orvane Music");
    // WS_VISIBLE is masked out so that the style check holds either way; visibility is checked
    // separately below.
    EXPECT_EQ(created.style & ~WS_VISIBLE, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(created.exStyle, 0u);
    EXPECT_EQ(created.parent, nullptr);
    EXPECT_FALSE(created.visible);
    EXPECT_FALSE(IsWindowVisible(handle));
    EXPECT_EQ(text(created.rect), text(rect(100, 1400, 50, 900)));
    // The user data holds the object as a NativeWindowWin pointer, which is how the procedure
    // finds it.
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(static_cast<NativeWindowWin*>(window.get())));

    const std::vector<TestSupport::LogEntry> coords = logs->withEvent("createWindowCoords");
    ASSERT_EQ(coords.size(), 1u);
    EXPECT_EQ(coords[0].level, 'I');
    EXPECT_EQ(coords[0].category, "NativeWindowWin");
    EXPECT_EQ(coords[0].field("windowX"), "100");
    EXPECT_EQ(coords[0].field("windowY"), "50");
    // Width and height derive from the stored sides: 1400 - 100 = 1300 and 900 - 50 = 850.
    EXPECT_EQ(coords[0].field("windowWidth"), "1300");
    EXPECT_EQ(coords[0].field("windowHeight"), "850");
    // The entry names the function it came from: the field exists and is not empty.
    EXPECT_NE(coords[0].field("function"), "<missing>");
    EXPECT_NE(coords[0].field("function"), "");

    // The window set up its tray icon and the media-key hook.
    EXPECT_EQ(WinStandIn::notifyIcons().size(), 1u);
    EXPECT_TRUE(window->getSystemTray().isIconCreated());
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 1);
}

struct CentringCase {
    const char* name;
    std::vector<WinStandIn::Monitor> monitors;
    bool monitorInfoFails;
    std::optional<WindowRect> storedFull; // a placement that does not count
    WindowRect expected;
};

TEST_F(NativeWindowTest, WithoutAValidStoredPlacementTheDefaultSizeIsCentredInTheWorkAreasSize)
{
    // The expected rectangles follow from a default of 1280 by 800 at 96 DPI, seen in the failing
    // case. In a 1920 by 1040 work area the left is (1920 - 1280) / 2 = 320 and the top (1040 -
    // 800) / 2 = 120. The taskbar and negative-origin cases give the same 320, 120, so the window
    // is centred in the work area's size and not shifted by its origin.
    const CentringCase cases[] = {
        {"96 dpi", {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}}, false, std::nullopt, rect(320, 1600, 120, 920)},
        // Scaled by 1.5: the default size is 1920 x 1200.
        {"144 dpi", {{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 144}}, false, std::nullopt, rect(480, 2400, 180, 1380)},
        // Half of 1 is 0; half of -161 is -80 (toward zero, not -81).
        {"odd differences at 144 dpi", {{{0, 0, 1921, 1080}, {0, 0, 1921, 1039}, 144}}, false, std::nullopt,
         rect(0, 1920, -80, 1120)},
        {"work area below a taskbar at the top", twoMonitors, false, std::nullopt, rect(320, 1600, 120, 920)},
        {"monitor left of the origin", {{{-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}, 96}}, false, std::nullopt,
         rect(320, 1600, 120, 920)},
        {"monitor information fails", {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}}, true, std::nullopt,
         rect(0, 1280, 0, 800)},
        {"stored placement narrower than the minimum", {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}}, false,
         rect(0, 790, 0, 600), rect(320, 1600, 120, 920)},
    };
    // Each case is its own start: the window is destroyed and windowing reset before the case's
    // placement and monitors are set.
    for (const CentringCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case as a fresh start of the program's window system and placement store.
        window.reset();
        WinStandIn::resetWindowing();
        if (c.storedFull)
            storeFullPlacement(*c.storedFull, false);
        WinStandIn::setMonitors(c.monitors);
        WinStandIn::setMonitorInfoFails(c.monitorInfoFails);
        logs->clear();

        ASSERT_NO_FATAL_FAILURE(open());

        EXPECT_EQ(text(state().rect), text(c.expected));
        EXPECT_EQ(text(size().fullRect), text(c.expected));
        bool reported = false;
        // The fallback is reported only as an INFO line of this category, found by its text.
        for (const TestSupport::LogEntry& entry : logs->entries())
            reported |= entry.line.find("INFO in NativeWindowWin") != std::string::npos
                && entry.line.find("Could not get monitor data, using default x, y, width, and height")
                    != std::string::npos;
        EXPECT_EQ(reported, c.monitorInfoFails);

        // Remove the placement a case stored, for the next one.
        HKEY key = nullptr;
        // Only the full-player values and Maximized are deleted, as only those were stored.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, placementKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
            for (const char16_t* name : {u"Left", u"Right", u"Top", u"Bottom", u"Maximized"})
                RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
    }
}

TEST_F(NativeWindowTest, AWindowClassThatCannotBeRegisteredFailsInitializeBeforeAnythingIsCreated)
{
    struct Case {
        const char* name;
        bool classAlreadyRegistered;
    };
    // A class of the same name that already exists counts as a failure, as does a registration the
    // system refuses.
    for (const Case& c : {Case{"registration fails", false}, Case{"the class exists already", true}}) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        if (c.classAlreadyRegistered) {
            WNDCLASSEXW other{};
            other.cbSize = sizeof other;
            other.lpfnWndProc = &DefWindowProcW;
            other.lpszClassName = className;
            // A class of the same name with the default procedure, registered before the window
            // tries.
            ASSERT_NE(RegisterClassExW(&other), 0);
        } else {
            WinStandIn::failNext("RegisterClassExW", ERROR_NOT_ENOUGH_MEMORY);
        }
        makeWindow();

        // Both failures end initialize before any window, tray icon or keyboard hook exists.
        EXPECT_FALSE(window->initialize());

        EXPECT_EQ(window->getWindowHandle(), nullptr);
        EXPECT_TRUE(WinStandIn::windows().empty());
        EXPECT_TRUE(WinStandIn::notifyIcons().empty());
        EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 0);
    }
}

TEST_F(NativeWindowTest, AWindowThatCannotBeCreatedIsLoggedAndTheRestGoesOn)
{
    // Window creation fails once with ERROR_NOT_ENOUGH_MEMORY, whose value the log's error field
    // must show as 8.
    WinStandIn::failNext("CreateWindowExW", ERROR_NOT_ENOUGH_MEMORY);
    makeWindow();

    // Initialize still succeeds and the hook is still installed; a failed creation is only logged.
    EXPECT_TRUE(window->initialize());

    EXPECT_EQ(window->getWindowHandle(), nullptr);
    const std::vector<TestSupport::LogEntry> failures = logs->withEvent("failureCreatingNativeWindow");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 'E');
    EXPECT_EQ(failures[0].category, "NativeWindowWin");
    EXPECT_EQ(failures[0].field("error"), "8");
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 1);
}

TEST_F(NativeWindowTest, AKeyboardHookThatCannotBeInstalledIsLoggedAndInitializeStillSucceeds)
{
    // Hook installation fails with ERROR_HOOK_NEEDS_HMOD, logged as its value 1428, while the
    // window and tray icon still come up.
    WinStandIn::failNext("SetWindowsHookExW", ERROR_HOOK_NEEDS_HMOD);

    ASSERT_NO_FATAL_FAILURE(open());

    const std::vector<TestSupport::LogEntry> failures = logs->withEvent("UnableToHookKeyInput");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 'E');
    EXPECT_EQ(failures[0].category, "NativeWindowWin");
    EXPECT_EQ(failures[0].field("error"), "1428");
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 0);
    EXPECT_TRUE(IsWindow(handle));
    EXPECT_TRUE(window->getSystemTray().isIconCreated());
}

// ---- the window procedure

TEST_F(NativeWindowTest, AWindowOfTheClassWithoutItsObjectGetsTheDefaultHandlingOfEveryMessage)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    // A second window of the same class made directly, so no object is attached to it.
    HWND bare = CreateWindowExW(0, className, u"bare", WS_OVERLAPPEDWINDOW, 10, 10, 900, 600, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(bare);
    ASSERT_EQ(GetWindowLongPtrW(bare, GWLP_USERDATA), 0);

    MINMAXINFO info{};
    // Preset to 7 so that any write by the procedure would show.
    info.ptMaxSize = {7, 7};
    info.ptMinTrackSize = {7, 7};
    EXPECT_EQ(SendMessageW(bare, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)), 0);
    EXPECT_EQ(info.ptMaxSize.x, 7);
    EXPECT_EQ(info.ptMinTrackSize.x, 7);
    // A media-key message, a suspend and a close follow. None of them may send a message, raise
    // the tray question or log.
    SendMessageW(bare, WM_USER, 0xB3, 0);
    SendMessageW(bare, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageW(bare, WM_CLOSE, 0, 0);

    EXPECT_FALSE(IsWindow(bare)) << "the default handling of WM_CLOSE destroys the window";
    EXPECT_EQ(sent(), Texts{});
    EXPECT_FALSE(CustomerInfo::hasException("MinimizeToTrayOnCloseException"));
    EXPECT_TRUE(IsWindow(handle));
    EXPECT_EQ(windowEvents(), Texts{});
}

TEST_F(NativeWindowTest, MinMaxInfoLimitsTheMaximumToTheWorkAreaOfTheCurrentRectAndTheMinimumToTheMode)
{
    struct Case {
        const char* name;
        bool miniEnabled;
        bool monitorInfoFails;
        POINT maxSize;
        POINT maxPosition;
        POINT maxTrack;
        POINT minTrack;
    };
    // Untouched values start at 7 / 8 / 9, as the system would have put its own there.
    const Case cases[] = {
        {"full minimum", false, false, {1920, 1160}, {0, 0}, {1920, 1160}, {fullMinWidth, fullMinHeight}},
        {"mini minimum", true, false, {1920, 1160}, {0, 0}, {1920, 1160}, {miniMinWidth, miniMinHeight}},
        {"no monitor data: maxima left to the system", false, true, {7, 7}, {8, 8}, {9, 9},
         {fullMinWidth, fullMinHeight}},
        {"no monitor data, mini", true, true, {7, 7}, {8, 8}, {9, 9}, {miniMinWidth, miniMinHeight}},
    };
    // Two monitors show that the maxima come from the current rectangle's monitor. That is the
    // second monitor, whose work area is 3840 - 1920 = 1920 wide and 1160 high and starts at its
    // monitor's origin, hence a maximum position of 0, 0.
    WinStandIn::setMonitors(twoMonitors);
    ASSERT_NO_FATAL_FAILURE(open());
    // The current rectangle lies on the second monitor, the window itself on the first.
    size().fullRect = rect(2000, 3200, 100, 950);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Enabling or disabling the mini size picks which minimum the procedure reports.
        if (c.miniEnabled)
            window->enableMiniSize();
        else
            window->disableMiniSize();
        WinStandIn::setMonitorInfoFails(c.monitorInfoFails);
        MINMAXINFO info{};
        info.ptMaxSize = {7, 7};
        info.ptMaxPosition = {8, 8};
        info.ptMaxTrackSize = {9, 9};
        // The minimum is written in every case, so its preset of 1 must always change.
        info.ptMinTrackSize = {1, 1};

        EXPECT_EQ(send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)), 0);

        EXPECT_EQ(info.ptMaxSize.x, c.maxSize.x);
        EXPECT_EQ(info.ptMaxSize.y, c.maxSize.y);
        EXPECT_EQ(info.ptMaxPosition.x, c.maxPosition.x);
        EXPECT_EQ(info.ptMaxPosition.y, c.maxPosition.y);
        EXPECT_EQ(info.ptMaxTrackSize.x, c.maxTrack.x);
        EXPECT_EQ(info.ptMaxTrackSize.y, c.maxTrack.y);
        EXPECT_EQ(info.ptMinTrackSize.x, c.minTrack.x);
        EXPECT_EQ(info.ptMinTrackSize.y, c.minTrack.y);
        // Monitor information is restored for the next case.
        WinStandIn::setMonitorInfoFails(false);
    }
}

TEST_F(NativeWindowTest, SizingPassesTheDraggedEdgesAndItsMonitorsWorkAreaAndWritesTheCurrentRectBack)
{
    struct Case {
        WPARAM side;
        Edge horizontal;
        Edge vertical;
    };
    // Each WMSZ value maps to the horizontal and vertical edge it drags. The values 0, 9 and
    // 0x1234 lie outside the eight sides and map to no edge.
    const Case cases[] = {
        {WMSZ_LEFT, WindowSize::Left, WindowSize::None},
        {WMSZ_RIGHT, WindowSize::Right, WindowSize::None},
        {WMSZ_TOP, WindowSize::None, WindowSize::Top},
        {WMSZ_TOPLEFT, WindowSize::Left, WindowSize::Top},
        {WMSZ_TOPRIGHT, WindowSize::Right, WindowSize::Top},
        {WMSZ_BOTTOM, WindowSize::None, WindowSize::Bottom},
        {WMSZ_BOTTOMLEFT, WindowSize::Left, WindowSize::Bottom},
        {WMSZ_BOTTOMRIGHT, WindowSize::Right, WindowSize::Bottom},
        {0, WindowSize::None, WindowSize::None},
        {9, WindowSize::None, WindowSize::None},
        {0x1234, WindowSize::None, WindowSize::None},
    };
    WinStandIn::setMonitors(twoMonitors);
    makeWindow();
    // The recorder goes in before the window opens, so every sizing call passes through it.
    RecordingSize* recording = window->useRecordingSize();
    ASSERT_NO_FATAL_FAILURE(openShown());
    // Dragged on the second monitor, while the current rectangle is on the first.
    const WindowRect dragged = rect(2000, 3200, 100, 950);
    const WindowRect answer = rect(2010, 3210, 110, 960);
    // A fixed answer 10 pixels off the dragged rectangle shows that the procedure writes the
    // answer back and not the dragged rectangle.
    recording->answer = answer;
    for (const Case& c : cases) {
        SCOPED_TRACE("WM_SIZING side " + std::to_string(c.side));
        // Each case starts with no calls recorded, so exactly one call per WM_SIZING is required.
        recording->calls.clear();
        RECT moving = winRect(dragged);

        EXPECT_EQ(send(WM_SIZING, c.side, reinterpret_cast<LPARAM>(&moving)), 0);

        ASSERT_EQ(recording->calls.size(), 1u);
        const RecordingSize::Call& call = recording->calls[0];
        // Sizing within one mode goes to the same-mode operation.
        EXPECT_EQ(call.operation, "same");
        EXPECT_STREQ(edgeName(call.horizontal), edgeName(c.horizontal));
        EXPECT_STREQ(edgeName(call.vertical), edgeName(c.vertical));
        EXPECT_EQ(text(call.rect), text(dragged));
        EXPECT_EQ(text(call.workArea), text(secondWork));
        EXPECT_EQ(text(moving), text(answer)) << "the current rectangle is written back";
        EXPECT_EQ(text(size().currentRect()), text(answer));
    }

    // Without a current rectangle the dragged one stays as the user drags it.
    size().fullRect = WindowRect();
    recording->answer = rect(0, 100, 0, 100); // refused in full mode
    RECT moving = winRect(dragged);
    send(WM_SIZING, WMSZ_RIGHT, reinterpret_cast<LPARAM>(&moving));
    EXPECT_EQ(text(moving), text(dragged));
}

TEST_F(NativeWindowTest, SizingAcrossTheFullMinimumSwitchesToTheMiniPlayerAndReportsIt)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    // Enabling sends its own report, which the next sent() drops, so only the switch is checked.
    window->enableMiniSize();
    sent();
    const WindowRect full = size().fullRect;
    // The bottom edge dragged up until the window is 400 high.
    RECT moving = RECT{full.left, full.top, full.right, full.top + 400};

    // 400 is below the full minimum height of 500, so the full player refuses it and the window
    // switches to the mini player.
    send(WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<LPARAM>(&moving));

    EXPECT_TRUE(size().isMiniMode);
    EXPECT_EQ(sent(), Texts{modeMessage(true)});
    // The mini minimum, keeping the bottom edge the user holds.
    EXPECT_EQ(text(moving), text(rect(full.left, full.left + miniMinWidth, full.top + 400 - miniMinHeight, full.top + 400)));
    // The mini rectangle is the one written back. With the full top at 120, for example, the mini
    // player spans 239 to 520, since 120 + 400 - 281 = 239.
    EXPECT_EQ(text(moving), text(size().miniRect));
}

TEST_F(NativeWindowTest, SizeMinimizedChangesNothingWhileOtherSizesStoreTheWindowsRect)
{
    struct Case {
        const char* name;
        WPARAM type;
        bool stored;
    };
    // A minimized size stores nothing, while a restored one stores the window's rectangle as the
    // full one.
    for (const Case& c : {Case{"minimized", SIZE_MINIMIZED, false}, Case{"restored", SIZE_RESTORED, true}}) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        ASSERT_NO_FATAL_FAILURE(openShown());
        const WindowRect before = size().fullRect;
        const WindowRect moved = rect(200, 1200, 150, 850);
        // Moved without the procedure seeing it, so only the WM_SIZE below can store the new
        // rectangle.
        withoutProcedure([&] { SetWindowPos(handle, nullptr, 200, 150, 1000, 700, SWP_NOZORDER); });
        ASSERT_EQ(text(screenRect()), text(moved));

        EXPECT_EQ(send(WM_SIZE, c.type, 0), 0);

        EXPECT_EQ(text(size().fullRect), text(c.stored ? moved : before));
        EXPECT_FALSE(size().isMiniMode);
        EXPECT_EQ(text(screenRect()), text(moved)) << "the window is not placed anew";
        EXPECT_EQ(sent(), Texts{});
    }
}

TEST_F(NativeWindowTest, MaximizingTheMiniPlayerSwitchesToTheFullPlayerFirst)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    window->enableMiniSize();
    // Always on top is set so that leaving the mini player can be seen to drop it.
    window->setMiniAlwaysOnTop(true);
    window->showMiniSize();
    ASSERT_TRUE(state().topmost);
    sent();
    const WindowRect normalFull = size().fullRect;

    // Maximizing goes through the procedure, which leaves the mini player before the window is
    // maximized.
    ShowWindow(handle, SW_MAXIMIZE);

    EXPECT_FALSE(size().isMiniMode);
    EXPECT_EQ(sent(), Texts{modeMessage(false)});
    EXPECT_FALSE(state().topmost);
    // The full player's rectangle stays the normal one; the maximized state is kept beside it.
    EXPECT_EQ(text(size().fullRect), text(normalFull));
    EXPECT_TRUE(size().isMaximized);
    EXPECT_TRUE(state().maximized);
}

struct RefusedSizeCase {
    const char* name;
    bool startInMini;
    WindowRect target;
    bool endsInMini;
    WindowRect placed;
};

TEST_F(NativeWindowTest, ASizeTheModeRefusesIsResolvedByTheModeSwitchAndTheWindowIsPlacedAtTheResult)
{
    // Both targets lie outside the starting mode's limits. At 600 by 400, below the full minimum
    // of 791 by 500, the result is a mini player from 100 to 358 and 100 to 381. At 700 by 700,
    // too large for the mini player, the result is a full player from 800 - 791 = 9 to 800 and
    // from 100 to 600.
    const RefusedSizeCase cases[] = {
        // Too small for the full player: the mini minimum at the same top left corner.
        {"full to mini", false, rect(100, 700, 100, 500), true, rect(100, 100 + miniMinWidth, 100, 100 + miniMinHeight)},
        // Too large for the mini player: the full minimum, keeping the right edge.
        {"mini to full", true, rect(100, 800, 100, 800), false, rect(800 - fullMinWidth, 800, 100, 100 + fullMinHeight)},
    };
    for (const RefusedSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        WinStandIn::setMonitors(twoMonitors); // the placement goes through workspace coordinates
        ASSERT_NO_FATAL_FAILURE(openShown());
        window->enableMiniSize();
        if (c.startInMini)
            window->showMiniSize();
        sent();

        // Set through the procedure, which receives the refused size and switches the mode.
        SetWindowPos(handle, nullptr, c.target.left, c.target.top, c.target.width(), c.target.height(), SWP_NOZORDER);

        EXPECT_EQ(size().isMiniMode, c.endsInMini);
        EXPECT_EQ(sent(), Texts{modeMessage(c.endsInMini)});
        EXPECT_EQ(text(size().currentRect()), text(c.placed));
        EXPECT_EQ(text(screenRect()), text(c.placed));
        EXPECT_TRUE(size().resizeArmed) << "armed again after the refused size";
        EXPECT_FALSE(state().maximized);
    }
}

// presetMaximized shows whether a move overwrites the maximized state; expectStored says whether
// the moved rectangle becomes the current one.
struct MoveCase {
    const char* name;
    bool miniMode;
    bool maximize;
    bool placementUnreadable;
    bool presetMaximized;
    bool expectMaximized;
    bool expectStored;
};

TEST_F(NativeWindowTest, MovesTrackTheMaximizedStateInFullModeAndStoreTheRectUnlessMaximized)
{
    // In full mode the flag follows the window, while in mini mode it keeps its preset. A failed
    // placement read counts as not maximized, so the rectangle is stored.
    const MoveCase cases[] = {
        {"full, normal", false, false, false, true, false, true},
        {"full, maximized", false, true, false, false, true, false},
        {"mini: the maximized state is left as it was", true, false, false, true, true, true},
        {"full, placement unreadable", false, false, true, true, false, true},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        ASSERT_NO_FATAL_FAILURE(openShown());
        if (c.miniMode) {
            window->enableMiniSize();
            window->showMiniSize();
        }
        const WindowRect before = size().currentRect();
        const WindowRect target = c.miniMode ? rect(300, 600, 200, 500) : rect(200, 1200, 150, 850);
        // Moved or maximized unseen, so the WM_MOVE below is the only message the object handles.
        withoutProcedure([&] {
            if (c.maximize)
                ShowWindow(handle, SW_MAXIMIZE);
            else
                SetWindowPos(handle, nullptr, target.left, target.top, target.width(), target.height(), SWP_NOZORDER);
        });
        // Preset after the move, so the case shows whether WM_MOVE overwrites it.
        size().isMaximized = c.presetMaximized;
        // The failure is logged with its code, the value of ERROR_INVALID_WINDOW_HANDLE, 1400.
        if (c.placementUnreadable)
            WinStandIn::failNext("GetWindowPlacement", ERROR_INVALID_WINDOW_HANDLE);
        logs->clear();

        EXPECT_EQ(send(WM_MOVE, 0, 0), 0);

        EXPECT_EQ(size().isMaximized, c.expectMaximized);
        // A maximized full player keeps the rectangle it had, as the stored one is the normal
        // size.
        EXPECT_EQ(text(size().currentRect()), text(c.expectStored ? target : before));
        const std::vector<TestSupport::LogEntry> errors = logs->withEvent("errorGettingWindowMaximizedState");
        ASSERT_EQ(errors.size(), c.placementUnreadable ? 1u : 0u);
        if (c.placementUnreadable) {
            EXPECT_EQ(errors[0].level, 'E');
            EXPECT_EQ(errors[0].category, "NativeWindowWin");
            EXPECT_EQ(errors[0].field("error"), "1400");
        }
    }
}

TEST_F(NativeWindowTest, PlacingAtTheCurrentRectMaximizesOnlyAMaximizedFullPlayer)
{
    struct Case {
        const char* name;
        bool mini;
        bool maximized;
        bool expectMaximized;
    };
    // The maximized flag is kept in mini mode, but only a full player is maximized on placing.
    const Case cases[] = {
        {"full", false, false, false},
        {"full, maximized", false, true, true},
        {"mini", true, false, false},
        {"mini, maximized flag kept from full mode", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        WinStandIn::setMonitors(twoMonitors);
        ASSERT_NO_FATAL_FAILURE(open());
        if (c.mini)
            window->enableMiniSize(); // the mini player's size is within the tracking limits
        // The mode and both rectangles are set directly, so placing alone decides where the window
        // goes.
        size().isMiniMode = c.mini;
        size().fullRect = rect(100, 1300, 140, 940);
        size().miniRect = rect(500, 800, 300, 600);
        size().isMaximized = c.maximized;

        window->placeAtCurrentRect();

        EXPECT_TRUE(IsWindowVisible(handle));
        EXPECT_EQ(state().maximized, c.expectMaximized);
        if (!c.expectMaximized) {
            EXPECT_EQ(text(screenRect()), text(c.mini ? rect(500, 800, 300, 600) : rect(100, 1300, 140, 940)));
        } else {
            // A maximized window keeps the full rectangle as its normal one.
            EXPECT_EQ(text(state().normalRect), text(rect(100, 1300, 140, 940)));
        }
    }
}

TEST_F(NativeWindowTest, OtherMessagesOfTheProcedure)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    // The program creates the marketplace settings, which send their value, before any window; the
    // tray menu reads its labels from them.
    Kelvra::MarketplaceSettings::instance();
    // Drops the settings' message so the final check sees only what the procedure sends.
    sent();

    // Focus before any browser exists: nothing is posted.
    EXPECT_EQ(send(WM_SETFOCUS, 0, 0), 0);
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 0);
    EXPECT_EQ(send(WM_ERASEBKGND, 0, 0), 0);

    // A press on the frame arms the size-driven switch.
    size().resizeArmed = false;
    send(WM_NCLBUTTONDOWN, 0, 0);
    EXPECT_TRUE(size().resizeArmed);

    // The tray icon's notifications are the tray's: a right click shows its menu.
    EXPECT_EQ(send(trayNotification, 0, WM_MOUSEMOVE), 0);
    EXPECT_TRUE(WinStandIn::shownMenus().empty());
    // A right-button release is handled and answered nonzero, whereas the mouse move showed no
    // menu.
    EXPECT_NE(send(trayNotification, 0, WM_RBUTTONUP), 0);
    EXPECT_EQ(WinStandIn::shownMenus().size(), 1u);

    EXPECT_EQ(sent(), Texts{});
}

TEST_F(NativeWindowTest, CommandsGoToTheTrayFirstThenToTheThumbnailButtons)
{
    struct Case {
        const char* name;
        WPARAM wParam;
        Texts expected;
    };
    // A thumbnail button click carries THBN_CLICKED in the high word and the button's index in the
    // low word.
    const auto thumb = [](WPARAM id) { return (static_cast<WPARAM>(THBN_CLICKED) << 16) | id; };
    // Indices 0 to 2 are previous, play and next. Any other index, or a command nobody handles,
    // sends nothing.
    const Case cases[] = {
        {"previous button", thumb(0), {commandMessage("MediaAction_PrevTrack")}},
        {"play button", thumb(1), {commandMessage("MediaAction_PlayToggle")}},
        {"next button", thumb(2), {commandMessage("MediaAction_NextTrack")}},
        {"unknown button", thumb(3), {}},
        {"a command of no one", 1234, {}},
    };
    ASSERT_NO_FATAL_FAILURE(openShown());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(WM_COMMAND, c.wParam, 0), 0);
        EXPECT_EQ(sent(), c.expected);
    }
    // None of these commands touched the tray.
    EXPECT_FALSE(window->getSystemTray().hiddenToTray());

    // The tray's own command hides the window into the tray.
    send(WM_COMMAND, Kelvra::SystemTray::minimizeToTrayCommand, 0);
    EXPECT_TRUE(window->getSystemTray().hiddenToTray());
    EXPECT_FALSE(IsWindowVisible(handle));
}

// ---- closing

TEST_F(NativeWindowTest, FirstCloseWithATrayIconRaisesTheTrayQuestionOnceAndKeepsTheWindowOpen)
{
    // Counts the tray question events; the connection is held for the whole test.
    const auto recorder = boost::make_shared<TopicRecorder>();
    const auto connection = Kelvra::Event::subscribe(trayExceptionTopic, recorder);
    ASSERT_NO_FATAL_FAILURE(openShown());
    ASSERT_FALSE(CustomerInfo::hasException("MinimizeToTrayOnCloseException"));

    // With a tray icon and no decision, the first close asks instead of closing: the window stays
    // shown and the decision is marked as made.
    EXPECT_EQ(send(WM_CLOSE, 0, 0), 0);

    EXPECT_TRUE(IsWindow(handle));
    EXPECT_TRUE(IsWindowVisible(handle));
    EXPECT_FALSE(window->getSystemTray().hiddenToTray());
    EXPECT_TRUE(CustomerInfo::hasException("MinimizeToTrayOnCloseException"));
    EXPECT_EQ(recorder->count(), 1);
    EXPECT_TRUE(window->getCloseToTraySet());
    EXPECT_EQ(windowEvents(), Texts{"closeMinimizeToTrayException"});

    // The user chose the tray: this close and the next hide the window there; no second question.
    window->setCloseToTray(true);
    for (int close = 0; close < 2; ++close) {
        SCOPED_TRACE(close);
        // Each close starts from a shown full player out of the tray, so each can hide it again.
        window->restoreFullSize();
        window->getSystemTray().restoreWindowFromTray();
        EXPECT_EQ(send(WM_CLOSE, 0, 0), 0);
        EXPECT_TRUE(IsWindow(handle));
        EXPECT_TRUE(window->getSystemTray().hiddenToTray());
        EXPECT_FALSE(IsWindowVisible(handle));
    }
    // Still one question: once closeToTraySet is true, closes follow closeToTray.
    EXPECT_EQ(recorder->count(), 1);
    EXPECT_EQ(WinStandIn::notifyIcons().size(), 1u);
    EXPECT_EQ(windowEvents(), (Texts{"closeMinimizeToTrayException", "closeToTray", "closeToTray"}));
}

struct CloseCase {
    const char* name;
    bool trayIconFails;
    std::optional<bool> closeToTray; // the user's decision, none when undecided
    Texts outcomes;                  // of successive closes: "question", "tray" or "quit"
};

TEST_F(NativeWindowTest, CloseAsksOnceThenFollowsCloseToTrayAndWithoutATrayIconAlwaysQuits)
{
    // Without a tray icon every close quits, whatever the decision. With one, an undecided user is
    // asked once and the next close quits.
    const CloseCase cases[] = {
        {"tray icon, undecided", false, std::nullopt, {"question", "quit"}},
        {"tray icon, close to tray", false, true, {"tray", "tray"}},
        {"tray icon, quit on close", false, false, {"quit"}},
        {"no tray icon, undecided", true, std::nullopt, {"quit"}},
        {"no tray icon, close to tray", true, true, {"quit"}},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        WinStandIn::resetWindowing();
        // Creating the tray icon fails once, so the window comes up without one.
        if (c.trayIconFails)
            WinStandIn::failNext("Shell_NotifyIconW", ERROR_ACCESS_DENIED);
        ASSERT_NO_FATAL_FAILURE(openShown());
        ASSERT_EQ(window->getSystemTray().isIconCreated(), !c.trayIconFails);
        ASSERT_EQ(trayIcons(), c.trayIconFails ? 0u : 1u);
        if (c.closeToTray)
            window->setCloseToTray(*c.closeToTray);
        // Rectangles are set before closing so that a quitting close can be seen to store them.
        size().fullRect = rect(110, 1310, 70, 870);
        size().miniRect = rect(1500, 1800, 60, 360);

        for (std::size_t close = 0; close < c.outcomes.size(); ++close) {
            const std::string& outcome = c.outcomes[close];
            SCOPED_TRACE(outcome);
            logs->clear();
            // Brought back from the tray before each close, since in the tray cases the previous
            // close hid it.
            window->getSystemTray().restoreWindowFromTray();

            send(WM_CLOSE, 0, 0);

            if (outcome == "question") {
                EXPECT_TRUE(IsWindow(handle));
                EXPECT_TRUE(IsWindowVisible(handle));
                EXPECT_TRUE(CustomerInfo::hasException("MinimizeToTrayOnCloseException"));
                EXPECT_EQ(windowEvents(), Texts{"closeMinimizeToTrayException"});
            } else if (outcome == "tray") {
                EXPECT_TRUE(IsWindow(handle));
                EXPECT_TRUE(window->getSystemTray().hiddenToTray());
                EXPECT_EQ(windowEvents(), Texts{"closeToTray"});
            } else {
                EXPECT_FALSE(IsWindow(handle));
                EXPECT_EQ(trayIcons(), 0u);
                EXPECT_EQ(windowEvents(), (Texts{"closeQuitApplication", "WindowDestroyEvent"}));
                // A quit stores both rectangles and a Maximized of 0.
                EXPECT_EQ(storedPlacement(), placementText(rect(110, 1310, 70, 870), rect(1500, 1800, 60, 360), false));
            }
        }
        if (c.outcomes.front() != "question") {
            EXPECT_FALSE(CustomerInfo::hasException("MinimizeToTrayOnCloseException")) << "no question was raised";
        }
        // The placement store is per user: clear it for the next case.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, placementKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
            for (const char16_t* name : {u"Left", u"Right", u"Top", u"Bottom", u"miniPlayerLeft", u"miniPlayerRight",
                                         u"miniPlayerTop", u"miniPlayerBottom", u"Maximized"})
                RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
        // CustomerInfo keeps the question past the window, so it is cleared for the next case.
        CustomerInfo::clearException("MinimizeToTrayOnCloseException");
    }
}

TEST_F(NativeWindowTest, HideAndCloseAndQuitSaveThePlacement)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    size().fullRect = rect(100, 1400, 50, 900);
    size().miniRect = rect(1500, 1800, 60, 360);
    // Maximized is set so that the stored Maximized value can be seen to be 1 after hiding.
    size().isMaximized = true;

    // Hiding keeps the window but saves the whole placement.
    EXPECT_TRUE(window->hide());

    EXPECT_FALSE(IsWindowVisible(handle));
    EXPECT_TRUE(IsWindow(handle));
    EXPECT_EQ(storedPlacement(), placementText(rect(100, 1400, 50, 900), rect(1500, 1800, 60, 360), true));

    size().fullRect = rect(120, 1420, 70, 920);
    size().isMaximized = false;
    // Quitting directly, not through WM_CLOSE, logs only the destroy event and saves the placement
    // again with the changed rectangle and flag.
    window->closeAndQuit();

    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(storedPlacement(), placementText(rect(120, 1420, 70, 920), rect(1500, 1800, 60, 360), false));
    EXPECT_EQ(windowEvents(), Texts{"WindowDestroyEvent"});
}

// ---- suspend and media keys

TEST_F(NativeWindowTest, EverySuspendAsksThePageToPausePlayback)
{
    ASSERT_NO_FATAL_FAILURE(openShown());

    // Only PBT_APMSUSPEND asks for a pause, and the two resume notifications send nothing, so two
    // suspends give two pauses.
    send(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    send(WM_POWERBROADCAST, 7, 0);  // resume from suspend
    send(WM_POWERBROADCAST, 18, 0); // resume automatic
    send(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);

    EXPECT_EQ(sent(), (Texts{pauseMessage, pauseMessage}));
}

TEST_F(NativeWindowTest, MediaKeyMessagesBecomeCommandsOfTheNativeMessageQueue)
{
    struct Case {
        WPARAM key;
        Texts expected;
    };
    // Only 0xB0 to 0xB3 become media commands; the neighbouring keys, another key and 0 send
    // nothing.
    const Case cases[] = {
        {0xB0, {commandMessage("MediaAction_NextTrack")}},
        {0xB1, {commandMessage("MediaAction_PrevTrack")}},
        {0xB2, {commandMessage("MediaAction_StopTrack")}},
        {0xB3, {commandMessage("MediaAction_PlayToggle")}},
        {0xAF, {}}, // volume up
        {0xB4, {}}, // launch mail
        {0x41, {}},
        {0, {}},
    };
    ASSERT_NO_FATAL_FAILURE(openShown());
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        // The window takes a media key as WM_USER with the key code as wParam.
        EXPECT_EQ(send(WM_USER, c.key, 0), 0);
        EXPECT_EQ(sent(), c.expected);
    }
}

TEST_F(NativeWindowTest, TheKeyboardHookPassesEveryKeyOnAndPostsNothingOnKeyDown)
{
    // Cleared before the hooks exist, so keys left by an earlier test cannot count.
    g_keysSeenAfterTheWindow.clear();
    // Installed before the window opens, so the window's hook, installed later, runs first.
    ASSERT_TRUE(SetWindowsHookExW(WH_KEYBOARD_LL, &laterHook, GetModuleHandleW(nullptr), 0));
    ASSERT_NO_FATAL_FAILURE(openShown());
    // The other program's hook and the window's.
    ASSERT_EQ(WinStandIn::installedKeyboardHooks(), 2);

    for (const DWORD key : {0xB0u, 0xB1u, 0xB2u, 0xB3u, 0xAFu, 0xB4u, 0x41u}) {
        SCOPED_TRACE("key " + std::to_string(key));
        for (const bool keyUp : {false, true}) {
            g_keysSeenAfterTheWindow.clear();
            EXPECT_TRUE(WinStandIn::injectKey(key, keyUp)) << "the key reaches the other programs";
            // Exactly one record means the window's hook passed the key on once, for presses and
            // releases alike.
            ASSERT_EQ(g_keysSeenAfterTheWindow.size(), 1u);
            EXPECT_EQ(g_keysSeenAfterTheWindow[0].key, key);
            EXPECT_EQ(g_keysSeenAfterTheWindow[0].message, keyUp ? WM_KEYUP : WM_KEYDOWN);
            if (!keyUp) {
                EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 0) << "nothing is posted on a key press";
            }
            // A key release is posted to the window manager's native window; there is none here.
            WinStandIn::dispatchThreadMessages();
        }
    }
    EXPECT_EQ(sent(), Texts{});
}

// ---- the mini player

TEST_F(NativeWindowTest, EnablingAndDisablingTheMiniSizeReportsItToThePage)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    const WindowRect shownAt = screenRect();

    // Enabling alone sends one enabled report and no mode change, since the window is still the
    // full player.
    window->enableMiniSize();
    EXPECT_TRUE(window->isMiniSizeEnabled());
    EXPECT_EQ(sent(), Texts{enabledMessage(true)});

    window->disableMiniSize();
    EXPECT_FALSE(window->isMiniSizeEnabled());
    EXPECT_FALSE(size().isMiniMode);
    EXPECT_EQ(sent(), Texts{enabledMessage(false)}) << "no mode change in full mode";
    // Disabling in full mode leaves the window where it was and logs nothing.
    EXPECT_EQ(text(screenRect()), text(shownAt));
    EXPECT_EQ(windowEvents(), Texts{});
}

TEST_F(NativeWindowTest, DisablingTheMiniSizeInMiniModeReturnsToThePlacedFullPlayer)
{
    WinStandIn::setMonitors(twoMonitors);
    ASSERT_NO_FATAL_FAILURE(openShown());
    window->enableMiniSize();
    window->showMiniSize();
    ASSERT_TRUE(size().isMiniMode);
    sent();

    // In mini mode, disabling reports the disable first, then the return to the full player, which
    // is placed at the full rectangle.
    window->disableMiniSize();

    EXPECT_FALSE(window->isMiniSizeEnabled());
    EXPECT_FALSE(size().isMiniMode);
    EXPECT_EQ(sent(), (Texts{enabledMessage(false), modeMessage(false)}));
    EXPECT_EQ(text(screenRect()), text(size().fullRect));
}

TEST_F(NativeWindowTest, EverySwitchOfTheModeIsReportedToThePage)
{
    WinStandIn::setMonitors(twoMonitors);
    ASSERT_NO_FATAL_FAILURE(openShown());
    window->enableMiniSize();
    sent();
    struct Step {
        const char* name;
        std::function<void()> act;
        bool mini;
    };
    // Each step reports its resulting mode even when the mode does not change, as showing the mini
    // player twice does.
    const Step steps[] = {
        {"show mini", [&] { window->showMiniSize(); }, true},
        {"show mini again", [&] { window->showMiniSize(); }, true},
        {"restore full", [&] { window->restoreFullSize(); }, false},
        {"show full without placing", [&] { window->showFullSize(false); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(size().isMiniMode, step.mini);
        EXPECT_EQ(sent(), Texts{modeMessage(step.mini)});
    }

    // Showing places the window at the mode's rectangle.
    window->showMiniSize();
    EXPECT_EQ(text(screenRect()), text(size().miniRect));
    // showFullSize(true) places the window, whereas the step with false above only switched the
    // mode.
    window->showFullSize(true);
    EXPECT_EQ(text(screenRect()), text(size().fullRect));
}

TEST_F(NativeWindowTest, AlwaysOnTopIsStoredAtOnceButAppliedOnlyToTheMiniPlayer)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    window->enableMiniSize();

    // The setting is kept at once, but the full player is not put on top.
    window->setMiniAlwaysOnTop(true);
    EXPECT_TRUE(window->getMiniAlwaysOnTop());
    EXPECT_FALSE(state().topmost) << "the full player is not kept on top";

    window->showMiniSize();
    EXPECT_TRUE(state().topmost);
    window->showFullSize(true);
    EXPECT_FALSE(state().topmost);
    window->showMiniSize();
    EXPECT_TRUE(state().topmost);

    // Turning the setting off while the mini player shows takes the window off the top at once,
    // and turning it on puts it back.
    window->setMiniAlwaysOnTop(false);
    EXPECT_FALSE(state().topmost);
    window->showFullSize(true);
    window->showMiniSize();
    EXPECT_FALSE(state().topmost);
    window->setMiniAlwaysOnTop(true);
    EXPECT_TRUE(state().topmost);

    // Asked directly, the full player still does not go on top.
    window->showFullSize(true);
    // applyAlwaysOnTop looks at the mode as well as the setting.
    window->applyAlwaysOnTop();
    EXPECT_FALSE(state().topmost);
}

// ---- bringing the window to the front

TEST_F(NativeWindowTest, TheForegroundWindowIsActivatedAndPlacedAtItsRect)
{
    WinStandIn::setMonitors(twoMonitors);
    ASSERT_NO_FATAL_FAILURE(openShown());
    // The window is already in front, so bringing it forward takes the plain activation path.
    ASSERT_TRUE(SetForegroundWindow(handle));
    logs->clear();
    // A changed rectangle shows that bringing the window forward also places it.
    size().fullRect = rect(150, 1350, 200, 1000);

    window->bringToForeground();

    EXPECT_EQ(windowEvents(), Texts{"normalActivate"});
    EXPECT_EQ(GetForegroundWindow(), handle);
    EXPECT_EQ(text(screenRect()), text(rect(150, 1350, 200, 1000)));
    // No input attachment is made when the window is already in the foreground.
    EXPECT_TRUE(WinStandIn::inputAttachments().empty());
}

TEST_F(NativeWindowTest, WithAnotherProgramInFrontTheWindowTakesTheForegroundThroughAnInputAttachment)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    // A window of another thread holds the foreground, so the window does not come to the front by
    // plain activation alone.
    HWND other = WinStandIn::putOtherProgramInForeground();
    const DWORD otherThread = GetWindowThreadProcessId(other, nullptr);
    ASSERT_NE(otherThread, GetCurrentThreadId());

    window->bringToForeground();

    // This path logs notForeground rather than normalActivate.
    EXPECT_EQ(windowEvents(), Texts{"notForeground"});
    EXPECT_EQ(GetForegroundWindow(), handle);
    const WinStandIn::WindowState after = state();
    EXPECT_TRUE(after.visible);
    EXPECT_FALSE(after.minimized);
    const std::vector<WinStandIn::InputAttachment> attachments = WinStandIn::inputAttachments();
    ASSERT_EQ(attachments.size(), 2u) << "attached, then the attachment ended";
    // Each record runs from this thread to the other program's thread.
    for (const WinStandIn::InputAttachment& attachment : attachments) {
        EXPECT_EQ(attachment.from, GetCurrentThreadId());
        EXPECT_EQ(attachment.to, otherThread);
        EXPECT_FALSE(attachment.attach) << "no attachment is left";
    }
}

TEST_F(NativeWindowTest, BringingToTheForegroundTakesTheWindowOutOfTheTray)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    // Hidden into the tray first.
    window->minimizeToTray();
    ASSERT_TRUE(window->getSystemTray().hiddenToTray());
    ASSERT_FALSE(IsWindowVisible(handle));

    window->bringToForeground();

    EXPECT_FALSE(window->getSystemTray().hiddenToTray());
    EXPECT_TRUE(IsWindowVisible(handle));
    // Back from the tray, it is a top-level window with no parent.
    EXPECT_EQ(GetParent(handle), nullptr);
    EXPECT_EQ(GetForegroundWindow(), handle);
}

// ---- the stored settings

class NativeWindowSettingsTest : public NativeWindowTest {
protected:
    void SetUp() override
    {
        // The CEF threads start before the base SetUp, and local storage opens under the temp home
        // after it. A fatal failure in the base skips the storage.
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        NativeWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(tempHome.dataHome() + "/Local Storage")));
    }
    void TearDown() override
    {
        // The reverse order: the window and router go before the threads stop.
        NativeWindowTest::TearDown();
        CefStandIn::stopThreads();
    }

    static StorageKey keyOf(const std::string& customer)
    {
        // The customer is the first part, so each customer's settings sit under a key of their
        // own, such as cust-A.obj.window.nativeWindow.
        return StorageKey(customer, "obj", "window", "nativeWindow");
    }

    static bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = deadline)
    {
        return TestSupport::pumpUntil(condition, wait);
    }

    template <unsigned Version> static std::vector<char> archiveOf(const StoredForm<Version>& form)
    {
        // The key only carries the item; just its data is returned.
        StorageItem item(StorageKey("*", "obj", "window", "nativeWindow"));
        item.saveObject(form);
        return item.data();
    }

    static std::vector<char> archiveOf(bool mini, bool closeToTray, bool closeToTraySet)
    {
        // A version 3 archive of the three flags, the form the window is expected to store.
        StoredForm<3> form;
        form.miniAlwaysOnTop = mini;
        form.closeToTray = closeToTray;
        form.closeToTraySet = closeToTraySet;
        return archiveOf(form);
    }

    static std::optional<std::vector<char>> stored(const StorageKey& key)
    {
        bool answered = false;
        bool exists = false;
        // Asks whether a value exists first, so an absent key returns nothing without a read.
        LocalStorage::instance().hasValue(key, [&](const StorageKey&, bool result) {
            exists = result;
            answered = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return answered; })) << "no answer for " << key.text();
        if (!exists)
            return std::nullopt;
        // Reset for the answer to the second request.
        answered = false;
        std::vector<char> data;
        LocalStorage::instance().getValue(key, [&](const StorageItem& item) {
            data = item.data();
            answered = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return answered; })) << "no answer for " << key.text();
        return data;
    }

    // The stored settings as text: "version mini closeToTray closeToTraySet".
    static std::string storedText(const StorageKey& key)
    {
        const std::optional<std::vector<char>> data = stored(key);
        if (!data)
            return "nothing stored";
        StoredForm<3> form;
        // Reset so that the version reported is the one this load read.
        StoredForm<3>::lastVersion = 0;
        // An archive that will not load is reported as text, so the comparison fails with the
        // reason rather than with an exception.
        try {
            StorageItem(key, *data).loadObject(form);
        } catch (const std::exception& error) {
            return std::string("unreadable: ") + error.what();
        }
        // For example, a version 3 archive with the mini player on top and a decision to quit
        // reads v3 1 0 1.
        return "v" + std::to_string(StoredForm<3>::lastVersion) + " " + std::to_string(form.miniAlwaysOnTop) + " "
            + std::to_string(form.closeToTray) + " " + std::to_string(form.closeToTraySet);
    }

    static void put(const StorageKey& key, const std::vector<char>& data)
    {
        bool answered = false;
        bool ok = false;
        // Pumped until the storage answers; the answer must then be success.
        LocalStorage::instance().setValue(StorageItem(key, data), [&](const StorageKey&, bool result) {
            ok = result;
            answered = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return answered; }));
        ASSERT_TRUE(ok);
    }

    // The customer signs in and the window's settings load; check with ASSERT_NO_FATAL_FAILURE.
    void signInAndLoad(const std::string& customer)
    {
        // Waits for one load hook and at least one store, then pumps 150 ms more. Any later store
        // is then counted too, which the tests expecting exactly one store rely on.
        signIn(customer);
        ASSERT_TRUE(pumpUntil([&] { return !window->hooks.empty() && window->stores >= 1; }))
            << "hooks " << window->hooks.size() << ", stores " << window->stores;
        pumpFor(150ms);
    }
};

struct LoadCase {
    const char* name;
    std::optional<std::vector<char>> storedData;
    const char* hook;
    bool mini;
    bool closeToTray;
    bool closeToTraySet;
    bool isUpgrade;
};

TEST_F(NativeWindowSettingsTest, StoredSettingsOfEveryVersionAreReadAndStoredAgainAsVersionThree)
{
    StoredForm<1> v1;
    v1.miniAlwaysOnTop = true;
    v1.closeToTray = true; // not part of version 1
    v1.closeToTraySet = true;
    StoredForm<2> v2;
    v2.miniAlwaysOnTop = true;
    v2.closeToTray = true;
    v2.closeToTraySet = true; // not part of version 2
    StoredForm<3> v3;
    v3.closeToTray = true;
    v3.closeToTraySet = true;
    // Version 1 carries only the mini flag and is the only case counted as an upgrade. Version 2
    // adds closeToTray but not whether it was decided. Unreadable and absent data both fail to
    // load and leave all flags false.
    const LoadCase cases[] = {
        {"version 1", archiveOf(v1), "loaded", true, false, false, true},
        {"version 2", archiveOf(v2), "loaded", true, true, false, false},
        {"version 3", archiveOf(v3), "loaded", false, true, true, false},
        {"unreadable", std::vector<char>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
         "loadFailed", false, false, false, false},
        {"nothing stored", std::nullopt, "loadFailed", false, false, false, false},
    };
    int caseNumber = 0;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new customer per case, so each window loads only the data put for it.
        const std::string customer = "cust-" + std::to_string(++caseNumber);
        if (c.storedData) {
            ASSERT_NO_FATAL_FAILURE(put(keyOf(customer), *c.storedData));
        }
        // The previous customer leaves before the next window is made, so it loads only its own.
        window.reset();
        signOut();
        makeWindow();

        ASSERT_NO_FATAL_FAILURE(signInAndLoad(customer));

        EXPECT_EQ(window->key().text(), customer + ".obj.window.nativeWindow");
        EXPECT_EQ(window->hooks, Texts{c.hook});
        EXPECT_EQ(window->getMiniAlwaysOnTop(), c.mini);
        EXPECT_EQ(window->getCloseToTray(), c.closeToTray);
        EXPECT_EQ(window->getCloseToTraySet(), c.closeToTraySet);
        EXPECT_EQ(window->getIsUpgrade(), c.isUpgrade);
        EXPECT_EQ(window->stores, 1) << "stored once";
        // Whatever was read is stored again in the version 3 form.
        EXPECT_EQ(storedText(keyOf(customer)), "v3 " + std::to_string(c.mini) + " " + std::to_string(c.closeToTray) + " "
                                                   + std::to_string(c.closeToTraySet));
        const std::optional<std::vector<char>> data = stored(keyOf(customer));
        ASSERT_TRUE(data);
        // Compared byte for byte with a newly built version 3 archive of the same three flags.
        EXPECT_EQ(*data, archiveOf(c.mini, c.closeToTray, c.closeToTraySet)) << "exactly the three flags";
    }
}

TEST_F(NativeWindowSettingsTest, EachChangeOfTheSettingsIsStoredAtOnce)
{
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(signInAndLoad("cust-A"));
    // The first load stores the defaults, all false.
    ASSERT_EQ(storedText(keyOf("cust-A")), "v3 0 0 0");

    window->setMiniAlwaysOnTop(true);
    EXPECT_EQ(storedText(keyOf("cust-A")), "v3 1 0 0");

    window->setCloseToTray(false);
    EXPECT_TRUE(window->getCloseToTraySet()) << "deciding for quitting is a decision too";
    EXPECT_EQ(storedText(keyOf("cust-A")), "v3 1 0 1");

    window->setCloseToTray(true);
    EXPECT_TRUE(window->getCloseToTray());
    EXPECT_EQ(storedText(keyOf("cust-A")), "v3 1 1 1");
}

TEST_F(NativeWindowSettingsTest, TheFirstCloseStoresThatTheUserHasBeenAsked)
{
    ASSERT_NO_FATAL_FAILURE(openShown());
    ASSERT_NO_FATAL_FAILURE(signInAndLoad("cust-A"));

    // The first close asks the question, which marks the decision as made and stores it with close
    // to tray still false.
    send(WM_CLOSE, 0, 0);

    EXPECT_TRUE(IsWindow(handle));
    EXPECT_EQ(storedText(keyOf("cust-A")), "v3 0 0 1");
}

TEST_F(NativeWindowSettingsTest, TheSettingsAreKeptWhenTheCustomerSignsOut)
{
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(signInAndLoad("cust-A"));
    window->setCloseToTray(true);
    ASSERT_EQ(storedText(keyOf("cust-A")), "v3 0 1 1");

    // Signing out and pumping must leave the stored settings as they were.
    signOut();
    pumpFor(200ms);

    EXPECT_EQ(storedText(keyOf("cust-A")), "v3 0 1 1");
}

} // namespace
