/*
 * Runs the framework's threads as one task queue per thread id, ordered by due time and then by
 * posting sequence. startThreads creates the calling thread's main queue, which also pumps Qt and
 * window messages, and starts workers for the ids that the process kind needs. Posts find a queue
 * by id and wake its thread. The main queue runs inside CefRunMessageLoop, or for one pass in
 * CefDoMessageLoopWork. stopThreads marks every queue stopped, drops pending tasks and joins the
 * workers. Delayed posts can be diverted to an installed handler.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest the main thread sleeps between Qt pumps, even when no task is due.
constexpr std::chrono::milliseconds qtPumpInterval(5);

// Asked on the main thread only: Qt makes an adopted thread object for any thread that asks.
bool qtRunsOnThisThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && application->thread() == QThread::currentThread();
}

// The queue of one framework thread: tasks ordered by due time, then by posting order.
class ThreadQueue {
public:
    explicit ThreadQueue(std::thread::id owner)
        : m_owner(owner)
    {
    }

    bool post(CefRefPtr<CefTask> task, std::int64_t delayMs)
    {
        // Negative delays count as zero, and the sequence number keeps tasks with equal due times
        // in posting order.
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs > 0 ? delayMs : 0);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stopped)
                return false;
            m_tasks.emplace(std::make_pair(due, m_sequence++), std::move(task));
        }
        m_wake.notify_all();
        return true;
    }

    // Runs tasks until quit() or stop(); a worker thread's whole life, or the main thread's message loop.
    // A quit that came before the loop started ends it at once. The main thread also gives Qt's event
    // dispatcher its turn at least every few milliseconds, so Qt's timers, sockets and posted events
    // work there as they would under the platform's own message loop.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_quit && !m_stopped) {
            // The lock is dropped while Qt and window messages run, because their handlers may
            // post to this queue or quit it.
            if (m_pumpsQt && qtRunsOnThisThread()) {
                lock.unlock();
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                WinStandIn::dispatchThreadMessages();
                lock.lock();
                if (m_quit || m_stopped)
                    break;
            }
            const Clock::time_point now = Clock::now();
            // Only the first entry is checked, because the map's order makes it the earliest due
            // task.
            if (!m_tasks.empty() && m_tasks.begin()->first.first <= now) {
                runFront(lock);
                continue;
            }
            // With a task due in 50 ms, the main thread still wakes every 5 ms to pump Qt.
            if (m_pumpsQt) {
                Clock::time_point wake = now + qtPumpInterval;
                if (!m_tasks.empty())
                    wake = std::min(wake, m_tasks.begin()->first.first);
                m_wake.wait_until(lock, wake);
            } else if (m_tasks.empty()) {
                m_wake.wait(lock);
            } else {
                // A copy: stop() may free the task while this thread waits for it.
                const Clock::time_point due = m_tasks.begin()->first.first;
                m_wake.wait_until(lock, due);
            }
        }
        // Cleared on exit, so each quit ends exactly one run, whether it arrived during the run or
        // before it started.
        m_quit = false;
    }

    // Runs the tasks due now that were queued before the call, so a task that re-posts itself runs once.
    void runDueTasks()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Tasks posted from now on, including those the running tasks post, get sequence numbers
        // at or above the limit and are skipped.
        const std::uint64_t limit = m_sequence;
        const Clock::time_point now = Clock::now();
        for (auto it = m_tasks.begin(); it != m_tasks.end() && !m_stopped;) {
            if (it->first.first > now)
                break;
            if (it->first.second >= limit) {
                ++it;
                continue;
            }
            CefRefPtr<CefTask> task = std::move(it->second);
            m_tasks.erase(it);
            lock.unlock();
            task->Execute();
            task = nullptr;
            lock.lock();
            // Restarts from the front because the iterator may be stale after the lock was
            // dropped; tasks already skipped are passed again and stay skipped.
            it = m_tasks.begin();
        }
    }

    void quit()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
    }

    void stop()
    {
        // The pending tasks are moved out under the lock and released when the function returns,
        // after the lock is free. A task's destructor that posts again gets false instead of
        // blocking on the mutex.
        std::map<std::pair<Clock::time_point, std::uint64_t>, CefRefPtr<CefTask>> dropped;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopped = true;
            dropped.swap(m_tasks);
        }
        m_wake.notify_all();
    }

    bool isOwner() const { return m_owner.load() == std::this_thread::get_id(); }
    void setPumpsQt() { m_pumpsQt = true; }
    void setOwner(std::thread::id owner) { m_owner.store(owner); }

private:
    void runFront(std::unique_lock<std::mutex>& lock)
    {
        // The front task is the one that run() has just found due.
        CefRefPtr<CefTask> task = std::move(m_tasks.begin()->second);
        m_tasks.erase(m_tasks.begin());
        lock.unlock();
        task->Execute();
        task = nullptr; // released on the thread that ran it
        lock.lock();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::pair<Clock::time_point, std::uint64_t>, CefRefPtr<CefTask>> m_tasks;
    std::uint64_t m_sequence = 0;
    bool m_quit = false;
    bool m_stopped = false;
    bool m_pumpsQt = false;
    // Atomic because a worker's owner is set after its thread has started, while CefCurrentlyOn
    // may read it from any thread.
    std::atomic<std::thread::id> m_owner;
};

struct Threads {
    std::mutex mutex;
    // Indexed by thread id, TID_UI to TID_RENDERER; null where this process has no such thread.
    std::shared_ptr<ThreadQueue> queues[8];
    std::vector<std::thread> workers;
    CefStandIn::ProcessKind kind = CefStandIn::ProcessKind::Browser;
};

bool isRenderMain(CefStandIn::ProcessKind kind)
{
    return kind == CefStandIn::ProcessKind::Renderer || kind == CefStandIn::ProcessKind::RendererWithSchemes;
}

Threads& threads()
{
    static Threads* instance = new Threads; // lives to process exit; threads may post during exit
    return *instance;
}

std::shared_ptr<ThreadQueue> queueOf(int threadId)
{
    // Ids outside 0 to 7 have no queue, so posts to them return false.
    if (threadId < TID_UI || threadId > TID_RENDERER)
        return nullptr;
    std::lock_guard<std::mutex> guard(threads().mutex);
    return threads().queues[threadId];
}

std::shared_ptr<ThreadQueue> mainQueue()
{
    std::lock_guard<std::mutex> guard(threads().mutex);
    Threads& t = threads();
    // A render process's main queue is TID_RENDERER; the other kinds use TID_UI.
    return isRenderMain(t.kind) ? t.queues[TID_RENDERER] : t.queues[TID_UI];
}

} // namespace

namespace {

class ClosureTask : public CefTask {
public:
    explicit ClosureTask(std::function<void()> closure)
        : m_closure(std::move(closure))
    {
    }
    void Execute() override
    {
        // An empty closure makes a task that does nothing.
        if (m_closure)
            m_closure();
    }

private:
    std::function<void()> m_closure;
    IMPLEMENT_REFCOUNTING(ClosureTask);
};

} // namespace

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure)
{
    return new ClosureTask(std::move(closure));
}

bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task)
{
    return CefPostDelayedTask(threadId, std::move(task), 0);
}

namespace {

std::mutex g_delayedHandlerLock;
CefStandIn::DelayedTaskHandler g_delayedHandler;

} // namespace

bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs)
{
    if (!task)
        return false;
    if (delayMs > 0) {
        CefStandIn::DelayedTaskHandler handler;
        {
            std::lock_guard<std::mutex> guard(g_delayedHandlerLock);
            handler = g_delayedHandler;
        }
        // The handler is copied under its lock and called outside it, so it may post or replace
        // itself. It is offered only tasks for a thread this process has; other tasks fall through
        // to the real-time post, which fails.
        if (handler && queueOf(threadId))
            return handler(threadId, std::move(task), delayMs);
    }
    return CefStandIn::postDelayedTaskOnRealTime(threadId, std::move(task), delayMs);
}

namespace CefStandIn {

void setDelayedTaskHandler(DelayedTaskHandler handler)
{
    std::lock_guard<std::mutex> guard(g_delayedHandlerLock);
    g_delayedHandler = std::move(handler);
}

bool postDelayedTaskOnRealTime(CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs)
{
    if (!task)
        return false;
    const std::shared_ptr<ThreadQueue> queue = queueOf(threadId);
    return queue && queue->post(std::move(task), delayMs);
}

} // namespace CefStandIn

bool CefCurrentlyOn(CefThreadId threadId)
{
    const std::shared_ptr<ThreadQueue> queue = queueOf(threadId);
    return queue && queue->isOwner();
}

void CefRunMessageLoop()
{
    // Only the thread that called startThreads runs the main loop; a call from any other thread
    // returns at once.
    if (const std::shared_ptr<ThreadQueue> queue = mainQueue(); queue && queue->isOwner())
        queue->run();
}

void CefDoMessageLoopWork()
{
    if (const std::shared_ptr<ThreadQueue> queue = mainQueue(); queue && queue->isOwner())
        queue->runDueTasks();
}

void CefQuitMessageLoop()
{
    // Any thread may quit the main loop.
    if (const std::shared_ptr<ThreadQueue> queue = mainQueue())
        queue->quit();
}

namespace CefStandIn {

void startThreads(ProcessKind kind)
{
    Threads& t = threads();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.kind = kind;
    // Renderer gets only TID_RENDERER, and RendererWithSchemes adds a TID_IO worker. SingleProcess
    // gets TID_UI plus workers 1 to 7, and any other kind gets TID_UI plus workers 1 to 6.
    const int main = isRenderMain(kind) ? TID_RENDERER : TID_UI;
    // The calling thread becomes the owner of the main queue.
    t.queues[main] = std::make_shared<ThreadQueue>(std::this_thread::get_id());
    t.queues[main]->setPumpsQt();
    if (kind == ProcessKind::Renderer)
        return;
    const int first = kind == ProcessKind::RendererWithSchemes ? TID_IO : TID_DB;
    const int last = kind == ProcessKind::SingleProcess ? TID_RENDERER : TID_IO;
    for (int id = first; id <= last; ++id) {
        auto queue = std::make_shared<ThreadQueue>(std::thread::id());
        t.queues[id] = queue;
        // The owner is set before the worker's first task can run: posts only arrive after start returns.
        t.workers.emplace_back([queue] { queue->run(); });
        queue->setOwner(t.workers.back().get_id());
    }
}

void stopThreads()
{
    Threads& t = threads();
    std::vector<std::thread> workers;
    // The queues are copied under the lock and stopped outside it, because releasing their tasks
    // may run code that posts and so takes this mutex.
    std::shared_ptr<ThreadQueue> queues[8];
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        workers.swap(t.workers);
        for (int id = TID_UI; id <= TID_RENDERER; ++id)
            queues[id] = t.queues[id];
    }
    // The queues stay in the table, so a post after stopping finds a stopped queue and returns
    // false.
    for (const auto& queue : queues) {
        if (queue)
            queue->stop();
    }
    for (std::thread& worker : workers) {
        // A worker that stops the threads itself cannot join itself, so it is detached instead.
        if (worker.get_id() != std::this_thread::get_id())
            worker.join();
        else
            worker.detach();
    }
}

} // namespace CefStandIn
