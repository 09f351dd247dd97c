// A framework task that fires a signal on its thread each time it runs and, with a repeat interval,
// posts itself again. Listeners leave by dropping their scoped connections.
#pragma once

#include <cstdint>
#include <string>

#include <boost/signals2/signal.hpp>

#include "platform/cef/CefTask.h"

namespace Kelvra {

class SignalTask : public CefTask {
public:
    using Signal = boost::signals2::signal<void()>;

    SignalTask(int threadId, const std::string& name, std::int64_t repeatMs);

    // Not posted.
    static CefRefPtr<SignalTask> create(boost::signals2::scoped_connection& holder, int threadId,
        const Signal::slot_type& slot, std::int64_t repeatMs, const std::string& name);
    // Posted with the delay, which is also its repeat interval; empty when the post was refused.
    static CefRefPtr<SignalTask> postDelayed(int threadId, const Signal::slot_type& slot, std::int64_t delayMs,
        boost::signals2::scoped_connection& holder, const std::string& name);

    // The holder's previous connection is dropped first.
    void connect(const Signal::slot_type& slot, boost::signals2::scoped_connection& holder);
    void Execute() override;

    const std::string& name() const { return m_name; }

private:
    int m_threadId;
    Signal m_signal;
    std::string m_name;
    std::int64_t m_repeatMs;
    IMPLEMENT_REFCOUNTING(SignalTask);
};

} // namespace Kelvra
