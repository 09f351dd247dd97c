/*
 * Checks the helper's file logger against the logs folder of a temporary home. Attaching renames
 * the previous run's active file to a finished name that holds the version and a UTC time stamp.
 * It then writes a header, the records buffered before attaching, and later records, in that
 * order. A record that brings the file to 10 MiB ends it, and stop finishes the active file. Rolls
 * onto names already in use must pick free names that still match the reporter's pattern. The
 * logging facility must pass its buffered records to a newly installed logger.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <QRegExp>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "helper/HelperLogger.h"
#include "native/Util/LogFileHeader.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Logging.h"
#include "native/Util/Time.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path.string(), std::ios::binary) << text;
}

class HelperLoggerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Storage locations must be set up before the logs folder can be asked for.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        logs = Kelvra::Storage::getLogsDirectory().toStdString();
        active = logs / "OrvaneMusicHelper.log";
    }

    // The finished helper logs, by name.
    std::vector<std::string> finishedFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(logs)) {
            const std::string name = entry.path().filename().string();
            if (name != "OrvaneMusicHelper.log")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The name pattern by which the log reporter recognises finished helper logs.
    static bool takenByTheReporter(const std::string& name)
    {
        // The name must end in two six-digit groups, so a free name chosen on a collision must
        // keep that shape to be picked up.
        return QRegExp("^(OrvaneMusic|OrvaneCloudPlayer)(Helper)-v.*-([0-9]){6}-([0-9]){6}\\.log$")
            .exactMatch(QString::fromStdString(name));
    }

    static std::string stampNow(int secondsAhead = 0)
    {
        // Fixed-width UTC digits make these texts compare as strings in time order, which the
        // range checks rely on. secondsAhead predicts the stamps of rolls a few seconds later.
        return Foundation::Time::formatTime(
            boost::posix_time::second_clock::universal_time() + boost::posix_time::seconds(secondsAhead),
            "%y%m%d-%H%M%S");
    }

    fs::path logs;
    fs::path active;
};

TEST_F(HelperLoggerTest, AttachRollsTheLastRunsFileAndWritesHeaderBufferedRecordsAndTheRest)
{
    writeFile(active, "last run\n");
    const std::string before = stampNow();
    std::stringstream buffered("buffered one\nbuffered two\n");
    auto logger = std::make_unique<Kelvra::HelperLogger>();
    logger->attach(buffered);
    const std::string after = stampNow();
    logger->write("live record\n");

    const auto finished = finishedFiles();
    ASSERT_EQ(finished.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(finished[0], match,
        std::regex(R"(^OrvaneMusicHelper-v6\.6\.1\.1350-(\d{6}-\d{6})\.log$)")))
        << finished[0];
    // The roll happens inside attach, so its stamp must fall between the two stamps taken around
    // that call.
    EXPECT_GE(match.str(1), before);
    EXPECT_LE(match.str(1), after);
    EXPECT_EQ(readFile(logs / finished[0]), "last run\n");

    const std::string text = readFile(active);
    const std::string header = Kelvra::logFileHeader("6.6.1.1350");
    // The header's own record carries the time of writing: compare up to it.
    const std::string fixedPart = header.substr(0, header.find("[Logs]\n") + 7);
    EXPECT_EQ(text.substr(0, fixedPart.size()), fixedPart);
    EXPECT_NE(text.find("NativeBuild: 6.6.1.1350\n"), std::string::npos);
    const std::size_t logsLineEnd = text.find('\n', fixedPart.size());
    EXPECT_NE(text.substr(fixedPart.size(), logsLineEnd - fixedPart.size()).find("LogFileStarted"), std::string::npos);
    // After the header's LogFileStarted line come the buffered records, then the live one.
    EXPECT_EQ(text.substr(logsLineEnd + 1), "buffered one\nbuffered two\nlive record\n");
}

TEST_F(HelperLoggerTest, TheRecordThatReachesTheLimitEndsItsFile)
{
    auto logger = std::make_unique<Kelvra::HelperLogger>();
    std::stringstream none;
    logger->attach(none);
    // The header counts towards the limit, so its size starts the running total.
    const std::uint64_t headerSize = fs::file_size(active);
    // With its newline each record is exactly 1 MiB; the limit 10485760 is 10 MiB.
    const std::string filler(1024 * 1024 - 1, 'x');
    std::uint64_t size = headerSize;
    int records = 0;
    while (size < 10485760u) {
        logger->write(filler + "\n");
        size += filler.size() + 1;
        ++records;
        if (size < 10485760u) {
            ASSERT_TRUE(finishedFiles().empty()) << records;
        }
    }
    const auto finished = finishedFiles();
    ASSERT_EQ(finished.size(), 1u);
    // The record that reaches the limit stays in the finished file. With a header of H bytes under
    // 1 MiB, nine records give H + 9 MiB; the tenth gives H + 10 MiB and ends the file at that
    // size.
    EXPECT_EQ(fs::file_size(logs / finished[0]), size);
    logger->write("next record\n");
    const std::string fresh = readFile(active);
    // The next record opens a fresh active file that starts with a new header and holds none of
    // the filler.
    EXPECT_EQ(fresh.substr(0, 13), "[SystemInfo]\n");
    EXPECT_EQ(fresh.substr(fresh.size() - 12), "next record\n");
    EXPECT_EQ(fresh.find(std::string(100, 'x')), std::string::npos);
}

// Rolls that fall into one second (or onto names already taken) go to free names that the reporter
// still takes for finished helper logs; no file stays active and no record stays in memory.
TEST_F(HelperLoggerTest, RollsIntoTakenNamesPickFreeOnes)
{
    // Files stamped now and up to three seconds ahead take every name that this test's rolls could
    // otherwise use.
    for (int ahead = 0; ahead <= 3; ++ahead)
        writeFile(logs / ("OrvaneMusicHelper-v6.6.1.1350-" + stampNow(ahead) + ".log"), "taken\n");
    writeFile(active, "last run\n");
    auto logger = std::make_unique<Kelvra::HelperLogger>();
    std::stringstream none;
    logger->attach(none);
    logger->write("first file\n");
    logger->startNewLogFile();
    logger->write("second file\n");
    logger->stop();

    EXPECT_FALSE(fs::exists(active));
    std::map<std::string, int> contents;
    for (const std::string& name : finishedFiles()) {
        EXPECT_TRUE(takenByTheReporter(name)) << name;
        const std::string text = readFile(logs / name);
        for (const char* expected : {"taken\n", "last run\n", "first file\n", "second file\n"}) {
            if (text.size() >= std::strlen(expected) && text.substr(text.size() - std::strlen(expected)) == expected)
                ++contents[expected];
        }
    }
    // All four existing files still end with "taken", so none was overwritten, and each of the
    // three rolls landed in a file of its own.
    EXPECT_EQ(contents["taken\n"], 4);
    EXPECT_EQ(contents["last run\n"], 1);
    EXPECT_EQ(contents["first file\n"], 1);
    EXPECT_EQ(contents["second file\n"], 1);
}

TEST_F(HelperLoggerTest, NothingIsActiveAfterStop)
{
    auto logger = std::make_unique<Kelvra::HelperLogger>();
    std::stringstream none;
    logger->attach(none);
    logger->write("before stop\n");
    logger->stop();
    // Records written after stop are dropped, and no new active file is opened.
    logger->write("after stop\n");
    EXPECT_FALSE(fs::exists(active));
    const auto finished = finishedFiles();
    ASSERT_EQ(finished.size(), 1u);
    const std::string text = readFile(logs / finished[0]);
    EXPECT_EQ(text.substr(text.size() - 12), "before stop\n");
    EXPECT_EQ(text.find("after stop"), std::string::npos);
}

} // namespace

namespace {

// Through the logging facility: records written before the sink is installed reach its file first.
TEST_F(HelperLoggerTest, TheFacilityHandsItsBufferedRecordsToTheFile)
{
    // No logger is installed yet, so the facility holds this record until one is set.
    KELVRA_LOG(Kelvra::Logging::INFO, "helper", "beforeSink");
    Kelvra::Logging::instance().setLogger(std::make_unique<Kelvra::HelperLogger>());
    KELVRA_LOG(Kelvra::Logging::INFO, "helper", "afterSink");
    const std::string text = readFile(active);
    const std::size_t header = text.find("LogFileStarted");
    const std::size_t before = text.find("beforeSink");
    const std::size_t after = text.find("afterSink");
    ASSERT_NE(header, std::string::npos);
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(header, before);
    EXPECT_LT(before, after);
    // Stopping the facility stops its logger, which finishes the active file.
    Kelvra::Logging::instance().stopLogger();
    EXPECT_FALSE(fs::exists(active));
}

} // namespace
