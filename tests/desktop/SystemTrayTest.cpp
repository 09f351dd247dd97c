/*
 * Tests SystemTray against the WinStandIn windowing model. The areas covered are creating the
 * hidden tray window and the notification icon, falling back to a fixed GUID, retrying an icon add
 * that failed, and building and tracking the right-click menu. They also cover hiding the main
 * window under a hidden parent and restoring it. SystemTrayTest registers a main window class
 * whose procedure hands the tray callback and WM_COMMAND to the tray through the static route(),
 * so messages sent to the icon's window reach showMenu. Each test must call create() before using
 * the icon, and startAfresh() must run before any new tray. SystemTrayOwnerTest uses
 * NativeWindowWin as the owner instead, to show that Exit closes it.
 */
#include "desktop/SystemTray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "app/Window/NativeWindowWin.h"
#include "desktop/Internationalization.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinShell.h"
#include "platform/win/WinUser.h"
#include "platform/win/WinWindow.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Kelvra::SystemTray;

// The GUID that getTrayGUID returns when CoCreateGuid fails; tests compare against it to tell the
// fallback from a freshly made identifier.
constexpr GUID fixedGuid{0x04C2FBC2, 0x4A27, 0x4B84, {0xB6, 0x51, 0x3C, 0xD9, 0xE1, 0x64, 0x4B, 0x7A}};
// The callback message the icon is expected to be registered with; click() also uses it when no
// icon exists.
constexpr UINT trayCallback = 0x8064;
// Ids of the tray menu's commands, as the "40001:..." menu descriptions show; 40000 and 40004,
// just outside this range, are rejected.
constexpr std::uintptr_t minimizeCommand = 40001;
constexpr std::uintptr_t showCommand = 40002;
constexpr std::uintptr_t exitCommand = 40003;
// The button-down mouse messages, which the tray must leave unhandled.
constexpr UINT WM_LBUTTONDOWN_ = 0x0201;
constexpr UINT WM_RBUTTONDOWN_ = 0x0204;

// Compares all four fields; Data4 is a byte array, so memcmp runs over its whole size.
bool sameGuid(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
        && std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Scans every window WinStandIn knows, in the order windows() gives them; a window whose state
// cannot be read is skipped.
std::vector<HWND> windowsOfClass(const std::u16string& className)
{
    std::vector<HWND> found;
    for (HWND window : WinStandIn::windows()) {
        WinStandIn::WindowState state;
        if (WinStandIn::windowState(window, state) && state.className == className)
            found.push_back(window);
    }
    return found;
}

// On a failed lookup the expectation fails without stopping the test, and a default-constructed
// state is returned.
WinStandIn::WindowState stateOf(HWND window)
{
    WinStandIn::WindowState state;
    EXPECT_TRUE(WinStandIn::windowState(window, state)) << "no such window";
    return state;
}

// The menu as "<id>" for command items and "-" for separators, with the label text after a colon.
std::vector<std::string> describeItems(const std::vector<WinStandIn::MenuItem>& items)
{
    std::vector<std::string> texts;
    for (const WinStandIn::MenuItem& item : items) {
        if (item.flags & MF_SEPARATOR) {
            texts.push_back("-");
            continue;
        }
        // Any flags other than plain MF_STRING are appended, so an unexpected checked or grayed
        // item breaks the comparison; a plain Exit item gives "40003:Exit".
        std::string text = std::to_string(item.id) + (item.flags == MF_STRING ? "" : " flags " + std::to_string(item.flags));
        // Each char16_t is narrowed to char one by one, so this only reads correctly for ASCII
        // labels.
        text += ":" + std::string(item.text.begin(), item.text.end());
        texts.push_back(text);
    }
    return texts;
}

// The main window of these tests: it hands the tray's callback message and WM_COMMAND to the tray, as
// the program's main window does, and remembers every message it got.
struct MainWindowRoute {
    // Points at the live tray only while it exists; it is cleared before the tray is destroyed so
    // later messages cannot reach a deleted object.
    SystemTray* tray = nullptr;
    std::vector<UINT> messages;
};

// A function-local static, because the window procedure is a plain function and can reach the
// test's state only through this.
MainWindowRoute& route()
{
    static MainWindowRoute instance;
    return instance;
}

LRESULT mainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Every message is recorded, including the ones the tray handles.
    route().messages.push_back(message);
    if (SystemTray* tray = route().tray) {
        // The tray's answer is returned as 1 or 0, which is what click() passes back to the tests.
        if (message == trayCallback)
            return tray->showMenu(wParam, lParam) ? 1 : 0;
        // A command the tray claims returns 0; one it does not claim falls through to
        // DefWindowProcW.
        if (message == WM_COMMAND && tray->showMenu(wParam, lParam))
            return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class SystemTrayTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Captured first, so that records written during creation are seen.
        logs = TestSupport::captureLogs();
        module = GetModuleHandleW(nullptr);
        startAfresh();
    }

    void TearDown() override
    {
        // The route is cleared before the tray is reset, for the same reason as in startAfresh.
        route().tray = nullptr;
        tray.reset();
        WinStandIn::clearFaults();
    }

    // A new windowing model with a visible main window and a tray not yet created.
    void startAfresh()
    {
        // Runs once per SetUp and again for each case of a looping test, so it must clear
        // everything the previous round left.
        route().tray = nullptr;
        tray.reset();
        // Discards the previous round's windows, classes and icons, which lets the class below be
        // registered again. Because the ASSERTs here only leave this helper, callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        logs->clear();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &mainWindowProcedure;
        windowClass.hInstance = module;
        windowClass.lpszClassName = u"TrayTestMainWindow";
        ASSERT_TRUE(RegisterClassExW(&windowClass));
        mainWindow = makeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
        ASSERT_TRUE(mainWindow);
        tray = std::make_unique<SystemTray>();
        // Replacing the route also empties its message list; the tray pointer is set only
        // afterwards.
        route() = MainWindowRoute();
        route().tray = tray.get();
    }

    // Every window of this class shares mainWindowProcedure, so extra windows such as "other"
    // forward to the tray as well.
    HWND makeWindow(DWORD style)
    {
        return CreateWindowExW(0, u"TrayTestMainWindow", u"Main", style, 100, 100, 800, 600, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }

    void create() { tray->create(module, mainWindow, nullptr); }

    HWND trayWindow() const
    {
        // Null when there is none or more than one, so a duplicate tray window makes tests fail.
        const std::vector<HWND> found = windowsOfClass(u"Orvane Music_TRAY");
        return found.size() == 1 ? found[0] : nullptr;
    }

    // The user's click on the icon, as the notification area reports it to the icon's window.
    LRESULT click(UINT mouseMessage)
    {
        // Sends to the window and callback message the icon was registered with. When no icon was
        // added, it falls back to the main window and trayCallback so the route still forwards the
        // click. The mouse message goes in lParam, with wParam 0.
        const std::vector<WinStandIn::NotifyIcon> icons = WinStandIn::notifyIcons();
        HWND target = icons.empty() ? mainWindow : icons[0].window;
        const UINT callback = icons.empty() ? trayCallback : icons[0].callbackMessage;
        return SendMessageW(target, callback, 0, static_cast<LPARAM>(mouseMessage));
    }

    HWND parentOfMain() const { return GetParent(mainWindow); }
    // Reads the style bit itself, since IsWindowVisible is also false when an invisible parent
    // hides an otherwise visible window.
    bool mainHasVisibleStyle() const { return (GetWindowLongPtrW(mainWindow, GWL_STYLE) & WS_VISIBLE) != 0; }

    std::shared_ptr<TestSupport::LogRecords> logs;
    HINSTANCE module = nullptr;
    HWND mainWindow = nullptr;
    std::unique_ptr<SystemTray> tray;
};

// ---- Creation

TEST_F(SystemTrayTest, CreateMakesOneHiddenPopupOfTheTrayClassAndAddsTheIconForTheMainWindow)
{
    create();

    WinStandIn::ClassInfo info;
    ASSERT_TRUE(WinStandIn::classInfo(u"Orvane Music_TRAY", info));
    // The tray class registers no icon, cursor, background or menu of its own; only its style bits
    // are set.
    EXPECT_EQ(info.style, CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS);
    EXPECT_EQ(info.iconId, 0u);
    EXPECT_EQ(info.smallIconId, 0u);
    EXPECT_EQ(info.cursorId, 0u);
    EXPECT_EQ(info.background, 0u);
    EXPECT_FALSE(info.hasMenu);

    const HWND window = trayWindow();
    ASSERT_TRUE(window) << "exactly one window of the tray class";
    const WinStandIn::WindowState state = stateOf(window);
    EXPECT_EQ(state.title, u"");
    EXPECT_EQ(state.style, WS_POPUP);
    EXPECT_EQ(state.parent, nullptr);
    EXPECT_FALSE(state.visible);
    EXPECT_FALSE(IsWindowVisible(window));

    const std::vector<WinStandIn::NotifyIcon> icons = WinStandIn::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, mainWindow);
    EXPECT_EQ(icons[0].id, 0u);
    // The whole flags value the icon was added with is checked as one number.
    EXPECT_EQ(icons[0].flags, 0x27u);
    EXPECT_EQ(icons[0].callbackMessage, trayCallback);
    // The icon is resource 101 of the module passed to create().
    EXPECT_EQ(icons[0].icon, LoadIconW(module, MAKEINTRESOURCEW(101)));
    EXPECT_EQ(icons[0].tip, u"Orvane Music");
    // A freshly made identifier (random, version 4), not the fallback.
    EXPECT_FALSE(sameGuid(icons[0].guid, fixedGuid));
    // The top four bits of Data3 carry the UUID version.
    EXPECT_EQ(icons[0].guid.Data3 >> 12, 4);

    EXPECT_TRUE(tray->iconShown());
    EXPECT_FALSE(tray->hiddenToTray());
    // A successful creation writes nothing to the tray's log category.
    EXPECT_TRUE(logs->inCategory("SystemTray").empty());
}

TEST_F(SystemTrayTest, TrayGuidIsNewEachTimeAndTheFixedOneWhenNoneCanBeMade)
{
    const GUID first = Kelvra::getTrayGUID();
    const GUID second = Kelvra::getTrayGUID();
    EXPECT_FALSE(sameGuid(first, second));
    EXPECT_FALSE(sameGuid(first, fixedGuid));
    EXPECT_TRUE(logs->inCategory("SystemTray").empty());

    // The next CoCreateGuid returns that HRESULT. The last error set here is what the record
    // reports, as text "Access is denied." and lastError "5", so the log reflects GetLastError
    // rather than the HRESULT.
    WinStandIn::failNext("CoCreateGuid", 0x80004005u);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(sameGuid(Kelvra::getTrayGUID(), fixedGuid));

    const std::vector<TestSupport::LogEntry> records = logs->inCategory("SystemTray");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "coCreateGuidFailed");
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].field("function"), "Kelvra>getTrayGUID");
    EXPECT_EQ(records[0].field("error"), "Access is denied.");
    EXPECT_EQ(records[0].field("lastError"), "5");

    // The fault was for one call only.
    EXPECT_FALSE(sameGuid(Kelvra::getTrayGUID(), fixedGuid));
}

TEST_F(SystemTrayTest, IconAddedWithTheFixedGuidWhenNoneCanBeMade)
{
    WinStandIn::failNext("CoCreateGuid", 0x80004005u);
    create();

    const std::vector<WinStandIn::NotifyIcon> icons = WinStandIn::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_TRUE(sameGuid(icons[0].guid, fixedGuid));
    EXPECT_TRUE(tray->iconShown());
    EXPECT_EQ(logs->events("SystemTray"), std::vector<std::string>{"coCreateGuidFailed"});
}

TEST_F(SystemTrayTest, IconThatCannotBeAddedIsLoggedWithTheSystemsErrorAndLeftPending)
{
    struct Case {
        DWORD error;
        const char* text; // the system's message for the code, as logged
    };
    // Each code checks that the logged text is the system's message for that code.
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
        {1450, ""}, // a code without a message text: the text is empty, the code is still the add's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // startAfresh asserts internally, so its fatal failures are caught here to stop the loop.
        ASSERT_NO_FATAL_FAILURE(startAfresh());
        WinStandIn::failNext("Shell_NotifyIconW", c.error);
        create();

        // A failed add leaves no icon and iconShown() false, but logs only a warning.
        EXPECT_TRUE(WinStandIn::notifyIcons().empty());
        EXPECT_FALSE(tray->iconShown());
        const std::vector<TestSupport::LogEntry> records = logs->inCategory("SystemTray");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, "createIconFailed");
        EXPECT_EQ(records[0].level, 'W');
        EXPECT_EQ(records[0].field("function"), "Kelvra>SystemTray>create");
        EXPECT_EQ(records[0].field("error"), c.text);
        EXPECT_EQ(records[0].field("lastError"), std::to_string(c.error));
        // The hidden window is made all the same: it carries the retry.
        EXPECT_TRUE(trayWindow());
    }
}

// The retry lives in the tray window's procedure. Only messages to that exact window retry, and
// success ends the pending state.
TEST_F(SystemTrayTest, FailedAddIsRetriedOnTheNextMessageToTheTrayWindowUntilItSucceeds)
{
    WinStandIn::failNext("Shell_NotifyIconW", ERROR_ACCESS_DENIED);
    create();
    const HWND window = trayWindow();
    ASSERT_TRUE(window);
    logs->clear();

    // Messages to other windows, even of the tray's class, and the tray's own callback, retry nothing.
    const HWND sameClass = CreateWindowExW(0, u"Orvane Music_TRAY", u"", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, module, nullptr);
    ASSERT_TRUE(sameClass);
    // WM_USER + 5 is an arbitrary message; the retry does not depend on which message arrives.
    SendMessageW(sameClass, WM_USER + 5, 0, 0);
    SendMessageW(mainWindow, WM_USER + 5, 0, 0);
    // The tray window itself does not handle the icon callback, returning 0 for it.
    EXPECT_EQ(SendMessageW(window, trayCallback, 0, WM_MOUSEMOVE), 0);
    EXPECT_TRUE(WinStandIn::notifyIcons().empty());
    EXPECT_TRUE(logs->inCategory("SystemTray").empty());

    // A retry that fails again is logged and stays pending.
    WinStandIn::failNext("Shell_NotifyIconW", ERROR_INVALID_WINDOW_HANDLE);
    // This send consumes the injected failure, so the add fails once more and a different log
    // event is written.
    SendMessageW(window, WM_USER + 5, 0, 0);
    EXPECT_TRUE(WinStandIn::notifyIcons().empty());
    std::vector<TestSupport::LogEntry> records = logs->inCategory("SystemTray");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "windowProcReAddIconFailed");
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].field("function"), "Kelvra>SystemTray>WindowProc");
    EXPECT_EQ(records[0].field("error"), "Invalid window handle.");
    EXPECT_EQ(records[0].field("lastError"), "1400");
    logs->clear();

    // A posted message retries too; each retry takes a new identifier (here the fallback one).
    WinStandIn::failNext("CoCreateGuid", 0x80004005u);
    // Posting and then dispatching shows that queued messages retry too; exactly one message is
    // dispatched.
    ASSERT_TRUE(PostMessageW(window, WM_NULL, 0, 0));
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 1);
    std::vector<WinStandIn::NotifyIcon> icons = WinStandIn::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, mainWindow);
    EXPECT_EQ(icons[0].flags, 0x27u);
    EXPECT_EQ(icons[0].callbackMessage, trayCallback);
    EXPECT_EQ(icons[0].tip, u"Orvane Music");
    EXPECT_TRUE(sameGuid(icons[0].guid, fixedGuid));
    EXPECT_EQ(logs->events("SystemTray"), std::vector<std::string>{"coCreateGuidFailed"});
    // Shown stays as the first add left it: the main window keeps closing instead of hiding.
    EXPECT_FALSE(tray->iconShown());
    logs->clear();

    // Nothing is pending any more: later messages add nothing again.
    SendMessageW(window, WM_USER + 5, 0, 0);
    EXPECT_EQ(WinStandIn::notifyIcons().size(), 1u);
    EXPECT_TRUE(logs->inCategory("SystemTray").empty());
}

TEST_F(SystemTrayTest, RemoveIconDeletesTheIconThatWasAdded)
{
    create();
    ASSERT_EQ(WinStandIn::notifyIcons().size(), 1u);

    // The first removal deletes the icon that create() added.
    tray->removeIcon();
    EXPECT_TRUE(WinStandIn::notifyIcons().empty());
    // Removing again, with no icon left, is harmless and unlogged.
    tray->removeIcon();
    EXPECT_TRUE(WinStandIn::notifyIcons().empty());
    EXPECT_TRUE(logs->inCategory("SystemTray").empty());
}

// ---- The menu and the icon's mouse messages

TEST_F(SystemTrayTest, MenuCommandsHideRestoreAndAreHandled)
{
    create();

    // showMenu with a command id in wParam and lParam 0 acts on that command as WM_COMMAND
    // handling would. Minimizing reparents the main window and hides it.
    EXPECT_TRUE(tray->showMenu(minimizeCommand, 0));
    EXPECT_TRUE(tray->hiddenToTray());
    EXPECT_NE(parentOfMain(), nullptr);
    EXPECT_FALSE(IsWindowVisible(mainWindow));

    // Restoring removes the parent and makes the window visible again.
    EXPECT_TRUE(tray->showMenu(showCommand, 0));
    EXPECT_FALSE(tray->hiddenToTray());
    EXPECT_EQ(parentOfMain(), nullptr);
    EXPECT_TRUE(IsWindowVisible(mainWindow));

    // Without an owning window the exit command is still taken, and changes nothing here.
    EXPECT_TRUE(tray->showMenu(exitCommand, 0));
    EXPECT_TRUE(IsWindow(mainWindow));
    EXPECT_TRUE(IsWindowVisible(mainWindow));

    // Other command numbers are not the tray's.
    EXPECT_FALSE(tray->showMenu(40000, 0));
    EXPECT_FALSE(tray->showMenu(40004, 0));
    EXPECT_FALSE(tray->hiddenToTray());
}

TEST_F(SystemTrayTest, RightClickOffersTheCommandLeadingOutOfTheCurrentStateThenExit)
{
    struct Case {
        bool hidden;
        std::vector<std::string> items;
    };
    // The labels are the built-in table's en_US texts, placeholders expanded.
    const Case cases[] = {
        {false, {"40001:Minimize to Tray", "-", "40003:Exit"}},
        {true, {"40002:Show Orvane Music", "-", "40003:Exit"}},
    };
    // The process type and the en_US locale are set before creation, so the menu's labels come
    // from the built-in table.
    Kelvra::parseProcessType("--type=browser");
    Kelvra::Internationalization::instance().setCurrentLocale(u"en_US");
    create();
    const HWND other = makeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    // The menu is expected at this cursor position.
    WinStandIn::setCursorPosition({640, 1030});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden ? "hidden" : "visible");
        if (c.hidden)
            tray->hideWindowToTray();
        else
            tray->restoreWindowFromTray();
        // Another window is brought to the front, so the test can see the tray make the main
        // window foreground before tracking.
        ASSERT_TRUE(SetForegroundWindow(other));
        const std::size_t shownBefore = WinStandIn::shownMenus().size();
        route().messages.clear();

        // Returns 1 because the tray handled the right button release.
        EXPECT_EQ(click(WM_RBUTTONUP), 1);

        const std::vector<WinStandIn::ShownMenu> shown = WinStandIn::shownMenus();
        ASSERT_EQ(shown.size(), shownBefore + 1);
        const WinStandIn::ShownMenu& menu = shown.back();
        EXPECT_EQ(describeItems(menu.items), c.items);
        EXPECT_EQ(menu.owner, mainWindow);
        EXPECT_EQ(menu.position.x, 640);
        EXPECT_EQ(menu.position.y, 1030);
        EXPECT_EQ(menu.flags, TPM_LEFTALIGN | TPM_LEFTBUTTON);
        EXPECT_TRUE(menu.foregroundWasOwner) << "the main window is made the foreground window before tracking";
        EXPECT_EQ(GetForegroundWindow(), mainWindow);
        EXPECT_EQ(WinStandIn::liveMenus(), 0) << "the menu is destroyed";
        EXPECT_EQ(tray->hiddenToTray(), c.hidden) << "showing the menu changes nothing";

        // The empty message posted to the main window is the only one; no choice was made.
        MSG posted{};
        // PM_NOREMOVE peeks at the queue without taking the message out; the dispatch that follows
        // proves only that one message was queued.
        ASSERT_TRUE(PeekMessageW(&posted, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(posted.hwnd, mainWindow);
        EXPECT_EQ(posted.message, WM_NULL);
        EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 1);
    }
}

TEST_F(SystemTrayTest, MouseMessageIsTakenFromTheLowWordOfTheSecondParameter)
{
    create();
    // The high word (7) is ignored; the low word WM_RBUTTONUP opens the menu.
    EXPECT_TRUE(tray->showMenu(0, (LPARAM(7) << 16) | WM_RBUTTONUP));
    EXPECT_EQ(WinStandIn::shownMenus().size(), 1u);
    // With WM_RBUTTONUP only in the high word, the low word is 0, which is not handled, and no
    // menu is shown.
    EXPECT_FALSE(tray->showMenu(0, LPARAM(WM_RBUTTONUP) << 16));
    EXPECT_EQ(WinStandIn::shownMenus().size(), 1u);
}

TEST_F(SystemTrayTest, ChosenMenuCommandComesBackToTheMainWindowAsWmCommand)
{
    create();

    // The choice comes back posted as WM_COMMAND after the WM_NULL, so two messages are dispatched
    // before the state changes.
    WinStandIn::setNextPopupMenuChoice(minimizeCommand);
    click(WM_RBUTTONUP);
    EXPECT_FALSE(tray->hiddenToTray()) << "nothing happens before the main window takes its messages";
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 2);
    EXPECT_TRUE(tray->hiddenToTray());
    EXPECT_FALSE(IsWindowVisible(mainWindow));

    // The next menu offers the way back.
    WinStandIn::setNextPopupMenuChoice(showCommand);
    click(WM_RBUTTONUP);
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 2);
    EXPECT_FALSE(tray->hiddenToTray());
    EXPECT_TRUE(IsWindowVisible(mainWindow));
    EXPECT_EQ(parentOfMain(), nullptr);

    // A command the menu did not offer cannot be chosen.
    WinStandIn::setNextPopupMenuChoice(showCommand);
    click(WM_RBUTTONUP);
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 1);
    EXPECT_FALSE(tray->hiddenToTray());
}

TEST_F(SystemTrayTest, DoubleClickBringsTheMainWindowToTheForegroundRestoringItOnlyWhenHidden)
{
    create();
    const HWND other = makeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE);

    // Visible: only the foreground changes.
    ASSERT_TRUE(SetForegroundWindow(other));
    // Double-click returns 1 whether or not the window was hidden.
    EXPECT_EQ(click(WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(GetForegroundWindow(), mainWindow);
    EXPECT_TRUE(WinStandIn::redrawCalls().empty()) << "no restore while the window is not hidden";
    EXPECT_FALSE(tray->hiddenToTray());
    EXPECT_TRUE(WinStandIn::shownMenus().empty());

    // Hidden: restored, then in front.
    tray->hideWindowToTray();
    ASSERT_TRUE(SetForegroundWindow(other));
    EXPECT_EQ(click(WM_LBUTTONDBLCLK), 1);
    EXPECT_FALSE(tray->hiddenToTray());
    EXPECT_EQ(parentOfMain(), nullptr);
    EXPECT_TRUE(IsWindowVisible(mainWindow));
    EXPECT_EQ(GetForegroundWindow(), mainWindow);
    // The restore performed one redraw, and only after the window had been hidden.
    EXPECT_EQ(WinStandIn::redrawCalls().size(), 1u);
}

TEST_F(SystemTrayTest, OtherMouseMessagesOfTheIconAreNotHandled)
{
    create();
    const HWND other = makeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_TRUE(SetForegroundWindow(other));
    // Includes 0, so an empty low word is also covered.
    const UINT others[] = {WM_MOUSEMOVE, WM_LBUTTONDOWN_, WM_LBUTTONUP, WM_RBUTTONDOWN_, 0};
    for (const UINT mouseMessage : others) {
        SCOPED_TRACE(mouseMessage);
        EXPECT_EQ(click(mouseMessage), 0);
        EXPECT_FALSE(tray->showMenu(0, mouseMessage));
    }
    EXPECT_TRUE(WinStandIn::shownMenus().empty());
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_FALSE(tray->hiddenToTray());
    EXPECT_EQ(parentOfMain(), nullptr);
}

// ---- Hiding and restoring

TEST_F(SystemTrayTest, HidingTwiceReusesTheOneHiddenParent)
{
    create();

    tray->hideWindowToTray();
    // The hidden parent is a window of the "Static" class; the tests find it by that class.
    const std::vector<HWND> parents = windowsOfClass(u"Static");
    ASSERT_EQ(parents.size(), 1u);
    const HWND parent = parents[0];
    const WinStandIn::WindowState parentState = stateOf(parent);
    EXPECT_EQ(parentState.style, WS_POPUP);
    EXPECT_EQ(parentState.title, u"");
    EXPECT_EQ(parentState.parent, nullptr);
    EXPECT_FALSE(parentState.visible);

    EXPECT_EQ(parentOfMain(), parent);
    EXPECT_FALSE(mainHasVisibleStyle());
    // Only the visible bit goes; the frame style stays.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(mainWindow, GWL_STYLE)), WS_OVERLAPPEDWINDOW);
    EXPECT_FALSE(IsWindowVisible(mainWindow));
    EXPECT_TRUE(tray->hiddenToTray());

    tray->hideWindowToTray();
    // A second hide while already hidden keeps the same parent and makes no new one.
    EXPECT_EQ(windowsOfClass(u"Static"), std::vector<HWND>{parent});
    EXPECT_EQ(parentOfMain(), parent);
    EXPECT_FALSE(mainHasVisibleStyle());
    EXPECT_TRUE(tray->hiddenToTray());

    // Restoring and hiding again still uses it.
    tray->restoreWindowFromTray();
    tray->hideWindowToTray();
    EXPECT_EQ(windowsOfClass(u"Static"), std::vector<HWND>{parent});
    EXPECT_EQ(parentOfMain(), parent);
}

TEST_F(SystemTrayTest, HiddenParentThatNoLongerExistsIsMadeAgain)
{
    create();
    tray->hideWindowToTray();
    tray->restoreWindowFromTray();
    const std::vector<HWND> first = windowsOfClass(u"Static");
    ASSERT_EQ(first.size(), 1u);
    // Destroying the parent behind the tray's back forces the next hide to make a new one.
    ASSERT_TRUE(DestroyWindow(first[0]));

    tray->hideWindowToTray();
    const std::vector<HWND> second = windowsOfClass(u"Static");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(parentOfMain(), second[0]);
    EXPECT_TRUE(tray->hiddenToTray());
}

TEST_F(SystemTrayTest, HideChangesNothingWhenTheHiddenParentCannotBeMade)
{
    create();
    // The next CreateWindowExW fails with that error, so the hidden parent cannot be made.
    WinStandIn::failNext("CreateWindowExW", 8);

    tray->hideWindowToTray();
    EXPECT_TRUE(windowsOfClass(u"Static").empty());
    EXPECT_EQ(parentOfMain(), nullptr);
    EXPECT_TRUE(mainHasVisibleStyle());
    EXPECT_TRUE(IsWindowVisible(mainWindow));
    EXPECT_FALSE(tray->hiddenToTray());
    // The menu still offers Minimize, because hiding left the state untouched.
    click(WM_RBUTTONUP);
    ASSERT_EQ(WinStandIn::shownMenus().size(), 1u);
    EXPECT_EQ(WinStandIn::shownMenus()[0].items.front().id, minimizeCommand);

    // The next hide makes it.
    tray->hideWindowToTray();
    EXPECT_EQ(windowsOfClass(u"Static").size(), 1u);
    EXPECT_TRUE(tray->hiddenToTray());
}

TEST_F(SystemTrayTest, RestoreMakesTheWindowTopLevelVisibleRedrawnActiveAndForeground)
{
    create();
    const HWND other = makeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    // Restore gives the same result whether or not the window was hidden first.
    for (const bool hideFirst : {false, true}) {
        SCOPED_TRACE(hideFirst ? "hidden before" : "not hidden before");
        if (hideFirst)
            tray->hideWindowToTray();
        ASSERT_TRUE(SetForegroundWindow(other));
        SetActiveWindow(other);
        const std::size_t redrawsBefore = WinStandIn::redrawCalls().size();

        tray->restoreWindowFromTray();

        EXPECT_EQ(parentOfMain(), nullptr);
        EXPECT_TRUE(mainHasVisibleStyle());
        EXPECT_TRUE(IsWindowVisible(mainWindow));
        const std::vector<std::pair<HWND, UINT>> redraws = WinStandIn::redrawCalls();
        // Each restore calls the redraw exactly once. The flags passed are checked as one exact
        // value.
        ASSERT_EQ(redraws.size(), redrawsBefore + 1);
        EXPECT_EQ(redraws.back().first, mainWindow);
        EXPECT_EQ(redraws.back().second, 0x585u);
        EXPECT_EQ(GetActiveWindow(), mainWindow);
        EXPECT_EQ(GetForegroundWindow(), mainWindow);
        EXPECT_FALSE(tray->hiddenToTray());
    }
}

// ---- With the program's main window as owner

class SystemTrayOwnerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // No tray or main window is made here; NativeWindowWin creates both, along with the icon.
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        logs = TestSupport::captureLogs();
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(SystemTrayOwnerTest, ExitChosenFromTheMenuClosesTheMainWindow)
{
    Kelvra::NativeWindowWin window;
    // Initializing the native window adds the icon for its own handle.
    ASSERT_TRUE(window.initialize());
    const HWND main = window.getWindowHandle();
    ASSERT_TRUE(IsWindow(main));
    const std::vector<WinStandIn::NotifyIcon> icons = WinStandIn::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_EQ(icons[0].window, main);

    WinStandIn::setNextPopupMenuChoice(exitCommand);
    // Sent straight to the icon's window with its registered callback; the main window's procedure
    // returns 1, as the route in these tests does.
    EXPECT_EQ(SendMessageW(main, icons[0].callbackMessage, 0, WM_RBUTTONUP), 1);
    ASSERT_EQ(WinStandIn::shownMenus().size(), 1u);
    // In this setup the labels are empty, so only the ids and the separator are compared.
    EXPECT_EQ(describeItems(WinStandIn::shownMenus()[0].items), (std::vector<std::string>{"40001:", "-", "40003:"}));
    // Exit takes effect only once the posted command is dispatched, so the window still exists
    // here.
    EXPECT_TRUE(IsWindow(main));

    WinStandIn::dispatchThreadMessages();
    EXPECT_FALSE(IsWindow(main));
    // Closing goes through the window's normal destruction, which logs one destroy event.
    EXPECT_EQ(logs->withEvent("WindowDestroyEvent").size(), 1u);
}

} // namespace
