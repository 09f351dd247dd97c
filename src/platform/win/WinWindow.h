// Windows stand-in: windows, monitors, focus, posted messages and the low-level keyboard hook, as an
// in-process model that needs no display.
//
// Windows live in a process-wide table. A window procedure is called synchronously, on the calling
// thread, for the messages the system would send while it acts: creation (WM_NCCREATE, WM_CREATE),
// moves and resizes (WM_GETMINMAXINFO first for a sizable top-level window, whose size is then kept
// within the tracking limits; then WM_MOVE and WM_SIZE), minimizing (WM_SIZE SIZE_MINIMIZED; the
// rectangle stays where it was), maximizing (the work area of the window's monitor, within the
// maximum size), activation (WM_SETFOCUS), closing (DefWindowProcW of WM_CLOSE destroys the window:
// WM_DESTROY, WM_NCDESTROY). So a procedure that moves its window while handling a move is re-entered,
// as on the original platform. Posted messages wait in the queue of the thread that made the window
// until that thread dispatches them (WinStandIn::dispatchThreadMessages; the browser stand-in's UI loop
// does so). CW_USEDEFAULT as a position or size is taken as 0. Monitors are a configurable list, each
// with a work area and a DPI; the screen's device context reports the first monitor's DPI. Tests inject
// keys through the hook chain and may put a window of another thread in the foreground. RegisterClassExW, CreateWindowExW, SetWindowsHookExW and
// GetWindowPlacement fail when armed through the fault switches (WinFaults.h) under their own names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/WinTypes.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using ATOM = std::uint16_t;
using WORD = std::uint16_t;

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
struct HDC__;
using HDC = HDC__*;
struct HHOOK__;
using HHOOK = HHOOK__*;
using COLORREF = DWORD;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using HOOKPROC = LRESULT (*)(int, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct MINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;
    POINT ptMaxTrackSize;
};

struct WINDOWPLACEMENT {
    UINT length;
    UINT flags;
    UINT showCmd;
    POINT ptMinPosition;
    POINT ptMaxPosition;
    RECT rcNormalPosition;
};

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

struct KBDLLHOOKSTRUCT {
    DWORD vkCode;
    DWORD scanCode;
    DWORD flags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

constexpr WPARAM WMSZ_LEFT = 1;
constexpr WPARAM WMSZ_RIGHT = 2;
constexpr WPARAM WMSZ_TOP = 3;
constexpr WPARAM WMSZ_TOPLEFT = 4;
constexpr WPARAM WMSZ_TOPRIGHT = 5;
constexpr WPARAM WMSZ_BOTTOM = 6;
constexpr WPARAM WMSZ_BOTTOMLEFT = 7;
constexpr WPARAM WMSZ_BOTTOMRIGHT = 8;

constexpr WPARAM PBT_APMSUSPEND = 4;
constexpr WORD THBN_CLICKED = 0x1800;

constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_OVERLAPPEDWINDOW
    = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));

constexpr int GWL_STYLE = -16;
constexpr int GWLP_USERDATA = -21;
constexpr int GWL_USERDATA = GWLP_USERDATA;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;
constexpr UINT RDW_FRAME = 0x0400;

constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONUP = 0x0202;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RETURNCMD = 0x0100;

constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;

constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXSIZEFRAME = 32;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

constexpr int WH_KEYBOARD_LL = 13;
constexpr int HC_ACTION = 0;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

inline LPCWSTR MAKEINTRESOURCEW(WORD id)
{
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id));
}
inline LPCWSTR const IDC_ARROW = MAKEINTRESOURCEW(32512);

constexpr COLORREF RGB(int red, int green, int blue)
{
    return static_cast<COLORREF>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}
constexpr WORD LOWORD(std::uintptr_t value)
{
    return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(std::uintptr_t value)
{
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}

// ---- modules and resources
HINSTANCE GetModuleHandleW(LPCWSTR moduleName);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HBRUSH CreateSolidBrush(COLORREF colour);

// ---- classes and windows
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// ---- position and state
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL IsZoomed(HWND window);
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// The normal position is in workspace coordinates: relative to the work area of the window's monitor.
BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement);
BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT* placement);
BOOL UpdateWindow(HWND window);
// Reparenting; a window parented to a hidden window is out of sight, whatever its own style says.
HWND SetParent(HWND window, HWND newParent);
HWND GetParent(HWND window);
BOOL RedrawWindow(HWND window, const RECT* update, void* region, UINT flags);
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();
BOOL GetCursorPos(POINT* point);

// ---- popup menus. TrackPopupMenu shows the menu and, when a choice is set for it, posts
// WM_COMMAND with the chosen identifier to the owner window (or returns it with TPM_RETURNCMD).
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, std::uintptr_t idNewItem, LPCWSTR text);
BOOL DestroyMenu(HMENU menu);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* unused);

// ---- monitors and metrics
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
int GetSystemMetrics(int index);
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);

// ---- activation and focus
HWND GetForegroundWindow();
// The desktop: one fixed handle, never among the program's own windows.
HWND GetDesktopWindow();
BOOL SetForegroundWindow(HWND window);
BOOL BringWindowToTop(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
BOOL AttachThreadInput(DWORD attachingThread, DWORD targetThread, BOOL attach);

// ---- messages
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT remove);
LRESULT DispatchMessageW(const MSG* message);
// A process-wide message number for the name: the same name gives the same number, from 0xC000.
UINT RegisterWindowMessageW(LPCWSTR name);

// ---- hooks
HHOOK SetWindowsHookExW(int hookType, HOOKPROC procedure, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

namespace WinStandIn {

struct Monitor {
    RECT monitor;
    RECT work;
    int dpi;
};

struct WindowState {
    std::u16string className;
    std::u16string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    RECT rect{};
    RECT normalRect{};
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool topmost = false;
    DWORD threadId = 0;
};

struct MenuItem {
    UINT flags;
    std::uintptr_t id;
    std::u16string text;
};

struct ShownMenu {
    std::vector<MenuItem> items;
    POINT position;
    HWND owner;
    UINT flags;
    bool foregroundWasOwner;
};

struct ClassInfo {
    std::u16string name;
    UINT style = 0;
    int classExtra = 0;
    int windowExtra = 0;
    std::uintptr_t iconId = 0;
    std::uintptr_t smallIconId = 0;
    std::uintptr_t cursorId = 0;
    COLORREF background = 0;
    bool hasMenu = false;
};

// One monitor of 1920 x 1080 with a 1920 x 1040 work area at 96 DPI, unless set.
void setMonitors(const std::vector<Monitor>& monitors);
// Monitor information that cannot be read (MonitorFromRect answers null).
void setMonitorInfoFails(bool fails);
// No device context of the screen (GetDC answers null).
void setScreenDcFails(bool fails);
// SM_CXSIZEFRAME 4 and SM_CYCAPTION 23 unless set.
void setSystemMetric(int index, int value);

// The registered class of that name, false when there is none.
bool classInfo(const std::u16string& name, ClassInfo& info);
// A window's state; false for a window that does not exist (any more).
bool windowState(HWND window, WindowState& state);
// The windows that exist, oldest first.
std::vector<HWND> windows();
// Makes a top-level window of another thread the foreground window, as another program would.
HWND putOtherProgramInForeground();
// The AttachThreadInput calls so far: attaching thread, target thread, attach.
struct InputAttachment {
    DWORD from;
    DWORD to;
    bool attach;
};
std::vector<InputAttachment> inputAttachments();
// Sends a key through the low-level keyboard hooks, newest hook first. True when the key went through
// the whole chain (it reaches the other programs); false when a hook swallowed it.
bool injectKey(DWORD virtualKey, bool keyUp);
int installedKeyboardHooks();
// The pointer's screen position (GetCursorPos).
void setCursorPosition(POINT position);
// The identifier the user picks in the next popup menu shown; 0 dismisses it.
void setNextPopupMenuChoice(std::uintptr_t id);
// The popup menus shown so far, oldest first; menus created and not destroyed.
std::vector<ShownMenu> shownMenus();
int liveMenus();
// The RedrawWindow calls so far: window and flags.
std::vector<std::pair<HWND, UINT>> redrawCalls();
// Dispatches the messages posted to the calling thread's windows; the number dispatched.
int dispatchThreadMessages();
// Forgets every window, class, hook, queued message and setting (tests).
void resetWindowing();

} // namespace WinStandIn
