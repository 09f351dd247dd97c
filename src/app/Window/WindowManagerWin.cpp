#include "app/Window/WindowManagerWin.h"

#include "app/Window/NativeWindowWin.h"

namespace Kelvra {

// The native window exists, hidden, from here on; it loads its settings and rectangles first.
WindowManagerWin::WindowManagerWin(const CefString& startUrl)
    : WindowManager(startUrl)
{
    nativeWindow = std::make_unique<NativeWindowWin>();
    nativeWindow->initialize();
}

HWND WindowManagerWin::getNativeWindowHandle()
{
    return nativeWindow ? nativeWindow->getWindowHandle() : nullptr;
}

// The browser is a child filling the native window's client area.
CefWindowInfo WindowManagerWin::getWindowInfo()
{
    RECT client{};
    GetClientRect(getNativeWindowHandle(), &client);
    windowInfo.style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP;
    windowInfo.parent_window = getNativeWindowHandle();
    windowInfo.x = client.left;
    windowInfo.y = client.top;
    windowInfo.width = client.right - client.left;
    windowInfo.height = client.bottom - client.top;
    return windowInfo;
}

} // namespace Kelvra
