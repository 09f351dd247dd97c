/*
 * Keeps one single-shot timer per handle in m_timers; each timer carries its handle and relays its
 * expiry here, where that timer is dropped before watchDogTimeOut passes the handle on.
 */
#include "bridge/Network/NetworkRequestWatchDog.h"

namespace Kelvra {

NetworkWatchDogTimer::NetworkWatchDogTimer(QObject* parent, uint handle)
    : QTimer(parent)
    , m_handle(handle)
{
    connect(this, &QTimer::timeout, this, &NetworkWatchDogTimer::timedOut);
}

void NetworkWatchDogTimer::timedOut()
{
    emit watchDogTimeOut(m_handle);
}

NetworkRequestWatchDog::~NetworkRequestWatchDog()
{
    removeAllWatchDogs();
}

void NetworkRequestWatchDog::removeAllWatchDogs()
{
    for (auto& entry : m_timers) {
        entry.second->stop();
        delete entry.second;
    }
    m_timers.clear();
}

void NetworkRequestWatchDog::startWatchDog(uint handle, uint timeout)
{
    auto* timer = new NetworkWatchDogTimer(this, handle);
    // Seconds become milliseconds, clamped because setInterval takes an int: 30 gives 30000, while
    // 3000000 would give 3000000000 and is held at INT_MAX.
    timer->setInterval(static_cast<int>(qMin<qulonglong>(qulonglong(timeout) * 1000, INT_MAX)));
    timer->setSingleShot(true);
    connect(timer, &NetworkWatchDogTimer::watchDogTimeOut, this, &NetworkRequestWatchDog::watchDogTimerTimedOut);
    // A timer already held for this handle is stopped and dropped before the new one takes its
    // place.
    removeWatchDog(handle);
    m_timers[handle] = timer;
    timer->start();
}

void NetworkRequestWatchDog::petWatchDog(uint handle)
{
    const auto found = m_timers.find(handle);
    // Restarting a running timer begins its full interval again; an unknown handle is ignored.
    if (found != m_timers.end())
        found->second->start();
}

void NetworkRequestWatchDog::removeWatchDog(uint handle)
{
    const auto found = m_timers.find(handle);
    if (found == m_timers.end())
        return;
    NetworkWatchDogTimer* timer = found->second;
    m_timers.erase(found);
    timer->stop();
    // Later, not now: the timer may be the one whose expiry is being reported.
    timer->deleteLater();
}

void NetworkRequestWatchDog::watchDogTimerTimedOut(uint handle)
{
    removeWatchDog(handle);
    emit watchDogTimeOut(handle);
}

} // namespace Kelvra
