#include "app/Metric.h"

#include <QString>

#include "app/App.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/Time.h"

Metric::Metric(const std::u16string& eventName)
    : m_eventName(eventName)
{
}

Metric::~Metric() = default;

void Metric::setStringValue(const std::u16string& key, const std::u16string& value)
{
    m_stringValues[key] = value;
}

void Metric::setIntValue(const std::u16string& key, std::int32_t value)
{
    m_intValues[key] = value;
}

CefRefPtr<CefDictionaryValue> Metric::toDictionary() const
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    for (const auto& entry : m_stringValues)
        dictionary->SetString(entry.first, entry.second);
    for (const auto& entry : m_intValues)
        dictionary->SetInt(entry.first, entry.second);
    addAppVersion(dictionary);
    return dictionary;
}

void Metric::addAppVersion(CefRefPtr<CefDictionaryValue> dictionary)
{
    dictionary->SetString("appVersion", Kelvra::programVersion);
}

// The time is the time of sending, in whole seconds, its low 32 bits.
void Metric::send() const
{
    CefRefPtr<CefDictionaryValue> dictionary = toDictionary();
    const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(Foundation::Time::nowSinceEpoch()));
    if (Kelvra::App* app = Kelvra::App::instance())
        app->reportMetric(CefString(m_eventName), time, dictionary);
}

OpsClientCrashMetric::OpsClientCrashMetric(const std::u16string& errorMessage)
    : Metric(u"opsClientCrashException")
{
    setStringValue(u"errorMessage", errorMessage);
    const std::string hardware
        = Orvane::SystemInfo::getOSType() + "." + Orvane::SystemInfo::getOSVersion() + "." + Orvane::SystemInfo::getCPUType();
    setStringValue(u"hardwareVersion", QString::fromStdString(hardware).toStdU16String());
}
