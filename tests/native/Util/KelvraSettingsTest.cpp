/*
 * Tests three things: the background-helper switch kept as a registry value under the user's
 * program key, the settings store on disk, and the query for an attached debugger. The switch
 * tests read and write the value through direct registry calls. They compare it with what the
 * program's functions answer, and capture log events through a logger installed in SetUp. Failures
 * are injected with failNext and cleared in TearDown. Both fixtures derive from TempHomeTest,
 * which the fresh-profile test relies on to start without the value. The debugger test forks a
 * child that asks to be traced and reports back through a pipe.
 */
#include "native/Util/KelvraSettings.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include "native/Util/Logging.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

using Kelvra::Logging;
namespace Registry = Kelvra::WindowsRegistry;

// The same value name that storedSwitch and storeSwitch spell as a UTF-16 literal, used for the
// program's own registry read.
const QString helperValue = QStringLiteral("BackgroundHelperEnabled");

// The events of the structured log lines ("... : <L> <category> : <event> : ..."), in order.
struct CapturedLog {
    // Guards events across the logger's write and the fixture's events and clearLog, which all
    // lock it.
    std::mutex mutex;
    std::vector<std::string> events;
};

class EventLogger : public Kelvra::Logger {
public:
    explicit EventLogger(std::shared_ptr<CapturedLog> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            // From "12:00 : I Registry : readRegistryValue : key = x", the text between the second
            // and third separators, "readRegistryValue", is kept. Lines with fewer than two
            // separators are skipped, and with no third the rest of the line is taken.
            const std::size_t first = line.find(" : ");
            const std::size_t second = first == std::string::npos ? first : line.find(" : ", first + 3);
            if (second == std::string::npos)
                continue;
            const std::size_t third = line.find(" : ", second + 3);
            m_log->events.push_back(line.substr(second + 3, third == std::string::npos ? third : third - second - 3));
        }
    }
    void startNewLogFile() override { }

private:
    std::shared_ptr<CapturedLog> m_log;
};

// The switch's stored value as the platform holds it, read without going through the program's code.
struct Stored {
    // -1 means nothing was read yet. Otherwise this holds the result of the last registry call
    // made.
    LONG status = -1;
    DWORD type = 0;
    QByteArray bytes;
};

Stored storedSwitch()
{
    Stored stored;
    HKEY key = nullptr;
    stored.status = RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Orvane\\Orvane Music", 0, KEY_READ, &key);
    if (stored.status != ERROR_SUCCESS)
        return stored;
    DWORD size = 0;
    // The first query passes no buffer to learn the type and size, and the second fills the bytes.
    // A zero size leaves bytes empty with a success status.
    stored.status = RegQueryValueExW(key, u"BackgroundHelperEnabled", nullptr, &stored.type, nullptr, &size);
    if (stored.status == ERROR_SUCCESS && size > 0) {
        stored.bytes.resize(static_cast<int>(size));
        stored.status = RegQueryValueExW(key, u"BackgroundHelperEnabled", nullptr, &stored.type,
                                         reinterpret_cast<BYTE*>(stored.bytes.data()), &size);
    }
    RegCloseKey(key);
    return stored;
}

void storeSwitch(const QByteArray& bytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Orvane\\Orvane Music\\", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    // Stored as REG_BINARY with exactly the given bytes and no terminator, so "10" is two bytes
    // and an empty array stores a zero-length value.
    EXPECT_EQ(RegSetValueExW(key, u"BackgroundHelperEnabled", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(bytes.constData()), static_cast<DWORD>(bytes.size())),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
}

class BackgroundHelperSwitchTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { Logging::instance().setLogger(std::make_unique<EventLogger>(m_log)); }
    // Clears injected faults so that a failNext left unused by one test cannot hit the next.
    void TearDown() override { WinStandIn::clearFaults(); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        return m_log->events;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        m_log->events.clear();
    }

private:
    std::shared_ptr<CapturedLog> m_log = std::make_shared<CapturedLog>();
};

TEST_F(BackgroundHelperSwitchTest, FreshProfileWritesOnAndAnswersTrue)
{
    // The value must start missing. A missing value reads as on and is then written as the single
    // byte "1".
    ASSERT_EQ(storedSwitch().status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Kelvra::isBackgroundHelperEnabled());
    const Stored stored = storedSwitch();
    EXPECT_EQ(stored.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(stored.type, REG_BINARY);
    EXPECT_EQ(stored.bytes, QByteArray("1"));
    EXPECT_EQ(Registry::readRegistryValue(Registry::programKey, helperValue), QByteArray("1"));

    // Once written, the value is read rather than written again.
    clearLog();
    EXPECT_TRUE(Kelvra::isBackgroundHelperEnabled());
    const std::vector<std::string> second = events();
    // The second call does exactly one registry read and no write.
    EXPECT_EQ(std::count(second.begin(), second.end(), "writeRegistryValue"), 0);
    EXPECT_EQ(std::count(second.begin(), second.end(), "readRegistryValue"), 1);
}

struct StoredCase {
    QByteArray bytes;
    bool enabled;
};

TEST_F(BackgroundHelperSwitchTest, StoredDigitsDecideTheAnswer)
{
    // Only text made wholly of digits with a nonzero value reads as on: "01" counts as 1 and "00"
    // as 0. A sign, a letter, a raw byte or empty text reads as off.
    const StoredCase cases[] = {
        {"1", true},
        {"0", false},
        {"2", true},
        {"10", true},
        {"01", true},
        {"00", false},
        {"on", false},
        {"true", false},
        {"1x", false},
        {"-1", false},
        {QByteArray("\x01", 1), false},
        {QByteArray(), false},  // reads as empty, which is no number
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE("stored \"" + c.bytes.toStdString() + "\"");
        storeSwitch(c.bytes);
        EXPECT_EQ(Kelvra::isBackgroundHelperEnabled(), c.enabled);
        // Reading never rewrites a present value, even one that is not a number.
        EXPECT_EQ(storedSwitch().bytes, c.bytes) << "reading leaves the value as it was";
    }
    // Every registry handle opened during the loop was closed again.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(BackgroundHelperSwitchTest, SettingTheSwitchWritesItsDigit)
{
    // false stores "0" and true stores "1", and enable and disable write the same digits.
    Kelvra::setBackgroundHelperEnabled(false);
    EXPECT_EQ(storedSwitch().bytes, QByteArray("0"));
    EXPECT_EQ(storedSwitch().type, REG_BINARY);
    EXPECT_FALSE(Kelvra::isBackgroundHelperEnabled());

    Kelvra::enableBackgroundHelper();
    EXPECT_EQ(storedSwitch().bytes, QByteArray("1"));
    EXPECT_TRUE(Kelvra::isBackgroundHelperEnabled());

    Kelvra::disableBackgroundHelper();
    EXPECT_EQ(storedSwitch().bytes, QByteArray("0"));
    EXPECT_FALSE(Kelvra::isBackgroundHelperEnabled());

    Kelvra::setBackgroundHelperEnabled(true);
    EXPECT_EQ(storedSwitch().bytes, QByteArray("1"));
}

TEST_F(BackgroundHelperSwitchTest, FailedWriteIsOnlyLogged)
{
    // The key cannot be created, yet the answer is still on. The value stays missing, and the
    // failure shows up only as a logged event.
    WinStandIn::failNext("RegCreateKeyExW", 5);
    EXPECT_TRUE(Kelvra::isBackgroundHelperEnabled()) << "missing means on, even when it cannot be written";
    EXPECT_EQ(storedSwitch().status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    const std::vector<std::string> logged = events();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "openRegistryKeyForWriteFailed"), logged.end());

    storeSwitch("0");
    WinStandIn::failNext("RegSetValueExW", 5);
    // With the value write failing, the stored "0" stays, so the switch still reads as off.
    Kelvra::enableBackgroundHelper();
    EXPECT_EQ(storedSwitch().bytes, QByteArray("0"));
    EXPECT_FALSE(Kelvra::isBackgroundHelperEnabled());
}

// The switch lives in the user's store file, not in the process: without the file it is missing again.
TEST_F(BackgroundHelperSwitchTest, SwitchIsKeptInTheUserStoreFile)
{
    Kelvra::disableBackgroundHelper();
    const std::string file = WinStandIn::userRegistryFile();
    ASSERT_TRUE(TestSupport::fileExists(file));
    EXPECT_FALSE(Kelvra::isBackgroundHelperEnabled());

    // With the store file moved away the value is missing again, so it reads as on and "1" is
    // written to a new file. Renaming back replaces that file, and "0" returns.
    ASSERT_EQ(std::rename(file.c_str(), (file + ".away").c_str()), 0);
    EXPECT_TRUE(Kelvra::isBackgroundHelperEnabled());
    EXPECT_EQ(storedSwitch().bytes, QByteArray("1"));

    ASSERT_EQ(std::rename((file + ".away").c_str(), file.c_str()), 0);
    EXPECT_FALSE(Kelvra::isBackgroundHelperEnabled());
}

// ---- The settings store

class KelvraSettingsTest : public TestSupport::TempHomeTest {
protected:
    // The settings file lives under the config home, in a directory named after the organization,
    // with the application name and a .conf extension.
    std::string settingsFile() const { return tempHome.configHome() + "/Orvane Services LLC/Orvane Music.conf"; }
};

TEST_F(KelvraSettingsTest, IsTheProgramsNativeUserStore)
{
    Kelvra::KelvraSettings settings;
    EXPECT_EQ(settings.organizationName(), QStringLiteral("Orvane Services LLC"));
    EXPECT_EQ(settings.applicationName(), QStringLiteral("Orvane Music"));
    EXPECT_EQ(settings.format(), QSettings::NativeFormat);
    EXPECT_EQ(settings.scope(), QSettings::UserScope);
    EXPECT_EQ(settings.fileName().toStdString(), settingsFile());
}

TEST_F(KelvraSettingsTest, WritesAnIniFileUnderTheConfigHome)
{
    {
        Kelvra::KelvraSettings settings;
        settings.setValue("gpuEnabled", false);
        settings.setValue("language", "de");
    }
    ASSERT_TRUE(TestSupport::fileExists(settingsFile()));
    const std::string text = TestSupport::readFile(settingsFile());
    EXPECT_NE(text.find("gpuEnabled=false"), std::string::npos) << text;
    EXPECT_NE(text.find("language=de"), std::string::npos) << text;

    Kelvra::KelvraSettings again;
    // The default of true shows the false really comes from the file.
    EXPECT_EQ(again.value("gpuEnabled", true).toBool(), false);
    EXPECT_EQ(again.value("language").toString(), QStringLiteral("de"));
}

TEST_F(KelvraSettingsTest, ReadsWhatAnEarlierRunLeft)
{
    // Written in INI form under [General] before the store is constructed, as a previous run would
    // leave it.
    TestSupport::writeFile(settingsFile(), "[General]\nlanguage=fr\ngpuEnabled=true\n");
    Kelvra::KelvraSettings settings;
    EXPECT_EQ(settings.value("language").toString(), QStringLiteral("fr"));
    EXPECT_TRUE(settings.value("gpuEnabled").toBool());
}

// Users hold it through its base too; destroying it that way still writes what was set.
TEST_F(KelvraSettingsTest, DestroyedThroughItsBaseItStillSaves)
{
    std::unique_ptr<QSettings> settings = std::make_unique<Kelvra::KelvraSettings>();
    settings->setValue("deviceId", "abc123");
    // Deleting through the QSettings pointer runs the derived destructor, and QSettings writes
    // pending changes when destroyed.
    settings.reset();
    EXPECT_NE(TestSupport::readFile(settingsFile()).find("deviceId=abc123"), std::string::npos);
}

// ---- The debugger query

TEST(DebuggerAttachedTest, FollowsWhetherTheProcessIsTraced)
{
    EXPECT_FALSE(Kelvra::isDebuggerAttached()) << "tests run untraced";
    int pipeEnds[2];
    // One byte travels from child to parent: 'y' when detected, 'n' when not, and 'u' when tracing
    // is refused.
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        char answer = 'n';
        // The child asks to be traced by its parent, after which the query should report a
        // debugger.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            answer = 'u';  // tracing is not allowed here
        else if (Kelvra::isDebuggerAttached())
            answer = 'y';
        (void)!write(pipeEnds[1], &answer, 1);
        // _exit skips the atexit handlers and stdio flushing that the child inherited from the
        // test process.
        _exit(0);
    }
    close(pipeEnds[1]);
    char answer = '?';
    (void)!read(pipeEnds[0], &answer, 1);
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child so no zombie outlives the test.
    waitpid(child, &status, 0);
    // If the read got nothing, answer stays '?' and the expectation below fails.
    if (answer == 'u')
        GTEST_SKIP() << "this system does not allow tracing";
    EXPECT_EQ(answer, 'y') << "a traced process has a debugger attached";
}

} // namespace
