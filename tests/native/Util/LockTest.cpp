/*
 * Tests the lock wrapper over a plain and a recursive boost mutex, and the condition variable
 * bound to such a lock. The helpers run each probe on a short-lived second thread, so a check sees
 * the lock from a thread other than the test's. viewFromAnotherThread reports ownership and free
 * state, anotherThreadCanTake tries the lock and hands it back, and Holder keeps a lock on its own
 * thread until released. Typed tests apply the shared rules to both lock types, and separate
 * suites cover nesting and tryLock by the holder. The condition-variable tests pass the lock
 * between a waiter thread and the test thread, polling with eventually.
 */
#include "native/Util/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using Foundation::ConditionVar;
using Foundation::details::BaseLock;
using Foundation::details::ScopedLock;
using PlainLock = BaseLock<boost::mutex>;
using RecursiveLock = BaseLock<boost::recursive_mutex>;

// Waits for another thread to reach a state; the deadline only bounds a broken run. A failed
// assertion while a waiter is stuck ends the process when the waiter's thread object goes away.
bool eventually(const std::function<bool()>& condition)
{
    // The steady clock is used so that a change to the wall clock cannot stretch or cut short the
    // 20-second bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        // Gives false only once the deadline has passed with the condition still false, so the
        // caller's ASSERT fails instead of hanging.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// What another thread sees of a lock, asked from that thread.
template <typename Lock> std::pair<bool, bool> viewFromAnotherThread(Lock& lock)
{
    // Written by the probe thread through the reference capture; the join before the return makes
    // that write visible here.
    std::pair<bool, bool> view;
    // The first value is ownership as the new thread sees it and the second is whether the lock is
    // free; a new lock gives (false, true).
    std::thread([&] { view = {lock.isLockedByCurrentThread(), lock.isUnlocked()}; }).join();
    return view;
}

// Whether another thread could take the lock without waiting (it gives the lock back at once).
template <typename Lock> bool anotherThreadCanTake(Lock& lock)
{
    bool taken = false;
    std::thread([&] {
        // Taken from a fresh thread, so a recursive lock held by the test thread must refuse here
        // rather than nest.
        taken = lock.tryLock();
        // Unlocking only after a successful take leaves the hold count exactly as the probe found
        // it.
        if (taken)
            lock.unlock();
    }).join();
    return taken;
}

// A thread that holds a lock until told to let go.
template <typename Lock> class Holder {
public:
    // The thread starts in the initializer list, and the constructor body below blocks until that
    // thread holds the lock.
    explicit Holder(Lock& lock)
        : m_thread([this, &lock] {
            lock.lock();
            // Recorded from the holder's own thread before m_holding is set; the promise hand-off
            // makes it visible to ownView.
            m_view = {lock.isLockedByCurrentThread(), lock.isUnlocked()};
            m_holding.set_value();
            // Blocks until release sets m_release, which keeps the lock held for the whole life of
            // the Holder.
            m_release.get_future().wait();
            // The unlock runs on the same thread that took the lock, as the mutex requires.
            lock.unlock();
        })
    {
        m_holding.get_future().wait();
    }
    // Releasing in the destructor joins the thread before the Holder and the borrowed lock go
    // away, so a std::thread is never destroyed while joinable.
    ~Holder() { release(); }

    void release()
    {
        // Makes release idempotent: after an explicit release the destructor's call does nothing,
        // so m_release is never set twice.
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }
    std::pair<bool, bool> ownView() const { return m_view; }

private:
    std::promise<void> m_holding;
    std::promise<void> m_release;
    std::pair<bool, bool> m_view;
    // Declared last so the promises and m_view are constructed before the thread that uses them
    // starts.
    std::thread m_thread;
};

// An empty fixture that exists only to carry the lock type for the typed tests.
template <typename Lock> class LockTest : public ::testing::Test {
};
using LockTypes = ::testing::Types<PlainLock, RecursiveLock>;
// Each TYPED_TEST below runs twice, once with PlainLock and once with RecursiveLock.
TYPED_TEST_SUITE(LockTest, LockTypes);

TYPED_TEST(LockTest, NewLockIsFreeOnEveryThread)
{
    TypeParam lock;
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_FALSE(lock.isLockedByCurrentThread());
    EXPECT_EQ(lock.holdCount(), 0u);
    // Seen from another thread, a fresh lock is not owned and is free.
    EXPECT_EQ(viewFromAnotherThread(lock), std::make_pair(false, true));
}

TYPED_TEST(LockTest, HolderIsKnownOnEveryThread)
{
    TypeParam lock;
    {
        // The holder's scope ends at the closing brace, where its destructor releases the lock and
        // joins its thread.
        Holder<TypeParam> holder(lock);
        EXPECT_EQ(holder.ownView(), std::make_pair(true, false));
        // holdCount still reports the holder's single hold when asked from a thread that does not
        // own the lock.
        EXPECT_FALSE(lock.isLockedByCurrentThread());
        EXPECT_FALSE(lock.isUnlocked());
        EXPECT_EQ(viewFromAnotherThread(lock), std::make_pair(false, false));
        EXPECT_EQ(lock.holdCount(), 1u);

        // Held by another thread: no type of lock lets this one in without waiting.
        EXPECT_FALSE(lock.tryLock());
        EXPECT_FALSE(lock.isLockedByCurrentThread());
        EXPECT_EQ(lock.holdCount(), 1u);
    }
    // The holder has released the lock and been joined by now, so the lock must be free again.
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_EQ(lock.holdCount(), 0u);
    EXPECT_TRUE(lock.tryLock());
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_EQ(lock.holdCount(), 1u);
    lock.unlock();
    EXPECT_TRUE(lock.isUnlocked());
}

TYPED_TEST(LockTest, ScopedLockHoldsForTheBlock)
{
    TypeParam lock;
    {
        // The lock is taken when the ScopedLock is built and given back when the block ends.
        ScopedLock scoped(lock);
        EXPECT_TRUE(lock.isLockedByCurrentThread());
        EXPECT_EQ(lock.holdCount(), 1u);
        EXPECT_FALSE(anotherThreadCanTake(lock));
    }
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_TRUE(anotherThreadCanTake(lock));
}

TYPED_TEST(LockTest, ExcludesOtherThreads)
{
    TypeParam lock;
    // A plain counter guarded only by the lock; a lost update would leave fewer than 4 × 20000 =
    // 80000.
    long long counter = 0;
    // Counts the threads inside the guarded section, so any value other than 1 after the increment
    // means two threads overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ScopedLock scoped(lock);
                // Each thread inside the section must also see itself reported as the owner.
                if (++inside != 1 || !lock.isLockedByCurrentThread())
                    overlapped = true;
                ++counter;
                --inside;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_TRUE(lock.isUnlocked());
}

TEST(RecursiveLockTest, NestedHoldsCountDownToFree)
{
    RecursiveLock lock;
    // Three takes by one thread are accepted only because the mutex is recursive.
    lock.lock();
    lock.lock();
    lock.lock();
    EXPECT_EQ(lock.holdCount(), 3u);
    EXPECT_TRUE(lock.isLockedByCurrentThread());

    // Each unlock takes one hold away, 3 to 2 to 1 to 0, and only the last one frees the lock for
    // other threads.
    lock.unlock();
    EXPECT_EQ(lock.holdCount(), 2u);
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_FALSE(lock.isUnlocked());
    EXPECT_FALSE(anotherThreadCanTake(lock));

    lock.unlock();
    EXPECT_EQ(lock.holdCount(), 1u);
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_EQ(viewFromAnotherThread(lock), std::make_pair(false, false));
    EXPECT_FALSE(anotherThreadCanTake(lock));

    lock.unlock();
    EXPECT_EQ(lock.holdCount(), 0u);
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_FALSE(lock.isLockedByCurrentThread());
    EXPECT_TRUE(anotherThreadCanTake(lock));
}

TEST(RecursiveLockTest, TryLockByTheHolderDeepensTheHold)
{
    RecursiveLock lock;
    lock.lock();
    // The holder's tryLock succeeds and deepens the hold from 1 to 2, so two unlocks are needed.
    EXPECT_TRUE(lock.tryLock());
    EXPECT_EQ(lock.holdCount(), 2u);
    EXPECT_TRUE(lock.isLockedByCurrentThread());

    lock.unlock();
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_FALSE(anotherThreadCanTake(lock));
    lock.unlock();
    EXPECT_TRUE(lock.isUnlocked());
}

TEST(PlainLockTest, TryLockFailsWhileHeldEvenByTheHolder)
{
    PlainLock lock;
    lock.lock();
    // On a plain mutex the owner's tryLock fails instead of deadlocking, and the failed attempt
    // leaves the count at 1.
    EXPECT_FALSE(lock.tryLock());
    EXPECT_EQ(lock.holdCount(), 1u);
    EXPECT_TRUE(lock.isLockedByCurrentThread());

    lock.unlock();
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_EQ(lock.holdCount(), 0u);
    EXPECT_TRUE(anotherThreadCanTake(lock));
}

// ---- Condition variable

TEST(ConditionVarTest, WaiterGivesUpTheLockAndReturnsHoldingIt)
{
    PlainLock lock;
    ConditionVar condition(lock);
    bool ready = false; // guarded by lock
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    bool heldAfterWait = false;
    std::uint32_t countAfterWait = 0;

    // The wait sits in a loop on ready, so a wake-up that comes before ready is set sends the
    // waiter back to wait.
    std::thread waiter([&] {
        ScopedLock scoped(lock);
        entered = true;
        while (!ready)
            condition.wait();
        heldAfterWait = lock.isLockedByCurrentThread();
        countAfterWait = lock.holdCount();
        returned = true;
    });

    // The waiter is inside wait once this thread can take the lock after the waiter entered.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // Retried because the waiter may not yet have reached wait; a success leaves this thread
    // holding the lock.
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); })) << "the waiter kept the lock while waiting";
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_EQ(lock.holdCount(), 1u);
    EXPECT_FALSE(returned);
    // Set while holding the lock, so the waiter's check of ready cannot miss the change.
    ready = true;
    condition.notify();
    // The woken waiter can only return from wait once this unlock lets it take the lock again.
    lock.unlock();

    waiter.join();
    EXPECT_TRUE(heldAfterWait);
    // wait must give back exactly the single hold that the waiter had before it slept.
    EXPECT_EQ(countAfterWait, 1u);
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_EQ(lock.holdCount(), 0u);
}

TEST(ConditionVarTest, NotifyWithoutTheLockWakesTheWaiter)
{
    PlainLock lock;
    ConditionVar condition(lock);
    std::atomic<bool> ready{false};
    std::atomic<bool> returned{false};

    std::thread waiter([&] {
        ScopedLock scoped(lock);
        condition.wait([&] { return ready.load(); });
        returned = true;
    });

    // Set the state under the lock so that the waiter cannot miss it, then notify outside it.
    ASSERT_TRUE(eventually([&] {
        if (!lock.tryLock())
            return false;
        ready = true;
        lock.unlock();
        return true;
    }));
    // The notify is sent with the lock not held by any thread.
    condition.notify();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
}

TEST(ConditionVarTest, PredicateWaitReturnsOnceThePredicateHolds)
{
    PlainLock lock;
    ConditionVar condition(lock);
    int stage = 0; // guarded by lock
    std::atomic<int> predicateCalls{0};
    std::atomic<bool> returned{false};
    bool heldAfterWait = false;
    std::uint32_t countAfterWait = 0;

    std::thread waiter([&] {
        ScopedLock scoped(lock);
        condition.wait([&] {
            ++predicateCalls;
            return stage == 2;
        });
        heldAfterWait = lock.isLockedByCurrentThread();
        countAfterWait = lock.holdCount();
        returned = true;
    });

    // One predicate call shows that the waiter had the lock, and a later tryLock succeeds only
    // once wait has let it go.
    ASSERT_TRUE(eventually([&] { return predicateCalls.load() >= 1; }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    EXPECT_FALSE(returned);

    // A wake-up while the predicate is still false sends the waiter back to sleep.
    stage = 1;
    // The count is taken before the notify, so any later increase proves the waiter woke and
    // checked the predicate again.
    const int callsAtFirstNotify = predicateCalls.load();
    condition.notify();
    lock.unlock();
    // The waiter can only run the predicate after the unlock above, because it must first take the
    // lock again.
    ASSERT_TRUE(eventually([&] { return predicateCalls.load() > callsAtFirstNotify; }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    EXPECT_FALSE(returned) << "returned while the predicate was false";

    stage = 2;
    condition.notify();
    lock.unlock();

    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(heldAfterWait);
    EXPECT_EQ(countAfterWait, 1u);
    EXPECT_TRUE(lock.isUnlocked());
}

TEST(ConditionVarTest, PredicateAlreadyTrueReturnsAtOnceStillHolding)
{
    PlainLock lock;
    ConditionVar condition(lock);
    ScopedLock scoped(lock);
    int calls = 0;
    // The predicate is checked before any blocking; true at once means one call and the lock is
    // never given up.
    condition.wait([&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_EQ(lock.holdCount(), 1u);
}

TEST(ConditionVarTest, NotifyBeforeAnyoneWaitsIsNotRemembered)
{
    PlainLock lock;
    ConditionVar condition(lock);
    // Notifications with no waiter, sent once without the lock and once holding it.
    condition.notify();
    condition.notifyAll();
    {
        ScopedLock scoped(lock);
        condition.notify();
        condition.notifyAll();
    }

    bool released = false; // guarded by lock
    std::atomic<int> predicateCalls{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        ScopedLock scoped(lock);
        condition.wait([&] {
            ++predicateCalls;
            return released;
        });
        returned = true;
    });

    // Once the predicate was asked and this thread got the lock, the waiter sleeps in the primitive.
    // An earlier notification, if it had been kept, would have woken it straight away for a second look.
    ASSERT_TRUE(eventually([&] { return predicateCalls.load() >= 1; }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    EXPECT_FALSE(returned);
    // Exactly one call shows that no stored notification woke the waiter for a second check.
    EXPECT_EQ(predicateCalls.load(), 1);
    released = true;
    condition.notify();
    lock.unlock();

    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
}

TEST(ConditionVarTest, CopiesShareOneConditionVariable)
{
    PlainLock lock;
    ConditionVar original(lock);
    std::atomic<bool> returned{false};
    bool ready = false; // guarded by lock
    std::atomic<bool> waiting{false};

    // The copy is made from the original at capture time and moved into the waiter, so wait and
    // notify go through different handles.
    std::thread waiter([&, copy = ConditionVar(original)]() mutable {
        ScopedLock scoped(lock);
        copy.wait([&] {
            waiting = true;
            return ready;
        });
        returned = true;
    });

    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    ready = true;
    original.notify();
    lock.unlock();

    ASSERT_TRUE(eventually([&] { return returned.load(); }))
        << "a notification through one copy did not reach a waiter on the other";
    waiter.join();
}

TEST(ConditionVarTest, CopyOutlivesTheOriginalHandle)
{
    PlainLock lock;
    auto original = std::make_unique<ConditionVar>(lock);
    ConditionVar copy = *original;
    std::atomic<bool> returned{false};
    bool ready = false; // guarded by lock
    std::atomic<bool> waiting{false};

    std::thread waiter([&] {
        ScopedLock scoped(lock);
        copy.wait([&] {
            waiting = true;
            return ready;
        });
        returned = true;
    });

    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    // The original handle is destroyed while the waiter sleeps on the copy, and the copy must
    // still deliver the notification.
    original.reset();
    ready = true;
    copy.notifyAll();
    lock.unlock();

    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
}

TEST(ConditionVarTest, NotifyAllWakesEveryWaiter)
{
    PlainLock lock;
    ConditionVar condition(lock);
    bool go = false; // guarded by lock
    std::atomic<int> waiting{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            ScopedLock scoped(lock);
            ++waiting;
            while (!go)
                condition.wait();
            ++returned;
        });
    }

    // Each waiter increments waiting while holding the lock and then goes to wait, so once all
    // three have counted and the lock is free, all three are asleep.
    ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
    ASSERT_TRUE(eventually([&] { return lock.tryLock(); }));
    go = true;
    // A single notify would wake only one of the three waiters, and the wait for returned == 3
    // would time out.
    condition.notifyAll();
    lock.unlock();

    ASSERT_TRUE(eventually([&] { return returned.load() == 3; }));
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_TRUE(lock.isUnlocked());
}

TEST(ConditionVarTest, EmptyPredicateThrowsAndLeavesTheHoldAlone)
{
    PlainLock lock;
    ConditionVar condition(lock);
    ScopedLock scoped(lock);
    // A default-built boost::function is empty, and calling it throws bad_function_call; the
    // checks after it require the single hold to be intact.
    EXPECT_THROW(condition.wait(boost::function<bool()>()), boost::bad_function_call);
    EXPECT_TRUE(lock.isLockedByCurrentThread());
    EXPECT_EQ(lock.holdCount(), 1u);
    EXPECT_FALSE(anotherThreadCanTake(lock));
}

} // namespace
