#include "support/TestClock.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "native/Util/Time.h"
#include "platform/cef/CefTask.h"

namespace TestSupport {

namespace pt = boost::posix_time;

class TestClock::Source : public Foundation::Time::TimeSource {
public:
    explicit Source(const pt::ptime& start)
        : m_start(start)
    {
    }

    pt::ptime now() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_start + pt::microseconds(m_elapsedMicroseconds);
    }

    std::int64_t monotonicNanoseconds() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_elapsedMicroseconds * 1000;
    }

    void postDelayed(std::function<void()> post, std::int64_t delayMicroseconds) override
    {
        if (delayMicroseconds <= 0) {
            post();
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Equal times keep the order of posting.
        m_waiting.emplace(m_elapsedMicroseconds + delayMicroseconds, std::move(post));
    }

    void advance(std::int64_t microseconds)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_elapsedMicroseconds += microseconds;
            const auto end = m_waiting.upper_bound(m_elapsedMicroseconds);
            for (auto entry = m_waiting.begin(); entry != end; ++entry)
                due.push_back(std::move(entry->second));
            m_waiting.erase(m_waiting.begin(), end);
        }
        for (const auto& post : due)
            post();
    }

    void runAll()
    {
        std::multimap<std::int64_t, std::function<void()>> waiting;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            waiting.swap(m_waiting);
        }
        for (const auto& entry : waiting)
            entry.second();
    }

    std::size_t waitingTasks() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_waiting.size();
    }

private:
    mutable std::mutex m_lock;
    const pt::ptime m_start;
    std::int64_t m_elapsedMicroseconds = 0;
    std::multimap<std::int64_t, std::function<void()>> m_waiting;
};

TestClock::TestClock()
    : TestClock(pt::ptime(boost::gregorian::date(2026, 1, 1)))
{
}

TestClock::TestClock(const pt::ptime& start)
    : m_source(std::make_shared<Source>(start))
{
    Foundation::Time::setTimeSource(m_source);
    const std::weak_ptr<Source> source = m_source;
    CefStandIn::setDelayedTaskHandler([source](CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs) {
        const std::shared_ptr<Source> clock = source.lock();
        if (!clock)
            return CefStandIn::postDelayedTaskOnRealTime(threadId, task, delayMs);
        clock->postDelayed([threadId, task] { CefPostTask(threadId, task); }, delayMs * 1000);
        return true;
    });
}

TestClock::~TestClock()
{
    CefStandIn::setDelayedTaskHandler(nullptr);
    Foundation::Time::setTimeSource(nullptr);
}

pt::ptime TestClock::now() const
{
    return m_source->now();
}

void TestClock::advance(const pt::time_duration& by)
{
    m_source->advance(by.total_microseconds());
}

void TestClock::runDelayedTasksNow()
{
    m_source->runAll();
}

std::size_t TestClock::waitingTasks() const
{
    return m_source->waitingTasks();
}

} // namespace TestSupport
