/*
 * Tests a process-wide dispatcher that posts tasks to numbered threads: framework threads below
 * 100 and its own worker pools from 101 up, each pool serving an asio io_context on named threads.
 * Most checks post a task that fulfils a promise and then wait on its future, bounded by a shared
 * deadline. When the target is the caller's own framework thread, the caller runs that thread's
 * message loop until the task quits it. The tests cover which pools start, their order and
 * concurrency, thread identity, process kinds, delays, dropped tasks, forwarding, failing tasks
 * and a final stop.
 */
#include "native/Util/Event/Dispatcher.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include "app/ProcessType.h"
#include "native/Util/Event/Task.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"

namespace {

using Kelvra::Event::Dispatcher;
using Kelvra::Event::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

// Bounds await, waitUntil, the gate and the rendezvous, so a task that never runs fails its test
// after 20 seconds instead of hanging it.
constexpr auto deadline = 20s;

// The pools that start with one thread. 103 is left out because it has two threads, and 102 and
// 108 exist only after a test registers them.
const int singleThreadPools[] = {101, 104, 105, 106, 107, 109, 110};

template <class T>
T await(std::future<T>& future)
{
    // On timeout the failure is recorded without aborting, and a default T is returned so the test
    // goes on. For void futures, return T() is a valid void return.
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for a posted task";
        return T();
    }
    return future.get();
}

// For the few waits that have no event to wait on: checks the condition every millisecond.
bool waitUntil(const std::function<bool()>& condition)
{
    // The deadline is fixed once, so a condition that never turns true returns false about 20
    // seconds after the call.
    const Clock::time_point until = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs f on the numbered thread through the dispatcher and returns its result. When that thread is the
// caller's own (the framework's main thread), the caller runs its loop until the task is done.
template <class F>
auto onThread(int threadId, F f) -> decltype(f())
{
    using Result = decltype(f());
    // The promise lives in a shared_ptr so that every copy of the task the dispatcher keeps holds
    // it alive, even after this function has given up waiting.
    auto result = std::make_shared<std::promise<Result>>();
    std::future<Result> future = result->get_future();
    // Only numbers under 100 are framework threads. Blocking on the future while on the target
    // thread would deadlock, because the task needs this very loop. For example, in a browser
    // process onThread(0, f) called from the test thread runs the loop itself.
    const bool ownLoop = threadId < 100 && CefCurrentlyOn(static_cast<CefThreadId>(threadId));
    Dispatcher::post(threadId, Task([result, f, ownLoop] {
        // The value is set before the loop is quitted, so the future is already ready when
        // CefRunMessageLoop returns.
        result->set_value(f());
        if (ownLoop)
            CefQuitMessageLoop();
    }));
    if (ownLoop)
        CefRunMessageLoop();
    return await(future);
}

std::string currentThreadName()
{
    // The system keeps thread names in 16 bytes including the terminator, which is why pool names
    // here are cut to 15 characters.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The names of all threads of this process, as the system keeps them (at most 15 characters).
std::multiset<std::string> processThreadNames()
{
    std::multiset<std::string> names;
    // Each thread of the process has a directory under /proc/self/task whose comm file holds its
    // name. If the directory cannot be opened, the set is empty.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // Skips the "." and ".." entries.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name))
                names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

// A latch the test opens; a task waits on it to keep its thread busy.
class DispatcherGate {
public:
    // The flag is set under the lock and the notify comes after it. The predicate in wait sees the
    // flag even if open ran before the waiter arrived.
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Returns false if the gate is still closed at the deadline, and the waiting task then carries
    // on anyway.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Holds every arriving task until `parties` tasks are inside at once.
class Rendezvous {
public:
    // The count never resets, so one Rendezvous serves a single round.
    explicit Rendezvous(int parties) : m_parties(parties) {}
    bool arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each arrival wakes the others to recheck the count. With 2 parties, the first arrival
        // sees 1 and waits; the second sees 2, returns at once and has already woken the first.
        ++m_arrived;
        m_changed.notify_all();
        // False means the others did not come within the deadline. That happens, for example, when
        // the pool runs only one task at a time.
        return m_changed.wait_for(lock, deadline, [this] { return m_arrived >= m_parties; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_parties;
    int m_arrived = 0;
};

// What two tasks saw while they were both running on the same two-thread pool.
struct PairObservation {
    bool bothInside = false;
    std::string name;
    int threadId = -1;
    bool onPool = false;
};

// Both tasks report bothInside true only if the pool runs them at once on two threads. On a
// one-thread pool the first waits out the deadline and gets false.
std::vector<PairObservation> runTwoAtOnce(int threadId)
{
    auto rendezvous = std::make_shared<Rendezvous>(2);
    std::vector<std::future<PairObservation>> futures;
    for (int i = 0; i < 2; ++i) {
        auto result = std::make_shared<std::promise<PairObservation>>();
        futures.push_back(result->get_future());
        Dispatcher::post(threadId, Task([result, rendezvous, threadId] {
            PairObservation seen;
            seen.bothInside = rendezvous->arriveAndWait();
            seen.name = currentThreadName();
            seen.threadId = Dispatcher::currentThreadId();
            seen.onPool = Dispatcher::currentlyOn(threadId);
            result->set_value(seen);
        }));
    }
    std::vector<PairObservation> seen;
    // The futures are awaited in posting order, but each task reports whatever thread it happened
    // to run on.
    for (auto& future : futures)
        seen.push_back(await(future));
    return seen;
}

// A task whose copies share one token: once the dispatcher has let go of every copy, the token has expired.
struct Probe {
    // The counter sits behind a shared_ptr, so the Probe can read how often the task ran even
    // after the dispatcher has destroyed every copy of it.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<int> token;

    Task task(std::function<void()> body = {})
    {
        // Only the task's lambda owns this int, and the Probe keeps a weak reference. Once each
        // copy of the lambda is gone the token expires, which shows whether a dropped task was let
        // go at once.
        auto held = std::make_shared<int>(0);
        // Each call replaces the token, so a Probe tracks only the task it made last.
        token = held;
        auto counter = runs;
        return Task([held, counter, body] {
            ++*counter;
            if (body)
                body();
        });
    }
    bool released() const { return token.expired(); }
};

// A framework task that reports where it ran and when it is destroyed.
class RecordingCefTask : public CefTask {
public:
    // The counter must outlive the task, because the destructor writes to it when the last
    // reference goes.
    explicit RecordingCefTask(std::function<void()> body, std::atomic<int>* destroyed = nullptr)
        : m_body(std::move(body)), m_destroyed(destroyed)
    {
    }
    ~RecordingCefTask() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }
    void Execute() override
    {
        if (m_body)
            m_body();
    }

private:
    std::function<void()> m_body;
    std::atomic<int>* m_destroyed;
    // Supplies the reference counting that CefRefPtr uses, so the destructor runs and counts once
    // the last reference is released.
    IMPLEMENT_REFCOUNTING(RecordingCefTask);
};

// A browser process: the test's thread is thread 0 and threads 1 to 6 run.
class DispatcherBrowserTest : public ::testing::Test {
protected:
    // Each test in this fixture starts the browser's framework threads and stops them again in
    // TearDown.
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    void TearDown() override { CefStandIn::stopThreads(); }
};

// A render process: the test's thread is thread 7 and no other framework thread exists.
class DispatcherRendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process type is parsed first, so the dispatcher's process-kind queries answer as a
        // render process from the start.
        Kelvra::parseProcessType(QStringLiteral("orvane --type=renderer"));
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    }
    void TearDown() override { CefStandIn::stopThreads(); }
};

// ---- The pools after start

TEST(DispatcherTest, FirstCallsFromManyThreadsCreateOneDispatcherWithItsEightPools)
{
    // All eight threads meet at the rendezvous, so their first calls to instance() overlap as
    // closely as the test can make them.
    constexpr int callers = 8;
    auto start = std::make_shared<Rendezvous>(callers);
    std::vector<Dispatcher*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&seen, start, i] {
            start->arriveAndWait();
            seen[i] = &Dispatcher::instance();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Every caller must have received the same address.
    for (Dispatcher* dispatcher : seen)
        EXPECT_EQ(dispatcher, seen.front());

    boost::shared_ptr<Dispatcher::Pool> pool;
    // The eight pools that start on their own. 0 and 7 are framework threads, 102 and 108 wait for
    // registration, and 100 and 111 are never pools.
    for (const int id : {101, 103, 104, 105, 106, 107, 109, 110})
        EXPECT_TRUE(Dispatcher::findPool(id, pool)) << id;
    for (const int id : {0, 7, 100, 102, 108, 111})
        EXPECT_FALSE(Dispatcher::findPool(id, pool)) << id;

    // Each pool thread names itself before it serves, so after a task has run on every one of them
    // the names are all in place.
    for (const int id : singleThreadPools)
        onThread(id, [] { return 0; });
    // One onThread call may reach only one of 103's two threads. Holding two tasks inside at once
    // makes sure both threads have served a task.
    runTwoAtOnce(103);

    const std::multiset<std::string> names = processThreadNames();
    // Names appear as the system stores them, cut to 15 characters. The two-thread pool names its
    // threads with a suffix, so plain FILE_THREAD never appears, and unregistered 102 and 108 have
    // no threads.
    const std::map<std::string, std::size_t> expected = {
        {"DEFAULT_THREAD", 1},  {"FILE_THREAD_0", 1},   {"FILE_THREAD_1", 1},   {"SEARCH_INDEX_TH", 1},
        {"MUSIC_LIBRARY_T", 1}, {"VIEWMODEL_THREA", 1}, {"MEDIASCAN_FS_TH", 1}, {"UPLOAD_THREAD", 1},
        {"UPLOAD_FS_THREA", 1}, {"IPC_THREAD", 0},      {"IPC_THREAD_0", 0},    {"REMOTE_CONFIG_T", 0},
        {"FILE_THREAD", 0},
    };
    for (const auto& [name, count] : expected)
        EXPECT_EQ(names.count(name), count) << name;
}

TEST(DispatcherTest, EachSingleThreadPoolKnowsItsNumberAndName)
{
    const std::map<int, std::string> names = {
        {101, "DEFAULT_THREAD"},  {104, "SEARCH_INDEX_TH"}, {105, "MUSIC_LIBRARY_T"}, {106, "VIEWMODEL_THREA"},
        {107, "MEDIASCAN_FS_TH"}, {109, "UPLOAD_THREAD"},   {110, "UPLOAD_FS_THREA"},
    };
    struct Seen {
        int threadId;
        int cefThreadId;
        std::string name;
        std::vector<int> onPools;
    };
    for (const auto& [id, name] : names) {
        const Seen seen = onThread(id, [] {
            // Every value is read on the pool thread itself. The test expects the framework's
            // thread query to answer 0 there.
            Seen s{Dispatcher::currentThreadId(), Kelvra::currentCefThreadId(), currentThreadName(), {}};
            // Asks about every pool and both framework main-thread numbers. Exactly one answer,
            // the pool's own number, may be true.
            for (const int pool : {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 0, 7})
                if (Dispatcher::currentlyOn(pool))
                    s.onPools.push_back(pool);
            return s;
        });
        EXPECT_EQ(seen.threadId, id);
        EXPECT_EQ(seen.cefThreadId, 0) << id;
        EXPECT_EQ(seen.name, name) << id;
        EXPECT_EQ(seen.onPools, std::vector<int>{id});
    }
}

TEST(DispatcherTest, FileThreadRunsTwoTasksAtOnceOnItsTwoNamedThreads)
{
    // 103 has two threads, so both tasks must be inside at once on different threads.
    const std::vector<PairObservation> seen = runTwoAtOnce(103);
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> names;
    for (const PairObservation& s : seen) {
        EXPECT_TRUE(s.bothInside);
        EXPECT_EQ(s.threadId, 103);
        EXPECT_TRUE(s.onPool);
        names.insert(s.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"FILE_THREAD_0", "FILE_THREAD_1"}));
}

TEST(DispatcherTest, SingleThreadPoolsRunTasksOneAtATimeInPostingOrder)
{
    // Four posters each send 300 tasks to each of the seven pools: 8400 tasks in all, 1200 per
    // pool.
    constexpr int posters = 4;
    constexpr int perPoster = 300;
    struct Log {
        std::atomic<bool> busy{false};
        std::atomic<bool> overlapped{false};
        std::vector<std::pair<int, int>> entries;  // written by the pool's one thread only
    };
    std::map<int, std::shared_ptr<Log>> logs;
    for (const int id : singleThreadPools)
        logs[id] = std::make_shared<Log>();

    std::vector<std::thread> threads;
    for (int poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&logs, poster] {
            for (int sequence = 0; sequence < perPoster; ++sequence) {
                for (const auto& [id, log] : logs) {
                    Dispatcher::post(id, Task([log = log, poster, sequence] {
                        // If another thread were already inside this pool's task, the exchange
                        // would return true and record the overlap.
                        if (log->busy.exchange(true))
                            log->overlapped = true;
                        log->entries.emplace_back(poster, sequence);
                        log->busy = false;
                    }));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (const auto& [id, log] : logs) {
        // Runs after everything posted before it; the future makes the entries visible here.
        onThread(id, [] { return 0; });
        EXPECT_FALSE(log->overlapped) << id;
        // 4 posters × 300 tasks gives 1200 entries for each pool.
        ASSERT_EQ(log->entries.size(), static_cast<std::size_t>(posters * perPoster)) << id;
        // Posters interleave freely, but each poster's own sequence must show up as 0, 1, 2 and so
        // on. For example, poster 2's entries must read 0 then 1, never 1 before 0.
        std::vector<int> next(posters, 0);
        for (const auto& [poster, sequence] : log->entries) {
            EXPECT_EQ(sequence, next[poster]) << "pool " << id << " poster " << poster;
            next[poster] = sequence + 1;
        }
    }
}

TEST(DispatcherTest, TwoThreadPoolRunsEveryTaskPostedFromManyThreads)
{
    // Four posters send 500 tasks each to the two-thread pool.
    constexpr int total = 2000;
    auto count = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::vector<std::thread> threads;
    for (int poster = 0; poster < 4; ++poster) {
        threads.emplace_back([count, done] {
            for (int i = 0; i < total / 4; ++i) {
                Dispatcher::post(103, Task([count, done] {
                    EXPECT_TRUE(Dispatcher::currentlyOn(103));
                    // Only the task that brings the count to 2000 fulfils the promise, so
                    // set_value runs exactly once.
                    if (++*count == total)
                        done->set_value();
                }));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    await(finished);
    EXPECT_EQ(*count, total);
}

// ---- Which numbered thread the caller is on

TEST_F(DispatcherBrowserTest, TheUiThreadIsZeroAndItsTasksRunInItsLoop)
{
    // In the browser fixture the test's own thread is the UI thread, numbered 0.
    EXPECT_EQ(Dispatcher::currentThreadId(), 0);
    EXPECT_TRUE(Dispatcher::currentlyOn(0));
    EXPECT_FALSE(Dispatcher::currentlyOn(101));
    EXPECT_TRUE(Dispatcher::isOnCefThread());
    EXPECT_NO_THROW(Dispatcher::requireCefThread());
    EXPECT_EQ(Kelvra::currentCefThreadId(), 0);

    // Posting to thread 0 from thread 0 makes onThread run the loop itself until the task has run.
    const std::vector<bool> seen = onThread(0, [] {
        return std::vector<bool>{Dispatcher::currentThreadId() == 0, Dispatcher::currentlyOn(0)};
    });
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

TEST_F(DispatcherBrowserTest, FrameworkThreadsAnswerTheirOwnNumbers)
{
    struct Seen {
        int threadId;
        int cefThreadId;
        bool onIt;
        bool onCef;
        bool requireCefThrew;
    };
    // Threads 1 to 6 are the browser's other framework threads, so each must report its own number
    // and pass requireCefThread.
    for (int id = 1; id <= 6; ++id) {
        const Seen seen = onThread(id, [id] {
            bool threw = false;
            try {
                Dispatcher::requireCefThread();
            } catch (const Dispatcher::InvalidThreadException&) {
                threw = true;
            }
            return Seen{Dispatcher::currentThreadId(), Kelvra::currentCefThreadId(), Dispatcher::currentlyOn(id),
                        Dispatcher::isOnCefThread(), threw};
        });
        EXPECT_EQ(seen.threadId, id);
        EXPECT_EQ(seen.cefThreadId, id);
        EXPECT_TRUE(seen.onIt) << id;
        EXPECT_TRUE(seen.onCef) << id;
        EXPECT_FALSE(seen.requireCefThrew) << id;
    }
}

TEST_F(DispatcherBrowserTest, AThreadStartedByOtherMeansIsThreadZeroButOnNoneOfThem)
{
    // Creates the dispatcher first, so the foreign thread below queries a running dispatcher.
    Dispatcher::instance();
    struct Seen {
        int threadId = -1;
        int cefThreadId = -1;
        std::vector<int> onThreads;
        bool requireThrew = false;
    } seen;
    // A thread the dispatcher did not start reports number 0 and yet is "on" no number, not even
    // 0, so requireThread throws.
    std::thread([&seen] {
        seen.threadId = Dispatcher::currentThreadId();
        seen.cefThreadId = Kelvra::currentCefThreadId();
        for (const int id : {0, 1, 2, 3, 4, 5, 6, 7, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110})
            if (Dispatcher::currentlyOn(id))
                seen.onThreads.push_back(id);
        try {
            Dispatcher::requireThread(101, "must be on DEFAULT");
        } catch (const Dispatcher::InvalidThreadException&) {
            seen.requireThrew = true;
        }
    }).join();
    EXPECT_EQ(seen.threadId, 0);
    EXPECT_EQ(seen.cefThreadId, 0);
    EXPECT_TRUE(seen.onThreads.empty());
    EXPECT_TRUE(seen.requireThrew);
}

TEST(DispatcherTest, RequireThreadRaisesWithTheCallersMessage)
{
    struct Case {
        int runOn;
        int required;
        bool throws;
    };
    // Each case gives the pool the task runs on, the number it requires, and whether a throw is
    // expected. Matching numbers pass; any other pool, or thread 0, throws.
    const Case cases[] = {{105, 106, true}, {105, 105, false}, {106, 106, false}, {103, 101, true}, {101, 0, true}};
    const std::string message = "Processing JSON reponse must be on VIEWMODEL";
    for (const Case& c : cases) {
        const std::string what = onThread(c.runOn, [c, message]() -> std::string {
            try {
                Dispatcher::requireThread(c.required, message.c_str());
            } catch (const std::logic_error& error) {
                // The exception must be a logic_error and, more precisely, an
                // InvalidThreadException, and its what() must be the caller's message word for
                // word.
                if (!dynamic_cast<const Dispatcher::InvalidThreadException*>(&error))
                    return "(not InvalidThreadException)";
                return error.what();
            }
            return "(no exception)";
        });
        EXPECT_EQ(what, c.throws ? message : "(no exception)") << c.runOn << " requiring " << c.required;
    }
}

TEST(DispatcherTest, RequireCefThreadRaisesOnAPoolThread)
{
    // On each pool, requireCefThread throws with a fixed text and isOnCefThread is false.
    for (const int id : {101, 103, 105}) {
        const std::string what = onThread(id, []() -> std::string {
            try {
                Dispatcher::requireCefThread();
            } catch (const Dispatcher::InvalidThreadException& error) {
                return error.what();
            }
            return "(no exception)";
        });
        EXPECT_EQ(what, "non-CEF Thread being used") << id;
        EXPECT_FALSE(onThread(id, [] { return Dispatcher::isOnCefThread(); })) << id;
    }
}

// ---- Process kinds

TEST(DispatcherTest, ThreadNumberTablesDoNotDependOnTheProcess)
{
    struct Row {
        int id;
        int cefThreadId;
        bool cefThread;
    };
    // toCefThreadId keeps 0 to 7 and maps every other number to 100. isCefThread is true for every
    // number below 100, including -1 and 8 to 99.
    const Row rows[] = {{-1, 100, true},  {0, 0, true},      {1, 1, true},      {6, 6, true},
                        {7, 7, true},     {8, 100, true},    {99, 100, true},   {100, 100, false},
                        {101, 100, false}, {110, 100, false}, {1000, 100, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(Dispatcher::toCefThreadId(row.id), row.cefThreadId) << row.id;
        EXPECT_EQ(Dispatcher::isCefThread(row.id), row.cefThread) << row.id;
    }

    // threadName gives the full, uncut names of 101 to 110 and an empty string for any other
    // number.
    const std::map<int, std::string> names = {
        {101, "DEFAULT_THREAD"},      {102, "IPC_THREAD"},         {103, "FILE_THREAD"},
        {104, "SEARCH_INDEX_THREAD"}, {105, "MUSIC_LIBRARY_THREAD"}, {106, "VIEWMODEL_THREAD"},
        {107, "MEDIASCAN_FS_THREAD"}, {108, "REMOTE_CONFIG_THREAD"}, {109, "UPLOAD_THREAD"},
        {110, "UPLOAD_FS_THREAD"},    {111, ""},                   {100, ""},
        {0, ""},                      {7, ""},                     {-1, ""},
    };
    for (const auto& [id, name] : names)
        EXPECT_EQ(Dispatcher::threadName(id), name) << id;
}

TEST(DispatcherTest, ThreadForProcessAndOwnFrameworkThreadsFollowTheProcessKind)
{
    struct Kind {
        const char* commandLine;
        bool renderer;
        bool browser;
    };
    // A command line without --type counts as a browser. gpu and utility are neither renderer nor
    // browser.
    const Kind kinds[] = {
        {"orvane", false, true},
        {"orvane --type=renderer", true, false},
        {"orvane --type=gpu", false, false},
        {"orvane --type=utility", false, false},
        {"orvane --type=browser", false, true},
    };
    for (const Kind& kind : kinds) {
        Kelvra::parseProcessType(QString::fromLatin1(kind.commandLine));
        for (const int id : {-1, 0, 1, 6, 7, 8, 101, 105, 111}) {
            // In a render process every number maps to 7. In any other process each number maps to
            // itself.
            EXPECT_EQ(Dispatcher::threadForProcess(id), kind.renderer ? 7 : id) << kind.commandLine << " " << id;
            // A renderer owns only 7; a browser owns every number except 7, including -1 and pool
            // numbers such as 101; gpu and utility processes own none.
            const bool own = (kind.renderer && id == 7) || (kind.browser && id != 7);
            EXPECT_EQ(Dispatcher::isCefThreadOfThisProcess(id), own) << kind.commandLine << " " << id;
        }
    }
}

TEST_F(DispatcherRendererTest, TheMainThreadIsSevenAndTheBrowsersThreadsAreMissing)
{
    EXPECT_EQ(Dispatcher::currentThreadId(), 7);
    EXPECT_EQ(Kelvra::currentCefThreadId(), 7);
    EXPECT_EQ(Dispatcher::threadForProcess(0), 7);
    EXPECT_TRUE(Dispatcher::isOnCefThread());

    // Thread 7 is the test's own thread here, so onThread runs its loop.
    EXPECT_EQ(onThread(7, [] { return Dispatcher::currentThreadId(); }), 7);

    std::atomic<int> destroyed{0};
    bool executed = false;
    // The framework task runs inside the loop started below, checks that it is on the render
    // thread and quits the loop.
    Dispatcher::post(7, Task(CefRefPtr<CefTask>(new RecordingCefTask([&executed] {
        executed = CefCurrentlyOn(TID_RENDERER);
        CefQuitMessageLoop();
    }, &destroyed))));
    CefRunMessageLoop();
    EXPECT_TRUE(executed);
    // After running, the task has been released exactly once.
    EXPECT_EQ(destroyed, 1);

    // Thread 0 does not exist in a render process: both kinds of task are dropped.
    Probe callback;
    // Thread 0 does not exist in a render process, so the callback task is let go before post
    // returns.
    Dispatcher::post(0, callback.task());
    EXPECT_TRUE(callback.released());
    std::atomic<int> cefDestroyed{0};
    // The framework task is destroyed at once too, even though its delay has not yet passed.
    Dispatcher::postDelayed(0, Task(CefRefPtr<CefTask>(new RecordingCefTask({}, &cefDestroyed))), pt::milliseconds(1));
    EXPECT_EQ(cefDestroyed, 1);
    // Pumps the loop once, to show that nothing reached it.
    CefDoMessageLoopWork();
    EXPECT_EQ(*callback.runs, 0);

    // The pools run in a render process as well.
    EXPECT_EQ(onThread(105, [] { return Dispatcher::currentThreadId(); }), 105);
}

// ---- Posting

TEST(DispatcherTest, PostToANumberWithoutAPoolDropsTheTask)
{
    // Makes sure the started pools exist, so only the unregistered numbers are missing.
    Dispatcher::instance();
    for (const int id : {102, 108, 111, 100}) {
        Probe now;
        // Posts to a number without a pool release the task at once, whether immediate or delayed.
        Dispatcher::post(id, now.task());
        EXPECT_TRUE(now.released()) << id;
        Probe later;
        Dispatcher::postDelayed(id, later.task(), pt::milliseconds(1));
        EXPECT_TRUE(later.released()) << id;
    }

    Probe early;
    // A task posted before its pool is registered is dropped, not held back for the pool.
    Dispatcher::post(102, early.task());
    auto service = boost::make_shared<boost::asio::io_context>();
    Dispatcher::registerPool(102, 2, service);
    EXPECT_EQ(onThread(102, [] { return Dispatcher::currentThreadId(); }), 102);
    // The new pool runs later tasks, but the early one never ran.
    EXPECT_EQ(*early.runs, 0);
}

TEST(DispatcherTest, RegisteredPoolServesTheRegistrantsOwnServiceOnNamedThreads)
{
    auto service = boost::make_shared<boost::asio::io_context>();
    // Registers 102 with two threads that serve the given io_context.
    Dispatcher::registerPool(102, 2, service);

    const std::vector<PairObservation> seen = runTwoAtOnce(102);
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> names;
    for (const PairObservation& s : seen) {
        EXPECT_TRUE(s.bothInside);
        EXPECT_EQ(s.threadId, 102);
        EXPECT_TRUE(s.onPool);
        names.insert(s.name);
    }
    // A registered pool names its threads after the number's name, with a suffix per thread.
    EXPECT_EQ(names, (std::set<std::string>{"IPC_THREAD_0", "IPC_THREAD_1"}));

    // The registrant's own operations on the service run on the pool's threads.
    std::promise<bool> ranOnPool;
    std::future<bool> result = ranOnPool.get_future();
    // Handlers posted straight to the registrant's io_context run on the pool's threads as well.
    boost::asio::post(*service, [&ranOnPool] { ranOnPool.set_value(Dispatcher::currentlyOn(102)); });
    EXPECT_TRUE(await(result));
}

TEST(DispatcherTest, RemoteConfigPoolIsOnlyKnownToCurrentlyOn)
{
    auto service = boost::make_shared<boost::asio::io_context>();
    // Registers 108 with one thread.
    Dispatcher::registerPool(108, 1, service);
    struct Seen {
        bool onIt;
        int threadId;
        bool requireThrew;
        std::string name;
    };
    const Seen seen = onThread(108, [] {
        bool threw = false;
        try {
            Dispatcher::requireThread(108, "must be on REMOTE_CONFIG");
        } catch (const Dispatcher::InvalidThreadException&) {
            threw = true;
        }
        return Seen{Dispatcher::currentlyOn(108), Dispatcher::currentThreadId(), threw, currentThreadName()};
    });
    EXPECT_TRUE(seen.onIt);
    // On 108, currentlyOn and requireThread accept the number, yet currentThreadId still answers
    // 0.
    EXPECT_EQ(seen.threadId, 0);
    EXPECT_FALSE(seen.requireThrew);
    EXPECT_EQ(seen.name, "REMOTE_CONFIG_T");
}

TEST(DispatcherTest, AddPoolForATakenNumberKeepsTheExistingPool)
{
    auto unused = boost::make_shared<boost::asio::io_context>();
    // 101 already has a pool, so this call leaves it in place and adds no thread.
    Dispatcher::registerPool(101, 3, unused);
    EXPECT_EQ(onThread(101, [] { return currentThreadName(); }), "DEFAULT_THREAD");
    EXPECT_EQ(processThreadNames().count("DEFAULT_THREAD"), 1u);

    // No thread serves the service that was passed in: its work waits for whoever runs it.
    std::thread::id ranOn;
    // The handler stays queued in the unused service until someone runs it.
    boost::asio::post(*unused, [&ranOn] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(onThread(101, [] { return Dispatcher::currentThreadId(); }), 101);
    // poll on the test thread runs that one handler, so it runs here and not on a pool thread.
    EXPECT_EQ(unused->poll(), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatcherTest, RemovePoolWaitsForTheRunningTaskAndNeverRunsTheQueuedOnes)
{
    auto service = boost::make_shared<boost::asio::io_context>();
    Dispatcher::registerPool(108, 1, service);

    auto gate = std::make_shared<DispatcherGate>();
    auto busy = std::make_shared<std::promise<void>>();
    std::future<void> isBusy = busy->get_future();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Keeps 108's only thread busy until the gate opens, so the tasks posted next stay queued
    // behind it.
    Dispatcher::post(108, Task([gate, busy, finished] {
        busy->set_value();
        gate->wait();
        *finished = true;
    }));
    await(isBusy);
    Probe queued;
    // One queued task and one timer wait behind the busy task.
    Dispatcher::post(108, queued.task());
    Probe timer;
    Dispatcher::postDelayed(108, timer.task(), pt::milliseconds(1));

    // removePool runs on its own thread because it waits for the running task. The service is seen
    // stopped while that task still waits at its gate.
    std::thread remover([] { Dispatcher::removePool(108); });
    ASSERT_TRUE(waitUntil([&service] { return service->stopped(); }));
    // Opening the gate lets the running task finish, after which removePool returns.
    gate->open();
    remover.join();

    EXPECT_TRUE(*finished);
    EXPECT_EQ(*queued.runs, 0);
    EXPECT_EQ(*timer.runs, 0);
    boost::shared_ptr<Dispatcher::Pool> pool;
    EXPECT_FALSE(Dispatcher::findPool(108, pool));
    // The pool's thread has exited.
    EXPECT_EQ(processThreadNames().count("REMOTE_CONFIG_T"), 0u);

    Probe late;
    Dispatcher::post(108, late.task());
    // After removal, a new post to 108 is dropped at once.
    EXPECT_TRUE(late.released());

    // What was left in the registrant's service goes with it.
    service.reset();
    // Only now are the queued task and the timer released: the stopped service still held them
    // until its last owner let go.
    EXPECT_TRUE(queued.released());
    EXPECT_TRUE(timer.released());

    // The number can be registered again.
    Dispatcher::registerPool(108, 1, boost::make_shared<boost::asio::io_context>());
    // A removed number can be registered afresh and serves again.
    EXPECT_TRUE(onThread(108, [] { return Dispatcher::currentlyOn(108); }));
}

TEST_F(DispatcherBrowserTest, PostingNeverRunsTheTaskInline)
{
    // Covers framework threads 1 and 4 as well as pools.
    for (const int id : {1, 4, 101, 105, 110}) {
        auto order = std::make_shared<std::vector<std::string>>();
        auto result = std::make_shared<std::promise<std::vector<std::string>>>();
        std::future<std::vector<std::string>> future = result->get_future();
        Dispatcher::post(id, Task([id, order, result] {
            order->push_back("outer begins");
            // Both nested posts go to the thread the outer task is running on. "outer ends" must
            // come second, which shows neither ran inline.
            Dispatcher::post(id, Task([order] { order->push_back("posted"); }));
            Dispatcher::postDelayed(id, Task([order, result] {
                order->push_back("delayed by 0");
                // The result is set by the zero-delay task. "posted" may or may not be in the copy
                // yet, so only the first two entries are checked.
                result->set_value(*order);
            }), pt::milliseconds(0));
            order->push_back("outer ends");
        }));
        const std::vector<std::string> seen = await(future);
        ASSERT_GE(seen.size(), 3u) << id;
        EXPECT_EQ(seen[0], "outer begins") << id;
        EXPECT_EQ(seen[1], "outer ends") << id;
    }

    // On the UI thread itself: nothing runs before its loop does.
    int runs = 0;
    // On the UI thread, neither post runs before its loop does.
    Dispatcher::post(0, Task([&runs] { ++runs; }));
    Dispatcher::postDelayed(0, Task([&runs] { ++runs; }), pt::milliseconds(0));
    EXPECT_EQ(runs, 0);
    // Quits the loop after 20 ms, by which time both earlier tasks have run.
    Dispatcher::postDelayed(0, Task([] { CefQuitMessageLoop(); }), pt::milliseconds(20));
    CefRunMessageLoop();
    EXPECT_EQ(runs, 2);
}

TEST(DispatcherTest, DelayedTasksOnAPoolRunByDueTimeAndNotBeforeIt)
{
    struct Run {
        std::string label;
        Clock::time_point posted;
        Clock::time_point ran;
        int delayMs;
        bool onPool;
    };
    // Posted within microseconds of each other; the due times are at least 100 ms apart.
    const std::pair<const char*, int> cases[] = {{"300", 300}, {"100a", 100}, {"200", 200}, {"0", 0}, {"100b", 100}};
    auto runs = std::make_shared<std::vector<Run>>();  // pool 105's one thread writes
    auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(std::size(cases)));
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    for (const auto& [label, delayMs] : cases) {
        const Clock::time_point posted = Clock::now();
        Dispatcher::postDelayed(105, Task([runs, remaining, done, label = std::string(label), delayMs = delayMs,
                                           posted] {
            runs->push_back({label, posted, Clock::now(), delayMs, Dispatcher::currentlyOn(105)});
            if (--*remaining == 0)
                done->set_value();
        }), pt::milliseconds(delayMs));
    }
    await(finished);

    const char* expected[] = {"0", "100a", "100b", "200", "300"};
    ASSERT_EQ(runs->size(), std::size(expected));
    for (std::size_t i = 0; i < runs->size(); ++i) {
        const Run& run = (*runs)[i];
        EXPECT_EQ(run.label, expected[i]) << "position " << i;
        EXPECT_TRUE(run.onPool) << run.label;
        // The pool's timers run on the system clock; allow for its granularity against the steady clock.
        EXPECT_GE(run.ran - run.posted, std::chrono::milliseconds(run.delayMs) - 2ms) << run.label;
    }
}

TEST(DispatcherTest, ZeroDelayRunsAsSoonAsThePoolIsFree)
{
    auto gate = std::make_shared<DispatcherGate>();
    auto busy = std::make_shared<std::promise<void>>();
    std::future<void> isBusy = busy->get_future();
    // Holds pool 105's one thread until the gate opens.
    Dispatcher::post(105, Task([gate, busy] {
        busy->set_value();
        gate->wait();
    }));
    await(isBusy);
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> ran = result->get_future();
    // The zero-delay task is queued behind the busy one.
    Dispatcher::postDelayed(105, Task([result] { result->set_value(Dispatcher::currentThreadId()); }),
                            pt::milliseconds(0));
    // For 50 ms the zero-delay task must not have run, since the pool is still busy.
    EXPECT_EQ(ran.wait_for(50ms), std::future_status::timeout);  // the pool is still busy
    gate->open();
    EXPECT_EQ(await(ran), 105);
}

// The dispatcher hands a framework thread whole milliseconds, truncated. Between two tasks posted
// straight to the framework with the expected delay, the dispatched task keeps its place only when
// its due time is the same whole-millisecond delay after its own post.
TEST_F(DispatcherBrowserTest, DelayToAFrameworkThreadIsTruncatedToWholeMilliseconds)
{
    struct Case {
        int threadId;
        long microseconds;
        std::int64_t expectedMs;
    };
    // 1999 µs to thread 1 becomes 1 ms, 999 µs becomes 0, and 2000 µs stays 2. 200 ms goes to
    // thread 0, the test's own thread.
    const Case cases[] = {{1, 1999, 1}, {1, 999, 0}, {2, 2000, 2}, {0, 200000, 200}};
    for (const Case& c : cases) {
        const auto id = static_cast<CefThreadId>(c.threadId);
        const bool ownLoop = CefCurrentlyOn(id);
        auto order = std::make_shared<std::vector<std::string>>();  // one framework thread writes
        auto dispatchedAfter = std::make_shared<Clock::duration>();
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();

        // The "before" and "after" tasks go straight to the framework with the whole-millisecond
        // delay and bracket the dispatched task.
        ASSERT_TRUE(CefPostDelayedTask(id, new RecordingCefTask([order] { order->push_back("before"); }),
                                       c.expectedMs));
        const Clock::time_point posted = Clock::now();
        Dispatcher::postDelayed(c.threadId, Task([order, dispatchedAfter, posted] {
            order->push_back("dispatched");
            *dispatchedAfter = Clock::now() - posted;
        }), pt::microseconds(c.microseconds));
        ASSERT_TRUE(CefPostDelayedTask(id, new RecordingCefTask([order, done, ownLoop] {
            order->push_back("after");
            done->set_value();
            if (ownLoop)
                CefQuitMessageLoop();
        }), c.expectedMs));
        // For thread 0 the test runs the loop itself, and the "after" task quits it.
        if (ownLoop)
            CefRunMessageLoop();
        await(finished);

        EXPECT_EQ(*order, (std::vector<std::string>{"before", "dispatched", "after"}))
            << c.microseconds << " us to thread " << c.threadId;
        // Truncation may lose a fraction, but never brings the task in before the whole
        // milliseconds have passed.
        EXPECT_GE(*dispatchedAfter, std::chrono::milliseconds(c.expectedMs)) << c.microseconds;
    }
}

TEST_F(DispatcherBrowserTest, CallbackTaskPostedToAFrameworkThreadRunsThere)
{
    // Thread 0 is the caller's own, so onThread runs its loop; 3 and 6 are other framework
    // threads.
    for (const int id : {0, 3, 6}) {
        EXPECT_EQ(onThread(id, [] { return Kelvra::currentCefThreadId(); }), id);
    }
}

// ---- Tasks that carry a framework task

TEST(DispatcherTest, TaskRunsItsFrameworkTaskElseItsCallback)
{
    int callbackRuns = 0;
    int executeRuns = 0;
    Task callback([&callbackRuns] { ++callbackRuns; });
    // A Task built from a callback carries no framework task.
    EXPECT_FALSE(callback.cefTask);
    callback();
    EXPECT_EQ(callbackRuns, 1);

    std::atomic<int> destroyed{0};
    {
        CefRefPtr<CefTask> cef = new RecordingCefTask([&executeRuns] { ++executeRuns; }, &destroyed);
        Task carrier(cef);
        EXPECT_TRUE(carrier.callback.empty());
        // A copy shares the same framework task instead of making a new one, and calling it runs
        // Execute.
        Task copy = carrier;
        EXPECT_EQ(copy.cefTask.get(), cef.get());
        copy();
        EXPECT_EQ(executeRuns, 1);
    }
    // The task was destroyed once, after both the copy and the carrier left the scope.
    EXPECT_EQ(destroyed, 1);

    const Task empty;
    // A Task with neither part calls an empty boost::function, which throws.
    EXPECT_THROW(empty(), boost::bad_function_call);
}

TEST_F(DispatcherBrowserTest, FrameworkTaskPostedToAPoolExecutesOnThatPool)
{
    std::atomic<int> destroyed{0};
    // A framework task is posted to the pool once directly and once with a delay.
    for (const bool delayed : {false, true}) {
        auto result = std::make_shared<std::promise<std::pair<int, std::string>>>();
        std::future<std::pair<int, std::string>> future = result->get_future();
        const Task carrier(CefRefPtr<CefTask>(new RecordingCefTask([result] {
            result->set_value({Dispatcher::currentThreadId(), currentThreadName()});
        }, &destroyed)));
        if (delayed)
            Dispatcher::postDelayed(105, carrier, pt::milliseconds(10));
        else
            Dispatcher::post(105, carrier);
        EXPECT_EQ(await(future), (std::pair<int, std::string>{105, "MUSIC_LIBRARY_T"})) << delayed;
    }
    // The pool let go of both once they had run.
    onThread(105, [] { return 0; });
    // Each of the two framework tasks was destroyed once.
    EXPECT_EQ(destroyed, 2);
}

TEST_F(DispatcherBrowserTest, FrameworkTaskPostedToItsOwnFrameworkThreadRunsThere)
{
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> future = result->get_future();
    // A framework task posted to framework thread 2 runs there.
    Dispatcher::post(2, Task(CefRefPtr<CefTask>(new RecordingCefTask([result] {
        result->set_value(Kelvra::currentCefThreadId());
    }))));
    EXPECT_EQ(await(future), 2);
}

TEST_F(DispatcherBrowserTest, TasksForThreadSevenAreDroppedInABrowserProcess)
{
    for (const bool delayed : {false, true}) {
        std::atomic<int> destroyed{0};
        std::atomic<int> executed{0};
        // Thread 7 does not exist in a browser process, so both immediate and delayed posts to it
        // are dropped.
        const auto post = [delayed](const Task& task) {
            if (delayed)
                Dispatcher::postDelayed(7, task, pt::milliseconds(200));
            else
                Dispatcher::post(7, task);
        };
        post(Task(CefRefPtr<CefTask>(new RecordingCefTask([&executed] { ++executed; }, &destroyed))));
        // The framework task is destroyed before post returns.
        EXPECT_EQ(destroyed, 1) << delayed;

        Probe callback;
        post(callback.task());
        EXPECT_TRUE(callback.released()) << delayed;

        // Pumping the loop shows that neither task was queued there.
        CefDoMessageLoopWork();
        EXPECT_EQ(executed, 0);
        EXPECT_EQ(*callback.runs, 0);
    }
}

// ---- Forwarding tasks

TEST_F(DispatcherBrowserTest, InvokerPostsItsTaskEachTimeItIsRun)
{
    auto seen = std::make_shared<std::vector<int>>();  // pool 105's one thread writes
    const Task inner([seen] { seen->push_back(Dispatcher::currentThreadId()); });
    // The invoker's callback posts the inner task to 105 each time it is run. Creating it posts
    // nothing.
    const Task invoker = Dispatcher::makeInvoker(105, inner);
    EXPECT_FALSE(invoker.cefTask);
    ASSERT_FALSE(invoker.callback.empty());
    // Drains 105's queue, so an empty list means nothing was posted.
    onThread(105, [] { return 0; });
    EXPECT_TRUE(seen->empty());  // making it posts nothing

    // Run from threads the dispatcher does not know, as the media scanners do.
    std::thread([invoker] { invoker(); }).join();
    std::thread([invoker] { invoker(); }).join();
    onThread(105, [] { return 0; });
    EXPECT_EQ(*seen, (std::vector<int>{105, 105}));

    // To a framework thread, run from a pool thread.
    auto cefSeen = std::make_shared<std::promise<int>>();
    std::future<int> onCef = cefSeen->get_future();
    const Task toCef = Dispatcher::makeInvoker(3, Task([cefSeen] { cefSeen->set_value(Kelvra::currentCefThreadId()); }));
    // The invoker for framework thread 3 runs on pool 101 and forwards the task to 3.
    Dispatcher::post(101, toCef);
    EXPECT_EQ(await(onCef), 3);

    // The forwarding object itself.
    auto onViewModel = std::make_shared<std::promise<bool>>();
    std::future<bool> viewModel = onViewModel->get_future();
    // A TaskInvoker built directly posts its task when called, the same as the one from
    // makeInvoker.
    const Dispatcher::TaskInvoker probe(106, Task([onViewModel] { onViewModel->set_value(Dispatcher::currentlyOn(106)); }));
    EXPECT_EQ(probe.threadId, 106);
    probe();
    EXPECT_TRUE(await(viewModel));
}

TEST(DispatcherTest, InvokersCallbackIsATaskInvoker)
{
    const Task invoker = Dispatcher::makeInvoker(105, Task([] {}));
    // target returns non-null only if the stored callback is exactly a TaskInvoker.
    const Dispatcher::TaskInvoker* held = invoker.callback.target<Dispatcher::TaskInvoker>();
    ASSERT_NE(held, nullptr) << "the callback is not a TaskInvoker";
    EXPECT_EQ(held->threadId, 105);
    EXPECT_FALSE(held->task.callback.empty());
}

// ---- Failing tasks

TEST(DispatcherTest, ATaskThatThrowsDoesNotEndItsPool)
{
    for (const int id : {105, 103}) {
        // Covers a std::exception, an int and a throwing timer.
        Dispatcher::post(id, Task([] { throw std::runtime_error("task failed"); }));
        Dispatcher::post(id, Task([] { throw 42; }));
        Dispatcher::postDelayed(id, Task([] { throw std::runtime_error("timer failed"); }), pt::milliseconds(1));
        // A task posted after the failures still runs on the pool.
        EXPECT_EQ(onThread(id, [] { return Dispatcher::currentThreadId(); }), id);
    }
    // Both threads of the two-thread pool still serve.
    for (const PairObservation& seen : runTwoAtOnce(103))
        EXPECT_TRUE(seen.bothInside);
    // A failing timer may still be logging on the other thread of 103; the process must not exit under it.
    Dispatcher::stop();
}

// ---- Stop

TEST_F(DispatcherBrowserTest, StopLetsRunningTasksFinishDropsTheRestAndIsFinal)
{
    auto service = boost::make_shared<boost::asio::io_context>();
    Dispatcher::registerPool(108, 1, service);

    struct Held {
        std::shared_ptr<DispatcherGate> gate = std::make_shared<DispatcherGate>();
        std::shared_ptr<std::promise<void>> busy = std::make_shared<std::promise<void>>();
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<int>> threadIdAfter = std::make_shared<std::atomic<int>>(-1);
        std::shared_ptr<std::atomic<bool>> onPoolAfter = std::make_shared<std::atomic<bool>>(true);
    };
    Held onRemoteConfig;
    Held onMusicLibrary;
    // One held task runs on a registered pool (108) and one on a started pool (105).
    const std::pair<int, Held*> holders[] = {{108, &onRemoteConfig}, {105, &onMusicLibrary}};
    for (const auto& [id, held] : holders) {
        std::future<void> isBusy = held->busy->get_future();
        // The task captures a copy of Held, whose shared_ptr members keep the gate and flags alive
        // apart from the test's stack.
        Dispatcher::post(id, Task([h = *held, id = id] {
            h.busy->set_value();
            h.gate->wait();
            *h.threadIdAfter = Dispatcher::currentThreadId();
            *h.onPoolAfter = Dispatcher::currentlyOn(id);
            *h.finished = true;
        }));
        await(isBusy);
    }
    Probe queued;
    Dispatcher::post(108, queued.task());
    Probe timer105;
    // 60-second timers are never due during the test, so stop finds them still waiting.
    Dispatcher::postDelayed(105, timer105.task(), pt::seconds(60));
    Probe timer106;
    Dispatcher::postDelayed(106, timer106.task(), pt::seconds(60));

    // stop runs on its own thread because it waits for the running tasks.
    std::thread stopper([] { Dispatcher::stop(); });
    boost::shared_ptr<Dispatcher::Pool> pool;
    // Once 101 can no longer be found, the stopping has begun.
    ASSERT_TRUE(waitUntil([&pool] { return !Dispatcher::findPool(101, pool); }));  // stopped is set
    onMusicLibrary.gate->open();
    // 108's service is stopped while its task still waits at the gate. Its gate is opened only
    // after that.
    ASSERT_TRUE(waitUntil([&service] { return service->stopped(); }));
    onRemoteConfig.gate->open();
    stopper.join();

    EXPECT_TRUE(*onRemoteConfig.finished);
    EXPECT_TRUE(*onMusicLibrary.finished);
    // The task on 105 finished after stop had begun, and by then it was thread 0 and on no pool.
    EXPECT_EQ(*onMusicLibrary.threadIdAfter, 0);
    EXPECT_FALSE(*onMusicLibrary.onPoolAfter);
    EXPECT_EQ(*queued.runs, 0);
    EXPECT_EQ(*timer105.runs, 0);
    EXPECT_EQ(*timer106.runs, 0);
    // The pools' own services are gone, and with them what waited in them.
    EXPECT_TRUE(timer105.released());
    EXPECT_TRUE(timer106.released());

    // Every pool thread has exited.
    const std::multiset<std::string> names = processThreadNames();
    for (const char* name : {"DEFAULT_THREAD", "FILE_THREAD_0", "FILE_THREAD_1", "SEARCH_INDEX_TH", "MUSIC_LIBRARY_T",
                             "VIEWMODEL_THREA", "MEDIASCAN_FS_TH", "UPLOAD_THREAD", "UPLOAD_FS_THREA",
                             "REMOTE_CONFIG_T"})
        EXPECT_EQ(names.count(name), 0u) << name;

    EXPECT_EQ(Dispatcher::currentThreadId(), 0);
    EXPECT_FALSE(Dispatcher::currentlyOn(105));
    for (const int id : {101, 103, 105, 108})
        EXPECT_FALSE(Dispatcher::findPool(id, pool)) << id;

    // A framework thread, reached directly, is thread 0 to the stopped dispatcher.
    auto cefSeen = std::make_shared<std::promise<std::pair<int, int>>>();
    std::future<std::pair<int, int>> onCef = cefSeen->get_future();
    // Posted straight to the framework. The framework still names the thread 1, but the stopped
    // dispatcher answers 0.
    ASSERT_TRUE(CefPostTask(TID_DB, new RecordingCefTask([cefSeen] {
        cefSeen->set_value({Dispatcher::currentThreadId(), Kelvra::currentCefThreadId()});
    })));
    EXPECT_EQ(await(onCef), (std::pair<int, int>{0, 1}));

    // Every later post is dropped, to pools and framework threads alike.
    for (const int id : {0, 1, 7, 101, 105, 108}) {
        Probe now;
        Dispatcher::post(id, now.task());
        EXPECT_TRUE(now.released()) << id;
        Probe later;
        Dispatcher::postDelayed(id, later.task(), pt::milliseconds(1));
        EXPECT_TRUE(later.released()) << id;
    }
    std::atomic<int> cefDestroyed{0};
    Dispatcher::post(0, Task(CefRefPtr<CefTask>(new RecordingCefTask({}, &cefDestroyed))));
    // A framework task posted after stop is destroyed at once.
    EXPECT_EQ(cefDestroyed, 1);

    // Pools can no longer be added or removed; stopping again changes nothing.
    Dispatcher::registerPool(108, 1, boost::make_shared<boost::asio::io_context>());
    EXPECT_FALSE(Dispatcher::findPool(108, pool));
    EXPECT_EQ(processThreadNames().count("REMOTE_CONFIG_T"), 0u);
    // A second stop and a removal after stop change nothing, and the caller is still thread 0.
    Dispatcher::removePool(101);
    Dispatcher::stop();
    EXPECT_EQ(Dispatcher::currentThreadId(), 0);

    // Even after pumping the loop, the task queued on 108 before stop has never run.
    CefDoMessageLoopWork();
    EXPECT_EQ(*queued.runs, 0);
}

} // namespace
