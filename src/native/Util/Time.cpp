/*
 * Keeps UTC time for the program through a replaceable clock source and converts between boost
 * posix_time values, text and epoch counts. now and monotonicNanoseconds ask the installed
 * TimeSource first, read atomically so that setTimeSource may run while other threads read the
 * clock. Parsing and formatting go through locale facets, which are cached where the same one is
 * reused.
 */
#include "native/Util/Time.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <locale>
#include <sstream>

#include "native/Util/Strings.h"

namespace Foundation {
namespace Time {

namespace pt = boost::posix_time;

namespace {

const pt::ptime& epoch()
{
    // A function-local static is built on first use, so it is ready even for callers in other
    // static initializers.
    static const pt::ptime value(boost::gregorian::date(1970, 1, 1));
    return value;
}

std::locale localeWithFacet(const std::string& pattern)
{
    // The locale owns the facet and deletes it.
    return std::locale(std::locale::classic(), new pt::time_facet(pattern.c_str()));
}

std::string formatWith(const std::locale& locale, const pt::ptime& time)
{
    std::ostringstream stream;
    stream.imbue(locale);
    stream << time;
    return stream.str();
}

std::string twoDigits(long value)
{
    std::string text = std::to_string(value);
    // Pads a single digit to two: 5 becomes "05".
    return text.size() < 2 ? "0" + text : text;
}

} // namespace

namespace {

// Read and written only through std::atomic_load and std::atomic_store.
std::shared_ptr<TimeSource> g_source;

} // namespace

void setTimeSource(std::shared_ptr<TimeSource> source)
{
    std::atomic_store(&g_source, std::move(source));
}

std::shared_ptr<TimeSource> timeSource()
{
    return std::atomic_load(&g_source);
}

pt::ptime now()
{
    if (const std::shared_ptr<TimeSource> source = timeSource())
        return source->now();
    return pt::microsec_clock::universal_time();
}

std::int64_t monotonicNanoseconds()
{
    if (const std::shared_ptr<TimeSource> source = timeSource())
        return source->monotonicNanoseconds();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pt::ptime parseTime(const std::string& text)
{
    if (text.empty())
        return pt::ptime(pt::not_a_date_time);
    try {
        // Built once: the facet's parse tables cost far more than a parse, and a locale is immutable.
        static const std::locale inputLocale(std::locale::classic(), new pt::time_input_facet("%Y-%m-%d %H:%M:%S%F%Q"));
        std::istringstream stream(text);
        stream.imbue(inputLocale);
        pt::ptime time(pt::not_a_date_time);
        stream >> time;
        // A parse failure, like an empty text or an exception, gives not-a-date-time.
        if (stream.fail())
            return pt::ptime(pt::not_a_date_time);
        return time;
    } catch (...) {
        return pt::ptime(pt::not_a_date_time);
    }
}

std::int64_t toEpochSeconds(const std::string& text)
{
    const pt::ptime time = parseTime(text);
    if (time.is_special())
        return 0;
    // Integer division truncates toward zero, so a time 1.5 s before 1970 gives -1.
    return (time - epoch()).total_microseconds() / 1000000;
}

std::int64_t nowSinceEpoch()
{
    return (now() - epoch()).total_microseconds() / 1000000;
}

std::int64_t elapsedSinceEpoch()
{
    return elapsedSince(epoch());
}

std::int64_t elapsedSince(const pt::ptime& time)
{
    // Now minus time in whole milliseconds: a time 2.5 s ago gives 2500.
    return (now() - time).total_microseconds() / 1000;
}

std::string toIsoString(const pt::ptime& time)
{
    // Special values keep boost's own text with "Z" appended, e.g. "not-a-date-timeZ".
    if (time.is_special())
        return pt::to_simple_string(time) + "Z";
    const boost::gregorian::date day = time.date();
    const pt::time_duration clock = time.time_of_day();
    std::ostringstream text;
    text << boost::gregorian::to_iso_extended_string(day) << 'T' << twoDigits(clock.hours()) << ':'
         << twoDigits(clock.minutes()) << ':' << twoDigits(clock.seconds());
    // The fraction is padded to six digits (250000 gives ".250000", 5 gives ".000005"); a zero
    // fraction is left out.
    if (const auto fraction = clock.fractional_seconds()) {
        std::string digits = std::to_string(fraction);
        text << '.' << std::string(6 - digits.size(), '0') << digits;
    }
    text << 'Z';
    return text.str();
}

std::string epochToIsoString(std::int64_t secondsSinceEpoch)
{
    try {
        // Seconds outside boost's date range throw, and the throw is turned into the
        // not-a-date-time text.
        return toIsoString(epoch() + pt::seconds(secondsSinceEpoch));
    } catch (...) {
        return toIsoString(pt::ptime(pt::not_a_date_time));
    }
}

std::string yearToIsoString(int year)
{
    return toUtf8(toWide(std::to_string(year)) + u"-01-01T00:00:01.000Z");
}

std::string formatTime(const pt::ptime& time, const std::string& pattern)
{
    return formatWith(localeWithFacet(pattern), time);
}

StringImpl formatTimeWide(const pt::ptime& time, const StringImpl& pattern)
{
    // Every log record comes through here with the same pattern: its facet is built once.
    static const StringImpl firstPattern = pattern;
    // The statics capture the first pattern ever passed. Any other pattern builds a fresh locale
    // and facet on every call.
    static const std::locale firstLocale = localeWithFacet(toUtf8(pattern));
    if (pattern == firstPattern)
        return toWide(formatWith(firstLocale, time));
    return toWide(formatTime(time, toUtf8(pattern)));
}

} // namespace Time
} // namespace Foundation
