/*
 * Tests the FileSystemUtility helpers: probing whether a folder is writable, recognising system
 * paths, the system folder query, free disk space in MiB, and unique download file names. The
 * fixture roots the system folders inside the temporary home and makes a work folder. It also
 * installs a logger that records every line, so tests can look for the helpers' structured log
 * records. To make names predictable, the file defines its own clock_gettime and gettimeofday.
 * These return a fixed time while a StoppedClock is alive and otherwise forward to the library.
 * Disk-space results are checked against statvfs read directly.
 */
#include "native/Util/FileSystemUtility.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "platform/win/WinFile.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

// ---- A wall clock that a test can stop
//
// File names for downloads are built from the wall-clock milliseconds. To know every name a call can
// choose, a test stops the clock the library reads; all other callers, and all other tests, see the
// real clock.

namespace {

// Read by the clock functions from any thread, hence atomic; while it is false they forward to the
// real functions.
std::atomic<bool> clockStopped{false};
std::atomic<std::int64_t> stoppedAtMs{0};

// Looks up the next definition of name after this program's own, which skips the overrides below
// and finds the library's.
template <typename Function> Function realFunction(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Stops the clock for the lifetime of the object; copying is deleted so that exactly one
// destructor restarts it.
class StoppedClock {
public:
    explicit StoppedClock(std::int64_t msSinceEpoch)
    {
        // The time is stored before the flag is set, so a reader that sees the flag also sees the
        // new time.
        stoppedAtMs = msSinceEpoch;
        clockStopped = true;
    }
    ~StoppedClock() { clockStopped = false; }
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;
};

} // namespace

// With C linkage, this definition takes the place of the library's clock_gettime for the whole
// test program. For 1700000000123 ms it fills tv_sec 1700000000 and tv_nsec 123 * 1000000 =
// 123000000. Only the two real-time clocks stop; monotonic and other clocks keep running.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept
{
    using Real = int (*)(clockid_t, struct timespec*);
    // Looked up once, on the first call, then kept for the rest of the run.
    static const Real real = realFunction<Real>("clock_gettime");
    if (clockStopped && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        time->tv_sec = static_cast<time_t>(stoppedAtMs / 1000);
        time->tv_nsec = static_cast<long>(stoppedAtMs % 1000) * 1000000;
        return 0;
    }
    return real(clock, time);
}

// Same interception for gettimeofday, which has no clock id and so stops whenever the flag is set;
// 1700000000123 ms gives tv_sec 1700000000 and tv_usec 123000.
extern "C" int gettimeofday(struct timeval* __restrict time, void* __restrict zone) noexcept
{
    using Real = int (*)(struct timeval*, void*);
    static const Real real = realFunction<Real>("gettimeofday");
    if (clockStopped) {
        time->tv_sec = static_cast<time_t>(stoppedAtMs / 1000);
        time->tv_usec = static_cast<suseconds_t>(stoppedAtMs % 1000) * 1000;
        return 0;
    }
    return real(time, zone);
}

namespace {

namespace Utility = Kelvra::FileSystemUtility;

// 1700000000123 is "loyw3v5n" in base 36.
const std::int64_t stoppedMs = 1700000000123;
// The last four characters of any name made while the clock is stopped; the two characters before
// them are random.
const char* const stoppedTimeText = "3v5n";

// Indexes 0 to 35 give the lowercase base-36 digits, matching the [0-9a-z] patterns below.
const char* const base36Digits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Lines recorded by RecordingLogger, held through a shared_ptr so the fixture can still read them
// while the logging system owns the logger.
struct LogLines {
    std::vector<std::string> lines;

    // Returns the first line containing marker, or an empty string when none does; tests treat
    // empty as no such record.
    std::string find(const std::string& marker) const
    {
        for (const std::string& line : lines) {
            if (line.find(marker) != std::string::npos)
                return line;
        }
        return {};
    }

    // Builds a marker such as " : I FileSystemUtility : directoryNotWritable : "; the trailing " :
    // " stops directoryNotWritable from also matching directoryNotWritableDueToNotFound.
    std::string structured(const std::string& levelLetter, const std::string& event) const
    {
        return find(" : " + levelLetter + " FileSystemUtility : " + event + " : ");
    }
};

class RecordingLogger : public Kelvra::Logger {
public:
    explicit RecordingLogger(std::shared_ptr<LogLines> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    // Splits text at each newline into separate lines; text after the last newline, or text with
    // none, is not recorded.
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
    std::shared_ptr<LogLines> m_log;
};

bool matches(const QString& pattern, const std::string& text)
{
    return QRegularExpression(pattern).match(QString::fromStdString(text)).hasMatch();
}

// Space free to unprivileged users in whole MiB, rounded down by the shift, or 0 if statvfs fails.
// For example, 3000 blocks of 4096 bytes are 12288000 bytes, which shift to 11 MiB.
std::uint64_t statvfsMiB(const std::string& folder)
{
    struct statvfs info { };
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    return (static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize) >> 20;
}

class FileSystemUtilityTest : public TestSupport::TempHomeTest {
protected:
    // The system root is set first, before anything can read the system folders.
    void SetUp() override
    {
        // The system folders live under a root of this test's own, set before their first use.
        systemRoot = tempHome.root() + "/sys/";
        WinStandIn::setSystemRoot(systemRoot);
        QDir().mkpath(QString::fromStdString(programs()));
        QDir().mkpath(QString::fromStdString(windows()));
        work = QString::fromStdString(tempHome.root() + "/work");
        QDir().mkpath(work);
        log = std::make_shared<LogLines>();
        // From here on, every log line goes into log.
        Kelvra::Logging::instance().setLogger(std::make_unique<RecordingLogger>(log));
    }

    std::string programs() const { return systemRoot + "opt"; }
    std::string windows() const { return systemRoot + "usr"; }
    QString inWork(const QString& relative) const { return work + "/" + relative; }

    // Lists every entry, hidden and system ones included, sorted by name and without . and .., so
    // a leftover probe of any kind shows up.
    static std::vector<std::string> entriesOf(const QString& folder)
    {
        std::vector<std::string> names;
        for (const QString& name :
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name))
            names.push_back(name.toStdString());
        return names;
    }

    std::string systemRoot;
    QString work;
    std::shared_ptr<LogLines> log;
};

// ---- DirectoryIsWritable

TEST_F(FileSystemUtilityTest, ExistingFolderIsWritableAndTheProbeIsGone)
{
    // The probe the call writes must be gone afterwards, and neither not-writable record may be
    // logged.
    EXPECT_TRUE(Utility::DirectoryIsWritable(work));

    EXPECT_TRUE(entriesOf(work).empty());
    EXPECT_TRUE(log->structured("I", "directoryNotWritable").empty());
    EXPECT_TRUE(log->structured("I", "directoryNotWritableDueToNotFound").empty());
}

TEST_F(FileSystemUtilityTest, MissingFolderIsCreatedForTheProbeAndRemovedWithItsParents)
{
    // other.txt keeps work itself in place, so the later listing shows that a, b and c were all
    // removed while the sibling file stayed.
    TestSupport::writeFile(inWork("other.txt").toStdString(), "kept");
    const QString folder = inWork("a/b/c");

    EXPECT_TRUE(Utility::DirectoryIsWritable(folder));

    EXPECT_EQ(entriesOf(work), std::vector<std::string>{"other.txt"});
    const std::string line = log->structured("I", "directoryNotWritableDueToNotFound");
    ASSERT_FALSE(line.empty());
    // The record must end with the path as given, after a source line number and the Comment In
    // Log text.
    EXPECT_TRUE(matches(" : line \\d+, Comment In Log: +Path: " + QRegularExpression::escape(folder) + "$", line))
        << line;
}

TEST_F(FileSystemUtilityTest, MissingFolderGivenRelativelyIsLoggedWithItsAbsolutePath)
{
    // A relative folder resolves against the current directory, so the logged path should be
    // work/rel.
    ASSERT_TRUE(QDir::setCurrent(work));

    EXPECT_TRUE(Utility::DirectoryIsWritable("rel"));

    EXPECT_TRUE(entriesOf(work).empty());
    const std::string line = log->structured("I", "directoryNotWritableDueToNotFound");
    EXPECT_TRUE(matches("Path: " + QRegularExpression::escape(inWork("rel")) + "$", line)) << line;
}

TEST_F(FileSystemUtilityTest, MissingFolderThatCannotBeCreatedIsNotWritable)
{
    // plain is a file, so plain/sub can't be made; the call logs the not-found record but never
    // writes a probe.
    TestSupport::writeFile(inWork("plain").toStdString(), "a file");

    EXPECT_FALSE(Utility::DirectoryIsWritable(inWork("plain/sub")));

    EXPECT_FALSE(log->structured("I", "directoryNotWritableDueToNotFound").empty());
    EXPECT_TRUE(log->structured("I", "directoryNotWritable").empty());
    EXPECT_EQ(TestSupport::readFile(inWork("plain").toStdString()), "a file");
    EXPECT_EQ(entriesOf(work), std::vector<std::string>{"plain"});
}

TEST_F(FileSystemUtilityTest, FolderWhereNoFileCanBeCreatedIsNotWritable)
{
    // Not even root can create a file here.
    EXPECT_FALSE(Utility::DirectoryIsWritable("/proc/self"));

    const std::string line = log->structured("I", "directoryNotWritable");
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(matches(" : error = [^,]+ , function = ", line)) << line;
    // The probe path is the folder plus a braced name of hexadecimal groups of 8, 4, 4, 4 and 12
    // digits.
    EXPECT_TRUE(matches("Comment In Log: +Path: /proc/self/\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                        "[0-9a-f]{12}\\}$",
        line))
        << line;
    EXPECT_TRUE(log->structured("I", "directoryNotWritableDueToNotFound").empty());
}

TEST_F(FileSystemUtilityTest, SystemFoldersAreRefusedWithoutProbeOrLogRecord)
{
    // Builds the storage tree so getDataDirectory has a value; the log is then cleared so that
    // only records from the calls below count.
    ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
    log->lines.clear();
    const QString inPrograms = QString::fromStdString(programs() + "/x");
    const QString inWindows = QString::fromStdString(windows() + "/x");
    QDir().mkpath(inPrograms);
    QDir().mkpath(inWindows);
    const QString missingInPrograms = QString::fromStdString(programs() + "/missing/x");

    // Folders under both system folders, the data directory, and a folder under the programs
    // folder that does not exist; the last must be refused without being created.
    const QString refused[] = {inPrograms, inWindows, Kelvra::Storage::getDataDirectory(), missingInPrograms};
    for (const QString& folder : refused) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_FALSE(Utility::DirectoryIsWritable(folder));
    }

    // The streamed message is evaluated only when the check fails, so front is reached only when
    // lines is not empty.
    EXPECT_TRUE(log->lines.empty()) << log->lines.front();
    EXPECT_TRUE(entriesOf(inPrograms).empty());
    EXPECT_TRUE(entriesOf(inWindows).empty());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(programs() + "/missing")));
}

// ---- IsSystemPath and WindowsDirectory

TEST_F(FileSystemUtilityTest, SystemPathIsAnExactPrefixMatch)
{
    ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
    const std::string appData = Kelvra::Storage::getAppDataRoot().toStdString();
    const std::string root = systemRoot;

    struct Case {
        std::string path;
        bool system;
    };
    // Paths are compared as written: a system folder matches only as an exact leading part, and
    // differing case, a doubled separator or a ./ step defeat the match. The bare root and the
    // empty path are not system paths.
    const Case cases[] = {
        {root + "opt", true},
        {root + "opt/Orvane Music/x", true},
        {root + "usr", true},
        {root + "usr/lib", true},
        {appData, true},
        {appData + "/Data/Library", true},
        // Case and separators count as written.
        {root + "OPT/x", false},
        {root + "Opt/x", false},
        {root + "USR/lib", false},
        {root + "/opt/x", false},
        {root + "./opt/x", false},
        {tempHome.dataHome() + "/orvane music/Data", false},
        {tempHome.dataHome(), false},
        {root, false},
        {work.toStdString(), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Utility::IsSystemPath(QString::fromStdString(c.path)), c.system);
    }
}

TEST_F(FileSystemUtilityTest, ProgramsFolderIsASystemPathEvenBeforeTheStorageTreeIsBuilt)
{
    // Recognised even though InitStorageLocations has not run.
    EXPECT_TRUE(Utility::IsSystemPath(QString::fromStdString(programs() + "/x")));
    EXPECT_FALSE(Utility::IsSystemPath(work));
}

TEST_F(FileSystemUtilityTest, WindowsDirectoryComesFromTheSystem)
{
    EXPECT_EQ(Utility::WindowsDirectory().toStdString(), windows());
}

// The failure switch is turned off before any check, so no later call sees it.
TEST_F(FileSystemUtilityTest, WindowsDirectoryFallsBackWhenTheQueryFails)
{
    WinStandIn::failWindowsDirectoryQuery(true);
    const QString fallback = Utility::WindowsDirectory();
    WinStandIn::failWindowsDirectoryQuery(false);

    // The fallback is the windows folder with a trailing separator, unlike the query's answer.
    EXPECT_EQ(fallback.toStdString(), windows() + "/");
}

// ---- Free disk space

TEST_F(FileSystemUtilityTest, FreeDiskSpaceIsThatOfTheFolderHoldingThePathInMiB)
{
    // The file does not exist; its folder does.
    const QString path = inWork("download.mp3");
    // Reading statvfs on either side brackets the value the call sees; the 64 MiB slack widens the
    // bracket on both ends.
    const std::uint64_t before = statvfsMiB(work.toStdString());
    const std::uint64_t free = Utility::FreeDiskSpaceMB(path);
    const std::uint64_t after = statvfsMiB(work.toStdString());

    ASSERT_GT(before, 0u);
    // Other processes may write meanwhile.
    const std::uint64_t slack = 64;
    EXPECT_GE(free + slack, std::min(before, after));
    EXPECT_LE(free, std::max(before, after) + slack);
}

TEST_F(FileSystemUtilityTest, FreeDiskSpaceDropsTheRemainder)
{
    // This file system reports no free blocks at all.
    EXPECT_EQ(Utility::FreeDiskSpaceMB("/proc/self/status"), 0u);
    // The byte count is compared in whole MiB against the free MiB. 1048575 bytes are 0 MiB and
    // pass against 0 free; 1048576 bytes are 1 MiB and fail.
    EXPECT_TRUE(Utility::HasEnoughDiskSpace("/proc/self/status", 0));
    EXPECT_TRUE(Utility::HasEnoughDiskSpace("/proc/self/status", (1u << 20) - 1));
    EXPECT_FALSE(Utility::HasEnoughDiskSpace("/proc/self/status", 1u << 20));
}

TEST_F(FileSystemUtilityTest, FailedFreeDiskSpaceQueryGivesAllOnes)
{
    // A folder that doesn't exist can't be queried, so the result is all ones.
    EXPECT_EQ(Utility::FreeDiskSpaceMB(inWork("missing/download.mp3")), UINT64_MAX);

    // The switch fails only the next query: the call right after it gets a real value.
    WinStandIn::failNextDiskSpaceQuery();
    EXPECT_EQ(Utility::FreeDiskSpaceMB(inWork("download.mp3")), UINT64_MAX);
    EXPECT_NE(Utility::FreeDiskSpaceMB(inWork("download.mp3")), UINT64_MAX);
}

TEST_F(FileSystemUtilityTest, EnoughDiskSpaceComparesMiB)
{
    const QString path = inWork("download.mp3");
    const std::uint64_t free = statvfsMiB(work.toStdString());
    // More than 256 MiB free keeps free - 128 from wrapping and leaves 128 MiB either way for
    // other writers.
    ASSERT_GT(free, 256u);

    EXPECT_TRUE(Utility::HasEnoughDiskSpace(path, 0));
    // With free = 1000 this asks for 872 MiB plus 1048575 bytes, which rounds down to 872 MiB and
    // fits; the next check asks for 1128 MiB.
    EXPECT_TRUE(Utility::HasEnoughDiskSpace(path, ((free - 128) << 20) + ((1u << 20) - 1)));
    EXPECT_FALSE(Utility::HasEnoughDiskSpace(path, (free + 128) << 20));
    // UINT64_MAX bytes are far above any real free space.
    EXPECT_FALSE(Utility::HasEnoughDiskSpace(path, UINT64_MAX));
}

TEST_F(FileSystemUtilityTest, FailedQueryCountsAsEnoughDiskSpace)
{
    WinStandIn::failNextDiskSpaceQuery();
    // A failed query answers true, even for the largest request and for a folder that doesn't
    // exist.
    EXPECT_TRUE(Utility::HasEnoughDiskSpace(inWork("download.mp3"), UINT64_MAX));
    EXPECT_TRUE(Utility::HasEnoughDiskSpace(inWork("missing/download.mp3"), UINT64_MAX));
}

// ---- UniqueFileName

TEST_F(FileSystemUtilityTest, UniqueFileNameInAnEmptyFolder)
{
    // The debug level is needed for the per-try record checked at the end.
    Kelvra::Logging::instance().setMinLogLevel("debug");
    const StoppedClock clock(stoppedMs);

    // The call returns a path but creates no file there, as the empty listing afterwards shows.
    const QString path = Utility::UniqueFileName(work, "mp3");

    ASSERT_FALSE(path.isNull());
    ASSERT_TRUE(path.startsWith(work + "/")) << path.toStdString();
    const std::string name = path.mid(work.size() + 1).toStdString();
    EXPECT_TRUE(matches("^[0-9a-z]{2}" + QString(stoppedTimeText) + "\\.mp3$", name)) << name;
    EXPECT_TRUE(entriesOf(work).empty());

    const std::string count = log->structured("I", "downloadFileCreateNumTries");
    // One try is enough in an empty folder.
    EXPECT_TRUE(matches(" : downloadFileCreateNumTries : count = 1 , function = ", count)) << count;
    EXPECT_FALSE(log->find("DEBUG in FileSystemUtility").empty());
    EXPECT_TRUE(
        matches(" : name " + QRegularExpression::escape(path) + " tries 1$", log->find("DEBUG in FileSystemUtility")));
}

TEST_F(FileSystemUtilityTest, UniqueFileNameWithoutExtensionHasNoDot)
{
    const QString path = Utility::UniqueFileName(work, "");

    ASSERT_FALSE(path.isNull());
    const std::string name = QFileInfo(path).fileName().toStdString();
    EXPECT_TRUE(matches("^[0-9a-z]{6}$", name)) << name;
    EXPECT_EQ(QFileInfo(path).absolutePath(), work);
}

TEST_F(FileSystemUtilityTest, UniqueFileNameUsesTheClockReadingInBase36)
{
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    // The real clock runs here, so the name can come from any millisecond between the two
    // readings.
    const QString name = QFileInfo(Utility::UniqueFileName(work, "mp3")).completeBaseName();
    const std::int64_t after = QDateTime::currentMSecsSinceEpoch();

    QSet<QString> possible;
    for (std::int64_t ms = before; ms <= after; ++ms)
        possible.insert(QString::number(ms, 36).right(4));
    EXPECT_TRUE(possible.contains(name.right(4))) << name.toStdString();
}

TEST_F(FileSystemUtilityTest, UniqueFileNameDrawsItsFirstTwoCharactersAtRandom)
{
    const StoppedClock clock(stoppedMs);
    QSet<QString> names;
    // With the clock stopped, names differ only in their first two characters; 50 identical draws
    // out of 1296 choices would fail the check.
    for (int i = 0; i < 50; ++i)
        names.insert(Utility::UniqueFileName(work, "mp3"));

    EXPECT_GT(names.size(), 1);
}

TEST_F(FileSystemUtilityTest, UniqueFileNameIsNullWhenAllTenCandidatesAreTaken)
{
    Kelvra::Logging::instance().setMinLogLevel("debug");
    const StoppedClock clock(stoppedMs);
    // With the clock stopped, these are all the names a call can choose.
    for (int first = 0; first < 36; ++first) {
        for (int second = 0; second < 36; ++second) {
            const std::string name = std::string{base36Digits[first], base36Digits[second]} + stoppedTimeText + ".mp3";
            TestSupport::writeFile(inWork(QString::fromStdString(name)).toStdString(), "");
        }
    }

    const QString path = Utility::UniqueFileName(work, "mp3");

    EXPECT_TRUE(path.isNull());
    // The failed call adds no file.
    EXPECT_EQ(entriesOf(work).size(), 36u * 36u);
    const std::string count = log->structured("I", "downloadFileCreateNumTries");
    // The info record reports count 11, while the debug lines, collected below in log order,
    // number the tries 1 to 10.
    EXPECT_TRUE(matches(" : count = 11 , ", count)) << count;
    std::vector<int> tries;
    const QRegularExpression tryLine("DEBUG in FileSystemUtility.* : name " + QRegularExpression::escape(work)
        + "/[0-9a-z]{2}" + stoppedTimeText + "\\.mp3 tries (\\d+)$");
    for (const std::string& line : log->lines) {
        const QRegularExpressionMatch match = tryLine.match(QString::fromStdString(line));
        if (match.hasMatch())
            tries.push_back(match.captured(1).toInt());
    }
    EXPECT_EQ(tries, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

} // namespace
