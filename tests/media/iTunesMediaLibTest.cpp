// The iTunes export target with real files in a temporary home: how it finds the library file and the
// automatic-add folder, whether iTunes is registered, the track count of the library file, and the
// copies into the automatic-add folder with their completions.

#include "media/export/iTunesMediaLib.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFileInfo>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessType.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;
using Kelvra::Media::ExportResults;
using Kelvra::Media::iTunesMediaLib;
using namespace std::chrono_literals;

// Log category of the records the library writes while searching and parsing.
const char* const category = "iTunesMediaLib";

std::string utf8(const StringImpl& text)
{
    return Foundation::toUtf8(text);
}

StringImpl wide(const std::string& text)
{
    return Foundation::toWide(text);
}

// Each record of a category as "<level letter> <event>", or "<level letter> <text>" when it has no event.
std::vector<std::string> recordsOf(const TestSupport::LogRecords& logs, const std::string& wanted)
{
    std::vector<std::string> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        // A structured entry of the category is listed by its event name alone, and its fields are
        // left out.
        if (entry.category == wanted) {
            found.push_back(std::string(1, entry.level) + " " + entry.event);
            continue;
        }
        const std::optional<TestSupport::PlainRecord> plain = TestSupport::parsePlainRecord(entry.line);
        // A line with no event name is parsed as plain text, and kept only when it belongs to the
        // wanted category.
        if (entry.event.empty() && plain && plain->category == wanted)
            found.push_back(std::string(1, plain->level) + " " + plain->message);
    }
    return found;
}

// Besides the Tracks dictionary, the plist has a playlist with its own Location key. A track count
// that included it would be one too high.
std::string libraryXml(const std::string& musicFolder, const std::string& tracks = std::string())
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Application Version</key><string>12.9.5.7</string>\n"
           "\t<key>Music Folder</key><string>"
        + musicFolder + "</string>\n\t<key>Tracks</key>\n\t<dict>\n" + tracks
        + "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict><key>Name</key><string>Library</string>"
          "<key>Location</key><string>file://localhost/not/a/track.mp3</string></dict>\n\t</array>\n</dict>\n</plist>\n";
}

std::string track(int id, const std::string& location)
{
    std::string entry = "\t\t<key>" + std::to_string(id) + "</key>\n\t\t<dict>\n\t\t\t<key>Track ID</key><integer>"
        + std::to_string(id) + "</integer>\n\t\t\t<key>Name</key><string>Song " + std::to_string(id) + "</string>\n";
    // With an empty location the Location key is left out, making a track that has no file.
    if (!location.empty())
        entry += "\t\t\t<key>Location</key><string>" + location + "</string>\n";
    return entry + "\t\t</dict>\n";
}

// Each UTF-16 unit is written low byte first and the bytes are base64-encoded, the form of the
// library-location value in the preferences file.
std::string base64Utf16(const std::string& path)
{
    QByteArray bytes;
    for (char16_t unit : wide(path)) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes.toBase64().toStdString();
}

// Completions as they arrive, with whether each ran on the expected thread.
struct Completions {
    struct Call {
        StringImpl id;
        ExportResults results;
        bool onExpectedThread;
    };

    // Each call records whether it ran on the expected CEF thread, then wakes any waiter.
    Kelvra::Media::ExportCompletion completion(CefThreadId expected)
    {
        return [this, expected](const StringImpl& id, const ExportResults& results) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                calls.push_back({id, results, CefCurrentlyOn(expected)});
            }
            changed.notify_all();
        };
    }

    // Returns false if fewer than `count` completions arrive within 20 seconds.
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return calls.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
};

class iTunesMediaLibTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        // Run after the temporary home exists, so the storage locations resolve inside it.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
    }
    void TearDown() override
    {
        // Threads started by a test are stopped even when it fails early, and injected faults are
        // cleared.
        CefStandIn::stopThreads();
        WinStandIn::clearFaults();
    }

    std::string home() const { return tempHome.home(); }
    std::string musicFolder() const { return home() + "/Music/iTunes/iTunes Media"; }
    // The music folder as a URL with its space escaped as %20, as the library file keeps it.
    std::string musicFolderUrl() const { return "file://localhost" + home() + "/Music/iTunes/iTunes%20Media/"; }
    std::string prefsPath() const
    {
        // The preferences file sits in an "iTunes" folder next to the ini file QSettings would use
        // for that organisation and application.
        const QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Apple Computer", "iTunes");
        return QFileInfo(settings.fileName()).absolutePath().toStdString() + "/iTunes/iTunesPrefs.xml";
    }

    void writePrefs(const std::string& libraryPath)
    {
        TestSupport::writeFile(prefsPath(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>iTunes Library XML Location:1</key>\n\t<data>\n\t\t"
                + base64Utf16(libraryPath) + "\n\t</data>\n</dict>\n</plist>\n");
    }

    // A library at the default place whose music folder holds the English automatic-add folder.
    std::string setUpDefaultLibrary(const std::string& tracks = std::string())
    {
        const std::string library = home() + "/Music/iTunes/iTunes Music Library.xml";
        TestSupport::writeFile(library, libraryXml(musicFolderUrl(), tracks));
        // Writing a file inside the English automatic-add folder creates that folder.
        TestSupport::writeFile(autoAddFolder() + "/.keep", "");
        return library;
    }
    std::string autoAddFolder() const { return musicFolder() + "/Automatically Add to iTunes"; }

    std::string source(const std::string& name, const std::string& bytes)
    {
        const std::string path = tempHome.root() + "/downloads/" + name;
        TestSupport::writeFile(path, bytes);
        return path;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(iTunesMediaLibTest, PreferencesFileNamesTheLibraryBeforeTheDefaultPlace)
{
    setUpDefaultLibrary();
    const std::string named = tempHome.root() + "/elsewhere/Library & \"Co\".xml";
    TestSupport::writeFile(named, libraryXml(musicFolderUrl()));
    writePrefs(named);

    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    EXPECT_EQ(utf8(lib->libraryXmlPath), named);
    EXPECT_EQ(utf8(lib->exportPath), autoAddFolder());
    // The whole log sequence is checked. In the logged library path, '&' is doubled and '"' is
    // preceded by '&'.
    EXPECT_EQ(recordsOf(*logs, category),
        (std::vector<std::string>{"I iTunesLibraryXMLFound", "I iTunes Library XML Path: \"" + tempHome.root() + "/elsewhere/Library && &\"Co&\".xml\"",
            "I iTunesVersionFoundInXML", "I iTunesMusicDirectoryFoundInXML",
            "I iTunes Music Directory Path from XML: " + musicFolderUrl(),
            "I iTunes MusicDirectory filePath: \"" + musicFolder() + "/\"",
            "I iTunesAutomaticallyAddToItunesFolderFound", "I iTunes Export Path: \"" + autoAddFolder() + "\""}));
    EXPECT_EQ(logs->withEvent("iTunesVersionFoundInXML").at(0).field("version"), "12.9.5.7");
}

TEST_F(iTunesMediaLibTest, WithoutPreferencesTheDefaultLibraryFileIsUsed)
{
    const std::string library = setUpDefaultLibrary();
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    EXPECT_EQ(utf8(lib->libraryXmlPath), library);
    EXPECT_EQ(utf8(lib->exportPath), autoAddFolder());
    const std::vector<std::string> records = recordsOf(*logs, category);
    ASSERT_GE(records.size(), 2u);
    // Without a preferences file, the default-location check is the first thing logged.
    EXPECT_EQ(records[0], "I checkingiTunesLibraryXMLDefaultLocation");
    EXPECT_EQ(records[1], "I iTunesLibraryXMLFoundAtDefault");
}

TEST_F(iTunesMediaLibTest, SearchThatFindsNothingLogsWhereItLooked)
{
    struct Case {
        const char* name;
        bool makeITunesFolder;
        bool makeLibrary;
        // Only whether it is empty matters: any other value writes the URL of `folder` into the
        // library.
        std::string musicFolderValue; // used with makeLibrary
        bool makeMusicFolder;
        std::vector<std::string> lastEvents;
    };
    const std::vector<Case> cases = {
        {"no iTunes folder", false, false, "", false,
            {"I checkingiTunesLibraryXMLDefaultLocation", "I defaultiTunesDirDoesNotExist", "I iTunesLibraryXMLNotFound"}},
        {"no library file", true, false, "", false,
            {"I checkingiTunesLibraryXMLDefaultLocation", "I iTunesLibraryXMLDoesNotExistAtDefault",
                "I iTunesLibraryXMLNotFound"}},
        {"no music folder value", true, true, "", false,
            {"I iTunesVersionFoundInXML", "I iTunesLibraryXMLMissingMusicDirectory",
                "I iTunesAutomaticallyAddToItunesFolderNotFound"}},
        {"music folder missing", true, true, "x", false,
            {"I iTunesMusicDirectoryFromXMLNotFound", "I iTunesAutomaticallyAddToItunesFolderNotFound"}},
        {"no automatic-add folder", true, true, "x", true,
            {"I AddToiTunesDirectoryNotFound", "I iTunesAutomaticallyAddToItunesFolderNotFound"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, and storage locations are re-initialised into it, so no
        // earlier case's files are seen.
        TestSupport::ScopedTempHome caseHome;
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        logs->clear();
        const std::string root = caseHome.home() + "/Music/iTunes";
        const std::string folder = caseHome.root() + "/media";
        if (c.makeITunesFolder)
            TestSupport::writeFile(root + "/.keep", "");
        if (c.makeMusicFolder)
            TestSupport::writeFile(folder + "/.keep", "");
        if (c.makeLibrary)
            TestSupport::writeFile(root + "/iTunes Music Library.xml",
                libraryXml(c.musicFolderValue.empty() ? "" : "file://localhost" + folder + "/"));
        CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
        EXPECT_TRUE(lib->exportPath.empty());
        // A library path is found exactly when the library file was written.
        EXPECT_EQ(lib->libraryXmlPath.empty(), !c.makeLibrary);
        std::vector<std::string> events;
        for (const std::string& record : recordsOf(*logs, category)) {
            // Records are "<level> <event>", so a space after index 1 marks a text message. Only
            // event records are kept.
            if (record.find(' ', 2) == std::string::npos)
                events.push_back(record);
        }
        ASSERT_GE(events.size(), c.lastEvents.size());
        // Only the tail is compared, so earlier events that the cases share do not matter.
        EXPECT_EQ(std::vector<std::string>(events.end() - c.lastEvents.size(), events.end()), c.lastEvents);
    }
}

TEST_F(iTunesMediaLibTest, MusicFolderValueIsDecodedAndLosesItsUrlPrefix)
{
    struct Case {
        std::string value;
        std::string folder;
    };
    // Escapes decode after the prefix goes: "100%25%2F/" becomes "100%" plus "/" plus the trailing
    // "/". Leading slashes then normalise: three become two, and a single slash is dropped.
    const std::vector<Case> cases = {
        {"file://localhost/home/u/Music/iTunes/iTunes%20Media/", "/home/u/Music/iTunes/iTunes Media/"},
        {"file://localhost/home/u/100%25%2F/", "/home/u/100%//"},
        {"///server/share/Music/", "//server/share/Music/"},
        {"//server/share/Music/", "//server/share/Music/"},
        {"/home/u/Music/", "home/u/Music/"},
    };
    TestSupport::writeFile(home() + "/Music/iTunes/.keep", "");
    const std::string library = home() + "/Music/iTunes/iTunes Music Library.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TestSupport::writeFile(library, libraryXml(c.value));
        logs->clear();
        CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
        const std::vector<std::string> records = recordsOf(*logs, category);
        EXPECT_NE(std::find(records.begin(), records.end(), "I iTunes MusicDirectory filePath: \"" + c.folder + "\""),
            records.end());
    }
}

TEST_F(iTunesMediaLibTest, LeadingSlashesAreDroppedButTwoOrMoreBecomeTwo)
{
    // No leading slash or exactly two are kept. One is dropped, and three or more collapse to two.
    const std::vector<std::pair<StringImpl, StringImpl>> cases = {
        {u"", u""}, {u"a/b", u"a/b"}, {u"/a", u"a"}, {u"//a", u"//a"}, {u"///a", u"//a"}, {u"/////a/", u"//a/"},
        {u"///", u"//"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kelvra::Media::normalizeLeadingSlashes(c.first), c.second) << utf8(c.first);
}

TEST_F(iTunesMediaLibTest, AutomaticAddFolderIsTheFirstOfTheNamesThatExists)
{
    const std::vector<std::string> names = {
        "Automatically Add to iTunes.localized",
        "iTunes \xE3\x81\xAB\xE8\x87\xAA\xE5\x8B\x95\xE7\x9A\x84\xE3\x81\xAB\xE8\xBF\xBD\xE5\x8A\xA0",
        "iTunes\xE3\x81\xAB\xE8\x87\xAA\xE5\x8B\x95\xE7\x9A\x84\xE3\x81\xAB\xE8\xBF\xBD\xE5\x8A\xA0",
        "Automatisch zu iTunes hinzuf\xC3\xBCgen",
        "Ajouter automatiquement \xC3\xA0 iTunes",
        "A\xC3\xB1" "adir autom\xC3\xA1ticamente a iTunes",
        "Aggiungi automaticamente a iTunes",
        "Automatically Add to iTunes",
    };
    // The list above must match the library's names in count and in order of precedence.
    ASSERT_EQ(Kelvra::Media::autoAddFolderNames.size(), names.size());
    const std::string library = setUpDefaultLibrary();
    TestSupport::writeFile(autoAddFolder() + "/.keep", "");
    // From the last name to the first, each newly made folder takes precedence over those after it.
    for (std::size_t index = names.size(); index-- > 0;) {
        SCOPED_TRACE(names[index]);
        TestSupport::writeFile(musicFolder() + "/" + names[index] + "/.keep", "");
        CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
        // The folder made this round comes earlier in precedence than every folder already
        // present, so it is chosen.
        EXPECT_EQ(utf8(lib->exportPath), musicFolder() + "/" + names[index]);
    }
}

TEST_F(iTunesMediaLibTest, DecomposedAccentsDoNotMatchTheGermanFolder)
{
    setUpDefaultLibrary();
    // The folder name spells the umlaut as a plain "u" followed by a combining mark. It is
    // compared byte for byte, so it is not the listed German name.
    TestSupport::writeFile(autoAddFolder() + "/../Automatisch zu iTunes hinzufu\xCC\x88gen/.keep", "");
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    EXPECT_EQ(utf8(lib->exportPath), autoAddFolder());
}

TEST_F(iTunesMediaLibTest, AvailableOnlyWhenRegisteredAsAMediaClient)
{
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    // With no media-client key in the registry the library is unavailable, and it logs under a
    // different category.
    EXPECT_FALSE(lib->isAvailable());
    const std::vector<TestSupport::LogEntry> missing = logs->withEvent("iTunesNotRegisteredAsMediaClientInRegistry");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].category, "iTunesWinMediaLib");

    WinStandIn::setMachineValue(u"SOFTWARE\\Clients\\Media\\iTunes", u"", REG_SZ, {'i', 0});
    // Availability is checked again on each call, so the same object becomes available once the
    // key has a value.
    EXPECT_TRUE(lib->isAvailable());
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    // The value is removed because the registry state is shared by all tests in the process.
    WinStandIn::removeMachineValue(u"SOFTWARE\\Clients\\Media\\iTunes", u"");
}

TEST_F(iTunesMediaLibTest, TrackCountTakesOnlyTracksWithALocalLocation)
{
    setUpDefaultLibrary(track(1, "file://localhost/home/u/a.mp3") + track(2, "http://example.invalid/stream.mp3")
        + track(3, "") + track(4, "file:///home/u/b.m4a"));
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    // Only tracks 1 and 4 are counted: the other two have a non-file location or none at all. A
    // second call gives the same count.
    EXPECT_EQ(lib->getNumTracks(), 2);
    EXPECT_EQ(lib->getNumTracks(), 2);
}

TEST_F(iTunesMediaLibTest, TrackCountStreamsALargeLibrary)
{
    std::string tracks;
    const int count = 120000;
    tracks.reserve(static_cast<std::size_t>(count) * 260);
    for (int id = 1; id <= count; ++id)
        tracks += track(id, "file://localhost/home/u/Music/Artist%20" + std::to_string(id % 97) + "/" + std::to_string(id) + ".mp3");
    setUpDefaultLibrary(tracks);
    // The tracks alone exceed 20 MiB, and the exact count must still come back.
    ASSERT_GT(tracks.size(), 20u * 1024 * 1024);
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    EXPECT_EQ(lib->getNumTracks(), count);
}

TEST_F(iTunesMediaLibTest, BadXmlCountsNothingAndTheNextCountStartsFromZero)
{
    const std::string library = setUpDefaultLibrary(track(1, "file://localhost/a.mp3") + track(2, "file://localhost/b.mp3"));
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    // The tracks before the error are seen, then the error ends the count.
    TestSupport::writeFile(library, libraryXml(musicFolderUrl(), track(1, "file://localhost/a.mp3")
        + track(2, "file://localhost/b.mp3") + "\t\t<key>3</key><dict></key>\n"));
    // The parse error discards the two tracks already seen, so the count is 0 and a single error
    // is logged.
    EXPECT_EQ(lib->getNumTracks(), 0);
    const std::vector<TestSupport::LogEntry> errors = logs->withEvent("iTunesLibraryXMLParseError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 'E');
    EXPECT_NE(errors[0].field("errorCode"), "<missing>");
    EXPECT_NE(errors[0].field("lineNumber"), "<missing>");

    TestSupport::writeFile(library, libraryXml(musicFolderUrl(), track(1, "file://localhost/a.mp3")));
    // After a failure the next count starts from zero rather than adding to what was seen before.
    EXPECT_EQ(lib->getNumTracks(), 1);
}

TEST_F(iTunesMediaLibTest, TrackCountWithoutALibraryFileIsZero)
{
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    // Without a library file the count is 0 rather than a failure.
    EXPECT_EQ(lib->getNumTracks(), 0);
}

TEST_F(iTunesMediaLibTest, ExportCopiesOnTheIoThreadAndCompletesOncePerRequest)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    setUpDefaultLibrary();
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    const std::string first = source("01-01- Intro.m4a", "first bytes");
    const std::string second = source("02.mp3", "second bytes");
    const std::string missing = tempHome.root() + "/downloads/missing.mp3";

    Completions done;
    // The call returns true as soon as the work is queued. The copies and the completion happen on
    // the IO thread.
    EXPECT_TRUE(lib->addAudioFilesToLibrary({wide(first), wide(missing), wide(second)}, u"request-1",
        done.completion(TID_IO)));
    // No id: copied, never completed.
    const std::string third = source("03.mp3", "third");
    // An empty request id copies the file but never completes.
    EXPECT_TRUE(lib->addAudioFilesToLibrary({wide(third)}, u"", done.completion(TID_IO)));
    // An empty file list with an id still completes, with empty results.
    EXPECT_TRUE(lib->addAudioFilesToLibrary({}, u"request-2", done.completion(TID_IO)));
    ASSERT_TRUE(done.waitFor(2));
    // The short sleep gives any unexpected extra completion time to arrive before the count is
    // checked.
    std::this_thread::sleep_for(100ms);

    std::lock_guard<std::mutex> guard(done.mutex);
    ASSERT_EQ(done.calls.size(), 2u);
    EXPECT_EQ(done.calls[0].id, u"request-1");
    EXPECT_TRUE(done.calls[0].onExpectedThread);
    EXPECT_EQ(done.calls[0].results,
        (ExportResults{{first, true}, {missing, false}, {second, true}}));
    EXPECT_EQ(done.calls[1].id, u"request-2");
    EXPECT_TRUE(done.calls[1].results.empty());
    EXPECT_EQ(TestSupport::readFile(autoAddFolder() + "/01-01- Intro.m4a"), "first bytes");
    EXPECT_EQ(TestSupport::readFile(autoAddFolder() + "/02.mp3"), "second bytes");
    EXPECT_EQ(TestSupport::readFile(autoAddFolder() + "/03.mp3"), "third");
    EXPECT_EQ(logs->withEvent("iTunesExportFileNotFound").size(), 1u);
    EXPECT_EQ(logs->withEvent("iTunesExportSucceeded").size(), 3u);
}

TEST_F(iTunesMediaLibTest, RepeatedSourceKeepsItsLastOutcome)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    setUpDefaultLibrary();
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    const std::string song = source("song.mp3", "bytes");
    // Only the first copy fails, with system error 112. The repeat of the same source then
    // succeeds.
    WinStandIn::failNext("CopyFileW", 112);
    Completions done;
    lib->addAudioFilesToLibrary({wide(song), wide(song)}, u"id", done.completion(TID_IO));
    ASSERT_TRUE(done.waitFor(1));
    std::lock_guard<std::mutex> guard(done.mutex);
    // Results are keyed by source path, so the repeated source shows only its last outcome, true.
    EXPECT_EQ(done.calls[0].results, (ExportResults{{song, true}}));
    const std::vector<TestSupport::LogEntry> failed = logs->withEvent("itunesExportWinCopyFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("errorCode"), "112");
    EXPECT_EQ(logs->withEvent("iTunesExportCopyFailed").size(), 1u);
}

TEST_F(iTunesMediaLibTest, FileOfTheSameNameWaitingCountsOnlyWhenItHoldsTheSameBytes)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    setUpDefaultLibrary();
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    // Download names repeat across albums.
    const std::string same = source("a/01-01- Intro.m4a", "album a intro");
    const std::string other = source("b/01-01- Intro.m4a", "album b intro");
    // A file of the same name already waits in the folder, holding the same bytes as `same`.
    TestSupport::writeFile(autoAddFolder() + "/01-01- Intro.m4a", "album a intro");
    Completions done;
    lib->addAudioFilesToLibrary({wide(same), wide(other)}, u"id", done.completion(TID_IO));
    ASSERT_TRUE(done.waitFor(1));
    std::lock_guard<std::mutex> guard(done.mutex);
    // Identical bytes count as already exported. Different bytes under the same name fail rather
    // than overwrite, so the waiting file is kept.
    EXPECT_EQ(done.calls[0].results, (ExportResults{{same, true}, {other, false}}));
    EXPECT_EQ(TestSupport::readFile(autoAddFolder() + "/01-01- Intro.m4a"), "album a intro");
    EXPECT_EQ(logs->withEvent("itunesExportFileAlreadyExported").size(), 1u);
    EXPECT_EQ(logs->withEvent("itunesExportOtherFileAlreadyWaiting").size(), 1u);
    EXPECT_EQ(logs->withEvent("iTunesExportCopyFailed").size(), 1u);
}

TEST_F(iTunesMediaLibTest, InARenderProcessTheCopiesRunOnTheRenderThread)
{
    // Sets the process type to renderer, so the library queues its work on the render thread
    // instead of the IO thread.
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    setUpDefaultLibrary();
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    const std::string song = source("song.mp3", "bytes");
    Completions done;
    lib->addAudioFilesToLibrary({wide(song)}, u"id", done.completion(TID_RENDERER));
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The render thread's tasks run only when the loop is pumped here. The lock is taken briefly
    // in each round so the completion can record its call in between.
    while (std::chrono::steady_clock::now() < until) {
        CefDoMessageLoopWork();
        std::lock_guard<std::mutex> guard(done.mutex);
        if (!done.calls.empty())
            break;
    }
    std::lock_guard<std::mutex> guard(done.mutex);
    ASSERT_EQ(done.calls.size(), 1u);
    EXPECT_TRUE(done.calls[0].onExpectedThread);
    EXPECT_EQ(done.calls[0].results, (ExportResults{{song, true}}));
}

TEST_F(iTunesMediaLibTest, WithoutAnAutomaticAddFolderExportIsRefusedWithoutCompletion)
{
    CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    // Without a library file there is no export folder, so the export is refused.
    CefRefPtr<iTunesMediaLib> lib(new iTunesMediaLib());
    const std::string song = source("song.mp3", "bytes");
    Completions done;
    // A refused export returns false and never completes. The sleep below gives a stray completion
    // time to show up.
    EXPECT_FALSE(lib->addAudioFilesToLibrary({wide(song)}, u"id", done.completion(TID_IO)));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> guard(done.mutex);
    EXPECT_TRUE(done.calls.empty());
    const std::vector<TestSupport::LogEntry> refused = logs->withEvent("iTunesExportDirectoryNotFound");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'E');
}

} // namespace
