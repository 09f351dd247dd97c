// Time on the UTC clock. Nothing here throws: text that does not read gives not-a-date-time.
// Counts of seconds are 64-bit throughout, so times after 2038 keep their value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "native/Util/StringImpl.h"

namespace Foundation {
namespace Time {

// Where the program's time comes from: the system's clocks unless a test installs a clock of its own,
// which then also holds the program's delayed tasks until their time has come on it.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual boost::posix_time::ptime now() = 0;
    virtual std::int64_t monotonicNanoseconds() = 0;
    // Calls post once delayMicroseconds have passed on this clock.
    virtual void postDelayed(std::function<void()> post, std::int64_t delayMicroseconds) = 0;
};

// An empty source restores the system's clocks.
void setTimeSource(std::shared_ptr<TimeSource> source);
std::shared_ptr<TimeSource> timeSource();

boost::posix_time::ptime now();
// A monotonic count of nanoseconds, for measuring durations.
std::int64_t monotonicNanoseconds();

// ISO extended date-time text ("2015-03-04T05:06:07.250Z"); not-a-date-time when empty or unreadable.
boost::posix_time::ptime parseTime(const std::string& text);

// Seconds from 1970 to the parsed time; 0 when the text does not read.
std::int64_t toEpochSeconds(const std::string& text);

std::int64_t nowSinceEpoch(); // seconds
std::int64_t elapsedSinceEpoch(); // milliseconds
std::int64_t elapsedSince(const boost::posix_time::ptime& time); // milliseconds, negative for the future

std::string toIsoString(const boost::posix_time::ptime& time);
std::string epochToIsoString(std::int64_t secondsSinceEpoch);
std::string yearToIsoString(int year);

std::string formatTime(const boost::posix_time::ptime& time, const std::string& pattern);
StringImpl formatTimeWide(const boost::posix_time::ptime& time, const StringImpl& pattern);

} // namespace Time
} // namespace Foundation
