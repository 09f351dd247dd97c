// Keeps the background helper program running in the user's session: a monitor on the browser's UI
// thread checks at once and then every 10 minutes, and starts the helper when it does not run. At
// close, when the user has switched the helper off, the helper is told to quit.
#pragma once

#include <QString>

#include "platform/cef/CefTask.h"

namespace Kelvra {

class HelperMonitor : public CefTask {
public:
    // Adds one more monitor; its first check runs as soon as the UI thread takes it.
    static void start();
    static bool isHelperRunning();
    static QString helperPath();

    void Execute() override;

private:
    IMPLEMENT_REFCOUNTING(HelperMonitor);
};

// Starts the helper with "--kill" when the background helper is switched off.
void stopHelperIfDisabled();

} // namespace Kelvra
