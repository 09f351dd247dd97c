/*
 * Buffers events pushed by a subscription's forwarder and delivers them to the subscriber's slot
 * as tasks on the queue's numbered thread. LengthBoundQueue posts each event separately once
 * enough have gathered. TimeBoundQueue gathers events over a window and posts them as one batch.
 * Every task holds a shared_ptr to its queue and ends in invoke, which runs the current callback;
 * detachCallback swaps that callback for a trace logger.
 */
#include "native/Util/Event/Queue.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Time.h"

namespace Kelvra {
namespace Event {

namespace {

// The program's UTC time in whole seconds: windows are judged on second boundaries.
boost::posix_time::ptime utcSecond()
{
    const boost::posix_time::ptime now = Foundation::Time::now();
    // 12:00:03.900 becomes 12:00:03, so the elapsed times compared below are whole seconds.
    return boost::posix_time::ptime(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
}

} // namespace

Queue::Queue(Slot callback, int threadId)
    : m_callback(std::move(callback))
    , m_threadId(threadId)
{
}

void Queue::invoke(const Arguments& arguments)
{
    std::lock_guard<std::recursive_mutex> running(m_invokeMutex);
    // The callback is copied under m_lock and called without it, so a push from inside the
    // callback is not blocked. m_invokeMutex is recursive, so a callback that detaches its own
    // queue does not deadlock.
    Slot callback = [this] {
        Foundation::details::ScopedLock guard(m_lock);
        return m_callback;
    }();
    try {
        // Keeps the tracked objects alive for the call; throws expired_slot when one is gone.
        const auto tracked = callback.lock();
        if (callback.slot_function().empty())
            throw boost::bad_function_call();
        callback.slot_function()(arguments);
    } catch (const boost::signals2::expired_slot&) {
        // The subscriber is gone: nothing to deliver.
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, "EVENT_QUEUE", "eventCallbackFailed").field("what", QString(error.what()));
    } catch (...) {
        KELVRA_LOG(Logging::ERROR, "EVENT_QUEUE", "eventCallbackFailed");
    }
}

void Queue::detachCallback()
{
    // Taking m_invokeMutex first waits for an invoke running on another thread; after this
    // returns, the subscriber's slot is not called again.
    std::lock_guard<std::recursive_mutex> running(m_invokeMutex);
    Foundation::details::ScopedLock guard(m_lock);
    m_callback = Slot([this](const Arguments&) { deleteCallback(); });
}

void Queue::deleteCallback()
{
    Logging::LogRecord record(0);
    record.setLevel(Logging::TRACE)
        .setCategory("EVENT_QUEUE")
        .setLine(39)
        .addField("function", QStringLiteral("Kelvra::Event::Queue::deleteCallback"));
    Logging::instance().write(record);
}

// ---- LengthBoundQueue

LengthBoundQueue::LengthBoundQueue(Slot callback, int threadId, int maxLength)
    : Queue(std::move(callback), threadId)
    , m_maxLength(maxLength)
{
}

void LengthBoundQueue::push(const Arguments& arguments)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_events.push_back(arguments);
    // With a bound of 3, the third push posts all three events, each as its own task.
    if (static_cast<int>(m_events.size()) >= m_maxLength)
        flush();
}

void LengthBoundQueue::flush()
{
    Foundation::details::ScopedLock guard(m_lock);
    const boost::shared_ptr<LengthBoundQueue> self = shared_from_this();
    for (const Arguments& event : m_events)
        Dispatcher::post(threadId(), Task([self, event] { self->invoke(event); }));
    m_events.clear();
}

// ---- TimeBoundQueue

TimeBoundQueue::TimeBoundQueue(Slot callback, int threadId, int windowMs)
    : Queue(std::move(callback), threadId)
    , m_lastFlush(utcSecond())
    , m_windowMs(windowMs)
{
}

void TimeBoundQueue::push(const Arguments& arguments)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_events.push_back(arguments);
    // While a flush is scheduled, pushes only add to the batch.
    if (m_flushPending)
        return;
    // Example with windowMs 500 and the last flush at 10:00:00. A push at 10:00:00.700 rounds to
    // 10:00:00, so elapsed is 0 and a flush is scheduled 500 ms later. A push at 10:00:01.200 sees
    // 1 s and flushes at once.
    const boost::posix_time::time_duration elapsed = utcSecond() - m_lastFlush;
    if (elapsed >= boost::posix_time::milliseconds(m_windowMs)) {
        onTimer();
        return;
    }
    const std::int64_t remainingMs = m_windowMs - elapsed.total_milliseconds();
    const boost::shared_ptr<TimeBoundQueue> self = shared_from_this();
    Dispatcher::postDelayed(
        threadId(), Task([self] { self->onTimer(); }), boost::posix_time::microseconds(remainingMs * 1000));
    m_flushPending = true;
}

void TimeBoundQueue::onTimer()
{
    Foundation::details::ScopedLock guard(m_lock);
    flush();
    m_lastFlush = utcSecond();
    m_flushPending = false;
}

void TimeBoundQueue::flush()
{
    Foundation::details::ScopedLock guard(m_lock);
    const boost::shared_ptr<TimeBoundQueue> self = shared_from_this();
    const std::vector<Arguments> batch = m_events;
    // The batch is copied before clearing, so one task delivers all collected events in a single
    // call, wrapped as one boost::any argument.
    Dispatcher::post(threadId(), Task([self, batch] { self->invoke(Arguments{boost::any(batch)}); }));
    m_events.clear();
}

} // namespace Event
} // namespace Kelvra
