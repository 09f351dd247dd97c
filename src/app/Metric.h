// Metric events: small named records of what just happened, sent to the program's client-action
// queue through the application object with the time of sending.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// The end of a sync of the library with the cloud or of a scan of local files.
class SyncCompleted : public Metric {
public:
    // source: 0 the cloud, 1 local files; any other value counts as the cloud.
    SyncCompleted(const std::u16string& eventName, std::int32_t durationMillis, std::int32_t source,
        std::int32_t scanCount, std::int32_t trackCount, std::int32_t albumCount);
};

class InitialSyncCompleted : public SyncCompleted {
public:
    InitialSyncCompleted(std::int32_t durationMillis, std::int32_t source, std::int32_t scanCount,
        std::int32_t trackCount, std::int32_t albumCount);
};

class IncrementalSyncCompleted : public SyncCompleted {
public:
    IncrementalSyncCompleted(std::int32_t durationMillis, std::int32_t source, std::int32_t scanCount,
        std::int32_t trackCount, std::int32_t albumCount);
};

// One event name for many small facts, told apart by "flexEventName" and carrying up to four numbers.
class FlexEventMetric : public Metric {
public:
    explicit FlexEventMetric(const std::u16string& flexEventName);

    // "flexNum1" onwards, one per number; more than four numbers set nothing and give false.
    bool setFlexNums(const std::vector<std::int32_t>& numbers);
};

class SyncMatchComplete : public FlexEventMetric {
public:
    SyncMatchComplete(std::int32_t first, std::int32_t second, std::int32_t third, std::int32_t fourth);
};

class HelperTrackDownload : public FlexEventMetric {
public:
    explicit HelperTrackDownload(std::int32_t number);
};

class LocalPlaylistImport : public FlexEventMetric {
public:
    LocalPlaylistImport(std::int32_t first, std::int32_t second);
};

class ConnectionResetUploadBPS : public FlexEventMetric {
public:
    explicit ConnectionResetUploadBPS(std::int32_t number);
};

// A purchased track was downloaded. The url is left out when empty, in all three download events.
class TrackDownloaded : public Metric {
public:
    TrackDownloaded(const std::u16string& cdObjectId, const std::u16string& catalogId, const std::u16string& url);
};

class DownloadInitiated : public Metric {
public:
    DownloadInitiated(const std::u16string& cdObjectId, const std::u16string& catalogId, const std::u16string& url);
};

// A download ended, finished or in error; the error message is carried even when empty.
class DownloadTerminated : public Metric {
public:
    DownloadTerminated(const std::u16string& cdObjectId, const std::u16string& catalogId, bool endedInError,
        std::int32_t durationSeconds, std::int32_t transferSpeedBPS, const std::u16string& errorMessage,
        std::int32_t retryCount, const std::u16string& url);
};

// A page or request completed; its load time travels as decimal text.
class PageLoadedMetric : public Metric {
public:
    PageLoadedMetric(const std::u16string& platformName, const std::u16string& pageType,
        std::int32_t loadTimeMilliseconds, const std::u16string& url);
};

class UploadSessionStarted : public Metric {
public:
    explicit UploadSessionStarted(std::int32_t trackCount);
};

class UploadSessionAborted : public Metric {
public:
    UploadSessionAborted(std::int32_t uploadedPercentage, std::int32_t importedPercentage,
        std::int32_t matchAttemptedTrackCount, std::int32_t matchedTrackCount, std::int32_t notMatchedTrackCount,
        std::int32_t matchImportedTrackCount, std::int32_t matchErroredTrackCount, std::int32_t matchDurationSeconds,
        std::int32_t uploadDurationSeconds, std::int32_t importDurationSeconds, std::int32_t durationSeconds,
        std::int32_t trackCount);
};

class UploadSessionCompleted : public Metric {
public:
    UploadSessionCompleted(std::int32_t uploadedPercentage, std::int32_t importedPercentage,
        std::int32_t matchAttemptedTrackCount, std::int32_t matchedTrackCount, std::int32_t notMatchedTrackCount,
        std::int32_t matchImportedTrackCount, std::int32_t matchErroredTrackCount, std::int32_t matchDurationSeconds,
        std::int32_t uploadDurationSeconds, std::int32_t importDurationSeconds, std::int32_t durationSeconds,
        std::int32_t trackCount);
};
