/*
 * start places a ref-counted HelperMonitor on the UI thread. Each Execute checks whether the
 * helper's single-instance peer exists and, if it does not, launches the helper detached from this
 * process. It then posts itself again after checkInterval, holding its own reference, so the chain
 * runs for as long as the UI thread keeps processing tasks. stopHelperIfDisabled launches the
 * helper with "--kill" when the stored switch is off.
 */
#include "bridge/HelperMonitor.h"

#include <QCoreApplication>
#include <QProcess>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramNames.h"
#include "platform/qtsingle/QtLocalPeer.h"

namespace Kelvra {

namespace {

const char* const helperMonitorCategory = "HelperMonitor";
// 600,000,000 microseconds is 600 seconds, the ten-minute pause between checks.
const boost::posix_time::microseconds checkInterval(600000000);

} // namespace

void HelperMonitor::start()
{
    // The lambda's copy of the reference keeps the monitor alive until the first Execute runs.
    CefRefPtr<HelperMonitor> monitor = new HelperMonitor();
    Event::Dispatcher::post(Event::UI_THREAD, [monitor] { monitor->Execute(); });
}

bool HelperMonitor::isHelperRunning()
{
    // The peer counts as a client when another process already holds the helper's instance id.
    QtLocalPeer peer(nullptr, QString::fromLatin1(helperInstanceId));
    return peer.isClient();
}

// The helper lies beside the program.
QString HelperMonitor::helperPath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromLatin1(helperProgramFileName);
}

void HelperMonitor::Execute()
{
    if (!isHelperRunning()) {
        KELVRA_LOG(Logging::WARNING, helperMonitorCategory, "helperNotRunning");
        // The start result is logged only; the next check, ten minutes later, is the retry.
        if (QProcess::startDetached(helperPath(), QStringList()))
            KELVRA_LOG(Logging::INFO, helperMonitorCategory, "helperStartSuccess");
        else
            KELVRA_LOG(Logging::ERROR, helperMonitorCategory, "helperStartFailed");
    }
    // Taking a new reference before reposting keeps this object alive across the delay.
    CefRefPtr<HelperMonitor> self(this);
    Event::Dispatcher::postDelayed(Event::UI_THREAD, [self] { self->Execute(); }, checkInterval);
}

void stopHelperIfDisabled()
{
    if (!isBackgroundHelperEnabled())
        QProcess::startDetached(HelperMonitor::helperPath(), QStringList{QStringLiteral("--kill")});
}

} // namespace Kelvra
