// The web application's logger, "LoggerLib": plain text at TRACE, DEBUG and INFO, operational events
// (module, name, metadata, comment) as structured records, log-file requests and the threshold.
#pragma once

#include <QVariantMap>

#include "bridge/NativeQtApiObject.h"

namespace Kelvra {
namespace Api {

class LoggerLib : public NativeQtApiObject {
    Q_OBJECT

public:
    LoggerLib();

    Q_INVOKABLE void logTrace(const QString& message);
    Q_INVOKABLE void logDebug(const QString& message);
    Q_INVOKABLE void logInfo(const QString& message);
    Q_INVOKABLE void logInfo(const QVariantMap& message);
    Q_INVOKABLE void logWarning(const QVariantMap& message);
    Q_INVOKABLE void logError(const QVariantMap& message);
    Q_INVOKABLE void startNewLogFile();
    Q_INVOKABLE bool setMinLogLevel(const QString& level);
    Q_INVOKABLE void testLogs();
    Q_INVOKABLE void setMaxLogSize(uint maxSize);
    Q_INVOKABLE void setLogRolloverTimeout(uint minutes);

private:
    void logEvent(const QVariantMap& event, int level);
};

} // namespace Api
} // namespace Kelvra
