/*
 * Exercises SignalTask, a framework task that calls the listeners connected to it on one thread
 * and logs each run. A task with a nonzero interval posts itself again after that interval. Tests
 * start the framework's threads through CefStandIn as a browser or a renderer process. They then
 * either post the task and run one pass with CefDoMessageLoopWork, or run the loop until a
 * listener, a log hook or a delayed quit stops it. SetUp installs a CapturingSink over a fresh
 * SignalTaskLogLines for each test, and TearDown stops the threads.
 */
#include "native/Util/SignalTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "app/ProcessType.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"

namespace {

using Kelvra::SignalTask;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Connection = boost::signals2::scoped_connection;

// The longest wait for a listener to report from the task's thread; passing it fails the test
// instead of hanging it.
constexpr auto deadline = 20s;

// The lines the log dispatcher hands its sink, with a hook that runs on the writing thread.
struct SignalTaskLogLines {
    // Guards lines, and onLine as the sink reads it, between the writing thread and the test.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onLine;

    // Copies the matching lines under the lock, so the caller can go over them while tasks keep
    // logging.
    std::vector<std::string> containing(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
};

class CapturingSink : public Kelvra::Logger {
public:
    explicit CapturingSink(std::shared_ptr<SignalTaskLogLines> log) : m_log(std::move(log)) {}
    void attach(std::stringstream&) override {}
    void stop() override {}
    void startNewLogFile() override {}
    // Splits the text with getline, so a last piece without a line end is kept as well.
    void write(const std::string& text) override
    {
        std::istringstream split(text);
        std::string line;
        while (std::getline(split, line)) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard<std::mutex> guard(m_log->mutex);
                m_log->lines.push_back(line);
                // The hook is copied under the lock and called after it is released: a hook that
                // calls containing takes the same non-recursive mutex and would deadlock
                // otherwise.
                hook = m_log->onLine;
            }
            if (hook)
                hook(line);
        }
    }

private:
    std::shared_ptr<SignalTaskLogLines> m_log;
};

// A framework task running a function, for quitting the main loop at a set time.
class FunctionTask : public CefTask {
public:
    explicit FunctionTask(std::function<void()> body) : m_body(std::move(body)) {}
    void Execute() override { m_body(); }

private:
    std::function<void()> m_body;
    // Posted with new; the framework holds it through this reference count until it has run.
    IMPLEMENT_REFCOUNTING(FunctionTask);
};

void quitMainLoopAfter(CefThreadId mainThread, std::int64_t ms)
{
    // Quits the loop of mainThread after ms milliseconds, an upper bound for tests whose own stop
    // condition might never come.
    ASSERT_TRUE(CefPostDelayedTask(mainThread, new FunctionTask([] { CefQuitMessageLoop(); }), ms));
}

class SignalTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = std::make_shared<SignalTaskLogLines>();
        // The logger is replaced before any task exists, so every run of this test is written to
        // its own log.
        Kelvra::Logging::instance().setLogger(std::make_unique<CapturingSink>(log));
    }
    // Stopping the threads leaves no task running that captures a finished test's locals.
    void TearDown() override { CefStandIn::stopThreads(); }

    static void startBrowser() { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    static void startRenderer()
    {
        Kelvra::parseProcessType(QStringLiteral("orvane --type=renderer"));
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    }

    std::shared_ptr<SignalTaskLogLines> log;
};

TEST_F(SignalTaskTest, RepeatingTaskFiresOnItsThreadEveryIntervalAndLogsEachRun)
{
    startRenderer();
    constexpr std::int64_t intervalMs = 50;
    std::vector<Clock::time_point> runs;  // the main thread's loop writes
    std::vector<bool> onRenderThread;
    Connection holder;
    const Clock::time_point posted = Clock::now();
    // postDelayed connects the listener to holder, posts the task with intervalMs as its first
    // delay and returns it. The listener quits the loop itself at the third run.
    CefRefPtr<SignalTask> task = SignalTask::postDelayed(
        TID_RENDERER,
        [&] {
            runs.push_back(Clock::now());
            onRenderThread.push_back(CefCurrentlyOn(TID_RENDERER));
            if (runs.size() == 3)
                CefQuitMessageLoop();
        },
        intervalMs, holder, "HLS Manifest Refresh Task");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->name(), "HLS Manifest Refresh Task");
    EXPECT_TRUE(holder.connected());
    quitMainLoopAfter(TID_RENDERER, 20000);  // a bound in case the task never comes back
    CefRunMessageLoop();

    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(onRenderThread, (std::vector<bool>{true, true, true}));
    // Each gap must be at least the interval. With 50 ms, the third run comes at least 150 ms
    // after posting.
    EXPECT_GE(runs[0] - posted, std::chrono::milliseconds(intervalMs));
    for (std::size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i] - runs[i - 1], std::chrono::milliseconds(intervalMs)) << i;

    const std::vector<std::string> lines = log->containing("Task = HLS Manifest Refresh Task");
    // Exactly three lines, since the loop stops at the third run and any repost made then never
    // runs.
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(" : I SignalTask : Execute : "), std::string::npos) << line;
        EXPECT_NE(line.find("function = Kelvra>SignalTask>Execute"), std::string::npos) << line;
    }
}

TEST_F(SignalTaskTest, FirstRunComesNoEarlierThanTheDelay)
{
    startRenderer();
    int runs = 0;
    Connection holder;
    CefRefPtr<SignalTask> task =
        SignalTask::postDelayed(TID_RENDERER, [&runs] { ++runs; }, 900000, holder, "HLS Manifest Refresh Task");
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->HasOneRef());  // the framework's queue holds it
    quitMainLoopAfter(TID_RENDERER, 300);
    CefRunMessageLoop();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(log->containing("Task = ").empty());
}

TEST_F(SignalTaskTest, TaskWithoutANameLogsAsAnonymous)
{
    startBrowser();
    int runs = 0;
    Connection holder;
    // create only connects the listener. The test posts the task itself, and one pass of the loop
    // runs it once; with interval 0 it is not posted again.
    CefRefPtr<SignalTask> task = SignalTask::create(holder, TID_UI, [&runs] { ++runs; }, 0, "");
    EXPECT_EQ(task->name(), "Anonymous");
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    CefDoMessageLoopWork();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log->containing("Task = Anonymous").size(), 1u);
}

TEST_F(SignalTaskTest, CreateConnectsTheListenerButPostsNothing)
{
    startBrowser();
    int runs = 0;
    Connection holder;
    CefRefPtr<SignalTask> task = SignalTask::create(holder, TID_UI, [&runs] { ++runs; }, 20, "Idle");
    EXPECT_TRUE(holder.connected());
    // Only the local pointer holds the task, which shows create queued nothing despite its 20 ms
    // interval.
    EXPECT_TRUE(task->HasOneRef());
    quitMainLoopAfter(TID_UI, 100);
    CefRunMessageLoop();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(log->containing("Task = Idle").empty());
}

TEST_F(SignalTaskTest, TaskThatDoesNotRepeatRunsItsListenersOnce)
{
    startBrowser();
    std::vector<std::string> calls;
    Connection first;
    Connection second;
    CefRefPtr<SignalTask> task = SignalTask::create(first, TID_UI, [&calls] { calls.push_back("first"); }, 0, "Once");
    task->connect([&calls] { calls.push_back("second"); }, second);
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    quitMainLoopAfter(TID_UI, 150);
    CefRunMessageLoop();
    // One run calls both listeners, in the order they were connected.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));  // in connection order
    EXPECT_TRUE(task->HasOneRef());  // not posted again
    EXPECT_EQ(log->containing("Task = Once").size(), 1u);
}

TEST_F(SignalTaskTest, ReassigningAHolderDisconnectsItsPreviousListener)
{
    startBrowser();
    std::vector<std::string> calls;
    Connection holder;
    Connection other;
    CefRefPtr<SignalTask> task = SignalTask::create(holder, TID_UI, [&calls] { calls.push_back("old"); }, 0, "Reused");
    task->connect([&calls] { calls.push_back("other"); }, other);
    // Connecting through a holder that already owns a connection replaces it, and the old listener
    // is disconnected. So "old" never runs and "other" now comes first.
    task->connect([&calls] { calls.push_back("new"); }, holder);
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    CefDoMessageLoopWork();
    EXPECT_EQ(calls, (std::vector<std::string>{"other", "new"}));

    // Dropping a holder's connection leaves the others in place.
    calls.clear();
    other.disconnect();
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    CefDoMessageLoopWork();
    EXPECT_EQ(calls, std::vector<std::string>{"new"});

    // A holder that goes out of scope disconnects too.
    calls.clear();
    {
        Connection scoped;
        // scoped disconnects at the closing brace, before the task runs again.
        task->connect([&calls] { calls.push_back("scoped"); }, scoped);
    }
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    CefDoMessageLoopWork();
    EXPECT_EQ(calls, std::vector<std::string>{"new"});
}

TEST_F(SignalTaskTest, RepeatingTaskWithoutListenersGoesOnRunningAndLogging)
{
    startBrowser();
    int calls = 0;
    Connection holder;
    CefRefPtr<SignalTask> task = SignalTask::postDelayed(
        TID_UI,
        [&calls, &holder] {
            ++calls;
            holder.disconnect();  // the only listener leaves during its first call
        },
        20, holder, "Orphan");
    ASSERT_TRUE(task);

    int orphanRuns = 0;
    // The hook counts this task's lines as they are written and quits at the fourth. This shows
    // the task kept reposting and logging after its only listener left.
    log->onLine = [&orphanRuns](const std::string& line) {
        if (line.find("Task = Orphan") != std::string::npos && ++orphanRuns == 4)
            CefQuitMessageLoop();  // the log is written on the main thread, inside the task's run
    };
    quitMainLoopAfter(TID_UI, 20000);
    CefRunMessageLoop();
    // Cleared so later writes no longer touch orphanRuns, a local of this test.
    log->onLine = nullptr;

    EXPECT_EQ(orphanRuns, 4);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(holder.connected());
    EXPECT_FALSE(task->HasOneRef());  // posted again after its last run
}

TEST_F(SignalTaskTest, RefusedPostYieldsAnEmptyPointerAndReleasesTheTask)
{
    startBrowser();
    int runs = 0;
    Connection holder;
    // Thread 7 does not exist in a browser process.
    CefRefPtr<SignalTask> task = SignalTask::postDelayed(TID_RENDERER, [&runs] { ++runs; }, 10, holder, "Nowhere");
    EXPECT_FALSE(task);
    EXPECT_FALSE(holder.connected());  // the signal went with the task

    // With the threads stopped, even TID_UI refuses the post.
    CefStandIn::stopThreads();
    Connection late;
    EXPECT_FALSE(SignalTask::postDelayed(TID_UI, [&runs] { ++runs; }, 10, late, "Late"));
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(runs, 0);
}

TEST_F(SignalTaskTest, RefusedRepostEndsTheRepetitionQuietly)
{
    startBrowser();
    int runs = 0;
    Connection holder;
    // Meant for thread 7, which this process lacks: it runs once where it was posted, then cannot come back.
    CefRefPtr<SignalTask> task = SignalTask::create(holder, TID_RENDERER, [&runs] { ++runs; }, 10, "Stray");
    ASSERT_TRUE(CefPostTask(TID_UI, task.get()));
    CefDoMessageLoopWork();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(task->HasOneRef());
    EXPECT_EQ(log->containing("Task = Stray").size(), 1u);
}

TEST_F(SignalTaskTest, ListenersComeAndGoFromOtherThreadsWhileTheTaskRepeats)
{
    startBrowser();
    std::atomic<int> baseRuns{0};
    Connection base;
    // Runs every 2 ms on TID_FILE, so runs keep coming while other threads connect and disconnect.
    CefRefPtr<SignalTask> task = SignalTask::postDelayed(TID_FILE, [&baseRuns] { ++baseRuns; }, 2, base, "Busy");
    ASSERT_TRUE(task);

    std::vector<std::thread> churners;
    std::atomic<int> churnCalls{0};
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&task, &churnCalls] {
            // Each holder disconnects at the end of its iteration, so listeners are added and
            // dropped from three threads while the task may be calling them. churnCalls is not
            // checked, since whether any of them runs depends on timing.
            for (int i = 0; i < 200; ++i) {
                Connection holder;
                task->connect([&churnCalls] { ++churnCalls; }, holder);
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& churner : churners)
        churner.join();

    // A listener connected now is called on the task's thread at one of its next runs.
    std::promise<bool> called;
    std::future<bool> onTaskThread = called.get_future();
    std::atomic<bool> once{false};
    Connection last;
    task->connect(
        [&called, &once] {
            // Only the first call sets the promise: the repeating task calls the listener again,
            // and a second set_value on the same promise would throw.
            if (!once.exchange(true))
                called.set_value(CefCurrentlyOn(TID_FILE));
        },
        last);
    ASSERT_EQ(onTaskThread.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(onTaskThread.get());
    EXPECT_GT(baseRuns, 0);
    // Ends thread 2 before the listeners' captures go out of scope: a run may be under way.
    CefStandIn::stopThreads();
}

} // namespace
