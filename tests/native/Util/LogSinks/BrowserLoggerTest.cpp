/*
 * Tests the browser-process log sink. Once installed, it writes a header of system facts and then
 * texts to an active file in the logs folder. That file is archived under a versioned,
 * time-stamped name when its size reaches the limit, on a new-file request, at attach when an
 * earlier active file exists, and at stop or destruction. Each test runs in the fixture's
 * temporary home: SetUp prepares storage, the dispatcher and the process name, and TearDown
 * removes the sink. The writes land asynchronously, so the tests poll the folder with waitUntil
 * and use settle to know that earlier texts are on disk. Render-process lines arrive as published
 * process messages and must be written unchanged and in order.
 */
#include "native/Util/LogSinks/AppLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/SystemInfo.h"
#include "platform/cef/CefProcessMessage.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;
using Kelvra::BrowserLogger;
using Kelvra::Logging;
using namespace std::chrono_literals;

// Bounds every poll, and only matters when a run is broken.
const auto deadline = 20s;

std::string readBytes(const std::string& path)
{
    // Binary mode keeps line ends as written; a missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    // Truncation replaces any earlier content of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', and a trailing newline adds no empty element, so "a\nb\n" gives
    // {"a", "b"}.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = deadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms. At the limit it checks the condition once more, so a change during the
    // last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The archive-name form of a UTC time: "%y%m%d-%H%M%S".
std::string utcStamp(std::time_t when)
{
    std::tm parts{};
    // gmtime_r gives UTC. The fixed-width digits make the stamps compare as strings in time order,
    // as expectArchiveName relies on, e.g. "240131-235959" < "240201-000000".
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%y%m%d-%H%M%S", &parts);
    return text;
}

std::string escapeRegex(const std::string& text)
{
    // Each metacharacter is put back after a backslash through $&, so "1.2" becomes "1\.2" and a
    // dot in the version matches only a dot.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The stamp must be six digits, a colon and six more digits; the rest of the line must match
// exactly, including the trailing comma and space.
const std::regex logFileStartedLine(R"(^\d{6}:\d{6} KelvraBrowser : I Logger : LogFileStarted : line 57, $)");

// True when the text is exactly one header: the system block and the "LogFileStarted" line.
bool isHeaderOnly(const std::string& text)
{
    // Twelve lines: index 0 opens the system block, 10 opens the logs and 11 is the started line.
    // The final newline is required, so a header still being written is rejected.
    const std::vector<std::string> lines = splitLines(text);
    return lines.size() == 12 && lines[0] == "[SystemInfo]" && lines[10] == "[Logs]"
        && std::regex_match(lines[11], logFileStartedLine) && !text.empty() && text.back() == '\n';
}

// The length of the header at the start of a log file's text (12 lines).
std::size_t headerLength(const std::string& text)
{
    // Returns the offset just past the twelfth newline, which is where the body starts, or npos
    // when the text has fewer than twelve lines.
    std::size_t end = 0;
    for (int line = 0; line < 12; ++line) {
        end = text.find('\n', end);
        if (end == std::string::npos)
            return std::string::npos;
        ++end;
    }
    return end;
}

// A process message as the inter-process channel publishes it: its body's "Data" carries each byte of
// the text as the UTF-16 unit of the same value.
Kelvra::Event::Arguments renderLogMessage(const std::string& latin1)
{
    std::u16string units;
    for (const char byte : latin1)
        units.push_back(static_cast<unsigned char>(byte));
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("Data", CefString(units));
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("logging_AppLogger");
    message->GetArgumentList()->SetDictionary(0, body);
    // The arguments are the sending process id and the message, each wrapped in boost::any.
    return {boost::any(PID_RENDERER), boost::any(message)};
}

// Returns once both FILE_THREAD threads have finished what was posted to them before.
void drainFileThread()
{
    // Each task waits until both have started, which forces the two tasks onto two different
    // threads. Once both finish, each thread has run what was queued on it before; a task gives up
    // after 5 s if the other never starts.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::promise<void>>> done;
    for (int i = 0; i < 2; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished);
        Kelvra::Event::Dispatcher::post(Kelvra::Event::FILE_THREAD, Kelvra::Event::Task([arrived, finished] {
            ++*arrived;
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (arrived->load() < 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            finished->set_value();
        }));
    }
    for (const auto& finished : done)
        ASSERT_EQ(finished->get_future().wait_for(deadline), std::future_status::ready);
}

class BrowserLoggerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The storage locations must be set up before getLogsDirectory is asked below.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        Kelvra::Event::Dispatcher::instance();
        Logging::instance().setProcessName("browser");
        logsFolder = Kelvra::Storage::getLogsDirectory().toStdString();
        // The logs folder has to lie inside the temporary home, so the tests never touch a real
        // folder.
        ASSERT_EQ(logsFolder, tempHome.dataHome() + "/Orvane Music/Logs");
    }

    // Destroying the sink stops its writer and waits for it.
    void TearDown() override { Logging::instance().setLogger(nullptr); }

    BrowserLogger& install()
    {
        // Ownership moves into Logging, and the returned reference stays valid until setLogger
        // replaces the sink.
        auto owned = std::make_unique<BrowserLogger>();
        BrowserLogger& sink = *owned;
        Logging::instance().setLogger(std::move(owned));
        return sink;
    }

    // Every new file makes the header ask the system for its facts, and those queries report at INFO;
    // above that threshold a file holds exactly what a test writes.
    BrowserLogger& installQuiet()
    {
        BrowserLogger& sink = install();
        Logging::instance().setMinLogLevel("warning");
        return sink;
    }

    // The active file has a fixed name; archives() treats every other regular file in the folder
    // as an archive.
    std::string activePath() const { return logsFolder + "/OrvaneMusic.log"; }
    bool activeExists() const { return fs::exists(activePath()); }
    std::string active() const { return readBytes(activePath()); }

    // Archive file name to its bytes.
    std::map<std::string, std::string> archives() const
    {
        std::map<std::string, std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder)) {
            const std::string name = entry.path().filename().string();
            // Directories are skipped, so the blocker folders in the rename test do not count as
            // archives.
            if (name != "OrvaneMusic.log" && fs::is_regular_file(entry.path()))
                found[name] = readBytes(entry.path().string());
        }
        return found;
    }

    // Gives the first archive in name order whose bytes contain part, or an empty string when none
    // does.
    std::string archiveHolding(const std::string& part) const
    {
        for (const auto& [name, bytes] : archives()) {
            if (contains(bytes, part))
                return name;
        }
        return {};
    }

    // Writes a marker straight to the sink and waits until it is in the active file: everything queued
    // before it has then been written and every size check for it made.
    void settle(BrowserLogger& sink, const std::string& marker)
    {
        // Written straight to the sink, so Logging's level and formatting do not apply. The
        // newline in the search keeps "ready" from matching a longer marker that starts with it.
        sink.write(marker + "\n");
        ASSERT_TRUE(waitUntil([&] { return contains(active(), marker + "\n"); })) << marker;
    }

    void expectArchiveName(const std::string& name, std::time_t from, std::time_t to) const
    {
        // match[1] is the stamp part of the name, which must lie between the UTC stamps of from
        // and to, both ends included.
        const std::regex form("^OrvaneMusic-v" + escapeRegex(Kelvra::AppLogger::versionText())
                              + R"(-(\d{6}-\d{6})\.log$)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match, form)) << name;
        EXPECT_GE(match[1].str(), utcStamp(from)) << name;
        EXPECT_LE(match[1].str(), utcStamp(to)) << name;
    }

    std::string logsFolder;
};

TEST_F(BrowserLoggerTest, VersionTextIsFourNumbersEndingInZero)
{
    EXPECT_TRUE(std::regex_match(Kelvra::AppLogger::versionText(), std::regex(R"(^\d+\.\d+\.\d+\.0$)")))
        << Kelvra::AppLogger::versionText();
}

TEST_F(BrowserLoggerTest, FirstFileHasTheHeaderThenTheBufferedLines)
{
    // Logged before any sink exists, so Logging keeps these lines in bufferedText until a sink is
    // installed.
    KELVRA_LOG(Logging::WARNING, "BufferTest", "beforeSink") << "first buffered";
    KELVRA_LOG(Logging::ERROR, "BufferTest", "") << "second buffered";
    const std::string buffered = Logging::instance().bufferedText();
    ASSERT_TRUE(contains(buffered, "first buffered"));

    // Installed without the quiet threshold, so the header's fact lines are written as well.
    BrowserLogger& sink = install();
    settle(sink, "after the sink");

    const std::string text = active();
    EXPECT_EQ(text.find('\r'), std::string::npos) << "line ends are a bare line feed";
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 13u);
    EXPECT_EQ(lines[0], "[SystemInfo]");
    EXPECT_EQ(lines[1], "OsType: win");
    EXPECT_EQ(lines[2], "OsVersion: " + Orvane::SystemInfo::getOSVersion());
    EXPECT_NE(lines[2], "OsVersion: ");
    EXPECT_EQ(lines[3], "NativeBuild: " + Kelvra::AppLogger::versionText());
    EXPECT_EQ(lines[4], "CpuSpeed: " + std::to_string(Orvane::SystemInfo::getCPUSpeedMHz()));
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(^CpuSpeed: -?\d+$)"))) << lines[4];
    EXPECT_EQ(lines[5], "CpuType: " + Orvane::SystemInfo::getCPUType());
    EXPECT_EQ(lines[6], "RAM: " + std::to_string(Orvane::SystemInfo::getMBytesRAM()));
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(^RAM: -?\d+$)"))) << lines[6];
    EXPECT_EQ(lines[7], "PrimaryDisk: -1");
    const std::string deviceId = Kelvra::DeviceIdStorage::getDeviceId();
    EXPECT_EQ(deviceId.size(), 46u);
    EXPECT_EQ(lines[8], "DeviceId: " + deviceId);
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "[Logs]");
    EXPECT_TRUE(std::regex_match(lines[11], logFileStartedLine)) << lines[11];

    // The buffered text must appear verbatim, starting at the first byte after the twelve header
    // lines.
    const std::size_t body = headerLength(text);
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(text.substr(body, buffered.size()), buffered) << "the buffered lines come right after the header";
    EXPECT_LT(text.find("first buffered"), text.find("second buffered"));
    EXPECT_LT(text.find("second buffered"), text.find("after the sink"));
}

TEST_F(BrowserLoggerTest, HeaderTextEndsWithTheLogFileStartedLine)
{
    // writeHeader builds the header text without any file, so its form can be checked directly.
    const std::string header = Kelvra::AppLogger::writeHeader();
    EXPECT_TRUE(isHeaderOnly(header)) << header;
    EXPECT_EQ(header.find('\r'), std::string::npos);
    EXPECT_EQ(header.substr(0, 13), "[SystemInfo]\n");
    EXPECT_TRUE(contains(header, "\nPrimaryDisk: -1\n"));
    EXPECT_TRUE(contains(header, "\n\n[Logs]\n"));
}

TEST_F(BrowserLoggerTest, ActiveFileLeftByAnEarlierRunIsArchivedAtAttach)
{
    // An active file is placed before any sink is attached, as an earlier run would leave it.
    writeBytes(activePath(), "left by a crashed run\n");

    // before and after bracket the attach, so the archive's stamp must fall between them.
    const std::time_t before = std::time(nullptr);
    BrowserLogger& sink = installQuiet();
    const std::time_t after = std::time(nullptr);
    settle(sink, "new run");

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    expectArchiveName(found.begin()->first, before, after);
    EXPECT_EQ(found.begin()->second, "left by a crashed run\n");
    const std::string fresh = active();
    EXPECT_EQ(fresh.substr(0, 13), "[SystemInfo]\n");
    EXPECT_FALSE(contains(fresh, "crashed run"));
}

TEST_F(BrowserLoggerTest, SinkStartsWithTheDefaultSizeLimitAndTheDispatcherReplacesIt)
{
    BrowserLogger& sink = installQuiet();
    EXPECT_EQ(sink.maxLogSize(), 10485760u);
    // The size limit set on Logging must reach the installed sink.
    Logging::instance().setMaxLogSize(4096);
    EXPECT_EQ(sink.maxLogSize(), 4096u);
}

TEST_F(BrowserLoggerTest, TextReachingTheLimitExactlyRollsAndOneByteLessDoesNot)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");
    const std::string first = active();
    // For example, if the file holds 700 bytes after "ready", the limit becomes 710.
    const auto count = static_cast<std::uint32_t>(first.size());
    Logging::instance().setMaxLogSize(count + 10);

    const std::time_t before = std::time(nullptr);
    // Nine bytes bring the size to 709, one below 710, so no roll happens.
    sink.write("nine....\n");  // count + 9
    // Also ends on an archive, so a wrong roll fails quickly instead of waiting out the deadline.
    ASSERT_TRUE(waitUntil([&] { return contains(active(), "nine....\n") || !archives().empty(); }));
    EXPECT_TRUE(archives().empty()) << "one byte below the limit keeps the file";
    EXPECT_EQ(active(), first + "nine....\n");

    // One more byte gives exactly 710, the limit, so the file is archived with this text in it and
    // a header-only file starts.
    sink.write("\n");  // count + 10: the limit
    ASSERT_TRUE(waitUntil([&] { return archives().size() == 1 && isHeaderOnly(active()); }));
    const std::time_t after = std::time(nullptr);
    const auto found = archives();
    expectArchiveName(found.begin()->first, before, after);
    EXPECT_EQ(found.begin()->second, first + "nine....\n\n") << "the file ends with the text that reached the limit";
    EXPECT_EQ(found.begin()->second.size(), count + 10);
}

TEST_F(BrowserLoggerTest, TextLongerThanTheLimitIsWrittenWhole)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");
    const std::string first = active();
    Logging::instance().setMaxLogSize(static_cast<std::uint32_t>(first.size()) + 100);

    // At 1001 bytes this is far more than the 100 bytes left, yet it goes whole into the old file
    // before the roll.
    const std::string big = std::string(1000, 'x') + "\n";
    sink.write(big);
    ASSERT_TRUE(waitUntil([&] { return archives().size() == 1 && isHeaderOnly(active()); }));
    EXPECT_EQ(archives().begin()->second, first + big);
}

TEST_F(BrowserLoggerTest, LimitLoweredBelowTheCountRollsOnTheNextText)
{
    BrowserLogger& sink = installQuiet();
    // The 600-character marker makes the file large enough that subtracting 200 still leaves a
    // limit below the current size.
    settle(sink, "ready " + std::string(600, 'p'));
    const std::string first = active();
    Logging::instance().setMaxLogSize(static_cast<std::uint32_t>(first.size()) - 200);

    // Gives the writer time to roll if a lowered limit alone made it do so.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(archives().empty()) << "a lower limit alone starts no file";
    EXPECT_EQ(active(), first);

    // The next text is appended to the old file first, and only then is the file rolled.
    sink.write("next\n");
    ASSERT_TRUE(waitUntil([&] { return archives().size() == 1 && isHeaderOnly(active()); }));
    EXPECT_EQ(archives().begin()->second, first + "next\n");
}

TEST_F(BrowserLoggerTest, RequestRollsAfterTheTextsQueuedBeforeIt)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    const std::time_t before = std::time(nullptr);
    sink.write("before the request\n");
    // The request sits between two texts in the queue, so the archive must end with the first and
    // the new file must start with the second.
    Logging::instance().startNewLogFile();
    sink.write("after the request\n");
    sink.write("later\n");
    // Also ends when "later" lands in an archive, so a misordered roll does not wait out the whole
    // deadline.
    ASSERT_TRUE(waitUntil([&] { return contains(active(), "later\n") || !archiveHolding("later").empty(); }));
    const std::time_t after = std::time(nullptr);

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    expectArchiveName(found.begin()->first, before, after);
    const std::string& archived = found.begin()->second;
    EXPECT_TRUE(contains(archived, "ready\nbefore the request\n")) << archived;
    EXPECT_FALSE(contains(archived, "after the request")) << "a text queued after the request belongs to the new file";
    const std::string current = active();
    EXPECT_TRUE(isHeaderOnly(current.substr(0, headerLength(current))));
    EXPECT_EQ(current.substr(headerLength(current)), "after the request\nlater\n");
}

TEST_F(BrowserLoggerTest, RequestArchivesAFileHoldingOnlyTheHeader)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    Logging::instance().startNewLogFile();
    ASSERT_TRUE(waitUntil([&] { return !archiveHolding("ready").empty() && activeExists(); }));
    // After a roll the new file holds only the header; the buffered lines are not written again.
    ASSERT_TRUE(waitUntil([&] { return isHeaderOnly(active()); }))
        << "the lines buffered before the sink belong to the first file only:\n" << active();

    // The second request archives a file that holds nothing but its header.
    Logging::instance().startNewLogFile();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& [name, bytes] : archives()) {
            if (isHeaderOnly(bytes))
                return activeExists();
        }
        return false;
    })) << "the header-only file was not archived";
    EXPECT_TRUE(isHeaderOnly(active()));
}

// Archive names have one-second resolution: the second roll of a second once overwrote the first.
TEST_F(BrowserLoggerTest, TwoRollsInOneSecondKeepBothArchivesUnderNamesTheHelperCollects)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        // Start just after a second begins, so both rolls fit into it.
        const std::time_t now = std::time(nullptr);
        // Busy-waits for a new second to begin, so both rolls can finish within it.
        while (std::time(nullptr) == now)
            std::this_thread::sleep_for(1ms);
        // A snapshot of the existing archives, so only the files added or changed by this attempt
        // are counted.
        const auto earlier = archives();
        const std::time_t before = std::time(nullptr);
        const std::string first = "first file " + std::to_string(attempt);
        const std::string second = "second file " + std::to_string(attempt);

        settle(sink, first);
        Logging::instance().startNewLogFile();
        ASSERT_TRUE(waitUntil([&] { return !archiveHolding(first).empty() && activeExists(); }));
        settle(sink, second);
        Logging::instance().startNewLogFile();
        ASSERT_TRUE(waitUntil([&] { return !archiveHolding(second).empty() && activeExists(); }));
        const std::time_t after = std::time(nullptr);
        // When the rolls spanned two seconds the attempt proves nothing and is retried, up to five
        // times.
        if (before != after)
            continue;
        sameSecond = true;

        std::map<std::string, std::string> added;
        for (const auto& [name, bytes] : archives()) {
            const auto old = earlier.find(name);
            if (old == earlier.end() || old->second != bytes)
                added[name] = bytes;
        }
        ASSERT_EQ(added.size(), 2u) << "the second roll replaced the first archive";
        const std::string firstArchive = archiveHolding(first);
        const std::string secondArchive = archiveHolding(second);
        ASSERT_NE(firstArchive, secondArchive);
        EXPECT_FALSE(contains(added[secondArchive], first));
        expectArchiveName(firstArchive, before, after);
        // The helper program's pattern for this program's archives; the later one carries a counter.
        const std::regex collected(R"(^OrvaneMusic-v.*-([0-9]){6}-([0-9]){6}\.log$)");
        // The second archive of the same second carries the counter 1 just before its stamp.
        const std::regex counted("^OrvaneMusic-v" + escapeRegex(Kelvra::AppLogger::versionText())
                                 + R"(-1-\d{6}-\d{6}\.log$)");
        EXPECT_TRUE(std::regex_match(secondArchive, collected)) << secondArchive;
        EXPECT_TRUE(std::regex_match(secondArchive, counted)) << secondArchive;
        for (const std::string& name : {firstArchive, secondArchive})
            EXPECT_EQ(fs::status(logsFolder + "/" + name).permissions(), fs::owner_read | fs::owner_write) << name;
    }
    EXPECT_TRUE(sameSecond) << "no attempt fitted into one second";
}

TEST_F(BrowserLoggerTest, StopWritesQueuedTextsThenArchivesAndLeavesNoActiveFile)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string text = "queued " + std::to_string(i) + "\n";
        expected += text;
        sink.write(text);
    }
    const std::time_t before = std::time(nullptr);
    // stopLogger writes all 200 queued texts, then archives the file without opening a new one.
    Logging::instance().stopLogger();
    ASSERT_TRUE(waitUntil([&] { return !activeExists(); })) << "the final roll leaves no active file";
    const std::time_t after = std::time(nullptr);

    auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    expectArchiveName(found.begin()->first, before, after);
    EXPECT_TRUE(contains(found.begin()->second, "ready\n" + expected));

    // The writer has ended: later texts go nowhere.
    sink.write("after the stop\n");
    Logging::instance().setLogger(nullptr);
    EXPECT_FALSE(activeExists());
    EXPECT_EQ(archives(), found);
}

TEST_F(BrowserLoggerTest, DestroyingTheSinkWritesEverythingQueuedAndWaitsForTheWriter)
{
    BrowserLogger& sink = installQuiet();
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        expected += text;
        sink.write(text);
    }
    // The destructor returns only after the queued lines and the final roll are done.
    Logging::instance().setLogger(nullptr);

    // Nothing is awaited here: the destructor has already waited for the writer's final roll.
    EXPECT_FALSE(activeExists());
    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const std::string& archived = found.begin()->second;
    ASSERT_NE(headerLength(archived), std::string::npos);
    EXPECT_TRUE(contains(archived, expected));
    // The archive must end with the 500 lines in the order they were written.
    EXPECT_EQ(archived.substr(archived.size() - expected.size()), expected);
}

TEST_F(BrowserLoggerTest, DestroyingTheSinkRightAfterARequestReturns)
{
    // At INFO the new file's header reports through the dispatcher from the writer thread while the
    // sink is being destroyed.
    BrowserLogger& sink = install();
    settle(sink, "ready");
    // At 64 MiB the limit is well above the 16 MiB text written below, so only the request causes
    // a roll.
    Logging::instance().setMaxLogSize(64u << 20);
    // A large text keeps the writer busy, so the roll comes while the sink is being destroyed.
    sink.write(std::string(16u << 20, 'b') + "\n");
    Logging::instance().startNewLogFile();

    auto destroyed = std::make_shared<std::promise<void>>();
    // The sink is destroyed on another thread so that a hang can be noticed by the timed wait.
    std::thread destroyer([destroyed] {
        Logging::instance().setLogger(nullptr);
        destroyed->set_value();
    });
    if (destroyed->get_future().wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "destroying the sink with a new file requested did not return (deadlock)\n");
        std::fflush(stderr);
        // _Exit ends the process without running destructors, because destroying the
        // still-joinable destroyer thread or joining it would not return.
        std::_Exit(1);
    }
    destroyer.join();
    EXPECT_FALSE(activeExists());
    EXPECT_FALSE(archives().empty());
}

TEST_F(BrowserLoggerTest, RenderProcessLinesAreWrittenUnchanged)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    // Latin-1 bytes above 0x7F and the line ends exactly as the render process wrote them.
    const std::string lines = "240131:235959     Renderer INFO in LoggerLib line 48 : caf\xE9 \xFF\xA0\n"
                              "     continued\n";
    // Published as a render-process message, so the text travels as UTF-16 units and must come
    // back as the same bytes, with no prefix added.
    Kelvra::Event::publish("logging_AppLogger", renderLogMessage(lines));
    ASSERT_TRUE(waitUntil([&] { return contains(active(), "continued\n"); }));
    EXPECT_TRUE(contains(active(), "ready\n" + lines)) << active();
}

// The pipe publishes one process's messages one after the other: they are written in that order.
TEST_F(BrowserLoggerTest, RenderProcessLinesKeepTheirOrder)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    std::string expected;
    // Two thousand separate messages; the file must hold them in the order they were published.
    for (int index = 0; index < 2000; ++index) {
        const std::string line = "Renderer INFO line " + std::to_string(index) + "\n";
        expected += line;
        Kelvra::Event::publish("logging_AppLogger", renderLogMessage(line));
    }
    ASSERT_TRUE(waitUntil([&] { return contains(active(), "line 1999\n"); }));
    EXPECT_TRUE(contains(active(), "ready\n" + expected));
}

TEST_F(BrowserLoggerTest, RenderRequestForANewFileRollsTheFile)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");

    const std::time_t before = std::time(nullptr);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("startNewLogFile_AppLogger");
    // The request carries an empty body dictionary in its first argument.
    message->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    Kelvra::Event::publish("startNewLogFile_AppLogger", {boost::any(PID_RENDERER), boost::any(message)});
    ASSERT_TRUE(waitUntil([&] { return !archiveHolding("ready").empty() && activeExists(); }));
    const std::time_t after = std::time(nullptr);
    expectArchiveName(archiveHolding("ready"), before, after);
    EXPECT_TRUE(waitUntil([&] { return isHeaderOnly(active()); }));
}

TEST_F(BrowserLoggerTest, LogMessageWithoutAMessageOrBodyIsIgnored)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");
    const std::string before = active();

    CefRefPtr<CefProcessMessage> withoutBody = CefProcessMessage::Create("logging_AppLogger");
    // No arguments, a process id alone, and a message without its body dictionary.
    const Kelvra::Event::Arguments malformed[] = {
        {},
        {boost::any(PID_RENDERER)},
        {boost::any(PID_RENDERER), boost::any(withoutBody)},
    };
    for (const Kelvra::Event::Arguments& arguments : malformed)
        Kelvra::Event::publish("logging_AppLogger", arguments);
    // Drained so that any handling of the malformed messages is done before the well-formed one
    // goes in. The file may then differ only by that line.
    drainFileThread();
    Kelvra::Event::publish("logging_AppLogger", renderLogMessage("well formed\n"));
    ASSERT_TRUE(waitUntil([&] { return contains(active(), "well formed\n"); }));
    EXPECT_EQ(active(), before + "well formed\n");
}

TEST_F(BrowserLoggerTest, FailedRenameKeepsTheActiveFileAndLosesButCountsTexts)
{
    BrowserLogger& sink = installQuiet();
    settle(sink, "ready");
    const std::string kept = active();

    // A folder under every archive name of the next minute, with every counter, makes each rename fail.
    std::vector<std::string> blockers;
    const std::time_t now = std::time(nullptr);
    const std::string prefix = logsFolder + "/OrvaneMusic-v" + Kelvra::AppLogger::versionText() + "-";
    // Covers the seconds from two before now to 59 after, each with every counter from 0 to
    // maxArchiveCounter. Counter 0 adds no counter part to the name.
    for (std::time_t second = now - 2; second < now + 60; ++second) {
        for (int counter = 0; counter <= Kelvra::BrowserLogger::maxArchiveCounter; ++counter) {
            const std::string folder
                = prefix + (counter ? std::to_string(counter) + "-" : std::string()) + utcStamp(second) + ".log";
            fs::create_directories(folder);
            blockers.push_back(folder);
        }
    }

    Logging::instance().startNewLogFile();
    // There is no event to wait for when the roll fails, so a fixed pause gives the writer time to
    // try.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(activeExists()) << "the active file stays in place";
    EXPECT_EQ(active(), kept);

    // The limit leaves 100 bytes above what the file now holds.
    Logging::instance().setMaxLogSize(static_cast<std::uint32_t>(kept.size()) + 100);
    // The 60 bytes are counted although not written, so 40 remain.
    sink.write(std::string(59, 'l') + "\n");  // lost, but counted: 60 of the 100 bytes left
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(active(), kept) << "the file is not reopened";
    EXPECT_TRUE(archives().empty());

    for (const std::string& folder : blockers)
        fs::remove_all(folder);
    // These 50 bytes bring the count to 110, past the limit of 100, and with the blockers gone the
    // rename succeeds.
    sink.write(std::string(49, 'm') + "\n");  // lost too; its 50 bytes reach the limit and the roll succeeds
    ASSERT_TRUE(waitUntil([&] { return archives().size() == 1 && activeExists() && isHeaderOnly(active()); }))
        << "the texts written while the file was closed were not counted";
    // The archive holds only what was in the file before the failed rename.
    EXPECT_EQ(archives().begin()->second, kept) << "texts written while the file was closed are lost";

    // Shows that texts are written again once the new file is open.
    settle(sink, "written again");
}

// Lines logged by many threads at once are each written whole, each thread's in its order.
TEST_F(BrowserLoggerTest, LinesFromManyThreadsStayWhole)
{
    // WARNING lines pass the quiet threshold: 8 threads write 400 lines each.
    installQuiet();
    const int threadCount = 8;
    const int perThread = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < threadCount; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                KELVRA_LOG(Logging::WARNING, "ThreadTest", "concurrentLine")
                    << "thread " << t << " line " << i << " " << std::string(40, static_cast<char>('a' + t));
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    // Destroying the sink archives everything, so all 3200 lines end up in one archive.
    Logging::instance().setLogger(nullptr);

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    // The back-reference \3{39} requires all 40 letters to equal the first, so a line mixed with
    // another thread's text fails to match.
    const std::regex whole(R"(^\d{6}:\d{6} KelvraBrowser : W ThreadTest : concurrentLine : function = .+ : line \d+, )"
                           R"(Comment In Log:     thread (\d) line (\d+) ([a-h])\3{39}$)");
    std::vector<int> next(threadCount, 0);
    int seen = 0;
    for (const std::string& line : splitLines(found.begin()->second)) {
        if (!contains(line, "ThreadTest"))
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int t = std::stoi(match[1].str());
        ASSERT_EQ(match[3].str()[0], static_cast<char>('a' + t)) << line;
        // Each thread's line numbers must run consecutively from 0, which shows its lines kept
        // their order.
        EXPECT_EQ(std::stoi(match[2].str()), next[t]) << line;
        next[t] = std::stoi(match[2].str()) + 1;
        ++seen;
    }
    EXPECT_EQ(seen, threadCount * perThread);
}

} // namespace
