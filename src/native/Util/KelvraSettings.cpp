/*
 * Provides the program's QSettings store, a background-helper switch kept as "1" or "0" under the
 * registry program key, and a debugger check.
 */
#include "native/Util/KelvraSettings.h"

#include "native/Util/Deployment.h"

#include "native/Util/WindowsRegistry.h"
#include "platform/win/WinVersion.h"

namespace Kelvra {

namespace {

const QString helperValue = QStringLiteral("BackgroundHelperEnabled");

} // namespace

// Native format in user scope, named by the deployment's organisation and a fixed application
// name.
KelvraSettings::KelvraSettings()
    : QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdU16String(Deployment::organisationName()),
        QStringLiteral("Orvane Music"))
{
}

bool isBackgroundHelperEnabled()
{
    // The missing value is written as "1" first, so later calls read it instead of taking this
    // branch.
    if (!WindowsRegistry::hasRegistryValue(WindowsRegistry::programKey, helperValue)) {
        setBackgroundHelperEnabled(true);
        return true;
    }
    bool parsed = false;
    const uint value = WindowsRegistry::readRegistryValue(WindowsRegistry::programKey, helperValue).toUInt(&parsed);
    // Text that is not an unsigned number reads as off, the same as "0".
    return parsed && value != 0;
}

void setBackgroundHelperEnabled(bool enabled)
{
    WindowsRegistry::writeRegistryValue(WindowsRegistry::programKey, helperValue, enabled ? "1" : "0");
}

void enableBackgroundHelper()
{
    setBackgroundHelperEnabled(true);
}

void disableBackgroundHelper()
{
    setBackgroundHelperEnabled(false);
}

bool isDebuggerAttached()
{
    return IsDebuggerPresent() == TRUE;
}

} // namespace Kelvra
