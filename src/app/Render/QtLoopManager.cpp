/*
 * Keeps Qt's event delivery going on framework threads. start creates one self-posting QtLoopTask
 * per thread kind, guarded by a lock and a per-kind flag. Each Execute delivers Qt's events and
 * queues the next run 200 ms later.
 */
#include "app/Render/QtLoopManager.h"

#include <QCoreApplication>

#include "native/Util/Event/Dispatcher.h"

namespace Kelvra {

namespace {

constexpr long pumpPeriodMicroseconds = 200000;

} // namespace

void QtLoopTask::Execute()
{
    if (m_threadId == Event::UI_THREAD)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
    // Because every run reschedules itself, the pump never ends; nothing here stops it.
    reschedule();
}

void QtLoopTask::reschedule()
{
    // The closure holds this reference, so the task stays alive across each delay without any
    // other owner.
    CefRefPtr<QtLoopTask> self(this);
    // Real time: the pump keeps Qt running whatever clock a test gives the program.
    Event::Dispatcher::postDelayedOnRealTime(m_threadId, [self]() { self->Execute(); },
                                   boost::posix_time::microseconds(pumpPeriodMicroseconds));
}

void QtLoopManager::start(bool& started, int threadId)
{
    // The lock makes the check and the set of the flag one step, so two racing callers start only
    // one task.
    Foundation::details::ScopedLock guard(m_lock);
    if (started)
        return;
    CefRefPtr<QtLoopTask> task = new QtLoopTask(threadId);
    task->reschedule();
    started = true;
}

void QtLoopManager::startBrowserLoop()
{
    start(m_browserLoopStarted, Event::UI_THREAD);
}

void QtLoopManager::startRenderLoop()
{
    start(m_renderLoopStarted, Event::RENDER_THREAD);
}

} // namespace Kelvra
