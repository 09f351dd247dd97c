// The transfer stall watchdog: one single-shot timer per transfer handle that reports the handle once
// when it runs out, restarts on every pet, and goes on remove. Most cases drive it on the test thread;
// the rest give it a thread of its own and reach it through queued calls, as the HTTP client does.

#include "bridge/Network/NetworkRequestWatchDog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QList>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Kelvra::NetworkRequestWatchDog;
using Kelvra::NetworkWatchDogTimer;

// Lower bound of a one-second expiry: Qt's coarse timers may run out up to 5% early.
constexpr qint64 oneSecondAtLeastMs = 940;
// Upper bound, generous for a loaded machine.
constexpr qint64 oneSecondAtMostMs = 2500;

template <class Condition> bool processEventsUntil(Condition condition, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void processEventsFor(int durationMs)
{
    processEventsUntil([] { return false; }, durationMs);
}

// The watchdog's reports with the time each came, counted from the recorder's creation.
class Expiries {
public:
    Expiries() { m_clock.start(); }

    void add(uint handle)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_handles.push_back(handle);
        m_times.push_back(m_clock.elapsed());
    }
    std::vector<uint> handles() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_handles;
    }
    std::vector<qint64> times() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_times;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_handles.size();
    }
    qint64 now() const { return m_clock.elapsed(); }

private:
    mutable std::mutex m_mutex;
    QElapsedTimer m_clock;
    std::vector<uint> m_handles;
    std::vector<qint64> m_times;
};

int activeTimers(const NetworkRequestWatchDog& watchdog)
{
    int active = 0;
    for (const NetworkWatchDogTimer* timer : watchdog.findChildren<NetworkWatchDogTimer*>())
        active += timer->isActive() ? 1 : 0;
    return active;
}

// Timers taken out of the watchdog are deleted later; this runs those deletions.
int timersAfterDeferredDeletes(const NetworkRequestWatchDog& watchdog)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return watchdog.findChildren<NetworkWatchDogTimer*>().size();
}

class WatchDogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QObject::connect(&watchdog, &NetworkRequestWatchDog::watchDogTimeOut, &watchdog,
            [this](uint handle) { expiries.add(handle); });
    }

    bool waitForExpiries(std::size_t count, int limitMs = 5000)
    {
        return processEventsUntil([&] { return expiries.size() >= count; }, limitMs);
    }

    NetworkRequestWatchDog watchdog;
    Expiries expiries;
};

TEST_F(WatchDogTest, TimerRunsOutOnceAfterItsIntervalAndLeavesNoTimer)
{
    watchdog.startWatchDog(7, 1);
    EXPECT_EQ(activeTimers(watchdog), 1);

    ASSERT_TRUE(waitForExpiries(1));
    EXPECT_EQ(expiries.handles(), std::vector<uint>{7});
    EXPECT_GE(expiries.times()[0], oneSecondAtLeastMs);
    EXPECT_LT(expiries.times()[0], oneSecondAtMostMs);
    EXPECT_EQ(activeTimers(watchdog), 0);
    EXPECT_EQ(timersAfterDeferredDeletes(watchdog), 0);

    // The handle has no timer any more: a pet finds nothing to restart, and nothing comes again.
    watchdog.petWatchDog(7);
    processEventsFor(1500);
    EXPECT_EQ(expiries.handles(), std::vector<uint>{7});
}

TEST_F(WatchDogTest, PettingRestartsTheFullIntervalUntilThePetsStop)
{
    watchdog.startWatchDog(3, 1);
    qint64 lastPet = 0;
    // Eight pets 300 ms apart: 2.4 s in all, more than twice the time-out.
    for (int pet = 0; pet < 8; ++pet) {
        processEventsFor(300);
        watchdog.petWatchDog(3);
        lastPet = expiries.now();
    }
    EXPECT_EQ(expiries.size(), 0u);

    ASSERT_TRUE(waitForExpiries(1));
    EXPECT_EQ(expiries.handles(), std::vector<uint>{3});
    EXPECT_GE(expiries.times()[0] - lastPet, oneSecondAtLeastMs);
    EXPECT_LT(expiries.times()[0] - lastPet, oneSecondAtMostMs);
}

TEST_F(WatchDogTest, PetAndRemoveOfAHandleWithoutTimerDoNothing)
{
    watchdog.petWatchDog(5);
    watchdog.removeWatchDog(5);
    EXPECT_EQ(timersAfterDeferredDeletes(watchdog), 0);

    watchdog.startWatchDog(1, 1);
    watchdog.petWatchDog(2);
    watchdog.removeWatchDog(2);
    EXPECT_EQ(activeTimers(watchdog), 1);
    EXPECT_EQ(timersAfterDeferredDeletes(watchdog), 1);

    // Handle 1's timer neither restarted nor went: it runs out on its own schedule.
    ASSERT_TRUE(waitForExpiries(1));
    EXPECT_EQ(expiries.handles(), std::vector<uint>{1});
    EXPECT_GE(expiries.times()[0], oneSecondAtLeastMs);
    EXPECT_LT(expiries.times()[0], oneSecondAtMostMs);
    processEventsFor(1200);
    EXPECT_EQ(expiries.size(), 1u);
}

TEST_F(WatchDogTest, RemovedTimerNeverRunsOut)
{
    watchdog.startWatchDog(4, 0);
    watchdog.removeWatchDog(4);
    watchdog.startWatchDog(8, 1);
    processEventsFor(400);
    watchdog.removeWatchDog(8);
    EXPECT_EQ(activeTimers(watchdog), 0);
    EXPECT_EQ(timersAfterDeferredDeletes(watchdog), 0);
    processEventsFor(1500);
    EXPECT_EQ(expiries.size(), 0u);

    // A removed handle can be watched again.
    watchdog.startWatchDog(4, 0);
    ASSERT_TRUE(waitForExpiries(1));
    EXPECT_EQ(expiries.handles(), std::vector<uint>{4});
}

TEST_F(WatchDogTest, SecondStartReplacesTheTimerWithTheSecondInterval)
{
    struct Case {
        uint first;
        uint second;
        qint64 atLeastMs;
        qint64 belowMs;
    };
    const Case cases[] = {
        {1, 0, 0, 500},
        {0, 1, oneSecondAtLeastMs, oneSecondAtMostMs},
        {1, 1, oneSecondAtLeastMs, oneSecondAtMostMs},
    };
    uint handle = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " s, then " << c.second << " s");
        ++handle;
        Expiries seen;
        QMetaObject::Connection connection = QObject::connect(&watchdog, &NetworkRequestWatchDog::watchDogTimeOut,
            &watchdog, [&seen](uint expired) { seen.add(expired); });
        watchdog.startWatchDog(handle, c.first);
        watchdog.startWatchDog(handle, c.second);
        EXPECT_EQ(activeTimers(watchdog), 1);
        EXPECT_EQ(timersAfterDeferredDeletes(watchdog), 1);

        ASSERT_TRUE(processEventsUntil([&] { return seen.size() >= 1; }, 5000));
        EXPECT_GE(seen.times()[0], c.atLeastMs);
        EXPECT_LT(seen.times()[0], c.belowMs);
        // The first timer is gone: no second report, even after its own interval.
        processEventsFor(1500);
        EXPECT_EQ(seen.handles(), std::vector<uint>{handle});
        QObject::disconnect(connection);
    }
}

TEST_F(WatchDogTest, ZeroTimeOutRunsOutAsSoonAsEventsRun)
{
    watchdog.startWatchDog(9, 0);
    EXPECT_EQ(expiries.size(), 0u) << "reported inside the start call";
    ASSERT_TRUE(waitForExpiries(1, 200));
    EXPECT_EQ(expiries.handles(), std::vector<uint>{9});
    processEventsFor(300);
    EXPECT_EQ(expiries.size(), 1u);
}

// The timer is gone before the report goes out, so whoever hears the report may watch the handle anew.
TEST_F(WatchDogTest, HandleCanBeWatchedAgainFromItsExpiryReport)
{
    int activeAtReport = -1;
    bool restarted = false;
    QObject::connect(&watchdog, &NetworkRequestWatchDog::watchDogTimeOut, &watchdog, [&](uint handle) {
        if (restarted)
            return;
        restarted = true;
        activeAtReport = activeTimers(watchdog);
        watchdog.startWatchDog(handle, 0);
    });
    watchdog.startWatchDog(12, 0);
    ASSERT_TRUE(waitForExpiries(2));
    EXPECT_EQ(activeAtReport, 0);
    EXPECT_EQ(expiries.handles(), (std::vector<uint>{12, 12}));
    processEventsFor(300);
    EXPECT_EQ(expiries.size(), 2u);
}

TEST(WatchDogDestructionTest, DestroyingWithLiveAndReplacedTimersIsClean)
{
    Expiries expiries;
    {
        NetworkRequestWatchDog watchdog;
        QObject::connect(&watchdog, &NetworkRequestWatchDog::watchDogTimeOut, &watchdog,
            [&expiries](uint handle) { expiries.add(handle); });
        watchdog.startWatchDog(1, 60);
        watchdog.startWatchDog(2, 60);
        watchdog.startWatchDog(2, 60); // the replaced timer awaits its deletion
        watchdog.startWatchDog(3, 0);
        watchdog.startWatchDog(4, 0);
        ASSERT_TRUE(processEventsUntil([&] { return expiries.size() >= 2; }, 2000));
    }
    processEventsFor(200);
    EXPECT_EQ(expiries.size(), 2u);
}

// On a thread of its own, reached through queued calls and reporting through a queued connection, as
// the HTTP client arranges it.
class WatchDogThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        watchdog = new NetworkRequestWatchDog();
        watchdog->moveToThread(&thread);
        QObject::connect(watchdog, &NetworkRequestWatchDog::watchDogTimeOut, &receiver,
            [this](uint handle) {
                delivered.add(handle);
                deliveredOnTestThread = deliveredOnTestThread && QThread::currentThread() == receiver.thread();
            });
        QObject::connect(
            watchdog, &NetworkRequestWatchDog::watchDogTimeOut, watchdog,
            [this](uint handle) {
                emitted.add(handle);
                if (QThread::currentThread() != &thread)
                    emittedOffThread = true;
            },
            Qt::DirectConnection);
        thread.start();
    }

    void TearDown() override
    {
        if (watchdog)
            destroyOnItsThread();
    }

    void destroyOnItsThread()
    {
        NetworkRequestWatchDog* doomed = watchdog;
        watchdog = nullptr;
        QMetaObject::invokeMethod(doomed, [doomed] { delete doomed; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    void start(uint handle, uint timeout)
    {
        QMetaObject::invokeMethod(watchdog, "startWatchDog", Qt::QueuedConnection, Q_ARG(uint, handle),
            Q_ARG(uint, timeout));
    }
    void pet(uint handle)
    {
        QMetaObject::invokeMethod(watchdog, "petWatchDog", Qt::QueuedConnection, Q_ARG(uint, handle));
    }
    void remove(uint handle)
    {
        QMetaObject::invokeMethod(watchdog, "removeWatchDog", Qt::QueuedConnection, Q_ARG(uint, handle));
    }

    // The timers' count as the watchdog's thread sees it.
    int activeTimersOnItsThread()
    {
        int active = -1;
        QMetaObject::invokeMethod(
            watchdog, [this, &active] { active = activeTimers(*watchdog); }, Qt::BlockingQueuedConnection);
        return active;
    }

    QThread thread;
    QObject receiver;
    NetworkRequestWatchDog* watchdog = nullptr;
    Expiries emitted;
    Expiries delivered;
    std::atomic<bool> emittedOffThread{false};
    bool deliveredOnTestThread = true;
};

TEST_F(WatchDogThreadTest, TimersRunOnTheWatchDogThreadAndReportsArriveQueued)
{
    start(31, 1);
    start(32, 0);
    start(33, 1);
    remove(33);
    ASSERT_TRUE(processEventsUntil([&] { return delivered.size() >= 2; }, 5000));
    EXPECT_EQ(delivered.handles(), (std::vector<uint>{32, 31}));
    EXPECT_EQ(emitted.handles(), (std::vector<uint>{32, 31}));
    EXPECT_FALSE(emittedOffThread.load());
    EXPECT_TRUE(deliveredOnTestThread);
    EXPECT_GE(emitted.times()[1], oneSecondAtLeastMs);
    EXPECT_LT(emitted.times()[1], oneSecondAtMostMs);
    EXPECT_EQ(activeTimersOnItsThread(), 0);
    processEventsFor(1200);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(WatchDogThreadTest, TimersRunOutWhileTheClientThreadIsBusy)
{
    start(41, 1);
    // The test thread handles no events for longer than the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(emitted.handles(), std::vector<uint>{41});
    EXPECT_EQ(delivered.size(), 0u);
    ASSERT_TRUE(processEventsUntil([&] { return delivered.size() >= 1; }, 2000));
    EXPECT_EQ(delivered.handles(), std::vector<uint>{41});
    EXPECT_GE(emitted.times()[0], oneSecondAtLeastMs);
    EXPECT_LT(emitted.times()[0], oneSecondAtMostMs);
}

TEST_F(WatchDogThreadTest, QueuedPetsKeepTheTransferAliveUntilTheyStop)
{
    start(51, 1);
    qint64 lastPet = 0;
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pet(51);
        pet(52); // no timer: nothing happens
        lastPet = emitted.now();
    }
    EXPECT_EQ(emitted.size(), 0u);
    ASSERT_TRUE(processEventsUntil([&] { return delivered.size() >= 1; }, 5000));
    EXPECT_EQ(emitted.handles(), std::vector<uint>{51});
    EXPECT_GE(emitted.times()[0] - lastPet, oneSecondAtLeastMs);
    EXPECT_LT(emitted.times()[0] - lastPet, oneSecondAtMostMs);
    EXPECT_EQ(activeTimersOnItsThread(), 0);
}

TEST_F(WatchDogThreadTest, DestroyingOnItsThreadWithLiveTimersIsClean)
{
    start(61, 60);
    start(62, 60);
    start(62, 60);
    start(63, 0);
    ASSERT_TRUE(processEventsUntil([&] { return emitted.size() >= 1; }, 2000));
    EXPECT_EQ(activeTimersOnItsThread(), 2);
    destroyOnItsThread();
    processEventsFor(200);
    EXPECT_EQ(delivered.handles(), std::vector<uint>{63});
}

// The HTTP client's way: the timers are stopped on the watchdog's thread, the watchdog comes back to the
// client's thread, the thread ends, and the watchdog is destroyed there.
TEST_F(WatchDogThreadTest, StoppingAllTimersAndComingBackBeforeDestructionIsClean)
{
    start(71, 60);
    start(72, 60);
    start(72, 60);
    start(73, 0);
    ASSERT_TRUE(processEventsUntil([&] { return emitted.size() >= 1; }, 2000));
    QThread* here = QThread::currentThread();
    NetworkRequestWatchDog* doomed = watchdog;
    watchdog = nullptr;
    QMetaObject::invokeMethod(
        doomed,
        [doomed, here] {
            doomed->removeAllWatchDogs();
            doomed->moveToThread(here);
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    EXPECT_EQ(activeTimers(*doomed), 0);
    delete doomed;
    processEventsFor(200);
    EXPECT_EQ(delivered.handles(), std::vector<uint>{73});
}

} // namespace
