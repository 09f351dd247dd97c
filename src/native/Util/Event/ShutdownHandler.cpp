/*
 * Keeps one process-wide handler that collects named shut-down tasks under a lock. In shutdown it
 * posts each task to its thread in name order, then blocks on a condition until every task has
 * unregistered or a delayed timer gives up. registerShutdownTask and unregisterShutdownTask may
 * run on any thread. They and the waiting loop share m_tasks and both flags through m_lock, and
 * each successful unregister wakes the waiter.
 */
#include "native/Util/Event/ShutdownHandler.h"

#include <mutex>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Event {

namespace {

const char* const shutdownHandlerCategory = "ShutdownHandler";

ShutdownHandler* handler = nullptr;
std::once_flag shutdownHandlerCreateOnce;

} // namespace

ShutdownHandler::ShutdownHandler()
    : m_condition(m_lock)
{
}

ShutdownHandler& ShutdownHandler::instance()
{
    // call_once makes concurrent first calls create a single handler; it is never deleted, so the
    // this pointer captured by the timer task in shutdown stays valid.
    std::call_once(shutdownHandlerCreateOnce, [] { handler = new ShutdownHandler; });
    return *handler;
}

boost::posix_time::time_duration ShutdownHandler::maxWait()
{
    // 5,000,000 microseconds, that is five seconds.
    return boost::posix_time::microseconds(5000000);
}

void ShutdownHandler::registerShutdownTask(const std::string& name, int threadId, const Task& task)
{
    KELVRA_LOG(Logging::INFO, shutdownHandlerCategory, "registerShutdownTask").field("name", QString::fromStdString(name));
    Foundation::details::ScopedLock guard(m_lock);
    if (threadId == 0) {
        KELVRA_LOG(Logging::ERROR, shutdownHandlerCategory, "shutdownHandlerRegisteredInMainThread")
            .field("name", QString::fromStdString(name));
        // Only the wait is turned off; the task is still stored and posted below.
        m_waitForTasks = false;
    }
    // emplace leaves an existing entry of the same name untouched, so the first registration is
    // kept.
    m_tasks.emplace(name, ShutdownTask{name, threadId, task});
}

void ShutdownHandler::unregisterShutdownTask(const std::string& name)
{
    KELVRA_LOG(Logging::INFO, shutdownHandlerCategory, "shutdownComplete").field("name", QString::fromStdString(name));
    Foundation::details::ScopedLock guard(m_lock);
    // An unknown name, such as a second unregister of the same task, wakes nobody.
    if (m_tasks.erase(name) == 0) {
        KELVRA_LOG(Logging::ERROR, shutdownHandlerCategory, "ShutdownTaskNotFound").field("name", QString::fromStdString(name));
        return;
    }
    m_condition.notify();
}

void ShutdownHandler::shutdown()
{
    {
        Foundation::details::ScopedLock guard(m_lock);
        for (const auto& [name, entry] : m_tasks) {
            KELVRA_LOG(Logging::INFO, shutdownHandlerCategory, "notifyShutdown").field("name", QString::fromStdString(name));
            // A task bound to the calling thread is not posted.
            if (!Dispatcher::currentlyOn(entry.threadId))
                Dispatcher::post(entry.threadId, entry.task);
        }
        if (m_waitForTasks) {
            // After maxWait this timer marks the wait as over and wakes the loop, which then drops
            // every remaining task.
            Dispatcher::postDelayed(DEFAULT_THREAD, Task([this] {
                KELVRA_LOG(Logging::WARNING, shutdownHandlerCategory, "Max wait time reached, shutting down");
                Foundation::details::ScopedLock guard(m_lock);
                m_maxWaitReached = true;
                m_condition.notify();
            }),
                maxWait());
            while (!m_tasks.empty()) {
                KELVRA_LOG(Logging::INFO, shutdownHandlerCategory, "waitForHanlders")
                    .field("count", static_cast<unsigned int>(m_tasks.size()));
                // wait releases m_lock while blocked, so unregisterShutdownTask and the timer can
                // take it.
                m_condition.wait();
                if (m_maxWaitReached)
                    m_tasks.clear();
            }
            KELVRA_LOG(Logging::INFO, shutdownHandlerCategory, "allShutdownHanldersCompleted");
        }
    }
    // Runs after the lock is released, whether every task finished or the wait ran out.
    Dispatcher::stop();
}

} // namespace Event
} // namespace Kelvra
