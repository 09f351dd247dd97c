/*
 * Wraps a signals2 signal in a reference-counted framework task. create connects the caller's slot
 * through the holder, and postDelayed also posts the task. Execute fires the signal and, with a
 * non-zero interval, posts the same object again.
 */
#include "native/Util/SignalTask.h"

#include "native/Util/Logging.h"

namespace Kelvra {

SignalTask::SignalTask(int threadId, const std::string& name, std::int64_t repeatMs)
    : m_threadId(threadId)
    , m_name(name.empty() ? "Anonymous" : name)
    , m_repeatMs(repeatMs)
{
}

CefRefPtr<SignalTask> SignalTask::create(boost::signals2::scoped_connection& holder, int threadId,
    const Signal::slot_type& slot, std::int64_t repeatMs, const std::string& name)
{
    CefRefPtr<SignalTask> task = new SignalTask(threadId, name, repeatMs);
    task->connect(slot, holder);
    return task;
}

CefRefPtr<SignalTask> SignalTask::postDelayed(int threadId, const Signal::slot_type& slot, std::int64_t delayMs,
    boost::signals2::scoped_connection& holder, const std::string& name)
{
    CefRefPtr<SignalTask> task = create(holder, threadId, slot, delayMs, name);
    if (!CefPostDelayedTask(static_cast<CefThreadId>(threadId), task.get(), delayMs))
        return nullptr;
    return task;
}

void SignalTask::connect(const Signal::slot_type& slot, boost::signals2::scoped_connection& holder)
{
    holder = m_signal.connect(slot, boost::signals2::at_back);
}

void SignalTask::Execute()
{
    KELVRA_LOG(Logging::INFO, "SignalTask", "Execute") << "Task = " << m_name;
    m_signal();
    // Any non-zero interval reposts, a negative one included. The result of the repost is not
    // checked, so a refused post ends the cycle.
    if (m_repeatMs != 0)
        CefPostDelayedTask(static_cast<CefThreadId>(m_threadId), this, m_repeatMs);
}

} // namespace Kelvra
