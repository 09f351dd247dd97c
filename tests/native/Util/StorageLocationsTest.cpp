/*
 * Tests InitStorageLocations, which decides every path behind the Storage getters and creates a
 * fixed list of folders under the data location with owner-only permissions. It also writes
 * structured log records for what it does. Each test runs in a temporary home from TempHomeTest,
 * and SetUp routes the log through StorageLocationsRecordingLogger into a StorageLocationsLogLines
 * that find and events search. Tests block one folder at a time with a plain file to see which
 * failures stop the call. They also cover the choice between old and new music folders and the
 * removal of an empty old message folder.
 */
#include "native/Util/StorageLocations.h"

#include <gtest/gtest.h>

#include <iterator>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "native/Util/Logging.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

namespace Storage = Kelvra::Storage;

// Keeps every line written to the log, so the records of one call can be inspected.
struct StorageLocationsLogLines {
    // Each complete line the logger received, in order.
    std::vector<std::string> lines;

    // The line of the structured record "<letter> <category> : <event>", or "" when there is none.
    std::string find(const std::string& levelLetter, const std::string& event) const
    {
        // The surrounding " : " make the event match as a whole field, so an event is not found
        // inside a longer one; the first matching line is returned.
        const std::string marker = " : " + levelLetter + " KelvraStorage : " + event + " : ";
        for (const std::string& line : lines) {
            if (line.find(marker) != std::string::npos)
                return line;
        }
        return {};
    }

    // The events of all structured records of the storage category, in order.
    std::vector<std::string> events() const
    {
        // Static, so the pattern is compiled once. The event is captured up to its first space,
        // and lines of other categories or level letters are skipped.
        static const QRegularExpression pattern(" : [DIWE] KelvraStorage : ([^ ]+) : ");
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            const QRegularExpressionMatch match = pattern.match(QString::fromStdString(line));
            if (match.hasMatch())
                found.push_back(match.captured(1).toStdString());
        }
        return found;
    }
};

class StorageLocationsRecordingLogger : public Kelvra::Logger {
public:
    explicit StorageLocationsRecordingLogger(std::shared_ptr<StorageLocationsLogLines> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    // A final piece after the last line end is not recorded.
    void write(const std::string& text) override
    {
        std::string::size_type start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            m_log->lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    void startNewLogFile() override { }

private:
    std::shared_ptr<StorageLocationsLogLines> m_log;
};

using Getter = QString (*)();

struct FolderCase {
    const char* name;
    // A plain function pointer, so each getter can be listed directly in the table.
    Getter getter;
    const char* base; // "data" (the data location) or "music" (the music location)
    const char* relative;
};

// The expected path of each getter is base location, "/" and relative, so no relative path has a
// leading slash.
const FolderCase folderCases[] = {
    {"appDataRoot", Storage::getAppDataRoot, "data", "Orvane Music"},
    {"data", Storage::getDataDirectory, "data", "Orvane Music/Data"},
    {"artworkCache", Storage::getArtworkCacheDirectory, "data", "Orvane Music/Data/Artwork Cache"},
    {"lyricsCache", Storage::getLyricsCacheDirectory, "data", "Orvane Music/Data/Tolvin Cache"},
    {"library", Storage::getLibraryDirectory, "data", "Orvane Music/Data/Library"},
    {"localStorage", Storage::getLocalStorageDirectory, "data", "Orvane Music/Data/Local Storage"},
    {"logs", Storage::getLogsDirectory, "data", "Orvane Music/Logs"},
    {"appCache", Storage::getAppCacheDirectory, "data", "Orvane Music/Data/App Cache"},
    {"download", Storage::getDownloadDirectory, "data", "Orvane Music/Data/Download"},
    {"streamingCache", Storage::getStreamingCacheDirectory, "data", "Orvane Music/Data/Streaming Cache"},
    {"searchIndex", Storage::getSearchIndexDirectory, "data", "Orvane Music/Data/Search Index Cache"},
    {"libraryDump", Storage::getLibraryDumpDirectory, "data", "Orvane Music/LibraryDump"},
    {"updater", Storage::getUpdaterDirectory, "data", "Orvane Music/Updater"},
    {"userData", Storage::getUserDataDirectory, "data", "Orvane Music/User Data"},
    {"crashReports", Storage::getCrashReportsDirectory, "data", "Orvane Music/User Data/Crashpad/reports"},
    {"iTunes", Storage::getITunesDirectory, "music", "iTunes"},
    {"music", Storage::getMusicDirectory, "music", "Orvane Music"},
};

// The folders the call creates, in the order it creates them, relative to the data location.
const char* const createdInOrder[] = {
    "Orvane Music/Data",
    "Orvane Music/Data/Artwork Cache",
    "Orvane Music/Data/Tolvin Cache",
    "Orvane Music/Data/Library",
    "Orvane Music/Data/Local Storage",
    "Orvane Music/Logs",
    "Orvane Music/Data/App Cache",
    "Orvane Music/User Data/Crashpad/reports",
    "Orvane Music/Data/Download",
    "Orvane Music/Data/Streaming Cache",
    "Orvane Music/Data/Search Index Cache",
    "Orvane Music/LibraryDump",
};

bool isFolder(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).isDir();
}

// Unlike isFolder this is true for a plain file too, so false means nothing is at the path.
bool isThere(const std::string& path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

// Hidden entries count and dot entries do not; names are sorted so the result can be compared with
// a fixed list.
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(folder))
                                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        names.push_back(name.toStdString());
    return names;
}

class StorageLocationsTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        log = std::make_shared<StorageLocationsLogLines>();
        Kelvra::Logging::instance().setLogger(std::make_unique<StorageLocationsRecordingLogger>(log));
    }

    // Both locations come from the temporary home, and every expected path is built from them.
    std::string dataLocation() const { return tempHome.dataHome(); }
    std::string musicLocation() const { return tempHome.home() + "/Music"; }
    std::string inData(const std::string& relative) const { return dataLocation() + "/" + relative; }
    std::string inMusic(const std::string& relative) const { return musicLocation() + "/" + relative; }

    // Puts a plain file where the folder is expected, so the folder cannot be created.
    void block(const std::string& relative) { TestSupport::writeFile(inData(relative), "not a folder"); }

    std::shared_ptr<StorageLocationsLogLines> log;
};

TEST_F(StorageLocationsTest, GettersAreEmptyBeforeTheCall)
{
    for (const FolderCase& c : folderCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.getter().isEmpty());
    }
}

TEST_F(StorageLocationsTest, EveryGetterNamesItsFolderUnderTheDataOrMusicLocation)
{
    ASSERT_TRUE(Storage::InitStorageLocations());

    for (const FolderCase& c : folderCases) {
        SCOPED_TRACE(c.name);
        // base "music" selects the music location, anything else the data location.
        const std::string base = std::string(c.base) == "music" ? musicLocation() : dataLocation();
        EXPECT_EQ(c.getter().toStdString(), base + "/" + c.relative);
    }
}

TEST_F(StorageLocationsTest, CreatesTheRequiredFoldersButNotTheOnesOthersCreateLater)
{
    ASSERT_TRUE(Storage::InitStorageLocations());

    for (const char* relative : createdInOrder) {
        SCOPED_TRACE(relative);
        EXPECT_TRUE(isFolder(inData(relative)));
    }
    // The updater folder has a getter but is not among the folders created.
    EXPECT_FALSE(isThere(inData("Orvane Music/Updater")));
    // The browser's user-data folder exists only as the parent of the crash reports.
    EXPECT_EQ(entriesOf(inData("Orvane Music/User Data")), std::vector<std::string>{"Crashpad"});
    EXPECT_EQ(entriesOf(inData("Orvane Music/User Data/Crashpad")), std::vector<std::string>{"reports"});
    EXPECT_EQ(
        entriesOf(inData("Orvane Music")), (std::vector<std::string>{"Data", "LibraryDump", "Logs", "User Data"}));
    EXPECT_FALSE(isThere(inMusic("iTunes")));
    EXPECT_FALSE(isThere(inMusic("Orvane Music")));
}

// The folders were once made readable by every user.
TEST_F(StorageLocationsTest, TheFoldersItMakesAreOwnerOnly)
{
    ASSERT_TRUE(Storage::InitStorageLocations());

    // The top folder is checked too, though it is created only as the parent of the listed
    // folders.
    std::vector<std::string> folders{"Orvane Music"};
    folders.insert(folders.end(), std::begin(createdInOrder), std::end(createdInOrder));
    for (const std::string& relative : folders) {
        SCOPED_TRACE(relative);
        struct stat info { };
        ASSERT_EQ(::stat(inData(relative).c_str(), &info), 0);
        // Masking with 0777 keeps the permission bits; 0700 grants read, write and search to the
        // owner and nothing to group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

TEST_F(StorageLocationsTest, SucceedsWithoutLoggingAFailureWhenTheFoldersExistAlready)
{
    // With every folder there beforehand, no event may contain CouldNotCreate.
    for (const char* relative : createdInOrder)
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(inData(relative))));

    EXPECT_TRUE(Storage::InitStorageLocations());
    for (const std::string& event : log->events())
        EXPECT_EQ(event.find("CouldNotCreate"), std::string::npos) << event;
}

TEST_F(StorageLocationsTest, ASecondCallKeepsThePathsAndRecreatesAMissingFolder)
{
    ASSERT_TRUE(Storage::InitStorageLocations());
    const QString logs = Storage::getLogsDirectory();
    const QString music = Storage::getMusicDirectory();
    // Logs is deleted between calls to show that the second call creates it again while every path
    // stays the same.
    ASSERT_TRUE(QDir(logs).removeRecursively());

    EXPECT_TRUE(Storage::InitStorageLocations());
    EXPECT_EQ(Storage::getLogsDirectory(), logs);
    EXPECT_EQ(Storage::getMusicDirectory(), music);
    EXPECT_TRUE(QFileInfo(logs).isDir());
}

TEST_F(StorageLocationsTest, MusicFolderIsTheNewNameWhenNoOldFolderExists)
{
    ASSERT_TRUE(Storage::InitStorageLocations());

    const std::string expected = inMusic("Orvane Music");
    EXPECT_EQ(Storage::getMusicDirectory().toStdString(), expected);
    const std::string line = log->find("W", "rebrandToNewMusicDirectory");
    ASSERT_FALSE(line.empty());
    // The trailing " : " makes the path match in full, not as the prefix of a longer one.
    EXPECT_NE(line.find("newDirectory = " + expected + " : "), std::string::npos) << line;
    EXPECT_TRUE(log->find("W", "usingOldUruduDirectory").empty());
}

TEST_F(StorageLocationsTest, MusicFolderKeepsTheOldFolderOfEarlierVersions)
{
    const std::string old = inMusic("Orvane MP3");
    // An existing folder under the old name becomes the music folder, and the new one is not
    // created.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(old)));

    ASSERT_TRUE(Storage::InitStorageLocations());

    EXPECT_EQ(Storage::getMusicDirectory().toStdString(), old);
    const std::string line = log->find("W", "usingOldUruduDirectory");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("oldDirectory = " + old + " : "), std::string::npos) << line;
    EXPECT_TRUE(log->find("W", "rebrandToNewMusicDirectory").empty());
    EXPECT_FALSE(isThere(inMusic("Orvane Music")));
}

TEST_F(StorageLocationsTest, APlainFileWithTheOldNameIsNotTheOldFolder)
{
    // A plain file under the old name does not count, so the new name and its record are chosen.
    TestSupport::writeFile(inMusic("Orvane MP3"), "a file, not a folder");

    ASSERT_TRUE(Storage::InitStorageLocations());

    EXPECT_EQ(Storage::getMusicDirectory().toStdString(), inMusic("Orvane Music"));
    EXPECT_FALSE(log->find("W", "rebrandToNewMusicDirectory").empty());
}

TEST_F(StorageLocationsTest, DataFolderThatCannotBeCreatedFailsAndCreatesNothingElse)
{
    // The data folder is first in the creation order, so blocking it fails the call before
    // anything else is created.
    block("Orvane Music/Data");

    EXPECT_FALSE(Storage::InitStorageLocations());

    const std::string line = log->find("E", "CouldNotCreateDataDirectory");
    ASSERT_FALSE(line.empty());
    // The failure record carries the function and nothing else.
    EXPECT_TRUE(QRegularExpression(" : CouldNotCreateDataDirectory : function = [^,]* : line \\d+, $")
                    .match(QString::fromStdString(line))
                    .hasMatch())
        << line;
    // The blocking file is the only entry of the top folder: no later folder was attempted.
    EXPECT_EQ(entriesOf(inData("Orvane Music")), std::vector<std::string>{"Data"});
    EXPECT_TRUE(QFileInfo(QString::fromStdString(inData("Orvane Music/Data"))).isFile());
    // All paths are decided before anything is created.
    for (const FolderCase& c : folderCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.getter().isEmpty());
    }
}

TEST_F(StorageLocationsTest, LibraryFolderThatCannotBeCreatedIsLoggedAndTheRestIsCreated)
{
    block("Orvane Music/Data/Library");

    // The library folder is the one whose failure is logged as an error while the call goes on and
    // returns true.
    EXPECT_TRUE(Storage::InitStorageLocations());

    EXPECT_FALSE(log->find("E", "CouldNotCreateLibraryDirectory").empty());
    for (const char* relative : createdInOrder) {
        if (std::string(relative) == "Orvane Music/Data/Library")
            continue;
        SCOPED_TRACE(relative);
        EXPECT_TRUE(isFolder(inData(relative)));
    }
}

TEST_F(StorageLocationsTest, EmptyOldMessageFolderIsRemoved)
{
    // An empty Ipc folder is removed by the call; the next test shows that one with content is
    // kept.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(inData("Orvane Music/Data/Ipc"))));

    ASSERT_TRUE(Storage::InitStorageLocations());

    EXPECT_FALSE(isThere(inData("Orvane Music/Data/Ipc")));
}

TEST_F(StorageLocationsTest, OldMessageFolderWithContentIsKept)
{
    TestSupport::writeFile(inData("Orvane Music/Data/Ipc/pipe.lock"), "left over");

    ASSERT_TRUE(Storage::InitStorageLocations());

    EXPECT_TRUE(isFolder(inData("Orvane Music/Data/Ipc")));
    EXPECT_EQ(TestSupport::readFile(inData("Orvane Music/Data/Ipc/pipe.lock")), "left over");
}

// ---- One blocked folder at each step of the creation order

struct BlockedCase {
    int position; // index into createdInOrder
    const char* blockedPath; // the plain file placed in the way, relative to the data location
    const char* event;
};

// position indexes createdInOrder. blockedPath is that folder except at 7, where a file replaces
// the Crashpad parent so the reports folder beneath it cannot be made.
const BlockedCase blockedCases[] = {
    {0, "Orvane Music/Data", "CouldNotCreateDataDirectory"},
    {1, "Orvane Music/Data/Artwork Cache", "CouldNotCreateArtworkCacheDirectory"},
    {2, "Orvane Music/Data/Tolvin Cache", "CouldNotCreateLyricsCacheDirectory"},
    {3, "Orvane Music/Data/Library", "CouldNotCreateLibraryDirectory"},
    {4, "Orvane Music/Data/Local Storage", "CouldNotCreateLocalStorageDirectory"},
    {5, "Orvane Music/Logs", "CouldNotCreateLogsDirectory"},
    {6, "Orvane Music/Data/App Cache", "CouldNotCreateAppCacheDirectory"},
    {7, "Orvane Music/User Data/Crashpad", "CouldNotCreateCrashDumpDirectory"},
    {8, "Orvane Music/Data/Download", "CouldNotCreateTempDownloadDirectory"},
    {9, "Orvane Music/Data/Streaming Cache", "CouldNotCreateStreamingCacheDirectory"},
    {10, "Orvane Music/Data/Search Index Cache", "CouldNotCreateSearchIndexDirectory"},
    {11, "Orvane Music/LibraryDump", "CouldNotCreateLibraryDumpDirectory"},
};

// Lets gtest print a case by its blocked path rather than as raw bytes.
void PrintTo(const BlockedCase& c, std::ostream* out)
{
    *out << c.blockedPath;
}

class StorageLocationsBlockedTest : public StorageLocationsTest, public ::testing::WithParamInterface<BlockedCase> { };

TEST_P(StorageLocationsBlockedTest, StopsAtTheFailedFolderExceptForTheLibrary)
{
    const BlockedCase& c = GetParam();
    // Only the library failure lets the call go on and return true; every other blocked folder
    // makes it return false.
    const bool goesOn = std::string(c.event) == "CouldNotCreateLibraryDirectory";
    block(c.blockedPath);

    EXPECT_EQ(Storage::InitStorageLocations(), goesOn);

    const std::vector<std::string> failures = [this] {
        std::vector<std::string> found;
        for (const std::string& event : log->events()) {
            // rfind at 0 is a prefix test, so only events beginning with CouldNotCreate count, and
            // exactly the expected one may appear.
            if (event.rfind("CouldNotCreate", 0) == 0)
                found.push_back(event);
        }
        return found;
    }();
    EXPECT_EQ(failures, std::vector<std::string>{c.event});
    EXPECT_FALSE(log->find("E", c.event).empty());

    const int count = static_cast<int>(sizeof(createdInOrder) / sizeof(createdInOrder[0]));
    // Skipping the blocked position, folders before it must exist, and folders after it must be
    // absent unless the call goes on. With position 5, Logs, indices 0 to 4 exist and 6 to 11 do
    // not.
    for (int i = 0; i < count; ++i) {
        if (i == c.position)
            continue;
        SCOPED_TRACE(createdInOrder[i]);
        if (i < c.position || goesOn)
            EXPECT_TRUE(isFolder(inData(createdInOrder[i])));
        else
            EXPECT_FALSE(isThere(inData(createdInOrder[i])));
    }
}

INSTANTIATE_TEST_SUITE_P(EachRequiredFolder, StorageLocationsBlockedTest, ::testing::ValuesIn(blockedCases),
    [](const ::testing::TestParamInfo<BlockedCase>& info) {
        // Each test name is its event without the CouldNotCreate prefix, such as LogsDirectory,
        // which differs for every case.
        return std::string(info.param.event).substr(std::string("CouldNotCreate").size());
    });

} // namespace
