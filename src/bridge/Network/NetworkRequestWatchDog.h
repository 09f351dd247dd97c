// Kills transfers that have gone quiet: one single-shot timer per transfer handle, started when the
// transfer starts or resumes, re-armed by each progress report and removed when the transfer stops.
// Lives on a thread of its own, so its timers run whatever the transfers' thread is doing.
#pragma once

#include <climits>
#include <map>

#include <QTimer>

namespace Kelvra {

class NetworkWatchDogTimer : public QTimer {
    Q_OBJECT

public:
    NetworkWatchDogTimer(QObject* parent, uint handle);

signals:
    void watchDogTimeOut(uint handle);

private slots:
    void timedOut();

private:
    const uint m_handle;
};

class NetworkRequestWatchDog : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~NetworkRequestWatchDog() override;

    // Stops and deletes every timer; on the watchdog's thread.
    void removeAllWatchDogs();

signals:
    void watchDogTimeOut(uint handle);

public slots:
    void petWatchDog(uint handle);
    void removeWatchDog(uint handle);
    // Seconds; a second start for a handle replaces its timer.
    void startWatchDog(uint handle, uint timeout);

private slots:
    void watchDogTimerTimedOut(uint handle);

private:
    std::map<uint, NetworkWatchDogTimer*> m_timers;
};

} // namespace Kelvra
