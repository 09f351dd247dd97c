// The thumbnail toolbar of the main window's taskbar button: previous, play or pause, next. The
// shell announces the taskbar button with the registered "TaskbarButtonCreated" message, and every
// announcement builds the toolbar again.
#pragma once

#include <cstdint>

#include "desktop/NativePlaybackController.h"
#include "platform/win/WinTypes.h"

namespace Kelvra {

class TaskbarPlaybackControllerWin : public NativePlaybackController {
public:
    TaskbarPlaybackControllerWin();
    ~TaskbarPlaybackControllerWin() override;

    bool handleTaskbarMessage(HWND window, UINT message, HINSTANCE moduleInstance);
    bool handleThumbButton(int buttonId);
    void createButtons(HWND window, HINSTANCE moduleInstance);
    void enableTaskBarIconMessages();
    void togglePlaybackControls(const QString& playState) override;
    void setPlaybcakControlCommandStrings() override;

    UINT taskbarButtonCreatedMessageId() const { return taskbarButtonCreatedMessage; }

private:
    UINT taskbarButtonCreatedMessage = 0;
    HWND windowHandle = nullptr;
    bool comInitialized = false;
};

} // namespace Kelvra
