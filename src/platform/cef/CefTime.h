// Embedded-browser stand-in: calendar time in UTC as the framework passes it (dates of script values,
// cookie expiry), with conversions to and from seconds since 1970-01-01.
#pragma once

#include <ctime>

struct cef_time_t {
    int year = 0; // four digits
    int month = 0; // 1 to 12
    int day_of_week = 0; // 0 (Sunday) to 6
    int day_of_month = 0; // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0; // 0 to 60 (leap second)
    int millisecond = 0;
};

// Both answer 0 for a null pointer, 1 on success.
int cef_time_to_timet(const cef_time_t* cefTime, std::time_t* time);
int cef_time_from_timet(std::time_t time, cef_time_t* cefTime);
// Seconds with fractions, as script dates carry them.
int cef_time_to_doublet(const cef_time_t* cefTime, double* time);
int cef_time_from_doublet(double time, cef_time_t* cefTime);

class CefTime : public cef_time_t {
public:
    CefTime() = default;
    CefTime(const cef_time_t& value)
        : cef_time_t(value)
    {
    }
    explicit CefTime(std::time_t time) { SetTimeT(time); }

    void SetTimeT(std::time_t time) { cef_time_from_timet(time, this); }
    std::time_t GetTimeT() const
    {
        std::time_t time = 0;
        cef_time_to_timet(this, &time);
        return time;
    }
    void SetDoubleT(double time) { cef_time_from_doublet(time, this); }
    double GetDoubleT() const
    {
        double time = 0;
        cef_time_to_doublet(this, &time);
        return time;
    }
};
