// The program's top-level window around the main browser: the user's window settings, kept per
// customer (the mini player on top, close to the tray, whether the user has decided about closing
// to the tray), the switch between full and mini player, and the mini-player state for the page.
#pragma once

#include <memory>

#include "app/Window/WindowSize.h"
#include "platform/win/WinTypes.h"
#include "storage/StorageObject.h"

namespace Kelvra {

class NativeWindow : public WindowSize::Observer, public CustomerStorageObject {
public:
    NativeWindow();
    virtual ~NativeWindow();

    void onSwitchedToMini() override;
    void onSwitchedToFull() override;

    virtual bool initialize() = 0;
    virtual void closeAndQuit() = 0;
    virtual bool hide() = 0;
    virtual void showMiniSize() = 0;
    virtual void showFullSize(bool place) = 0;
    virtual void restoreFullSize() = 0;
    virtual void bringToForeground() = 0;
    virtual void disableMiniSize();
    virtual void enableMiniSize();
    virtual void minimizeToTray() = 0;
    virtual void applyAlwaysOnTop() = 0;
    virtual void clearAlwaysOnTop() = 0;
    virtual void setMinimumSize(int width, int height) = 0;
    virtual bool isMiniSizeAllowed() = 0;

    void setMiniAlwaysOnTop(bool onTop);
    void setCloseToTray(bool closeToTray);
    void sendMiniWindowEnabled(bool enabled);
    void sendMiniWindowModeChanged(bool miniMode);

    bool isMiniSizeEnabled() const { return miniSizeEnabled; }
    bool getMiniAlwaysOnTop() const { return miniAlwaysOnTop; }
    bool getCloseToTray() const { return closeToTray; }
    bool getCloseToTraySet() const { return closeToTraySet; }
    bool getIsUpgrade() const { return isUpgrade; }
    HWND getWindowHandle() const { return windowHandle; }
    WindowSize* getWindowSize() const { return windowSize.get(); }

    // The stored settings: a versioned archive (version 3; versions 1 and 2 are read too).
    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    void onLoaded() override;
    void onLoadFailed() override;

protected:
    bool miniSizeEnabled = false;
    bool miniAlwaysOnTop = false;
    bool closeToTray = false;
    bool closeToTraySet = false;
    bool isUpgrade = false;
    HWND windowHandle = nullptr;
    std::unique_ptr<WindowSize> windowSize;
};

} // namespace Kelvra
