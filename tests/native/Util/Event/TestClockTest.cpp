// The test clock drives the program's time and its delayed tasks: the UTC time and the monotonic
// nanoseconds stand still until advanced; delayed posts to worker pools and framework threads wait for
// it; the real-time posts of the pumps do not.
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/Queue.h"
#include "native/Util/Time.h"
#include "native/Util/TransferTimer.h"
#include "platform/cef/CefMessageLoop.h"
#include "support/MessageLoopPump.h"

namespace {

namespace pt = boost::posix_time;
using namespace std::chrono_literals;
using Kelvra::Event::Dispatcher;
using Kelvra::Event::Task;

// What ran, in order, from any thread.
class Record {
public:
    // Tasks call this from whichever thread runs them, so every access to the list goes through
    // the lock.
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.push_back(what);
    }
    // Returns a copy taken under the lock, so a test can inspect it while tasks are still adding.
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_entries;
};

class TestClockTest : public ::testing::Test {
protected:
    // Each test starts the Browser threads anew and stops them afterwards, so tasks posted by one
    // test cannot run in the next.
    void SetUp() override { CefStandIn::startThreads(CefStandIn::ProcessKind::Browser); }
    void TearDown() override { CefStandIn::stopThreads(); }

    // Pumps the message loop until at least count entries are recorded, or returns false after 5
    // seconds so an ASSERT fails instead of hanging; the >= lets extra entries end the wait too.
    bool ranAll(std::size_t count)
    {
        return TestSupport::pumpUntil([&] { return record.entries().size() >= count; }, 5000ms);
    }

    Record record;
};

TEST_F(TestClockTest, TheProgramsTimeStandsStillUntilAdvanced)
{
    const pt::ptime start(boost::gregorian::date(2030, 6, 1), pt::hours(12));
    // A clock given a start time fixes now() to exactly that time.
    TestSupport::TestClock clock(start);
    EXPECT_EQ(Foundation::Time::now(), start);
    // Taken before the advance so the checks below can compare against them.
    const std::int64_t epochSeconds = Foundation::Time::nowSinceEpoch();
    const std::int64_t nanoseconds = Foundation::Time::monotonicNanoseconds();
    // The timer starts under the frozen clock, so the real 20 ms sleep below leaves its elapsed
    // time at 0.
    Kelvra::TransferTimer timer;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Foundation::Time::now(), start) << "real time does not move it";
    EXPECT_EQ(timer.elapsedMs(), 0);

    clock.advance(pt::milliseconds(1500));
    EXPECT_EQ(Foundation::Time::now(), start + pt::milliseconds(1500));
    // The start is on a whole hour, so advancing 1.5 s moves the whole-second count by exactly 1.
    EXPECT_EQ(Foundation::Time::nowSinceEpoch(), epochSeconds + 1);
    EXPECT_EQ(Foundation::Time::elapsedSince(start), 1500);
    // 1500 ms is 1,500,000,000 ns.
    EXPECT_EQ(Foundation::Time::monotonicNanoseconds() - nanoseconds, 1500000000);
    EXPECT_EQ(timer.elapsedMs(), 1500);
}

TEST_F(TestClockTest, WithoutAClockTheSystemsTimeRuns)
{
    {
        // Even a clock built without a start holds the time still; the year check shows its start
        // is its own and not the system's.
        TestSupport::TestClock clock;
        EXPECT_EQ(Foundation::Time::now().date().year(), 2026);
    }
    // The clock's scope has ended, so now() must be the system time again and cannot be earlier
    // than this reading.
    const pt::ptime before = pt::microsec_clock::universal_time();
    EXPECT_GE(Foundation::Time::now(), before);
}

TEST_F(TestClockTest, DelayedTasksWaitForTheClockAndRunInTheOrderOfTheirTime)
{
    TestSupport::TestClock clock;
    // The posts are made out of time order (3 s, 1 s, 2 s, 0 s) and go to three kinds of target,
    // so the order checks below test the clock and not the posting order.
    Dispatcher::postDelayed(Kelvra::Event::DEFAULT_THREAD, Task([this] { record.add("pool 3s"); }), pt::seconds(3));
    Dispatcher::postDelayed(TID_IO, Task([this] { record.add("io 1s"); }), pt::seconds(1));
    CefPostDelayedTask(TID_UI, CefCreateClosureTask([this] { record.add("ui 2s"); }), 2000);
    Dispatcher::postDelayed(Kelvra::Event::DEFAULT_THREAD, Task([this] { record.add("pool now"); }), pt::seconds(0));
    // Only the zero-delay task can run; pumping another 50 ms afterwards shows that nothing else
    // does.
    ASSERT_TRUE(ranAll(1));
    TestSupport::pumpFor(50ms);
    EXPECT_EQ(record.entries(), std::vector<std::string>{"pool now"}) << "a delay of 0 needs no clock";
    EXPECT_EQ(clock.waitingTasks(), 3u);

    // 999 ms is one short of the IO task's 1 s delay.
    clock.advance(pt::milliseconds(999));
    TestSupport::pumpFor(50ms);
    EXPECT_EQ(record.entries().size(), 1u) << "nothing is due before its time";
    // The total is now 1000 ms, exactly the IO task's due time, which is enough to release it.
    clock.advance(pt::milliseconds(1));
    ASSERT_TRUE(ranAll(2));
    EXPECT_EQ(record.entries()[1], "io 1s");

    // Tasks of different threads run side by side: each step releases one.
    clock.advance(pt::seconds(1));
    ASSERT_TRUE(ranAll(3));
    EXPECT_EQ(record.entries()[2], "ui 2s");
    // The clock goes from 2 s to 7 s in one step, past the pool task's 3 s, and a single
    // overshooting advance releases it.
    clock.advance(pt::seconds(5));
    ASSERT_TRUE(ranAll(4));
    EXPECT_EQ(record.entries()[3], "pool 3s");
    EXPECT_EQ(clock.waitingTasks(), 0u);
}

TEST_F(TestClockTest, RunDelayedTasksNowPostsEveryWaitingTaskWithoutMovingTheClock)
{
    TestSupport::TestClock clock;
    const pt::ptime start = clock.now();
    Dispatcher::postDelayed(TID_IO, Task([this] { record.add("late"); }), pt::hours(1));
    Dispatcher::postDelayed(TID_IO, Task([this] { record.add("early"); }), pt::minutes(1));
    // Both tasks are released in the order of their due time, so "early", posted second, runs
    // first.
    clock.runDelayedTasksNow();
    ASSERT_TRUE(ranAll(2));
    EXPECT_EQ(record.entries(), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(clock.now(), start);
}

TEST_F(TestClockTest, RealTimePostsDoNotWaitForTheClock)
{
    TestSupport::TestClock clock;
    // Both posts wait 20 ms of wall time, and neither is held by the clock.
    Dispatcher::postDelayedOnRealTime(TID_UI, Task([this] { record.add("pump"); }), pt::milliseconds(20));
    CefStandIn::postDelayedTaskOnRealTime(TID_IO, CefCreateClosureTask([this] { record.add("watch"); }), 20);
    ASSERT_TRUE(ranAll(2));
    EXPECT_EQ(clock.waitingTasks(), 0u);
}

TEST_F(TestClockTest, TimeBoundQueueWindowsFollowTheClock)
{
    TestSupport::TestClock clock;
    std::atomic<int> batches{0};
    // Pushing starts a window of 1000 that waits on the clock as one delayed task, so 100 ms of
    // real pumping delivers no batch.
    const auto queue = boost::make_shared<Kelvra::Event::TimeBoundQueue>(
        Kelvra::Event::Slot([&batches](const Kelvra::Event::Arguments&) { ++batches; }), Kelvra::Event::DEFAULT_THREAD,
        1000);
    queue->push(Kelvra::Event::Arguments());
    TestSupport::pumpFor(100ms);
    EXPECT_EQ(batches.load(), 0) << "the window has not passed on the clock";
    EXPECT_EQ(clock.waitingTasks(), 1u);
    // One second on the clock closes the window and releases the batch.
    clock.advance(pt::seconds(1));
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return batches.load() > 0; }, 5000ms));
}

} // namespace
