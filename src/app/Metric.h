// Metric events: small named records of what just happened, sent to the program's client-action
// queue through the application object with the time of sending.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/cef/CefValues.h"

class Metric {
public:
    explicit Metric(const std::u16string& eventName);
    virtual ~Metric();

    void setStringValue(const std::u16string& key, const std::u16string& value);
    void setIntValue(const std::u16string& key, std::int32_t value);
    // The string attributes, then the integer ones (an integer wins on a shared key), then "appVersion".
    CefRefPtr<CefDictionaryValue> toDictionary() const;
    static void addAppVersion(CefRefPtr<CefDictionaryValue> dictionary);
    void send() const;

    const std::u16string& eventName() const { return m_eventName; }

private:
    std::u16string m_eventName;
    std::map<std::u16string, std::u16string> m_stringValues;
    std::map<std::u16string, std::int32_t> m_intValues;
};

// A render process ended abnormally; the message names how.
class OpsClientCrashMetric : public Metric {
public:
    explicit OpsClientCrashMetric(const std::u16string& errorMessage);
};
