// The Windows Media Player export target over the stand-in's player model: which installed component is
// used, the COM set-up failures, the files added to the library with their outcomes, and exports from
// threads other than the constructing one.

#include "media/export/WmpMediaLib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinMediaPlayer.h"
#include "platform/win/WinRegistry.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;
using Kelvra::Media::ExportResults;
using Kelvra::Media::WmpMediaLib;
using namespace std::chrono_literals;

// Registry component ids in order of preference: when both are installed, the first is used.
const char* const firstId = "6BF52A52-394A-11d3-B153-00C04F79FAA6";
const char* const secondId = "22d6f312-b0f6-11d0-94ab-0080c74c7e95";

std::u16string componentKey(const char* id)
{
    // The id goes in braces under the Active Setup installed-components key, so each id has its
    // own subkey.
    return u"Software\\Microsoft\\Active Setup\\Installed Components\\{" + Foundation::toWide(id) + u"}";
}

// "IsInstalled" as a DWORD 1 or 0; absent when nullopt.
void seedInstalled(const char* id, std::optional<unsigned char> value)
{
    // A DWORD is stored as four little-endian bytes, so {value, 0, 0, 0} stores 1 or 0. nullopt
    // removes the value altogether.
    if (value)
        WinStandIn::setMachineValue(componentKey(id), u"IsInstalled", REG_DWORD, {*value, 0, 0, 0});
    else
        WinStandIn::removeMachineValue(componentKey(id), u"IsInstalled");
}

// Records how often the completion ran and the id and results of the last call.
struct Completion {
    int calls = 0;
    StringImpl id;
    ExportResults results;

    Kelvra::Media::ExportCompletion callback()
    {
        // The lambda captures `this`, so the Completion must outlive every export that may call
        // it.
        return [this](const StringImpl& requestId, const ExportResults& got) {
            ++calls;
            id = requestId;
            results = got;
        };
    }
};

// Runs the work on a numbered worker thread and waits for it.
template <typename F> void runOn(int threadId, F work)
{
    std::promise<void> done;
    // Work and the promise are captured by reference. The wait below keeps them alive until the
    // posted task has run.
    Kelvra::Event::Dispatcher::post(threadId, Kelvra::Event::Task([&] {
        work();
        done.set_value();
    }));
    // Waits up to 20 seconds for the worker thread to run the task.
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
}

class WmpMediaLibTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // Trace level makes sure events of every level reach the capture.
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }
    void TearDown() override
    {
        // Registry values, faults and the null-collection switch are process-wide in WinStandIn,
        // so each test resets them for the next.
        seedInstalled(firstId, std::nullopt);
        seedInstalled(secondId, std::nullopt);
        WinStandIn::clearFaults();
        WinStandIn::giveNullMediaCollection(false);
    }

    std::string file(const std::string& name)
    {
        const std::string path = tempHome.root() + "/music/" + name;
        // The file really exists, since the export checks for missing files before adding.
        TestSupport::writeFile(path, "audio");
        return path;
    }

    std::vector<std::string> libraryItems() const
    {
        std::vector<std::string> items;
        for (const std::u16string& item : WinStandIn::mediaPlayerLibraryItems())
            items.push_back(Foundation::toUtf8(item));
        return items;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(WmpMediaLibTest, FirstInstalledComponentWins)
{
    struct Case {
        const char* name;
        std::optional<unsigned char> first;
        std::optional<unsigned char> second;
        std::string expected;
    };
    // A value of 0 counts the same as an absent value. Only an installed first id beats the
    // second; with neither, the id is empty.
    const std::vector<Case> cases = {
        {"both", 1, 1, firstId},
        {"second alone", std::nullopt, 1, secondId},
        {"first cleared, second set", 0, 1, secondId},
        {"first alone", 1, std::nullopt, firstId},
        {"both cleared", 0, 0, ""},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seedInstalled(firstId, c.first);
        seedInstalled(secondId, c.second);
        logs->clear();
        WmpMediaLib lib;
        EXPECT_EQ(lib.componentId(), c.expected);
        EXPECT_EQ(lib.isAvailable(), !c.expected.empty());
        // With no component installed, one "wmpNotInstalled" record is logged for each of the two
        // ids checked.
        EXPECT_EQ(logs->withEvent("wmpNotInstalled").size(), c.expected.empty() ? 2u : 0u);
        // Zero open handles means every registry key opened during construction was closed.
        EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    }
}

TEST_F(WmpMediaLibTest, MissingKeyIsLoggedWithItsStatus)
{
    WmpMediaLib lib;
    const std::vector<TestSupport::LogEntry> failures = logs->withEvent("openRegistryFailed");
    // One warning per component key that could not be opened. errorCode 2 is the Windows
    // file-not-found code.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].field("errorCode"), "2");
    EXPECT_EQ(failures[0].level, 'W');
}

TEST_F(WmpMediaLibTest, NotInstalledRefusesExportsWithoutCompletion)
{
    WmpMediaLib lib;
    Completion done;
    // An export without a usable component is refused at once: false is returned and the
    // completion never runs.
    EXPECT_FALSE(lib.addAudioFilesToLibrary({Foundation::toWide(file("a.mp3"))}, u"id", done.callback()));
    EXPECT_EQ(done.calls, 0);
    const std::vector<TestSupport::LogEntry> refused = logs->withEvent("wmpExportNotSetUp");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'E');
    EXPECT_TRUE(libraryItems().empty());
}

TEST_F(WmpMediaLibTest, ExportAddsCanonicalPathsAndReportsEachFile)
{
    seedInstalled(firstId, 1);
    const std::string a = file("a.mp3");
    const std::string b = file("sub/b.mp3");
    const std::string rejected = file("rejected.mp3");
    // This path leads to `a` through "sub/..". The library stores the canonical `a`, while the
    // results keep the path as given.
    const std::string viaDotDot = tempHome.root() + "/music/sub/../a.mp3";
    const std::string missing = tempHome.root() + "/music/missing.mp3";
    // WinStandIn makes adding this one file fail with E_FAIL, so only that file fails.
    WinStandIn::failMediaPlayerAdd(Foundation::toWide(rejected), E_FAIL);
    WmpMediaLib lib;
    Completion done;
    ASSERT_TRUE(lib.addAudioFilesToLibrary(
        {Foundation::toWide(viaDotDot), Foundation::toWide(missing), Foundation::toWide(rejected),
            Foundation::toWide(b)},
        u"request", done.callback()));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.id, u"request");
    // Results are reported per input path, in input order. A missing file and a rejected file are
    // false and do not stop the others.
    EXPECT_EQ(done.results, (ExportResults{{viaDotDot, true}, {missing, false}, {rejected, false}, {b, true}}));
    EXPECT_EQ(libraryItems(), (std::vector<std::string>{a, b}));

    const std::vector<TestSupport::LogEntry> notFound = logs->withEvent("wmpExportFileNotFound");
    ASSERT_EQ(notFound.size(), 1u);
    EXPECT_EQ(notFound[0].field("errorCode"), "2");
    EXPECT_NE(notFound[0].field("errorMessage"), "<missing>");
    EXPECT_EQ(notFound[0].field("path"), TestSupport::asFieldValue(missing));
    const std::vector<TestSupport::LogEntry> failed = logs->withEvent("wmpExportFailed");
    ASSERT_EQ(failed.size(), 1u);
    // The error code is logged as the system message text for the HRESULT: E_FAIL reads as
    // "Unspecified error".
    EXPECT_EQ(failed[0].field("errorCode"), "Unspecified error");
    EXPECT_EQ(logs->withEvent("wmpExportSuccess").size(), 2u);
    // Zero live BSTRs means every string allocated for the player calls was freed.
    EXPECT_EQ(WinStandIn::liveBstrs(), 0);
}

TEST_F(WmpMediaLibTest, EmptyRequestIdAddsEveryFileWithoutCompletion)
{
    seedInstalled(secondId, 1);
    const std::string a = file("a.mp3");
    const std::string b = file("b.mp3");
    WmpMediaLib lib;
    Completion done;
    // An empty request id still adds every file and returns true, but skips the completion.
    EXPECT_TRUE(lib.addAudioFilesToLibrary({Foundation::toWide(a), Foundation::toWide(b)}, u"", done.callback()));
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(libraryItems(), (std::vector<std::string>{a, b}));
}

TEST_F(WmpMediaLibTest, FailedSetUpIsLoggedOnceAndEveryExportFailsFileByFile)
{
    struct Case {
        const char* name;
        const char* fault;
        bool nullCollection;
        const char* setUpEvent;
    };
    const std::vector<Case> cases = {
        {"no IWMPCore", "QueryInterface.IWMPCore", false, "failureSettingUpWMPCOMInterface"},
        {"creation fails", "CoCreateInstance.WMPPlayer", false, "failureSettingUpWMPCOMInterface"},
        {"collection fails", "IWMPCore::get_mediaCollection", false, "failureGettingWMPMediaCollection"},
        {"null collection", nullptr, true, "failureGettingWMPMediaCollection"},
    };
    seedInstalled(secondId, 1);
    const std::string a = file("a.mp3");
    const std::string b = file("b.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // The fault hits the next call of that name, which happens while `lib` is being set up.
        if (c.fault)
            WinStandIn::failNext(c.fault, static_cast<std::uint32_t>(E_NOINTERFACE));
        WinStandIn::giveNullMediaCollection(c.nullCollection);
        WmpMediaLib lib;
        // The null collection is turned off again right after construction, so only set-up sees
        // it.
        WinStandIn::giveNullMediaCollection(false);
        ASSERT_EQ(logs->withEvent(c.setUpEvent).size(), 1u);
        if (!c.nullCollection) {
            // E_NOINTERFACE is logged as its message text. The null-collection case has no HRESULT
            // to report, so it is not checked.
            EXPECT_EQ(logs->withEvent(c.setUpEvent)[0].field("errorCode"), "No such interface supported");
        }
        for (int round = 0; round < 2; ++round) {
            Completion done;
            // After a failed set-up an export still returns true and completes, with every file
            // false. Set-up is not retried: its event count stays at 1.
            EXPECT_TRUE(lib.addAudioFilesToLibrary({Foundation::toWide(a), Foundation::toWide(b)}, u"id", done.callback()));
            EXPECT_EQ(done.calls, 1);
            EXPECT_EQ(done.results, (ExportResults{{a, false}, {b, false}}));
        }
        // One "wmpMediaCollectionObjectNull" record per export round.
        EXPECT_EQ(logs->withEvent("wmpMediaCollectionObjectNull").size(), 2u);
        EXPECT_EQ(logs->withEvent(c.setUpEvent).size(), 1u);
        EXPECT_TRUE(libraryItems().empty());
    }
    // Every player object made during the cases has been released.
    EXPECT_EQ(WinStandIn::liveMediaPlayerObjects(), 0);
}

TEST_F(WmpMediaLibTest, ExportsSucceedFromThreadsOtherThanTheConstructingOne)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    // Thread id 0 is the thread running the test, which the browser process treats as its UI
    // thread.
    ASSERT_EQ(Kelvra::Event::Dispatcher::currentThreadId(), 0);
    seedInstalled(firstId, 1);
    const std::string a = file("a.mp3");
    const std::string b = file("b.mp3");
    const std::string c = file("c.mp3");
    {
        // Made on the UI thread, as the browser process builds its services; exported from the library thread.
        WmpMediaLib lib;
        Completion done;
        runOn(Kelvra::Event::MUSIC_LIBRARY_THREAD,
            [&] { lib.addAudioFilesToLibrary({Foundation::toWide(a)}, u"from 105", done.callback()); });
        // `runOn` waits for the task, and the completion has run by then, so the export completes
        // within the call.
        EXPECT_EQ(done.results, (ExportResults{{a, true}}));
        // The same object also exports from the constructing thread.
        lib.addAudioFilesToLibrary({Foundation::toWide(b)}, u"from 0", done.callback());
        EXPECT_EQ(done.results, (ExportResults{{b, true}}));
        EXPECT_EQ(done.calls, 2);
    }
    {
        // Made on the library thread, exported from the UI thread.
        std::unique_ptr<WmpMediaLib> lib;
        // Construction happens on the library thread, and so does destruction below, so the object
        // is released on the thread that made it.
        runOn(Kelvra::Event::MUSIC_LIBRARY_THREAD, [&] { lib = std::make_unique<WmpMediaLib>(); });
        Completion done;
        lib->addAudioFilesToLibrary({Foundation::toWide(c)}, u"from 0", done.callback());
        EXPECT_EQ(done.results, (ExportResults{{c, true}}));
        runOn(Kelvra::Event::MUSIC_LIBRARY_THREAD, [&] { lib.reset(); });
    }
    EXPECT_EQ(libraryItems(), (std::vector<std::string>{a, b, c}));
    EXPECT_TRUE(logs->withEvent("wmpExportFailed").empty());
    // No player object outlives the two WmpMediaLib instances.
    EXPECT_EQ(WinStandIn::liveMediaPlayerObjects(), 0);
    CefStandIn::stopThreads();
}

} // namespace

namespace {

TEST_F(WmpMediaLibTest, FailedComInitialisationIsLoggedWithTheThreadAndResult)
{
    seedInstalled(firstId, 1);
    // Initialising COM on this thread fails with RPC_E_CHANGED_MODE during construction.
    WinStandIn::failNext("CoInitializeEx", static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
    WmpMediaLib lib;
    const std::vector<TestSupport::LogEntry> failed = logs->withEvent("wmpExporterCoInitializeExFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 'W');
    // The HRESULT is logged as its signed decimal value.
    EXPECT_EQ(failed[0].field("result"), std::to_string(RPC_E_CHANGED_MODE));
    EXPECT_NE(failed[0].field("threadId"), "<missing>");
    // This thread has no apartment, so the player cannot be made in it.
    ASSERT_EQ(logs->withEvent("failureSettingUpWMPCOMInterface").size(), 1u);
    // Set-up then fails with the CoInitialize-not-called message, because this thread has no COM
    // apartment.
    EXPECT_EQ(logs->withEvent("failureSettingUpWMPCOMInterface")[0].field("errorCode"),
        "CoInitialize has not been called.");
}

} // namespace
