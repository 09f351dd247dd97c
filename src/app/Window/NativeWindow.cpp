/*
 * Holds the platform-independent part of the main window: the per-customer settings kept in a
 * versioned archive, mini-size enablement and always-on-top handling, and the messages that tell
 * the renderer about mini mode. Platform subclasses supply the actual window operations through
 * the pure virtual methods. The switch callbacks from WindowSize drive the topmost state, and
 * every settings change calls store().
 */
#include "app/Window/NativeWindow.h"

#include <boost/serialization/version.hpp>

#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Logging.h"
#include "storage/StorageItemArchive.h"

namespace Kelvra {

namespace {

const char* const nativeWindowCategory = "NativeWindow";

// The stored form: the mini player on top since version 1, close to the tray since 2, whether the
// user has decided about it since 3.
struct StoredWindowSettings {
    bool miniAlwaysOnTop = false;
    bool closeToTray = false;
    bool closeToTraySet = false;
    unsigned int version = 3;

    template <class Archive> void serialize(Archive& archive, const unsigned int fileVersion)
    {
        // The version read from the archive is kept, so deserialize can tell which format the
        // settings came from.
        version = fileVersion;
        archive& miniAlwaysOnTop;
        // Fields added in later versions are read only from archives that contain them; older
        // archives leave them false.
        if (fileVersion >= 2)
            archive& closeToTray;
        if (fileVersion >= 3)
            archive& closeToTraySet;
    }
};

// Sends the renderer a message whose body is a single boolean under the given key.
void sendToRenderer(const char* name, const char* key, bool value)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetBool(key, value);
    Ipc::sendMessageToOtherProcess(body, name);
}

} // namespace
} // namespace Kelvra

// Saving always writes version 3 with all three fields.
BOOST_CLASS_VERSION(Kelvra::StoredWindowSettings, 3)

namespace Kelvra {

// Kept, not purged, when the customer signs out.
NativeWindow::NativeWindow()
    : CustomerStorageObject("obj", "window", "nativeWindow", true)
{
}

NativeWindow::~NativeWindow() = default;

void NativeWindow::onSwitchedToMini()
{
    // Topmost is reapplied on each switch to mini only when the setting is on, and the page is
    // told the mode that windowSize reports, not an assumed one.
    if (miniAlwaysOnTop)
        applyAlwaysOnTop();
    sendMiniWindowModeChanged(windowSize && windowSize->isMiniMode);
}

void NativeWindow::onSwitchedToFull()
{
    clearAlwaysOnTop();
    sendMiniWindowModeChanged(windowSize && windowSize->isMiniMode);
}

void NativeWindow::enableMiniSize()
{
    if (!isMiniSizeAllowed()) {
        KELVRA_LOG(Logging::INFO, nativeWindowCategory, "enableMiniIsNotAllowed");
        return;
    }
    // The page hears about the change before the minimum size follows it.
    sendMiniWindowEnabled(true);
    setMinimumSize(windowSize->miniMinWidth(), windowSize->miniMinHeight());
    miniSizeEnabled = true;
}

void NativeWindow::disableMiniSize()
{
    sendMiniWindowEnabled(false);
    // windowSize must exist here, because it is used without a check.
    setMinimumSize(windowSize->fullMinWidth(), windowSize->fullMinHeight());
    miniSizeEnabled = false;
    // Turning mini size off while in mini mode returns the window to full size and places it at
    // its full rectangle.
    if (windowSize->isMiniMode)
        showFullSize(true);
}

void NativeWindow::setMiniAlwaysOnTop(bool onTop)
{
    miniAlwaysOnTop = onTop;
    // Outside mini mode only the flag changes; the window picks it up at the next switch to mini.
    if (windowSize && windowSize->isMiniMode) {
        if (onTop)
            applyAlwaysOnTop();
        else
            clearAlwaysOnTop();
    }
    store();
}

void NativeWindow::setCloseToTray(bool value)
{
    closeToTray = value;
    closeToTraySet = true;
    store();
}

void NativeWindow::sendMiniWindowEnabled(bool enabled)
{
    sendToRenderer("MiniWindowEnabled_WindowProxy", "isEnabled", enabled);
}

void NativeWindow::sendMiniWindowModeChanged(bool miniMode)
{
    sendToRenderer("MiniWindowModeChanged_WindowProxy", "isMiniMode", miniMode);
}

void NativeWindow::deserialize(const StorageItem& item)
{
    StoredWindowSettings stored;
    item.loadObject(stored);
    miniAlwaysOnTop = stored.miniAlwaysOnTop;
    closeToTray = stored.closeToTray;
    closeToTraySet = stored.closeToTraySet;
    // Only settings stored as version 1 mark an upgrade.
    isUpgrade = stored.version == 1;
}

void NativeWindow::serialize(StorageItem& item)
{
    StoredWindowSettings stored;
    stored.miniAlwaysOnTop = miniAlwaysOnTop;
    stored.closeToTray = closeToTray;
    stored.closeToTraySet = closeToTraySet;
    item.saveObject(stored);
}

void NativeWindow::onLoaded()
{
    // Applies the loaded value to the window and stores it again.
    setMiniAlwaysOnTop(miniAlwaysOnTop);
}

void NativeWindow::onLoadFailed()
{
    // After a failed load, always-on-top is reset, and setMiniAlwaysOnTop stores the reset value.
    miniAlwaysOnTop = false;
    setMiniAlwaysOnTop(false);
}

} // namespace Kelvra
