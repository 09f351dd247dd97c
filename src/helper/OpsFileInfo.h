// One file waiting for the device-event log service, shared between the upload queue and the upload
// that sends it.
#pragma once

#include <QString>

namespace Kelvra {

struct OpsFileInfo {
    enum Kind { LogFile = 0, CrashDump = 1 };

    QString path;
    int kind = LogFile;
};

} // namespace Kelvra
