/*
 * Checks the time helpers against fixed cases: parsing ISO-like text, converting to and from
 * 64-bit epoch seconds, rendering ISO text, formatting by pattern, and measuring elapsed time.
 * Each test builds expected times with the local helper `at` and compares them with what the
 * helpers return. Rejected input is checked through not_a_date_time.
 */
#include "native/Util/Time.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

namespace pt = boost::posix_time;
namespace Time = Foundation::Time;

// Builds a UTC ptime from its date and time parts plus a microsecond count. Micros default to 0,
// so whole-second cases compare exactly; at(2015, 3, 4, 5, 6, 7, 250000) is 05:06:07.25.
pt::ptime at(int y, int mo, int d, int h, int mi, int s, int micros = 0)
{
    return pt::ptime(boost::gregorian::date(y, mo, d), pt::time_duration(h, mi, s) + pt::microseconds(micros));
}

TEST(TimeTest, ParseTimeReadsIsoTextAndRejectsTheRest)
{
    // The trailing Z is optional, and a space or slashes are accepted as separators. The 2016 leap
    // day parses, but 2015-02-29, February 30 and month 13 are rejected, like empty or non-date
    // text.
    const std::pair<std::string, pt::ptime> cases[] = {
        {"2015-03-04T05:06:07.250Z", at(2015, 3, 4, 5, 6, 7, 250000)},
        {"2015-03-04 05:06:07", at(2015, 3, 4, 5, 6, 7)},
        {"2015/03/04T05:06:07", at(2015, 3, 4, 5, 6, 7)},
        {"2016-02-29T23:59:59Z", at(2016, 2, 29, 23, 59, 59)},
        {"2045-06-01T12:00:00Z", at(2045, 6, 1, 12, 0, 0)},
        {"", pt::ptime(pt::not_a_date_time)},
        {"yesterday", pt::ptime(pt::not_a_date_time)},
        {"2015-02-30T00:00:00Z", pt::ptime(pt::not_a_date_time)},
        {"2015-02-29T00:00:00Z", pt::ptime(pt::not_a_date_time)},
        {"2015-13-01T00:00:00Z", pt::ptime(pt::not_a_date_time)},
    };
    for (const auto& [text, expected] : cases) {
        const pt::ptime parsed = Time::parseTime(text);
        // A rejected case only requires the parse to be not_a_date_time; it is not compared by
        // equality.
        if (expected.is_not_a_date_time())
            EXPECT_TRUE(parsed.is_not_a_date_time()) << text;
        else
            EXPECT_EQ(parsed, expected) << text;
    }
}

TEST(TimeTest, EpochSecondsAreSixtyFourBitBothWays)
{
    // Each pair is checked in both directions. 2147483647 is the largest signed 32-bit count, so
    // the next second, and 4294967301 beyond the unsigned 32-bit range, need 64 bits; -1 shows
    // times before 1970 come out negative.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-02T00:00:00Z", 86400},
        {"2001-09-09T01:46:40Z", 1000000000},
        {"2038-01-19T03:14:07Z", 2147483647},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"2106-02-07T06:28:21Z", 4294967301},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(Time::toEpochSeconds(text), seconds) << text;
        EXPECT_EQ(Time::epochToIsoString(seconds), text) << seconds;
    }
    // Unparseable text yields 0, the same value as the epoch itself, so a result of 0 alone does
    // not reveal a failure.
    EXPECT_EQ(Time::toEpochSeconds("not a time"), 0);
}

TEST(TimeTest, IsoTextShowsMicrosecondsOnlyWhenPresent)
{
    // A fraction appears only when the microseconds are non-zero, and then always with six digits:
    // 42 micros renders as .000042.
    EXPECT_EQ(Time::toIsoString(at(2015, 3, 4, 5, 6, 7)), "2015-03-04T05:06:07Z");
    EXPECT_EQ(Time::toIsoString(at(2015, 3, 4, 5, 6, 7, 250000)), "2015-03-04T05:06:07.250000Z");
    EXPECT_EQ(Time::toIsoString(at(2015, 3, 4, 5, 6, 7, 42)), "2015-03-04T05:06:07.000042Z");
    // Special values print as boost's own name with the Z suffix still appended.
    EXPECT_EQ(Time::toIsoString(pt::ptime(pt::not_a_date_time)), "not-a-date-timeZ");
    EXPECT_EQ(Time::toIsoString(pt::ptime(pt::pos_infin)), "+infinityZ");
    EXPECT_EQ(Time::toIsoString(pt::ptime(pt::neg_infin)), "-infinityZ");
}

TEST(TimeTest, IsoTextRoundTripsThroughParse)
{
    // The cases cover 999999 micros, a leap day and the epoch, so the six-digit fraction and whole
    // seconds both survive the round trip.
    for (const pt::ptime& time :
        {at(1999, 12, 31, 23, 59, 59, 999999), at(2040, 2, 29, 0, 0, 0), at(1970, 1, 1, 0, 0, 0)})
        EXPECT_EQ(Time::parseTime(Time::toIsoString(time)), time) << Time::toIsoString(time);
}

TEST(TimeTest, YearToIsoString)
{
    // The year is written without zero padding, so 7 gives "7-..." and -5 keeps its sign; the time
    // is always one second past midnight with a three-digit fraction.
    EXPECT_EQ(Time::yearToIsoString(1999), "1999-01-01T00:00:01.000Z");
    EXPECT_EQ(Time::yearToIsoString(7), "7-01-01T00:00:01.000Z");
    EXPECT_EQ(Time::yearToIsoString(-5), "-5-01-01T00:00:01.000Z");
}

TEST(TimeTest, FormatTimeByPattern)
{
    const pt::ptime time = at(2015, 3, 4, 5, 6, 7);
    // %y is the two-digit year, so 2015 gives 15 and 2041 gives 41.
    EXPECT_EQ(Time::formatTime(time, "%y%m%d-%H%M%S"), "150304-050607");
    EXPECT_EQ(Time::formatTimeWide(time, u"%y%m%d:%H%M%S"), u"150304:050607");
    EXPECT_EQ(Time::formatTimeWide(at(2041, 12, 24, 23, 0, 1), u"%y%m%d:%H%M%S"), u"411224:230001");
    // A second pattern is honoured, not answered with the first one's facet.
    EXPECT_EQ(Time::formatTimeWide(time, u"%Y"), u"2015");
}

TEST(TimeTest, ElapsedCountsFromNow)
{
    // elapsedSince returns milliseconds and is negative for a time in the future. One second ahead
    // should give about -1000, with up to 100 ms allowed for the time that passes between the two
    // now calls.
    const std::int64_t ahead = Time::elapsedSince(Time::now() + pt::seconds(1));
    EXPECT_LE(ahead, -900);
    EXPECT_GE(ahead, -1000);
    // elapsedSinceEpoch counts milliseconds and nowSinceEpoch counts seconds, so dividing by 1000
    // should agree to within 2 seconds.
    EXPECT_NEAR(
        static_cast<double>(Time::elapsedSinceEpoch()) / 1000.0, static_cast<double>(Time::nowSinceEpoch()), 2.0);
    // Only a plausibility lower bound on the current epoch seconds.
    EXPECT_GT(Time::nowSinceEpoch(), 1700000000);
}

} // namespace
