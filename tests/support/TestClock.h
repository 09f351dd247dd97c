// The program's clock under a test's control. While a TestClock lives, Foundation::Time::now (and so
// nowSinceEpoch, elapsedSince, the content cache's expiry and the time-bound queues) and the monotonic
// nanoseconds of the transfer timers stand still until the test advances them, and the delayed tasks
// the program posts (Dispatcher::postDelayed, CefPostDelayedTask) wait for the clock: they are posted to
// their threads when it is advanced past their time, or at once by runDelayedTasksNow. The stand-in's
// own housekeeping and the Qt pumps stay on real time. Off by default; one per test.
//
//   TestSupport::TestClock clock;
//   ...                                   // the code under test posts a retry in 3 s
//   clock.advance(boost::posix_time::seconds(3));
#pragma once

#include <cstddef>
#include <memory>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace TestSupport {

class TestClock {
public:
    // The clock starts at start (UTC), 2026-01-01 00:00:00 when not given.
    TestClock();
    explicit TestClock(const boost::posix_time::ptime& start);
    // Restores the system's clocks; tasks still waiting are dropped.
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    boost::posix_time::ptime now() const;
    // Moves the time on and posts, in the order of their time, the tasks due by then.
    void advance(const boost::posix_time::time_duration& by);
    // Posts every waiting task now, in the order of their time, without moving the clock.
    void runDelayedTasksNow();
    std::size_t waitingTasks() const;

    class Source;

private:
    std::shared_ptr<Source> m_source;
};

} // namespace TestSupport
