// The Windows main window: its class and creation, its window procedure (sizing limits, the
// size-driven switch between full and mini player, close to the tray, focus hand-over to the browser,
// taskbar buttons, popup-menu commands, system suspend), the media-key hook, and bringing the window
// to the front.
#pragma once

#include "app/Window/NativeWindow.h"
#include "app/Window/WindowRect.h"
#include "desktop/SystemTray.h"
#include "desktop/TaskbarPlaybackControllerWin.h"
#include "platform/win/WinWindow.h"

namespace Kelvra {

class NativeWindowWin : public NativeWindow {
public:
    NativeWindowWin();
    ~NativeWindowWin() override;

    bool initialize() override;
    void closeAndQuit() override;
    bool hide() override;
    void showMiniSize() override;
    void showFullSize(bool place) override;
    void restoreFullSize() override;
    void bringToForeground() override;
    void minimizeToTray() override;
    void applyAlwaysOnTop() override;
    void clearAlwaysOnTop() override;
    void setMinimumSize(int width, int height) override;
    bool isMiniSizeAllowed() override;

    void placeAtCurrentRect();
    void resizeBrowserToClient();
    WindowRect currentWorkArea() const;
    WindowRect centeredDefaultRect(const WindowRect& workArea) const;

    static LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    SystemTray& getSystemTray() { return systemTray; }
    TaskbarPlaybackControllerWin& getTaskbarController() { return taskbarController; }

private:
    LRESULT onClose(HWND window, WPARAM wParam, LPARAM lParam);
    void onMove(HWND window);
    void onSize(HWND window, WPARAM wParam);
    void onGetMinMaxInfo(LPARAM lParam);
    void onSizing(WPARAM wParam, LPARAM lParam);
    LRESULT onMediaKey(WPARAM wParam);

    HINSTANCE moduleInstance = nullptr;
    TaskbarPlaybackControllerWin taskbarController;
    SystemTray systemTray;
};

// Geometry of the window system, in the window's rectangle type.
WindowRect getMonitorSize(const WindowRect& rect);
WindowRect getWorkspaceCoordRectFromScreenCoordRect(const WindowRect& rect);
WindowRect getWindowScreenRect(HWND window);
bool isNativeWindowMaximized(HWND window);
void setNativeWindowPlacement(HWND window, const WindowRect& rect, bool maximized);
bool registerMainWindowClass(HINSTANCE moduleInstance);
HWND createWindow(HINSTANCE moduleInstance, const WindowRect& rect);
bool registerMediaKeyHook(HINSTANCE moduleInstance);
LRESULT lowLevelKeyboardHook(int code, WPARAM wParam, LPARAM lParam);
void forceForegroundWindow(HWND window);

} // namespace Kelvra
