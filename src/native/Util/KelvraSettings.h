// The program's settings store, the background-helper switch and the debugger query.
#pragma once

#include <QSettings>

namespace Kelvra {

// An INI file under the XDG config folder: "Orvane Services LLC/Orvane Music.conf".
class KelvraSettings : public QSettings {
public:
    KelvraSettings();
};

// Missing means on (and is then written as on).
bool isBackgroundHelperEnabled();
void setBackgroundHelperEnabled(bool enabled);
void enableBackgroundHelper();
void disableBackgroundHelper();

bool isDebuggerAttached();

} // namespace Kelvra
