/*
 * Runs numbered worker pools, each an asio io_context served by a thread group, and routes tasks
 * either to them or, for numbers below 100, to the framework's task queues. The single Dispatcher
 * is created on first use and starts its fixed pools. It keeps a map from number to Pool under a
 * recursive lock, and registrants add pools for the other numbers. Posting, delayed posting and
 * thread checks resolve numbers through findPool. stop is final: it sets a flag that every entry
 * point checks before doing anything, then stops and joins all pools.
 */
#include "native/Util/Event/Dispatcher.h"

#include "native/Util/Time.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <mutex>
#include <boost/thread/thread.hpp>

#include <pthread.h>

#include "app/App.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Event {

namespace {

struct PoolSpec {
    int threadId;
    int threadCount;
};

// Pools 102 and 108 belong to their registrants.
const PoolSpec startPools[] = {{101, 1}, {103, 2}, {104, 1}, {105, 1}, {106, 1}, {107, 1}, {109, 1}, {110, 1}};

// Indexed by number minus 101, so the order must follow the ThreadId values 101 to 110.
const char* const threadNames[]
    = {"DEFAULT_THREAD", "IPC_THREAD", "FILE_THREAD", "SEARCH_INDEX_THREAD", "MUSIC_LIBRARY_THREAD", "VIEWMODEL_THREAD",
        "MEDIASCAN_FS_THREAD", "REMOTE_CONFIG_THREAD", "UPLOAD_THREAD", "UPLOAD_FS_THREAD"};

// The order in which currentThreadId asks; 108 is never answered.
const int probeOrder[] = {1, 2, 3, 4, 5, 6, 7, 102, 104, 105, 103, 101, 106, 107, 109, 110};

// Debuggers show the name; the system keeps at most 15 characters of it.
void nameCurrentThread(const std::string& name)
{
    // Longer names are cut, so "SEARCH_INDEX_THREAD" shows as "SEARCH_INDEX_TH".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A task must not let an exception escape; one that does is logged and the pool goes on serving.
void serve(boost::asio::io_context& service)
{
    for (;;) {
        try {
            // run returns normally only once the service is stopped, since the pool's work guard
            // keeps it from running out of work. After a handler throws, calling run again resumes
            // the remaining handlers.
            service.run();
            return;
        } catch (const boost::thread_interrupted&) {
            return;
        } catch (const std::exception& error) {
            KELVRA_LOG(Logging::ERROR, "Dispatcher", "taskThrewException").field("what", QString(error.what()));
        } catch (...) {
            KELVRA_LOG(Logging::ERROR, "Dispatcher", "taskThrewException");
        }
    }
}

Dispatcher* dispatcher = nullptr;
std::once_flag dispatcherCreateOnce;

} // namespace

struct Dispatcher::Pool {
    Pool(int threadId, int threadCount, boost::shared_ptr<boost::asio::io_context> pooledService)
        : service(std::move(pooledService))
        , work(boost::asio::make_work_guard(*service))
    {
        const std::string baseName = Dispatcher::threadName(threadId);
        for (int i = 0; i < threadCount; ++i) {
            // A one-thread pool keeps the plain name; FILE_THREAD with two threads gives
            // FILE_THREAD_0 and FILE_THREAD_1.
            const std::string name = threadCount == 1 ? baseName : baseName + "_" + std::to_string(i);
            boost::asio::io_context* served = service.get();
            threads.create_thread([served, name] {
                nameCurrentThread(name);
                serve(*served);
            });
        }
    }

    void stopAndJoin(bool interrupt)
    {
        // Dropping the guard and stopping the service make run return with tasks still queued, and
        // those tasks are abandoned. For a registered pool, this stops the registrant's own
        // service too.
        work.reset();
        service->stop();
        if (interrupt)
            threads.interrupt_all();
        threads.join_all();
    }

    boost::shared_ptr<boost::asio::io_context> service;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::thread_group threads;
};

void Dispatcher::TaskInvoker::operator()() const
{
    Dispatcher::post(threadId, task);
}

Dispatcher& Dispatcher::instance()
{
    std::call_once(dispatcherCreateOnce, &Dispatcher::create);
    return *dispatcher;
}

void Dispatcher::create()
{
    dispatcher = new Dispatcher; // never destroyed: tasks may post until the process ends
    dispatcher->start();
}

void Dispatcher::start()
{
    for (const PoolSpec& spec : startPools)
        addPool(spec.threadId, spec.threadCount, boost::make_shared<boost::asio::io_context>());
}

void Dispatcher::post(int threadId, const Task& task)
{
    Dispatcher& self = instance();
    if (self.isStopped())
        return;
    if (isCefThread(threadId)) {
        const CefThreadId cefThread = static_cast<CefThreadId>(threadId);
        // A task that carries a framework task object is posted unchanged only when that thread
        // lives in this process. Otherwise the wrapper adapts the plain Task.
        if (task.cefTask && isCefThreadOfThisProcess(threadId))
            CefPostTask(cefThread, task.cefTask);
        else
            CefPostTask(cefThread, new TaskWrapper(task));
        return;
    }
    boost::shared_ptr<Pool> pool;
    // An unknown number drops the task silently.
    if (findPool(threadId, pool))
        boost::asio::post(*pool->service, [task] { task(); });
}

void Dispatcher::postDelayed(int threadId, const Task& task, const boost::posix_time::time_duration& delay)
{
    Dispatcher& self = instance();
    if (self.isStopped())
        return;
    if (const std::shared_ptr<Foundation::Time::TimeSource> source = Foundation::Time::timeSource()) {
        // A test clock holds the post until it is advanced past the delay, which is passed in
        // microseconds.
        source->postDelayed([threadId, task] { post(threadId, task); }, delay.total_microseconds());
        return;
    }
    postDelayedOnRealTime(threadId, task, delay);
}

void Dispatcher::postDelayedOnRealTime(int threadId, const Task& task, const boost::posix_time::time_duration& delay)
{
    Dispatcher& self = instance();
    if (self.isStopped())
        return;
    if (isCefThread(threadId)) {
        const CefThreadId cefThread = static_cast<CefThreadId>(threadId);
        // Sub-millisecond parts are truncated: 1500 microseconds becomes 1 ms.
        const std::int64_t delayMs = delay.total_microseconds() / 1000;
        if (task.cefTask && isCefThreadOfThisProcess(threadId))
            CefStandIn::postDelayedTaskOnRealTime(cefThread, task.cefTask, delayMs);
        else
            CefStandIn::postDelayedTaskOnRealTime(cefThread, new TaskWrapper(task), delayMs);
        return;
    }
    boost::shared_ptr<Pool> pool;
    if (!findPool(threadId, pool))
        return;
    auto timer = boost::make_shared<boost::asio::deadline_timer>(*pool->service);
    timer->expires_at(boost::posix_time::microsec_clock::universal_time() + delay);
    // The handler holds the timer, so the timer lives until it fires. The task runs whatever the
    // wait's error code.
    timer->async_wait([timer, task](const boost::system::error_code&) { task(); });
}

int Dispatcher::currentThreadId()
{
    if (instance().isStopped())
        return 0;
    if (currentlyOn(0))
        return 0;
    for (const int threadId : probeOrder) {
        if (currentlyOn(threadId))
            return threadId;
    }
    return 0;
}

bool Dispatcher::currentlyOn(int threadId)
{
    if (isCefThread(threadId))
        return CefCurrentlyOn(static_cast<CefThreadId>(threadId));
    boost::shared_ptr<Pool> pool;
    // is_this_thread_in checks the caller against the group's threads, so a pool thread answers
    // only for its own number.
    return findPool(threadId, pool) && pool->threads.is_this_thread_in();
}

bool Dispatcher::isOnCefThread()
{
    return isCefThread(currentThreadId());
}

void Dispatcher::requireThread(int threadId, const char* message)
{
    if (!currentlyOn(threadId))
        throw InvalidThreadException(message);
}

void Dispatcher::requireCefThread()
{
    if (!isCefThread(currentThreadId()))
        throw InvalidThreadException("non-CEF Thread being used");
}

void Dispatcher::registerPool(int threadId, int threadCount, const boost::shared_ptr<boost::asio::io_context>& service)
{
    instance().addPool(threadId, threadCount, service);
}

void Dispatcher::addPool(int threadId, int threadCount, const boost::shared_ptr<boost::asio::io_context>& service)
{
    if (isStopped())
        return;
    Foundation::details::ScopedLock guard(m_lock);
    // The first pool for a number wins, and later registrations are ignored. poolRuns lets a
    // registrant tell whether its service was the one kept.
    if (m_pools.count(threadId))
        return;
    m_pools.emplace(threadId, boost::make_shared<Pool>(threadId, threadCount, service));
}

void Dispatcher::removePool(int threadId)
{
    Dispatcher& self = instance();
    if (self.isStopped())
        return;
    boost::shared_ptr<Pool> pool;
    {
        Foundation::details::ScopedLock guard(self.m_lock);
        const auto found = self.m_pools.find(threadId);
        if (found == self.m_pools.end())
            return;
        pool = found->second;
        // The pool is erased under the lock but joined after the lock is released. Its own tasks
        // that call post or findPool while finishing can then take the lock instead of blocking
        // the join.
        self.m_pools.erase(found);
    }
    pool->stopAndJoin(false);
}

void Dispatcher::stop()
{
    Dispatcher& self = instance();
    // exchange lets only the first call proceed. The flag is set before the lock is taken, so post
    // and findPool from pool threads return early instead of waiting on m_lock while join_all
    // waits for those threads.
    if (self.m_stopped.exchange(true))
        return;
    Foundation::details::ScopedLock guard(self.m_lock);
    for (auto& entry : self.m_pools)
        entry.second->stopAndJoin(true);
    self.m_pools.clear();
}

bool Dispatcher::findPool(int threadId, boost::shared_ptr<Pool>& pool)
{
    Dispatcher& self = instance();
    if (self.isStopped())
        return false;
    Foundation::details::ScopedLock guard(self.m_lock);
    const auto found = self.m_pools.find(threadId);
    if (found == self.m_pools.end())
        return false;
    pool = found->second;
    return true;
}

bool Dispatcher::poolRuns(int threadId, const boost::shared_ptr<boost::asio::io_context>& service)
{
    boost::shared_ptr<Pool> pool;
    return findPool(threadId, pool) && pool->service == service;
}

std::string Dispatcher::threadName(int threadId)
{
    if (threadId < DEFAULT_THREAD || threadId > UPLOAD_FS_THREAD)
        return "";
    // 103 maps to index 2, "FILE_THREAD"; anything outside 101..110 gives an empty name.
    return threadNames[threadId - DEFAULT_THREAD];
}

int Dispatcher::threadForProcess(int threadId)
{
    // In a render process every number maps to its main thread, 7.
    return App::isRenderProcess() ? RENDER_THREAD : threadId;
}

int Dispatcher::toCefThreadId(int threadId)
{
    // Numbers 0 to 7 pass through; any other becomes 100, which isCefThread does not count as a
    // framework thread.
    return threadId >= 0 && threadId <= 7 ? threadId : 100;
}

bool Dispatcher::isCefThread(int threadId)
{
    return threadId < 100;
}

bool Dispatcher::isCefThreadOfThisProcess(int threadId)
{
    if (App::isRenderProcess())
        return threadId == RENDER_THREAD;
    if (App::isBrowserProcess())
        return threadId != RENDER_THREAD;
    return false;
}

Task Dispatcher::makeInvoker(int threadId, const Task& task)
{
    // The returned Task reposts its wrapped task to threadId each time it is called.
    return Task(TaskInvoker(threadId, task));
}

} // namespace Event

int currentCefThreadId()
{
    for (const CefThreadId threadId :
        {TID_UI, TID_RENDERER, TID_DB, TID_FILE, TID_FILE_USER_BLOCKING, TID_PROCESS_LAUNCHER, TID_CACHE, TID_IO}) {
        if (CefCurrentlyOn(threadId))
            return threadId;
    }
    return 0;
}

} // namespace Kelvra
