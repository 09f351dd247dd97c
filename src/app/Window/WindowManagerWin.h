// The Windows window manager: the native top-level window and the window information that makes the
// browser its child.
#pragma once

#include "app/Window/WindowManager.h"

namespace Kelvra {

class WindowManagerWin : public WindowManager {
public:
    explicit WindowManagerWin(const CefString& startUrl);

    HWND getNativeWindowHandle() override;
    CefWindowInfo getWindowInfo() override;
};

} // namespace Kelvra
