// Ordered shut-down: components register a named task for the thread that must run it; at the end the
// tasks are posted in name order and awaited, at most five seconds, before the dispatcher stops.
#pragma once

#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "native/Util/Event/Task.h"
#include "native/Util/Lock.h"

namespace Kelvra {
namespace Event {

class ShutdownHandler {
public:
    struct ShutdownTask {
        std::string name;
        int threadId;
        Task task;
    };

    static ShutdownHandler& instance();

    // The first registration of a name wins. Thread 0 is reported as an error and turns the wait off.
    void registerShutdownTask(const std::string& name, int threadId, const Task& task);
    // Reports the task of that name finished.
    void unregisterShutdownTask(const std::string& name);
    // On the browser's UI thread, once.
    void shutdown();

    static boost::posix_time::time_duration maxWait();

private:
    ShutdownHandler();

    Foundation::details::BaseLock<boost::mutex> m_lock;
    Foundation::ConditionVar m_condition;
    std::map<std::string, ShutdownTask> m_tasks;
    bool m_waitForTasks = true;
    bool m_maxWaitReached = false;
};

} // namespace Event
} // namespace Kelvra
