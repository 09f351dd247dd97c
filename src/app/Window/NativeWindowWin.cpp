/*
 * Implements the main window on Windows. It registers the window class, creates the hidden
 * top-level window with its tray icon and a global media-key hook, and routes the window's
 * messages through WndProc to this object. Position and size live in a WindowSizeWin that the
 * move, size, sizing and min-max messages feed and read. Placement converts those screen
 * rectangles into the workspace coordinates that SetWindowPlacement expects. Closing either asks
 * the page once about the tray, hides the window to the tray, or shuts the program down.
 */
#include "app/Window/NativeWindowWin.h"

#include "app/App.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Window/WindowManager.h"
#include "app/Window/WindowSizeWin.h"
#include "native/Util/Logging.h"
#include "platform/win/WinThread.h"
#include "services/CustomerInfo.h"
#include "platform/win/WinUser.h"

namespace Kelvra {

namespace {

const char* const nativeWindowWinCategory = "NativeWindowWin";
const char16_t* const windowClassName = u"Orvane Music";
constexpr WORD applicationIcon = 101;
// Tray callbacks arrive with this message number, and handleMessage hands them to the tray menu.
constexpr UINT trayNotification = WM_APP + 100;

// RECT lists its edges as left, top, right, bottom, while WindowRect uses left, right, top,
// bottom; these two helpers reorder between the two.
RECT toRECT(const WindowRect& rect)
{
    return RECT{rect.left, rect.top, rect.right, rect.bottom};
}

WindowRect toWindowRect(const RECT& rect)
{
    return WindowRect{rect.left, rect.right, rect.top, rect.bottom};
}

CefRefPtr<WindowManager> windowManager()
{
    App* app = App::instance();
    return app ? app->getWindowManager() : nullptr;
}

// The main browser's own window; null before the browser exists.
HWND browserWindow()
{
    CefRefPtr<WindowManager> manager = windowManager();
    return manager ? manager->getWindowHandle() : nullptr;
}

// The two edges the user drags, from the WM_SIZING side.
std::pair<WindowSize::ResizeEdge, WindowSize::ResizeEdge> draggedEdges(WPARAM side)
{
    using E = WindowSize::ResizeEdge;
    switch (side) {
    case WMSZ_LEFT:
        return {E::Left, E::None};
    case WMSZ_RIGHT:
        return {E::Right, E::None};
    case WMSZ_TOP:
        return {E::None, E::Top};
    case WMSZ_TOPLEFT:
        return {E::Left, E::Top};
    case WMSZ_TOPRIGHT:
        return {E::Right, E::Top};
    case WMSZ_BOTTOM:
        return {E::None, E::Bottom};
    case WMSZ_BOTTOMLEFT:
        return {E::Left, E::Bottom};
    case WMSZ_BOTTOMRIGHT:
        return {E::Right, E::Bottom};
    default:
        return {E::None, E::None};
    }
}

// Uses the monitor nearest the rectangle, so even an off-screen rectangle finds one. On failure
// info is left zeroed and callers return a null WindowRect.
bool monitorInfoFor(const WindowRect& rect, MONITORINFO& info)
{
    const RECT area = toRECT(rect);
    HMONITOR monitor = MonitorFromRect(&area, MONITOR_DEFAULTTONEAREST);
    info = MONITORINFO{};
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info))
        return true;
    KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "") << "Could not get monitor data, using default x, y, width, and height";
    return false;
}

} // namespace

WindowRect getMonitorSize(const WindowRect& rect)
{
    MONITORINFO info;
    // This is the work area, which leaves out taskbars, not the whole monitor.
    return monitorInfoFor(rect, info) ? toWindowRect(info.rcWork) : WindowRect();
}

WindowRect getWorkspaceCoordRectFromScreenCoordRect(const WindowRect& rect)
{
    MONITORINFO info;
    if (!monitorInfoFor(rect, info))
        return WindowRect();
    // rcNormalPosition is measured from the work area's corner. With a 48 px taskbar on the left,
    // dx is 48 and a screen left of 100 becomes 52.
    const std::int32_t dx = info.rcWork.left - info.rcMonitor.left;
    const std::int32_t dy = info.rcWork.top - info.rcMonitor.top;
    return WindowRect{rect.left - dx, rect.right - dx, rect.top - dy, rect.bottom - dy};
}

WindowRect getWindowScreenRect(HWND window)
{
    RECT rect{};
    // A failed GetWindowRect yields a null rectangle.
    return GetWindowRect(window, &rect) ? toWindowRect(rect) : WindowRect();
}

bool isNativeWindowMaximized(HWND window)
{
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(window, &placement)) {
        KELVRA_LOG(Logging::ERROR, nativeWindowWinCategory, "errorGettingWindowMaximizedState")
            .field("error", static_cast<qulonglong>(GetLastError()));
        // A failed query counts as not maximized.
        return false;
    }
    return placement.showCmd == static_cast<UINT>(SW_SHOWMAXIMIZED);
}

// Setting the placement also shows a hidden window.
void setNativeWindowPlacement(HWND window, const WindowRect& rect, bool maximized)
{
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // SW_RESTORE in the normal case, so a minimized or maximized window returns to the given
    // rectangle.
    placement.showCmd = maximized ? SW_SHOWMAXIMIZED : SW_RESTORE;
    placement.rcNormalPosition = toRECT(getWorkspaceCoordRectFromScreenCoordRect(rect));
    SetWindowPlacement(window, &placement);
}

bool registerMainWindowClass(HINSTANCE moduleInstance)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = 0;
    windowClass.lpfnWndProc = &NativeWindowWin::WndProc;
    windowClass.hInstance = moduleInstance;
    windowClass.hIcon = LoadIconW(moduleInstance, MAKEINTRESOURCEW(applicationIcon));
    windowClass.hIconSm = LoadIconW(moduleInstance, MAKEINTRESOURCEW(applicationIcon));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = CreateSolidBrush(RGB(38, 38, 38));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = windowClassName;
    // RegisterClassExW fails when the class already exists, so a second initialize in the same
    // process returns false.
    return RegisterClassExW(&windowClass) != 0;
}

// Created hidden: the window manager shows it once the web application has loaded.
HWND createWindow(HINSTANCE moduleInstance, const WindowRect& rect)
{
    KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "createWindowCoords")
        .field("windowX", rect.left)
        .field("windowY", rect.top)
        .field("windowWidth", rect.width())
        .field("windowHeight", rect.height());
    // WS_OVERLAPPEDWINDOW without WS_VISIBLE leaves the window hidden.
    return CreateWindowExW(0, windowClassName, u"Orvane Music", WS_OVERLAPPEDWINDOW, rect.left, rect.top, rect.width(),
                           rect.height(), nullptr, nullptr, moduleInstance, nullptr);
}

bool registerMediaKeyHook(HINSTANCE moduleInstance)
{
    // Thread id 0 makes the hook global; the system calls it on this thread, so it runs only while
    // this thread pumps messages.
    if (SetWindowsHookExW(WH_KEYBOARD_LL, &lowLevelKeyboardHook, moduleInstance, 0))
        return true;
    KELVRA_LOG(Logging::ERROR, nativeWindowWinCategory, "UnableToHookKeyInput").field("error", static_cast<qulonglong>(GetLastError()));
    return false;
}

// Media keys reach the window as posted messages; the key still goes on to the other programs.
LRESULT lowLevelKeyboardHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Acting only on key-up means a held key, which repeats key-downs, gives a single action.
    if (code == HC_ACTION && wParam == WM_KEYUP && lParam) {
        const DWORD key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam)->vkCode;
        // Exactly the four codes that onMediaKey maps to next, previous, stop and play/pause; the
        // code travels in the wParam of WM_USER.
        if (key >= 0xB0 && key <= 0xB3) {
            if (CefRefPtr<WindowManager> manager = windowManager())
                PostMessageW(manager->getNativeWindowHandle(), WM_USER, key, 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void forceForegroundWindow(HWND window)
{
    const DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD currentThread = GetCurrentThreadId();
    // When this thread already owns the foreground window, there is nothing to attach.
    if (foregroundThread == currentThread)
        return;
    // Sharing input state with the foreground thread lets this thread raise its window; the
    // attachment is undone right after.
    AttachThreadInput(currentThread, foregroundThread, TRUE);
    BringWindowToTop(window);
    ShowWindow(window, SW_SHOW);
    AttachThreadInput(currentThread, foregroundThread, FALSE);
}

NativeWindowWin::NativeWindowWin()
{
    // windowSize is created before load(), because the load callbacks call setMiniAlwaysOnTop,
    // which reads it.
    windowSize = std::make_unique<WindowSizeWin>(this);
    load();
}

NativeWindowWin::~NativeWindowWin()
{
    // Clearing the pointer makes WndProc send any later messages for this window to DefWindowProcW
    // instead of to a destroyed object.
    if (windowHandle && IsWindow(windowHandle))
        SetWindowLongPtrW(windowHandle, GWLP_USERDATA, 0);
}

bool NativeWindowWin::initialize()
{
    // Without stored geometry, the default full size is centred on the work area of the monitor
    // nearest the current rectangle.
    if (!windowSize->load()) {
        const WindowRect workArea = getMonitorSize(windowSize->currentRect());
        windowSize->storeRect(centeredDefaultRect(workArea));
    }
    moduleInstance = GetModuleHandleW(nullptr);
    if (!registerMainWindowClass(moduleInstance))
        return false;
    windowHandle = createWindow(moduleInstance, windowSize->currentRect());
    if (!windowHandle)
        KELVRA_LOG(Logging::ERROR, nativeWindowWinCategory, "failureCreatingNativeWindow")
            .field("error", static_cast<qulonglong>(GetLastError()));
    systemTray.create(moduleInstance, windowHandle, this);
    // Until this line WndProc finds no object, so it passes everything, including the messages
    // sent during CreateWindowExW, to DefWindowProcW.
    SetWindowLongPtrW(windowHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    registerMediaKeyHook(moduleInstance);
    return true;
}

WindowRect NativeWindowWin::centeredDefaultRect(const WindowRect& workArea) const
{
    const std::int32_t width = windowSize->defaultFullWidth();
    const std::int32_t height = windowSize->defaultFullHeight();
    // A null work area, meaning no monitor data, puts the window at the origin.
    if (workArea.isNull())
        return WindowRect{0, width, 0, height};
    // For a 1920-wide work area and a 1280 default width, left is (1920 - 1280) / 2 = 320,
    // measured within the work area.
    const std::int32_t left = (workArea.width() - width) / 2;
    const std::int32_t top = (workArea.height() - height) / 2;
    return WindowRect{left, left + width, top, top + height};
}

void NativeWindowWin::closeAndQuit()
{
    // hide saves the window geometry before anything else happens.
    hide();
    App* app = App::instance();
    // During shutdown the window is only hidden. Otherwise shutdown starts, and default close
    // handling destroys the window.
    if (app && app->isShuttingDown())
        return;
    if (app)
        app->startShutdown();
    DefWindowProcW(windowHandle, WM_CLOSE, 0, 0);
}

bool NativeWindowWin::hide()
{
    ShowWindow(windowHandle, SW_HIDE);
    windowSize->save();
    return true;
}

void NativeWindowWin::showMiniSize()
{
    windowSize->switchToMini();
    placeAtCurrentRect();
}

void NativeWindowWin::showFullSize(bool place)
{
    windowSize->switchToFull();
    if (place)
        placeAtCurrentRect();
}

void NativeWindowWin::restoreFullSize()
{
    showFullSize(true);
}

void NativeWindowWin::bringToForeground()
{
    systemTray.restoreWindowFromTray();
    // When the window is already in front, it is only re-activated and re-placed.
    if (GetForegroundWindow() == windowHandle) {
        KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "normalActivate");
        SetForegroundWindow(windowHandle);
        placeAtCurrentRect();
        return;
    }
    KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "notForeground");
    // A background window is minimized and restored, then forced to the front.
    ShowWindow(windowHandle, SW_MINIMIZE);
    ShowWindow(windowHandle, SW_RESTORE);
    forceForegroundWindow(windowHandle);
}

void NativeWindowWin::minimizeToTray()
{
    systemTray.hideWindowToTray();
}

void NativeWindowWin::applyAlwaysOnTop()
{
    // Topmost applies only in mini mode; the full window never becomes topmost through this
    // method.
    if (windowSize->isMiniMode)
        SetWindowPos(windowHandle, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void NativeWindowWin::clearAlwaysOnTop()
{
    SetWindowPos(windowHandle, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// The limits act through WM_GETMINMAXINFO.
void NativeWindowWin::setMinimumSize(int, int) { }

bool NativeWindowWin::isMiniSizeAllowed()
{
    return true;
}

void NativeWindowWin::placeAtCurrentRect()
{
    // Only the full window is placed maximized; mini mode always uses the normal rectangle.
    setNativeWindowPlacement(windowHandle, windowSize->currentRect(),
                             !windowSize->isMiniMode && windowSize->isMaximized);
}

void NativeWindowWin::resizeBrowserToClient()
{
    RECT client{};
    GetClientRect(windowHandle, &client);
    // The browser child fills the client area; before the browser exists, nothing is resized.
    if (HWND browser = browserWindow())
        SetWindowPos(browser, nullptr, client.left, client.top, client.right - client.left,
                     client.bottom - client.top, 0);
}

WindowRect NativeWindowWin::currentWorkArea() const
{
    return getMonitorSize(windowSize->currentRect());
}

LRESULT NativeWindowWin::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<NativeWindowWin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    return self->handleMessage(window, message, wParam, lParam);
}

LRESULT NativeWindowWin::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The taskbar controller sees every message first, and a message it handles goes no further.
    if (taskbarController.handleTaskbarMessage(window, message, moduleInstance))
        return 0;
    if (message == trayNotification)
        return systemTray.showMenu(wParam, lParam) ? 1 : 0;
    switch (message) {
    case WM_DESTROY:
        KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "WindowDestroyEvent");
        // Returned without default processing.
        return 0;
    case WM_MOVE:
        onMove(window);
        break;
    case WM_SIZE:
        onSize(window, wParam);
        break;
    case WM_SETFOCUS: {
        if (HWND browser = browserWindow())
            PostMessageW(browser, WM_SETFOCUS, wParam, 0);
        return 0;
    }
    case WM_CLOSE:
        return onClose(window, wParam, lParam);
    case WM_ERASEBKGND:
        // Not passed to DefWindowProcW, so the class brush is never painted under the browser.
        return 0;
    case WM_GETMINMAXINFO:
        onGetMinMaxInfo(lParam);
        break;
    case WM_NCLBUTTONDOWN:
        // Marks a possible resize, then DefWindowProcW starts the move or size loop.
        windowSize->resizeArmed = true;
        break;
    case WM_COMMAND:
        // Tray menu commands come first; thumbnail toolbar clicks carry THBN_CLICKED in the high
        // word and the button id in the low word.
        if (systemTray.showMenu(wParam, lParam))
            break;
        if (HIWORD(wParam) == THBN_CLICKED) {
            taskbarController.handleThumbButton(LOWORD(wParam));
            break;
        }
        // Popup menus of the page come with the menu manager of the desktop integration.
        break;
    case WM_SIZING:
        onSizing(wParam, lParam);
        break;
    case WM_POWERBROADCAST:
        // On system suspend the other process is asked to pause playback, and the message still
        // goes to default handling.
        if (wParam == PBT_APMSUSPEND)
            Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), "pausePlayback");
        break;
    case WM_USER:
        // Media keys posted by the keyboard hook, with the key code in wParam.
        return onMediaKey(wParam);
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void NativeWindowWin::onMove(HWND window)
{
    // In full mode a maximized window keeps its stored normal rectangle; in mini mode every move
    // is stored.
    if (!windowSize->isMiniMode) {
        windowSize->isMaximized = isNativeWindowMaximized(window);
        if (windowSize->isMaximized)
            return;
    }
    windowSize->storeRect(getWindowScreenRect(window));
}

void NativeWindowWin::onSize(HWND window, WPARAM wParam)
{
    // A minimized window's rectangle is never stored.
    if (wParam == SIZE_MINIMIZED)
        return;
    // Maximizing the mini player switches to full size without placing it, and the checks below
    // read the mode again.
    if (wParam == SIZE_MAXIMIZED && windowSize->isMiniMode)
        showFullSize(false);
    // The full rectangle is the normal one: a maximized window keeps it, as on a move.
    if (wParam == SIZE_MAXIMIZED && !windowSize->isMiniMode) {
        windowSize->isMaximized = true;
        resizeBrowserToClient();
        return;
    }
    const WindowRect rect = getWindowScreenRect(window);
    // When storeRect returns false, onResize with no dragged edge works out a rectangle and the
    // window is placed there.
    if (!windowSize->storeRect(rect)) {
        windowSize->onResize(rect, getMonitorSize(rect), WindowSize::None, WindowSize::None);
        windowSize->resizeArmed = true;
        setNativeWindowPlacement(window, windowSize->currentRect(),
                                 !windowSize->isMiniMode && windowSize->isMaximized);
    }
    // Every path except minimize and the full-mode maximize ends here, with the browser resized to
    // the new client area.
    resizeBrowserToClient();
}

void NativeWindowWin::onGetMinMaxInfo(LPARAM lParam)
{
    // lParam points at the MINMAXINFO that Windows reads back after this handler.
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    if (!info)
        return;
    const WindowRect workArea = currentWorkArea();
    if (!workArea.isNull()) {
        // A maximized or dragged window can be no larger than the work area of its monitor.
        info->ptMaxSize = {workArea.width(), workArea.height()};
        info->ptMaxTrackSize = {workArea.width(), workArea.height()};
        info->ptMaxPosition = {0, 0};
    }
    // The minimum follows miniSizeEnabled, which is how enableMiniSize and disableMiniSize take
    // effect on Windows.
    if (miniSizeEnabled)
        info->ptMinTrackSize = {windowSize->miniMinWidth(), windowSize->miniMinHeight()};
    else
        info->ptMinTrackSize = {windowSize->fullMinWidth(), windowSize->fullMinHeight()};
}

void NativeWindowWin::onSizing(WPARAM wParam, LPARAM lParam)
{
    // lParam points at the proposed drag rectangle, which may be changed in place.
    auto* dragged = reinterpret_cast<RECT*>(lParam);
    if (!dragged)
        return;
    const WindowRect rect = toWindowRect(*dragged);
    const auto edges = draggedEdges(wParam);
    // windowSize receives the proposal, the work area and the dragged edges. Its current
    // rectangle, when not null, replaces the proposal, so the drag follows it.
    windowSize->onResize(rect, getMonitorSize(rect), edges.first, edges.second);
    const WindowRect current = windowSize->currentRect();
    if (!current.isNull())
        *dragged = toRECT(current);
}

LRESULT NativeWindowWin::onMediaKey(WPARAM key)
{
    // Codes other than the four are ignored, and the message always returns 0.
    switch (key) {
    case 0xB0:
        taskbarController.NextTrack();
        break;
    case 0xB1:
        taskbarController.PrevTrack();
        break;
    case 0xB2:
        taskbarController.StopTrack();
        break;
    case 0xB3:
        taskbarController.PlayPauseToggle();
        break;
    default:
        break;
    }
    return 0;
}

// The first close with a tray icon asks the page to let the user decide about closing to the tray.
LRESULT NativeWindowWin::onClose(HWND window, WPARAM wParam, LPARAM lParam)
{
    // Returning 0 without default handling cancels the close. The choice is then stored as made,
    // so this happens only once.
    if (!closeToTraySet && systemTray.isIconCreated()) {
        KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "closeMinimizeToTrayException");
        CustomerInfo::raiseException("MinimizeToTrayOnCloseException");
        CustomerInfo::commitChanges();
        closeToTraySet = true;
        store();
        return 0;
    }
    // With a tray icon and the user's choice set, closing only hides the window to the tray.
    if (closeToTray && systemTray.isIconCreated()) {
        KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "closeToTray");
        systemTray.hideWindowToTray();
        return 0;
    }
    // In every other case the tray icon is removed and the program shuts down.
    systemTray.removeIcon();
    KELVRA_LOG(Logging::INFO, nativeWindowWinCategory, "closeQuitApplication");
    closeAndQuit();
    return DefWindowProcW(window, WM_CLOSE, wParam, lParam);
}

} // namespace Kelvra
