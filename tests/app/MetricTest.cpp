// Metric events: the dictionary every event makes, each event class with its name, keys, value types
// and fixed values, and the way an event takes from a render process to the browser process, in
// process over the pipe and end to end with a second copy of this test program as the render process.
#include "app/Metric.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/App.h"
#include "app/AppTestSupport.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "support/PipePeer.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Strings.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/Time.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinVersion.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

// Declared here so that posix_spawn in startRenderTwin can hand the child this process's whole
// environment, including the switch set just before the spawn.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The process-message name that a render process gives each sent event. The browser-side tests
// subscribe to it, both to catch whatever is published and to check that nothing is.
const char* const reporterMessage = "SendReportClientActionMetric_TavrenMetricReporter";

// ---- The dictionary

std::map<std::string, std::string> contentOf(CefRefPtr<CefDictionaryValue> dictionary)
{
    // Flattens a dictionary into key → "type:value" text, so that a test can compare a whole
    // dictionary in one EXPECT_EQ. Strings become "string:" plus UTF-8 text and integers become
    // "int:" plus decimal. Any other type turns into "other type", so a nested or mistyped value
    // still shows up as a mismatch. For example, SetInt("n", -7) yields {"n", "int:-7"}.
    std::map<std::string, std::string> content;
    CefDictionaryValue::KeyList keys;
    // The order of the key list does not matter, because the std::map sorts the keys.
    dictionary->GetKeys(keys);
    for (const CefString& key : keys) {
        switch (dictionary->GetType(key)) {
        case VTYPE_STRING:
            content[key.ToString()] = "string:" + dictionary->GetString(key).ToString();
            break;
        case VTYPE_INT:
            content[key.ToString()] = "int:" + std::to_string(dictionary->GetInt(key));
            break;
        default:
            content[key.ToString()] = "other type";
            break;
        }
    }
    return content;
}

using Content = std::map<std::string, std::string>;

// Even with no attributes set, toDictionary adds the app version, so the smallest dictionary has
// one entry.
TEST(MetricDictionaryTest, AnEventWithoutAttributesHoldsOnlyTheAppVersion)
{
    Metric metric(u"emptyEvent");
    EXPECT_EQ(contentOf(metric.toDictionary()), (Content{{"appVersion", "string:6.6.1.1350"}}));
    EXPECT_EQ(metric.eventName(), u"emptyEvent");
}

// The setting order differs from the key order on purpose. The expectation shows that an empty
// string value is kept as an empty text entry, and that the int32 maximum arrives unchanged.
TEST(MetricDictionaryTest, HoldsEveryAttributeWithItsTypeAndTheAppVersion)
{
    Metric metric(u"someEvent");
    metric.setStringValue(u"zeta", u"last");
    metric.setStringValue(u"alpha", u"first");
    metric.setStringValue(u"empty", u"");
    metric.setIntValue(u"count", -7);
    metric.setIntValue(u"big", std::numeric_limits<std::int32_t>::max());

    EXPECT_EQ(contentOf(metric.toDictionary()),
        (Content{{"alpha", "string:first"}, {"zeta", "string:last"}, {"empty", "string:"}, {"count", "int:-7"},
            {"big", "int:2147483647"}, {"appVersion", "string:6.6.1.1350"}}));
}

// A second set of the same key and type replaces the first value, so each key appears once in the
// result.
TEST(MetricDictionaryTest, SettingAKeyAgainReplacesItsValue)
{
    Metric metric(u"someEvent");
    metric.setStringValue(u"text", u"one");
    metric.setStringValue(u"text", u"two");
    metric.setIntValue(u"number", 1);
    metric.setIntValue(u"number", 2);

    EXPECT_EQ(contentOf(metric.toDictionary()),
        (Content{{"text", "string:two"}, {"number", "int:2"}, {"appVersion", "string:6.6.1.1350"}}));
}

// Whichever set call came last, the expected result is the integer. Setting a string and an
// integer under one key therefore does not follow "last write wins".
TEST(MetricDictionaryTest, AnIntegerWinsOverAStringOfTheSameKeyWhicheverWasSetFirst)
{
    Metric stringFirst(u"someEvent");
    stringFirst.setStringValue(u"shared", u"text");
    stringFirst.setIntValue(u"shared", 5);
    Metric integerFirst(u"someEvent");
    integerFirst.setIntValue(u"shared", 5);
    integerFirst.setStringValue(u"shared", u"text");

    for (Metric* metric : {&stringFirst, &integerFirst}) {
        CefRefPtr<CefDictionaryValue> dictionary = metric->toDictionary();
        EXPECT_EQ(dictionary->GetType("shared"), VTYPE_INT);
        EXPECT_EQ(dictionary->GetInt("shared"), 5);
    }
}

// The app version is written after the attributes and replaces one of that name whatever its type.
// GetSize of 1 shows that no second entry is left.
TEST(MetricDictionaryTest, TheAppVersionReplacesAnAttributeOfThatName)
{
    Metric asString(u"someEvent");
    asString.setStringValue(u"appVersion", u"0.0.0.1");
    Metric asInteger(u"someEvent");
    asInteger.setIntValue(u"appVersion", 3);

    for (Metric* metric : {&asString, &asInteger}) {
        CefRefPtr<CefDictionaryValue> dictionary = metric->toDictionary();
        EXPECT_EQ(dictionary->GetType("appVersion"), VTYPE_STRING);
        EXPECT_EQ(dictionary->GetString("appVersion").ToString(), "6.6.1.1350");
        EXPECT_EQ(dictionary->GetSize(), 1u);
    }

    // addAppVersion also works on a dictionary that no Metric built. It overwrites the integer
    // "appVersion" with the fixed text and leaves other keys as they are.
    CefRefPtr<CefDictionaryValue> other = CefDictionaryValue::Create();
    other->SetInt("appVersion", 1);
    other->SetString("kept", "yes");
    Metric::addAppVersion(other);
    EXPECT_EQ(contentOf(other), (Content{{"appVersion", "string:6.6.1.1350"}, {"kept", "string:yes"}}));
}

TEST(MetricDictionaryTest, TextsAreTakenOverUnchangedAndEachDictionaryIsNew)
{
    Metric metric(u"someEvent");
    // The key and value mix Latin accents, a CJK character and, in the value, a character outside
    // the Basic Multilingual Plane (a surrogate pair in UTF-16), plus quotes and angle brackets.
    // All of them must come back byte for byte.
    const std::u16string key = u"k\u00e9y \u97f3";
    const std::u16string value = u"Caf\u00e9 \U0001F3B5 \"quoted\" <tag>";
    metric.setStringValue(key, value);

    CefRefPtr<CefDictionaryValue> first = metric.toDictionary();
    EXPECT_EQ(first->GetString(key).ToString16(), value);
    // Changing the returned dictionary must not reach the Metric: the second call below must still
    // give the original value and no "added" key.
    first->SetString(key, "changed");
    first->SetInt("added", 1);

    CefRefPtr<CefDictionaryValue> second = metric.toDictionary();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->GetString(key).ToString16(), value);
    EXPECT_FALSE(second->HasKey("added"));
}

// ---- The crash event

struct HardwareCase {
    // Used only as the suffix of the test name and by PrintTo.
    const char* name;
    // The processor architecture that WinStandIn reports for this case.
    std::uint16_t architecture;
    // The CPU part that the hardware text is expected to end with.
    const char* cpu;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const HardwareCase& value, std::ostream* out)
{
    *out << value.name;
}

class OpsClientCrashMetricTest : public ::testing::TestWithParam<HardwareCase> { };

TEST_P(OpsClientCrashMetricTest, CarriesTheMessageAndTheHardwareVersion)
{
    // Version 6.1 workstation; the expected text below shows that SystemInfo names it "7".
    WinStandIn::setReportedVersion(6, 1, VER_NT_WORKSTATION);
    WinStandIn::setProcessorArchitecture(GetParam().architecture);
    const std::string hardware = std::string("win.7.") + GetParam().cpu;
    // Checks the OS type, version and CPU triple on its own first, so that a wrong hardware text
    // is traced to SystemInfo rather than to the crash event.
    ASSERT_EQ(Orvane::SystemInfo::getOSType() + "." + Orvane::SystemInfo::getOSVersion() + "."
            + Orvane::SystemInfo::getCPUType(),
        hardware);

    // A typical message, an empty one and a non-ASCII one. Each must be carried as given.
    for (const std::u16string& message :
        {std::u16string(u"TS_PROCESS_CRASHED"), std::u16string(), std::u16string(u"Zo\u00eb \u20ac")}) {
        OpsClientCrashMetric metric(message);
        EXPECT_EQ(metric.eventName(), u"opsClientCrashException");
        CefRefPtr<CefDictionaryValue> dictionary = metric.toDictionary();
        // Three keys: the message, the hardware text and the app version. An empty message still
        // has its key.
        EXPECT_EQ(dictionary->GetSize(), 3u);
        ASSERT_EQ(dictionary->GetType("errorMessage"), VTYPE_STRING);
        EXPECT_EQ(dictionary->GetString("errorMessage").ToString16(), message);
        ASSERT_EQ(dictionary->GetType("hardwareVersion"), VTYPE_STRING);
        EXPECT_EQ(dictionary->GetString("hardwareVersion").ToString(), hardware);
        EXPECT_EQ(dictionary->GetString("appVersion").ToString(), "6.6.1.1350");
    }
}

// The lambda names each instantiated test after the case's name field, so these names must be
// unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Processors, OpsClientCrashMetricTest,
    ::testing::Values(HardwareCase{"x64", PROCESSOR_ARCHITECTURE_AMD64, "x64"},
        HardwareCase{"x86", PROCESSOR_ARCHITECTURE_INTEL, "x86"},
        HardwareCase{"itanium", PROCESSOR_ARCHITECTURE_IA64, "Intel Itanium"}),
    [](const ::testing::TestParamInfo<HardwareCase>& info) { return std::string(info.param.name); });

// Version 10.0 gives "10" as the middle part, with no ".0".
TEST(OpsClientCrashMetricVersionTest, TheWindowsVersionNameIsTheMiddlePart)
{
    WinStandIn::setReportedVersion(10, 0, VER_NT_WORKSTATION);
    WinStandIn::setProcessorArchitecture(PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(OpsClientCrashMetric(u"x").toDictionary()->GetString("hardwareVersion").ToString(), "win.10.x64");
}

// ---- The event classes

// One event class: how a sender builds it, and its name and attributes (all but "appVersion").
struct EventCase {
    // The test-name suffix for the case, so it must be unique within eventCases.
    const char* name;
    // Builds a fresh event exactly as a sender would. A new object comes from each call, so no
    // test sees another's changes.
    std::function<std::unique_ptr<Metric>()> make;
    // The expected eventName(). For several classes this differs from the class name: the flex
    // events share one name.
    std::u16string eventName;
    // The expected attributes without "appVersion"; withAppVersion adds that entry before
    // comparing.
    Content attributes;
};

void PrintTo(const EventCase& value, std::ostream* out)
{
    *out << value.name;
}

// Twelve different numbers, so that a key given the wrong argument shows.
Content uploadSessionAttributes()
{
    // The values follow the constructor's argument order: uploadedPercentage takes the first
    // argument (101) and trackCount takes the last (-112). A swapped pair of parameters therefore
    // shows as two mismatched numbers. The one negative value checks that the sign survives.
    return {{"uploadedPercentage", "int:101"}, {"importedPercentage", "int:102"},
        {"matchAttemptedTrackCount", "int:103"}, {"matchedTrackCount", "int:104"}, {"notMatchedTrackCount", "int:105"},
        {"matchImportedTrackCount", "int:106"}, {"matchErroredTrackCount", "int:107"},
        {"matchDurationSeconds", "int:108"}, {"uploadDurationSeconds", "int:109"}, {"importDurationSeconds", "int:110"},
        {"durationSeconds", "int:111"}, {"trackCount", "int:-112"}};
}

std::vector<EventCase> eventCases()
{
    // The url contains '&' and a percent escape. The expectations carry it through unchanged, so
    // nothing escapes or decodes it.
    const std::u16string url = u"https://downloads.orvane.example/track?id=1&sig=a%2Fb";
    // Several expectations here hold values that no argument gives. SyncCompleted's source
    // argument 1 becomes "local" and InitialSync's 0 becomes "cloud". The download events add a
    // fixed source, fixed version texts and, for TrackDownloaded, a fixed download source and
    // subscription mode. The flex classes all use eventName "flexEvent" and put their own name in
    // flexEventName, with a UTF-16 é expected as its two UTF-8 bytes. The page load time arrives
    // as text.
    return {
        {"OpsClientCrashMetric", [] { return std::make_unique<OpsClientCrashMetric>(u"TS_PROCESS_CRASHED"); },
            u"opsClientCrashException",
            {{"errorMessage", "string:TS_PROCESS_CRASHED"}, {"hardwareVersion", "string:win.7.x86"}}},
        {"SyncCompleted", [] { return std::make_unique<SyncCompleted>(u"someSync", 1500, 1, 7, 42, 3); }, u"someSync",
            {{"source", "string:local"}, {"durationMillis", "int:1500"}, {"scanCount", "int:7"},
                {"trackCount", "int:42"}, {"albumCount", "int:3"}}},
        {"InitialSyncCompleted", [] { return std::make_unique<InitialSyncCompleted>(65000, 0, 0, 1200, -1); },
            u"initialSyncCompleted",
            {{"source", "string:cloud"}, {"durationMillis", "int:65000"}, {"scanCount", "int:0"},
                {"trackCount", "int:1200"}, {"albumCount", "int:-1"}}},
        {"IncrementalSyncCompleted", [] { return std::make_unique<IncrementalSyncCompleted>(250, 1, 2, 5, 1); },
            u"incrementalSyncCompleted",
            {{"source", "string:local"}, {"durationMillis", "int:250"}, {"scanCount", "int:2"}, {"trackCount", "int:5"},
                {"albumCount", "int:1"}}},
        {"FlexEventMetric", [] { return std::make_unique<FlexEventMetric>(u"someFlexEvent \u00e9"); }, u"flexEvent",
            {{"flexEventName", "string:someFlexEvent \xc3\xa9"}}},
        {"SyncMatchComplete", [] { return std::make_unique<SyncMatchComplete>(10, 20, -30, 40); }, u"flexEvent",
            {{"flexEventName", "string:syncMatchComplete"}, {"flexNum1", "int:10"}, {"flexNum2", "int:20"},
                {"flexNum3", "int:-30"}, {"flexNum4", "int:40"}}},
        {"HelperTrackDownload", [] { return std::make_unique<HelperTrackDownload>(3); }, u"flexEvent",
            {{"flexEventName", "string:helperTrackDownload"}, {"flexNum1", "int:3"}}},
        {"LocalPlaylistImport", [] { return std::make_unique<LocalPlaylistImport>(8, 9); }, u"flexEvent",
            {{"flexEventName", "string:localPlaylistImport"}, {"flexNum1", "int:8"}, {"flexNum2", "int:9"}}},
        {"ConnectionResetUploadBPS",
            [] { return std::make_unique<ConnectionResetUploadBPS>(std::numeric_limits<std::int32_t>::max()); },
            u"flexEvent", {{"flexEventName", "string:ConnectionResetUploadBPS"}, {"flexNum1", "int:2147483647"}}},
        {"TrackDownloaded", [url] { return std::make_unique<TrackDownloaded>(u"cd-1", u"B00PEXO01", url); },
            u"trackDownloaded",
            {{"cdObjectId", "string:cd-1"}, {"downloadSource", "string:kelvra"},
                {"contentSubscriptionMode", "string:NONE"}, {"specificEventVersion", "string:3"},
                {"baseEventVersion", "string:1"}, {"pexo", "string:B00PEXO01"}, {"source", "string:wifi"},
                {"url", "string:https://downloads.orvane.example/track?id=1&sig=a%2Fb"}}},
        {"DownloadInitiated", [url] { return std::make_unique<DownloadInitiated>(u"cd-2", u"B00PEXO02", url); },
            u"downloadInitiated",
            {{"cdObjectId", "string:cd-2"}, {"specificEventVersion", "string:2"}, {"baseEventVersion", "string:1"},
                {"pexo", "string:B00PEXO02"}, {"source", "string:wifi"},
                {"url", "string:https://downloads.orvane.example/track?id=1&sig=a%2Fb"}}},
        {"DownloadTerminated",
            [url] {
                // endedInError false picks "trackFinished" with a track count of 1. The numbers
                // 12, 48000 and 2 land in durationSeconds, transferSpeedBPS and retryCount
                // respectively.
                return std::make_unique<DownloadTerminated>(
                    u"cd-3", u"B00PEXO03", false, 12, 48000, u"no error", 2, url);
            },
            u"downloadTerminated",
            {{"cdObjectId", "string:cd-3"}, {"terminationReason", "string:trackFinished"},
                {"durationSeconds", "int:12"}, {"trackCount", "int:1"}, {"transferSpeedBPS", "int:48000"},
                {"errorMessage", "string:no error"}, {"retryCount", "int:2"}, {"specificEventVersion", "string:2"},
                {"baseEventVersion", "string:1"}, {"pexo", "string:B00PEXO03"}, {"source", "string:wifi"},
                {"url", "string:https://downloads.orvane.example/track?id=1&sig=a%2Fb"}}},
        {"PageLoadedMetric", [] { return std::make_unique<PageLoadedMetric>(u"kelvra", u"catalogSearch", 734, u"x"); },
            u"pageLoaded",
            {{"platformName", "string:kelvra"}, {"pageType", "string:catalogSearch"},
                {"loadTimeMilliseconds", "string:734"}, {"url", "string:x"}}},
        {"UploadSessionStarted", [] { return std::make_unique<UploadSessionStarted>(17); }, u"uploadSessionStarted",
            {{"trackCount", "int:17"}}},
        {"UploadSessionAborted",
            [] {
                // Aborted and Completed take the same twelve numbers and expect the same
                // attributes, so the two classes differ only in their event name.
                return std::make_unique<UploadSessionAborted>(
                    101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, -112);
            },
            u"uploadSessionAborted", uploadSessionAttributes()},
        {"UploadSessionCompleted",
            [] {
                return std::make_unique<UploadSessionCompleted>(
                    101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, -112);
            },
            u"uploadSessionCompleted", uploadSessionAttributes()},
    };
}

Content withAppVersion(Content attributes)
{
    // Taken by value so that the caller's table stays unchanged; this adds the one entry that
    // every toDictionary writes.
    attributes["appVersion"] = "string:6.6.1.1350";
    return attributes;
}

// One event of every class, as its sender builds it.
std::vector<std::unique_ptr<Metric>> oneEventOfEveryClass()
{
    // Builds fresh events on each call, in eventCases order. The end-to-end test counts on both
    // processes building identical events in this same order.
    std::vector<std::unique_ptr<Metric>> events;
    for (const EventCase& c : eventCases())
        events.push_back(c.make());
    return events;
}

class MetricEventTest : public ::testing::TestWithParam<EventCase> {
protected:
    // The crash event names the machine: a 32-bit Windows 7 here.
    void SetUp() override
    {
        // Must run before GetParam().make(): the crash case expects "win.7.x86", and building the
        // crash event reads these values.
        WinStandIn::setReportedVersion(6, 1, VER_NT_WORKSTATION);
        WinStandIn::setProcessorArchitecture(PROCESSOR_ARCHITECTURE_INTEL);
    }
};

TEST_P(MetricEventTest, HasItsEventNameAndExactlyItsAttributesWithTheirTypes)
{
    const std::unique_ptr<Metric> metric = GetParam().make();
    EXPECT_EQ(metric->eventName(), GetParam().eventName);
    // The comparison is whole-dictionary, so an extra key fails just as a missing or mistyped one
    // does.
    EXPECT_EQ(contentOf(metric->toDictionary()), withAppVersion(GetParam().attributes));
}

// eventCases() is called once when tests are registered, and the names come from each case's name
// field.
INSTANTIATE_TEST_SUITE_P(Events, MetricEventTest, ::testing::ValuesIn(eventCases()),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(MetricEventUrlTest, TheDownloadAndPageEventsCarryAUrlOnlyWhenItIsNotEmpty)
{
    // The four classes that take a url, each built by a maker that varies only the url.
    const std::vector<std::function<std::unique_ptr<Metric>(const std::u16string&)>> makers{
        [](const std::u16string& url) { return std::make_unique<TrackDownloaded>(u"cd", u"pexo", url); },
        [](const std::u16string& url) { return std::make_unique<DownloadInitiated>(u"cd", u"pexo", url); },
        [](const std::u16string& url) {
            return std::make_unique<DownloadTerminated>(u"cd", u"pexo", true, 1, 2, u"failed", 3, url);
        },
        [](const std::u16string& url) { return std::make_unique<PageLoadedMetric>(u"p", u"t", 1, url); },
    };
    for (const auto& make : makers) {
        const std::unique_ptr<Metric> withUrl = make(u"https://a.example/b");
        const std::unique_ptr<Metric> withoutUrl = make(u"");
        // Names the event class in any failure inside this iteration, so it is clear which maker
        // failed.
        SCOPED_TRACE(Foundation::toUtf8(withUrl->eventName()));
        CefRefPtr<CefDictionaryValue> full = withUrl->toDictionary();
        CefRefPtr<CefDictionaryValue> bare = withoutUrl->toDictionary();
        EXPECT_EQ(full->GetString("url").ToString(), "https://a.example/b");
        EXPECT_FALSE(bare->HasKey("url"));
        // Removing the url from the full dictionary must leave exactly the bare one. An empty url
        // therefore drops only its own key and changes nothing else.
        Content rest = contentOf(full);
        rest.erase("url");
        EXPECT_EQ(contentOf(bare), rest) << "only the url differs";
    }
}

// endedInError true gives "error" with a track count of 0; false gives "trackFinished" with 1.
// Every other entry is shared, which checks that the flag touches only these two.
TEST(DownloadTerminatedTest, TheErrorFlagChoosesTheReasonAndTheTrackCountAndNothingElse)
{
    struct Case {
        bool endedInError;
        const char* reason;
        const char* trackCount;
    };
    // transferSpeedBPS 0 and the empty errorMessage are both expected to be present, so zero and
    // empty values are not left out here.
    const Content shared{{"cdObjectId", "string:cd"}, {"durationSeconds", "int:30"}, {"transferSpeedBPS", "int:0"},
        {"errorMessage", "string:"}, {"retryCount", "int:5"}, {"specificEventVersion", "string:2"},
        {"baseEventVersion", "string:1"}, {"pexo", "string:B0"}, {"source", "string:wifi"},
        {"appVersion", "string:6.6.1.1350"}};
    for (const Case& c : {Case{true, "string:error", "int:0"}, Case{false, "string:trackFinished", "int:1"}}) {
        SCOPED_TRACE(c.endedInError ? "in error" : "finished");
        // The arguments are, in order: cdObjectId, pexo, endedInError, durationSeconds (30),
        // transferSpeedBPS (0), errorMessage, retryCount (5) and an empty url, which leaves out
        // the url key.
        DownloadTerminated metric(u"cd", u"B0", c.endedInError, 30, 0, u"", 5, u"");
        Content expected = shared;
        expected["terminationReason"] = c.reason;
        expected["trackCount"] = c.trackCount;
        // An empty error message is carried as an empty text, not left out.
        EXPECT_EQ(contentOf(metric.toDictionary()), expected);
    }
}

TEST(PageLoadedMetricTest, TheLoadTimeIsDecimalTextNeverAnInteger)
{
    // Includes both int32 extremes. The minimum, -2147483648, has no positive int32 counterpart,
    // so the text must come from formatting the value as it is rather than from its magnitude.
    const std::vector<std::pair<std::int32_t, std::string>> cases{{0, "0"}, {-5, "-5"}, {1234, "1234"},
        {std::numeric_limits<std::int32_t>::max(), "2147483647"},
        {std::numeric_limits<std::int32_t>::min(), "-2147483648"}};
    for (const auto& [milliseconds, text] : cases) {
        CefRefPtr<CefDictionaryValue> dictionary
            = PageLoadedMetric(u"kelvra", u"page", milliseconds, u"").toDictionary();
        ASSERT_EQ(dictionary->GetType("loadTimeMilliseconds"), VTYPE_STRING) << milliseconds;
        EXPECT_EQ(dictionary->GetString("loadTimeMilliseconds").ToString(), text);
    }
}

TEST(SyncCompletedTest, OnlySourceOneIsLocalEveryOtherSourceIsTheCloud)
{
    // Only 1 maps to "local". Zero, 2, negative and the int32 maximum all give "cloud".
    const std::vector<std::pair<std::int32_t, std::string>> cases{
        {0, "cloud"}, {1, "local"}, {2, "cloud"}, {-1, "cloud"}, {std::numeric_limits<std::int32_t>::max(), "cloud"}};
    for (const auto& [source, text] : cases) {
        std::vector<std::unique_ptr<Metric>> events;
        // SyncCompleted takes its event name as its first argument; the other two classes fix
        // their own names.
        events.push_back(std::make_unique<SyncCompleted>(u"sync", 1, source, 2, 3, 4));
        events.push_back(std::make_unique<InitialSyncCompleted>(1, source, 2, 3, 4));
        events.push_back(std::make_unique<IncrementalSyncCompleted>(1, source, 2, 3, 4));
        for (const std::unique_ptr<Metric>& event : events) {
            CefRefPtr<CefDictionaryValue> dictionary = event->toDictionary();
            ASSERT_EQ(dictionary->GetType("source"), VTYPE_STRING);
            EXPECT_EQ(dictionary->GetString("source").ToString(), text) << "source " << source;
        }
    }
}

TEST(FlexEventMetricTest, SetsOneNumberPerElementAndRefusesMoreThanFour)
{
    struct Case {
        std::vector<std::int32_t> numbers;
        bool accepted;
        Content numbersSet;
    };
    // Zero, two and four numbers are accepted and fill flexNum1 onward in order. Five is refused
    // and sets nothing. An empty list is accepted but adds no key.
    const std::vector<Case> cases{
        {{}, true, {}},
        {{7, -8}, true, {{"flexNum1", "int:7"}, {"flexNum2", "int:-8"}}},
        {{1, 2, 3, 4}, true,
            {{"flexNum1", "int:1"}, {"flexNum2", "int:2"}, {"flexNum3", "int:3"}, {"flexNum4", "int:4"}}},
        {{1, 2, 3, 4, 5}, false, {}},
    };
    for (const Case& c : cases) {
        FlexEventMetric metric(u"someFlexEvent");
        EXPECT_EQ(metric.setFlexNums(c.numbers), c.accepted) << c.numbers.size() << " numbers";
        // Built per case: the app version and flexEventName always appear, and the numbers appear
        // only when the list was accepted.
        Content expected = withAppVersion(c.numbersSet);
        expected["flexEventName"] = "string:someFlexEvent";
        EXPECT_EQ(contentOf(metric.toDictionary()), expected) << c.numbers.size() << " numbers";
    }
}

TEST(FlexEventMetricTest, ARefusedListLeavesTheNumbersSetBeforeAndAShorterOneReplacesOnlyItsOwn)
{
    // The constructor has already set flexNum1 to 4 and flexNum2 to 5.
    LocalPlaylistImport metric(4, 5);
    // The refused five-number list must leave both existing numbers untouched, as the next
    // expectation shows.
    EXPECT_FALSE(metric.setFlexNums({9, 9, 9, 9, 9}));
    EXPECT_EQ(contentOf(metric.toDictionary()),
        withAppVersion(
            {{"flexEventName", "string:localPlaylistImport"}, {"flexNum1", "int:4"}, {"flexNum2", "int:5"}}));

    // A one-number list overwrites flexNum1 only. flexNum2 keeps 5, because setting numbers does
    // not clear the slots beyond the list.
    EXPECT_TRUE(metric.setFlexNums({6}));
    EXPECT_EQ(contentOf(metric.toDictionary()),
        withAppVersion(
            {{"flexEventName", "string:localPlaylistImport"}, {"flexNum1", "int:6"}, {"flexNum2", "int:5"}}));
}

// ---- Sending

TEST(MetricSendTest, WithoutTheApplicationObjectTheEventIsDropped)
{
    // No App is started in this test. send() must return and leave the event's dictionary exactly
    // as it was.
    Metric metric(u"someEvent");
    metric.setIntValue(u"count", 1);
    metric.send();
    EXPECT_EQ(contentOf(metric.toDictionary()), (Content{{"count", "int:1"}, {"appVersion", "string:6.6.1.1350"}}));
}

// A render process hands its events to the browser process over the pipe.
class MetricRenderProcessTest : public AppTestSupport::AppFixture {
protected:
    // The process type is parsed as renderer before the threads and the app start, so
    // isRenderProcess holds. The pipe end must be listening before startApp, and it is accepted
    // only after the router's init. TearDown undoes these steps in reverse and restores
    // "--type=browser", so later tests in this program see a browser process again.
    void SetUp() override
    {
        AppFixture::SetUp();
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        ASSERT_TRUE(browserEnd.isListening());
        startApp({"/opt/orvane/orvane-music", "--type=renderer"});
        ASSERT_TRUE(Kelvra::App::isRenderProcess());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browserEnd.accept());
    }
    void TearDown() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
        AppFixture::TearDown();
        Kelvra::parseProcessType("--type=browser");
    }

    // Sends a marker behind everything already sent and reads up to it. The result is exactly the
    // messages sent before this call, with no waiting on a timeout.
    std::vector<CefRefPtr<CefProcessMessage>> sentUntilNow()
    {
        TestSupport::PipePeer::sendMarker();
        std::vector<CefRefPtr<CefProcessMessage>> sent;
        EXPECT_TRUE(browserEnd.readUntilMarker(sent));
        return sent;
    }

    // The browser's end of the pipe, already listening when the fixture is built.
    TestSupport::PipePeer browserEnd{TestSupport::PipePeer::listening};
};

TEST_F(MetricRenderProcessTest, EachSendIsOneMessageWithNameTimeAndDictionary)
{
    Metric metric(u"renderEvent");
    metric.setStringValue(u"text", u"Caf\u00e9");
    metric.setIntValue(u"number", 42);
    const Content expected = contentOf(metric.toDictionary());

    // before and after bracket both sends, so each carried timestamp must lie between them.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    metric.send();
    // Two sends of one object must yield two separate messages with identical content.
    metric.send();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));

    const std::vector<CefRefPtr<CefProcessMessage>> sent = sentUntilNow();
    ASSERT_EQ(sent.size(), 2u);
    for (const CefRefPtr<CefProcessMessage>& message : sent) {
        EXPECT_EQ(message->GetName().ToString(), "SendReportClientActionMetric_TavrenMetricReporter");
        ASSERT_EQ(message->GetArgumentList()->GetSize(), 1u);
        CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
        ASSERT_TRUE(body);
        std::vector<std::string> names = IpcTest::keysOf(body);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"actionName", "additionalInfo", "timestamp"}));
        EXPECT_EQ(body->GetType("actionName"), VTYPE_STRING);
        EXPECT_EQ(body->GetString("actionName").ToString(), "renderEvent");
        ASSERT_EQ(body->GetType("timestamp"), VTYPE_INT);
        const std::int32_t time = body->GetInt("timestamp");
        // The timestamp travels as int32. The bounds get the same truncation to the low 32 bits,
        // so the comparison still holds after the seconds pass 2^31.
        EXPECT_GE(time, static_cast<std::int32_t>(static_cast<std::uint32_t>(before)));
        EXPECT_LE(time, static_cast<std::int32_t>(static_cast<std::uint32_t>(after)));
        ASSERT_EQ(body->GetType("additionalInfo"), VTYPE_DICTIONARY);
        EXPECT_EQ(contentOf(body->GetDictionary("additionalInfo")), expected);
    }
    // Sending must leave the event as it was: the second send above already relies on this.
    EXPECT_EQ(contentOf(metric.toDictionary()), expected) << "sending must not change the event";
}

TEST_F(MetricRenderProcessTest, TheCrashMetricGoesOutAsOneMessage)
{
    // A temporary sent at once still goes out as one message, named after the crash event.
    OpsClientCrashMetric(u"TS_PROCESS_CRASHED").send();

    const std::vector<CefRefPtr<CefProcessMessage>> sent = sentUntilNow();
    ASSERT_EQ(sent.size(), 1u);
    CefRefPtr<CefDictionaryValue> body = sent[0]->GetArgumentList()->GetDictionary(0);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->GetString("actionName").ToString(), "opsClientCrashException");
    EXPECT_EQ(body->GetDictionary("additionalInfo")->GetString("errorMessage").ToString(), "TS_PROCESS_CRASHED");
}

// In a browser process the events go to the metric reporter, which this program does not have yet.
class MetricBrowserProcessTest : public AppTestSupport::AppFixture { };

TEST_F(MetricBrowserProcessTest, WithoutAReporterAnEventIsDroppedWithoutALogRecord)
{
    startApp();
    // startApp without arguments gives a browser process, where send() does not use the pipe.
    ASSERT_TRUE(Kelvra::App::isBrowserProcess());
    auto published = boost::make_shared<AppTestSupport::RecordingQueue>();
    // Catches any publication under the reporter's message name; the test expects none.
    const auto connection = Kelvra::Event::subscribe(reporterMessage, published);
    // Building the crash event looks up the Windows version, which is logged once; sending logs nothing.
    const std::vector<std::unique_ptr<Metric>> events = oneEventOfEveryClass();
    // Counted after the events are built, so the version lookup logged while building is not
    // counted against send().
    const std::size_t recordsBefore = logs->entries().size();

    for (const std::unique_ptr<Metric>& event : events)
        event->send();

    EXPECT_EQ(logs->entries().size(), recordsBefore);
    EXPECT_TRUE(published->events().empty());
}

// ---- End to end: a browser process and a real render process

const char* const renderTwinSwitch = "ORVANE_TEST_METRIC_RENDER_TWIN";
// The browser process's word that it has every event: the render process may end.
const char* const allReceivedName = "MetricTestAllReceived_RenderTwin";

// The wall clock has just moved to a new second, so that what follows at once falls within one second.
void waitForANewSecond()
{
    // Polls the second count every millisecond until it changes. It returns just after a tick,
    // leaving nearly a whole second for the sends that follow.
    const std::int64_t start = Foundation::Time::nowSinceEpoch();
    while (Foundation::Time::nowSinceEpoch() == start)
        std::this_thread::sleep_for(1ms);
}

DownloadTerminated sentTwice()
{
    // Built the same way in both processes so that their dictionaries match. The empty url leaves
    // out the url key, and endedInError true picks "error".
    return DownloadTerminated(u"cd-twice", u"B0TWICE", true, 4, 1000, u"HTTP 503", 1, u"");
}

PageLoadedMetric sentInTheSameSecond()
{
    // The negative load time is expected as the text "-5" at the far end.
    return PageLoadedMetric(u"kelvra", u"library", -5, u"https://music.orvane-store.com.example/kelvra/webapp/index.html");
}

// The render process of the test below; it runs only when that test starts it.
TEST(MetricRenderTwin, Run)
{
    // The switch is set only by startRenderTwin, so a normal run of the whole program skips this
    // test.
    if (!std::getenv(renderTwinSwitch))
        GTEST_SKIP() << "started only by MetricAcrossProcessesTest";
    // Sets this process up as a render process in the same order as the in-process fixture: type,
    // then threads, then app, then router.
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    CefRefPtr<Kelvra::App> app = AppTestSupport::makeApp({"/opt/orvane/orvane-music", "--type=renderer"});
    ASSERT_TRUE(Kelvra::App::isRenderProcess());
    auto allReceived = boost::make_shared<AppTestSupport::RecordingQueue>();
    // Subscribed before the router's init, so the browser's "all received" word cannot arrive
    // before anyone listens for it.
    const auto connection = Kelvra::Event::subscribe(allReceivedName, allReceived);
    Kelvra::Ipc::ProcessMessageRouter::instance().init();

    // The two sends of one object and the page event follow at once after a tick, so the browser
    // side can require one timestamp for all three.
    waitForANewSecond();
    const DownloadTerminated twice = sentTwice();
    twice.send();
    twice.send();
    sentInTheSameSecond().send();
    // Sent in the order the browser side lists its expectations: the three above first, then one
    // event of every class.
    for (const std::unique_ptr<Metric>& event : oneEventOfEveryClass())
        event->send();

    // Keeps this process and its router alive until the browser says everything arrived, for at
    // most 30 seconds. A timeout fails this test, and the nonzero exit status then fails the
    // browser side.
    EXPECT_TRUE(TestSupport::eventually([&] { return !allReceived->events().empty(); }, [] {}, 30s));
    Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
    CefStandIn::stopThreads();
}

class MetricAcrossProcessesTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Subscribes before the router's init, so that no reporter message can arrive before the
        // queue is listening.
        connection = Kelvra::Event::subscribe(reporterMessage, received);
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
    }

    void TearDown() override
    {
        // The child is killed and reaped only when renderTwinStatus did not already reap it, so no
        // stray process outlives the test.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }

    void startRenderTwin()
    {
        ::setenv(renderTwinSwitch, "1", 1);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=MetricRenderTwin.Run";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // Runs this same test program again via /proc/self/exe, filtered to the twin test alone.
        // posix_spawn returns an error number instead of setting errno.
        const int error = ::posix_spawn(&m_child, "/proc/self/exe", nullptr, nullptr, argv, environ);
        ::unsetenv(renderTwinSwitch);
        ASSERT_EQ(error, 0);
    }

    // The render process's exit status, once it has ended (-1 when it did not end in time).
    int renderTwinStatus()
    {
        // Polls with WNOHANG every 10 ms for up to 30 seconds. A normal exit gives its code, and
        // death by signal gives 128 plus the signal number, so SIGKILL gives 137.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_child, &status, WNOHANG) == m_child) {
                // Cleared so that TearDown does not signal a process that has already been reaped.
                m_child = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Records every message published under the reporter's name, in the order of arrival.
    boost::shared_ptr<AppTestSupport::RecordingQueue> received = boost::make_shared<AppTestSupport::RecordingQueue>();
    // Held by the fixture for the whole test.
    boost::shared_ptr<Kelvra::Event::Connection> connection;

private:
    // The render twin's process id, or 0 when there is none or it has been reaped.
    pid_t m_child = 0;
};

// The time as a message carries it: the low 32 bits of the seconds, read as signed.
std::int32_t carriedTime(std::int64_t seconds)
{
    // Keeps the low 32 bits and reads them as signed. For example, 2^32 + 5 seconds gives 5, and
    // 2^31 gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

TEST_F(MetricAcrossProcessesTest, EventsSentInARenderProcessArriveAsTheReportersMessage)
{
    // Taken before the spawn, so it is no later than any timestamp the child can carry.
    const std::int64_t before = Foundation::Time::nowSinceEpoch();
    ASSERT_NO_FATAL_FAILURE(startRenderTwin());

    // Built in this process in the child's sending order: the repeated download event twice, the
    // page event, then one event of every class. They are compared by index against what arrives.
    std::vector<Content> expected{contentOf(sentTwice().toDictionary()), contentOf(sentTwice().toDictionary()),
        contentOf(sentInTheSameSecond().toDictionary())};
    std::vector<std::u16string> names{u"downloadTerminated", u"downloadTerminated", u"pageLoaded"};
    for (const std::unique_ptr<Metric>& event : oneEventOfEveryClass()) {
        expected.push_back(contentOf(event->toDictionary()));
        names.push_back(event->eventName());
    }
    // Waits for at least as many messages as the child sends, for up to 30 seconds. The message
    // shows how many arrived.
    ASSERT_TRUE(TestSupport::eventually([&] { return received->events().size() >= expected.size(); }, [] {}, 30s))
        << received->events().size() << " of " << expected.size() << " arrived";
    const std::int64_t after = Foundation::Time::nowSinceEpoch();
    // Tells the render process that everything arrived, which lets its test end; an exit status of
    // 0 means every check in the child passed.
    Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), allReceivedName);
    EXPECT_EQ(renderTwinStatus(), 0);

    const std::vector<Kelvra::Event::Arguments> events = received->events();
    // Exactly as many as expected: an extra message from the child would fail here.
    ASSERT_EQ(events.size(), expected.size());
    std::vector<std::int32_t> times;
    for (std::size_t index = 0; index < events.size(); ++index) {
        SCOPED_TRACE(index);
        // Each message must be recorded as coming from the render process, not from this one.
        EXPECT_EQ(Kelvra::Ipc::getSourceProcess(events[index]), PID_RENDERER);
        CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::getMessage(events[index]);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->GetName().ToString(), reporterMessage);
        ASSERT_EQ(message->GetArgumentList()->GetSize(), 1u);
        CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
        ASSERT_TRUE(body);
        std::vector<std::string> keys = IpcTest::keysOf(body);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"actionName", "additionalInfo", "timestamp"}));
        ASSERT_EQ(body->GetType("actionName"), VTYPE_STRING);
        EXPECT_EQ(body->GetString("actionName").ToString16(), names[index]);
        ASSERT_EQ(body->GetType("timestamp"), VTYPE_INT);
        times.push_back(body->GetInt("timestamp"));
        // Both bounds are truncated the same way as the carried timestamp.
        EXPECT_GE(times.back(), carriedTime(before));
        EXPECT_LE(times.back(), carriedTime(after));
        ASSERT_EQ(body->GetType("additionalInfo"), VTYPE_DICTIONARY);
        EXPECT_EQ(contentOf(body->GetDictionary("additionalInfo")), expected[index]);
    }
    // The object sent twice made two actions; with the event after them, all three fell in one second.
    EXPECT_EQ(times[0], times[1]);
    // The page event was sent right after the second download event, inside the same second that
    // waitForANewSecond opened.
    EXPECT_EQ(times[1], times[2]);
}

} // namespace
