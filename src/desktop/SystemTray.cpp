/*
 * Puts the program's icon in the notification area and handles its clicks, its menu, and hiding
 * and restoring the main window. create registers a hidden tray window class and adds the icon
 * with the main window as its message target. If that add fails, later messages to the tray window
 * retry it. Clicks and menu commands go through showMenu. It hides the window by reparenting it
 * under an invisible pop-up and clearing its visible style, and restores it by the reverse. A
 * global pointer, set by the constructor, lets the static window procedure reach the current tray.
 */
#include "desktop/SystemTray.h"

#include <algorithm>

#include <QString>

#include "app/Window/NativeWindowWin.h"
#include "native/Util/Logging.h"
#include "services/MarketplaceSettings.h"
#include "platform/win/WinUser.h"

namespace Kelvra {

namespace {

const char* const systemTrayCategory = "SystemTray";
constexpr GUID fixedTrayGuid{0x04C2FBC2, 0x4A27, 0x4B84, {0xB6, 0x51, 0x3C, 0xD9, 0xE1, 0x64, 0x4B, 0x7A}};
constexpr WORD applicationIcon = 101;

SystemTray* g_tray = nullptr; // the process's one tray, for the hidden window's procedure

// The menu's labels come from the marketplace's UI strings, which the program does not hold yet;
// their lookup gives the empty text for every key until then.
std::u16string menuLabel(const char* id)
{
    return MarketplaceSettings::getLocalizedString(id);
}

// A failure record with the system's text for the last error and its code, for the operation named;
// the code is read first, since looking up its text may set another.
void logLastError(Logging::Level level, const char* event, const QString& function)
{
    const DWORD error = GetLastError();
    Logging::LogStream(KELVRA_LOG_RECORD_IN(function, level, systemTrayCategory, event))
        .field("error", QString::fromStdString(getLastErrorText()))
        .field("lastError", static_cast<qulonglong>(error));
}

} // namespace

std::string getLastErrorText()
{
    const DWORD error = GetLastError();
    // Zero means there is no error, so no text is looked up.
    if (error == 0)
        return std::string();
    WCHAR buffer[512];
    // FormatMessageW returns the number of characters written, 0 on failure, so a failed lookup
    // also gives an empty string; at most 512 characters fit.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        buffer, sizeof buffer / sizeof buffer[0], nullptr);
    return QString::fromUtf16(buffer, static_cast<int>(length)).toStdString();
}

GUID getTrayGUID()
{
    GUID guid{};
    // CoCreateGuid returns 0 (S_OK) on success; every failure falls back to the same fixed
    // identifier.
    if (CoCreateGuid(&guid) == 0)
        return guid;
    logLastError(Logging::ERROR, "coCreateGuidFailed", KELVRA_FUNCTION);
    return fixedTrayGuid;
}

SystemTray::SystemTray()
    : m_tooltip(QStringLiteral("Orvane Music").toStdU16String())
    , m_notifyIconData{}
{
    // The newest tray replaces any earlier one as the target of WindowProc.
    g_tray = this;
}

SystemTray::~SystemTray()
{
    // Cleared only if it still points here, so destroying an older tray leaves a newer one
    // reachable.
    if (g_tray == this)
        g_tray = nullptr;
}

void SystemTray::create(HINSTANCE moduleInstance, HWND mainWindowHandle, NativeWindowWin* owner)
{
    m_window = owner;
    m_moduleInstance = moduleInstance;
    m_mainWindow = mainWindowHandle;

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    windowClass.lpfnWndProc = &SystemTray::WindowProc;
    windowClass.hInstance = moduleInstance;
    windowClass.lpszClassName = u"Orvane Music_TRAY";
    RegisterClassExW(&windowClass);
    m_trayWindow = CreateWindowExW(0, u"Orvane Music_TRAY", u"", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, nullptr, nullptr, moduleInstance, nullptr);

    m_notifyIconData = NOTIFYICONDATAW{};
    m_notifyIconData.cbSize = sizeof(NOTIFYICONDATAW);
    // Icon notifications are sent to the main window, with callbackMessage as their message.
    m_notifyIconData.hWnd = m_mainWindow;
    m_notifyIconData.uID = 0;
    m_notifyIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_GUID;
    m_notifyIconData.uCallbackMessage = callbackMessage;
    m_notifyIconData.hIcon = LoadIconW(moduleInstance, MAKEINTRESOURCEW(applicationIcon));
    // The tooltip is cut to 127 characters so the terminator still fits in the record's
    // 128-character field.
    const std::size_t tipLength = std::min<std::size_t>(m_tooltip.size(), 127);
    std::copy(m_tooltip.begin(), m_tooltip.begin() + static_cast<std::ptrdiff_t>(tipLength), m_notifyIconData.szTip);
    m_notifyIconData.szTip[tipLength] = u'\0';
    // Each add uses a new identifier from getTrayGUID.
    m_notifyIconData.guidItem = getTrayGUID();

    if (Shell_NotifyIconW(NIM_ADD, &m_notifyIconData)) {
        m_iconShown = true;
        return;
    }
    // A failed add is remembered rather than abandoned, so WindowProc can retry it.
    m_iconAddPending = true;
    logLastError(Logging::WARNING, "createIconFailed", KELVRA_FUNCTION);
}

LRESULT SystemTray::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    SystemTray* tray = g_tray;
    // Messages for other windows, or arriving when no tray exists, get default handling.
    if (!tray || window != tray->m_trayWindow)
        return DefWindowProcW(window, message, wParam, lParam);
    if (message == callbackMessage)
        return tray->showMenu(wParam, lParam) ? 1 : 0;
    // While an add is pending, any other message the tray window gets retries it with a fresh
    // identifier; success clears the flag.
    if (tray->m_iconAddPending) {
        tray->m_notifyIconData.guidItem = getTrayGUID();
        tray->m_iconAddPending = !Shell_NotifyIconW(NIM_ADD, &tray->m_notifyIconData);
        if (tray->m_iconAddPending)
            logLastError(Logging::WARNING, "windowProcReAddIconFailed", KELVRA_FUNCTION);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool SystemTray::showMenu(WPARAM wParam, LPARAM lParam)
{
    // wParam is checked against the menu command ids first; only when it matches none is the low
    // word of lParam read as the icon's mouse message. Example: releasing the right button over
    // the icon gives WM_RBUTTONUP and opens the menu.
    switch (wParam) {
    case minimizeToTrayCommand:
        hideWindowToTray();
        return true;
    case showAppCommand:
        restoreWindowFromTray();
        return true;
    case exitCommand:
        // Without an owner window the command is still reported handled, but nothing closes.
        if (m_window)
            m_window->closeAndQuit();
        return true;
    default:
        break;
    }
    const WORD mouseMessage = LOWORD(static_cast<std::uintptr_t>(lParam));
    if (mouseMessage == WM_RBUTTONUP) {
        showTrayMenu();
        return true;
    }
    if (mouseMessage == WM_LBUTTONDBLCLK) {
        // A double click restores only when hidden, but brings the main window forward either way.
        if (m_hiddenToTray)
            restoreWindowFromTray();
        SetForegroundWindow(m_mainWindow);
        return true;
    }
    return false;
}

// The chosen command comes back to the main window as WM_COMMAND. The empty message after tracking
// lets the menu close when the user clicks elsewhere.
void SystemTray::showTrayMenu()
{
    HMENU menu = CreatePopupMenu();
    // The first item depends on the window's state: show the program when hidden, minimise to the
    // tray otherwise.
    if (m_hiddenToTray)
        AppendMenuW(menu, MF_STRING, showAppCommand, menuLabel("show_app").c_str());
    else
        AppendMenuW(menu, MF_STRING, minimizeToTrayCommand, menuLabel("minimize_to_tray").c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, exitCommand, menuLabel("menu_Exit").c_str());
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    // TrackPopupMenu needs its owner in the foreground for the menu to close when focus leaves it.
    SetForegroundWindow(m_mainWindow);
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y, 0, m_mainWindow, nullptr);
    PostMessageW(m_mainWindow, WM_NULL, 0, 0);
    // TrackPopupMenu returns only once the menu has closed, so the menu can be destroyed here.
    DestroyMenu(menu);
}

void SystemTray::hideWindowToTray()
{
    // The hidden parent is made once and reused; if it has been destroyed, a new one is made.
    if (!IsWindow(m_hiddenParent)) {
        m_hiddenParent = CreateWindowExW(0, u"Static", u"", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                         CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    }
    // If no parent could be made, the window stays where it is and the hidden flag stays false.
    if (!IsWindow(m_hiddenParent))
        return;
    SetParent(m_mainWindow, m_hiddenParent);
    SetWindowLongPtrW(m_mainWindow, GWL_STYLE, GetWindowLongPtrW(m_mainWindow, GWL_STYLE) & ~LONG_PTR(WS_VISIBLE));
    m_hiddenToTray = true;
}

void SystemTray::restoreWindowFromTray()
{
    // Making the window top-level again undoes the reparenting before its visible bit is restored.
    SetParent(m_mainWindow, nullptr);
    SetWindowLongPtrW(m_mainWindow, GWL_STYLE, GetWindowLongPtrW(m_mainWindow, GWL_STYLE) | LONG_PTR(WS_VISIBLE));
    // Repaints the frame and every child at once.
    RedrawWindow(m_mainWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    // Activation goes first to the hidden parent, when it still exists, and then to the main
    // window, which ends active and in front.
    if (IsWindow(m_hiddenParent))
        SetActiveWindow(m_hiddenParent);
    SetActiveWindow(m_mainWindow);
    SetForegroundWindow(m_mainWindow);
    m_hiddenToTray = false;
}

void SystemTray::removeIcon()
{
    // Uses the same record, with the identifier of the last add, to address the icon that was
    // added.
    Shell_NotifyIconW(NIM_DELETE, &m_notifyIconData);
}

} // namespace Kelvra
