/*
 * Tests the framework's task posting, its threads and the main thread's message loop: reference
 * counting of tasks through CefRefPtr, order of running per thread, delayed tasks by due time,
 * refusal of posts to ids a process kind lacks, what stopping the threads does to running and
 * queued tasks, and how CefRunMessageLoop and CefDoMessageLoopWork drain the main queue.
 * LambdaTask wraps a std::function and reports each run and its destruction to a TaskTally, so a
 * test can tell whether a task ran, was released, or both. Gate holds a worker inside a task,
 * Journal collects entries written on framework threads, and cefTaskAwait bounds every wait by
 * cefTaskDeadline. Each fixture starts the threads in SetUp and stops them in TearDown, and the
 * gtest thread itself answers as the main thread (TID_UI, or TID_RENDERER in a renderer).
 */
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ThreadCount.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every wait in this file is bounded by this value, so a lost task ends as a failed expectation
// instead of a hung test.
constexpr auto cefTaskDeadline = 20s;

// Counts its runs and its destruction, so a test sees whether the framework ran or released it.
struct TaskTally {
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};

    // The increment happens under the mutex before notifying, so a waiter cannot test its
    // predicate between the increment and the notify and then sleep through the wakeup.
    void noteDestroyed()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++destroyed;
        }
        changed.notify_all();
    }
    // Returns false if count is not reached within the deadline; the predicate form checks again
    // after any spurious wakeup.
    bool waitDestroyed(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, cefTaskDeadline, [this, count] { return destroyed >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
};

class LambdaTask : public CefTask {
public:
    // With a null tally nothing is counted; the body may also be empty, as in task({}, &tally).
    explicit LambdaTask(std::function<void()> body, TaskTally* tally = nullptr)
        : m_body(std::move(body)), m_tally(tally)
    {
    }
    // Reporting from the destructor tells a test when the last reference went, whether that came
    // after a run, a refused post or a stop.
    ~LambdaTask() override
    {
        if (m_tally)
            m_tally->noteDestroyed();
    }

    // The run is counted before the body runs, and it is counted even when the body is empty.
    void Execute() override
    {
        if (m_tally)
            ++m_tally->runs;
        if (m_body)
            m_body();
    }

private:
    std::function<void()> m_body;
    TaskTally* m_tally;
    // The macro supplies the AddRef, Release and HasOneRef that the reference-counting tests call.
    IMPLEMENT_REFCOUNTING(LambdaTask);
};

// Returning a CefRefPtr means the task is owned from creation, so a post that refuses it releases
// it and the tally's destroyed count shows that.
CefRefPtr<CefTask> task(std::function<void()> body, TaskTally* tally = nullptr)
{
    return new LambdaTask(std::move(body), tally);
}

// A latch the test opens; tasks wait on it to hold their thread busy.
class Gate {
public:
    // Same order as TaskTally::noteDestroyed: set the flag under the lock, then notify, so no
    // waiter misses the change.
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Returns false on timeout, so a task held here ends after the deadline even if the test never
    // opens the gate.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, cefTaskDeadline, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Appends under a lock; the tasks of one framework thread write, the test reads after they are done.
template <class T>
class Journal {
public:
    void add(T value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(std::move(value));
    }
    // Returns a copy taken under the lock, so the caller can iterate it while writers go on
    // adding.
    std::vector<T> entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<T> m_entries;
};

// On timeout this records a failure and returns a default T (for example an empty vector), so the
// comparison that follows fails too but the test goes on; get is only called once the value is
// ready.
template <class T>
T cefTaskAwait(std::future<T>& future)
{
    if (future.wait_for(cefTaskDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for a framework thread";
        return T();
    }
    return future.get();
}

// A browser process's threads for the length of one test.
class CefBrowserThreadsTest : public ::testing::Test {
protected:
    // TearDown runs even after a failed ASSERT returns early, so the threads are always stopped
    // before the next test starts its own.
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    void TearDown() override { CefStandIn::stopThreads(); }
};

class CefRendererThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer); }
    void TearDown() override { CefStandIn::stopThreads(); }
};

// ---- Reference counting

TEST(CefRefCountTest, CountsReferencesAndDeletesOnTheLastRelease)
{
    // A freshly created object holds no reference: the first AddRef makes the count 1, the second
    // 2, and Release answers false while references remain and true when it deletes.
    TaskTally tally;
    LambdaTask* raw = new LambdaTask({}, &tally);
    raw->AddRef();
    EXPECT_TRUE(raw->HasOneRef());
    raw->AddRef();
    EXPECT_FALSE(raw->HasOneRef());
    EXPECT_FALSE(raw->Release());
    EXPECT_TRUE(raw->HasOneRef());
    EXPECT_EQ(tally.destroyed, 0);
    EXPECT_TRUE(raw->Release());
    EXPECT_EQ(tally.destroyed, 1);
}

TEST(CefRefCountTest, RefPtrCopiesMovesAndAssignsWithoutLeakingOrDoubleReleasing)
{
    TaskTally first;
    TaskTally second;
    {
        // Assigning a new object to a CefRefPtr takes its first reference, so the count is 1 here.
        CefRefPtr<LambdaTask> a = new LambdaTask({}, &first);
        EXPECT_TRUE(a->HasOneRef());

        CefRefPtr<LambdaTask> copy(a);
        EXPECT_EQ(copy.get(), a.get());
        EXPECT_FALSE(a->HasOneRef());

        CefRefPtr<LambdaTask> moved(std::move(copy));
        EXPECT_FALSE(copy);
        EXPECT_EQ(moved.get(), a.get());
        EXPECT_FALSE(a->HasOneRef());  // a and moved: the move took over copy's reference

        moved = nullptr;
        EXPECT_TRUE(a->HasOneRef());

        // If the assignment released before adding, the count would reach zero and the object
        // would be deleted; first.destroyed staying 0 shows it was kept.
        a = a;  // self-assignment keeps the object
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->HasOneRef());
        EXPECT_EQ(first.destroyed, 0);

        CefRefPtr<LambdaTask> b = new LambdaTask({}, &second);
        CefRefPtr<LambdaTask> keep = a;
        a = b;  // a drops its reference to the first object; keep still holds it
        EXPECT_EQ(first.destroyed, 0);
        EXPECT_FALSE(b->HasOneRef());
        // Trace: the first object is held only by keep (count 1), so the move into keep releases
        // it and first.destroyed becomes 1; the second object is now held by b and keep.
        keep = std::move(a);  // keep's old object loses its last holder
        EXPECT_EQ(first.destroyed, 1);
        EXPECT_FALSE(a);
        EXPECT_EQ(keep.get(), b.get());

        // After keep and b are cleared below, asBase is the only holder, so the object is still
        // alive with a count of 1.
        CefRefPtr<CefTask> asBase(keep);  // converting copy shares the count
        EXPECT_EQ(asBase.get(), static_cast<CefTask*>(b.get()));
        keep = nullptr;
        b = nullptr;
        EXPECT_EQ(second.destroyed, 0);
        EXPECT_TRUE(asBase->HasOneRef());
    }
    // Leaving the scope released asBase, the last holder of the second object.
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(second.destroyed, 1);
}

// Four threads each copy and move the pointer 10000 times; a count that lost an increment or
// decrement would leave HasOneRef false or delete the task early or twice.
TEST(CefRefCountTest, ConcurrentCopiesLeaveExactlyOneDeletion)
{
    TaskTally tally;
    CefRefPtr<CefTask> shared = task({}, &tally);
    std::vector<std::thread> copiers;
    for (int i = 0; i < 4; ++i) {
        // Each lambda holds its own captured copy until its thread ends, so after all joins only
        // shared remains.
        copiers.emplace_back([shared] {
            for (int n = 0; n < 10000; ++n) {
                CefRefPtr<CefTask> copy = shared;
                CefRefPtr<CefTask> moved = std::move(copy);
            }
        });
    }
    for (std::thread& copier : copiers)
        copier.join();
    EXPECT_TRUE(shared->HasOneRef());
    shared = nullptr;
    EXPECT_EQ(tally.destroyed, 1);
}

// ---- Posting order

TEST_F(CefBrowserThreadsTest, EachThreadRunsTasksFromManyPostersInTheirPostingOrder)
{
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    struct Entry {
        int poster;
        int sequence;
        bool onTarget;
    };
    // One journal per thread id, indexed by the id, covering TID_UI through TID_IO.
    std::array<Journal<Entry>, 7> journals;

    std::vector<std::thread> threads;
    for (int poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&journals, poster] {
            for (int sequence = 0; sequence < perPoster; ++sequence) {
                // Each poster posts to every id from TID_UI through TID_IO, so each of those
                // threads receives 4 × 500 = 2000 tasks.
                for (int target = TID_UI; target <= TID_IO; ++target) {
                    Journal<Entry>* journal = &journals[target];
                    const auto id = static_cast<CefThreadId>(target);
                    EXPECT_TRUE(CefPostTask(id, task([journal, poster, sequence, id] {
                        journal->add({poster, sequence, CefCurrentlyOn(id)});
                    })));
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // A last task per thread tells when everything posted before it has run.
    std::vector<std::future<void>> drained;
    // Only the workers get a drain task; TID_UI's tasks run only inside CefRunMessageLoop below.
    for (int target = TID_DB; target <= TID_IO; ++target) {
        auto done = std::make_shared<std::promise<void>>();
        drained.push_back(done->get_future());
        ASSERT_TRUE(CefPostTask(static_cast<CefThreadId>(target), task([done] { done->set_value(); })));
    }
    // The quit task is posted after every other TID_UI task, so running in posting order means the
    // loop runs all 2000 before it quits.
    ASSERT_TRUE(CefPostTask(TID_UI, task([] { CefQuitMessageLoop(); })));
    CefRunMessageLoop();
    for (std::future<void>& future : drained)
        cefTaskAwait(future);

    for (int target = TID_UI; target <= TID_IO; ++target) {
        const std::vector<Entry> entries = journals[target].entries();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(posters * perPoster)) << "thread " << target;
        // next[p] is the sequence expected next from poster p. Posters may interleave freely, but
        // each poster's own entries must come 0, 1, 2 and so on: entries (0,0), (1,0), (0,1) pass,
        // while (0,1) before (0,0) fails because next[0] is still 0.
        std::array<int, posters> next{};
        for (const Entry& entry : entries) {
            EXPECT_EQ(entry.sequence, next[entry.poster]) << "thread " << target << " poster " << entry.poster;
            next[entry.poster] = entry.sequence + 1;
            EXPECT_TRUE(entry.onTarget) << "thread " << target;
        }
    }
}

TEST_F(CefBrowserThreadsTest, DelayedTasksRunByDueTimeAndNotBeforeIt)
{
    struct Case {
        const char* label;
        std::int64_t delayMs;
    };
    // Posted in this order within microseconds; due times differ by at least 100 ms.
    const Case cases[] = {{"300", 300}, {"100a", 100}, {"200", 200}, {"now", 0}, {"100b", 100}};
    struct Run {
        std::string label;
        Clock::time_point posted;
        Clock::time_point ran;
        std::int64_t delayMs;
    };
    Journal<Run> runs;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Shared by all five tasks; whichever runs last takes it from 1 to 0 and fulfils the promise.
    auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(std::size(cases)));

    for (const Case& c : cases) {
        const Clock::time_point posted = Clock::now();
        const std::string label = c.label;
        const std::int64_t delayMs = c.delayMs;
        ASSERT_TRUE(CefPostDelayedTask(TID_FILE, task([&runs, label, posted, delayMs, done, remaining] {
            runs.add({label, posted, Clock::now(), delayMs});
            if (--*remaining == 0)
                done->set_value();
        }), c.delayMs));
    }
    cefTaskAwait(finished);

    const std::vector<Run> order = runs.entries();
    ASSERT_EQ(order.size(), std::size(cases));
    // Ordered by due time; the two 100 ms tasks keep their posting order, so 100a precedes 100b,
    // and the zero-delay task posted fourth runs first.
    const char* expected[] = {"now", "100a", "100b", "200", "300"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i].label, expected[i]) << "position " << i;
        // Each task must have waited at least its own delay, measured from just before its post.
        EXPECT_GE(order[i].ran - order[i].posted, std::chrono::milliseconds(order[i].delayMs)) << order[i].label;
    }
}

TEST_F(CefBrowserThreadsTest, DelayedTaskDoesNotHoldBackLaterImmediateTasksOfTheMainThread)
{
    std::vector<std::string> order;  // main thread only
    // Posted first with a 100 ms delay, yet it must run after the immediate task posted after it;
    // it also quits the loop.
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, task([&order] {
        order.push_back("delayed");
        CefQuitMessageLoop();
    }), 100));
    ASSERT_TRUE(CefPostTask(TID_UI, task([&order] { order.push_back("immediate"); })));
    CefRunMessageLoop();
    EXPECT_EQ(order, (std::vector<std::string>{"immediate", "delayed"}));
}

TEST_F(CefBrowserThreadsTest, PostingNeverRunsTheTaskInline)
{
    // From a worker to itself.
    for (int target = TID_DB; target <= TID_IO; ++target) {
        const auto id = static_cast<CefThreadId>(target);
        auto result = std::make_shared<std::promise<std::vector<std::string>>>();
        std::future<std::vector<std::string>> future = result->get_future();
        auto order = std::make_shared<std::vector<std::string>>();
        // The outer task posts to its own thread; if either post ran its task inline, "inner" or
        // "delayed inner" would appear between "outer begins" and "outer ends".
        ASSERT_TRUE(CefPostTask(id, task([id, order, result] {
            order->push_back("outer begins");
            CefPostTask(id, task([order, result] {
                order->push_back("inner");
                // The promise takes a snapshot at this point, and the expected list lacks "delayed
                // inner", so the zero-delay task must not run before the immediate task posted
                // ahead of it.
                result->set_value(*order);
            }));
            CefPostDelayedTask(id, task([order] { order->push_back("delayed inner"); }), 0);
            order->push_back("outer ends");
        })));
        EXPECT_EQ(cefTaskAwait(future), (std::vector<std::string>{"outer begins", "outer ends", "inner"})) << target;
    }

    // The main thread's own posts wait for its loop.
    bool ran = false;
    // A post from the main thread to itself only queues; the task runs when CefDoMessageLoopWork
    // drains the queue.
    ASSERT_TRUE(CefPostTask(TID_UI, task([&ran] { ran = true; })));
    EXPECT_FALSE(ran);
    CefDoMessageLoopWork();
    EXPECT_TRUE(ran);
}

// ---- Which thread is which

std::vector<int> threadsAnsweringCurrentlyOn()
{
    // Lists each id from TID_UI through TID_RENDERER that CefCurrentlyOn answers true for on the
    // calling thread; including TID_RENDERER catches a browser thread that also claims to be the
    // renderer.
    std::vector<int> answering;
    for (int id = TID_UI; id <= TID_RENDERER; ++id) {
        if (CefCurrentlyOn(static_cast<CefThreadId>(id)))
            answering.push_back(id);
    }
    return answering;
}

TEST_F(CefBrowserThreadsTest, CurrentlyOnAnswersTrueForTheCallingThreadOnly)
{
    EXPECT_EQ(threadsAnsweringCurrentlyOn(), std::vector<int>{TID_UI});
    for (int target = TID_DB; target <= TID_IO; ++target) {
        auto result = std::make_shared<std::promise<std::vector<int>>>();
        std::future<std::vector<int>> future = result->get_future();
        ASSERT_TRUE(CefPostTask(static_cast<CefThreadId>(target),
                                task([result] { result->set_value(threadsAnsweringCurrentlyOn()); })));
        EXPECT_EQ(cefTaskAwait(future), std::vector<int>{target});
    }
    std::vector<int> foreign;
    // A plain std::thread was not created by the framework, so it must answer no id at all.
    std::thread([&foreign] { foreign = threadsAnsweringCurrentlyOn(); }).join();
    EXPECT_TRUE(foreign.empty());
}

TEST_F(CefRendererThreadsTest, TheMainThreadIsThreadSevenAndRunsItsQueueInTheLoop)
{
    // In a renderer process the test's own thread answers as TID_RENDERER rather than TID_UI.
    EXPECT_EQ(threadsAnsweringCurrentlyOn(), std::vector<int>{TID_RENDERER});
    std::vector<int> seenInTask;
    // The post comes from a thread outside the framework and must still be accepted.
    std::thread poster([&seenInTask] {
        EXPECT_TRUE(CefPostTask(TID_RENDERER, task([&seenInTask] {
            seenInTask = threadsAnsweringCurrentlyOn();
            CefQuitMessageLoop();
        })));
    });
    poster.join();
    CefRunMessageLoop();
    EXPECT_EQ(seenInTask, std::vector<int>{TID_RENDERER});
}

// ---- Refusal

struct Refusal {
    // Ids that must be refused in this process kind, including 8 and -1, which lie outside the
    // known ids.
    CefStandIn::ProcessKind kind;
    std::vector<int> missing;
    const char* label;
};

class CefRefusalTest : public ::testing::TestWithParam<Refusal> {
protected:
    void TearDown() override { CefStandIn::stopThreads(); }
};

TEST_P(CefRefusalTest, PostToAThreadMissingInThisProcessFailsAndReleasesTheTask)
{
    // Each parameter starts its own threads; the fixture's TearDown stops them.
    CefStandIn::startThreads(GetParam().kind);
    for (const int id : GetParam().missing) {
        for (const bool delayed : {false, true}) {
            TaskTally tally;
            const auto thread = static_cast<CefThreadId>(id);
            // Both the immediate and the delayed form must refuse, and the task must be released
            // by the time the call returns, since destroyed is checked without any wait.
            const bool posted = delayed ? CefPostDelayedTask(thread, task({}, &tally), 5)
                                        : CefPostTask(thread, task({}, &tally));
            EXPECT_FALSE(posted) << "thread " << id << (delayed ? " delayed" : "");
            EXPECT_EQ(tally.destroyed, 1) << "thread " << id;
            EXPECT_EQ(tally.runs, 0) << "thread " << id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProcessKinds, CefRefusalTest,
    ::testing::Values(Refusal{CefStandIn::ProcessKind::Browser, {TID_RENDERER, 8, -1}, "Browser"},
                      Refusal{CefStandIn::ProcessKind::Renderer, {0, 1, 2, 3, 4, 5, 6, 8, -1}, "Renderer"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

// No startThreads call here, so every id is refused and the test thread answers as none of them.
TEST(CefThreadsTest, BeforeStartNoThreadExists)
{
    for (int id = TID_UI; id <= TID_RENDERER; ++id) {
        TaskTally tally;
        EXPECT_FALSE(CefPostTask(static_cast<CefThreadId>(id), task({}, &tally))) << id;
        EXPECT_EQ(tally.destroyed, 1) << id;
        EXPECT_FALSE(CefCurrentlyOn(static_cast<CefThreadId>(id))) << id;
    }
}

TEST(CefThreadsTest, StopReleasesQueuedTasksUnrunEndsTheThreadsAndRefusesLaterPosts)
{
    const std::size_t before = TestSupport::processThreadCount();
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    // The browser start adds six threads, one per worker id; TID_UI is the test's own thread and
    // adds none.
    EXPECT_EQ(TestSupport::processThreadCount(), before + 6);

    TaskTally queued;
    constexpr int perThread = 3;
    for (int n = 0; n < perThread; ++n) {
        // 60 s delays keep every worker task queued, and the main loop is never pumped, so nothing
        // runs before the stop.
        ASSERT_TRUE(CefPostTask(TID_UI, task({}, &queued)));  // the main loop is never pumped
        for (int id = TID_DB; id <= TID_IO; ++id)
            ASSERT_TRUE(CefPostDelayedTask(static_cast<CefThreadId>(id), task({}, &queued), 60000));
    }
    EXPECT_EQ(queued.destroyed, 0);

    CefStandIn::stopThreads();
    EXPECT_EQ(queued.runs, 0);
    // Three tasks on each of seven ids: 3 × 7 = 21 tasks released without a run.
    EXPECT_EQ(queued.destroyed, perThread * 7);
    EXPECT_EQ(TestSupport::processThreadCount(), before);

    // After the stop the main queue must be empty too, so pumping it runs nothing.
    CefDoMessageLoopWork();
    EXPECT_EQ(queued.runs, 0);

    for (int id = TID_UI; id <= TID_RENDERER; ++id) {
        TaskTally late;
        EXPECT_FALSE(CefPostTask(static_cast<CefThreadId>(id), task({}, &late))) << id;
        EXPECT_FALSE(CefPostDelayedTask(static_cast<CefThreadId>(id), task({}, &late), 1)) << id;
        // Both the immediate and the delayed post release their task, hence 2 per id.
        EXPECT_EQ(late.destroyed, 2) << id;
        EXPECT_EQ(late.runs, 0) << id;
    }
}

TEST(CefThreadsTest, StopWaitsForTheRunningTaskAndDropsWhatIsQueuedBehindIt)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    auto gate = std::make_shared<Gate>();
    std::promise<void> busy;
    std::future<void> isBusy = busy.get_future();
    std::atomic<bool> runningTaskFinished{false};
    ASSERT_TRUE(CefPostTask(TID_IO, task([&] {
        busy.set_value();
        gate->wait();
        runningTaskFinished = true;
    })));
    cefTaskAwait(isBusy);

    TaskTally queued;
    ASSERT_TRUE(CefPostTask(TID_IO, task({}, &queued)));
    ASSERT_TRUE(CefPostTask(TID_IO, task({}, &queued)));

    // stopThreads blocks while the gated task is still running, so it is called from a separate
    // thread to let the test open the gate.
    std::thread stopper([] { CefStandIn::stopThreads(); });
    // The queue is emptied before the threads are joined; the running task is not cut short.
    EXPECT_TRUE(queued.waitDestroyed(2));
    EXPECT_FALSE(runningTaskFinished);
    gate->open();
    stopper.join();
    EXPECT_TRUE(runningTaskFinished);
    EXPECT_EQ(queued.runs, 0);
    EXPECT_EQ(queued.destroyed, 2);
}

// ---- The main thread's loop

TEST_F(CefBrowserThreadsTest, RunMessageLoopRunsUntilQuitFromAnotherThread)
{
    std::vector<int> ran;  // main thread only
    std::promise<void> loopRunning;
    std::future<void> running = loopRunning.get_future();
    ASSERT_TRUE(CefPostTask(TID_UI, task([&] {
        ran.push_back(1);
        loopRunning.set_value();
    })));

    // The quitter waits until the loop has run the first task, so the quit arrives while the loop
    // is running.
    std::thread quitter([&running] {
        running.wait();
        CefQuitMessageLoop();
    });
    CefRunMessageLoop();
    quitter.join();
    EXPECT_EQ(ran, std::vector<int>{1});
    // After the loop returns, the test thread still answers as TID_UI.
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));

    // The loop can be entered again and goes on with the queue.
    ASSERT_TRUE(CefPostTask(TID_UI, task([&ran] {
        ran.push_back(2);
        CefQuitMessageLoop();
    })));
    CefRunMessageLoop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(CefBrowserThreadsTest, RunMessageLoopWaitsForDelayedTasks)
{
    const Clock::time_point start = Clock::now();
    Clock::time_point ran;
    // The loop must block until this task is due instead of returning once no immediate task is
    // left.
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, task([&ran] {
        ran = Clock::now();
        CefQuitMessageLoop();
    }), 150));
    CefRunMessageLoop();
    EXPECT_GE(ran - start, 150ms);
}

TEST_F(CefBrowserThreadsTest, DoMessageLoopWorkRunsOnlyDueTasksQueuedBeforeTheCall)
{
    std::vector<std::string> ran;  // main thread only
    ASSERT_TRUE(CefPostTask(TID_UI, task([&ran] {
        ran.push_back("first");
        CefPostTask(TID_UI, task([&ran] { ran.push_back("posted by first"); }));
    })));
    ASSERT_TRUE(CefPostTask(TID_UI, task([&ran] { ran.push_back("second"); })));
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, task([&ran] { ran.push_back("delayed"); }), 100));

    // The first call runs "first" and "second" only: the task "first" posts during the call and
    // the delayed task, due at 100 ms, wait.
    CefDoMessageLoopWork();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    CefDoMessageLoopWork();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
    // The third call finds only the delayed task, not yet due, so nothing runs.
    CefDoMessageLoopWork();
    EXPECT_EQ(ran.size(), 3u);

    // Once due, the delayed task runs before a task due later.
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, task([] { CefQuitMessageLoop(); }), 200));
    CefRunMessageLoop();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first", "delayed"}));
}

TEST_F(CefBrowserThreadsTest, TasksRunOnAWorkerAreReleasedAfterTheirRun)
{
    TaskTally tally;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    ASSERT_TRUE(CefPostTask(TID_DB, task({}, &tally)));
    // DB runs its tasks in posting order, so when this task signals, the tallied task has run;
    // destroyed being 1 then means the worker dropped its reference once that run ended.
    ASSERT_TRUE(CefPostTask(TID_DB, task([done] { done->set_value(); })));
    cefTaskAwait(finished);
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.destroyed, 1);
}

} // namespace
