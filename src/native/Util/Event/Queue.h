// Event queues between the broker and one subscriber: they buffer published events and hand them to the
// subscriber's thread as tasks, so a publisher never runs subscriber code.
#pragma once

#include <mutex>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/signals2/signal.hpp>

#include "native/Util/Lock.h"

namespace Kelvra {
namespace Event {

using Arguments = std::vector<boost::any>;
using Signal = boost::signals2::signal<void(const Arguments&)>;
using Slot = Signal::slot_type;

// Created with boost::make_shared: every delivery task holds a reference to its queue.
class Queue {
public:
    virtual ~Queue() = default;

    virtual void push(const Arguments& arguments) = 0;
    // On the queue's thread: calls the subscriber unless one of its tracked objects has expired.
    virtual void invoke(const Arguments& arguments);
    virtual void flush() = 0;

    // From now on every delivery, also those already posted, reaches deleteCallback instead of the
    // subscriber; when this returns, the subscriber's callback is not running and never starts again.
    void detachCallback();
    void deleteCallback();

    int threadId() const { return m_threadId; }

protected:
    Queue(Slot callback, int threadId);

    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::vector<Arguments> m_events;

private:
    Slot m_callback;
    int m_threadId;
    // Held while the subscriber runs, so that a detach from another thread waits for it.
    std::recursive_mutex m_invokeMutex;
};

// Hands over as soon as the buffer holds maxLength events, each event as a task of its own, in order.
class LengthBoundQueue : public Queue, public boost::enable_shared_from_this<LengthBoundQueue> {
public:
    LengthBoundQueue(Slot callback, int threadId, int maxLength);

    void push(const Arguments& arguments) override;
    void flush() override;

private:
    int m_maxLength;
};

// Gathers the events of a time window, judged on whole-second boundaries, and hands them over as one
// batch: the callback gets one argument holding a std::vector<Arguments>, oldest first.
class TimeBoundQueue : public Queue, public boost::enable_shared_from_this<TimeBoundQueue> {
public:
    // Throws std::runtime_error when the UTC clock cannot be read.
    TimeBoundQueue(Slot callback, int threadId, int windowMs);

    void push(const Arguments& arguments) override;
    void flush() override;
    void onTimer();

private:
    boost::posix_time::ptime m_lastFlush;
    int m_windowMs;
    bool m_flushPending = false;
};

} // namespace Event
} // namespace Kelvra
