/*
 * Builds metric events as two maps of named attributes, strings and 32-bit integers, filled by
 * each subclass constructor and turned into a CEF dictionary only when sent. A subclass picks the
 * event name through the Metric constructor and sets its attributes with setStringValue and
 * setIntValue, at times through the two helpers in the anonymous namespace. Setting a key twice
 * keeps the last value. send builds the dictionary, stamps it with the time and hands it to the
 * application object, so an object can be filled freely before that call.
 */
#include "app/Metric.h"

#include <QString>

#include <array>
#include <sstream>

#include "app/App.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/Strings.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/Time.h"

namespace {

// What the download events share: the track, its catalog id, the connection and, when known, the address.
void setDownloadValues(Metric& metric, const std::u16string& cdObjectId, const std::u16string& catalogId,
    const std::u16string& specificEventVersion, const std::u16string& url)
{
    metric.setStringValue(u"cdObjectId", cdObjectId);
    metric.setStringValue(u"specificEventVersion", specificEventVersion);
    // The base version is "1" for every download event; only specificEventVersion differs, "3" for
    // a finished download and "2" for the other two.
    metric.setStringValue(u"baseEventVersion", u"1");
    metric.setStringValue(u"pexo", catalogId);
    metric.setStringValue(u"source", u"wifi");
    if (!url.empty())
        metric.setStringValue(u"url", url);
}

// The counts and durations of an upload session, in the order the constructors take them.
void setUploadSessionValues(Metric& metric, const std::array<std::int32_t, 12>& values)
{
    // Index i of keys names values[i]. Both upload constructors pass their twelve arguments in
    // this order, so adding or moving a key means changing both braced lists as well.
    static const std::array<const char16_t*, 12> keys{u"uploadedPercentage", u"importedPercentage",
        u"matchAttemptedTrackCount", u"matchedTrackCount", u"notMatchedTrackCount", u"matchImportedTrackCount",
        u"matchErroredTrackCount", u"matchDurationSeconds", u"uploadDurationSeconds", u"importDurationSeconds",
        u"durationSeconds", u"trackCount"};
    for (std::size_t index = 0; index < keys.size(); ++index)
        metric.setIntValue(keys[index], values[index]);
}

} // namespace

Metric::Metric(const std::u16string& eventName)
    : m_eventName(eventName)
{
}

Metric::~Metric() = default;

void Metric::setStringValue(const std::u16string& key, const std::u16string& value)
{
    // operator[] inserts or overwrites, so the last value set for a key wins; the map keeps keys
    // sorted.
    m_stringValues[key] = value;
}

void Metric::setIntValue(const std::u16string& key, std::int32_t value)
{
    m_intValues[key] = value;
}

CefRefPtr<CefDictionaryValue> Metric::toDictionary() const
{
    // Built fresh on each call, so values set after one send show up in the next.
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    for (const auto& entry : m_stringValues)
        dictionary->SetString(entry.first, entry.second);
    for (const auto& entry : m_intValues)
        dictionary->SetInt(entry.first, entry.second);
    // Added last, so it replaces any string or integer attribute a subclass named "appVersion".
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
    // Going through uint32 keeps the low 32 bits and then reads them as signed, so a count of 2^31
    // seconds or more comes out negative, e.g. 2147483648 becomes -2147483648.
    const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(Foundation::Time::nowSinceEpoch()));
    // Without an application instance the event is dropped with no report, though the dictionary
    // has already been built.
    if (Kelvra::App* app = Kelvra::App::instance())
        app->reportMetric(CefString(m_eventName), time, dictionary);
}

OpsClientCrashMetric::OpsClientCrashMetric(const std::u16string& errorMessage)
    : Metric(u"opsClientCrashException")
{
    setStringValue(u"errorMessage", errorMessage);
    // Joined with dots as OS type, OS version, CPU type, e.g. type "Windows", version "10" and CPU
    // "x64" give "Windows.10.x64".
    const std::string hardware
        = Orvane::SystemInfo::getOSType() + "." + Orvane::SystemInfo::getOSVersion() + "." + Orvane::SystemInfo::getCPUType();
    // QString::fromStdString reads the std::string as UTF-8 before it is turned into UTF-16.
    setStringValue(u"hardwareVersion", QString::fromStdString(hardware).toStdU16String());
}

SyncCompleted::SyncCompleted(const std::u16string& eventName, std::int32_t durationMillis, std::int32_t source,
    std::int32_t scanCount, std::int32_t trackCount, std::int32_t albumCount)
    : Metric(eventName)
{
    setStringValue(u"source", source == 1 ? u"local" : u"cloud");
    setIntValue(u"durationMillis", durationMillis);
    setIntValue(u"scanCount", scanCount);
    setIntValue(u"trackCount", trackCount);
    setIntValue(u"albumCount", albumCount);
}

InitialSyncCompleted::InitialSyncCompleted(std::int32_t durationMillis, std::int32_t source, std::int32_t scanCount,
    std::int32_t trackCount, std::int32_t albumCount)
    : SyncCompleted(u"initialSyncCompleted", durationMillis, source, scanCount, trackCount, albumCount)
{
}

IncrementalSyncCompleted::IncrementalSyncCompleted(std::int32_t durationMillis, std::int32_t source,
    std::int32_t scanCount, std::int32_t trackCount, std::int32_t albumCount)
    : SyncCompleted(u"incrementalSyncCompleted", durationMillis, source, scanCount, trackCount, albumCount)
{
}

FlexEventMetric::FlexEventMetric(const std::u16string& flexEventName)
    : Metric(u"flexEvent")
{
    setStringValue(u"flexEventName", flexEventName);
}

bool FlexEventMetric::setFlexNums(const std::vector<std::int32_t>& numbers)
{
    static const std::array<const char16_t*, 4> keys{u"flexNum1", u"flexNum2", u"flexNum3", u"flexNum4"};
    // The size is checked before any key is set, so a rejected list leaves any earlier flexNum
    // values as they were.
    if (numbers.size() > keys.size())
        return false;
    // Fewer than four numbers leave the later keys unset rather than zero; HelperTrackDownload,
    // for one, sets only "flexNum1".
    for (std::size_t index = 0; index < numbers.size(); ++index)
        setIntValue(keys[index], numbers[index]);
    return true;
}

SyncMatchComplete::SyncMatchComplete(std::int32_t first, std::int32_t second, std::int32_t third, std::int32_t fourth)
    : FlexEventMetric(u"syncMatchComplete")
{
    // Four numbers never exceed the four keys, so setFlexNums cannot return false here and its
    // result goes unchecked; the same holds for the one- and two-number events below.
    setFlexNums({first, second, third, fourth});
}

HelperTrackDownload::HelperTrackDownload(std::int32_t number)
    : FlexEventMetric(u"helperTrackDownload")
{
    setFlexNums({number});
}

LocalPlaylistImport::LocalPlaylistImport(std::int32_t first, std::int32_t second)
    : FlexEventMetric(u"localPlaylistImport")
{
    setFlexNums({first, second});
}

ConnectionResetUploadBPS::ConnectionResetUploadBPS(std::int32_t number)
    : FlexEventMetric(u"ConnectionResetUploadBPS")
{
    setFlexNums({number});
}

TrackDownloaded::TrackDownloaded(
    const std::u16string& cdObjectId, const std::u16string& catalogId, const std::u16string& url)
    : Metric(u"trackDownloaded")
{
    setDownloadValues(*this, cdObjectId, catalogId, u"3", url);
    setStringValue(u"downloadSource", u"kelvra");
    setStringValue(u"contentSubscriptionMode", u"NONE");
}

DownloadInitiated::DownloadInitiated(
    const std::u16string& cdObjectId, const std::u16string& catalogId, const std::u16string& url)
    : Metric(u"downloadInitiated")
{
    setDownloadValues(*this, cdObjectId, catalogId, u"2", url);
}

DownloadTerminated::DownloadTerminated(const std::u16string& cdObjectId, const std::u16string& catalogId,
    bool endedInError, std::int32_t durationSeconds, std::int32_t transferSpeedBPS, const std::u16string& errorMessage,
    std::int32_t retryCount, const std::u16string& url)
    : Metric(u"downloadTerminated")
{
    setDownloadValues(*this, cdObjectId, catalogId, u"2", url);
    setStringValue(u"terminationReason", endedInError ? u"error" : u"trackFinished");
    // trackCount is 1 for a finished download and 0 for one that ended in error, whatever the
    // other values are.
    setIntValue(u"trackCount", endedInError ? 0 : 1);
    setIntValue(u"durationSeconds", durationSeconds);
    setIntValue(u"transferSpeedBPS", transferSpeedBPS);
    setStringValue(u"errorMessage", errorMessage);
    setIntValue(u"retryCount", retryCount);
}

PageLoadedMetric::PageLoadedMetric(const std::u16string& platformName, const std::u16string& pageType,
    std::int32_t loadTimeMilliseconds, const std::u16string& url)
    : Metric(u"pageLoaded")
{
    setStringValue(u"platformName", platformName);
    setStringValue(u"pageType", pageType);
    // Decimal text through ostringstream, e.g. 1500 gives "1500" and -3 gives "-3", then widened
    // to UTF-16 by toWide.
    std::ostringstream loadTime;
    loadTime << loadTimeMilliseconds;
    setStringValue(u"loadTimeMilliseconds", Foundation::toWide(loadTime.str()));
    if (!url.empty())
        setStringValue(u"url", url);
}

UploadSessionStarted::UploadSessionStarted(std::int32_t trackCount)
    : Metric(u"uploadSessionStarted")
{
    setIntValue(u"trackCount", trackCount);
}

UploadSessionAborted::UploadSessionAborted(std::int32_t uploadedPercentage, std::int32_t importedPercentage,
    std::int32_t matchAttemptedTrackCount, std::int32_t matchedTrackCount, std::int32_t notMatchedTrackCount,
    std::int32_t matchImportedTrackCount, std::int32_t matchErroredTrackCount, std::int32_t matchDurationSeconds,
    std::int32_t uploadDurationSeconds, std::int32_t importDurationSeconds, std::int32_t durationSeconds,
    std::int32_t trackCount)
    : Metric(u"uploadSessionAborted")
{
    // The list order must match the key order in setUploadSessionValues; UploadSessionCompleted
    // passes the same list under its own event name.
    setUploadSessionValues(*this,
        {uploadedPercentage, importedPercentage, matchAttemptedTrackCount, matchedTrackCount, notMatchedTrackCount,
            matchImportedTrackCount, matchErroredTrackCount, matchDurationSeconds, uploadDurationSeconds,
            importDurationSeconds, durationSeconds, trackCount});
}

UploadSessionCompleted::UploadSessionCompleted(std::int32_t uploadedPercentage, std::int32_t importedPercentage,
    std::int32_t matchAttemptedTrackCount, std::int32_t matchedTrackCount, std::int32_t notMatchedTrackCount,
    std::int32_t matchImportedTrackCount, std::int32_t matchErroredTrackCount, std::int32_t matchDurationSeconds,
    std::int32_t uploadDurationSeconds, std::int32_t importDurationSeconds, std::int32_t durationSeconds,
    std::int32_t trackCount)
    : Metric(u"uploadSessionCompleted")
{
    setUploadSessionValues(*this,
        {uploadedPercentage, importedPercentage, matchAttemptedTrackCount, matchedTrackCount, notMatchedTrackCount,
            matchImportedTrackCount, matchErroredTrackCount, matchDurationSeconds, uploadDurationSeconds,
            importDurationSeconds, durationSeconds, trackCount});
}
