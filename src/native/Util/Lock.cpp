/*
 * ConditionVar waits directly on the mutex of the BaseLock it was built with, and the caller must
 * hold that lock. Around each wait the lock's owner and hold-count bookkeeping is released and
 * then restored, so isLockedByCurrentThread is false for the waiter while it sleeps.
 */
#include "native/Util/Lock.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>

#include "platform/win/WinThread.h"

namespace Foundation {
namespace details {

std::uint32_t currentThreadId()
{
    return GetCurrentThreadId();
}

struct ConditionVarImpl {
    explicit ConditionVarImpl(BaseLock<boost::mutex>& l)
        : lock(&l)
    {
    }
    boost::condition_variable_any condition;
    BaseLock<boost::mutex>* lock;
};

} // namespace details

ConditionVar::ConditionVar(details::BaseLock<boost::mutex>& lock)
    : m_impl(boost::make_shared<details::ConditionVarImpl>(lock))
{
}

void ConditionVar::wait()
{
    details::BaseLock<boost::mutex>& lock = *m_impl->lock;
    lock.noteRelease();
    m_impl->condition.wait(lock.mutex());
    lock.noteHold();
}

void ConditionVar::wait(const boost::function<bool()>& predicate)
{
    // The check comes before the bookkeeping is touched, so the throw leaves the lock's record
    // intact.
    if (predicate.empty())
        throw boost::bad_function_call();
    details::BaseLock<boost::mutex>& lock = *m_impl->lock;
    lock.noteRelease();
    // The predicate runs with the mutex held, and the loop absorbs spurious wake-ups.
    while (!predicate())
        m_impl->condition.wait(lock.mutex());
    lock.noteHold();
}

void ConditionVar::notify()
{
    m_impl->condition.notify_one();
}

void ConditionVar::notifyAll()
{
    m_impl->condition.notify_all();
}

} // namespace Foundation
