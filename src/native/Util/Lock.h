// Locks that know their holder, and the condition variable used with a plain lock.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace Foundation {
namespace details {

class ILock {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool tryLock() = 0;
    virtual bool isLockedByCurrentThread() = 0;
    virtual bool isUnlocked() = 0;

protected:
    ~ILock() = default;
};

std::uint32_t currentThreadId();

template <typename M> class BaseLock : public ILock, private boost::noncopyable {
public:
    BaseLock() = default;

    void lock() override
    {
        m_mutex.lock();
        noteHold();
    }

    void unlock() override
    {
        noteRelease();
        m_mutex.unlock();
    }

    bool tryLock() override
    {
        if (!m_mutex.try_lock())
            return false;
        noteHold();
        return true;
    }

    bool isLockedByCurrentThread() override { return m_owner.load() == currentThreadId(); }
    bool isUnlocked() override { return m_owner.load() == 0; }

    std::uint32_t holdCount() const { return m_holdCount.load(); }
    M& mutex() { return m_mutex; }

    // Bookkeeping of one hold; the condition variable gives it up and takes it back around a wait.
    void noteHold()
    {
        m_owner.exchange(currentThreadId());
        ++m_holdCount;
    }

    void noteRelease()
    {
        if (--m_holdCount == 0)
            m_owner.exchange(0);
    }

private:
    M m_mutex;
    std::atomic<std::uint32_t> m_owner{0};
    std::atomic<std::uint32_t> m_holdCount{0};
};

class ScopedLock : private boost::noncopyable {
public:
    explicit ScopedLock(ILock& lock)
        : m_lock(lock)
    {
        m_lock.lock();
    }
    ~ScopedLock() { m_lock.unlock(); }

private:
    ILock& m_lock;
};

struct ConditionVarImpl;

} // namespace details

// Copies share one condition variable. Waiters hold the plain lock it was made with.
class ConditionVar {
public:
    explicit ConditionVar(details::BaseLock<boost::mutex>& lock);

    void wait();
    void wait(const boost::function<bool()>& predicate);
    void notify();
    void notifyAll();

private:
    boost::shared_ptr<details::ConditionVarImpl> m_impl;
};

} // namespace Foundation
