/*
 * Tests the stored device id: the first getDeviceId call generates an id, logs it and writes it to
 * the user's settings, and later calls, later processes and concurrent threads read that same
 * value back. Log output is captured by a Logger that parses each written line into level,
 * category, function and message, so the tests can count generation messages. Every test uses a
 * fixed BIOS serial and the fixture's temporary home, and checks what was stored through fresh
 * settings objects.
 */
#include "native/Util/DeviceIdStorage.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QVariant>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/SystemInfo.h"
#include "platform/win/WinSystemInfo.h"
#include "support/TempHome.h"

namespace {

using Kelvra::DeviceIdStorage;

// Settings key holding the id; the tests read and write it directly to set up or check state.
const QString key = QStringLiteral("device_id");
// Generated ids: the ORVN01 prefix followed by exactly 40 lowercase hex digits.
const std::regex deviceIdPattern("ORVN01[0-9a-f]{40}");

// A plain log line: level name, category, function and message.
struct Line {
    std::string level;
    std::string category;
    std::string function;
    std::string message;
};

// Parsed log lines, guarded by a mutex because any thread that logs can call write.
class Lines {
public:
    void add(const std::string& text)
    {
        // Matches the plain layout: two six-digit groups joined by a colon, one token, the level,
        // "in" and the category, an optional line number, an optional function and a message after
        // " :". Lines that do not match are dropped.
        static const std::regex plain(
            R"(^\d{6}:\d{6} +\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S*)(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
        std::lock_guard<std::mutex> guard(m_mutex);
        // One write can hold several lines, so the text is split on \n; a trailing \n ends the
        // loop without an empty extra line.
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            std::smatch match;
            if (std::regex_match(line, match, plain))
                m_lines.push_back({match[1], match[2], match[3], match[4]});
            start = end + 1;
        }
    }

    // Copies under the lock, so callers such as count iterate without holding it.
    std::vector<Line> inCategory(const std::string& category) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Line> found;
        for (const Line& line : m_lines) {
            if (line.category == category)
                found.push_back(line);
        }
        return found;
    }

    int count(const std::string& category, const std::string& message) const
    {
        int seen = 0;
        for (const Line& line : inCategory(category))
            seen += line.message == message ? 1 : 0;
        return seen;
    }

    int generating() const { return count("DeviceIdStorage", "Generating New Device Id"); }

    // Counts SystemInfoWin messages that begin with prefix; rfind starting at position 0 can only
    // match at the start.
    int generatedStartsWith(const std::string& prefix) const
    {
        int seen = 0;
        for (const Line& line : inCategory("SystemInfoWin"))
            seen += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
        return seen;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Hands every write to the shared Lines and ignores the other hooks; the shared pointer lets the
// fixture keep reading after Logging takes ownership of the logger.
class LinesLogger : public Kelvra::Logger {
public:
    explicit LinesLogger(std::shared_ptr<Lines> lines)
        : m_lines(std::move(lines))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override { m_lines->add(text); }
    void startNewLogFile() override { }

private:
    std::shared_ptr<Lines> m_lines;
};

class DeviceIdStorageTest : public TestSupport::TempHomeTest {
protected:
    // A fixed BIOS serial keeps generation giving one id within a test, trace as minimum level
    // lets the INFO records through, and a fresh Lines per test starts every count at zero.
    void SetUp() override
    {
        WinStandIn::setBiosSerial("BIOS-STORAGE-1", true);
        Kelvra::Logging::instance().setMinLogLevel("trace");
        lines = std::make_shared<Lines>();
        Kelvra::Logging::instance().setLogger(std::make_unique<LinesLogger>(lines));
    }

    // What another settings object (as another part of the program would open) reads.
    static QVariant storedValue() { return Kelvra::KelvraSettings().value(key); }

    // Uses its own settings object and syncs before returning, so the value is written out before
    // the code under test reads it.
    static void store(const QVariant& value)
    {
        Kelvra::KelvraSettings settings;
        settings.setValue(key, value);
        settings.sync();
    }

    std::shared_ptr<Lines> lines;
};

// One generation gives exactly two DeviceIdStorage records, an INFO from getDeviceId and an empty
// INFO from saveDeviceIdToSettings; the second call reads back and adds none.
TEST_F(DeviceIdStorageTest, FirstCallGeneratesAndStoresLaterCallsReadBack)
{
    const std::string id = DeviceIdStorage::getDeviceId();

    EXPECT_TRUE(std::regex_match(id, deviceIdPattern)) << id;
    EXPECT_EQ(id, Orvane::SystemInfo::generateDeviceId());
    EXPECT_EQ(lines->generating(), 1);
    EXPECT_EQ(storedValue().toString().toStdString(), id);

    const std::vector<Line> records = lines->inCategory("DeviceIdStorage");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].function, "Kelvra::DeviceIdStorage::getDeviceId");
    EXPECT_EQ(records[0].message, "Generating New Device Id");
    EXPECT_EQ(records[1].level, "INFO");
    EXPECT_EQ(records[1].function, "Kelvra::DeviceIdStorage::saveDeviceIdToSettings");
    EXPECT_EQ(records[1].message, "");

    EXPECT_EQ(DeviceIdStorage::getDeviceId(), id);
    EXPECT_EQ(lines->generating(), 1);
    EXPECT_EQ(lines->inCategory("DeviceIdStorage").size(), 2u);
}

// The id must appear as a device_id line in the .conf file for the organization and application
// under the config home.
TEST_F(DeviceIdStorageTest, SettingsLiveInTheUsersConfigFolder)
{
    const std::string id = DeviceIdStorage::getDeviceId();

    QFile file(QString::fromStdString(tempHome.configHome() + "/Orvane Services LLC/Orvane Music.conf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(QByteArray("device_id=") + QByteArray::fromStdString(id)));
}

// An empty stored string counts as no id, so it is generated and overwritten.
TEST_F(DeviceIdStorageTest, StoredEmptyValueIsReplacedByAGeneratedId)
{
    store(QString());

    const std::string id = DeviceIdStorage::getDeviceId();

    EXPECT_TRUE(std::regex_match(id, deviceIdPattern)) << id;
    EXPECT_EQ(lines->generating(), 1);
    EXPECT_EQ(storedValue().toString().toStdString(), id);
}

// Whatever is stored is returned as it is, even text outside the generated pattern, and nothing is
// generated or logged.
TEST_F(DeviceIdStorageTest, StoredIdIsReturnedUnchanged)
{
    // Not what generation would give on this machine, and not even of the generated form.
    const std::string stored = "ORVN010123456789abcdef0123456789abcdef01234567";
    for (const std::string& value : {stored, std::string("legacy-id-42")}) {
        SCOPED_TRACE(value);
        store(QString::fromStdString(value));
        EXPECT_EQ(DeviceIdStorage::getDeviceId(), value);
        EXPECT_EQ(storedValue().toString().toStdString(), value);
    }
    EXPECT_EQ(lines->generating(), 0);
    EXPECT_EQ(lines->generatedStartsWith("DeviceID Generated: "), 0);
}

// The key is removed through the class's own settings object; the next call generates again, and
// with the same BIOS serial it gets the same id.
TEST_F(DeviceIdStorageTest, RemovedKeyIsGeneratedAndStoredAgain)
{
    const std::string first = DeviceIdStorage::getDeviceId();
    DeviceIdStorage::settings().remove(key);
    DeviceIdStorage::settings().sync();

    EXPECT_EQ(DeviceIdStorage::getDeviceId(), first);
    EXPECT_EQ(lines->generating(), 2);
    EXPECT_EQ(storedValue().toString().toStdString(), first);
}

// readDeviceIdFromSettings empties its output when the key is missing or empty, and turns a
// non-string value such as the integer 42 into its text.
TEST_F(DeviceIdStorageTest, ReadClearsTheOutputAndTakesTheValueAsText)
{
    Kelvra::KelvraSettings settings;
    std::string id = "left over";
    DeviceIdStorage::readDeviceIdFromSettings(settings, id);
    EXPECT_EQ(id, "");

    settings.setValue(key, QStringLiteral("ORVN01abc"));
    DeviceIdStorage::readDeviceIdFromSettings(settings, id);
    EXPECT_EQ(id, "ORVN01abc");

    settings.setValue(key, 42);
    DeviceIdStorage::readDeviceIdFromSettings(settings, id);
    EXPECT_EQ(id, "42");

    settings.setValue(key, QString());
    id = "left over";
    DeviceIdStorage::readDeviceIdFromSettings(settings, id);
    EXPECT_EQ(id, "");
}

TEST_F(DeviceIdStorageTest, SavedIdIsSeenThroughAnotherSettingsObject)
{
    DeviceIdStorage::saveDeviceIdToSettings("ORVN01saved");

    EXPECT_EQ(storedValue().toString(), QStringLiteral("ORVN01saved"));
    std::string id;
    Kelvra::KelvraSettings other;
    DeviceIdStorage::readDeviceIdFromSettings(other, id);
    EXPECT_EQ(id, "ORVN01saved");
}

// The id generated by one process is the one every later process reads back.
TEST_F(DeviceIdStorageTest, IdStoredByOneProcessIsReadByTheNext)
{
    // The child generates the id and sends it through a pipe; the parent reads until the child
    // closes its end, then checks that the child exited with status 0.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const std::string id = DeviceIdStorage::getDeviceId();
        // A short write counts as failure and becomes exit status 1.
        const bool sent = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::close(fds[1]);
        // An ordinary end of the process, so the settings are written as they would be.
        std::exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string childId;
    char buffer[128];
    // Stops when read returns 0 at end of file, or a negative value on error.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        childId.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::regex_match(childId, deviceIdPattern)) << childId;

    // No generation message in the parent, so its id came from what the child stored.
    EXPECT_EQ(DeviceIdStorage::getDeviceId(), childId);
    EXPECT_EQ(lines->generating(), 0);
    EXPECT_EQ(lines->generatedStartsWith("DeviceID Generated: "), 0);
}

// Four threads race on the first call; all must return one id, and that id is the stored one.
TEST_F(DeviceIdStorageTest, ConcurrentFirstCallsAgreeOnOneId)
{
    std::vector<std::string> ids(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] { ids[i] = DeviceIdStorage::getDeviceId(); });
    for (std::thread& thread : threads)
        thread.join();

    for (const std::string& id : ids) {
        EXPECT_TRUE(std::regex_match(id, deviceIdPattern)) << id;
        EXPECT_EQ(id, ids[0]);
    }
    EXPECT_EQ(storedValue().toString().toStdString(), ids[0]);
}

} // namespace
