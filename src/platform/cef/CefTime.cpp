/*
 * Converts between the broken-down UTC fields of cef_time_t and seconds since 1970, as whole
 * seconds through timegm and gmtime_r, and as doubles whose fraction carries milliseconds. The
 * double forms build on the time_t forms, so they inherit their null checks and zero-on-failure
 * answers.
 */
#include "platform/cef/CefTime.h"

#include <cmath>

int cef_time_to_timet(const cef_time_t* cefTime, std::time_t* time)
{
    if (!cefTime || !time)
        return 0;
    std::tm parts{};
    parts.tm_year = cefTime->year - 1900;
    parts.tm_mon = cefTime->month - 1;
    parts.tm_mday = cefTime->day_of_month;
    parts.tm_hour = cefTime->hour;
    parts.tm_min = cefTime->minute;
    parts.tm_sec = cefTime->second;
    *time = timegm(&parts);
    return 1;
}

int cef_time_from_timet(std::time_t time, cef_time_t* cefTime)
{
    if (!cefTime)
        return 0;
    std::tm parts{};
    if (!gmtime_r(&time, &parts))
        return 0;
    cefTime->year = parts.tm_year + 1900;
    cefTime->month = parts.tm_mon + 1;
    cefTime->day_of_week = parts.tm_wday;
    cefTime->day_of_month = parts.tm_mday;
    cefTime->hour = parts.tm_hour;
    cefTime->minute = parts.tm_min;
    cefTime->second = parts.tm_sec;
    cefTime->millisecond = 0;
    return 1;
}

int cef_time_to_doublet(const cef_time_t* cefTime, double* time)
{
    std::time_t seconds = 0;
    if (!time || !cef_time_to_timet(cefTime, &seconds))
        return 0;
    *time = static_cast<double>(seconds) + cefTime->millisecond / 1000.0;
    return 1;
}

int cef_time_from_doublet(double time, cef_time_t* cefTime)
{
    const double seconds = std::floor(time);
    if (!cef_time_from_timet(static_cast<std::time_t>(seconds), cefTime))
        return 0;
    // Rounding can reach 1000, e.g. 10.9996 gives floor 10 and 999.6 ms rounding to 1000; the
    // second is then bumped to 11, which also resets millisecond to 0.
    cefTime->millisecond = static_cast<int>(std::lround((time - seconds) * 1000.0));
    if (cefTime->millisecond >= 1000)
        return cef_time_from_timet(static_cast<std::time_t>(seconds) + 1, cefTime);
    return 1;
}
