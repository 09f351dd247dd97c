// The program's icon in the notification area, its small menu (minimise to the tray or show the
// program, and exit), and hiding the main window into the tray and bringing it back. Hiding does not
// minimise: the main window becomes the child of an invisible pop-up and loses its visible style, so
// it leaves the screen and the taskbar while the program keeps running.
#pragma once

#include <string>

#include "platform/win/WinShell.h"
#include "platform/win/WinWindow.h"

namespace Kelvra {

class NativeWindowWin;

// The system's text for the calling thread's last error; empty when that code is 0.
std::string getLastErrorText();
// A new identifier for the icon; a fixed one when the system cannot make one.
GUID getTrayGUID();

class SystemTray {
public:
    static constexpr UINT callbackMessage = WM_APP + 100;
    static constexpr std::uintptr_t minimizeToTrayCommand = 40001;
    static constexpr std::uintptr_t showAppCommand = 40002;
    static constexpr std::uintptr_t exitCommand = 40003;

    SystemTray();
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    void create(HINSTANCE moduleInstance, HWND mainWindowHandle, NativeWindowWin* owner);
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool showMenu(WPARAM wParam, LPARAM lParam);
    void hideWindowToTray();
    void restoreWindowFromTray();
    void removeIcon();

    bool iconShown() const { return m_iconShown; }
    bool isIconCreated() const { return m_iconShown; }
    bool hiddenToTray() const { return m_hiddenToTray; }

private:
    void showTrayMenu();

    NativeWindowWin* m_window = nullptr;
    HINSTANCE m_moduleInstance = nullptr;
    HWND m_trayWindow = nullptr;
    HWND m_mainWindow = nullptr;
    HWND m_hiddenParent = nullptr;
    std::u16string m_tooltip;
    bool m_iconShown = false;
    bool m_hiddenToTray = false;
    bool m_iconAddPending = false;
    NOTIFYICONDATAW m_notifyIconData;
};

} // namespace Kelvra
