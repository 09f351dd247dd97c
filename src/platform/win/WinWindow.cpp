/*
 * Keeps an in-memory model of windows, classes, menus, monitors, focus and posted messages, and
 * answers the Win32 window calls from it. All state lives in one Windowing record reached through
 * windowing() and guarded by its recursive mutex, which the calls that touch the model take.
 * Procedures are called through callProcedure, which drops the lock first. Geometry changes go
 * through applyRect, which stores the new rectangle and then sends WM_MOVE and WM_SIZE; maximizing
 * and resizing first ask the procedure for WM_GETMINMAXINFO. The WinStandIn functions at the end
 * configure monitors, metrics and failures, inject keys and menu choices, and read the model back.
 */
#include "platform/win/WinWindow.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win/WinFaults.h"
#include "platform/win/WinThread.h"
#include "platform/win/WinUser.h"

// Each window handle is the address of one of these records, owned by Windowing::allWindows.
struct HWND__ {
    WinStandIn::WindowState state;
    // Copied from the class at creation, so unregistering the class later does not change it; null
    // means DefWindowProcW answers.
    WNDPROC procedure = nullptr;
    // Read and written only through GWLP_USERDATA.
    LONG_PTR userData = 0;
    // Set on minimizing to whether the window was maximized then, so a later SW_RESTORE or
    // SW_SHOWNORMAL maximizes it again.
    bool restoreToMaximized = false;
};

struct HBRUSH__ {
    // Read back by RegisterClassExW as a class's background colour.
    COLORREF colour;
};

struct HMENU__ {
    // Items in append order; TrackPopupMenu checks the pending choice against their ids.
    std::vector<WinStandIn::MenuItem> items;
};

namespace {

using WinStandIn::Monitor;

// Thread id of the window that putOtherProgramInForeground creates, so foreground checks treat
// that window as another thread's.
constexpr DWORD otherProgramThread = 0x7FFF0001;
// Smallest tracking size offered in WM_GETMINMAXINFO before the procedure changes it.
constexpr LONG minimumTrackWidth = 136;
constexpr LONG minimumTrackHeight = 39;

// One installed keyboard hook; its handle is a counter value and is never dereferenced.
struct Hook {
    HHOOK handle;
    HOOKPROC procedure;
};

// A posted message tagged with the thread that created its window; only that thread's PeekMessageW
// sees it.
struct QueuedMessage {
    DWORD threadId;
    MSG message;
};

// Fields are read and written with lock held; the lock is recursive, so a locked call may call
// other locking calls, as SetWindowLongPtrW does with GetWindowLongPtrW and nonClientInsets with
// GetSystemMetrics.
struct Windowing {
    std::recursive_mutex lock;
    // Class details reported by classInfo; classProcedures holds the procedure under the same
    // name, and CreateWindowExW looks classes up there.
    std::map<std::u16string, WinStandIn::ClassInfo> classes;
    std::map<std::u16string, WNDPROC> classProcedures;
    // Handles of windows not yet destroyed, in creation order; isLive checks membership here.
    std::vector<HWND> live;
    std::vector<std::unique_ptr<HWND__>> allWindows; // kept, so a stale handle is never reused
    std::vector<std::unique_ptr<HBRUSH__>> brushes;
    // By default one 1920x1080 monitor whose work area is 1040 high, at 96 dpi; index 0 is the
    // primary one and the source of DPI.
    std::vector<Monitor> monitors{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}};
    // Metrics that GetSystemMetrics answers; any other index answers 0.
    std::map<int, int> metrics{{SM_CXSIZEFRAME, 4}, {SM_CYCAPTION, 23}};
    bool monitorInfoFails = false;
    bool screenDcFails = false;
    // foreground, focus and active move separately: SetActiveWindow and SetFocus change one each,
    // activate changes all three.
    HWND foreground = nullptr;
    HWND focus = nullptr;
    // Every AttachThreadInput call in order, kept as a history; a detach clears attach on the
    // earlier entries of that pair.
    std::vector<WinStandIn::InputAttachment> attachments;
    std::vector<Hook> hooks;
    // Starts at 1 so no hook handle is null.
    std::uintptr_t nextHook = 1;
    // Posted messages of all threads in posting order.
    std::deque<QueuedMessage> queue;
    // Names registered by RegisterWindowMessageW with their numbers.
    std::map<std::u16string, UINT> registeredMessages;
    HWND active = nullptr;
    POINT cursor{0, 0};
    std::vector<std::unique_ptr<HMENU__>> menus;
    // Item id that the next TrackPopupMenu picks; 0 picks nothing, and it is used once.
    std::uintptr_t nextMenuChoice = 0;
    // Records of shown menus and RedrawWindow calls, read back by shownMenus and redrawCalls.
    std::vector<WinStandIn::ShownMenu> shownMenus;
    std::vector<std::pair<HWND, UINT>> redraws;
};

// The system's own classes that the program creates windows of.
void registerSystemClasses(Windowing& w)
{
    // A null procedure: Static windows are answered by DefWindowProcW.
    w.classProcedures[u"Static"] = nullptr;
    w.classes[u"Static"] = WinStandIn::ClassInfo{u"Static"};
}

Windowing& windowing()
{
    // Initialized once, on first use, by the lambda, which the language makes thread-safe.
    static Windowing* instance = [] {
        Windowing* w = new Windowing; // lives to process exit: windows may outlive statics
        registerSystemClasses(*w);
        return w;
    }();
    return *instance;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// The caller must hold the lock; a handle is live from creation until forgetWindow, and null is
// never live.
bool isLive(HWND window)
{
    const std::vector<HWND>& live = windowing().live;
    return window && std::find(live.begin(), live.end(), window) != live.end();
}

std::u16string textOf(LPCWSTR text)
{
    // Null text reads as empty.
    return text ? std::u16string(text) : std::u16string();
}

LONG width(const RECT& rect)
{
    return rect.right - rect.left;
}

LONG height(const RECT& rect)
{
    return rect.bottom - rect.top;
}

bool isFramed(const WinStandIn::WindowState& state)
{
    // Child windows never get a frame; a top-level window gets one when it has a caption or a
    // sizing border.
    return !(state.style & WS_CHILD) && (state.style & (WS_CAPTION | WS_THICKFRAME));
}

bool isSizable(const WinStandIn::WindowState& state)
{
    // Decides whether resizes are held to the tracking limits.
    return !(state.style & WS_CHILD) && (state.style & WS_THICKFRAME);
}

LPARAM packPair(LONG low, LONG high)
{
    // Each value is cut to 16 bits, low then high word: 104 and 77 give 0x004D0068, and -1 becomes
    // 0xFFFF.
    return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}

// The frame around the client area: sides and bottom the sizing frame, top also the caption.
RECT nonClientInsets(const WinStandIn::WindowState& state)
{
    if (!isFramed(state))
        return {0, 0, 0, 0};
    // With the default metrics the insets are 4 on the left, right and bottom and 27 at the top.
    const LONG frame = GetSystemMetrics(SM_CXSIZEFRAME);
    return {frame, frame + GetSystemMetrics(SM_CYCAPTION), frame, frame};
}

LRESULT callProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Reads the procedure under the lock and calls it after releasing the lock; a destroyed window
    // gets no message and the answer is 0.
    WNDPROC procedure = nullptr;
    {
        Guard guard(windowing().lock);
        if (!isLive(window))
            return 0;
        procedure = window->procedure;
    }
    return procedure ? procedure(window, message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

LONG areaOfOverlap(const RECT& a, const RECT& b)
{
    // Zero when the rectangles only touch or lie apart: {0,0,10,10} and {10,0,20,10} overlap by
    // width 0.
    const LONG w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const LONG h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

long long distanceBetween(const RECT& a, const RECT& b)
{
    // The squared gap, with each axis counting 0 where the rectangles overlap along it; a
    // rectangle 30 to the right and 40 below gives 2500.
    const long long dx = std::max<long long>({0, b.left - a.right, a.left - b.right});
    const long long dy = std::max<long long>({0, b.top - a.bottom, a.top - b.bottom});
    return dx * dx + dy * dy;
}

// Index of the monitor that overlaps the rectangle most, else the nearest; -1 without monitors.
int nearestMonitor(const RECT& rect)
{
    // The caller must hold the lock.
    const std::vector<Monitor>& monitors = windowing().monitors;
    int best = -1;
    LONG bestArea = 0;
    long long bestDistance = std::numeric_limits<long long>::max();
    for (std::size_t index = 0; index < monitors.size(); ++index) {
        const LONG area = areaOfOverlap(rect, monitors[index].monitor);
        const long long distance = distanceBetween(rect, monitors[index].monitor);
        // Overlap wins over nearness: distance decides only while no monitor has overlapped yet,
        // and ties keep the earlier monitor.
        if (area > bestArea || (bestArea == 0 && area == 0 && distance < bestDistance)) {
            best = static_cast<int>(index);
            bestArea = area;
            bestDistance = distance;
        }
    }
    return best;
}

POINT workOffset(const RECT& rect)
{
    const int index = nearestMonitor(rect);
    if (index < 0)
        return {0, 0};
    const Monitor& monitor = windowing().monitors[static_cast<std::size_t>(index)];
    // How far the nearest monitor's work area starts from its edge: the default monitor gives
    // {0,0}, a work area starting 40 down gives {0,40}.
    return {monitor.work.left - monitor.monitor.left, monitor.work.top - monitor.monitor.top};
}

RECT offsetRect(RECT rect, LONG dx, LONG dy)
{
    return {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
}

// What the window's procedure answers to WM_GETMINMAXINFO, starting from the system's defaults.
MINMAXINFO askMinMaxInfo(HWND window, const RECT& reference)
{
    // Defaults come from the work area of the monitor nearest reference; the procedure runs
    // without the lock and may overwrite any field through the pointer.
    MINMAXINFO info{};
    RECT work{0, 0, 0, 0};
    {
        Guard guard(windowing().lock);
        const int index = nearestMonitor(reference);
        if (index >= 0)
            work = windowing().monitors[static_cast<std::size_t>(index)].work;
    }
    info.ptMaxSize = {width(work), height(work)};
    info.ptMaxPosition = {0, 0};
    info.ptMinTrackSize = {minimumTrackWidth, minimumTrackHeight};
    info.ptMaxTrackSize = {std::numeric_limits<LONG>::max() / 2, std::numeric_limits<LONG>::max() / 2};
    callProcedure(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    return info;
}

RECT keepWithinTracking(HWND window, RECT rect)
{
    const MINMAXINFO info = askMinMaxInfo(window, rect);
    // The upper bound is raised to at least the minimum because std::clamp needs lo <= hi; width
    // 100 with minimum 136 becomes 136, and a maximum below the minimum yields the minimum.
    const LONG w = std::clamp(width(rect), info.ptMinTrackSize.x, std::max(info.ptMinTrackSize.x, info.ptMaxTrackSize.x));
    const LONG h = std::clamp(height(rect), info.ptMinTrackSize.y, std::max(info.ptMinTrackSize.y, info.ptMaxTrackSize.y));
    return {rect.left, rect.top, rect.left + w, rect.top + h};
}

RECT clientSizeOf(const WinStandIn::WindowState& state)
{
    // A minimized window has an empty client area.
    if (state.minimized)
        return {0, 0, 0, 0};
    const RECT insets = nonClientInsets(state);
    // Never negative; a framed 800x600 window with the default metrics has a 792x569 client area.
    return {0, 0, std::max<LONG>(0, width(state.rect) - insets.left - insets.right),
            std::max<LONG>(0, height(state.rect) - insets.top - insets.bottom)};
}

// Moves the window and tells its procedure what changed, as the system does after a position change.
void applyRect(HWND window, RECT rect, WPARAM sizeType, bool forceSize)
{
    bool moved = false;
    bool sized = false;
    WinStandIn::WindowState after;
    {
        Guard guard(windowing().lock);
        if (!isLive(window))
            return;
        WinStandIn::WindowState& state = window->state;
        // moved and sized compare against the stored rectangle before it is replaced.
        moved = rect.left != state.rect.left || rect.top != state.rect.top;
        sized = width(rect) != width(state.rect) || height(rect) != height(state.rect);
        state.rect = rect;
        // normalRect follows only a normal window, so a maximized or minimized window keeps the
        // rectangle to restore to.
        if (!state.minimized && !state.maximized)
            state.normalRect = rect;
        // A copy, so the messages are built without holding the lock.
        after = state;
    }
    if (moved) {
        const RECT insets = nonClientInsets(after);
        // WM_MOVE carries the client area's origin: a framed window at 100,50 reports 104,77.
        callProcedure(window, WM_MOVE, 0, packPair(rect.left + insets.left, rect.top + insets.top));
    }
    // forceSize sends WM_SIZE even with the size unchanged, so a change of state such as
    // maximizing is still reported.
    if (sized || forceSize) {
        const RECT client = clientSizeOf(after);
        callProcedure(window, WM_SIZE, sizeType, packPair(client.right, client.bottom));
    }
}

// The work area of the monitor nearest reference, moved by ptMaxPosition and sized by ptMaxSize;
// with the defaults {0,0,1920,1040}.
RECT maximizedRect(HWND window, const RECT& reference)
{
    RECT monitor{0, 0, 0, 0};
    {
        Guard guard(windowing().lock);
        const int index = nearestMonitor(reference);
        if (index >= 0)
            monitor = windowing().monitors[static_cast<std::size_t>(index)].work;
    }
    const MINMAXINFO info = askMinMaxInfo(window, reference);
    const LONG left = monitor.left + info.ptMaxPosition.x;
    const LONG top = monitor.top + info.ptMaxPosition.y;
    return {left, top, left + info.ptMaxSize.x, top + info.ptMaxSize.y};
}

bool isSizableWindow(HWND window)
{
    Guard guard(windowing().lock);
    return isLive(window) && isSizable(window->state);
}

void maximize(HWND window)
{
    RECT reference;
    {
        Guard guard(windowing().lock);
        WinStandIn::WindowState& state = window->state;
        // The normal rectangle is the reference, so the window maximizes on the monitor it sits
        // on; the window must be live.
        reference = state.normalRect;
        state.minimized = false;
        // Set before applyRect so that applyRect leaves normalRect alone.
        state.maximized = true;
        state.visible = true;
    }
    applyRect(window, maximizedRect(window, reference), SIZE_MAXIMIZED, true);
}

void restoreToNormal(HWND window, RECT normal)
{
    bool stateChanged = false;
    {
        Guard guard(windowing().lock);
        WinStandIn::WindowState& state = window->state;
        // Leaving minimized or maximized forces WM_SIZE even if the rectangle is unchanged;
        // clearing the flags first lets applyRect store the rectangle as the new normal one.
        stateChanged = state.minimized || state.maximized;
        state.minimized = false;
        state.maximized = false;
        state.visible = true;
    }
    // Only sizable windows are held to their tracking limits.
    if (isSizableWindow(window))
        normal = keepWithinTracking(window, normal);
    applyRect(window, normal, SIZE_RESTORED, stateChanged);
}

bool foregroundAllowedFor(DWORD thread)
{
    const Windowing& w = windowing();
    // The foreground may be taken when there is none, when its window is gone, or when the asking
    // thread owns it; the caller holds the lock.
    if (!w.foreground || !isLive(w.foreground) || w.foreground->state.threadId == thread)
        return true;
    for (const WinStandIn::InputAttachment& attachment : w.attachments) {
        // Only an attachment from the asking thread to the foreground's thread counts, not the
        // reverse.
        if (attachment.attach && attachment.from == thread && attachment.to == w.foreground->state.threadId)
            return true;
    }
    return false;
}

void activate(HWND window)
{
    HWND previousFocus = nullptr;
    {
        Guard guard(windowing().lock);
        windowing().foreground = window;
        windowing().active = window;
        previousFocus = windowing().focus;
        windowing().focus = window;
    }
    // WM_SETFOCUS carries the previous focus in wParam and is sent after the lock is released.
    callProcedure(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previousFocus), 0);
}

void forgetWindow(HWND window)
{
    Windowing& w = windowing();
    // The caller holds the lock; the record stays in allWindows, so isLive answers false for the
    // old handle, and its queued messages are dropped.
    w.live.erase(std::remove(w.live.begin(), w.live.end(), window), w.live.end());
    if (w.foreground == window)
        w.foreground = nullptr;
    if (w.active == window)
        w.active = nullptr;
    if (w.focus == window)
        w.focus = nullptr;
    w.queue.erase(std::remove_if(w.queue.begin(), w.queue.end(),
                                 [window](const QueuedMessage& queued) { return queued.message.hwnd == window; }),
                  w.queue.end());
}

// The chain injectKey is running on this thread, the index of the hook being called, and whether a
// call ran past the last hook.
thread_local std::vector<Hook>* t_hookChain = nullptr;
thread_local std::size_t t_hookPosition = 0;
thread_local bool t_reachedChainEnd = false;

LRESULT callHookAt(std::size_t position, int code, WPARAM wParam, LPARAM lParam)
{
    // Past the end, or outside injectKey, the event counts as passed through and the answer is 0.
    if (!t_hookChain || position >= t_hookChain->size()) {
        t_reachedChainEnd = true;
        return 0;
    }
    // Saving and restoring the position lets CallNextHookEx inside a hook move on from that hook,
    // and nested runs return to the caller's position.
    const std::size_t saved = t_hookPosition;
    t_hookPosition = position;
    const LRESULT result = (*t_hookChain)[position].procedure(code, wParam, lParam);
    t_hookPosition = saved;
    return result;
}

} // namespace

HINSTANCE GetModuleHandleW(LPCWSTR)
{
    // The same nonnull value for any name, enough to pass SetWindowsHookExW's module check.
    static HINSTANCE const module = reinterpret_cast<HINSTANCE>(0x400000); // never dereferenced
    return module;
}

// Icons and cursors are handles that carry their resource number.
HICON LoadIconW(HINSTANCE, LPCWSTR name)
{
    // The handle is the resource number plus 0x10000: resource 101 gives 0x10065, which
    // RegisterClassExW's resourceOf turns back into 101.
    return reinterpret_cast<HICON>(0x10000 + reinterpret_cast<std::uintptr_t>(name));
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name)
{
    // Cursors use the same encoding, so RegisterClassExW decodes both alike.
    return LoadIconW(instance, name);
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    Guard guard(windowing().lock);
    // The handle is the address of a record holding the colour, owned by brushes.
    windowing().brushes.push_back(std::make_unique<HBRUSH__>(HBRUSH__{colour}));
    return windowing().brushes.back().get();
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass)
{
    Guard guard(windowing().lock);
    Windowing& w = windowing();
    // A nonzero error from WinStandIn::takeFault fails the call with that error before any
    // argument is checked.
    if (const DWORD error = WinStandIn::takeFault("RegisterClassExW")) {
        SetLastError(error);
        return 0;
    }
    // cbSize must equal the structure size exactly, and the class needs a name.
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW) || !windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string name = windowClass->lpszClassName;
    // A name already registered, Static included, fails with ERROR_CLASS_ALREADY_EXISTS.
    if (w.classes.count(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto resourceOf = [](const void* handle) {
        // Null handles become resource 0.
        return handle ? reinterpret_cast<std::uintptr_t>(handle) - 0x10000 : 0;
    };
    WinStandIn::ClassInfo info;
    info.name = name;
    info.style = windowClass->style;
    info.classExtra = windowClass->cbClsExtra;
    info.windowExtra = windowClass->cbWndExtra;
    info.iconId = resourceOf(windowClass->hIcon);
    info.smallIconId = resourceOf(windowClass->hIconSm);
    info.cursorId = resourceOf(windowClass->hCursor);
    info.background = windowClass->hbrBackground ? windowClass->hbrBackground->colour : 0;
    info.hasMenu = windowClass->lpszMenuName != nullptr;
    w.classes[name] = info;
    w.classProcedures[name] = windowClass->lpfnWndProc;
    // The atom counts registered classes: Static is already one, so the first class registered
    // gets 0xC002.
    return static_cast<ATOM>(0xC000 + w.classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    Guard guard(windowing().lock);
    const std::u16string name = textOf(className);
    windowing().classProcedures.erase(name);
    // TRUE only when the class existed; windows already created keep their copied procedure.
    return windowing().classes.erase(name) ? TRUE : FALSE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU, HINSTANCE, LPVOID param)
{
    HWND window = nullptr;
    {
        Guard guard(windowing().lock);
        Windowing& table = windowing();
        // A nonzero error from WinStandIn::takeFault fails creation before the class lookup.
        if (const DWORD error = WinStandIn::takeFault("CreateWindowExW")) {
            SetLastError(error);
            return nullptr;
        }
        // Classes are looked up in classProcedures; an unknown name fails with
        // ERROR_CANNOT_FIND_WND_CLASS.
        const auto found = table.classProcedures.find(textOf(className));
        if (found == table.classProcedures.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        auto record = std::make_unique<HWND__>();
        record->procedure = found->second;
        WinStandIn::WindowState& state = record->state;
        state.className = found->first;
        state.title = textOf(windowName);
        state.style = style;
        state.exStyle = exStyle;
        // Stored as given, without a liveness check; GetWindowRect and IsWindowVisible walk it.
        state.parent = parent;
        // A default position or size is the origin or no size: the model places nothing itself.
        auto given = [](int value) { return value == CW_USEDEFAULT ? 0 : value; };
        state.rect = {given(x), given(y), given(x) + given(w), given(y) + given(h)};
        state.normalRect = state.rect;
        // Only WS_VISIBLE makes the window visible; creating neither activates it nor sends
        // WM_MOVE or WM_SIZE.
        state.visible = (style & WS_VISIBLE) != 0;
        state.topmost = (exStyle & WS_EX_TOPMOST) != 0;
        // Ties the window to the calling thread for posted messages and foreground rules.
        state.threadId = GetCurrentThreadId();
        window = record.get();
        table.allWindows.push_back(std::move(record));
        table.live.push_back(window);
    }
    // Sent in this order once the window is live, so a procedure can already query it; the handle
    // is returned whatever they answer.
    callProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(param));
    callProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(param));
    return window;
}

BOOL DestroyWindow(HWND window)
{
    std::vector<HWND> children;
    {
        Guard guard(windowing().lock);
        if (!isLive(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Hidden first, so IsWindowVisible answers FALSE while the messages run.
        window->state.visible = false;
        // Only direct children are collected; each child's own DestroyWindow collects its
        // children.
        for (HWND candidate : windowing().live) {
            if (candidate->state.parent == window)
                children.push_back(candidate);
        }
    }
    // The window gets WM_DESTROY before its children are destroyed and WM_NCDESTROY after them,
    // and it stays live until forgetWindow runs last.
    callProcedure(window, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyWindow(child);
    callProcedure(window, WM_NCDESTROY, 0, 0);
    // This guard holds to the end of the call.
    Guard guard(windowing().lock);
    forgetWindow(window);
    return TRUE;
}

BOOL IsWindow(HWND window)
{
    Guard guard(windowing().lock);
    return isLive(window) ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM)
{
    // WM_CLOSE destroys the window; WM_NCCREATE answers TRUE and every other message 0.
    if (message == WM_CLOSE)
        DestroyWindow(window);
    return message == WM_NCCREATE ? TRUE : 0;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Calls the procedure directly on the calling thread, whatever thread owns the window.
    return callProcedure(window, message, wParam, lParam);
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value)
{
    Guard guard(windowing().lock);
    // GWL_STYLE replaces the whole style and takes visibility from its WS_VISIBLE bit; the
    // recursive lock lets the old value be read through GetWindowLongPtrW.
    if (isLive(window) && index == GWL_STYLE) {
        const LONG_PTR previous = GetWindowLongPtrW(window, GWL_STYLE);
        window->state.style = static_cast<DWORD>(value);
        window->state.visible = (value & WS_VISIBLE) != 0;
        return previous;
    }
    // Otherwise only GWLP_USERDATA works: a live window with another index fails with
    // ERROR_INVALID_PARAMETER, a dead one with ERROR_INVALID_WINDOW_HANDLE.
    if (!isLive(window) || index != GWLP_USERDATA) {
        SetLastError(isLive(window) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const LONG_PTR previous = window->userData;
    window->userData = value;
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index)
{
    Guard guard(windowing().lock);
    if (isLive(window) && index == GWL_STYLE)
        return static_cast<LONG_PTR>((window->state.style & ~WS_VISIBLE) | (window->state.visible ? WS_VISIBLE : 0));
    if (!isLive(window) || index != GWLP_USERDATA) {
        SetLastError(isLive(window) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return window->userData;
}

BOOL ShowWindow(HWND window, int command)
{
    // The answer is whether the window was visible before the call.
    bool wasVisible = false;
    bool restoreToMaximized = false;
    RECT normal{};
    {
        Guard guard(windowing().lock);
        if (!isLive(window))
            return FALSE;
        WinStandIn::WindowState& state = window->state;
        wasVisible = state.visible;
        normal = state.normalRect;
        // Re-maximizing on restore applies only to a window that is minimized now.
        restoreToMaximized = state.minimized && window->restoreToMaximized;
        // Hiding gives up the foreground but leaves focus and the active window alone, and sends
        // no message.
        if (command == SW_HIDE) {
            state.visible = false;
            if (windowing().foreground == window)
                windowing().foreground = nullptr;
            return wasVisible ? TRUE : FALSE;
        }
    }
    switch (command) {
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: {
        {
            Guard guard(windowing().lock);
            // Remembers whether the window was maximized, for the next restore.
            window->restoreToMaximized = window->state.maximized;
            window->state.minimized = true;
            window->state.maximized = false;
            window->state.visible = true;
            if (windowing().foreground == window)
                windowing().foreground = nullptr;
        }
        // Minimizing sends WM_SIZE with SIZE_MINIMIZED and an empty size, and moves nothing.
        callProcedure(window, WM_SIZE, SIZE_MINIMIZED, 0);
        break;
    }
    case SW_MAXIMIZE:
        maximize(window);
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        if (restoreToMaximized)
            maximize(window);
        else
            restoreToNormal(window, normal);
        break;
    // Other commands only make the window visible.
    default: {
        Guard guard(windowing().lock);
        window->state.visible = true;
        break;
    }
    }
    // Showing activates the window, unless another thread holds the foreground.
    bool mayActivate = false;
    {
        Guard guard(windowing().lock);
        // Minimizing never activates, nor does showing a child window or the window already in the
        // foreground.
        mayActivate = command != SW_MINIMIZE && command != SW_SHOWMINIMIZED && windowing().foreground != window
            && !(window->state.style & WS_CHILD) && foregroundAllowedFor(GetCurrentThreadId());
    }
    if (mayActivate)
        activate(window);
    return wasVisible ? TRUE : FALSE;
}

// Visible when the window and every parent above it are.
BOOL IsWindowVisible(HWND window)
{
    Guard guard(windowing().lock);
    // A parent that is gone counts as hidden; a null window never enters the loop and yields
    // FALSE.
    for (HWND current = window; current; current = current->state.parent) {
        if (!isLive(current) || !current->state.visible)
            return FALSE;
    }
    return window ? TRUE : FALSE;
}

BOOL IsIconic(HWND window)
{
    Guard guard(windowing().lock);
    return isLive(window) && window->state.minimized ? TRUE : FALSE;
}

BOOL IsZoomed(HWND window)
{
    Guard guard(windowing().lock);
    return isLive(window) && window->state.maximized ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND window, LPRECT rect)
{
    Guard guard(windowing().lock);
    if (!isLive(window) || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT result = window->state.rect;
    // Child rectangles are stored relative to the parent's client area, so each WS_CHILD step adds
    // the parent's position and insets: a child at {10,10,110,60} in a framed parent at 100,50
    // reports {114,87,214,137}.
    for (HWND child = window, parent = window->state.parent; parent && isLive(parent) && (child->state.style & WS_CHILD);
         child = parent, parent = parent->state.parent) {
        const RECT insets = nonClientInsets(parent->state);
        result = offsetRect(result, parent->state.rect.left + insets.left, parent->state.rect.top + insets.top);
    }
    *rect = result;
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect)
{
    Guard guard(windowing().lock);
    if (!isLive(window) || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = clientSizeOf(window->state);
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int w, int h, UINT flags)
{
    RECT target{};
    WPARAM sizeType = SIZE_RESTORED;
    {
        Guard guard(windowing().lock);
        if (!isLive(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        WinStandIn::WindowState& state = window->state;
        // Only HWND_TOPMOST and HWND_NOTOPMOST change anything; other values keep the topmost
        // state, and the WS_EX_TOPMOST bit is brought in line with it.
        if (!(flags & SWP_NOZORDER)) {
            if (insertAfter == HWND_TOPMOST)
                state.topmost = true;
            else if (insertAfter == HWND_NOTOPMOST)
                state.topmost = false;
            state.exStyle = state.topmost ? (state.exStyle | WS_EX_TOPMOST) : (state.exStyle & ~WS_EX_TOPMOST);
        }
        if (flags & SWP_SHOWWINDOW)
            state.visible = true;
        if (flags & SWP_HIDEWINDOW)
            state.visible = false;
        target = state.rect;
        // A move keeps the size: the rectangle shifts so that its top-left lands at x,y.
        if (!(flags & SWP_NOMOVE))
            target = offsetRect(target, x - target.left, y - target.top);
        // The new size is laid out from the new left and top.
        if (!(flags & SWP_NOSIZE)) {
            target.right = target.left + w;
            target.bottom = target.top + h;
        }
        // A maximized window reports SIZE_MAXIMIZED, and applyRect leaves its normal rectangle
        // unchanged.
        sizeType = state.maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
    }
    // Only a resize of a sizable window is held to the tracking limits.
    if (!(flags & SWP_NOSIZE) && isSizableWindow(window))
        target = keepWithinTracking(window, target);
    // WM_MOVE and WM_SIZE follow only when position or size really changed.
    applyRect(window, target, sizeType, false);
    return TRUE;
}

BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement)
{
    Guard guard(windowing().lock);
    // A nonzero error from WinStandIn::takeFault fails the call before the window is checked.
    if (const DWORD error = WinStandIn::takeFault("GetWindowPlacement")) {
        SetLastError(error);
        return FALSE;
    }
    if (!isLive(window) || !placement) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const WinStandIn::WindowState& state = window->state;
    *placement = WINDOWPLACEMENT{};
    placement->length = sizeof(WINDOWPLACEMENT);
    placement->showCmd = state.minimized ? SW_SHOWMINIMIZED : state.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    // The normal rectangle is reported in work-area coordinates: with a work area starting 40
    // down, a window at top 140 reports top 100.
    const POINT offset = workOffset(state.normalRect);
    placement->rcNormalPosition = offsetRect(state.normalRect, -offset.x, -offset.y);
    return TRUE;
}

BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT* placement)
{
    RECT normal{};
    {
        Guard guard(windowing().lock);
        if (!isLive(window) || !placement) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The reverse shift of GetWindowPlacement, using the monitor nearest the given rectangle.
        const POINT offset = workOffset(placement->rcNormalPosition);
        normal = offsetRect(placement->rcNormalPosition, offset.x, offset.y);
        // SW_HIDE only stores the rectangle and hides the window, without messages or a change of
        // foreground.
        if (placement->showCmd == static_cast<UINT>(SW_HIDE)) {
            window->state.normalRect = normal;
            window->state.visible = false;
            return TRUE;
        }
    }
    switch (placement->showCmd) {
    case SW_SHOWMAXIMIZED: {
        {
            Guard guard(windowing().lock);
            // Set before maximizing, so it is both the reference for maximizing and the later
            // restore target.
            window->state.normalRect = normal;
        }
        maximize(window);
        break;
    }
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: {
        {
            Guard guard(windowing().lock);
            window->state.normalRect = normal;
        }
        // Goes through ShowWindow, which also remembers whether the window was maximized.
        ShowWindow(window, SW_MINIMIZE);
        break;
    }
    default:
        // Any other show command restores to the given rectangle.
        restoreToNormal(window, normal);
        break;
    }
    return TRUE;
}

BOOL UpdateWindow(HWND window)
{
    // No painting is modelled; the answer is only whether the window is live.
    return IsWindow(window);
}

HWND SetParent(HWND window, HWND newParent)
{
    Guard guard(windowing().lock);
    // A null parent detaches; the style is unchanged, so WS_CHILD still decides how GetWindowRect
    // treats the window.
    if (!isLive(window) || (newParent && !isLive(newParent))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const HWND previous = window->state.parent;
    window->state.parent = newParent;
    return previous;
}

HWND GetParent(HWND window)
{
    Guard guard(windowing().lock);
    return isLive(window) ? window->state.parent : nullptr;
}

BOOL RedrawWindow(HWND window, const RECT*, void*, UINT flags)
{
    Guard guard(windowing().lock);
    // Every call is recorded, whatever the window, for redrawCalls; the answer is TRUE for null or
    // a live window.
    windowing().redraws.emplace_back(window, flags);
    return window == nullptr || isLive(window) ? TRUE : FALSE;
}

HWND SetActiveWindow(HWND window)
{
    Guard guard(windowing().lock);
    if (!isLive(window))
        return nullptr;
    const HWND previous = windowing().active;
    windowing().active = window;
    return previous;
}

HWND GetActiveWindow()
{
    Guard guard(windowing().lock);
    return windowing().active;
}

BOOL GetCursorPos(POINT* point)
{
    Guard guard(windowing().lock);
    if (!point)
        return FALSE;
    *point = windowing().cursor;
    return TRUE;
}

HMENU CreatePopupMenu()
{
    Guard guard(windowing().lock);
    windowing().menus.push_back(std::make_unique<HMENU__>());
    // The handle is the record's address, owned by menus until DestroyMenu.
    return windowing().menus.back().get();
}

namespace {

bool isLiveMenu(HMENU menu)
{
    // The caller holds the lock; a handle is live while its record is in menus.
    for (const std::unique_ptr<HMENU__>& entry : windowing().menus) {
        if (entry.get() == menu)
            return true;
    }
    return false;
}

} // namespace

BOOL AppendMenuW(HMENU menu, UINT flags, std::uintptr_t idNewItem, LPCWSTR text)
{
    Guard guard(windowing().lock);
    if (!isLiveMenu(menu))
        return FALSE;
    // Separators keep no text; flags and id are stored as given.
    menu->items.push_back({flags, idNewItem, (flags & MF_SEPARATOR) ? std::u16string() : textOf(text)});
    return TRUE;
}

BOOL DestroyMenu(HMENU menu)
{
    Guard guard(windowing().lock);
    auto& menus = windowing().menus;
    const auto found = std::find_if(menus.begin(), menus.end(),
                                    [menu](const std::unique_ptr<HMENU__>& entry) { return entry.get() == menu; });
    if (found == menus.end())
        return FALSE;
    // Erasing the unique_ptr frees the record.
    menus.erase(found);
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*)
{
    std::uintptr_t choice = 0;
    {
        Guard guard(windowing().lock);
        Windowing& w = windowing();
        if (!isLiveMenu(menu) || !isLive(owner))
            return FALSE;
        // Recorded with a copy of the items, the position, the owner, the flags and whether the
        // owner held the foreground.
        w.shownMenus.push_back({menu->items, {x, y}, owner, flags, w.foreground == owner});
        // The pending choice is taken and cleared, so it serves one menu only.
        choice = w.nextMenuChoice;
        w.nextMenuChoice = 0;
        // A choice counts only when it names a non-separator item of this menu: pending 7 with an
        // item of id 7 gives 7, otherwise 0.
        const bool offered = std::any_of(menu->items.begin(), menu->items.end(), [choice](const WinStandIn::MenuItem& item) {
            return !(item.flags & MF_SEPARATOR) && item.id == choice;
        });
        if (!offered)
            choice = 0;
    }
    // With TPM_RETURNCMD the chosen id, or 0, is the answer; otherwise a chosen id is posted to
    // the owner as WM_COMMAND and the answer is TRUE.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(choice);
    if (choice)
        PostMessageW(owner, WM_COMMAND, choice, 0);
    return TRUE;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    Guard guard(windowing().lock);
    if (windowing().monitorInfoFails || !rect)
        return nullptr;
    int index = nearestMonitor(*rect);
    const bool overlaps = index >= 0 && areaOfOverlap(*rect, windowing().monitors[index].monitor) > 0;
    // With no overlap, MONITOR_DEFAULTTONULL gives null, MONITOR_DEFAULTTOPRIMARY the first
    // monitor, and any other flag the nearest one.
    if (!overlaps && flags == MONITOR_DEFAULTTONULL)
        index = -1;
    if (!overlaps && flags == MONITOR_DEFAULTTOPRIMARY)
        index = windowing().monitors.empty() ? -1 : 0;
    // Handles are the index plus 1, so a valid handle is never null; GetMonitorInfoW subtracts the
    // 1.
    return index < 0 ? nullptr : reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(index + 1));
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info)
{
    Guard guard(windowing().lock);
    // A null handle wraps to a huge index here, but the null check refuses it.
    const std::size_t index = reinterpret_cast<std::uintptr_t>(monitor) - 1;
    if (windowing().monitorInfoFails || !monitor || !info || index >= windowing().monitors.size())
        return FALSE;
    info->rcMonitor = windowing().monitors[index].monitor;
    info->rcWork = windowing().monitors[index].work;
    // The first monitor is flagged as primary, matching MonitorFromRect; cbSize is not read.
    info->dwFlags = index == 0 ? 1 : 0;
    return TRUE;
}

int GetSystemMetrics(int index)
{
    Guard guard(windowing().lock);
    const auto found = windowing().metrics.find(index);
    // Any metric not in metrics answers 0.
    return found == windowing().metrics.end() ? 0 : found->second;
}

HDC GetDC(HWND)
{
    Guard guard(windowing().lock);
    // One fixed nonnull handle for any window, or null while setScreenDcFails is set.
    return windowing().screenDcFails ? nullptr : reinterpret_cast<HDC>(1);
}

int ReleaseDC(HWND, HDC dc)
{
    // Answers 1 for any nonnull handle.
    return dc ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index)
{
    Guard guard(windowing().lock);
    if (!dc || windowing().monitors.empty())
        return 0;
    // Both DPI queries answer the first monitor's dpi; other indexes, or having no monitors,
    // answer 0.
    return index == LOGPIXELSX || index == LOGPIXELSY ? windowing().monitors.front().dpi : 0;
}

HWND GetDesktopWindow()
{
    // A static record outside live: calls that check liveness, such as IsWindow, treat it as
    // unknown.
    static HWND__ desktop;
    return &desktop;
}

HWND GetForegroundWindow()
{
    Guard guard(windowing().lock);
    return windowing().foreground;
}

// A thread may take the foreground from its own windows, or when its input is attached to the
// thread that holds it.
BOOL SetForegroundWindow(HWND window)
{
    {
        Guard guard(windowing().lock);
        if (!isLive(window) || !foregroundAllowedFor(GetCurrentThreadId()))
            return FALSE;
        // Already in the foreground: TRUE with no message.
        if (windowing().foreground == window)
            return TRUE;
    }
    activate(window);
    return TRUE;
}

BOOL BringWindowToTop(HWND window)
{
    // TRUE for any live window, even when the foreground is refused.
    return SetForegroundWindow(window) || IsWindow(window);
}

HWND SetFocus(HWND window)
{
    HWND previous = nullptr;
    {
        Guard guard(windowing().lock);
        // Null clears the focus and sends nothing; a dead window changes nothing and answers null.
        if (window && !isLive(window))
            return nullptr;
        previous = windowing().focus;
        windowing().focus = window;
    }
    if (window)
        callProcedure(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus()
{
    Guard guard(windowing().lock);
    return windowing().focus;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId)
{
    Guard guard(windowing().lock);
    if (!isLive(window))
        return 0;
    if (processId)
        *processId = static_cast<DWORD>(::getpid());
    return window->state.threadId;
}

BOOL AttachThreadInput(DWORD attachingThread, DWORD targetThread, BOOL attach)
{
    Guard guard(windowing().lock);
    std::vector<WinStandIn::InputAttachment>& attachments = windowing().attachments;
    // Every call becomes an entry, even one naming the same thread twice, which still answers
    // FALSE.
    attachments.push_back({attachingThread, targetThread, attach != FALSE});
    if (!attach) {
        // A detachment ends the earlier attachment of the same pair.
        for (WinStandIn::InputAttachment& entry : attachments) {
            if (entry.attach && entry.from == attachingThread && entry.to == targetThread)
                entry.attach = false;
        }
        attachments.back().attach = false;
    }
    return attachingThread != targetThread ? TRUE : FALSE;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Guard guard(windowing().lock);
    if (!isLive(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Queued for the window's thread, which must fetch it with PeekMessageW; nothing runs now.
    windowing().queue.push_back({window->state.threadId, {window, message, wParam, lParam}});
    return TRUE;
}

BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT remove)
{
    Guard guard(windowing().lock);
    std::deque<QueuedMessage>& queue = windowing().queue;
    const DWORD thread = GetCurrentThreadId();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const MSG& candidate = it->message;
        // A 0,0 filter takes any message; otherwise both bounds are inclusive.
        const bool inRange = (filterMin == 0 && filterMax == 0)
            || (candidate.message >= filterMin && candidate.message <= filterMax);
        // Only the calling thread's messages are seen, and only the given window's when one is
        // given; the oldest match wins.
        if (it->threadId != thread || (window && candidate.hwnd != window) || !inRange)
            continue;
        if (message)
            *message = candidate;
        // Without PM_REMOVE the message stays, so the next call finds it again.
        if (remove & PM_REMOVE)
            queue.erase(it);
        return TRUE;
    }
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message)
{
    // A message for a destroyed window answers 0 without any call.
    return message ? callProcedure(message->hwnd, message->message, message->wParam, message->lParam) : 0;
}

UINT RegisterWindowMessageW(LPCWSTR name)
{
    Guard guard(windowing().lock);
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::map<std::u16string, UINT>& registered = windowing().registeredMessages;
    // The number is computed before the insert, so new names get 0xC000, 0xC001 and so on in
    // order; an existing name keeps its number because emplace does not replace it.
    const auto inserted = registered.emplace(name, static_cast<UINT>(0xC000 + registered.size()));
    return inserted.first->second;
}

HHOOK SetWindowsHookExW(int hookType, HOOKPROC procedure, HINSTANCE module, DWORD threadId)
{
    Guard guard(windowing().lock);
    Windowing& w = windowing();
    // A nonzero error from WinStandIn::takeFault fails the call before the arguments are checked.
    if (const DWORD error = WinStandIn::takeFault("SetWindowsHookExW")) {
        SetLastError(error);
        return nullptr;
    }
    // Only low-level keyboard hooks are modelled.
    if (hookType != WH_KEYBOARD_LL || !procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A hook on all threads needs a module; the value from GetModuleHandleW is enough.
    if (!module && threadId == 0) {
        SetLastError(ERROR_HOOK_NEEDS_HMOD);
        return nullptr;
    }
    const HHOOK handle = reinterpret_cast<HHOOK>(w.nextHook++);
    w.hooks.push_back({handle, procedure});
    return handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    Guard guard(windowing().lock);
    std::vector<Hook>& hooks = windowing().hooks;
    const auto found = std::find_if(hooks.begin(), hooks.end(), [hook](const Hook& entry) { return entry.handle == hook; });
    if (found == hooks.end())
        return FALSE;
    // A chain already copied by injectKey still runs the removed hook.
    hooks.erase(found);
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam)
{
    // Runs the hook after the current one in this thread's chain; the hook handle is not used.
    return callHookAt(t_hookPosition + 1, code, wParam, lParam);
}

namespace WinStandIn {

void setMonitors(const std::vector<Monitor>& monitors)
{
    Guard guard(windowing().lock);
    // The first monitor becomes the primary one and the source of DPI.
    windowing().monitors = monitors;
}

void setMonitorInfoFails(bool fails)
{
    Guard guard(windowing().lock);
    windowing().monitorInfoFails = fails;
}

void setScreenDcFails(bool fails)
{
    Guard guard(windowing().lock);
    windowing().screenDcFails = fails;
}

void setSystemMetric(int index, int value)
{
    Guard guard(windowing().lock);
    windowing().metrics[index] = value;
}

bool classInfo(const std::u16string& name, ClassInfo& info)
{
    Guard guard(windowing().lock);
    const auto found = windowing().classes.find(name);
    if (found == windowing().classes.end())
        return false;
    info = found->second;
    return true;
}

bool windowState(HWND window, WindowState& state)
{
    Guard guard(windowing().lock);
    if (!isLive(window))
        return false;
    // A copy, so the caller reads it without the lock.
    state = window->state;
    return true;
}

std::vector<HWND> windows()
{
    Guard guard(windowing().lock);
    // A copy of the live handles in creation order.
    return windowing().live;
}

HWND putOtherProgramInForeground()
{
    Guard guard(windowing().lock);
    Windowing& w = windowing();
    // Made without CreateWindowExW, so no messages are sent and DefWindowProcW answers it; owned
    // by otherProgramThread, it blocks SetForegroundWindow and activation for threads not attached
    // to that id.
    auto record = std::make_unique<HWND__>();
    record->state.className = u"OtherProgram";
    record->state.style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    record->state.visible = true;
    record->state.threadId = otherProgramThread;
    HWND window = record.get();
    w.allWindows.push_back(std::move(record));
    w.live.push_back(window);
    w.foreground = window;
    return window;
}

std::vector<InputAttachment> inputAttachments()
{
    Guard guard(windowing().lock);
    return windowing().attachments;
}

bool injectKey(DWORD virtualKey, bool keyUp)
{
    std::vector<Hook> chain;
    {
        Guard guard(windowing().lock);
        // A snapshot, newest hook first: hooks run in reverse order of installation, and changes
        // during the run do not affect it.
        chain.assign(windowing().hooks.rbegin(), windowing().hooks.rend());
    }
    // The key, scan code 0, flags 0x80 on release, time 0 and no extra info.
    KBDLLHOOKSTRUCT event{virtualKey, 0, keyUp ? 0x80u : 0u, 0, 0};
    // The previous chain is saved and restored so a key injected from inside a hook does not lose
    // the outer run.
    std::vector<Hook>* savedChain = t_hookChain;
    t_hookChain = &chain;
    t_reachedChainEnd = false;
    callHookAt(0, HC_ACTION, keyUp ? WM_KEYUP : WM_KEYDOWN, reinterpret_cast<LPARAM>(&event));
    t_hookChain = savedChain;
    // True when the event ran past the last hook, and also when no hook is installed: with A then
    // B installed, B runs first, A runs only if B calls CallNextHookEx, and the answer is true
    // only if A calls it too.
    return t_reachedChainEnd;
}

void setCursorPosition(POINT position)
{
    Guard guard(windowing().lock);
    windowing().cursor = position;
}

void setNextPopupMenuChoice(std::uintptr_t id)
{
    Guard guard(windowing().lock);
    // Used by the next TrackPopupMenu only.
    windowing().nextMenuChoice = id;
}

std::vector<ShownMenu> shownMenus()
{
    Guard guard(windowing().lock);
    return windowing().shownMenus;
}

int liveMenus()
{
    Guard guard(windowing().lock);
    return static_cast<int>(windowing().menus.size());
}

std::vector<std::pair<HWND, UINT>> redrawCalls()
{
    Guard guard(windowing().lock);
    return windowing().redraws;
}

int installedKeyboardHooks()
{
    Guard guard(windowing().lock);
    return static_cast<int>(windowing().hooks.size());
}

int dispatchThreadMessages()
{
    int dispatched = 0;
    MSG message;
    // Drains the calling thread's messages in order, including messages posted while dispatching,
    // and answers how many ran.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
        ++dispatched;
    }
    return dispatched;
}

void resetWindowing()
{
    Guard guard(windowing().lock);
    Windowing& w = windowing();
    w.classes.clear();
    w.classProcedures.clear();
    w.live.clear();
    w.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}};
    w.metrics = {{SM_CXSIZEFRAME, 4}, {SM_CYCAPTION, 23}};
    w.monitorInfoFails = false;
    w.screenDcFails = false;
    w.foreground = nullptr;
    w.focus = nullptr;
    w.attachments.clear();
    w.hooks.clear();
    w.queue.clear();
    w.registeredMessages.clear();
    w.active = nullptr;
    w.cursor = {0, 0};
    w.menus.clear();
    w.nextMenuChoice = 0;
    w.shownMenus.clear();
    w.redraws.clear();
    registerSystemClasses(w);
}

} // namespace WinStandIn
