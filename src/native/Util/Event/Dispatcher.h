// Numbered threads and task posting. Numbers below 100 are the framework's threads (0 the browser's UI
// thread, 7 a render process's main thread); 101 and up are the program's own worker pools.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "native/Util/Event/Task.h"
#include "native/Util/Lock.h"

namespace boost {
namespace asio {
class io_context;
}
} // namespace boost

namespace Kelvra {
namespace Event {

enum ThreadId {
    UI_THREAD = 0,
    RENDER_THREAD = 7,
    DEFAULT_THREAD = 101,
    IPC_THREAD = 102,
    FILE_THREAD = 103,
    SEARCH_INDEX_THREAD = 104,
    MUSIC_LIBRARY_THREAD = 105,
    VIEWMODEL_THREAD = 106,
    MEDIASCAN_FS_THREAD = 107,
    REMOTE_CONFIG_THREAD = 108,
    UPLOAD_THREAD = 109,
    UPLOAD_FS_THREAD = 110,
};

class Dispatcher {
public:
    class InvalidThreadException : public std::logic_error {
    public:
        explicit InvalidThreadException(const char* message)
            : std::logic_error(message)
        {
        }
    };

    // Calling it posts its task to its thread.
    class TaskInvoker {
    public:
        TaskInvoker(int threadId, Task task)
            : threadId(threadId)
            , task(std::move(task))
        {
        }
        virtual ~TaskInvoker() = default;
        virtual void operator()() const;

        int threadId;
        Task task;
    };

    struct Pool;

    // Created and started on first call.
    static Dispatcher& instance();

    // Never runs the task inline; drops it after stop or when no thread has the number.
    static void post(int threadId, const Task& task);
    // On the program's clock: a test's clock holds the task until it is advanced past the delay.
    static void postDelayed(int threadId, const Task& task, const boost::posix_time::time_duration& delay);
    // Always after the real delay: for pumps that keep the process running, whatever clock a test runs.
    static void postDelayedOnRealTime(int threadId, const Task& task, const boost::posix_time::time_duration& delay);

    static int currentThreadId();
    static bool currentlyOn(int threadId);
    static bool isOnCefThread();
    static void requireThread(int threadId, const char* message);
    static void requireCefThread();

    // The caller keeps its own reference to the service and may run its own operations on it.
    static void registerPool(int threadId, int threadCount, const boost::shared_ptr<boost::asio::io_context>& service);
    void addPool(int threadId, int threadCount, const boost::shared_ptr<boost::asio::io_context>& service);
    // Stops the pool's service and waits for its threads; queued tasks are not run.
    static void removePool(int threadId);
    // Final: stops every pool; later posts are dropped.
    static void stop();
    static bool findPool(int threadId, boost::shared_ptr<Pool>& pool);
    // Whether the pool of that number runs this service (a registrant's own pool, not an earlier one).
    static bool poolRuns(int threadId, const boost::shared_ptr<boost::asio::io_context>& service);

    static std::string threadName(int threadId);
    static int threadForProcess(int threadId);
    static int toCefThreadId(int threadId);
    static bool isCefThread(int threadId);
    static bool isCefThreadOfThisProcess(int threadId);
    static Task makeInvoker(int threadId, const Task& task);

private:
    Dispatcher() = default;
    static void create();
    void start();
    bool isStopped() const { return m_stopped.load(); }

    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    boost::unordered_map<int, boost::shared_ptr<Pool>> m_pools;
    std::atomic<bool> m_stopped{false};
};

} // namespace Event

// The framework's number of the calling thread; 0 on threads that are not the framework's.
int currentCefThreadId();

} // namespace Kelvra
